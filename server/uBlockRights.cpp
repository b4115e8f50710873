/*
 * Turns the access settings of client classes into merged byte ranges and answers whether a
 * request fits them. Read fetches the section's keys and values, the block-level Parse checks the
 * key names, and the class-level Parse splits a value at semicolons into clauses and at commas
 * into ranges. A malformed setting ends parsing with an Exception, so no partly filled rights are
 * returned. Afterwards Of finds the rights of a class and Allows tests a request against them.
 */
#include "server/uBlockRights.h"

#include <algorithm>
#include <cctype>

#include "platform/exception.h"
#include "platform/platform.h"

namespace {

constexpr char kSection[] = "Rights";
constexpr char kClassPrefix[] = "class";
constexpr uint32_t kLastOffset = 65535;

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Keeps empty parts, so a stray separator is not swallowed: "0-9," yields "0-9" and "", and the
// empty part is then refused as a range.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + 1) {
    parts.push_back(Trimmed(text.substr(from, at - from)));
  }
  parts.push_back(Trimmed(text.substr(from)));
  return parts;
}

// Plain decimal digits up to a bound: no sign, no hexadecimal, nothing around them.
bool Decimal(const std::string& text, uint32_t bound, uint32_t* value) {
  // Ten digits hold the largest uint32_t, 4294967295, and keep the 64-bit sum far from overflowing
  // before the bound is checked.
  if (text.empty() || text.size() > 10) return false;
  uint64_t number = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  if (number > bound) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

uint32_t Offset(const std::string& text, const std::string& range) {
  uint32_t value = 0;
  // The wide bound separates two messages: 65536 parses and is reported as beyond the last offset,
  // while 99999999999 has eleven digits and is reported as no byte range.
  if (!Decimal(text, UINT32_MAX, &value)) {
    throw Exception("\"" + range + "\" is not a byte range (first-last, decimal)");
  }
  if (value > kLastOffset) {
    throw Exception("offset " + text + " is beyond " + std::to_string(kLastOffset));
  }
  return value;
}

TClassRights::Range ParseRange(const std::string& text) {
  const size_t dash = text.find('-');
  const std::string first = Trimmed(text.substr(0, dash));
  // A single number is a range of one byte, so "7" becomes 7-7. The split is at the first dash,
  // which leaves "-5-9" with an empty first number and gets it refused.
  const std::string last = dash == std::string::npos ? first : Trimmed(text.substr(dash + 1));
  const TClassRights::Range range{Offset(first, text), Offset(last, text)};
  if (range.first > range.last) throw Exception("range " + text + " is reversed");
  return range;
}

std::vector<TClassRights::Range> Merged(std::vector<TClassRights::Range> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TClassRights::Range> merged;
  for (const auto& range : ranges) {
    // Adding 1 joins neighbours as well as overlaps: 0-99 and 100-149 become 0-149. The max keeps
    // the longer end when the next range lies inside the last one.
    if (!merged.empty() && range.first <= merged.back().last + 1) {
      merged.back().last = std::max(merged.back().last, range.last);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

}  // namespace

TClassRights TClassRights::Parse(const std::string& value) {
  TClassRights rights;
  const std::string text = Trimmed(value);
  if (text.empty()) throw Exception("no right named (\"none\" for none)");
  if (Lower(text) == "none") return rights;
  bool named[2] = {false, false};
  for (const std::string& clause : Split(text, ';')) {
    const size_t blank = clause.find_first_of(" \t");
    const std::string word = Lower(clause.substr(0, blank));
    TAccess access;
    if (word == "read") {
      access = TAccess::kRead;
    } else if (word == "write") {
      access = TAccess::kWrite;
    } else {
      throw Exception("unknown word \"" + clause.substr(0, blank) + "\" (read, write or none)");
    }
    if (named[static_cast<int>(access)]) throw Exception(word + " named twice");
    named[static_cast<int>(access)] = true;
    // Must come before the substr below, which would throw std::out_of_range when there is no
    // blank.
    if (blank == std::string::npos) throw Exception(word + " without a byte range");
    std::vector<Range> ranges;
    for (const std::string& range : Split(clause.substr(blank), ',')) {
      ranges.push_back(ParseRange(range));
    }
    (access == TAccess::kRead ? rights.read_ : rights.write_) = Merged(std::move(ranges));
  }
  return rights;
}

bool TClassRights::Allows(TAccess access, uint16_t offset, uint32_t length) const {
  const uint32_t last = offset + (length == 0 ? 0 : length - 1);
  // One range has to hold the whole request. Merging left no two ranges touching, so a request
  // spanning two of them would include a byte in the gap.
  for (const Range& range : Ranges(access)) {
    if (range.first <= offset && last <= range.last) return true;
  }
  return false;
}

TBlockRights TBlockRights::Parse(const std::vector<std::pair<std::string, std::string>>& keys) {
  TBlockRights rights;
  for (const auto& [key, value] : keys) {
    const std::string where = "[Rights] " + key + ": ";
    const std::string lower = Lower(key);
    // The prefix counts 5 characters without its terminating zero; min keeps substr from throwing
    // on shorter keys, which the prefix test then refuses.
    const std::string number = lower.substr(std::min(lower.size(), sizeof kClassPrefix - 1));
    uint32_t tag = 0;
    if (lower.rfind(kClassPrefix, 0) != 0 || !Decimal(number, 65535, &tag) ||
        (number.size() > 1 && number[0] == '0')) {
      throw Exception(where + "not a client class (Class0 to Class65535)");
    }
    try {
      rights.classes_[static_cast<uint16_t>(tag)] = TClassRights::Parse(value);
    } catch (const Exception& error) {
      throw Exception(where + error.what());
    }
  }
  return rights;
}

TBlockRights TBlockRights::Read(const std::string& settings_file) {
  std::vector<std::pair<std::string, std::string>> keys;
  for (const std::string& key : platform::ProfileKeys(settings_file, kSection)) {
    keys.emplace_back(key, platform::ProfileString(settings_file, kSection, key, ""));
  }
  return Parse(keys);
}

const TClassRights* TBlockRights::Of(uint16_t tag) const {
  const auto found = classes_.find(tag);
  // The pointer refers into the map, so it holds only while this object and its entry do. A class
  // set to "none" gives a non-null pointer with empty ranges, unlike a class without a key.
  return found == classes_.end() ? nullptr : &found->second;
}

std::string AccessDeniedLine(uint16_t tag, TAccess access, uint16_t offset, uint32_t length,
                             const std::string& address) {
  return "Access denied: class " + std::to_string(tag) + " " + AccessName(access) + " " +
         std::to_string(offset) + "+" + std::to_string(length) + " from " + address;
}
