// Concurrent use of one engine per party from several threads, as the service does (the
// transport's threads open requests while the worker makes answers). Runs under
// ThreadSanitizer in the thread-sanitised build.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "companions/vx/testing/vx_test_support.h"

namespace vx {
namespace {

constexpr uint32_t kOpen = 0, kMake = 1;
constexpr int kThreads = 6;

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(parties_.loaded()); }

  test::TwoParties parties_{"5000-5003,0-3:signed"};
  EnvelopeEngine* server_ = parties_.server();
  EnvelopeEngine* client_ = parties_.client();
};

// Each thread makes envelopes with one engine and opens them with the other, for types that
// the threads share, so replay caches, keys and libgcrypt are all used at once.
TEST_F(ThreadsTest, ConcurrentCallsAllSucceed) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      EnvelopeEngine& maker = t % 2 ? *client_ : *server_;
      EnvelopeEngine& opener = t % 2 ? *server_ : *client_;
      const int rounds = 60;
      for (int i = 0; i < rounds; ++i) {
        const int32_t type = i % 8 < 4 ? 5000 + i % 4 : i % 4;
        std::vector<uint8_t> plain(size_t(1 + (i * 37 + t) % 600), uint8_t(t));
        uint8_t envelope[1024], opened[1024];
        uint16_t length = sizeof envelope, opened_length = sizeof opened;
        const bool ok =
            maker.Data(type, kMake, plain.data(), uint32_t(plain.size()), envelope, &length) == 0 &&
            opener.Data(type, kOpen, envelope, length, opened, &opened_length) == 0 &&
            std::vector<uint8_t>(opened, opened + opened_length) == plain;
        if (!ok) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(ThreadsTest, AnEnvelopeOpenedByManyThreadsAtOnceOpensOnce) {
  for (int32_t type : {5000, 0}) {
    std::vector<uint8_t> plain(32, 0x17);
    uint8_t envelope[256];
    uint16_t length = sizeof envelope;
    ASSERT_EQ(client_->Data(type, kMake, plain.data(), 32, envelope, &length), 0);
    std::atomic<int> opened{0}, refused{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        uint8_t out[32];
        uint16_t out_length = sizeof out;
        const int32_t code = server_->Data(type, kOpen, envelope, length, out, &out_length);
        (code == 0 ? opened : refused)++;
        if (code != 0 && code != 9) ADD_FAILURE() << "code " << code;
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(opened.load(), 1) << "type " << type;
    EXPECT_EQ(refused.load(), kThreads - 1) << "type " << type;
  }
}

}  // namespace
}  // namespace vx
