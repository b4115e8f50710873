// orl-soak: the real service from a folder of its own, many clients on loopback for minutes,
// valid reads and writes mixed with hostile traffic; then the checks that it came through:
// it answers in its normal time, its memory and handles are back, every refused request
// that it decoded left its log line, and the store holds exactly what the valid writes wrote.
//
// orl-soak [--seconds N] [--clients N] [--pause-ms N] [--bin DIR]
//          [--windows WIN_BIN_DIR --wine-run SCRIPT --wine-prefix DIR]
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "client/client.h"
#include "client/envelope.h"
#include "platform/platform.h"
#include "tests/e2e/deployment.h"
#include "tests/e2e/test_clients.h"
#include "tools/orl-soak/log_counts.h"
#include "tools/orl-soak/process_figures.h"
#include "tools/orl-soak/traffic.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kStoreSize = 65536;
constexpr int kSweepMs = 10000;
constexpr uint16_t kAccessDenied = 10;  // the store result of a request beyond the rights

struct Options {
  int seconds = 180;
  int clients = 500;
  int pause_ms = 100;
  e2e::Platform platform{"linux", "", false, "", ""};
};

bool ParseOptions(int argc, char** argv, Options* o) {
  o->platform.bin_dir = platform::FolderPart(platform::ExecutablePath());
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--seconds")
      o->seconds = std::stoi(value);
    else if (name == "--clients")
      o->clients = std::stoi(value);
    else if (name == "--pause-ms")
      o->pause_ms = std::stoi(value);
    else if (!e2e::ApplyPlatformOption(name, value, &o->platform))
      return false;
  }
  e2e::MakePlatformPathsAbsolute(&o->platform);
  const int most = static_cast<int>((kStoreSize - 1) / soak::kRegionSize);
  return argc % 2 == 1 && o->seconds > 0 && o->clients > 0 && o->clients <= most &&
         o->pause_ms >= 0 && (!o->platform.windows || !o->platform.wine_run.empty());
}

// Enough handles for every client's connections and the service's side of them.
void RaiseHandleLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

struct Latency {
  double p50_ms = 0, p99_ms = 0;
  int failures = 0;
};

// Sequential small reads by one fresh client, as a user would make them.
Latency MeasureLatency(const std::shared_ptr<vx::EnvelopeEngine>& engine, uint16_t port) {
  client::ClientSettings settings;
  settings.port = port;
  client::Client c(settings, engine);
  std::vector<double> ms;
  Latency latency;
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    const bool ok = c.Read(1, static_cast<uint16_t>(i * 16), 16).ok();
    const std::chrono::duration<double, std::milli> took = Clock::now() - start;
    if (ok)
      ms.push_back(took.count());
    else
      ++latency.failures;
  }
  if (ms.empty()) return latency;
  std::sort(ms.begin(), ms.end());
  latency.p50_ms = ms[ms.size() / 2];
  latency.p99_ms = ms[ms.size() * 99 / 100];
  return latency;
}

// Connections at once on every I/O thread of the transport, whose per-thread handles are
// made on first use: the figures at the start then already count them.
void WarmUp(const std::shared_ptr<vx::EnvelopeEngine>& engine, uint16_t port) {
  client::ClientSettings settings;
  settings.port = port;
  std::vector<std::unique_ptr<client::Client>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<client::Client>(settings, engine));
    clients.back()->Connect();
  }
  for (auto& c : clients) c->Read(1, 0, 16);
}

std::shared_ptr<vx::EnvelopeEngine> StrangerEngine(const std::string& folder) {
  std::string error;
  auto engine = client::LoadEngine(e2e::StrangerSettings(folder), &error);
  if (!engine) throw std::runtime_error(error);
  return engine;
}

