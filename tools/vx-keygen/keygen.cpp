/*
 * Carries out a key tool command given as a list of words: makes key files, writes matching
 * settings files and reports on a settings file. Run picks the command by its name and number of
 * arguments and passes its exit code on: 0 for done, 1 for a failure told on err. For a settings
 * pair the types are parsed first, then each side's public key is read or made, and only then are
 * the two texts built, since each quotes the other side's key. A check loads the file through the
 * engine first and reads its rules a second time only to describe them.
 */
#include "tools/vx-keygen/keygen.h"

#include <charconv>
#include <filesystem>

#include "companions/vx/envelope_engine.h"
#include "companions/vx/key_file.h"
#include "companions/vx/owner_file.h"
#include "companions/vx/replay_state.h"
#include "companions/vx/text.h"
#include "tools/vx-keygen/rotate.h"

namespace vx::keygen {
namespace {

namespace fs = std::filesystem;

// The defaults quoted here are written out by hand: box is set in ParseTypeSpec and 120 in
// CommandSettings, so a change there needs one here.
constexpr char kUsage[] =
    "usage: vx-keygen new KEYFILE\n"
    "       vx-keygen public KEYFILE\n"
    "       vx-keygen settings SERVER_KEY CLIENT_KEY SERVER_SETTINGS CLIENT_SETTINGS TYPES "
    "[WINDOW]\n"
    "       vx-keygen check SETTINGS\n"
    "       vx-keygen rotate SERVER_SETTINGS NEW_CLIENT_KEY NEW_CLIENT_SETTINGS [OLD_KEY]\n"
    "       vx-keygen retire SERVER_SETTINGS OLD_KEY\n"
    "new makes a key pair (the file readable by its owner only) and prints its public key;\n"
    "public prints the public key of a key file; settings writes a matching pair of settings\n"
    "files, creating missing key files; check validates a settings file and its keys.\n"
    "rotate makes a client's new key pair, adds its public key beside the old one\n"
    "(OLD_KEY, needed when the settings name several clients) and writes the client's new\n"
    "settings; retire removes OLD_KEY once every client uses the new. A key is given by its\n"
    "128 hex digits or its 16-digit key id, as check prints it.\n"
    "TYPES: comma-separated N or N-M, each optionally :box or :signed (default box),\n"
    "for example 5000-5999,0-255:signed. WINDOW: replay window in seconds (default 120).\n";

// Takes plain decimal digits only. An empty text, a sign or a leading space fails in from_chars,
// and the end check refuses leftovers as in "12x". A number above high is refused after it was
// stored, so *value means nothing when this returns false.
bool ParseNumber(std::string_view text, uint32_t high, uint32_t* value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size() && *value <= high;
}

// For "0-255:signed" the colon is at 5 and the dash at 1, giving first 0, last 255 and the signed
// scheme. Without a colon, substr(0, npos) keeps the whole item as the range.
bool ParseTypeSpec(std::string_view item, TypeSpec* out) {
  const size_t colon = item.find(':');
  const std::string_view scheme = colon == item.npos ? "box" : item.substr(colon + 1);
  const std::string_view range = item.substr(0, colon);
  const size_t dash = range.find('-');
  uint32_t first = 0, last = 0;
  // A single number has no dash, so the comma expression copies first into last: "7" becomes 7 to
  // 7. The INT32_MAX limit is what lets both values be cast to int32_t below without change.
  const bool numbers = ParseNumber(range.substr(0, dash), INT32_MAX, &first) &&
                       (dash == range.npos ? (last = first, true)
                                           : ParseNumber(range.substr(dash + 1), INT32_MAX, &last));
  // Scheme names must match exactly, so "1:" and "1:Box" are refused. *out is not touched on
  // refusal.
  if (!numbers || first > last || (scheme != "box" && scheme != "signed")) return false;
  *out = {static_cast<int32_t>(first), static_cast<int32_t>(last),
          scheme == "signed" ? Scheme::kSigned : Scheme::kBox};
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

// own_key is a file name while peer_public is the key text itself, so neither side's settings
// mention the other's private key file. Keys and window go under [Defaults], which leaves just the
// scheme for each type section.
std::string SettingsText(const PairPlan& plan, const std::string& own_key,
                         const std::string& peer_public, const char* side) {
  std::string text = std::string("; Envelope settings of the ") + side +
                     ", made by vx-keygen; the other side's file mirrors it.\n[Defaults]\n" +
                     "OwnKey=" + own_key + "\nPeerKey=" + peer_public +
                     "\nWindow=" + std::to_string(plan.window_s) + "\n";
  // Shown, not set: an administrator sees they exist and what the library assumes.
  const TypeRule defaults;
  // The numbers come from a default-constructed TypeRule, so the text follows when those defaults
  // change. The semicolons before AheadMs and LateMs keep both lines comments.
  text +=
      "; Milliseconds an envelope may be made ahead of this party's clock, and before the\n"
      "; newest envelope of its type already opened (clients sharing a key: their clocks'\n"
      "; spread); the defaults:\n;AheadMs=" +
      std::to_string(defaults.ahead_ms) + "\n;LateMs=" + std::to_string(defaults.late_ms) + "\n";
  // A range 5000 to 5999 becomes "[Type 5000-5999]", while 7 to 7 becomes "[Type 7]". The scheme
  // is written out even when it is the default.
  for (const TypeSpec& types : plan.types) {
    text += "\n[Type ";
    text += std::to_string(types.first);
    if (types.last != types.first) {
      text += '-';
      text += std::to_string(types.last);
    }
    text += types.scheme == Scheme::kSigned ? "]\nScheme=signed\n" : "]\nScheme=box\n";
  }
  return text;
}

// The key file's name as the settings file will give it: relative to the settings' folder.
std::string KeyReference(const std::string& key, const std::string& settings) {
  // The path is made absolute first because a bare name such as "VX.ini" has no parent folder to
  // start from. With plain folders, /etc/keys/s.key seen from /etc/vx/VX.ini gives ../keys/s.key;
  // proximate returns the key's path itself when no relative one exists.
  const fs::path folder = fs::absolute(settings).parent_path();
  return fs::proximate(fs::absolute(key), folder).string();
}

// Settings name key files and peers: owner-only like the keys, whatever the umask.
bool WriteText(const std::string& path, const std::string& text, std::string* error) {
  return ReplaceOwnerOnlyFile(path, text, error);
}

// What the envelope library will find in the state file beside VX.ini.
void CheckState(const std::string& settings, std::ostream& out) {
  // Settings under another name, a client's for instance, pass without a word about state.
  if (!text::EqualsNoCase(fs::path(settings).filename().string(), "VX.ini")) return;
  ReplayState state;
  std::string detail;
  switch (ReadStateFile(StatePathFor(settings), &state, &detail)) {
    case StateRead::kRead:
      out << StatePathFor(settings) << ": replay floors of " << state.newest_ms.size() << " types, "
          << (state.clean ? "written at a clean stop" : "left by a running library") << "\n";
      break;
    case StateRead::kMissing:
    case StateRead::kDamaged:
      out << "warning: " << detail
          << "; the library will refuse envelopes made before it loads (clients whose clocks "
             "lag are refused until theirs pass that time)\n";
      break;
  }
}

// Like the other commands, this indexes args without checking, relying on Run to have matched the
// count; args[0] is the command's own name.
int CommandNew(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string public_text, error;
  if (!CreateKeyFile(args[1], &public_text, &error)) {
    err << "vx-keygen: " << error << "\n";
    return 1;
  }
  out << public_text << "\n";
  return 0;
}

// Only reads: a missing key file is an error here, whereas the settings command would create it.
int CommandPublic(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string error;
  auto pair = ReadKeyFile(args[1], &error);
  if (!pair) {
    err << "vx-keygen: " << error << "\n";
    return 1;
  }
  out << PublicKeyText(pair->Public()) << "\n";
  return 0;
}

int CommandSettings(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Filled by position, so the order of PairPlan's members matters. The 120 stands when WINDOW is
  // not given.
  PairPlan plan{args[1], args[2], args[3], args[4], {}, 120};
  std::string error;
  bool ok = ParseTypeSpecs(args[5], &plan.types, &error);
  // ParseNumber accepts 0, hence the extra test of window_s; the upper limit of 86400 seconds is
  // one day.
  if (ok && args.size() == 7 && !(ParseNumber(args[6], 86400, &plan.window_s) && plan.window_s)) {
    error = "WINDOW must be a number of seconds from 1 to 86400";
    ok = false;
  }
  // A mistake in TYPES or WINDOW stops here, before a key file is created or a settings file
  // replaced.
  if (!ok || !WriteSettingsPair(plan, &error)) {
    err << "vx-keygen: " << error << "\n";
    return 1;
  }
  out << "wrote " << plan.server_settings << " and " << plan.client_settings << "\n";
  return 0;
}

int CommandCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::string& path = args[1];
  std::string error;
  // Only whether the engine loads matters; the object is dropped at once. On failure CheckInForce
  // still reports, with no rules to go by.
  if (!EnvelopeEngine::FromSettingsFile(path, &error)) {
    err << error << "\n" << path << ": not usable\n";
    CheckInForce(path, {}, out);
    return 1;
  }
  std::vector<TypeRule> rules;
  std::vector<std::string> problems;
  // The verdict has already come from the engine, so problems is only there to satisfy the call.
  ReadSettings(path, &rules, &problems);
  for (const TypeRule& rule : rules) {
    out << rule.where << ": types " << rule.first << " to " << rule.last << ", "
        << (rule.scheme == Scheme::kSigned ? "signed" : "box") << ", window " << rule.window_s
        << " s, replay cache " << rule.replay_cache << "\n";
    // This runs per rule, so a key file shared by several type sections is warned about once for
    // each. Warnings leave the exit code at 0.
    if (!IsOwnerOnly(rule.own_key_file)) {
      out << "warning: key file \"" << rule.own_key_file << "\" is readable by others\n";
    }
  }
  CheckPeers(rules, out);
  CheckState(path, out);
  CheckInForce(path, rules, out);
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
  struct Command {
    const char* name;
    // Both counts include the command name: settings has five operands, so 6, or 7 with WINDOW.
    size_t min_args, max_args;
    int (*run)(const std::vector<std::string>&, std::ostream&, std::ostream&);
  };
  static const Command kCommands[] = {
      {"new", 2, 2, CommandNew},           {"public", 2, 2, CommandPublic},
      {"settings", 6, 7, CommandSettings}, {"check", 2, 2, CommandCheck},
      {"rotate", 4, 5, CommandRotate},     {"retire", 3, 3, CommandRetire}};
  for (const Command& command : kCommands) {
    // The empty test must come first, as it guards args[0]. A known name with a wrong count
    // matches nothing and ends at the usage text.
    if (!args.empty() && args[0] == command.name && args.size() >= command.min_args &&
        args.size() <= command.max_args) {
      return command.run(args, out, err);
    }
  }
  err << kUsage;
  // 2 marks a command line that was not understood, apart from the 1 of a command that ran and
  // failed.
  return 2;
}

}  // namespace vx::keygen
