// The store over a file layer of the test's own that keeps, as a disk cache does, what was
// written apart from what reached the medium: a power cut after any acknowledged write must
// find that write and every earlier one, including across the journal's wrap.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "companions/qk/codes.h"
#include "companions/qk/os.h"
#include "companions/qk/store.h"

namespace qk::os {

namespace {

struct Image {
  std::vector<uint8_t> written;  // what this process reads back
  std::vector<uint8_t> medium;   // what a power cut leaves
};

std::map<std::string, Image>& Files() {
  static std::map<std::string, Image> files;
  return files;
}

// Handles are indexes into this table of paths.
std::vector<std::string>& Handles() {
  static std::vector<std::string> handles;
  return handles;
}

}  // namespace

File::Opened File::Open(const std::string& path, bool create) {
  Close();
  if (!Files().count(path)) {
    if (!create) return Opened::kMissing;
    Files()[path];  // a new name is on the medium at once
  }
  handle_ = static_cast<intptr_t>(Handles().size());
  Handles().push_back(path);
  return Opened::kYes;
}

void File::Close() { handle_ = kNone; }

namespace {

Image& Of(intptr_t handle) { return Files().at(Handles().at(static_cast<size_t>(handle))); }

}  // namespace

bool File::ReadAt(uint64_t offset, void* data, size_t size) {
  const std::vector<uint8_t>& bytes = Of(handle_).written;
  if (offset + size > bytes.size()) return false;
  std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(offset), size, static_cast<uint8_t*>(data));
  return true;
}

bool File::WriteAt(uint64_t offset, const void* data, size_t size) {
  std::vector<uint8_t>& bytes = Of(handle_).written;
  if (offset + size > bytes.size()) bytes.resize(offset + size);
  const uint8_t* from = static_cast<const uint8_t*>(data);
  std::copy(from, from + size, bytes.begin() + static_cast<ptrdiff_t>(offset));
  return true;
}

bool File::WriteAt(uint64_t offset, const void* head, size_t head_size, const void* body,
                   size_t body_size) {
  return WriteAt(offset, head, head_size) && WriteAt(offset + head_size, body, body_size);
}

bool File::Flush() {
  Image& image = Of(handle_);
  image.medium = image.written;
  return true;
}

bool File::Size(uint64_t* size) {
  *size = Of(handle_).written.size();
  return true;
}

bool File::Resize(uint64_t size) {
  Of(handle_).written.resize(size);
  return true;
}

bool File::StillAt(const std::string& path) {
  return handle_ != kNone && Handles().at(static_cast<size_t>(handle_)) == path;
}

}  // namespace qk::os

namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kBlocks = 16;

std::vector<uint8_t> Block(uint32_t write) {
  std::vector<uint8_t> block(kBlock);
  for (uint32_t i = 0; i < kBlock; ++i) block[i] = static_cast<uint8_t>(write * 31 + i + 1);
  return block;
}

// What a fresh opening finds after a power cut now, while the writing store stays open: the
// store and its journal as far as they reached the medium, under other names.
std::vector<std::vector<uint8_t>> AfterPowerCut() {
  for (const char* name : {"store", "store.jnl"}) {
    qk::os::Image& copy = qk::os::Files()[std::string("cut/") + name];
    copy.written = copy.medium = qk::os::Files().at(name).medium;
  }
  qk::FileStore store;
  std::vector<std::vector<uint8_t>> blocks(kBlocks, std::vector<uint8_t>(kBlock));
  EXPECT_EQ(store.Open({"cut/store", kBlocks * kBlock, false}), qk::kOk);
  for (uint32_t b = 0; b < kBlocks; ++b)
    EXPECT_EQ(store.Read(blocks[b].data(), b * kBlock, kBlock), qk::kOk);
  return blocks;
}

TEST(QkMedium, EveryAcknowledgedWriteIsOnTheMediumWhenTheWriteReturns) {
  // More writes than the journal holds (about 250 blocks), so that its wrap is crossed too.
  constexpr uint32_t kWrites = 300;
  qk::FileStore store;
  ASSERT_EQ(store.Open({"store", kBlocks * kBlock, true}), qk::kOk);
  std::vector<std::vector<uint8_t>> expected(kBlocks, std::vector<uint8_t>(kBlock));
  for (uint32_t n = 0; n < kWrites; ++n) {
    const uint32_t b = (n * 7) % kBlocks;
    ASSERT_EQ(store.Write(Block(n).data(), b * kBlock, kBlock), qk::kOk);
    expected[b] = Block(n);
    ASSERT_EQ(AfterPowerCut(), expected) << "power cut after write " << n;
  }
}

}  // namespace
