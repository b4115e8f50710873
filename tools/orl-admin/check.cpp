#include "tools/orl-admin/check.h"

#include <algorithm>

#include "platform/platform.h"

namespace admin {

std::string FindingLine(const Finding& f) {
  std::string line = f.file;
  if (f.line > 0) {
    // Two appends: GCC 12 at -O3 warns of an overlapping copy in ":" + std::string.
    line += ':';
    line += std::to_string(f.line);
  }
  line += f.problem ? ": error: " : ": warning: ";
  if (!f.where.empty()) line += f.where + ": ";
  return line + f.what;
}

FolderCheck::FolderCheck(const std::string& folder) : folder_(folder) {}

std::vector<Finding> FolderCheck::Run() {
  findings_.clear();
  for (void (FolderCheck::*check)() :
       {&FolderCheck::CheckServiceSettings, &FolderCheck::CheckStoreSettings,
        &FolderCheck::CheckTransportSettings, &FolderCheck::CheckEnvelopeSettings}) {
    const size_t before = findings_.size();
    (this->*check)();
    // Each file's findings in the order of its lines, the whole file's first; the files in
    // the order they were first named.
    std::vector<std::string> files;
    for (size_t i = before; i < findings_.size(); ++i) {
      if (std::find(files.begin(), files.end(), findings_[i].file) == files.end()) {
        files.push_back(findings_[i].file);
      }
    }
    const auto rank = [&](const Finding& f) {
      return std::make_pair(std::find(files.begin(), files.end(), f.file) - files.begin(), f.line);
    };
    std::stable_sort(findings_.begin() + static_cast<std::ptrdiff_t>(before), findings_.end(),
                     [&](const Finding& a, const Finding& b) { return rank(a) < rank(b); });
  }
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
