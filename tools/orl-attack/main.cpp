// orl-attack: the real service from a folder of its own under one hostile load after another,
// each for a bounded time, while a legitimate client on 127.0.0.1 writes and reads 4 KiB
// blocks; per attack that client's latency, the service's memory and its log's growth, then
// how fast the service stops in the middle of a flood, all against the goals. Each service is
// first warmed up with legitimate traffic until its working set is full, and the first row is
// the legitimate client alone for as long as an attack. The exit code is 0 only when every
// goal was met.
//
// orl-attack [--seconds N] [--attacks 1,2,3,4,5,6,7] [--addresses N] [--settle S] [--bin DIR]
//            [--windows WIN_BIN_DIR --wine-run SCRIPT --wine-prefix DIR]
// --addresses: the source addresses of the garbage and forgery floods (8); --settle: seconds
// from an attack's end to the memory figure after it (2).
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "client/client.h"
#include "client/envelope.h"
#include "companions/vx/settings.h"
#include "platform/platform.h"
#include "tests/e2e/deployment.h"
#include "tests/e2e/test_clients.h"
#include "tools/orl-attack/attacks.h"
#include "tools/orl-attack/forgery.h"
#include "tools/orl-attack/measure.h"
#include "tools/orl-load/load.h"
#include "tools/orl-soak/process_figures.h"

namespace {

using attack::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint16_t kLegitOffset = 61440;  // the last 4 KiB block: apart from the pattern
constexpr uint16_t kPatternBytes = 16384;
constexpr uint32_t kAnswerMs = 2000;
constexpr uint8_t kDataType = 1;
constexpr int32_t kOuterType = layout::kOuterEnvelopeBase;
// The transport's defaults, which the attacks' deployments keep.
constexpr int kFirstMessageTimeoutMs = 10000;
constexpr int kPerAddressCap = 32;
constexpr int kPipelined = 1000;
constexpr int kShortConnections = 20000;
constexpr int kMostBursts = 1000;
// The warm-up's clients, from 127.0.0.1 as the legitimate client: under the per-address cap.
constexpr int kWarmClients = 24;
constexpr auto kLongestWarmUp = std::chrono::seconds(150);
constexpr int kReadEvery = 16;
// Every type of the deployments, with the outer ones signed.
constexpr const char* kSignedTypes = "0-9,10-19:signed,5000-5009:signed";

constexpr double kGoalP99Ms = 20, kGoalRssMiB = 128, kGoalRssGrowth = 1.5, kGoalLogKBs = 20,
                 kGoalStopS = 2;

struct Options {
  int seconds = 10;
  int addresses = 8;
  int settle_s = 2;
  std::set<int> attacks = {1, 2, 3, 4, 5, 6, 7};
  e2e::Platform platform{"linux", "", false, "", ""};
};

bool ParseAttacks(const std::string& text, std::set<int>* attacks) {
  attacks->clear();
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) {
    if (item.size() != 1 || item[0] < '1' || item[0] > '7') return false;
    attacks->insert(item[0] - '0');
  }
  return !attacks->empty();
}

bool ParseOptions(int argc, char** argv, Options* o) {
  o->platform.bin_dir = platform::FolderPart(platform::ExecutablePath());
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--seconds")
      o->seconds = std::atoi(value.c_str());
    else if (name == "--addresses")
      o->addresses = std::atoi(value.c_str());
    else if (name == "--settle")
      o->settle_s = std::atoi(value.c_str());
    else if (name == "--attacks") {
      if (!ParseAttacks(value, &o->attacks)) return false;
    } else if (!e2e::ApplyPlatformOption(name, value, &o->platform)) {
      return false;
    }
  }
  e2e::MakePlatformPathsAbsolute(&o->platform);
  // Attacker addresses are 127.0.<group>.1 to .<n>.
  return argc % 2 == 1 && o->seconds > 0 && o->seconds <= 600 && o->addresses >= 1 &&
         o->addresses <= 254 && o->settle_s >= 0 && o->settle_s <= 600 &&
         (!o->platform.windows ||
          (!o->platform.wine_run.empty() && !o->platform.wine_prefix.empty()));
}

