// The store over a file layer of the test's own that keeps, as a disk cache does, what was
// written apart from what reached the medium, and fails a chosen call on demand: a power cut
// at any moment (after every flush, between the appends of a batch) must find every write
// acknowledged by then and the store as some prefix of the writes left it, including across
// the journal's wrap; a failed commit fails the store until it is opened again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "companions/qk/codes.h"
#include "companions/qk/file_layer.h"
#include "companions/qk/store.h"
#include "companions/qk/testing/crash_block.h"

namespace {

using qktest::CrashBlock;
using qktest::CrashBlockIndex;
using qktest::kCrashBlocks;
using qktest::kCrashBlockSize;

constexpr uint32_t kStoreSize = kCrashBlocks * kCrashBlockSize;

struct Image {
  std::vector<uint8_t> written;  // what this process reads back
  std::vector<uint8_t> medium;   // what a power cut leaves
  // What was written since the last flush lies in this range (a flush copies only it).
  uint64_t dirty_begin = 0, dirty_end = 0;
};

enum class Call { kWrite, kFlush, kLook };

// The one call of a file that fails: the nth (from 1) of its kind on the file so named.
struct Fault {
  std::string path;
  Call call = Call::kWrite;
  int nth = 0;  // 0: none
};

class Medium final : public qk::FileLayer {
 public:
  qk::Opened Open(const std::string& path, bool create,
                  std::unique_ptr<qk::StoreFile>* file) override;

  // Whether this call fails, counting it.
  bool Fails(const std::string& path, Call call) {
    return fault.nth > 0 && fault.path == path && fault.call == call && --fault.nth == 0;
  }
  void After(const std::string& path, Call call) {
    if (after_each && !cutting) {
      cutting = true;
      after_each(path, call);
      cutting = false;
    }
  }

  std::map<std::string, Image> files;
  Fault fault;
  // Called after every write and flush of a file: where a test cuts the power.
  std::function<void(const std::string& path, Call)> after_each;
  bool cutting = false;
};

class MediumFile final : public qk::StoreFile {
 public:
  MediumFile(Medium& medium, std::string path)
      : medium_(medium), path_(std::move(path)), image_(medium.files.at(path_)) {}

  bool ReadAt(uint64_t offset, void* data, size_t size) override {
    if (offset + size > image_.written.size()) return false;
    std::copy_n(image_.written.begin() + static_cast<ptrdiff_t>(offset), size,
                static_cast<uint8_t*>(data));
    return true;
  }
  bool WriteAt(uint64_t offset, const void* data, size_t size) override {
    if (medium_.Fails(path_, Call::kWrite)) return false;
    Put(offset, data, size);
    medium_.After(path_, Call::kWrite);
    return true;
  }
  bool WriteAt(uint64_t offset, const void* head, size_t head_size, const void* body,
               size_t body_size) override {
    if (medium_.Fails(path_, Call::kWrite)) return false;
    Put(offset, head, head_size);
    Put(offset + head_size, body, body_size);
    medium_.After(path_, Call::kWrite);
    return true;
  }
  bool Flush() override {
    if (medium_.Fails(path_, Call::kFlush)) return false;
    std::vector<uint8_t>& medium = image_.medium;
    medium.resize(image_.written.size());
    const uint64_t end = std::min<uint64_t>(image_.dirty_end, medium.size());
    if (image_.dirty_begin < end) {
      std::copy(image_.written.begin() + static_cast<ptrdiff_t>(image_.dirty_begin),
                image_.written.begin() + static_cast<ptrdiff_t>(end),
                medium.begin() + static_cast<ptrdiff_t>(image_.dirty_begin));
    }
    image_.dirty_begin = image_.dirty_end = 0;
    medium_.After(path_, Call::kFlush);
    return true;
  }
  bool Size(uint64_t* size) override {
    *size = image_.written.size();
    return true;
  }
  bool Resize(uint64_t size) override {
    image_.written.resize(size);
    Dirty(0, size);  // grown or cut, the medium follows at the next flush
    return true;
  }
  bool StillAt(const std::string& path) override {
    return path == path_ && !medium_.Fails(path_, Call::kLook);
  }

 private:
  void Put(uint64_t offset, const void* data, size_t size) {
    std::vector<uint8_t>& bytes = image_.written;
    if (offset + size > bytes.size()) bytes.resize(offset + size);
    const uint8_t* from = static_cast<const uint8_t*>(data);
    std::copy(from, from + size, bytes.begin() + static_cast<ptrdiff_t>(offset));
    Dirty(offset, offset + size);
  }
  void Dirty(uint64_t begin, uint64_t end) {
    if (image_.dirty_begin == image_.dirty_end) {
      image_.dirty_begin = begin;
      image_.dirty_end = end;
    } else {
      image_.dirty_begin = std::min(image_.dirty_begin, begin);
      image_.dirty_end = std::max(image_.dirty_end, end);
    }
  }

