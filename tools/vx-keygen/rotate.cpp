#include "tools/vx-keygen/rotate.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string_view>

#include "companions/vx/envelope_engine.h"
#include "companions/vx/key_file.h"
#include "companions/vx/owner_file.h"
#include "companions/vx/rule_set.h"
#include "companions/vx/scheme.h"
#include "companions/vx/settings.h"
#include "companions/vx/text.h"
#include "tools/vx-keygen/keygen.h"

namespace vx::keygen {
namespace {

namespace fs = std::filesystem;

constexpr size_t kSettingsLimit = 1 << 20;

// One line of a settings file as written, with its section and, for a peer key, which one.
struct IniLine {
  // A view into the content given to ReadLines, which must outlive the line; value below is a copy
  // of its own.
  std::string_view text;  // without its line end
  size_t section = 0;     // 0 before the first header, else the header's line number
  int peer = 0;           // 1: PeerKey or PeerKeyFile, 2: PeerKey2 or PeerKeyFile2, else 0
  bool file = false;      // the value names a file
  std::string value;
};

// Keeps every line, comments and blanks too, in file order, so that the commands can write the
// file back from the result and use an index in it as a line number less one.
std::vector<IniLine> ReadLines(std::string_view content) {
  std::vector<IniLine> lines;
  size_t section = 0;
  for (std::string_view text : text::Lines(content)) {
    // The caller adds the line end again when it writes; a carriage return left here would be
    // doubled.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    IniLine line{text, section, 0, false, {}};
    const std::string_view trimmed = text::Trim(text);
    std::string_view name, value;
    if (!trimmed.empty() && trimmed.front() == '[') {
      // The header itself is not in lines yet, so a header on the third line finds two lines and
      // gets section 3. The number is never 0, which stays free for lines before the first header,
      // and two headers with the same text still count as separate sections.
      section = lines.size() + 1;
      line.section = section;
    } else if (!text::IsCommentOrBlank(text) && text::SplitAssignment(trimmed, &name, &value)) {
      struct Known {
        const char* name;
        int peer;
        bool file;
      };
      // Names are compared whole and without regard to case, so PeerKey2 is not taken for PeerKey.
      // Other assignments keep peer 0 and are only carried along as text.
      for (const Known& known : {Known{"PeerKey", 1, false}, Known{"PeerKeyFile", 1, true},
                                 Known{"PeerKey2", 2, false}, Known{"PeerKeyFile2", 2, true}}) {
        if (text::EqualsNoCase(name, known.name)) {
          line.peer = known.peer;
          line.file = known.file;
          line.value = std::string(value);
        }
      }
    }
    lines.push_back(line);
  }
  return lines;
}

bool KeyOfLine(const IniLine& line, const std::string& settings, PublicKey* key) {
  if (!line.file) return ParsePublicKeyText(line.value, key);
  const fs::path path(line.value);
  std::string error;
  return ReadPublicKeyFile(
      (path.is_absolute() ? path : fs::path(SettingsFolder(settings)) / path).string(), key,
      &error);
}

// One CRLF anywhere makes the whole rewritten file use CRLF, so a file with mixed line ends comes
// out uniform.
std::string LineEnd(const std::string& content) {
  return content.find("\r\n") != std::string::npos ? "\r\n" : "\n";
}

// A key as given on the command line: its 128 hex digits, or its 16-digit key id.
bool KeyMatches(std::string_view given, const PublicKey& key) {
  given = text::Trim(given);
  PublicKey parsed;
  // Text that parses as a full key is compared as a key, so its spelling does not matter; only
  // other text is tried as a key id.
  if (ParsePublicKeyText(given, &parsed)) return parsed == key;
  const std::string id = KeyId(key);
  return text::EqualsNoCase(given, id);
}

bool ReadText(const std::string& path, std::string* content, std::string* error) {
  return ReadSmallFile(path, kSettingsLimit, content, error);
}

// The edited settings must load as they are, keys and all, before they replace the file.
bool Loads(const std::string& text, const std::string& settings, std::string* error) {
  std::vector<TypeRule> rules;
  std::vector<std::string> problems;
  ParseSettings(text, settings, &rules, &problems);
  // The table is built only from rules that parsed without a problem; it can add problems of its
  // own, and the first of either kind is the one reported.
  if (problems.empty()) TypeTable::Build(rules, &problems);
  if (problems.empty()) return true;
  *error = "the edited settings would not load: " + problems.front();
  return false;
}

// The rules with their peers, for a settings file that loads without any fault.
bool ReadPeers(const std::string& settings, std::vector<TypeRule>* rules,
               std::vector<std::vector<PublicKey>>* peers, std::string* error) {
  // Loading a whole engine is the gate: settings that it refuses are not edited at all. The rules
  // are then read again below, because the commands need them one by one.
  if (!EnvelopeEngine::FromSettingsFile(settings, error)) {
    *error += "\n" + settings + ": not usable; correct it first";
    return false;
  }
  std::vector<std::string> problems;
  ReadSettings(settings, rules, &problems);
  for (const TypeRule& rule : *rules) {
    // Grows in step with rules, so peers[i] belongs to rules[i]; CommandRotate relies on this
    // pairing.
    peers->emplace_back();
    if (!PeerKeysOf(rule, &peers->back(), error)) return false;
  }
  return true;
}

std::string KeyReference(const std::string& key, const std::string& settings) {
  const fs::path folder = SettingsFolder(fs::absolute(settings).string());
  return fs::proximate(fs::absolute(key), folder).string();
}

std::string Types(const TypeRule& rule) {
  return rule.first == rule.last ? std::to_string(rule.first)
                                 : std::to_string(rule.first) + "-" + std::to_string(rule.last);
}

// The client's settings for the types the old key had, each quoting the service's key.
bool ClientText(const std::vector<const TypeRule*>& rules, const std::string& own_key,
                std::string* text, std::string* error) {
  *text =
      "; Envelope settings of the client, made by vx-keygen rotate with its new key.\n"
      "[Defaults]\nOwnKey=" +
      own_key + "\n";
  for (const TypeRule* rule : rules) {
    auto server = ReadKeyFile(rule->own_key_file, error);
    if (!server) return false;
    *text += "\n[Type " + Types(*rule) + "]\nPeerKey=" + PublicKeyText(server->Public()) +
             "\nScheme=" + std::string(InfoOf(rule->scheme).name) +
             "\nWindow=" + std::to_string(rule->window_s) + "\n";
  }
  return true;
}

// A service with requests coming looks at its files at most once a second; under Wine it has
// been seen to take several.
constexpr int64_t kWaitMs = 10000;

// After a change is written: whether the running library took it up, as one line.
int Confirm(const std::string& settings, const WaitOptions& options, const std::string& done,
            const std::string& unsure, std::ostream& out, std::ostream& err) {
  if (!options.wait || !FollowedByLibrary(settings)) {
    out << "not confirmed: "
        << (options.wait ? "only a VX.ini is followed by a service" : "--no-wait")
        << "; a service that starts reads it, a running one takes it up within about a "
           "second; see with: vx-keygen check "
        << settings << "\n";
    return 0;
  }
  const int64_t wait_ms = options.Or(kWaitMs);
  const Assessment found = AwaitInForce(settings, wait_ms);
  if (found.standing == Standing::kInForce) {
    out << "in force: " << done << " (the running service read " << settings << " at "
        << TimeText(found.record.loaded_ms) << ")\n";
    return 0;
  }
  err << "vx-keygen: not in force: " << unsure << ": " << Cause(found, wait_ms) << "\n";
  return kNotInForce;
}

}  // namespace

int CommandRotate(const std::vector<std::string>& args, const WaitOptions& options,
                  std::ostream& out, std::ostream& err) {
  const std::string &settings = args[1], &new_key = args[2], &new_settings = args[3];
  std::vector<TypeRule> rules;
  std::vector<std::vector<PublicKey>> peers;
  std::string error;
  if (!ReadPeers(settings, &rules, &peers, &error)) {
    err << "vx-keygen: " << error << "\n";
    return 1;
  }
  std::vector<PublicKey> firsts;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (peers[i].size() > 1) {
      err << "vx-keygen: " << rules[i].where
          << " has two peer keys already: finish that change first (vx-keygen retire)\n";
      return 1;
    }
    bool known = false;
    for (const PublicKey& key : firsts) known = known || key == peers[i][0];
    if (!known) firsts.push_back(peers[i][0]);
  }
  const PublicKey* old = nullptr;
  for (const PublicKey& key : firsts) {
    if (args.size() > 4 ? KeyMatches(args[4], key) : firsts.size() == 1) old = &key;
  }
  if (!old) {
    err << "vx-keygen: ";
    if (args.size() > 4) {
      err << "no section of " << settings << " has the peer key " << args[4] << "\n";
    } else {
      err << settings << " names the keys of several clients; give the one to replace:";
      for (const PublicKey& key : firsts) err << " " << KeyId(key);
      err << "\n";
    }
    return 1;
  }
  if (fs::exists(new_settings) && fs::equivalent(new_settings, settings)) {
    err << "vx-keygen: the client's new settings must be another file than " << settings << "\n";
    return 1;
  }
  std::vector<const TypeRule*> moved;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (peers[i][0] == *old) moved.push_back(&rules[i]);
  }
  std::string content;
  if (!ReadText(settings, &content, &error)) {
    err << "vx-keygen: " << error << "\n";
    return 1;
  }
  std::string new_public, client;
  if (!CreateKeyFile(new_key, &new_public, &error) ||
      !ClientText(moved, KeyReference(new_key, new_settings), &client, &error)) {
    err << "vx-keygen: " << error << "\n";
    return 1;
  }
  const std::string end = LineEnd(content);
  std::string edited;
  for (const IniLine& line : ReadLines(content)) {
    edited += std::string(line.text) + end;
    PublicKey key;
    if (line.peer == 1 && KeyOfLine(line, settings, &key) && key == *old) {
      edited += "PeerKey2=" + new_public + end;
    }
  }
  if (!Loads(edited, settings, &error) || !ReplaceFileKeepingAccess(new_settings, client, &error) ||
      !ReplaceFileKeepingAccess(settings, edited, &error)) {
    err << "vx-keygen: " << error << "\n";
    return 1;
  }
  PublicKey fresh;
  ParsePublicKeyText(new_public, &fresh);
  out << "made " << new_key << ", the client's new key; its public key: " << new_public << "\n"
      << "wrote " << new_settings << ": the client's settings with the new key, for types";
  for (const TypeRule* rule : moved) out << (rule == moved.front() ? " " : ", ") << Types(*rule);
  out << "\nwrote " << settings << ": it accepts the old key " << KeyId(*old) << " and the new key "
      << KeyId(fresh) << "\n";
  // Not in force: no client may be given the new key yet.
  const int confirmed =
      Confirm(settings, options, "the service accepts the old key and the new",
              "the new key may not be accepted yet; give it to no client until vx-keygen check " +
                  settings + " says it is in force",
              out, err);
  if (confirmed != 0) return confirmed;
  out << "next:\n"
      << "  1. Give every client of the old key " << new_settings << " and " << new_key
      << "\n     (by a way only you control) and have it use them; until then it keeps working\n"
      << "     with the old key.\n"
      << "  2. When every client has moved, remove the old key: vx-keygen retire " << settings
      << " " << KeyId(*old) << "\n";
  return 0;
}

