// tpkt-bench: TPKT request/answer round trips through the transport library, next to a
// minimal blocking-socket server doing the same work in the same run. A 14-byte request is
// answered with 4,100 bytes and a 4,106-byte request with 13 (the sizes of a block read and
// a block write), at one client one request at a time and at many clients in parallel.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "abi/tpkt.h"
#include "binding/uLibraryLoader.h"
#include "companions/tpkt/testing/test_net.h"

namespace {

using Clock = std::chrono::steady_clock;

// Payload sizes, without the 4 bytes a frame adds: a framed read request is 18 bytes long.
constexpr size_t kReadRequest = 14, kReadAnswer = 4100;
constexpr size_t kWriteRequest = 4106, kWriteAnswer = 13;

// The length alone picks the answer. 0 marks a size outside the test: the library's handler then
// sends nothing, and the minimal server's worker ends.
size_t AnswerSize(size_t request) {
  if (request == kReadRequest) return kReadAnswer;
  if (request == kWriteRequest) return kWriteAnswer;
  return 0;
}

// Built on first use and only read afterwards, so threads share it without a lock. It has the
// length of the longest answer, and shorter ones take its first bytes.
const std::vector<uint8_t>& AnswerBlock() {
  static const std::vector<uint8_t> block(kReadAnswer, 0x5A);
  return block;
}

// The size must not pass 4100, the length of the block it is cut from.
std::vector<uint8_t> AnswerFrame(size_t size) {
  return testnet::Frame(std::vector<uint8_t>(AnswerBlock().begin(), AnswerBlock().begin() + size));
}

// ---- the library's server ----------------------------------------------------------------

tpkt_api::SendToClientProc send_to_client = nullptr;

// Gets the payload without its frame, hence the comparison with the plain sizes, and sends the
// answer from within the callback.
void ORL_STDCALL OnData(int32_t server, int32_t client, const void*, int32_t size) {
  size_t answer = AnswerSize(static_cast<size_t>(size));
  if (answer) send_to_client(server, client, AnswerBlock().data(), static_cast<int32_t>(answer));
}
void ORL_STDCALL OnConnect(int32_t, int32_t, const char*, int32_t) {}
void ORL_STDCALL OnDisconnect(int32_t, int32_t, const char*, int32_t) {}
void ORL_STDCALL OnNotify(int32_t, int32_t, int32_t, int32_t) {}

class LibraryServer {
 public:
  // The entry points are fetched before the start, because OnData may need send_to_client as soon
  // as the server runs. When the start fails, the exception leaves the constructor, so the
  // destructor does not run and no invalid handle is stopped.
  explicit LibraryServer(uint16_t port) {
    platform::LibHandle library = LoadLib(tpkt_api::kLibraryName);
    auto start = GetLibEntry<tpkt_api::StartTPKTServerProc>(library, "StartTPKTServer");
    stop_ = GetLibEntry<tpkt_api::StopTPKTServerProc>(library, "StopTPKTServer");
    send_to_client = GetLibEntry<tpkt_api::SendToClientProc>(library, "SendToClient");
    handle_ = start("127.0.0.1", port, OnNotify, OnData, OnConnect, OnDisconnect);
    if (handle_ == -1)
      throw Exception("StartTPKTServer failed: " + std::to_string(LastSystemError()));
  }
  ~LibraryServer() { stop_(handle_); }

 private:
  tpkt_api::StopTPKTServerProc stop_;
  int32_t handle_;
};

// ---- the minimal server: one blocking thread per client ------------------------------------

class MinimalServer {
 public:
  MinimalServer() : acceptor_([this] { AcceptLoop(); }) {}
  ~MinimalServer() {
    // The order matters: closing the listener is what ends the accept loop, and once that thread
    // is joined no worker can be added to the list. A worker ends when receiving from its client
    // fails, so the clients have to be gone before this runs, or the joins would wait for them.
    listener_.Close();
    acceptor_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::thread& t : workers_) t.join();
  }
  uint16_t Port() const { return listener_.Port(); }

