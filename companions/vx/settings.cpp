#include "companions/vx/settings.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <deque>
#include <map>
#include <optional>

#include "companions/vx/key_file.h"
#include "companions/vx/text.h"

namespace vx {
namespace {

constexpr size_t kSettingsLimit = 1 << 20;

// These spellings are the keys of Section::values and the names that Value looks up. A new setting
// needs an entry here, or its line is reported as unknown.
const char* const kNames[] = {"OwnKey", "PeerKey", "PeerKeyFile", "PeerKey2", "PeerKeyFile2",
                              "Scheme", "Window",  "AheadMs",     "LateMs",   "ReplayCache"};

// One section as written: its values by canonical name.
struct Section {
  std::string title;
  int line = 0;
  std::map<std::string, std::string> values;
};

// The whole text must be the number: for "60s" from_chars reads 60 but stops before the s, so
// there is no value. Signs, empty text and numbers beyond 32 bits give none either.
std::optional<uint32_t> Number(std::string_view text, uint32_t low, uint32_t high) {
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// Names match in any letter case but are stored in one spelling, so "window" and "WINDOW" in one
// section count as the same name given twice.
const char* CanonicalName(std::string_view name) {
  for (const char* known : kNames) {
    if (text::EqualsNoCase(name, known)) return known;
  }
  return nullptr;
}

class Parser {
 public:
  Parser(const std::string& path, std::vector<std::string>* problems)
      : path_(path), folder_(SettingsFolder(path)), problems_(problems) {}

  void Read(const std::string& content) {
    int number = 0;
    for (std::string_view line : text::Lines(content)) {
      ++number;
      // Blank lines stop here, which is why ReadLine may look at front() without a check.
      if (!text::IsCommentOrBlank(line)) ReadLine(text::Trim(line), number);
    }
  }

  void Build(std::vector<TypeRule>* rules) {
    for (const Section& section : types_) {
      TypeRule rule;
      // Values runs only if Range succeeded, so a section with a bad range is reported for that
      // alone.
      if (Range(section, &rule) && Values(section, &rule)) rules->push_back(rule);
    }
    // CheckCoverage compares neighbours only and relies on this order.
    std::sort(rules->begin(), rules->end(),
              [](const TypeRule& a, const TypeRule& b) { return a.first < b.first; });
    CheckCoverage(*rules);
  }

 private:
  void Problem(int line, const std::string& what) {
    problems_->push_back(path_ + ", line " + std::to_string(line) + ": " + what);
  }

  void ReadLine(std::string_view line, int number) {
    if (line.front() == '[') return OpenSection(line, number);
    std::string_view name, value;
    if (!text::SplitAssignment(line, &name, &value)) return Problem(number, "expected Name=value");
    const char* canonical = CanonicalName(name);
    if (!current_ && in_bad_section_) return;  // its header was reported already
    if (!current_) return Problem(number, "a value outside any section");
    if (!canonical) return Problem(number, "unknown name \"" + std::string(name) + "\"");
    // emplace leaves the first value in place when a name is repeated.
    if (!current_->values.emplace(canonical, value).second) {
      Problem(number, std::string(canonical) + " given twice in this section");
    }
  }

  void OpenSection(std::string_view line, int number) {
    // Starts out as if the header were bad, and only an accepted one turns this round. Each early
    // return therefore leaves the values below it to be passed over, not added to the section
    // before.
    current_ = nullptr;
    in_bad_section_ = true;
    if (line.back() != ']') return Problem(number, "a section name must end with ]");
    const std::string title(text::Trim(line.substr(1, line.size() - 2)));
    if (text::EqualsNoCase(title, "Defaults")) {
      if (defaults_seen_) return Problem(number, "a second [Defaults] section");
      defaults_seen_ = true;
      defaults_.line = number;
      current_ = &defaults_;
      in_bad_section_ = false;
    } else if (title.size() > 5 && text::EqualsNoCase(title.substr(0, 5), "Type ")) {
      // The title is trimmed and longer than five characters, so something stands behind "Type "
      // for Range to read.
      types_.push_back(Section{title, number, {}});
      current_ = &types_.back();
      in_bad_section_ = false;
    } else {
      Problem(number, "unknown section [" + title + "]; expected [Defaults] or [Type N-M]");
    }
  }

  bool Range(const Section& section, TypeRule* rule) {
    const std::string_view numbers = text::Trim(std::string_view(section.title).substr(5));
    const size_t dash = numbers.find('-');
    // "5000-5009" splits at the dash. "7" has none, so substr takes all of it and last becomes
    // first, a range of one. "-5" has an empty first part, which Number refuses. The upper limit
    // of INT32_MAX lets both numbers fit the casts below.
    const auto first = Number(text::Trim(numbers.substr(0, dash)), 0, INT32_MAX);
    const auto last = dash == std::string_view::npos
                          ? first
                          : Number(text::Trim(numbers.substr(dash + 1)), 0, INT32_MAX);
    if (!first || !last || *first > *last) {
      Problem(section.line,
              "[" + section.title + "] is not a type number or a range N-M within 0 to 2147483647");
      return false;
    }
    rule->first = static_cast<int32_t>(*first);
    rule->last = static_cast<int32_t>(*last);
    rule->where = "[" + section.title + "] of " + path_;
    return true;
  }

  // The section's value, else the default's, else null.
  const std::string* Value(const Section& section, const char* name) const {
    // The section is searched first, so its value wins even when it is empty: an empty OwnKey
    // hides the default and is then reported by KeyValues.
    for (const Section* s : {&section, &defaults_}) {
      auto it = s->values.find(name);
      if (it != s->values.end()) return &it->second;
    }
    return nullptr;
  }

  std::string FullPath(const std::string& name) const {
    const std::filesystem::path path(name);
    // An absolute name is kept. Otherwise keys/a.key named in conf/VX.ini becomes conf/keys/a.key,
    // whatever the working directory.
    return (path.is_absolute() ? path : folder_ / path).string();
  }

  bool Values(const Section& section, TypeRule* rule) {
    // Problems of earlier sections are already in the list, so only its growth tells whether this
    // one is good. Keys and limits are both checked in any case, to report all their problems in
    // one go.
    const size_t before = problems_->size();
    const auto bad = [&](const std::string& what) {
      Problem(section.line, "[" + section.title + "]: " + what);
    };
    KeyValues(section, rule, bad);
    LimitValues(section, rule, bad);
    return problems_->size() == before;
  }

  template <typename Bad>
  void KeyValues(const Section& section, TypeRule* rule, const Bad& bad) {
    const std::string* own = Value(section, "OwnKey");
    const std::string* peer = Value(section, "PeerKey");
    const std::string* peer_file = Value(section, "PeerKeyFile");
    if (!own || own->empty()) bad("no OwnKey (this party's private key file)");
    if (own) rule->own_key_file = FullPath(*own);
    // True both when neither is given and when both are. Value falls back name by name, so a
    // PeerKey in the section and a PeerKeyFile in [Defaults] count as both.
    if (!peer == !peer_file) bad("give exactly one of PeerKey and PeerKeyFile");
    PublicKey parsed;
    // Parsed only to check it: the rule keeps the text as written.
    if (peer && !ParsePublicKeyText(*peer, &parsed)) {
      bad("PeerKey is not a public key of 128 hex digits");
    }
    if (peer) rule->peer_key = *peer;
    if (peer_file) rule->peer_key_file = FullPath(*peer_file);
    SecondPeerKey(section, rule, bad);
  }

  // Read only beside the first peer key: a second key in [Defaults] must not join a section
  // that names a peer of its own.
  template <typename Bad>
  void SecondPeerKey(const Section& section, TypeRule* rule, const Bad& bad) {
    // Looks in the given section alone, without the fallback of Value, because the choice between
    // section and defaults is made once for both names.
    const auto own = [&](const Section& s, const char* name) {
      auto it = s.values.find(name);
      return it == s.values.end() ? nullptr : &it->second;
    };
    const bool first_here = own(section, "PeerKey") || own(section, "PeerKeyFile");
    // The second key is taken from wherever the first one comes from. A section with a PeerKey and
    // no PeerKey2 thus has one peer, even if [Defaults] gives a second.
    const Section& home = first_here ? section : defaults_;
    const std::string* peer2 = own(home, "PeerKey2");
    const std::string* peer2_file = own(home, "PeerKeyFile2");
    // Such a key would otherwise be dropped silently, as only defaults_ is read for this section.
    if (&home != &section && (own(section, "PeerKey2") || own(section, "PeerKeyFile2"))) {
      bad("PeerKey2 and PeerKeyFile2 go in the section that gives PeerKey or PeerKeyFile");
    }
    if (peer2 && peer2_file) bad("give at most one of PeerKey2 and PeerKeyFile2");
    PublicKey parsed;
    if (peer2 && !ParsePublicKeyText(*peer2, &parsed)) {
      bad("PeerKey2 is not a public key of 128 hex digits");
    }
    if (peer2) rule->peer_key2 = *peer2;
    if (peer2_file) rule->peer_key2_file = FullPath(*peer2_file);
  }

  template <typename Bad>
  void LimitValues(const Section& section, TypeRule* rule, const Bad& bad) {
    if (const std::string* scheme = Value(section, "Scheme")) {
      const auto named = std::find_if(
          std::begin(kSchemes), std::end(kSchemes),
          [&](const SchemeInfo& info) { return text::EqualsNoCase(*scheme, info.name); });
      if (named != std::end(kSchemes)) {
        rule->scheme = named->scheme;
      } else {
        bad("Scheme must be box or signed");
      }
    }
    const std::string* window = Value(section, "Window");
    const auto window_s = window ? Number(*window, 1, 86400) : rule->window_s;
    if (!window_s) bad("Window must be a number of seconds from 1 to 86400");
    rule->window_s = window_s.value_or(0);
    const std::string* ahead = Value(section, "AheadMs");
    const auto ahead_ms = ahead ? Number(*ahead, 0, 86400000) : rule->ahead_ms;
    if (!ahead_ms) bad("AheadMs must be a number of milliseconds from 0 to 86400000");
    rule->ahead_ms = ahead_ms.value_or(0);
    const std::string* late = Value(section, "LateMs");
    const auto late_ms = late ? Number(*late, 0, 86400000) : rule->late_ms;
    if (!late_ms) bad("LateMs must be a number of milliseconds from 0 to 86400000");
    rule->late_ms = late_ms.value_or(0);
    const std::string* cache = Value(section, "ReplayCache");
    const auto entries = cache ? Number(*cache, 16, 1 << 20) : rule->replay_cache;
    if (!entries) bad("ReplayCache must be a number from 16 to 1048576");
    rule->replay_cache = entries.value_or(0);
  }

  void CheckCoverage(const std::vector<TypeRule>& rules) {
    uint64_t total = 0;
    for (size_t i = 0; i < rules.size(); ++i) {
      // Widened before the sum, since the range 0-2147483647 holds 2147483648 types, one more than
      // an int32_t can count.
      total += uint64_t(rules[i].last) - uint64_t(rules[i].first) + 1;
      // With the rules sorted by first, an overlap anywhere also shows between two neighbours: 1-9
      // and 5-6 are caught because 5 <= 9. Not every overlapping pair is named, but one is enough
      // to refuse the file.
      if (i > 0 && rules[i].first <= rules[i - 1].last) {
        problems_->push_back(rules[i].where + " overlaps " + rules[i - 1].where);
      }
    }
    if (total > kMaxConfiguredTypes) {
      problems_->push_back(path_ + ": " + std::to_string(total) + " types configured; at most " +
                           std::to_string(kMaxConfiguredTypes) + " are allowed");
    }
  }

  std::string path_;
  std::filesystem::path folder_;
  std::vector<std::string>* problems_;
  Section defaults_;
  bool defaults_seen_ = false;
  std::deque<Section> types_;  // in file order; a deque keeps current_ valid
  // Points to defaults_ or into types_, and is null before the first header and below a refused
  // one.
  Section* current_ = nullptr;
  // Tells those two cases apart: a value below a refused header is passed over, one before any
  // header is reported.
  bool in_bad_section_ = false;
};

}  // namespace

void ParseSettings(const std::string& content, const std::string& settings_path,
                   std::vector<TypeRule>* rules, std::vector<std::string>* problems) {
  Parser parser(settings_path, problems);
  parser.Read(content);
  parser.Build(rules);
}

void ReadSettings(const std::string& path, std::vector<TypeRule>* rules,
                  std::vector<std::string>* problems) {
  std::string content;
  ReadSettingsText(path, rules, problems, &content);
}

void ReadSettingsText(const std::string& path, std::vector<TypeRule>* rules,
                      std::vector<std::string>* problems, std::string* content_out) {
  // Works directly in the caller's string, so ReadRuleSet digests and wipes the same bytes that
  // were parsed here.
  std::string& content = *content_out;
  std::string error;
  content.clear();
  if (!ReadSmallFile(path, kSettingsLimit, &content, &error)) {
    problems->push_back("settings: " + error);
    return;
  }
  const size_t before = problems->size();
  ParseSettings(content, path, rules, problems);
  // Having no rules is reported only when nothing else was: after another problem it may be just
  // the result of that one.
  if (problems->size() == before && rules->empty()) {
    problems->push_back(path + ": no [Type ...] section; no envelope type is configured");
  }
}

// A link at the path is followed one step and its target returned, so the file can be replaced
// there while the link stays. A path that does not exist yet is no link and comes back as it is.
std::string FileBesideSettings(const std::string& settings_path, const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(settings_path).parent_path() / name;
  std::error_code error;
  if (!std::filesystem::is_symlink(path, error)) return path.string();
  const std::filesystem::path target = std::filesystem::read_symlink(path, error);
  if (error) return path.string();
  // A relative target counts from the folder that holds the link: conf/VX.state linked to
  // ../var/state gives conf/../var/state.
  return (target.is_absolute() ? target : path.parent_path() / target).string();
}

std::string SettingsFolder(const std::string& settings_path) {
  std::filesystem::path path(settings_path);
  std::error_code error;
  if (std::filesystem::is_symlink(path, error)) {
    const std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (!error) path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path.parent_path().string();
}

}  // namespace vx
