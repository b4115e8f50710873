#pragma once
// The built QK library as the tests use it: a copy in a folder of the test's own beside the
// test program, bound through the service's store binding, with a settings file per test.
#include <string>

namespace qktest {

class PrivateLibrary {
 public:
  // Copies the library into <program folder>/<name>/ unless the copy there is current;
  // make it before the library is bound.
  explicit PrivateLibrary(const std::string& name);

  // With its trailing separator.
  const std::string& Folder() const { return folder_; }
  std::string File(const std::string& name) const { return folder_ + name; }
  // The copy, by the name the code uses everywhere ("QK.dll").
  std::string Library() const { return File("QK.dll"); }
  // QK.ini beside the copy; an empty text removes it.
  void WriteSettings(const std::string& text) const;
  // Removes everything in the folder but the library itself.
  void Clean() const;

 private:
  std::string folder_;
};

}  // namespace qktest
