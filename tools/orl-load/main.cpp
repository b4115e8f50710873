// orl-load: a load generator for the service (or, with --raw, for a minimal TPKT server).
// N clients on N threads repeat an operation mix and the figures come out on stdout.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <thread>

#include "client/arg_parser.h"
#include "client/cli.h"
#include "client/envelope.h"
#include "platform/platform.h"
#include "tools/orl-load/load.h"

namespace {

// Filled by ParseOptions and then only read. The op and offsets texts are kept as typed and turned
// into plan.ops and plan.offsets once parsing has succeeded.
struct Options {
  client::ClientSettings settings;
  std::string settings_path;
  uint8_t data_type = 1;
  uint32_t clients = 1;
  load::Plan plan;
  std::string op = "read4k";
  std::string offsets = "0";
  uint32_t hold_ms = 0;
  bool raw = false;
  bool help = false;
};

constexpr const char* kUsage =
    "usage: orl-load [options]\n"
    "  --host ADDRESS     service address (127.0.0.1), or a group's: HOST, HOST:PORT or\n"
    "                     [IPv6]:PORT separated by commas; client i starts at address i\n"
    "                     and moves on as orl-client does (--raw: stays at address i)\n"
    "  --port N           service port (35000), of an address without its own\n"
    "  --attempts N       tries of a request over the addresses (one for each address)\n"
    "  --settings FILE    the client's envelope settings (orl-client.ini beside the program)\n"
    "  --type N           data envelope type (1);  --outer-type N  outer type (5000)\n"
    "  --clients N        clients, one connection and one thread each (1)\n"
    "  --requests M       requests per client (1000), or\n"
    "  --duration-ms D    run for D ms after --warmup-ms W (1000) that is not measured\n"
    "  --op OP            read4k, write4k, read16, write16 or mixed (read4k)\n"
    "  --offsets LIST     comma-separated block offsets, cycled (0)\n"
    "  --timeout-ms N     connect and answer time-out (5000)\n"
    "  --hold-ms N        keep the connections open N ms after the figures (0), for\n"
    "                     measuring the server with that many idle clients\n"
    "  --raw              bare TPKT frames without envelopes (14 -> 4100, 4106 -> 13 bytes),\n"
    "                     for tpkt-echo-min; ops read4k, write4k, mixed\n"
    "A client stops at its first failure; the exit code is 0 only when none failed.\n";

// The keys are the accepted --op values, and each list is the cycle that every client repeats in
// order.
const std::map<std::string, std::vector<load::Op>> kMixes = {
    {"read4k", {load::Op::kRead4k}},
    {"write4k", {load::Op::kWrite4k}},
    {"read16", {load::Op::kRead16}},
    {"write16", {load::Op::kWrite16}},
    {"mixed", {load::Op::kRead16, load::Op::kWrite16, load::Op::kRead4k, load::Op::kWrite4k}},
};
// Replaces the mixed cycle under --raw, because a raw session answers the 16-byte operations with
// a failure.
const std::vector<load::Op> kRawMix = {load::Op::kRead4k, load::Op::kWrite4k};

// Returns an empty text on success. For "0,4096" it reads 0, steps over the comma, reads 4096 and
// stops at the end of the text.
std::string ParseOffsets(const std::string& text, std::vector<uint16_t>* offsets) {
  const char* at = text.data();
  const char* end = at + text.size();
  for (;;) {
    uint16_t offset = 0;
    auto [next, ec] = std::from_chars(at, end, offset);
    // Parsing into a uint16_t makes 65536 fail as out of range. An empty text, a trailing comma, a
    // minus sign or a blank before a number fails too, as no digit is found where one is due.
    if (ec != std::errc()) return "--offsets needs numbers from 0 to 65535, comma-separated";
    offsets->push_back(offset);
    if (next == end) return {};
    if (*next != ',') return "--offsets needs numbers from 0 to 65535, comma-separated";
    at = next + 1;
  }
}

std::string ParseOptions(const std::vector<std::string>& args, Options* o) {
  client::ArgParser parser;
  parser.Text("--host", &o->settings.host);
  parser.Number("--port", 1, 65535, &o->settings.port);
  parser.Text("--settings", &o->settings_path);
  parser.Number("--type", 0, 255, &o->data_type);
  parser.Number("--outer-type", 0, INT32_MAX, &o->settings.outer_type);
  parser.Number("--clients", 1, 1024, &o->clients);
  parser.Number("--requests", 1, 100000000, &o->plan.requests);
  parser.Number("--duration-ms", 1, 86400000, &o->plan.duration_ms);
  parser.Number("--warmup-ms", 0, 86400000, &o->plan.warmup_ms);
  parser.Number("--timeout-ms", 1, 3600000, &o->settings.timeout_ms);
  parser.Number("--attempts", 1, 1000, &o->settings.attempts);
  parser.Number("--hold-ms", 0, 3600000, &o->hold_ms);
  parser.Text("--op", &o->op);
  parser.Text("--offsets", &o->offsets);
  parser.Flag("--raw", &o->raw);
  parser.Flag("--help", &o->help);
  o->plan.warmup_ms = 1000;
  std::string mistake = parser.Parse(args);
  if (!mistake.empty() || o->help) return mistake;
  mistake = client::TakeAddresses(&o->settings);
  if (!mistake.empty()) return mistake;
  if (parser.Seen("--requests") && parser.Seen("--duration-ms")) {
    return "give --requests or --duration-ms, not both";
  }
  if (!parser.Seen("--duration-ms") && !parser.Seen("--requests")) o->plan.requests = 1000;
  auto mix = kMixes.find(o->op);
  if (mix == kMixes.end()) return "unknown --op \"" + o->op + "\"";
  o->plan.ops = mix->second;
  if (o->raw && o->op == "mixed") o->plan.ops = kRawMix;
  if (o->raw && (o->op == "read16" || o->op == "write16")) return "--raw has no 16-byte ops";
  return ParseOffsets(o->offsets, &o->plan.offsets);
}

// Every session connected, or the first failure. Each enveloped session loads its own engine.
std::string MakeSessions(const Options& o, std::vector<std::unique_ptr<load::Session>>* out) {
  for (uint32_t i = 0; i < o.clients; ++i) {
    // The clients spread over the addresses of a group, each starting at one of its own.
    client::ClientSettings settings = o.settings;
    settings.first_address = i;
    std::string error;
    std::unique_ptr<load::Session> session =
        o.raw ? load::MakeRawSession(settings)
              : load::MakeEnvelopedSession(settings, o.settings_path, o.data_type, &error);
    if (!session) return error;
    out->push_back(std::move(session));
    std::string failed = out->back()->Connect();
    if (!failed.empty()) return failed;
  }
  return {};
}

// The percentiles rely on the report's samples being sorted, and fraction 1.0 picks the last one,
// the maximum. With no samples all four print as 0.
void Print(const Options& o, const load::Report& r) {
  std::printf("orl-load: %u client(s), op %s%s, %llu requests in %.3f s\n", o.clients, o.op.c_str(),
              o.raw ? " (raw)" : "", static_cast<unsigned long long>(r.completed), r.seconds);
  std::printf("requests/s: %.0f\n", r.RequestsPerSecond());
  std::printf("latency ms: p50 %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n", r.PercentileMs(0.5),
              r.PercentileMs(0.99), r.PercentileMs(0.999), r.PercentileMs(1.0));
  // The joined text is a temporary that lives until the end of this full statement, so its c_str()
  // is still valid while printf reads it.
  std::printf("failures: %llu%s%s\n", static_cast<unsigned long long>(r.failures),
              r.failures ? " (first: " : "", r.failures ? (r.first_failure + ")").c_str() : "");
  // Stdout may be buffered when it goes to a pipe or file, and a hold can follow, so the figures
  // are pushed out now.
  std::fflush(stdout);
}

}  // namespace

// Exit codes: 2 when a session cannot be set up, 1 when a client failed during the load, 0 when
// none did. Help and option mistakes leave with the code that HelpOrMistake gives.
int main(int argc, char** argv) {
  Options options;
  // Set before parsing so that --settings can replace it.
  options.settings_path = client::DefaultSettingsPath();
  const std::string mistake = ParseOptions(platform::CommandLineArguments(argc, argv), &options);
  if (auto done = client::HelpOrMistake("orl-load", options.help, mistake, kUsage)) return *done;
  std::vector<std::unique_ptr<load::Session>> sessions;
  const std::string failed = MakeSessions(options, &sessions);
  if (!failed.empty()) {
    std::cerr << "orl-load: " << failed << "\n";
    return 2;
  }
  const load::Report report = load::RunLoad(sessions, options.plan);
  Print(options, report);
  // The sessions vector is still in scope, so no session is destroyed, and no connection dropped
  // that way, until the sleep is over.
  if (options.hold_ms > 0) {
    std::printf("holding %zu connection(s) for %u ms\n", sessions.size(), options.hold_ms);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(options.hold_ms));
  }
  return report.failures == 0 ? 0 : 1;
}
