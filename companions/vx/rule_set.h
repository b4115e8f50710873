#pragma once
// One reading of the settings file: its type table, the files it came from as they were
// (file_stamp.h), and the record of it that the envelope library leaves for the key tool.
//
// The in-force file, VX.inforce beside VX.ini, written by the library at load and at each
// change of the files it sees, owner-only and replaced atomically:
//
//   ORL-VX settings in force 1
//   settings 0123456789abcdef      FNV-1a 64 of the settings file as the rules in force read it
//   loaded 1718000000000           when they were read (ms since 1970, UTC)
//   type 5000 5009 peers 1a2b3c4d5e6f7a8b 9f8e7d6c5b4a3928
//   type 7 7 unusable              a section whose keys could not be used at load
//   fault <text>                   why, one line each
//   refused 1718000005000 fedcba9876543210   the last change seen, refused, and its digest
//   problem <text>                 why, one line each: first each file that cannot be
//                                  read, "<path>: cannot be read: <reason>"
//
// A peer is named by its key id: the first 16 hex digits of its public key text, which
// `vx-keygen public` prints.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "companions/vx/file_stamp.h"
#include "companions/vx/key_file.h"
#include "companions/vx/settings.h"
#include "companions/vx/type_table.h"

namespace vx {

// The stamps of the settings file and of every key file the rules name.
std::vector<FileStamp> StampsOf(const std::string& settings, const std::vector<TypeRule>& rules);
// The same files looked at again.
std::vector<FileStamp> Restamped(const std::vector<FileStamp>& stamps);
// "<path>: cannot be read: <reason>" for each of the stamps that cannot be read.
std::vector<std::string> Unreadable(const std::vector<FileStamp>& stamps);

struct RuleSet {
  std::vector<TypeRule> rules;
  TypeTable table;
  uint64_t digest = 0;
  int64_t read_ms = 0;
  std::vector<std::string> faults;  // sections without usable keys
  bool usable = false;
};

// Reads the settings and builds their table. Not usable, with the problems, when the file
// cannot be used; with `strict`, also when any section's keys cannot be. The rules and the
// digest are those read either way.
std::unique_ptr<RuleSet> ReadRuleSet(const std::string& settings, bool strict, int64_t now_ms,
                                     std::vector<std::string>* problems);

uint64_t Digest(const std::string& bytes);
std::string KeyId(const PublicKey& key);
// "type F L peers ID [ID]", or "type F L unusable" without keys.
std::string TypeLine(const TypeRule& rule, const std::vector<PublicKey>& peers);
std::vector<std::string> TypeLines(const RuleSet& set);

struct InForce {
  uint64_t digest = 0;
  int64_t loaded_ms = 0;
  std::vector<std::string> types;  // TypeLine's
  std::vector<std::string> faults;
  bool refused = false;
  int64_t refused_ms = 0;
  uint64_t refused_digest = 0;
  std::vector<std::string> problems;
};

std::string InForceText(const InForce& record);
bool ParseInForce(const std::string& text, InForce* record, std::string* error);
std::string InForcePathFor(const std::string& settings_path);

}  // namespace vx
