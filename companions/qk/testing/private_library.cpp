/*
 * Gives a test its own copy of the built library in a folder below the test program's, with a
 * settings file it can write or remove. The constructor creates the folder, which the other
 * methods rely on.
 */
#include "companions/qk/testing/private_library.h"

#include <filesystem>
#include <fstream>

#include "platform/platform.h"

namespace qktest {

namespace fs = std::filesystem;

namespace {

bool IsLibrary(const fs::path& path) {
  return path.stem() == "QK" && (path.extension() == ".dll" || path.extension() == ".so");
}

}  // namespace

PrivateLibrary::PrivateLibrary(const std::string& name) {
  const std::string bin = platform::FolderPart(platform::ExecutablePath());
  folder_ = bin + name + platform::PathSeparator();
  fs::create_directories(bin + name);
  // A name that was not built is skipped, so one loop serves both platforms.
  for (const char* file : {"QK.dll", "QK.so"}) {
    const fs::path built = bin + file, copy = folder_ + file;
    // Copied anew only when built since: a copy in use cannot be replaced on Windows.
    if (fs::exists(built) &&
        (!fs::exists(copy) || fs::last_write_time(built) > fs::last_write_time(copy))) {
      fs::remove(copy);  // MinGW's copy_file cannot overwrite
      fs::copy_file(built, copy);
    }
  }
}

void PrivateLibrary::WriteSettings(const std::string& text) const {
  if (text.empty()) {
    fs::remove(File("QK.ini"));
  } else {
    // Binary mode keeps the line ends just as the test wrote them.
    std::ofstream(File("QK.ini"), std::ios::binary) << text;
  }
}

void PrivateLibrary::Clean() const {
  for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) {
    if (!IsLibrary(entry.path())) fs::remove_all(entry.path());
  }
}

}  // namespace qktest
