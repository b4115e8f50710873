#include "tools/vx-keygen/keygen.h"

#include <charconv>
#include <filesystem>

#include "companions/vx/envelope_engine.h"
#include "companions/vx/key_file.h"
#include "companions/vx/owner_file.h"
#include "companions/vx/scheme.h"
#include "companions/vx/settings.h"
#include "companions/vx/replay_state.h"
#include "companions/vx/text.h"
#include "orl_version.h"
#include "tools/vx-keygen/in_force.h"
#include "tools/vx-keygen/rotate.h"

namespace vx::keygen {
namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "usage: vx-keygen new KEYFILE\n"
    "       vx-keygen public KEYFILE\n"
    "       vx-keygen settings SERVER_KEY CLIENT_KEY SERVER_SETTINGS CLIENT_SETTINGS TYPES "
    "[WINDOW]\n"
    "       vx-keygen check [--wait SECONDS | --no-wait] SETTINGS\n"
    "       vx-keygen rotate [--wait SECONDS | --no-wait] SERVER_SETTINGS NEW_CLIENT_KEY "
    "NEW_CLIENT_SETTINGS [OLD_KEY]\n"
    "       vx-keygen retire [--wait SECONDS | --no-wait] SERVER_SETTINGS OLD_KEY\n"
    "       vx-keygen --version\n"
    "new makes a key pair (the file readable by its owner only) and prints its public key;\n"
    "public prints the public key of a key file; settings writes a matching pair of settings\n"
    "files, creating missing key files; check validates a settings file and its keys.\n"
    "rotate makes a client's new key pair, adds its public key beside the old one\n"
    "(OLD_KEY, needed when the settings name several clients) and writes the client's new\n"
    "settings; retire removes OLD_KEY once every client uses the new. A key is given by its\n"
    "128 hex digits or its 16-digit key id, as check prints it.\n"
    "For a VX.ini, check, rotate and retire wait until the running service uses the file as\n"
    "written (check 3 s, rotate and retire 10 s, or --wait SECONDS) and exit with 3 when it\n"
    "does not; --no-wait is for editing while no service runs. A rewritten file keeps the\n"
    "owner, group and mode (on Windows the access list) of the file it replaces.\n"
    "TYPES: comma-separated N or N-M, each optionally :box or :signed (default box),\n"
    "for example 5000-5999,0-255:signed. WINDOW: replay window in seconds (default 120).\n";

// Takes plain decimal digits only. An empty text, a sign or a leading space fails in from_chars,
// and the end check refuses leftovers as in "12x". A number above high is refused after it was
// stored, so *value means nothing when this returns false.
bool ParseNumber(std::string_view text, uint32_t high, uint32_t* value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size() && *value <= high;
}

bool ParseTypeSpec(std::string_view item, TypeSpec* out) {
  const size_t colon = item.find(':');
  const std::string_view scheme =
      colon == item.npos ? InfoOf(Scheme::kBox).name : item.substr(colon + 1);
  const std::string_view range = item.substr(0, colon);
  const size_t dash = range.find('-');
  uint32_t first = 0, last = 0;
  const bool numbers = ParseNumber(range.substr(0, dash), INT32_MAX, &first) &&
                       (dash == range.npos ? (last = first, true)
                                           : ParseNumber(range.substr(dash + 1), INT32_MAX, &last));
  const SchemeInfo* named = SchemeNamed(scheme);
  if (!numbers || first > last || !named) return false;
  *out = {static_cast<int32_t>(first), static_cast<int32_t>(last), named->scheme};
  return true;
}

// The key file's public key, making the key pair first when the file does not exist.
bool PublicOfKeyFile(const std::string& path, std::string* public_text, std::string* error) {
  if (!fs::exists(path)) return CreateKeyFile(path, public_text, error);
  // A file that exists but cannot be read as a key is an error; it is not replaced by a new pair.
  auto pair = ReadKeyFile(path, error);
  if (pair) *public_text = PublicKeyText(pair->Public());
  return pair != nullptr;
}

std::string SettingsText(const PairPlan& plan, const std::string& own_key,
                         const std::string& peer_public, const char* side) {
  std::string text = std::string("; Envelope settings of the ") + side +
                     ", made by vx-keygen; the other side's file mirrors it.\n[Defaults]\n" +
                     "OwnKey=" + own_key + "\nPeerKey=" + peer_public +
                     "\nWindow=" + std::to_string(plan.window_s) + "\n";
  // Shown, not set: an administrator sees they exist and what the library assumes.
  const TypeRule defaults;
  text +=
      "; Milliseconds an envelope may be made ahead of this party's clock, and before the\n"
      "; newest envelope of its type already opened (clients sharing a key: their clocks'\n"
      "; spread); the defaults:\n;AheadMs=" +
      std::to_string(defaults.ahead_ms) + "\n;LateMs=" + std::to_string(defaults.late_ms) + "\n";
  for (const TypeSpec& types : plan.types) {
    text += "\n[Type ";
    text += std::to_string(types.first);
    if (types.last != types.first) {
      text += '-';
      text += std::to_string(types.last);
    }
    text += "]\nScheme=";
    text += InfoOf(types.scheme).name;
    text += '\n';
  }
  return text;
}

// The key file's name as the settings file will give it: relative to the settings' folder.
std::string KeyReference(const std::string& key, const std::string& settings) {
  const fs::path folder = SettingsFolder(fs::absolute(settings).string());
  return fs::proximate(fs::absolute(key), folder).string();
}

// Settings name key files and peers: a new file is owner-only like the keys, whatever the
// umask; one rewritten keeps the access the administrator gave it (the service's account may
// have to read it).
bool WriteText(const std::string& path, const std::string& text, std::string* error) {
  return ReplaceFileKeepingAccess(path, text, error);
}

constexpr int64_t kCheckGraceMs = 3000;  // a running library looks about once a second

// What the envelope library will find in the state file beside VX.ini.
void CheckState(const std::string& settings, std::ostream& out) {
  if (!text::EqualsNoCase(fs::path(settings).filename().string(), "VX.ini")) return;
  ReplayState state;
  std::string detail;
  switch (ReadStateFile(StatePathFor(settings), &state, &detail)) {
    case StateRead::kRead:
      out << StatePathFor(settings) << ": replay floors of " << state.newest_ms.size() << " types, "
          << (state.clean ? "written at a clean stop" : "left by a running library") << "\n";
      break;
    case StateRead::kMissing:
    case StateRead::kDamaged: {
      // As the library decides: only where no library ever left its record is it a first start.
      std::error_code ec;
      const bool first_start = !fs::exists(StatePathFor(settings), ec) && !ec &&
                               !fs::exists(InForcePathFor(settings), ec) && !ec;
      out << "warning: " << detail
          << (first_start ? "; the library will refuse envelopes made before it loads (clients "
                            "whose clocks lag are refused until theirs pass that time)\n"
                          : "; the library will refuse envelopes made up to AheadMs after it "
                            "loads (every client is refused for that long after its start)\n");
      break;
    }
  }
}

int CommandNew(const std::vector<std::string>& args, const WaitOptions&, std::ostream& out,
               std::ostream& err) {
  std::string public_text, error;
  if (!CreateKeyFile(args[1], &public_text, &error)) {
    err << "vx-keygen: " << error << "\n";
    return 1;
  }
  out << public_text << "\n";
  return 0;
}

int CommandPublic(const std::vector<std::string>& args, const WaitOptions&, std::ostream& out,
                  std::ostream& err) {
  std::string error;
  auto pair = ReadKeyFile(args[1], &error);
  if (!pair) {
    err << "vx-keygen: " << error << "\n";
    return 1;
  }
  out << PublicKeyText(pair->Public()) << "\n";
  return 0;
}

int CommandSettings(const std::vector<std::string>& args, const WaitOptions&, std::ostream& out,
                    std::ostream& err) {
  PairPlan plan{args[1], args[2], args[3], args[4], {}, 120};
  std::string error;
  bool ok = ParseTypeSpecs(args[5], &plan.types, &error);
  if (ok && args.size() == 7 && !(ParseNumber(args[6], 86400, &plan.window_s) && plan.window_s)) {
    error = "WINDOW must be a number of seconds from 1 to 86400";
    ok = false;
  }
  if (!ok || !WriteSettingsPair(plan, &error)) {
    err << "vx-keygen: " << error << "\n";
    return 1;
  }
  out << "wrote " << plan.server_settings << " and " << plan.client_settings << "\n";
  return 0;
}

int CommandCheck(const std::vector<std::string>& args, const WaitOptions& options,
                 std::ostream& out, std::ostream& err) {
  const std::string& path = args[1];
  std::string error;
  if (!EnvelopeEngine::FromSettingsFile(path, &error)) {
    err << error << "\n" << path << ": not usable\n";
    if (FollowedByLibrary(path)) DescribeForCheck(Assess(path), 0, out);
    return 1;
  }
  std::vector<TypeRule> rules;
  std::vector<std::string> problems;
  ReadSettings(path, &rules, &problems);
  for (const TypeRule& rule : rules) {
    out << rule.where << ": types " << rule.first << " to " << rule.last << ", "
        << InfoOf(rule.scheme).name << ", window " << rule.window_s << " s, replay cache "
        << rule.replay_cache << "\n";
    if (!IsOwnerOnly(rule.own_key_file)) {
      out << "warning: key file \"" << rule.own_key_file << "\" is readable by others\n";
    }
  }
  CheckPeers(rules, out);
  CheckState(path, out);
  if (FollowedByLibrary(path)) {
    const int64_t wait_ms = options.Or(kCheckGraceMs);
    const Assessment found = AwaitInForce(path, wait_ms);
    DescribeForCheck(found, wait_ms, out);
    // Offline (--no-wait) the file alone is checked: what a service will read when it starts.
    if (options.wait && found.standing != Standing::kInForce) {
      out << path << ": usable, but not in force\n";
      return kNotInForce;
    }
  }
  out << path << ": OK\n";
  return 0;
}

}  // namespace