 private:
  void AcceptLoop() {
    for (;;) {
      testnet::Socket socket = listener_.Accept();
      if (!socket.Valid()) return;
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.emplace_back(
          [](testnet::Socket s) {
            // Both frames are built once for all workers, so a round trip here includes no framing
            // of the answer.
            static const std::vector<uint8_t> read_answer = AnswerFrame(kReadAnswer);
            static const std::vector<uint8_t> write_answer = AnswerFrame(kWriteAnswer);
            std::vector<uint8_t> request;
            while (testnet::ReceiveFrame(s, &request)) {
              size_t answer = AnswerSize(request.size());
              if (!answer || !s.Send(answer == kReadAnswer ? read_answer : write_answer)) return;
            }
          },
          std::move(socket));
    }
  }

  testnet::Listener listener_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  // Declared last because its thread uses the listener, the mutex and the worker list at once, and
  // members are initialised in the order of their declaration.
  std::thread acceptor_;
};

// ---- the load -------------------------------------------------------------------------------

struct Result {
  double requests_per_s = 0;
  double p50_us = 0, p99_us = 0;
  size_t failures = 0;
};

// Each client alternates a read-sized and a write-sized request, one at a time.
void RunClient(uint16_t port, size_t requests, std::vector<double>* latencies_us,
               std::atomic<size_t>* failures) {
  testnet::Socket socket = testnet::Socket::Connect(port);
  const std::vector<uint8_t> read = testnet::Frame(std::vector<uint8_t>(kReadRequest, 1));
  const std::vector<uint8_t> write = testnet::Frame(std::vector<uint8_t>(kWriteRequest, 2));
  std::vector<uint8_t> answer;
  // Reserved up front, so that storing a latency never has to move the list in the middle of a
  // run.
  latencies_us->reserve(requests);
  for (size_t i = 0; i < requests; ++i) {
    // Even turns read and odd turns write, so 5 requests are 3 reads and 2 writes.
    const std::vector<uint8_t>& request = i % 2 ? write : read;
    auto begun = Clock::now();
    // The request is already framed, so 4 bytes come off before its answer size is looked up: 4110
    // gives 4106, which expects 13. The first failure ends this client, which therefore adds at
    // most 1 to the count; the latencies it has stored until then still enter the result.
    if (!socket.Send(request) || !testnet::ReceiveFrame(socket, &answer) ||
        answer.size() != AnswerSize(request.size() - 4)) {
      ++*failures;
      return;
    }
    latencies_us->push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
  }
}

Result Measure(uint16_t port, size_t clients, size_t requests_each) {
  // Sized before any thread starts, so the pointers handed out stay valid, and each client writes
  // to its own list without a lock.
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<size_t> failures{0};
  std::vector<std::thread> threads;
  // The clock runs until the last client is joined, so starting threads and connecting lower the
  // rate but do not show in the latencies.
  auto begun = Clock::now();
  for (size_t c = 0; c < clients; ++c) {
    threads.emplace_back(RunClient, port, requests_each, &latencies[c], &failures);
  }
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Result result;
  result.failures = failures;
  // Without a single latency the figures stay 0; the indexing below needs at least one.
  if (all.empty()) return result;
  std::sort(all.begin(), all.end());
  result.requests_per_s = static_cast<double>(all.size()) / seconds;
  // Positions in the sorted list: with 200 latencies p50 is at index 100 and p99 at index 198.
  result.p50_us = all[all.size() / 2];
  result.p99_us = all[all.size() * 99 / 100];
  return result;
}

// Rounds alternate between the two servers, so that both meet the same load on the machine;
// the medians of the rounds count.
struct Comparison {
  Result library, minimal;
  double throughput_ratio = 0, p50_ratio = 0;
};

// Needs at least one value. An even count gives the upper of the two middle ones: 1, 2, 3, 4 gives
// 3.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool show_rounds = false;