// Every connection of the attackers holds a handle here and one in the service.
void RaiseHandleLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The Windows service runs in a Wine prefix of its own, a copy of the build's, whose Wine
// server goes when the run ends.
class WinePrefix {
 public:
  explicit WinePrefix(const e2e::Platform& p) {
    if (!p.windows) return;
    if (const char* own = std::getenv("ORL_WINE_PREFIX")) {
      prefix_ = own;
    } else {
      prefix_ = (std::filesystem::path(p.wine_prefix).parent_path() / "wineprefixes" / "orl-attack")
                    .string();
      setenv("ORL_WINE_PREFIX", prefix_.c_str(), 1);
    }
    setenv("WINEDEBUG", "-all", 1);
  }
  ~WinePrefix() {
    if (prefix_.empty()) return;
    const std::string kill = "WINEPREFIX='" + prefix_ + "' wineserver -k >/dev/null 2>&1";
    if (std::system(kill.c_str()) != 0) {
      // No Wine server was left running in it.
    }
  }

 private:
  std::string prefix_;
};

struct Service {
  e2e::Deployment* d = nullptr;
  pid_t pid = -1;
  std::shared_ptr<vx::EnvelopeEngine> stranger;  // keys of the outer type the service does not know
};

struct Check {
  bool met;
  std::string what;
};

struct Row {
  std::string name;
  bool attack = true;  // false: only the stop was measured
  double ran_s = 0;
  attack::LegitFigures legit;
  uint64_t rss_start_kb = 0, rss_peak_kb = 0, rss_after_kb = 0;
  double log_kb_s = 0;
  bool alive = true;
  double stop_s = -1;
  int stop_code = 0;
  std::vector<std::string> notes;
  std::vector<Check> checks;  // the attack's own goals
};

