#pragma once
// A medium of the test's own for the log writers. As a disk cache does, it keeps what was
// written apart from what a flush put on the medium, so a power cut would find only the
// latter; and it fails on demand, as a read-only or full disk does.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "log/uLogWriters.h"

namespace logtest {

class LogMedium : public tLogFiles {
 public:
  enum class Fault { kNone, kOpen, kWrite };

  struct Image {
    std::string written;  // what this process reads back
    std::string medium;   // what a power cut leaves
  };

  platform::FileHandle OpenAtEnd(const std::string& name) override {
    if (fault == Fault::kOpen) return platform::kNoFile;
    files[name];
    handles_.push_back(name);
    return static_cast<platform::FileHandle>(handles_.size() - 1);
  }
  bool Write(platform::FileHandle file, const std::string& bytes) override {
    if (fault == Fault::kWrite) return false;
    Of(file).written += bytes;
    return true;
  }
  bool Flush(platform::FileHandle file) override {
    Of(file).medium = Of(file).written;
    if (after_flush) after_flush();
    return true;
  }
  void Close(platform::FileHandle) override {}

  // What a power cut now leaves, every file's in name order.
  std::string OnMedium() const {
    std::string all;
    for (const auto& [name, image] : files) all += image.medium;
    return all;
  }

  Fault fault = Fault::kNone;
  std::function<void()> after_flush;  // called once a flush has put the bytes on the medium
  std::map<std::string, Image> files;

 private:
  Image& Of(platform::FileHandle file) { return files.at(handles_.at(static_cast<size_t>(file))); }

  std::vector<std::string> handles_;
};

}  // namespace logtest
