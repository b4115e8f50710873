// The store and its journal without the library around them: what a reopening finds after
// the store file lost writes, after a torn journal record, and after the journal wrapped.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "companions/qk/codes.h"
#include "companions/qk/store.h"
#include "platform/testing/scratch_folder.h"

namespace {

constexpr uint32_t kBlock = 4096;
constexpr size_t kRecordHeader = 24;  // the journal's record header

std::vector<uint8_t> Block(uint32_t value) {
  std::vector<uint8_t> block(kBlock);
  for (uint32_t i = 0; i < kBlock; ++i) block[i] = static_cast<uint8_t>(value * 31 + i);
  return block;
}

class StoreParts : public ::testing::Test {
 protected:
  qk::StoreSettings Settings() const { return {scratch_.File("store.dat"), 16 * kBlock, true}; }

  std::unique_ptr<qk::FileStore> Open() const {
    auto store = std::make_unique<qk::FileStore>(qk::SystemFiles());
    EXPECT_EQ(store->Open(Settings()), qk::kOk);
    return store;
  }

  static std::vector<uint8_t> Read(qk::FileStore& store, uint32_t block) {
    std::vector<uint8_t> bytes(kBlock);
    EXPECT_EQ(store.Read(bytes.data(), block * kBlock, kBlock), qk::kOk);
    return bytes;
  }

  // What a power cut does to writes that were only in the cache: the store file loses them.
  void ZeroStoreFile() const {
    std::ofstream(Settings().path, std::ios::binary | std::ios::trunc)
        .write(std::vector<char>(16 * kBlock).data(), 16 * kBlock);
  }

  void FlipJournalByte(uint64_t position) const {
    std::fstream journal(Settings().path + ".jnl", std::ios::binary | std::ios::in | std::ios::out);
    journal.seekg(static_cast<std::streamoff>(position));
    const char byte = static_cast<char>(journal.get() ^ 0x40);
    journal.seekp(static_cast<std::streamoff>(position));
    journal.put(byte);
  }

  platform::testing::ScratchFolder scratch_;
};

// The journal's records as every release lays them out, little-endian: "QKJ1", sequence
// number (8 bytes), offset, length, CRC-32 of all that and the data, data. A journal left by
// an earlier release must replay, so the store writes exactly these bytes and reads them.
TEST_F(StoreParts, TheJournalKeepsItsRecordLayout) {
  const std::string journal =
      std::string("QKJ1\x01\0\0\0\0\0\0\0\0\x10\0\0\x09\0\0\0\xEC\x88\x43\x6C", 24) + "123456789" +
      std::string("QKJ1\x02\0\0\0\0\0\0\0\x04\x10\0\0\x03\0\0\0\x2F\x0A\xDA\x15", 24) + "abc";
  // Written one by one or as a batch (deferred and one commit), the records are the same.
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "a batch" : "one by one");
    {
      auto store = Open();
      if (batch) {
        ASSERT_EQ(store->WriteDeferred("123456789", kBlock, 9), 0);
        ASSERT_EQ(store->WriteDeferred("abc", kBlock + 4, 3), 0);
        ASSERT_EQ(store->Commit(), 0);
      } else {
        ASSERT_EQ(store->Write("123456789", kBlock, 9), 0);
        ASSERT_EQ(store->Write("abc", kBlock + 4, 3), 0);
      }
    }
    // Closing keeps the journal as it is: the next opening replays it.
    EXPECT_EQ(platform::testing::ReadWholeFile(Settings().path + ".jnl").substr(0, journal.size()),
              journal);
  }

  ZeroStoreFile();
  std::ofstream(Settings().path + ".jnl", std::ios::binary | std::ios::trunc)
      .write(journal.data(), static_cast<std::streamsize>(journal.size()));
  std::vector<uint8_t> expected(kBlock);
  for (size_t i = 0; i < 9; ++i) expected[i] = static_cast<uint8_t>("1234abc89"[i]);
  EXPECT_EQ(Read(*Open(), 1), expected);
}

TEST_F(StoreParts, ReopeningReplaysWritesTheStoreFileLost) {
  {
    auto store = Open();
    for (uint32_t b = 0; b < 16; ++b)
      ASSERT_EQ(store->Write(Block(b).data(), b * kBlock, kBlock), 0);
  }
  ZeroStoreFile();
  auto store = Open();
  for (uint32_t b = 0; b < 16; ++b) EXPECT_EQ(Read(*store, b), Block(b)) << b;
}

TEST_F(StoreParts, ATornRecordIsDiscardedAndTheBlockStaysWhollyOld) {
  {
    auto store = Open();
    ASSERT_EQ(store->Write(Block(1).data(), 0, kBlock), 0);
    ASSERT_EQ(store->Write(Block(2).data(), 0, kBlock), 0);
  }
  // The second record, as if the crash had come while it was being written.
  FlipJournalByte(kRecordHeader + kBlock + kRecordHeader + 100);
  ZeroStoreFile();
  auto store = Open();
  EXPECT_EQ(Read(*store, 0), Block(1));
}

TEST_F(StoreParts, AWrappedJournalNeverReplaysItsOlderChain) {
  // More records than the journal holds: it starts again from its beginning, and the rest of
  // the older chain behind the new one holds older values of the same block.
  constexpr uint32_t kWrites = 400;
  {
    auto store = Open();
    for (uint32_t i = 0; i < kWrites; ++i) ASSERT_EQ(store->Write(Block(i).data(), 0, kBlock), 0);
  }
  auto store = Open();
  EXPECT_EQ(Read(*store, 0), Block(kWrites - 1));
}

TEST_F(StoreParts, AReplayedJournalIsForgottenOnceTheStoreHoldsIt) {
  { ASSERT_EQ(Open()->Write(Block(5).data(), kBlock, kBlock), 0); }
  { EXPECT_EQ(Read(*Open(), 1), Block(5)); }
  ZeroStoreFile();
  EXPECT_EQ(Read(*Open(), 1), std::vector<uint8_t>(kBlock));
}

}  // namespace