  Medium& medium_;
  const std::string path_;
  Image& image_;  // a node of the medium's map, which stays where it is
};

qk::Opened Medium::Open(const std::string& path, bool create,
                        std::unique_ptr<qk::StoreFile>* file) {
  if (!files.count(path)) {
    if (!create) return qk::Opened::kMissing;
    files[path];  // a new name is on the medium at once
  }
  *file = std::make_unique<MediumFile>(*this, path);
  return qk::Opened::kYes;
}

enum class Cut {
  kFlushedOnly,  // a power cut: only what was flushed
  kAllWritten,   // a killed process: everything written, flushed or not
  kStoreAhead,   // a power cut after the cache wrote the store's pages back but not the journal's
};

const char* NameOf(Cut cut) {
  switch (cut) {
    case Cut::kFlushedOnly: return "power cut";
    case Cut::kAllWritten: return "kill";
    case Cut::kStoreAhead: return "power cut, store written back";
  }
  return "";
}

// The store and its journal as a cut now leaves them, under other names ("cut/store"), while
// the writing store stays open.
void CopyAsCut(Medium& medium, Cut cut) {
  for (const char* name : {"store", "store.jnl"}) {
    const Image& source = medium.files.at(name);
    Image& copy = medium.files[std::string("cut/") + name];
    const bool all =
        cut == Cut::kAllWritten || (cut == Cut::kStoreAhead && std::string(name) == "store");
    copy.written = all ? source.written : source.medium;
    copy.medium.clear();  // the copy's own medium is never cut again
    copy.dirty_begin = copy.dirty_end = 0;
  }
}

// What a fresh opening finds in each block after a cut now: the write each block came from,
// nothing for a torn block.
std::vector<std::optional<uint64_t>> AfterCut(Medium& medium, Cut cut) {
  CopyAsCut(medium, cut);
  qk::FileStore store(medium);
  std::vector<std::optional<uint64_t>> blocks(kCrashBlocks);
  EXPECT_EQ(store.Open({"cut/store", kStoreSize, false}), qk::kOk);
  for (uint32_t b = 0; b < kCrashBlocks; ++b) {
    std::vector<uint8_t> block(kCrashBlockSize);
    EXPECT_EQ(store.Read(block.data(), b * kCrashBlockSize, kCrashBlockSize), qk::kOk);
    blocks[b] = qktest::CrashBlockWrite(block);
  }
  return blocks;
}

// The blocks after writes 1..k.
std::vector<std::optional<uint64_t>> AfterWrites(uint64_t k) {
  std::vector<std::optional<uint64_t>> blocks(kCrashBlocks, uint64_t{0});
  for (uint64_t n = 1; n <= k; ++n) blocks[CrashBlockIndex(n)] = n;
  return blocks;
}

// Whether the blocks are as writes 1..k left them for some k in [acknowledged, begun].
bool AsAPrefixLeftThem(const std::vector<std::optional<uint64_t>>& blocks, uint64_t acknowledged,
                       uint64_t begun) {
  for (uint64_t k = acknowledged; k <= begun; ++k) {
    if (blocks == AfterWrites(k)) return true;
  }
  return false;
}

TEST(QkMedium, EveryAcknowledgedWriteIsThereAfterACutAtAnyMoment) {
  // More writes than the journal holds (about 250 blocks), so that its wrap is crossed, in
  // the middle of a batch for every batch size but 1; 300 is a batch larger than the journal.
  constexpr uint64_t kWrites = 300;
  const struct {
    uint64_t batch;  // 0: one by one (Write)
    Cut cut;
  } cases[] = {{0, Cut::kFlushedOnly},  {1, Cut::kFlushedOnly},  {4, Cut::kFlushedOnly},
               {16, Cut::kFlushedOnly}, {64, Cut::kFlushedOnly}, {300, Cut::kFlushedOnly},
               {16, Cut::kAllWritten},  {300, Cut::kAllWritten}, {0, Cut::kStoreAhead},
               {16, Cut::kStoreAhead},  {300, Cut::kStoreAhead}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "batches of " << c.batch << ", " << NameOf(c.cut));
    Medium medium;
    qk::FileStore store(medium);
    ASSERT_EQ(store.Open({"store", kStoreSize, true}), qk::kOk);
    uint64_t acknowledged = 0, begun = 0, cuts = 0;
    medium.after_each = [&](const std::string& path, Call call) {
      // Only what the cut keeps makes a moment of its own: a flush, for a kill every write, and
      // with the store written back the store's writes.
      const bool kept = call == Call::kFlush || c.cut == Cut::kAllWritten ||
                        (c.cut == Cut::kStoreAhead && path == "store");
      if (!kept) return;
      ++cuts;
      const auto blocks = AfterCut(medium, c.cut);
      EXPECT_TRUE(AsAPrefixLeftThem(blocks, acknowledged, begun))
          << "cut " << cuts << ", acknowledged " << acknowledged << ", begun " << begun;
    };
    for (uint64_t n = 1; n <= kWrites && !testing::Test::HasFailure();) {
      const uint64_t end = std::min(kWrites, n + std::max<uint64_t>(c.batch, 1) - 1);
      for (uint64_t w = n; w <= end; ++w) {
        begun = w;
        const auto block = CrashBlock(w);
        const uint32_t at = CrashBlockIndex(w) * kCrashBlockSize;
        ASSERT_EQ(c.batch ? store.WriteDeferred(block.data(), at, kCrashBlockSize)
                          : store.Write(block.data(), at, kCrashBlockSize),
                  qk::kOk);
      }
      if (c.batch) {
        ASSERT_EQ(store.Commit(), qk::kOk);
      }
      acknowledged = end;
      n = end + 1;
      // Right after the acknowledgement, before any further call.
      EXPECT_EQ(AfterCut(medium, c.cut), AfterWrites(acknowledged));
    }
    EXPECT_GE(cuts, kWrites / std::max<uint64_t>(c.batch, 1));  // a flush per commit at least
  }
}

