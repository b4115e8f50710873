// The store's file layer on this system: a record written in one call lands whole and in
// order, and the cheap identity check still notices a store file taken away or replaced.
#include "companions/qk/os.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/testing/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13 + i / 257);
  return bytes;
}

TEST(QkFile, AHeadAndBodyWriteLandsWholeAndInOrder) {
  platform::testing::ScratchFolder scratch;
  qk::os::File file;
  ASSERT_EQ(file.Open(scratch.File("f"), true), qk::os::File::Opened::kYes);
  const struct {
    uint64_t offset;
    size_t head, body;
  } cases[] = {{0, 24, 4096}, {4120, 24, 100}, {5, 0, 33}, {9000, 24, 0}, {3, 24, 200000}};
  std::vector<uint8_t> model;
  uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << ": " << c.head << "+" << c.body);
    const std::vector<uint8_t> head = Pattern(c.head, seed++), body = Pattern(c.body, seed++);
    ASSERT_TRUE(file.WriteAt(c.offset, head.data(), head.size(), body.data(), body.size()));
    if (model.size() < c.offset + c.head + c.body) model.resize(c.offset + c.head + c.body);
    std::copy(head.begin(), head.end(), model.begin() + static_cast<ptrdiff_t>(c.offset));
    std::copy(body.begin(), body.end(), model.begin() + static_cast<ptrdiff_t>(c.offset + c.head));
    uint64_t size = 0;
    ASSERT_TRUE(file.Size(&size));
    ASSERT_EQ(size, model.size());
    std::vector<uint8_t> read(model.size());
    ASSERT_TRUE(file.ReadAt(0, read.data(), read.size()));
    EXPECT_EQ(read, model);
  }
}

// Windows keeps an open store from being removed or renamed: there each step is refused and
// the file stays where it is.
TEST(QkFile, StillAtFollowsTheNameNotTheOpenFile) {
  platform::testing::ScratchFolder scratch;
  const std::string path = scratch.File("store"), away = scratch.File("away");
  qk::os::File file;
  ASSERT_EQ(file.Open(path, true), qk::os::File::Opened::kYes);
  EXPECT_TRUE(file.StillAt(path));
  EXPECT_FALSE(file.StillAt(away));  // no such file

  std::error_code error;
  fs::rename(path, away, error);
  EXPECT_EQ(file.StillAt(path), !!error) << "renamed away";
  if (!error) {
    fs::rename(away, path);
    EXPECT_TRUE(file.StillAt(path)) << "renamed back";
  }

  fs::remove(path, error);
  EXPECT_EQ(file.StillAt(path), !!error) << "removed";
  if (!error) {
    std::ofstream(path) << "another file";
    EXPECT_FALSE(file.StillAt(path)) << "replaced by another file";
  }
}

}  // namespace
