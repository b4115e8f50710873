// The worker's batches end to end over stand-ins: the scripted transport (in whose folder the
// test runs), an envelope library whose envelopes are the data itself, and store libraries
// with and without the deferred pair, whose commits the test can hold.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "binding/uLibraryLoader.h"
#include "libs/testing/uStoreStandIn.h"
#include "libs/uEnvelopeLib.h"
#include "libs/uStoreLib.h"
#include "platform/platform.h"
#include "protocol/layout.h"
#include "server/uSecurityManager.h"
#include "transport/testing/tpkt_standin.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kComesBack = 10s;
// Long enough for an answer sent too early to have been seen; proves nothing about speed.
constexpr auto kWouldHaveCome = 200ms;

std::string Bin() {
  std::string folder = platform::FolderPart(platform::ExecutablePath());
  folder.pop_back();
  return platform::FolderPart(folder);
}

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport_ = LoadLib("srv_ZOVA_TPKT_Transport.dll");
    transport_state_ =
        reinterpret_cast<StandInStateProc>(GetLibSymbol(transport_, "StandInGetState"))();
    *transport_state_ = StandInState{};
    sends_ = reinterpret_cast<StandInGetSendsProc>(GetLibSymbol(transport_, "StandInGetSends"));
    StandInSends none;
    sends_(&none, 1);
    SetEnvelopeLibraryNameForTests(Bin() + PASSTHROUGH_FILE_NAME);
  }
  void TearDown() override {
    if (store_) AllowCommits(INT32_MAX);  // a failing test does not wait out the hold
    worker_.reset();
    FreeStoreLibrary();
    if (store_library_) FreeLib(store_library_);
    FreeEnvelopeLibrary();
    SetEnvelopeLibraryNameForTests("VX.dll");
    FreeLib(transport_);
  }

  // Binds the stand-in store of that folder, keeping what is written, and starts the worker
  // with three clients.
  void Start(const char* folder) {
    const std::string library = Bin() + folder + platform::PathSeparator() + "QK.dll";
    LoadStoreLibrary(library);
    store_library_ = LoadLib(library);
    using StateProc = TStoreStandInState*(ORL_STDCALL*)();
    store_ = reinterpret_cast<StateProc>(GetLibSymbol(store_library_, "StandIn_State"))();
    *store_ = TStoreStandInState{};
    store_->Keeps = 1;
    store_->HoldsCommits = 1;
    worker_ = std::make_unique<TSecurityManager>();
    handle_ = transport_state_->result[kStartEntry];
    for (int32_t client : {1, 2, 3}) transport_state_->connect(handle_, client, "127.0.0.1", 0);
  }

  void Deliver(int32_t client, const std::vector<uint8_t>& message) {
    transport_state_->data_proc(handle_, client, message.data(),
                                static_cast<int32_t>(message.size()));
  }
  void Write(int32_t client, uint16_t offset, const std::string& data) {
    std::vector<uint8_t> message(layout::kHeaderSize);
    message[layout::kCommandAt] = layout::kCommandWrite;
    layout::PutU16(message.data() + layout::kOffsetAt, offset);
    layout::PutU16(message.data() + layout::kLengthAt, static_cast<uint16_t>(data.size()));
    message.insert(message.end(), data.begin(), data.end());
    Deliver(client, message);
  }
  void Read(int32_t client, uint16_t offset, uint16_t length) {
    std::vector<uint8_t> message(layout::kHeaderSize);
    message[layout::kCommandAt] = layout::kCommandRead;
    layout::PutU16(message.data() + layout::kOffsetAt, offset);
    layout::PutU16(message.data() + layout::kLengthAt, length);
    Deliver(client, message);
  }

  int32_t CommitsEntered() const { return std::atomic_ref(store_->CommitsEntered).load(); }
  void AllowCommits(int32_t n) { std::atomic_ref(store_->CommitsAllowed).store(n); }
  bool WaitForCommit(int32_t n) const {
    const auto limit = std::chrono::steady_clock::now() + kComesBack;
    while (CommitsEntered() < n && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    return CommitsEntered() >= n;
  }
  StandInSends Sent() const {
    auto sent = std::make_unique<StandInSends>();
    sends_(sent.get(), 0);
    return *sent;
  }
  StandInSends WaitForSends(int32_t n) const {
    const auto limit = std::chrono::steady_clock::now() + kComesBack;
    while (Sent().count < n && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    return Sent();
  }

  // The answer as sent: the stand-in envelopes are the bytes themselves.
  static std::vector<uint8_t> Answer(const StandInSends& sent, int32_t i) {
    return {sent.data[i], sent.data[i] + sent.size[i]};
  }
  static std::vector<uint8_t> WriteAnswer(uint16_t store_result) {
    std::vector<uint8_t> answer(layout::kWriteAnswerSize);
    answer[layout::kCommandAt] = layout::kCommandWrite;
    layout::PutU16(answer.data() + layout::kWriteStoreResultAt, store_result);
    return answer;
  }
  static std::vector<uint8_t> ReadAnswer(uint16_t store_result, const std::string& data) {
    std::vector<uint8_t> answer(layout::kReadAnswerHeaderSize);
    answer[layout::kCommandAt] = layout::kCommandRead;
    layout::PutU16(answer.data() + layout::kReadStoreResultAt, store_result);
    layout::PutU16(answer.data() + layout::kReadDataLengthAt, static_cast<uint16_t>(data.size()));
    answer.insert(answer.end(), data.begin(), data.end());
    return answer;
  }

  platform::LibHandle transport_ = nullptr;
  StandInState* transport_state_ = nullptr;
  StandInGetSendsProc sends_ = nullptr;
  platform::LibHandle store_library_ = nullptr;
  TStoreStandInState* store_ = nullptr;
  std::unique_ptr<TSecurityManager> worker_;
  int32_t handle_ = 0;
};

// While a batch's commit is held nothing of it goes out; what came meanwhile is the next
// batch, carried out in order up to its own commit, its read seeing the write before it.
TEST_F(BatchTest, ABatchIsAnsweredOnlyAfterItsCommitAndReadsSeeItsWrites) {
  Start("storelib_deferring");
  Write(1, 10, "AAAA");
  ASSERT_TRUE(WaitForCommit(1));
  Write(2, 10, "BBBB");
  Read(3, 10, 4);
  std::this_thread::sleep_for(kWouldHaveCome);
  EXPECT_EQ(Sent().count, 0) << "an answer went out before its commit";
  AllowCommits(1);
  ASSERT_TRUE(WaitForCommit(2));
  // The second batch is both requests: its read was made before its commit.
  EXPECT_EQ(store_->Calls[kWriteDeferred], 2);
  EXPECT_EQ(store_->Calls[kReadData], 1);
  EXPECT_EQ(store_->Calls[kWriteData], 0);
  std::this_thread::sleep_for(kWouldHaveCome);
  StandInSends sent = Sent();
  ASSERT_EQ(sent.count, 1) << "only the first batch's answer";
  EXPECT_EQ(sent.client[0], 1);
  EXPECT_EQ(Answer(sent, 0), WriteAnswer(0));
  AllowCommits(2);
  sent = WaitForSends(3);
  ASSERT_EQ(sent.count, 3);
  EXPECT_EQ(sent.client[1], 2);
  EXPECT_EQ(Answer(sent, 1), WriteAnswer(0));
  EXPECT_EQ(sent.client[2], 3);
  EXPECT_EQ(Answer(sent, 2), ReadAnswer(0, "BBBB"));
  worker_->Close();
  EXPECT_EQ(store_->Calls[kCommit], 2);
}

// A failed commit acknowledges none of its batch's writes, and a read after one of them may
// have seen it: both are answered with a failure, and only after the commit. A read before the
// batch's first write saw what earlier commits had made durable, and keeps its answer.
TEST_F(BatchTest, AFailedCommitFailsEveryWriteOfItsBatchAndTheReadsAfterThem) {
  Start("storelib_deferring");
  const int32_t initialised = store_->Calls[kInitialize];
  Write(1, 10, "AAAA");
  ASSERT_TRUE(WaitForCommit(1));
  Read(2, 10, 4);
  Write(3, 10, "CCCC");
  Write(1, 20, "DDDD");
  Read(2, 10, 4);
  AllowCommits(1);
  ASSERT_TRUE(WaitForCommit(2));
  std::this_thread::sleep_for(kWouldHaveCome);
  ASSERT_EQ(Sent().count, 1);
  store_->CommitResult = qk_api::kWriteFailed;  // seen by the commit only once it is let go
  AllowCommits(2);
  const StandInSends sent = WaitForSends(5);
  ASSERT_EQ(sent.count, 5);
  const std::vector<std::vector<uint8_t>> expected = {
      WriteAnswer(0),
      ReadAnswer(0, "AAAA"),
      WriteAnswer(qk_api::kWriteFailed),
      WriteAnswer(qk_api::kWriteFailed),
      ReadAnswer(qk_api::kReadFailed, ""),
  };
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(Answer(sent, i), expected[i]) << "answer " << i;
  // After a failed commit the store library fails every call until it is opened again: the
  // worker opens it at once, so the next batch is carried out and acknowledged.
  EXPECT_EQ(store_->Calls[kInitialize], initialised + 1);
  store_->CommitResult = 0;
  Write(3, 30, "EEEE");
  AllowCommits(3);
  const StandInSends later = WaitForSends(6);
  ASSERT_EQ(later.count, 6);
  EXPECT_EQ(Answer(later, 5), WriteAnswer(0));
}

// A store library of the four entry points of old: each write flushes on its own, no commit
// is looked for, and every request is answered in order as before.
TEST_F(BatchTest, AStoreWithoutThePairIsUsedOneRequestAtATime) {
  Start("storelib_full");
  EXPECT_FALSE(StoreDefersWrites());
  Write(1, 10, "AAAA");
  Read(2, 10, 4);
  Write(3, 10, "BBBB");
  Read(1, 10, 4);
  const StandInSends sent = WaitForSends(4);
  ASSERT_EQ(sent.count, 4);
  const std::vector<std::vector<uint8_t>> expected = {WriteAnswer(0), ReadAnswer(0, "AAAA"),
                                                      WriteAnswer(0), ReadAnswer(0, "BBBB")};
  const int32_t clients[] = {1, 2, 3, 1};
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sent.client[i], clients[i]) << "answer " << i;
    EXPECT_EQ(Answer(sent, i), expected[i]) << "answer " << i;
  }
  worker_->Close();
  EXPECT_EQ(store_->Calls[kWriteData], 2);
  EXPECT_EQ(store_->Calls[kReadData], 2);
}

}  // namespace