uint32_t At(uint32_t block) { return block * kCrashBlockSize; }

// Long enough that no test sees it pass: the store's file is looked at only when a call must.
constexpr std::chrono::hours kNeverLately{1};

TEST(QkMedium, AFailedCommitFailsTheStoreUntilItIsOpenedAgain) {
  // Write 1 is in block 0; then writes 2 and 3 go to blocks 1 and 2, as a batch (deferred
  // and a commit) or one by one, with one call of the file layer failing. After it, write 1
  // goes to block 3 deferred, committed and on its own.
  using Found = std::optional<uint64_t>;  // nothing: either old or new, whole
  const struct {
    const char* what;
    bool batch;
    Fault fault;
    int32_t second, third;  // the answers to the second write and to the commit (or third)
    bool failed;            // the store answers failures afterwards
    Found block1, block2;   // after opening again
  } cases[] = {
      {"the journal's flush",
       true,
       {"store.jnl", Call::kFlush, 1},
       qk::kOk,
       qk::kWriteFailed,
       true,
       {},
       {}},
      // The records are on the medium: the opening puts them in place.
      {"the write in place",
       true,
       {"store", Call::kWrite, 1},
       qk::kOk,
       qk::kWriteFailed,
       true,
       2,
       3},
      // The store's file looked gone at the commit, before any flush: the batch is dropped,
      // the store goes on.
      {"the look at the store", true, {"store", Call::kLook, 1}, qk::kOk, qk::kAbsent, false, 0, 0},
      // An append that fails leaves out its own write only; the commit keeps the other.
      {"the second append",
       true,
       {"store.jnl", Call::kWrite, 2},
       qk::kWriteFailed,
       qk::kOk,
       false,
       2,
       0},
      // One by one, a flush that fails was never acknowledged, and the store goes on.
      {"a single write's flush",
       false,
       {"store.jnl", Call::kFlush, 1},
       qk::kWriteFailed,
       qk::kOk,
       false,
       0,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Medium medium;
    const auto one = CrashBlock(1), two = CrashBlock(2), three = CrashBlock(3);
    {
      qk::FileStore store(medium, kNeverLately);
      ASSERT_EQ(store.Open({"store", kStoreSize, true}), qk::kOk);
      ASSERT_EQ(store.Write(one.data(), At(0), kCrashBlockSize), qk::kOk);
      medium.fault = c.fault;
      if (c.batch) {
        ASSERT_EQ(store.WriteDeferred(two.data(), At(1), kCrashBlockSize), qk::kOk);
        EXPECT_EQ(store.WriteDeferred(three.data(), At(2), kCrashBlockSize), c.second);
        EXPECT_EQ(store.Commit(), c.third);
      } else {
        EXPECT_EQ(store.Write(two.data(), At(1), kCrashBlockSize), c.second);
        EXPECT_EQ(store.Write(three.data(), At(2), kCrashBlockSize), c.third);
      }
      ASSERT_EQ(medium.fault.nth, 0) << "the fault never came";
      std::vector<uint8_t> block(kCrashBlockSize);
      const int32_t read = c.failed ? qk::kReadFailed : qk::kOk;
      const int32_t write = c.failed ? qk::kWriteFailed : qk::kOk;
      EXPECT_EQ(store.Read(block.data(), At(0), kCrashBlockSize), read);
      EXPECT_EQ(store.WriteDeferred(one.data(), At(3), kCrashBlockSize), write);
      EXPECT_EQ(store.Commit(), write);
      EXPECT_EQ(store.Write(one.data(), At(3), kCrashBlockSize), write);
      EXPECT_EQ(store.Read(block.data(), At(3), kCrashBlockSize), read);
      if (!c.failed) {
        EXPECT_EQ(block, one);
      }
    }
    for (Cut cut : {Cut::kFlushedOnly, Cut::kAllWritten, Cut::kStoreAhead}) {
      SCOPED_TRACE(NameOf(cut));
      const auto blocks = AfterCut(medium, cut);
      EXPECT_EQ(blocks[0], Found(1));
      EXPECT_EQ(blocks[3], Found(c.failed ? 0 : 1));
      const Found* expected[] = {&c.block1, &c.block2};
      for (uint32_t b = 1; b <= 2; ++b) {
        const Found& want = *expected[b - 1];
        if (want) {
          EXPECT_EQ(blocks[b], want) << "block " << b;
        } else {
          EXPECT_TRUE(blocks[b] == Found(0) || blocks[b] == Found(b + 1)) << "block " << b;
        }
      }
    }
  }
}

TEST(QkMedium, AStoreFileTakenAwayIsNoticedByReadsOnceItsLookIsDue) {
  const struct {
    std::chrono::milliseconds period;
    int32_t read;
  } cases[] = {{std::chrono::milliseconds(0), qk::kAbsent}, {kNeverLately, qk::kOk}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.period.count() << " ms");
    Medium medium;
    qk::FileStore store(medium, c.period);
    ASSERT_EQ(store.Open({"store", kStoreSize, true}), qk::kOk);
    medium.fault = {"store", Call::kLook, 1};
    std::vector<uint8_t> block(kCrashBlockSize);
    EXPECT_EQ(store.Read(block.data(), 0, kCrashBlockSize), c.read);
    // Looked at only when due: a read from the image makes no call of the file layer.
    EXPECT_EQ(medium.fault.nth, c.read == qk::kOk ? 1 : 0);
    // A write on its own always looks.
    EXPECT_EQ(store.Write(block.data(), 0, kCrashBlockSize),
              c.read == qk::kOk ? qk::kAbsent : qk::kOk);
  }
}

