#pragma once
// Helpers shared by the log tests: file contents, the stand-in's record.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log/testing/uLogClientStandIn.h"
#include "log/uLogWriters.h"
#include "platform/platform.h"
#include "platform/testing/scratch_folder.h"

namespace logtest {

namespace fs = std::filesystem;

using platform::testing::ReadWholeFile;
using platform::testing::ScratchFolder;

// Every regular file below the folder, concatenated; "" when the folder does not exist.
inline std::string ReadAllBelow(const fs::path& folder) {
  std::string all;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file()) all += ReadWholeFile(it->path());
  }
  return all;
}

inline std::vector<std::string> SplitLines(const std::string& content) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = content.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(content.substr(start, end - start));
  }
  if (start < content.size()) lines.push_back(content.substr(start));
  return lines;
}

// "HH:NN:SS.ZZZ " at the start of the line.
inline bool StartsWithStamp(const std::string& line) {
  static const std::string kShape = "00:00:00.000 ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// The four write operations, for tables over them.
enum class Op { Line, LineTo, Text, TextTo };

inline bool Write(tFileLog& log, Op op, const std::string& text, const std::string& prefix) {
  switch (op) {
    case Op::Line: return log.WriteLine(text);
    case Op::LineTo: return log.WriteLineTo(text, prefix);
    case Op::Text: return log.WriteText(text);
    case Op::TextTo: return log.WriteTextTo(text, prefix);
  }
  return false;
}

// The stand-in's record; the handle keeps the library loaded while a test looks at it.
class StandIn {
 public:
  explicit StandIn(const std::string& name) {
    lib_ = platform::LoadDynamicLibrary(platform::FolderPart(platform::ExecutablePath()) + name);
    if (lib_) {
      auto entry =
          reinterpret_cast<tStandIn_State>(platform::GetProcAddress(lib_, "StandIn_State"));
      if (entry) state_ = entry();
      if (state_) *state_ = StandInState{};  // a library kept loaded keeps its old record
    }
  }
  ~StandIn() {
    if (lib_) platform::FreeLibrary(lib_);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  // Never null for a stand-in that was built; a missing one fails the test that asks.
  const StandInState& state() const {
    EXPECT_NE(state_, nullptr) << "stand-in library not found beside the test";
    return state_ ? *state_ : empty_;
  }

 private:
  platform::LibHandle lib_ = nullptr;
  StandInState* state_ = nullptr;
  StandInState empty_{};
};

}  // namespace logtest
