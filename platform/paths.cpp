// Path splitting and folder creation: the same rules everywhere, with the delimiters of the
// system the program runs on.
#include <algorithm>

#include "platform/backend.h"
#include "platform/platform.h"

namespace platform {

namespace {

size_t FileNameStart(const std::string& path) {
  auto last = std::find_if(path.rbegin(), path.rend(), IsPathDelimiter);
  return static_cast<size_t>(path.rend() - last);
}

}  // namespace

std::string FolderPart(const std::string& path) { return path.substr(0, FileNameStart(path)); }

std::string FileNamePart(const std::string& path) { return path.substr(FileNameStart(path)); }

bool ForceDirectories(const std::string& folder) {
  std::string dir = folder;
  while (dir.size() > 1 && dir.back() == PathSeparator()) dir.pop_back();
  if (dir.empty()) return false;
  if (backend::DirectoryExists(dir)) return true;
  std::string parent = FolderPart(dir);
  // A root or a drive ("/", "C:") has nothing above it to create.
  if (!parent.empty() && parent != dir && !ForceDirectories(parent)) return false;
  return backend::MakeDirectory(dir);
}

bool WriteWholeFile(const std::string& path, const std::string& content) {
  const FileHandle file = backend::CreateOrReplace(path);
  if (file == kNoFile) return false;
  const bool written = WriteAll(file, content.data(), content.size());
  CloseFile(file);
  return written;
}

}  // namespace platform
