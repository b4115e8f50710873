#include "client/cli.h"

#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>

#include "client/arg_parser.h"
#include "client/check.h"
#include "client/client.h"
#include "client/envelope.h"
#include "orl_version.h"
#include "platform/platform.h"

namespace client {
namespace {

// A command-line mistake or a local failure: one line for stderr.
struct CliError {
  int exit_code;
  std::string message;
};

struct CliOptions {
  std::string command;
  ClientSettings settings;
  std::string settings_path;
  uint8_t data_type = 1;
  uint16_t offset = 0;
  uint16_t length = 0;
  std::string out_path, in_path;
  CheckThresholds thresholds;
};

std::optional<CliError> Usage(std::string message) {
  return CliError{kExitLocal, message + " (see orl-client --help)"};
}

}  // namespace

std::string TakeAddresses(ClientSettings* settings) {
  if (IsSingleHost(settings->host)) return {};
  std::string mistake = ParseServiceAddresses(settings->host, settings->port, &settings->addresses);
  if (mistake.empty()) settings->host = settings->addresses.front().host;
  return mistake;
}

namespace {

std::optional<CliError> ParseArgs(const std::vector<std::string>& args, CliOptions* o) {
  if (args.empty()) return Usage("name a command: read or write");
  o->command = args[0];
  const bool read = o->command == "read";
  const bool check = o->command == "check";
  if (!read && !check && o->command != "write") {
    return Usage("unknown command \"" + o->command + "\"");
  }
  ArgParser parser;
  parser.Text("--host", &o->settings.host);
  parser.Number("--port", 1, 65535, &o->settings.port);
  parser.Number("--type", 0, 255, &o->data_type);
  parser.Number("--outer-type", 0, INT32_MAX, &o->settings.outer_type);
  parser.Text("--settings", &o->settings_path);
  parser.Number("--timeout-ms", 1, 3600000, &o->settings.timeout_ms);
  parser.Number("--attempts", 1, 1000, &o->settings.attempts);
  if (!check) parser.Number("--offset", 0, 65535, &o->offset);
  if (check) {
    parser.Number("--warn-ms", 0, 3600000, &o->thresholds.warn_ms);
    parser.Number("--crit-ms", 0, 3600000, &o->thresholds.crit_ms);
  }
  if (read) {
    parser.Number("--length", 0, static_cast<int64_t>(layout::kBlockSize), &o->length);
    parser.Text("--out", &o->out_path);
  } else if (!check) {
    parser.Text("--in", &o->in_path);
  }
  std::string mistake = parser.Parse(std::span(args).subspan(1));
  if (!mistake.empty()) return Usage(o->command + ": " + mistake);
  mistake = TakeAddresses(&o->settings);
  if (!mistake.empty()) return Usage(o->command + ": " + mistake);
  if (check && o->thresholds.warn_ms > o->thresholds.crit_ms) {
    return Usage("check: --warn-ms " + std::to_string(o->thresholds.warn_ms) +
                 " is above --crit-ms " + std::to_string(o->thresholds.crit_ms));
  }
  if (check) return std::nullopt;
  if (!parser.Seen("--offset")) return Usage(o->command + " needs --offset");
  if (read && !parser.Seen("--length")) return Usage("read needs --length");
  return std::nullopt;
}

// Fills *block from --in or, without it, from in. An input of 4096 bytes passes, a longer one is
// read up to 4097 bytes and refused, and an empty one gives an empty block, which is a valid
// write.
std::optional<CliError> ReadBlock(const CliOptions& o, std::istream& in,
                                  std::vector<uint8_t>* block) {
  std::ifstream file;
  if (!o.in_path.empty()) {
    file.open(o.in_path, std::ios::binary);
    if (!file) return CliError{kExitLocal, "cannot open " + o.in_path};
  }
  std::istream& source = o.in_path.empty() ? in : file;
  // One byte more than a block may hold is enough to tell that the input is too long.
  block->resize(layout::kBlockSize + 1);
  source.read(reinterpret_cast<char*>(block->data()), static_cast<std::streamsize>(block->size()));
  // A short read sets eofbit and failbit, which is the normal case here, so gcount gives the size
  // and just badbit counts as an error below.
  block->resize(static_cast<size_t>(source.gcount()));
  const std::string from = o.in_path.empty() ? "standard input" : o.in_path;
  if (source.bad()) return CliError{kExitLocal, "cannot read the block from " + from};
  if (block->size() > layout::kBlockSize) {
    return CliError{kExitLocal, "the block from " + from + " is longer than the " +
                                    std::to_string(layout::kBlockSize) +
                                    " bytes the service takes"};
  }
  return std::nullopt;
}

// Called after the read has succeeded in full, so a failed read neither creates --out nor
// truncates a file already there.
std::optional<CliError> WriteBlock(const CliOptions& o, const std::vector<uint8_t>& data,
                                   std::ostream& out) {
  std::ofstream file;
  if (!o.out_path.empty()) {
    file.open(o.out_path, std::ios::binary | std::ios::trunc);
    if (!file) return CliError{kExitLocal, "cannot create " + o.out_path};
  }
  std::ostream& target = o.out_path.empty() ? out : file;
  target.write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  // Buffered bytes may fail to reach the disk or pipe only when flushed; checking the stream
  // before that could report success for a block that was lost.
  target.flush();
  if (!target) {
    return CliError{kExitLocal, "cannot write the block to " +
                                    (o.out_path.empty() ? "standard output" : o.out_path)};
  }
  return std::nullopt;
}

// Sends kConnect, kTimeout, kTransport, kOpen and kBadAnswer through default to exit code 2. A new
// Failure value lands there too unless it gets a case of its own.
int ExitCodeOf(Failure failure) {
  switch (failure) {
    case Failure::kNone: return kExitOk;
    case Failure::kService: return kExitServiceError;
    case Failure::kSeal: return kExitLocal;
    default: return kExitNoAnswer;
  }
}

// After a time-out: what keeps a service from answering, which the time-out cannot tell apart.
constexpr char kNoAnswerCauses[] =
    "likely causes: keys of another deployment (this client's key is not a peer in the "
    "service's VX.ini, or the service's public key here is another's), a wrong --outer-type "
    "or --type, or clocks further apart than the envelope window (see the service's log for "
    "\"Bad Request\" lines)";

std::optional<CliError> Run(const CliOptions& o, std::istream& in, std::ostream& out,
                            std::ostream& err) {
  std::string error;
  std::shared_ptr<vx::EnvelopeEngine> engine = LoadEngine(o.settings_path, &error);
  if (!engine) return CliError{kExitLocal, error};
  if (o.command == "check") {
    const CheckReport report = CheckService(o.settings, o.data_type, engine, o.thresholds);
    out << report.line << "\n";
    return report.exit_code == kStatusOk ? std::nullopt
                                         : std::optional<CliError>(CliError{report.exit_code, ""});
  }
  Client client(o.settings, engine);
  std::vector<uint8_t> block;
  Outcome outcome;
  if (o.command == "write") {
    if (auto failure = ReadBlock(o, in, &block)) return failure;
    outcome = client.Write(o.data_type, o.offset, block);
  } else {
    outcome = client.Read(o.data_type, o.offset, o.length);
  }
  if (!client.ClockWarning().empty())
    err << "orl-client: warning: " << client.ClockWarning() << "\n";
  if (outcome.failure == Failure::kTimeout) {
    err << "orl-client: " << outcome.message << "\n";
    return CliError{ExitCodeOf(outcome.failure), kNoAnswerCauses};
  }
  if (!outcome.ok()) return CliError{ExitCodeOf(outcome.failure), outcome.message};
  return o.command == "read" ? WriteBlock(o, outcome.data, out) : std::nullopt;
}

}  // namespace

std::string CliUsage() {
  return "usage: orl-client read --offset N --length N [--out FILE] [options]\n"
         "       orl-client write --offset N [--in FILE] [options]\n"
         "       orl-client check [options]\n"
         "       orl-client --version\n"
         "A read writes the block's raw bytes to standard output or --out; a write takes them\n"
         "from --in or standard input. Blocks are at most 4096 bytes.\n"
         "A check reads nothing, once, and prints one line on standard output for a monitoring\n"
         "system: \"ORL OK - <host>:<port> answered in 0.31 ms | time=0.31ms;100;1000\", with\n"
         "WARNING (exit 1: slower than --warn-ms, or clocks far apart), CRITICAL (exit 2: slower\n"
         "than --crit-ms, or no usable answer, with its likely cause) or UNKNOWN (exit 3).\n"
         "options: --host ADDRESS    service address (127.0.0.1), or the services of a group:\n"
         "                           HOST, HOST:PORT or [IPv6]:PORT separated by commas, tried\n"
         "                           in order; a write goes to the next only when the one\n"
         "                           before was not reached or does not lead, a read also\n"
         "                           after a time-out; a check reports the one that answered\n"
         "         --port N          service port (35000), of an address without its own\n"
         "         --attempts N      tries in all over the addresses (one for each address)\n"
         "         --type N          data envelope type of the block, 0-255 (1)\n"
         "         --outer-type N    envelope type of the request: the client's tag + 5000 (5000)\n"
         "         --settings FILE   this client's envelope settings\n"
         "                           (orl-client.ini beside the program)\n"
         "         --timeout-ms N    time allowed to connect, and for the answer (5000)\n"
         "         --warn-ms N       check: an answer slower than this is a warning (100)\n"
         "         --crit-ms N       check: an answer slower than this is critical (1000)\n"
         "exit codes: 0 success, 1 the service answered with an error code, 2 no usable answer,\n"
         "            3 a local problem (usage, files, settings, this side's envelopes)\n";
}

// The file name is appended directly, so the folder part has to end in its separator.
std::string DefaultSettingsPath() {
  return platform::FolderPart(platform::ExecutablePath()) + "orl-client.ini";
}

int RunCli(const std::vector<std::string>& args, const std::string& default_settings,
           std::istream& in, std::ostream& out, std::ostream& err) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    out << CliUsage();
    return kExitOk;
  }
  if (args.size() == 1 && args[0] == "--version") {
    out << OrlVersionLine("orl-client") << "\n";
    return kExitOk;
  }
  CliOptions options;
  options.settings_path = default_settings;
  std::optional<CliError> error = ParseArgs(args, &options);
  if (!error) error = Run(options, in, out, err);
  if (!error) return kExitOk;
  // A monitoring system reads the check's one line on standard output, whatever went wrong.
  if (options.command == "check") {
    if (!error->message.empty()) out << UnknownLine(error->message) << "\n";
    return error->exit_code;
  }
  err << "orl-client: " << error->message << "\n";
  return error->exit_code;
}

}  // namespace client
