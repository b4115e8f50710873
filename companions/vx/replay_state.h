#pragma once
// The envelope library's replay state, kept in VX.state beside VX.ini so that a restart keeps
// refusing what the process before it opened. A text file, owner-only, replaced atomically:
//
//   ORL-VX replay state 1
//   floor 1718000000000        nothing made at or before this opens (ms since 1970, UTC)
//   reserve 1718000003000      while running: nothing made after this was opened
//   clean 0                    1 once written at unload: then the marks are exact
//   open 5000 1718000000950    per type opened: the newest time made of an envelope opened
//   sum 0123456789abcdef       FNV-1a 64 of every byte before this line
//
// A running library writes it at most about once a second with a reserve ahead of what it
// opens, and refuses an envelope made after the reserve on disk until a new one is written.
// After a crash the marks may lag behind what was opened, never the reserve: a load then
// refuses everything made up to the reserve.
#include <cstdint>
#include <map>
#include <string>

namespace vx {

struct ReplayState {
  int64_t floor_ms = INT64_MIN;
  int64_t reserve_ms = INT64_MIN;
  bool clean = false;
  std::map<int32_t, int64_t> newest_ms;  // by type

  // Below this, every type refuses what it is made at or before.
  int64_t CommonFloor() const { return clean ? floor_ms : std::max(floor_ms, reserve_ms); }
};

std::string StateText(const ReplayState& state);
// False, with the reason, for text that is not a whole state of this version.
bool ParseState(const std::string& text, ReplayState* state, std::string* error);

enum class StateRead { kRead, kMissing, kDamaged };
StateRead ReadStateFile(const std::string& path, ReplayState* state, std::string* error);
bool WriteStateFile(const std::string& path, const ReplayState& state, std::string* error);

// The state file beside a settings file (FileBesideSettings).
std::string StatePathFor(const std::string& settings_path);

}  // namespace vx