// Reads the whole store back; the number of bytes that differ from the model.
size_t StoreDifferences(const std::shared_ptr<vx::EnvelopeEngine>& engine, uint16_t port,
                        const std::vector<soak::Region>& regions, size_t* unchecked) {
  std::vector<uint8_t> expected(kStoreSize, 0);
  std::vector<bool> checked(kStoreSize, true);
  for (const soak::Region& r : regions) {
    std::copy(r.bytes.begin(), r.bytes.end(), expected.begin() + r.offset);
    if (r.unsure)
      std::fill(checked.begin() + r.offset, checked.begin() + r.offset + r.bytes.size(), false);
  }
  *unchecked = static_cast<size_t>(std::count(checked.begin(), checked.end(), false));
  client::ClientSettings settings;
  settings.port = port;
  client::Client c(settings, engine);
  size_t differences = 0;
  constexpr size_t kBlock = 4096;
  for (size_t at = 0; at < kStoreSize; at += kBlock) {
    const client::Outcome read = c.Read(1, static_cast<uint16_t>(at), kBlock);
    if (!read.ok() || read.data.size() != kBlock) return kStoreSize;
    for (size_t i = 0; i < kBlock; ++i)
      differences += checked[at + i] && read.data[i] != expected[at + i];
  }
  return differences;
}

// Waits until the service holds no more handles than at the start (its idle sweep and the
// closing of the last connections), at most twice the sweep time.
soak::ProcessFigures Settled(pid_t pid, int baseline_fds) {
  const auto end = Clock::now() + std::chrono::milliseconds(3 * kSweepMs);
  soak::ProcessFigures now = soak::Measure(pid);
  while (now.fds > baseline_fds && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    now = soak::Measure(pid);
  }
  return now;
}

class Verdict {
 public:
  void Check(bool holds, const std::string& what) {
    std::printf("  [%s] %s\n", holds ? "ok" : "FAILED", what.c_str());
    failed_ |= !holds;
  }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

std::string Fmt(const char* format, double a, double b = 0, double c = 0) {
  char text[200];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

unsigned long long N(uint64_t value) { return value; }

// Everything the soak measured.
struct Results {
  Latency before, after;
  soak::ProcessFigures start, halfway, settled, end, peak;
  std::string handles_at_start, handles_at_end;
  soak::Counters counters;
  double ran_s = 0;
  size_t differences = 0, unchecked = 0;
  uint64_t bad_lines = 0;
  int stopped = -1;
  uint16_t beyond_rights = 0;  // the store result of a write past the clients' write range
  uint64_t audited_writes = 0;
};

// The clients' run, sampling the service's figures every second.
void RunClients(const Options& o, const soak::Plan& plan, pid_t pid,
                std::vector<soak::Region>* regions, Results* r) {
  const auto began = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < o.clients; ++i) {
    (*regions)[i].offset = static_cast<uint16_t>(i * soak::kRegionSize);
    clients.emplace_back(soak::RunClient, std::cref(plan), i, &(*regions)[i], &r->counters);
  }
  r->peak = r->halfway = r->start;
  const auto middle = began + (plan.end - began) / 2;
  for (int tick = 1; Clock::now() < plan.end; ++tick) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const soak::ProcessFigures now = soak::Measure(pid);
    r->peak.rss_kb = std::max(r->peak.rss_kb, now.rss_kb);
    r->peak.fds = std::max(r->peak.fds, now.fds);
    if (Clock::now() < middle) r->halfway = now;  // growth from here on would be a leak
    if (tick % 30 == 0) {
      std::printf(
          "  %3d s: %llu requests answered, %llu hostile messages; rss %llu KiB, %d handles\n",
          tick, N(r->counters.requests), N(r->counters.hostile_messages), N(now.rss_kb), now.fds);
      std::fflush(stdout);
    }
  }
  for (auto& t : clients) t.join();
  r->ran_s = std::chrono::duration<double>(Clock::now() - began).count();
}