bool CreateKeyFile(const std::string& path, std::string* public_text, std::string* error) {
  auto pair = KeyPair::Generate();
  if (!pair) {
    *error = "the cryptographic library cannot make keys";
    return false;
  }
  // The file text contains the private key, so this copy is wiped whether or not the write
  // succeeded. The string is not const because Wipe overwrites it in place.
  std::string content = pair->FileText();
  const bool written = WriteOwnerOnlyFile(path, content, error);
  crypto::Wipe(content.data(), content.size());
  // Set only once the file exists, so a caller cannot print a public key whose private half was
  // not saved.
  if (written) *public_text = PublicKeyText(pair->Public());
  return written;
}

// On failure specs holds the items before the bad one. Ranges that overlap are not looked for
// here.
bool ParseTypeSpecs(std::string_view text, std::vector<TypeSpec>* specs, std::string* error) {
  specs->clear();
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    // In "1-3,11-13:signed" the comma at 3 gives "1-3" and the next start is 4; the last item runs
    // to the end because substr cuts an overlong count. After a trailing comma, start equals the
    // size, which substr allows, and the empty item is refused, as is an empty text.
    const std::string_view item = text.substr(start, comma - start);
    TypeSpec parsed;
    if (!ParseTypeSpec(item, &parsed)) {
      *error = std::string(item);
      *error += "\" is not N or N-M with an optional :box or :signed";
      error->insert(error->begin(), '"');
      return false;
    }
    specs->push_back(parsed);
    if (comma == text.npos) return true;
    start = comma + 1;
  }
}