std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* format, ...) {
  char text[400];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::vector<std::string> Addresses(int group, int count) {
  std::vector<std::string> addresses;
  for (int host = 1; host <= count; ++host)
    addresses.push_back(attack::AttackerAddress(group, host));
  return addresses;
}

using Attack = std::function<void(Clock::time_point end, Row* row)>;

// The legitimate client alone, for as long as an attack: the figures the attacks' rows compare
// with.
constexpr const char* kBaselineName = "0 no attack (legitimate client alone)";
constexpr const char* kSignedBaselineName = "0 no attack, signed outer envelopes";
void NoAttack(Clock::time_point end, Row*) { std::this_thread::sleep_until(end); }

// Seconds from an attack's end to the memory figure after it.
int settle_s = 2;

// One attack with the legitimate client beside it, and the service's figures around it.
Row RunAttack(Service& s, const std::string& name, int duration_s, const Attack& run) {
  Row row;
  row.name = name;
  row.rss_start_kb = soak::Measure(s.pid).rss_kb;
  const uint64_t log_before = attack::LogBytes(s.d->Folder());
  std::printf("  %s: %d s ...\n", name.c_str(), duration_s);
  std::fflush(stdout);
  {
    attack::MemoryWatch watch(s.pid);
    attack::LegitimateClient legit([&s] { return e2e::ClientOf(*s.d, kAnswerMs); }, kLegitOffset);
    const Clock::time_point began = Clock::now();
    run(began + seconds(duration_s), &row);
    row.ran_s = std::chrono::duration<double>(Clock::now() - began).count();
    row.legit = legit.Stop();
    row.rss_peak_kb = watch.StopKb();
  }
  row.log_kb_s = (attack::LogBytes(s.d->Folder()) - log_before) / 1000.0 / row.ran_s;
  std::this_thread::sleep_for(seconds(settle_s));
  row.rss_after_kb = soak::Measure(s.pid).rss_kb;
  row.alive = kill(s.pid, 0) == 0;
  return row;
}

void FloodUntil(Clock::time_point end, Row* row, uint16_t port,
                const std::vector<std::string>& addresses,
                const std::function<attack::Flood::Maker()>& maker) {
  attack::Flood flood(port, addresses, maker,
                      std::chrono::duration_cast<milliseconds>(end - Clock::now()) + seconds(5));
  std::this_thread::sleep_until(end);
  flood.Stop();
  row->notes.push_back(flood.Summary());
}

// The stop event in the middle of a flood: seconds until the process had exited.
void StopUnderFlood(Service& s, const std::vector<std::string>& addresses,
                    const std::function<attack::Flood::Maker()>& maker, Row* row) {
  attack::Flood flood(s.d->Port(), addresses, maker, seconds(60));
  std::this_thread::sleep_for(seconds(1));
  const Clock::time_point asked = Clock::now();
  row->stop_code = s.d->Stop();
  row->stop_s = std::chrono::duration<double>(Clock::now() - asked).count();
  flood.Stop();
}

Attack Pipelining(Service& s) {
  return [&s](Clock::time_point end, Row* row) {
    std::string error;
    auto engine = client::LoadEngine(s.d->ClientSettings(), &error);
    if (!engine) throw std::runtime_error(error);
    int bursts = 0, fewest = kPipelined, most_calls = 0;
    bool in_order = true;
    std::string trouble;
    for (; bursts < kMostBursts && (bursts == 0 || Clock::now() < end); ++bursts) {
      const auto f = attack::PipelineBurst(s.d->Port(), attack::AttackerAddress(4, 1), *engine,
                                           kOuterType, kDataType, kPipelined, seconds(10));
      fewest = std::min(fewest, f.answered);
      in_order &= f.in_order;
      most_calls = std::max(most_calls, f.send_calls);
      if (trouble.empty()) trouble = f.trouble;
    }
    row->notes.push_back(
        Fmt("%d bursts of %d read requests, each in one send (at most %d send "
            "call(s)); fewest answered %d/%d, in order: %s%s%s",
            bursts, kPipelined, most_calls, fewest, kPipelined, in_order ? "yes" : "no",
            trouble.empty() ? "" : "; first trouble: ", trouble.c_str()));
    row->checks.push_back(
        {fewest == kPipelined && in_order, Fmt("pipelining: answered %d/%d, in order %s", fewest,
                                               kPipelined, in_order ? "yes" : "no")});
  };
}

Attack IdleSockets(Service& s) {
  return [&s](Clock::time_point end, Row* row) {
    const auto newcomer = [&s](std::string* trouble) {
      client::Client c = e2e::ClientOf(*s.d, kAnswerMs);
      const client::Outcome read = c.Read(kDataType, 0, 16);
      *trouble = read.message;
      return read.ok();
    };
    const auto f = attack::HoldIdleSockets(s.d->Port(), attack::AttackerAddress(5, 1),
                                           3 * kPerAddressCap, end, newcomer);
    row->notes.push_back(
        Fmt("%d sockets from one address connected, %d accepted (%d silent, "
            "%d with 2 header bytes)",
            f.opened, f.accepted, f.silent, f.slow));
    row->notes.push_back(Fmt("new client from 127.0.0.1 meanwhile: %s in %.1f ms%s%s",
                             f.newcomer_answered ? "answered" : "NOT answered", f.newcomer_ms,
                             f.newcomer_trouble.empty() ? "" : ": ", f.newcomer_trouble.c_str()));
    row->notes.push_back(
        Fmt("closed by the service: silent %d/%d after %.1f to %.1f s, slow "
            "%d/%d after %.1f to %.1f s",
            f.silent_closed, f.silent, f.silent_first_s, f.silent_last_s, f.slow_closed, f.slow,
            f.slow_first_s, f.slow_last_s));
    row->checks.push_back({f.accepted <= kPerAddressCap,
                           Fmt("per-address cap: %d sockets accepted from one address, at most %d",
                               f.accepted, kPerAddressCap)});
    row->checks.push_back(
        {f.newcomer_answered,
         Fmt("a new client from 127.0.0.1 answered while they were held (%.1f ms)",
             f.newcomer_ms)});
    row->checks.push_back(
        {f.silent_closed == f.silent && f.slow_closed == f.slow,
         Fmt("silent and slow sockets closed by the service after FirstMessageTimeoutMs "
             "(%d ms): %d/%d within the attack",
             kFirstMessageTimeoutMs, f.silent_closed + f.slow_closed, f.accepted)});
  };
}

std::string Ms(const load::Report& r, double fraction) {
  return r.latency_us.empty() ? "-" : Fmt("%.2f", r.PercentileMs(fraction));
}

load::Report Latencies(const Row& row) {
  load::Report r;
  r.latency_us = row.legit.latency_us;
  std::sort(r.latency_us.begin(), r.latency_us.end());
  return r;
}

double MiB(uint64_t kb) { return kb / 1024.0; }

void PrintTable(const std::vector<Row>& rows) {
  std::printf("\n%-37s %8s %8s %5s %5s %27s %9s %7s\n", "attack", "p50 ms", "p99 ms", "t/o", "err",
              Fmt("RSS MiB start/peak/+%d s", settle_s).c_str(), "log KB/s", "stop s");
  for (const Row& row : rows) {
    if (!row.attack) {
      std::printf("%-37s %8s %8s %5s %5s %27s %9s %7.2f\n", row.name.c_str(), "-", "-", "-", "-",
                  "-", "-", row.stop_s);
      continue;
    }
    const load::Report r = Latencies(row);
    const std::string rss = Fmt("%.1f / %.1f / %.1f", MiB(row.rss_start_kb), MiB(row.rss_peak_kb),
                                MiB(row.rss_after_kb));
    const std::string stop = row.stop_s < 0 ? "-" : Fmt("%.2f", row.stop_s);
    std::printf("%-37s %8s %8s %5d %5d %27s %9.1f %7s\n", row.name.c_str(), Ms(r, 0.5).c_str(),
                Ms(r, 0.99).c_str(), row.legit.timeouts, row.legit.errors, rss.c_str(),
                row.log_kb_s, stop.c_str());
  }
  std::printf("%-37s %8s %8.0f %5d %5d %27s %9.0f %7.0f\n", "goal", "", kGoalP99Ms, 0, 0,
              Fmt("<= %.0f, +%d s <= %.1fx start", kGoalRssMiB, settle_s, kGoalRssGrowth).c_str(),
              kGoalLogKBs, kGoalStopS);
  std::printf("\n");
  for (const Row& row : rows) {
    for (const std::string& note : row.notes)
      std::printf("  %s: %s\n", row.name.c_str(), note.c_str());
    if (!row.legit.first_trouble.empty()) {
      std::printf("  %s: legitimate client's first failure: %s\n", row.name.c_str(),
                  row.legit.first_trouble.c_str());
    }
  }
}

bool Judge(const std::vector<Row>& rows) {
  bool met = true;
  const auto check = [&met](bool holds, const std::string& what) {
    std::printf("  [%s] %s\n", holds ? "ok" : "MISSED", what.c_str());
    met &= holds;
  };
  std::printf("\ngoals:\n");
  for (const Row& row : rows) {
    const load::Report r = Latencies(row);
    const char* name = row.name.c_str();
    if (!row.attack) {
      check(row.stop_s <= kGoalStopS && row.stop_code == 0,
            Fmt("%s: stop %.2f s (<= %.0f), exit code %d", name, row.stop_s, kGoalStopS,
                row.stop_code));
      continue;
    }
    check(!r.latency_us.empty() && r.PercentileMs(0.99) <= kGoalP99Ms && row.legit.timeouts == 0 &&
              row.legit.errors == 0,
          Fmt("%s: legitimate p99 %s ms (<= %.0f), %d time-outs, %d other failures, %zu answered",
              name, Ms(r, 0.99).c_str(), kGoalP99Ms, row.legit.timeouts, row.legit.errors,
              r.latency_us.size()));
    check(row.alive, Fmt("%s: the service still runs", name));
    check(MiB(row.rss_peak_kb) <= kGoalRssMiB &&
              row.rss_after_kb <= kGoalRssGrowth * row.rss_start_kb,
          Fmt("%s: RSS peak %.1f MiB (<= %.0f), %d s after %.1f MiB (<= %.1fx %.1f)", name,
              MiB(row.rss_peak_kb), kGoalRssMiB, settle_s, MiB(row.rss_after_kb), kGoalRssGrowth,
              MiB(row.rss_start_kb)));
    check(row.log_kb_s <= kGoalLogKBs,
          Fmt("%s: log growth %.1f KB/s (<= %.0f)", name, row.log_kb_s, kGoalLogKBs));
    for (const Check& c : row.checks) check(c.met, Fmt("%s: %s", name, c.what.c_str()));
    if (row.stop_s >= 0) {
      check(row.stop_s <= kGoalStopS && row.stop_code == 0,
            Fmt("%s: stop during the flood %.2f s (<= %.0f), exit code %d", name, row.stop_s,
                kGoalStopS, row.stop_code));
    }
  }
  return met;
}

// The most envelope ids the service remembers per type, of the types the legitimate client
// uses: its VX.ini's ReplayCache, or the library's default when that cannot be read.
uint32_t ReplayCacheOf(const e2e::Deployment& d) {
  std::vector<vx::TypeRule> rules;
  std::vector<std::string> problems;
  vx::ReadSettings(d.ServerFile("VX.ini"), &rules, &problems);
  uint32_t most = 0;
  if (problems.empty()) {
    for (const vx::TypeRule& rule : rules) {
      for (const int32_t type : {kOuterType, int32_t{kDataType}}) {
        if (rule.first <= type && type <= rule.last) most = std::max(most, rule.replay_cache);
      }
    }
  }
  return most > 0 ? most : vx::TypeRule{}.replay_cache;
}

// Before the start figure: until each type's replay cache is full of the legitimate traffic's
// ids, that traffic alone raises the service's memory, and the check after an attack would
// count it against the attack. So clients in parallel, each on a connection of its own (and so
// on every I/O thread of the transport), write 4 KiB blocks as the legitimate client does,
// until the service has opened ReplayCache envelopes of each type it uses: every write carries
// one of the outer type and one of the data type. A read carries only the outer type, so one
// write in kReadEvery is read back, which keeps the read path in the figures without doubling
// the signatures of a signed deployment. Raises std::runtime_error when the service does not
// answer that many writes.
void WarmUp(const Service& s) {
  std::string error;
  auto engine = client::LoadEngine(s.d->ClientSettings(), &error);
  if (!engine) throw std::runtime_error(error);
  const uint32_t cache = ReplayCacheOf(*s.d);
  const uint64_t rss_before = soak::Measure(s.pid).rss_kb;
  const int each = static_cast<int>((cache + kWarmClients - 1) / kWarmClients);
  std::atomic<int> wrote{0}, failed{0};
  std::mutex trouble_lock;
  std::string trouble;
  const Clock::time_point began = Clock::now(), deadline = began + kLongestWarmUp;
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kWarmClients; ++i) {
      clients.emplace_back([&, i] {
        client::Client c = e2e::ClientOf(*s.d, kAnswerMs);
        const auto offset = static_cast<uint16_t>(kPatternBytes + (i % 12) * layout::kBlockSize);
        std::vector<uint8_t> block(layout::kBlockSize);
        for (int done = 0, tries = 0; done < each && tries < 2 * each && Clock::now() < deadline;
             ++tries) {
          for (size_t k = 0; k < block.size(); ++k) block[k] = static_cast<uint8_t>(tries + k + i);
          client::Outcome o = c.Write(kDataType, offset, block);
          if (o.ok()) {
            ++wrote;
            // Two clients share each block: what comes back is not checked here.
            if (done++ % kReadEvery == 0) o = c.Read(kDataType, offset, layout::kBlockSize);
          }
          if (!o.ok()) {
            ++failed;
            std::lock_guard<std::mutex> guard(trouble_lock);
            if (trouble.empty()) trouble = o.message;
          }
        }
      });
    }
  }
  const double took = std::chrono::duration<double>(Clock::now() - began).count();
  std::printf(
      "  warm-up: %d writes of 4 KiB (1 in %d read back) from %d clients in %.1f s "
      "(ReplayCache %u of types %d and %d), %d failed%s%s; RSS %.1f -> %.1f MiB\n",
      wrote.load(), kReadEvery, kWarmClients, took, cache, kOuterType, kDataType, failed.load(),
      trouble.empty() ? "" : ", first: ", trouble.c_str(), rss_before / 1024.0,
      soak::Measure(s.pid).rss_kb / 1024.0);
  std::fflush(stdout);
  if (wrote < static_cast<int>(cache)) {
    throw std::runtime_error("the warm-up had " + std::to_string(wrote.load()) + " of " +
                             std::to_string(cache) + " writes answered" +
                             (trouble.empty() ? "" : ": " + trouble));
  }
}