TEST(QkMedium, ReadsSeeDeferredWritesAtOnceWithOrWithoutAnImage) {
  // Overlapping deferred writes, read back in pieces before and after their commit, from a
  // store small enough for an image and from one that is not.
  const struct {
    uint32_t offset, length;
  } writes[] = {{0, 4096}, {4096, 4096}, {4000, 300}, {100, 5}, {8000, 4096}, {4100, 10}};
  const struct {
    uint32_t offset, length;
  } reads[] = {{0, 16384}, {3990, 320}, {102, 2}, {8191, 2}, {12000, 1000}};
  for (const uint64_t size : {uint64_t{kStoreSize}, qk::FileStore::kImageLimit + 4096}) {
    SCOPED_TRACE(testing::Message() << "a store of " << size << " bytes");
    Medium medium;
    qk::FileStore store(medium);
    ASSERT_EQ(store.Open({"store", size, true}), qk::kOk);
    std::vector<uint8_t> model(16384);
    uint64_t source = 100;  // each write's bytes: the start of a crash block of its own
    auto check_reads = [&] {
      for (const auto& r : reads) {
        std::vector<uint8_t> read(r.length);
        ASSERT_EQ(store.Read(read.data(), r.offset, r.length), qk::kOk);
        EXPECT_TRUE(std::equal(read.begin(), read.end(), model.begin() + r.offset))
            << r.offset << "+" << r.length;
      }
    };
    for (const auto& w : writes) {
      auto data = CrashBlock(source++);
      data.resize(w.length);
      ASSERT_EQ(store.WriteDeferred(data.data(), w.offset, w.length), qk::kOk);
      std::copy(data.begin(), data.end(), model.begin() + w.offset);
      check_reads();
    }
    ASSERT_EQ(store.Commit(), qk::kOk);
    check_reads();
    // Committed: a power cut now keeps them all.
    CopyAsCut(medium, Cut::kFlushedOnly);
    qk::FileStore again(medium);
    ASSERT_EQ(again.Open({"cut/store", size, false}), qk::kOk);
    std::vector<uint8_t> read(model.size());
    ASSERT_EQ(again.Read(read.data(), 0, static_cast<uint32_t>(read.size())), qk::kOk);
    EXPECT_EQ(read, model);
  }
}

}  // namespace
