// The POSIX file layer when the system writes less than it was asked to: the rest of a
// gathered write must follow the part written, at its own place. This test replaces the
// system's pwritev with one that takes at most a few bytes a call.
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "companions/qk/os.h"
#include "platform/testing/scratch_folder.h"

namespace {

size_t most_per_call = 0;  // 0: every call writes all it is given
int calls = 0;

}  // namespace

// Found before the C library's by the layer linked into this test.
extern "C" ssize_t pwritev(int fd, const struct iovec* pieces, int count, off_t offset) {
  ++calls;
  std::vector<char> bytes;
  for (int i = 0; i < count; ++i) {
    const char* base = static_cast<const char*>(pieces[i].iov_base);
    bytes.insert(bytes.end(), base, base + pieces[i].iov_len);
  }
  const size_t size = most_per_call && bytes.size() > most_per_call ? most_per_call : bytes.size();
  return ::pwrite(fd, bytes.data(), size, offset);
}

namespace {

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13 + i / 251);
  return bytes;
}

TEST(QkFilePosix, AShortGatheredWriteGoesOnWhereItStopped) {
  struct Case {
    size_t most;  // per call
    uint64_t offset;
    size_t head, body;
  } cases[] = {
      {1, 0, 24, 100}, {7, 5000, 24, 4096}, {24, 100, 24, 4096},  {25, 3, 24, 50},
      {10, 9, 0, 33},  {5, 40, 24, 0},      {4096, 0, 24, 20000},
  };
  uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.most << " a call, at " << c.offset << ": " << c.head << "+" << c.body);
    platform::testing::ScratchFolder scratch;
    qk::os::File file;
    ASSERT_EQ(file.Open(scratch.File("f"), true), qk::os::File::Opened::kYes);
    // What lies before and after the record must stay as it was.
    const std::vector<uint8_t> around = Pattern(c.offset + c.head + c.body + 64, seed++);
    ASSERT_TRUE(file.WriteAt(0, around.data(), around.size()));
    const std::vector<uint8_t> head = Pattern(c.head, seed++), body = Pattern(c.body, seed++);
    most_per_call = c.most;
    calls = 0;
    const bool written = file.WriteAt(c.offset, head.data(), head.size(), body.data(), body.size());
    most_per_call = 0;
    ASSERT_TRUE(written);
    EXPECT_EQ(calls, static_cast<int>((c.head + c.body + c.most - 1) / c.most));
    std::vector<uint8_t> expected = around;
    std::copy(head.begin(), head.end(), expected.begin() + static_cast<ptrdiff_t>(c.offset));
    std::copy(body.begin(), body.end(),
              expected.begin() + static_cast<ptrdiff_t>(c.offset + c.head));
    std::vector<uint8_t> read(expected.size());
    ASSERT_TRUE(file.ReadAt(0, read.data(), read.size()));
    EXPECT_EQ(read, expected);
  }
}

}  // namespace
