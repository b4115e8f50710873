#pragma once
// Which bytes of the store each client class may read and write, from [Rights] of ORL.ini:
//   Class1=read 0-4095; write 4096-8191,10000-10099
// A class without a key has every right; with a key only the kinds it names, on the named
// inclusive byte ranges. "none" names no right at all.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

enum class TAccess : uint8_t { kRead, kWrite };

inline const char* AccessName(TAccess access) {
  return access == TAccess::kRead ? "read" : "write";
}

class TClassRights {
 public:
  struct Range {
    uint32_t first, last;  // inclusive
  };

  // Raises Exception with the reason (without the key) when the value makes no sense.
  static TClassRights Parse(const std::string& value);

  // Every byte of [offset, offset + length) must lie in the ranges of that kind; an empty
  // request is judged by its offset alone.
  bool Allows(TAccess access, uint16_t offset, uint32_t length) const;
  // Merged and ordered, adjacent ranges joined.
  const std::vector<Range>& Ranges(TAccess access) const {
    return access == TAccess::kRead ? read_ : write_;
  }

 private:
  std::vector<Range> read_, write_;
};

class TBlockRights {
 public:
  // From the keys of [Rights] (name, value); raises Exception naming the key on a bad one.
  static TBlockRights Parse(const std::vector<std::pair<std::string, std::string>>& keys);
  // The section of a settings file; no section gives every class every right.
  static TBlockRights Read(const std::string& settings_file);

  // Null when the class has every right.
  const TClassRights* Of(uint16_t tag) const;
  bool Empty() const { return classes_.empty(); }

 private:
  std::map<uint16_t, TClassRights> classes_;
};

// The denial's log line, the same for every denial.
std::string AccessDeniedLine(uint16_t tag, TAccess access, uint16_t offset, uint32_t length,
                             const std::string& address);