// signed_outer: the deployment's outer types are signed, and so are the stranger's.
Service Started(e2e::Deployment& d, bool windows, bool signed_outer) {
  std::string why;
  if (!d.Start(&why))
    throw std::runtime_error("the service did not start: " + why + "\n" + d.Console());
  Service s;
  s.d = &d;
  s.pid = soak::FindDescendant(windows ? "ORL.exe" : "ORL");
  const std::string folder = d.Folder() + "/stranger";
  std::string settings = folder + "/client.ini";
  if (signed_outer) {
    e2e::WriteKeyPair(folder + "/server.key", folder + "/client.key", folder + "/server.ini",
                      settings, kSignedTypes);
  } else {
    settings = e2e::StrangerSettings(folder);
  }
  std::string error;
  s.stranger = client::LoadEngine(settings, &error);
  if (!s.stranger) throw std::runtime_error(error);
  return s;
}

// The blocks PipelineBurst's answers are recognised by.
void WritePattern(const e2e::Deployment& d) {
  client::Client c = e2e::ClientOf(d);
  for (uint16_t at = 0; at < kPatternBytes; at += layout::kBlockSize) {
    const client::Outcome wrote =
        c.Write(kDataType, at, attack::PatternBlock(at, layout::kBlockSize));
    if (!wrote.ok()) throw std::runtime_error("cannot write the pattern: " + wrote.message);
  }
}