void Report(const Results& r) {
  const soak::Counters& c = r.counters;
  std::printf("  ran %.0f s; steps per kind:\n", r.ran_s);
  for (int a = 0; a < soak::kActions; ++a) {
    std::printf("    %-26s %llu\n", soak::ActionName(a), N(c.steps[a]));
  }
  std::printf("  valid requests answered %llu (%.0f/s); valid writes refused with a code %llu\n",
              N(c.requests), c.requests / r.ran_s, N(c.refused_writes));
  std::printf("  audit records of writes %llu\n", N(r.audited_writes));
  std::printf(
      "  hostile messages %llu; closed by the service %llu; silent clients swept %llu; "
      "replayed data refused %llu\n",
      N(c.hostile_messages), N(c.closed_by_service), N(c.swept), N(c.refused_replays));
  std::printf(
      "  refused requests logged (\"Bad Request: \" lines and summaries) %llu, expected %llu "
      "(+ up to %llu unconfirmed)\n",
      N(r.bad_lines), N(c.bad_lines), N(c.bad_lines_unsure));
  std::printf(
      "  rss KiB / handles: start %llu/%d, halfway %llu/%d, peak %llu/%d, settled %llu/%d, "
      "end %llu/%d\n",
      N(r.start.rss_kb), r.start.fds, N(r.halfway.rss_kb), r.halfway.fds, N(r.peak.rss_kb),
      r.peak.fds, N(r.settled.rss_kb), r.settled.fds, N(r.end.rss_kb), r.end.fds);
  if (r.end.fds != r.start.fds) {
    std::printf("  handles at start: %s\n  handles at the end: %s\n", r.handles_at_start.c_str(),
                r.handles_at_end.c_str());
  }
  std::printf("  latency p50/p99 ms: before %.2f/%.2f, after %.2f/%.2f\n", r.before.p50_ms,
              r.before.p99_ms, r.after.p50_ms, r.after.p99_ms);
}

bool Judge(const Results& r, bool windows) {
  const soak::Counters& c = r.counters;
  Verdict v;
  v.Check(c.lost_answers == 0, Fmt("valid requests without an answer: %.0f", c.lost_answers));
  v.Check(c.read_mismatches == 0,
          Fmt("reads that differed from the model: %.0f", c.read_mismatches));
  v.Check(c.rollbacks == 0, Fmt("replayed or foreign writes carried out: %.0f", c.rollbacks));
  v.Check(c.unexpected == 0, Fmt("other unexpected outcomes: %.0f", c.unexpected));
  v.Check(r.differences == 0 && r.unchecked == 0,
          Fmt("store bytes differing from the model: %.0f (%.0f not checkable)", r.differences,
              r.unchecked));
  v.Check(r.bad_lines >= c.bad_lines && r.bad_lines <= c.bad_lines + c.bad_lines_unsure,
          "each refused request that was decoded logged (a \"Bad Request: \" line or a summary's "
          "count)");
  v.Check(r.after.failures == 0 && r.after.p50_ms <= 2 * r.before.p50_ms + 2 &&
              r.after.p99_ms <= 2 * r.before.p99_ms + 10,
          Fmt("latency back to normal: p50 %.2f ms against %.2f ms before", r.after.p50_ms,
              r.before.p50_ms));
  if (!windows) {  // Wine's own handles and memory say little about the service's
    v.Check(r.end.fds >= 0 && r.end.fds <= r.start.fds + 2,
            Fmt("handles back: %.0f against %.0f at start", r.end.fds, r.start.fds));
    // The allocator keeps what it once had, so memory need not fall back to the start; it
    // must stay near it and stop growing once the load is steady.
    const double slack_kb = std::max(32.0 * 1024, r.start.rss_kb * 0.5);
    v.Check(r.end.rss_kb <= r.start.rss_kb + slack_kb && r.end.rss_kb <= r.halfway.rss_kb + 8192,
            Fmt("memory back: %.0f KiB against %.0f KiB at start, %.0f KiB halfway", r.end.rss_kb,
                r.start.rss_kb, r.halfway.rss_kb));
  }
  v.Check(r.stopped == 0, Fmt("the service stopped cleanly (exit code %.0f)", r.stopped));
  v.Check(r.beyond_rights == kAccessDenied,
          Fmt("a write beyond the class's rights denied (store result %.0f)", r.beyond_rights));
  const double acknowledged = double(c.steps[soak::kWrite]) - double(c.refused_writes);
  v.Check(double(r.audited_writes) >= acknowledged,
          Fmt("every acknowledged write audited: %.0f records for %.0f writes", r.audited_writes,
              acknowledged));
  return !v.failed();
}

// All clients connect from 127.0.0.1, each with its valid connection and a hostile one or a
// few, some of them closed but not yet seen to go: the per-address cap must let them all in.
void FitPerAddressCap(const e2e::Deployment& d, int clients) {
  std::ofstream(d.ServerFile("srv_ZOVA_TPKT_Transport.ini"), std::ios::app | std::ios::binary)
      << "[Transport]\r\nMaxConnectionsPerAddress=" << 4 * clients + 64 << "\r\n";
}

