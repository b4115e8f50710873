#include "log/uLogWriters.h"

#include <cstdio>
#include <mutex>

#include "platform/platform.h"

namespace {

std::string TimeStamp() {
  const platform::DateTime now = platform::LocalNow();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d ", now.hour, now.minute, now.second,
                now.millisecond);
  return stamp;
}

class tSystemLogFiles : public tLogFiles {
 public:
  platform::FileHandle OpenAtEnd(const std::string& name) override {
    const platform::FileHandle file = platform::OpenOrCreateShareRead(name);
    if (file == platform::kNoFile || platform::SeekToEnd(file)) return file;
    platform::CloseFile(file);
    return platform::kNoFile;
  }
  bool Write(platform::FileHandle file, const std::string& bytes) override {
    return platform::WriteAll(file, bytes.data(), bytes.size());
  }
  bool Flush(platform::FileHandle file) override { return platform::FlushFile(file); }
  void Close(platform::FileHandle file) override { platform::CloseFile(file); }
};

bool AppendToFile(tLogFiles& files, const std::string& name, const std::string& line, bool flush) {
  const platform::FileHandle file = files.OpenAtEnd(name);
  if (file == platform::kNoFile) return false;
  const bool written = files.Write(file, line) && (!flush || files.Flush(file));
  files.Close(file);
  return written;
}

}  // namespace

tLogFiles& SystemLogFiles() {
  // Never destroyed: a log object that outlives it may still write during exit.
  static tSystemLogFiles* const files = new tSystemLogFiles;
  return *files;
}

std::string PrefixedFileName(const std::string& name, const std::string& prefix) {
  if (prefix.empty()) return name;
  // "Logs/14_svc.log" with prefix "X" becomes "Logs/X_14_svc.log".
  return platform::FolderPart(name) + prefix + "_" + platform::FileNamePart(name);
}

std::string ComposeLogLine(const std::string& text, bool stamped) {
  static const std::string kLineEnd = "\r\n";
  std::string line = stamped ? TimeStamp() : std::string();
  // A stamp takes 13 bytes and the line end 2, so a stamped text keeps at most 8191 - 13 - 2 =
  // 8176 bytes and an unstamped one 8189.
  line.append(text, 0, kMaxLogLine - line.size() - kLineEnd.size());
  return line + kLineEnd;
}

tFileLog::tFileLog(std::string FileName) : FileName(std::move(FileName)) {}

bool tFileLog::WriteLine(const std::string& Text) { return Append(Text, "", true); }
std::string tFileLog::GetFileName() {
  TCriticalSectionLock guard(Lock);
  return FileName;
}
bool tFileLog::WriteLineTo(const std::string& Text, const std::string& Prefix) {
  return Append(Text, Prefix, true);
}
bool tFileLog::WriteText(const std::string& Text) { return Append(Text, "", false); }
bool tFileLog::WriteTextTo(const std::string& Text, const std::string& Prefix) {
  return Append(Text, Prefix, false);
}

bool tFileLog::WriteTexts(const std::vector<std::string>& Texts) {
  std::string lines;
  for (const std::string& text : Texts) lines += ComposeLogLine(text, false);
  TCriticalSectionLock guard(Lock);
  const std::string name = GetFileName();
  if (name.empty()) return false;
  return AppendToFile(*Files, name, lines, FlushEachLine);
}

bool tFileLog::Append(const std::string& Text, const std::string& Prefix, bool stamped) {
  TCriticalSectionLock guard(Lock);
  // The name comes first: the stamp is read after it, as late as possible.
  const std::string name = GetFileName();
  // Checked before the prefix goes in: "X_" alone would name a file in the working folder.
  if (name.empty()) return false;
  return AppendToFile(*Files, PrefixedFileName(name, Prefix), ComposeLogLine(Text, stamped),
                      FlushEachLine);
}

tTimeSeparatedFileLog::tTimeSeparatedFileLog(std::string NamePattern)
    : tFileLog(std::string()), NamePattern(std::move(NamePattern)) {}

std::string tTimeSeparatedFileLog::GetFileName() {
  TCriticalSectionLock guard(Lock);
  const std::string name = platform::FormatDateTime(NamePattern, platform::LocalNow());
  const std::string folder = platform::FolderPart(name);
  if (folder.empty()) throw Exception("Unable to create the folder of log file \"" + name + "\"");
  FileName = platform::ForceDirectories(folder) ? name : std::string();
  return FileName;
}

tFlushedTimeSeparatedFileLog::tFlushedTimeSeparatedFileLog(std::string NamePattern)
    : tTimeSeparatedFileLog(std::move(NamePattern)) {
  FlushEachLine = true;
}
