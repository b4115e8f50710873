#pragma once
// A settings file of the profile kind (ORL.ini, QK.ini) as its readers see it: which line
// gives each key they take, and the lines they never look at.
#include <string>
#include <vector>

#include "platform/profile_lines.h"

namespace admin {

class IniLayout {
 public:
  explicit IniLayout(const std::string& path);

  // The line a reader takes the key from (the first section of the name, its first line of
  // the key); null when the key is not there.
  const platform::ProfileLine* Find(const std::string& section, const std::string& key) const;
  const platform::ProfileLine* Header(const std::string& section) const;
  // The headers of the sections read and the key lines taken, in file order.
  const std::vector<platform::ProfileLine>& Taken() const { return taken_; }
  // The lines no reader takes, each with why.
  struct Aside {
    platform::ProfileLine line;
    std::string why;
  };
  const std::vector<Aside>& Unread() const { return unread_; }

 private:
  std::vector<platform::ProfileLine> taken_;
  std::vector<Aside> unread_;
};

// "[Section] Key=value", "[Section]" for a header.
std::string Where(const platform::ProfileLine& line);

}  // namespace admin
