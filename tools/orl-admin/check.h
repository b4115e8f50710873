#pragma once
// The settings check: every settings file of a service folder read as the service's start
// reads it, each problem and each value the start would cut or leave aside named with its file,
// line and key.
//
// One line per finding:
//   FILE[:LINE]: error|warning: [[SECTION] KEY=VALUE: ]WHAT
// FILE is the file's name when it lies in the folder, else its full path; without LINE the
// finding is of the file as a whole. An error is a setting the service refuses or cannot use
// (its start fails, or it runs otherwise than the file says); a warning a value that is cut or
// left aside without a word from the service.
#include <string>
#include <vector>

namespace admin {

struct Finding {
  bool problem = true;  // false: a warning
  std::string file;
  int line = 0;       // from 1; 0 for the whole file
  std::string where;  // "[Server] LocalPort=70000", or empty
  std::string what;
};

std::string FindingLine(const Finding& finding);

// The folder ends with its separator.
class FolderCheck {
 public:
  explicit FolderCheck(const std::string& folder);

  std::vector<Finding> Run();

 private:
  void Add(bool problem, const std::string& file, int line, const std::string& where,
           const std::string& what);
  // The file's name as shown: without the folder when it lies there.
  std::string Shown(const std::string& path) const;

  void CheckServiceSettings();  // ORL.ini; gives the store type
  void CheckStoreSettings();    // QK.ini
  void CheckTransportSettings();
  void CheckEnvelopeSettings();

  std::string folder_;
  std::vector<Finding> findings_;
  bool service_settings_read_ = false;
  unsigned store_type_ = 2;
  int store_type_line_ = 0;  // of [QK] Type in ORL.ini
};

}  // namespace admin