// The clients' regions are all their class may write; class 1 (whose type the hostile clients
// use) may do nothing; every write is audited.
std::map<std::string, std::string> SoakSettings(int clients) {
  return {
      {"Client.CheckConnectionsPeriodMs", "1000"},
      {"Client.KeepInactiveConnectionMs", std::to_string(kSweepMs)},
      {"Rights.Class0", "read 0-65535; write 0-" + std::to_string(clients * soak::kRegionSize - 1)},
      {"Rights.Class1", "none"},
      {"Audit.Writes", "yes"}};
}

uint16_t WriteBeyondRights(const std::shared_ptr<vx::EnvelopeEngine>& engine, uint16_t port,
                           int clients) {
  client::ClientSettings settings;
  settings.port = port;
  client::Client c(settings, engine);
  const auto offset = static_cast<uint16_t>(clients * soak::kRegionSize - 8);
  return c.Write(1, offset, std::vector<uint8_t>(16, 0xEE)).store_result;
}

uint64_t AuditedWrites(const e2e::Deployment& d) {
  uint64_t writes = 0;
  for (const std::string& record : d.AuditLines()) {
    writes += record.find(" write ") != std::string::npos;
  }
  return writes;
}

int Soak(const Options& o) {
  e2e::Deployment d(o.platform, "soak", SoakSettings(o.clients));
  FitPerAddressCap(d, o.clients);
  std::string why;
  if (!d.Start(&why)) {
    std::cerr << "orl-soak: the service did not start: " << why << "\n" << d.Console();
    return 1;
  }
  std::string error;
  auto engine = client::LoadEngine(d.ClientSettings(), &error);
  if (!engine) throw std::runtime_error(error);
  const pid_t pid = soak::FindDescendant(o.platform.windows ? "ORL.exe" : "ORL");
  auto results = std::make_unique<Results>();
  Results& r = *results;
  WarmUp(engine, d.Port());
  r.before = MeasureLatency(engine, d.Port());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  r.start = soak::Measure(pid);
  r.handles_at_start = soak::DescribeHandles(pid);
  std::printf("orl-soak: %s service (pid %d) on port %u, %d clients for %d s\n",
              o.platform.name.c_str(), pid, d.Port(), o.clients, o.seconds);
  std::fflush(stdout);

  soak::Plan plan;
  plan.port = d.Port();
  plan.engine = engine;
  plan.stranger = StrangerEngine(d.Folder() + "/stranger");
  plan.pause_ms = o.pause_ms;
  plan.sweep_ms = kSweepMs;
  plan.end = Clock::now() + std::chrono::seconds(o.seconds);
  std::vector<soak::Region> regions(o.clients);
  RunClients(o, plan, pid, &regions, &r);

  r.settled = Settled(pid, r.start.fds);
  r.after = MeasureLatency(engine, d.Port());
  r.beyond_rights = WriteBeyondRights(engine, d.Port(), o.clients);
  r.differences = StoreDifferences(engine, d.Port(), regions, &r.unchecked);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  r.end = soak::Measure(pid);
  r.handles_at_end = soak::DescribeHandles(pid);
  r.stopped = d.Stop();
  // After the stop: the service sums up the windows still running when it stops.
  r.bad_lines = soak::LoggedBadRequests(d.LogLines());
  r.audited_writes = AuditedWrites(d);
  Report(r);
  const bool passed = Judge(r, o.platform.windows);
  std::printf("orl-soak: %s\n", passed ? "passed" : "FAILED");
  return passed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::cerr
        << "usage: orl-soak [--seconds N] [--clients N (at most 511)] [--pause-ms N] [--bin DIR]\n"
           "                [--windows WIN_BIN_DIR --wine-run SCRIPT --wine-prefix DIR]\n";
    return 2;
  }
  RaiseHandleLimit();
  try {
    return Soak(options);
  } catch (const std::exception& e) {
    std::cerr << "orl-soak: " << e.what() << "\n";
    return 1;
  }
}