bool WriteSettingsPair(const PairPlan& plan, std::string* error) {
  std::string server_public, client_public;
  // Key files created here stay in place if a later step fails, and a repeated call then reads
  // them instead of making new ones.
  if (!PublicOfKeyFile(plan.server_key, &server_public, error) ||
      !PublicOfKeyFile(plan.client_key, &client_public, error)) {
    return false;
  }
  const std::string server = SettingsText(plan, KeyReference(plan.server_key, plan.server_settings),
                                          client_public, "server");
  const std::string client = SettingsText(plan, KeyReference(plan.client_key, plan.client_settings),
                                          server_public, "client");
  // The client's file is written only after the server's has succeeded.
  return WriteText(plan.server_settings, server, error) &&
         WriteText(plan.client_settings, client, error);
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() == 1 && args[0] == "--version") {
    out << OrlVersionLine("vx-keygen") << "\n";
    return 0;
  }
  struct Command {
    const char* name;
    size_t min_args, max_args;
    bool waits;  // takes --wait and --no-wait
    int (*run)(const std::vector<std::string>&, const WaitOptions&, std::ostream&, std::ostream&);
  };
  static const Command kCommands[] = {
      {"new", 2, 2, false, CommandNew},           {"public", 2, 2, false, CommandPublic},
      {"settings", 6, 7, false, CommandSettings}, {"check", 2, 2, true, CommandCheck},
      {"rotate", 4, 5, true, CommandRotate},      {"retire", 3, 3, true, CommandRetire}};
  // The options, wherever they stand after the command's name; the rest as given.
  std::vector<std::string> rest;
  WaitOptions options;
  bool optioned = false, bad = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && args[i] == "--no-wait") {
      optioned = true;
      options.wait = false;
    } else if (i > 0 && args[i] == "--wait") {
      uint32_t seconds = 0;
      optioned = true;
      if (i + 1 >= args.size() || !ParseNumber(args[i + 1], 3600, &seconds)) {
        err << "vx-keygen: --wait needs a number of seconds from 0 to 3600\n";
        return 2;
      }
      options.wait_ms = int64_t{seconds} * 1000;
      ++i;
    } else {
      rest.push_back(args[i]);
    }
  }
  bad = !options.wait && options.wait_ms >= 0;
  for (const Command& command : kCommands) {
    if (!bad && !rest.empty() && rest[0] == command.name && rest.size() >= command.min_args &&
        rest.size() <= command.max_args && (command.waits || !optioned)) {
      return command.run(rest, options, out, err);
    }
  }
  err << kUsage;
  return 2;
}

}  // namespace vx::keygen
