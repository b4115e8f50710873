#include "companions/vx/rule_set.h"

#include <charconv>
#include <cstdio>
#include <set>
#include <string_view>

#include "companions/vx/text.h"

namespace vx {
namespace {

constexpr char kFirstLine[] = "ORL-VX settings in force 1";
constexpr size_t kProblemLines = 20;  // the file stays small whatever the settings hold

// A line of the file holds no line break, whatever a problem's text holds.
std::string OneLine(std::string_view text) {
  std::string line(text.substr(0, 400));
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

std::vector<FileStamp> StampsOf(const std::string& settings, const std::vector<TypeRule>& rules) {
  // A set, so that a key file shared by several rules is looked at once.
  std::set<std::string> paths;
  for (const TypeRule& rule : rules) {
    for (const std::string* path :
         {&rule.own_key_file, &rule.peer_key_file, &rule.peer_key2_file}) {
      if (!path->empty()) paths.insert(*path);
    }
  }
  std::vector<FileStamp> stamps{StampOf(settings)};
  for (const std::string& path : paths) stamps.push_back(StampOf(path));
  return stamps;
}

// Keeps the order of the paths, so the result can be compared with the earlier vector as a whole.
std::vector<FileStamp> Restamped(const std::vector<FileStamp>& stamps) {
  std::vector<FileStamp> now;
  for (const FileStamp& stamp : stamps) now.push_back(StampOf(stamp.path));
  return now;
}

std::vector<std::string> Unreadable(const std::vector<FileStamp>& stamps) {
  std::vector<std::string> causes;
  for (const FileStamp& stamp : stamps) {
    if (!stamp.unreadable.empty())
      causes.push_back(stamp.path + ": cannot be read: " + stamp.unreadable);
  }
  return causes;
}

std::unique_ptr<RuleSet> ReadRuleSet(const std::string& settings, bool strict, int64_t now_ms,
                                     std::vector<std::string>* problems) {
  auto set = std::make_unique<RuleSet>();
  std::string content;
  // The caller's list may already hold problems, so failure is judged by its growth and not by
  // whether it is empty.
  const size_t before = problems->size();
  ReadSettingsText(settings, &set->rules, problems, &content);
  // Taken before the success check, so that a refused text has a digest to be recorded by, and
  // before the wipe, which destroys the bytes.
  set->digest = Digest(content);
  crypto::Wipe(content.data(), content.size());
  set->read_ms = now_ms;
  if (problems->size() != before) return set;
  set->table = TypeTable::Build(set->rules, &set->faults);
  // Without strict, a section with unusable keys leaves the set usable and its fault stays in
  // faults. With strict, the same fault becomes a problem and the whole set is refused.
  if (strict && !set->faults.empty()) {
    problems->insert(problems->end(), set->faults.begin(), set->faults.end());
    return set;
  }
  set->usable = true;
  return set;
}

uint64_t Digest(const std::string& bytes) { return text::Fnv1a(bytes); }

std::string KeyId(const PublicKey& key) { return PublicKeyText(key).substr(0, 16); }

std::string TypeLine(const TypeRule& rule, const std::vector<PublicKey>& peers) {
  std::string line = "type " + std::to_string(rule.first) + " " + std::to_string(rule.last);
  if (peers.empty()) return line + " unusable";
  line += " peers";
  // Appended in two steps: GCC 12 at -O3 takes `" " + KeyId(peer)` for an overlapping copy
  // inside std::string (a false -Wrestrict), which a release build would show every time.
  for (const PublicKey& peer : peers) {
    line += ' ';
    line += KeyId(peer);
  }
  return line;
}

std::vector<std::string> TypeLines(const RuleSet& set) {
  std::vector<std::string> lines;
  for (const TypeRange& range : set.table.Ranges()) {
    std::vector<PublicKey> peers;
    // A range without a party yields no peers, which TypeLine writes as unusable.
    if (range.party) {
      for (const Peer& peer : range.party->peers) peers.push_back(peer.key);
    }
    lines.push_back(TypeLine(range.rule, peers));
  }
  return lines;
}

std::string InForceText(const InForce& record) {
  std::string text = std::string(kFirstLine) + "\nsettings " + text::Hex64(record.digest) +
                     "\nloaded " + std::to_string(record.loaded_ms) + "\n";
  for (const std::string& line : record.types) text += line + "\n";
  for (size_t i = 0; i < record.faults.size() && i < kProblemLines; ++i) {
    text += "fault " + OneLine(record.faults[i]) + "\n";
  }
  if (!record.refused) return text;
  text += "refused " + std::to_string(record.refused_ms) + " " +
          text::Hex64(record.refused_digest) + "\n";
  for (size_t i = 0; i < record.problems.size() && i < kProblemLines; ++i) {
    text += "problem " + OneLine(record.problems[i]) + "\n";
  }
  return text;
}

bool ParseInForce(const std::string& text, InForce* record, std::string* error) {
  InForce parsed;
  bool first = true, digest = false, loaded = false;
  for (std::string_view line : text::Lines(text)) {
    // Lets a record with CRLF line ends through, which would otherwise fail at the comparison with
    // the first line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      if (line != kFirstLine) break;
      continue;
    }
    const auto [name, value] = text::NameAndValue(line);
    bool ok = true;
    if (name == "settings") {
      ok = text::ParseNumber(value, &parsed.digest, 16);
      digest = true;
    } else if (name == "loaded") {
      ok = text::ParseNumber(value, &parsed.loaded_ms);
      loaded = true;
    } else if (name == "type") {
      // Keeps the whole line, name included, because InForceText writes types back as they are.
      // Faults and problems keep only the value, since their names are added on writing.
      parsed.types.emplace_back(line);
    } else if (name == "fault") {
      parsed.faults.emplace_back(value);
    } else if (name == "refused") {
      const size_t gap = value.find(' ');
      ok = gap != value.npos && text::ParseNumber(value.substr(0, gap), &parsed.refused_ms) &&
           text::ParseNumber(value.substr(gap + 1), &parsed.refused_digest, 16);
      parsed.refused = true;
    } else if (name == "problem") {
      parsed.problems.emplace_back(value);
    } else {
      ok = false;
    }
    if (!ok) {
      *error = "a line it cannot read: \"" + std::string(line.substr(0, 80)) + "\"";
      return false;
    }
  }
  if (first || !digest || !loaded) {
    *error = "not a record of the settings in force of this version";
    return false;
  }
  *record = std::move(parsed);
  return true;
}

std::string InForcePathFor(const std::string& settings_path) {
  return FileBesideSettings(settings_path, "VX.inforce");
}

}  // namespace vx