int CommandRetire(const std::vector<std::string>& args, const WaitOptions& options,
                  std::ostream& out, std::ostream& err) {
  const std::string& settings = args[1];
  std::string content, error;
  std::vector<TypeRule> rules;
  std::vector<std::vector<PublicKey>> peers;
  if (!ReadPeers(settings, &rules, &peers, &error) || !ReadText(settings, &content, &error)) {
    err << "vx-keygen: " << error << "\n";
    return 1;
  }
  const std::vector<IniLine> lines = ReadLines(content);
  // Per section: the line of each peer key, and whether it is the key retired.
  struct Keys {
    size_t line[3] = {SIZE_MAX, SIZE_MAX, SIZE_MAX};
    bool retired[3] = {};
  };
  std::map<size_t, Keys> sections;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].peer) continue;
    Keys& keys = sections[lines[i].section];
    PublicKey key;
    keys.line[lines[i].peer] = i;
    keys.retired[lines[i].peer] = KeyOfLine(lines[i], settings, &key) && KeyMatches(args[2], key);
  }
  std::vector<size_t> dropped, renamed;
  for (const auto& [section, keys] : sections) {
    if (keys.retired[1] && keys.line[2] == SIZE_MAX) {
      err << "vx-keygen: line " << keys.line[1] + 1 << " of " << settings
          << " names the key as its section's only peer key; retiring it would leave none\n";
      return 1;
    }
    if (keys.line[2] == SIZE_MAX || !(keys.retired[1] || keys.retired[2])) continue;
    dropped.push_back(keys.line[keys.retired[1] ? 1 : 2]);
    if (keys.retired[1]) renamed.push_back(keys.line[2]);
  }
  if (dropped.empty()) {
    err << "vx-keygen: no section of " << settings << " has the peer key " << args[2]
        << " beside another\n";
    return 1;
  }
  const std::string end = LineEnd(content);
  std::string edited;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (std::find(dropped.begin(), dropped.end(), i) != dropped.end()) continue;
    if (std::find(renamed.begin(), renamed.end(), i) != renamed.end()) {
      edited += std::string(lines[i].file ? "PeerKeyFile=" : "PeerKey=") + lines[i].value + end;
    } else {
      edited += std::string(lines[i].text) + end;
    }
  }
  if (!Loads(edited, settings, &error) || !ReplaceFileKeepingAccess(settings, edited, &error)) {
    err << "vx-keygen: " << error << "\n";
    return 1;
  }
  out << "wrote " << settings << ": the key " << args[2] << " is no longer accepted, in "
      << dropped.size() << (dropped.size() == 1 ? " section" : " sections") << "\n";
  return Confirm(settings, options, "the service refuses the key " + args[2],
                 "the key " + args[2] + " may still be accepted", out, err);
}

void CheckPeers(const std::vector<TypeRule>& rules, std::ostream& out) {
  for (const TypeRule& rule : rules) {
    std::vector<PublicKey> keys;
    std::string error;
    // A rule whose keys cannot be read gets no line here.
    if (!PeerKeysOf(rule, &keys, &error)) continue;
    out << rule.where << ": peer key" << (keys.size() > 1 ? "s " : " ") << KeyId(keys[0]);
    if (keys.size() > 1) out << " and " << KeyId(keys[1]) << " (PeerKey2)";
    out << "\n";
  }
}

}  // namespace vx::keygen