Comparison Compare(uint16_t library_port, uint16_t minimal_port, size_t clients,
                   size_t requests_each, int rounds) {
  // A tenth of a round, but at least 10 requests per client: 2000 give 200. The results are
  // dropped, so a failure during the warm-up is not counted.
  const size_t warm_up = std::max<size_t>(requests_each / 10, 10);
  Measure(library_port, clients, warm_up);
  Measure(minimal_port, clients, warm_up);
  std::vector<Result> library, minimal;
  std::vector<double> throughput, p50;
  for (int i = 0; i < rounds; ++i) {
    library.push_back(Measure(library_port, clients, requests_each));
    minimal.push_back(Measure(minimal_port, clients, requests_each));
    // The ratio is taken within the round, between two runs made one after the other. The median
    // of these ratios can differ from the ratio of the two median rates that are printed.
    throughput.push_back(library.back().requests_per_s / minimal.back().requests_per_s);
    if (show_rounds) {
      std::printf("  round %d at %zu clients: library %.0f, minimal %.0f req/s\n", i, clients,
                  library.back().requests_per_s, minimal.back().requests_per_s);
    }
    p50.push_back(library.back().p50_us / minimal.back().p50_us);
  }
  auto median_result = [](const std::vector<Result>& results) {
    Result r;
    std::vector<double> rate, p50s, p99s;
    for (const Result& x : results) {
      rate.push_back(x.requests_per_s);
      p50s.push_back(x.p50_us);
      p99s.push_back(x.p99_us);
      // Summed and not a median, so that a failure in one round cannot vanish behind the good
      // ones.
      r.failures += x.failures;
    }
    r.requests_per_s = Median(rate);
    r.p50_us = Median(p50s);
    r.p99_us = Median(p99s);
    return r;
  };
  return {median_result(library), median_result(minimal), Median(throughput), Median(p50)};
}

void Print(const char* scenario, const char* server, const Result& r) {
  std::printf("%-22s %-9s %10.0f req/s   p50 %8.1f us   p99 %8.1f us%s\n", scenario, server,
              r.requests_per_s, r.p50_us, r.p99_us, r.failures ? "   FAILURES" : "");
}

// The first match wins. The loop stops before the last argument, so a name with no value after it
// gives the fallback.
size_t Argument(int argc, char** argv, const char* name, size_t fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::stoul(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t single = Argument(argc, argv, "--requests", 20000);
  const size_t clients = Argument(argc, argv, "--clients", 64);
  const size_t each = Argument(argc, argv, "--requests-each", 2000);
  const int rounds = static_cast<int>(Argument(argc, argv, "--rounds", 5));
  for (int i = 1; i < argc; ++i) show_rounds |= std::strcmp(argv[i], "--show-rounds") == 0;
  // Both ends of a connection to either server can live in this process, so the limit grows with
  // the clients: 64 of them ask for 356.
  testnet::RaiseDescriptorLimit(4 * clients + 100);
  try {
    MinimalServer minimal;
    const uint16_t port = testnet::FreePort();
    LibraryServer library(port);
    std::printf(
        "tpkt-bench: %zu requests at 1 client, %zu x %zu at %zu clients, "
        "median of %d alternating rounds\n",
        single, clients, each, clients, rounds);
    const std::string parallel = std::to_string(clients) + " clients parallel";
    Comparison one = Compare(port, minimal.Port(), 1, single, rounds);
    Comparison many = Compare(port, minimal.Port(), clients, each, rounds);
    Print("1 client sequential", "library", one.library);
    Print("1 client sequential", "minimal", one.minimal);
    Print(parallel.c_str(), "library", many.library);
    Print(parallel.c_str(), "minimal", many.minimal);
    std::printf("throughput library/minimal at %zu clients: %.2f (aim >= 0.80)\n", clients,
                many.throughput_ratio);
    std::printf("p50 library/minimal at 1 client: %.2f (aim <= 1.30)\n", one.p50_ratio);
    size_t failures =
        one.library.failures + one.minimal.failures + many.library.failures + many.minimal.failures;
    // The aims are only printed: a missed one leaves the exit code at 0, while a failed request
    // makes it 1.
    return failures ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tpkt-bench: %s\n", e.what());
    return 1;
  }
}
