#include "tools/orl-admin/check.h"

#include "platform/platform.h"

namespace admin {

std::string FindingLine(const Finding& f) {
  std::string line = f.file;
  if (f.line > 0) line += ":" + std::to_string(f.line);
  line += f.problem ? ": error: " : ": warning: ";
  if (!f.where.empty()) line += f.where + ": ";
  return line + f.what;
}

FolderCheck::FolderCheck(const std::string& folder) : folder_(folder) {}

std::vector<Finding> FolderCheck::Run() {
  findings_.clear();
  CheckServiceSettings();
  CheckStoreSettings();
  CheckTransportSettings();
  CheckEnvelopeSettings();
  return findings_;
}

void FolderCheck::Add(bool problem, const std::string& file, int line, const std::string& where,
                      const std::string& what) {
  findings_.push_back({problem, file, line, where, what});
}

std::string FolderCheck::Shown(const std::string& path) const {
  return path.rfind(folder_, 0) == 0 ? path.substr(folder_.size()) : path;
}

}  // namespace admin
