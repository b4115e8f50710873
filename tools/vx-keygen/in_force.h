#pragma once
// Whether the running envelope library uses a VX.ini as it is on disk, by the record the library
// keeps beside it (VX.inforce, rule_set.h), and waiting for a change to be taken up. What the
// key tool's check, rotate and retire report and exit with.
#include <cstdint>
#include <ostream>
#include <string>

#include "companions/vx/rule_set.h"

namespace vx::keygen {

enum class Standing {
  kInForce,    // the record names the file's digest, types and peer keys
  kRefused,    // the library saw the file as it is and refused it; the record's problems say why
  kNotTaken,   // the record is older than the file or names other settings
  kNoRecord,   // no record: no library has followed this file since it was installed
  kBadRecord,  // a record that cannot be read
};

struct Assessment {
  Standing standing = Standing::kNoRecord;
  std::string settings, record_path;
  InForce record;
  std::string detail;   // kBadRecord: why
  std::string blocked;  // a file of the settings that the service's account may not read
  std::string account;  // that account
};

// How check, rotate and retire wait for the running library: --wait SECONDS, --no-wait.
struct WaitOptions {
  bool wait = true;      // false: offline editing, no service is expected to confirm
  int64_t wait_ms = -1;  // -1: the command's default
  int64_t Or(int64_t default_ms) const { return wait ? (wait_ms >= 0 ? wait_ms : default_ms) : 0; }
};

// Exit code of check, rotate and retire when the settings on disk are not (yet) in force.
inline constexpr int kNotInForce = 3;

// Only a file named VX.ini is followed by a library (beside it): the others have no record.
bool FollowedByLibrary(const std::string& settings);

// What the record says of the settings file as it is now.
Assessment Assess(const std::string& settings);

// Assesses again, every 100 ms, until the file is in force or surely refused, or wait_ms
// passed; the last assessment.
Assessment AwaitInForce(const std::string& settings, int64_t wait_ms);

// check's lines for the assessment (the record's types in force, when others; the cause).
void DescribeForCheck(const Assessment& found, int64_t waited_ms, std::ostream& out);

// One line: why the settings on disk are not in force (for a standing other than kInForce).
std::string Cause(const Assessment& found, int64_t waited_ms);

// "2027-01-02 06:42:04 UTC"
std::string TimeText(int64_t ms);

}  // namespace vx::keygen
