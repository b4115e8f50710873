/*
 * Turns a ReplayState into checksummed text and back, and moves that text to and from disk.
 * Writing builds the lines and closes them with a sum over everything before it. Reading checks
 * that sum first and then parses line by line into a local state, so the caller's state changes
 * only once the whole text is accepted. The file reader tells a missing file apart from a damaged
 * one.
 */
#include "companions/vx/replay_state.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "companions/vx/key_file.h"
#include "companions/vx/owner_file.h"
#include "companions/vx/settings.h"
#include "companions/vx/text.h"

namespace vx {
namespace {

constexpr char kFirstLine[] = "ORL-VX replay state 1";
constexpr size_t kStateLimit = 16 << 20;

}  // namespace

std::string StateText(const ReplayState& state) {
  std::string text = std::string(kFirstLine) + "\nfloor " + std::to_string(state.floor_ms) +
                     "\nreserve " + std::to_string(state.reserve_ms) + "\nclean " +
                     (state.clean ? "1" : "0") + "\n";
  for (const auto& [type, ms] : state.newest_ms) {
    text += "open " + std::to_string(type) + " " + std::to_string(ms) + "\n";
  }
  // The hash covers the text up to the newline before "sum ", the same bytes that ParseState
  // hashes as substr(0, sum_at).
  return text + "sum " + text::Hex64(text::Fnv1a(text)) + "\n";
}

bool ParseState(const std::string& text, ReplayState* state, std::string* error) {
  const size_t sum_at = text.rfind("sum ");
  uint64_t sum = 0;
  // Nothing may follow the sum line: "sum " takes 4 bytes, the digits 16 and the newline 1, so a
  // text whose last "sum " starts at 100 must be exactly 121 bytes long.
  if (sum_at == std::string::npos || (sum_at > 0 && text[sum_at - 1] != '\n') ||
      text.size() != sum_at + 4 + 16 + 1 || text.back() != '\n' ||
      !text::ParseNumber(std::string_view(text).substr(sum_at + 4, 16), &sum, 16) ||
      sum != text::Fnv1a(std::string_view(text).substr(0, sum_at))) {
    *error = "its checksum does not match: the file is cut short or changed";
    return false;
  }
  ReplayState parsed;
  bool first = true, floor = false, reserve = false, clean = false;
  for (std::string_view line : text::Lines(std::string_view(text).substr(0, sum_at))) {
    if (first) {
      first = false;
      // Leaving here keeps the three flags false, so a foreign first line ends in the version
      // error below the loop.
      if (line != kFirstLine) break;
      continue;
    }
    const auto [name, value] = text::NameAndValue(line);
    bool ok = false;
    if (name == "floor") {
      ok = !floor && text::ParseNumber(value, &parsed.floor_ms);
      floor = true;
    } else if (name == "reserve") {
      ok = !reserve && text::ParseNumber(value, &parsed.reserve_ms);
      reserve = true;
    } else if (name == "clean") {
      ok = !clean && (value == "0" || value == "1");
      parsed.clean = value == "1";
      clean = true;
    } else if (name == "open") {
      const size_t gap = value.find(' ');
      int32_t type = 0;
      int64_t ms = 0;
      // "5000 1718" splits at the first space into type 5000 and time 1718. emplace fails for a
      // type already present, so a repeated type is refused like a malformed line.
      ok = gap != value.npos && text::ParseNumber(value.substr(0, gap), &type) && type >= 0 &&
           text::ParseNumber(value.substr(gap + 1), &ms) &&
           parsed.newest_ms.emplace(type, ms).second;
    }
    if (!ok) {
      *error = "a line it cannot read: \"" + std::string(line.substr(0, 80)) + "\"";
      return false;
    }
  }
  if (first || !floor || !reserve || !clean) {
    *error = "not a replay state of this version";
    return false;
  }
  *state = std::move(parsed);
  return true;
}

StateRead ReadStateFile(const std::string& path, ReplayState* state, std::string* error) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    *error = path + " is missing";
    return StateRead::kMissing;
  }
  std::string text, why;
  if (!ReadSmallFile(path, kStateLimit, &text, &why) || !ParseState(text, state, &why)) {
    *error = path + ": " + why;
    return StateRead::kDamaged;
  }
  return StateRead::kRead;
}

bool WriteStateFile(const std::string& path, const ReplayState& state, std::string* error) {
  return ReplaceOwnerOnlyFile(path, StateText(state), error);
}

std::string StatePathFor(const std::string& settings_path) {
  return FileBesideSettings(settings_path, "VX.state");
}

}  // namespace vx
