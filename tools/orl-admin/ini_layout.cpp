#include "tools/orl-admin/ini_layout.h"

namespace admin {

using platform::ProfileLine;
using platform::SameProfileName;

IniLayout::IniLayout(const std::string& path) {
  const std::vector<ProfileLine> lines = platform::ProfileFileLines(path);
  bool reading = false;  // in the first section of its name
  for (const ProfileLine& line : lines) {
    if (line.header) {
      const ProfileLine* first = Header(line.section);
      reading = first == nullptr;
      if (reading) {
        taken_.push_back(line);
      } else {
        unread_.push_back({line, "a second [" + line.section +
                                     "] section: only the first, at line " +
                                     std::to_string(first->line) + ", is read"});
      }
      continue;
    }
    if (line.section.empty() && !reading) {
      unread_.push_back({line, "outside any section: ignored"});
    } else if (!reading) {
      continue;  // its section was named above
    } else if (const ProfileLine* first = Find(line.section, line.key)) {
      unread_.push_back({line, "given again: line " + std::to_string(first->line) + " counts"});
    } else {
      taken_.push_back(line);
    }
  }
}

const ProfileLine* IniLayout::Find(const std::string& section, const std::string& key) const {
  for (const ProfileLine& line : taken_) {
    if (!line.header && SameProfileName(line.section, section) && SameProfileName(line.key, key)) {
      return &line;
    }
  }
  return nullptr;
}

const ProfileLine* IniLayout::Header(const std::string& section) const {
  for (const ProfileLine& line : taken_) {
    if (line.header && SameProfileName(line.section, section)) return &line;
  }
  return nullptr;
}

std::string Where(const ProfileLine& line) {
  return "[" + line.section + "]" + (line.header ? "" : " " + line.key + "=" + line.value);
}

}  // namespace admin