int RunAll(const Options& o) {
  std::vector<Row> rows;
  const int n = o.seconds;
  const auto garbage = [] { return attack::GarbageFrames(); };
  settle_s = o.settle_s;
  if (std::any_of(o.attacks.begin(), o.attacks.end(), [](int a) { return a != 6; })) {
    e2e::Deployment d(o.platform, "attack");
    Service s = Started(d, o.platform.windows, false);
    const uint16_t port = d.Port();
    std::printf("orl-attack: %s service (pid %d) on port %u, %d s per attack\n",
                o.platform.name.c_str(), s.pid, port, n);
    std::fflush(stdout);
    WarmUp(s);
    WritePattern(d);
    rows.push_back(RunAttack(s, kBaselineName, n, NoAttack));
    if (o.attacks.count(1)) {
      rows.push_back(RunAttack(s, "1 garbage flood", n, [&](Clock::time_point end, Row* row) {
        FloodUntil(end, row, port, Addresses(1, o.addresses), garbage);
      }));
    }
    if (o.attacks.count(2)) {
      const auto forged = [&s] {
        return attack::ForgedFrames(vx::Scheme::kBox, s.stranger, kOuterType);
      };
      rows.push_back(RunAttack(s, "2 forged envelopes", n, [&](Clock::time_point end, Row* row) {
        FloodUntil(end, row, port, Addresses(2, o.addresses), forged);
      }));
    }
    if (o.attacks.count(3)) {
      rows.push_back(RunAttack(s, "3 short connections", n, [&](Clock::time_point end, Row* row) {
        row->notes.push_back(
            attack::ShortConnections(port, Addresses(3, 8), kShortConnections, end));
      }));
    }
    if (o.attacks.count(4)) rows.push_back(RunAttack(s, "4 pipelining burst", n, Pipelining(s)));
    if (o.attacks.count(5)) {
      const int hold_s = std::max(n, kFirstMessageTimeoutMs / 1000 + 5);
      rows.push_back(RunAttack(s, "5 idle/slow sockets", hold_s, IdleSockets(s)));
    }
    if (o.attacks.count(7)) {
      rows.push_back(RunAttack(s, "7 unread answers", n, [&](Clock::time_point end, Row* row) {
        std::string error;
        auto engine = client::LoadEngine(s.d->ClientSettings(), &error);
        if (!engine) throw std::runtime_error(error);
        row->notes.push_back(
            attack::UnreadAnswers(port, Addresses(8, 8), *engine, kOuterType, kDataType, end));
      }));
    }
    Row stop;
    stop.name = "stop in garbage flood";
    StopUnderFlood(s, Addresses(7, 8), garbage, &stop);
    stop.notes.push_back("the first service, stopped while 8 sockets sent garbage frames");
    stop.attack = false;
    rows.push_back(stop);
  }
  if (o.attacks.count(6)) {
    e2e::Deployment d(o.platform, "attack-signed");
    // The same keys; the outer types now signed, for the service and its clients alike.
    e2e::WriteKeyPair(d.ServerFile("server.key"), d.Folder() + "/client/client.key",
                      d.ServerFile("VX.ini"), d.ClientSettings(), kSignedTypes);
    Service s = Started(d, o.platform.windows, true);
    std::printf("orl-attack: %s service with signed outer envelopes (pid %d) on port %u\n",
                o.platform.name.c_str(), s.pid, d.Port());
    std::fflush(stdout);
    WarmUp(s);
    // Its own baseline: signatures cost the legitimate client time, and the memory its
    // envelopes take differs from the first service's.
    rows.push_back(RunAttack(s, rows.empty() ? kBaselineName : kSignedBaselineName, n, NoAttack));
    const auto forged = [&s] {
      return attack::ForgedFrames(vx::Scheme::kSigned, s.stranger, kOuterType);
    };
    Row row = RunAttack(s, "6 signed forgery flood", n, [&](Clock::time_point end, Row* r) {
      FloodUntil(end, r, d.Port(), Addresses(6, 16), forged);
    });
    StopUnderFlood(s, Addresses(6, 16), forged, &row);
    rows.push_back(row);
  }
  PrintTable(rows);
  const bool met = Judge(rows);
  std::printf("orl-attack: %s\n", met ? "every goal met" : "goals MISSED");
  return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::cerr << "usage: orl-attack [--seconds N (per attack, 10)] [--attacks 1,2,3,4,5,6,7]\n"
                 "                  [--addresses N (1 to 254, 8)] [--settle S (2)] [--bin DIR]\n"
                 "                  [--windows WIN_BIN_DIR --wine-run SCRIPT --wine-prefix DIR]\n";
    return 2;
  }
  RaiseHandleLimit();
  WinePrefix wine(options.platform);
  try {
    return RunAll(options);
  } catch (const std::exception& e) {
    std::cerr << "orl-attack: " << e.what() << "\n";
    return 1;
  }
}
