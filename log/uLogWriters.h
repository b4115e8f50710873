#pragma once
// Log writers that turn one message text into one line of a log file. Every line opens the
// file, appends and closes it again, so a line is on disk as soon as its write returns and
// other programs can read the log while it grows.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/thread.h"

// The longest line a write puts into a file, line end included.
inline constexpr size_t kMaxLogLine = 8191;

// The file calls a line goes through: the system's, or a medium of a test's own.
class tLogFiles {
 public:
  virtual ~tLogFiles() = default;
  // Opened for appending at its end, made when missing; kNoFile when it cannot be.
  virtual platform::FileHandle OpenAtEnd(const std::string& name) = 0;
  virtual bool Write(platform::FileHandle file, const std::string& bytes) = 0;
  virtual bool Flush(platform::FileHandle file) = 0;
  virtual void Close(platform::FileHandle file) = 0;
};

tLogFiles& SystemLogFiles();

class tCustomLog {
 public:
  tCustomLog() = default;
  tCustomLog(const tCustomLog&) = delete;
  tCustomLog& operator=(const tCustomLog&) = delete;
  virtual ~tCustomLog() = default;

  virtual bool WriteLine(const std::string& Text) = 0;

 protected:
  TCriticalSection Lock;
};

// Writes to one named file; an empty name makes every write fail.
class tFileLog : public tCustomLog {
 public:
  explicit tFileLog(std::string FileName);

  // Time-stamped line into GetFileName().
  bool WriteLine(const std::string& Text) override;
  virtual std::string GetFileName();
  // Time-stamped line into GetFileName() with "Prefix_" before its file-name part.
  virtual bool WriteLineTo(const std::string& Text, const std::string& Prefix);
  // The same two without time stamp.
  virtual bool WriteText(const std::string& Text);
  virtual bool WriteTextTo(const std::string& Text, const std::string& Prefix);
  // Lines without time stamp, in one opening, write (and flush, where lines are) of the file:
  // what is true of one line is then true of all of them at once.
  bool WriteTexts(const std::vector<std::string>& Texts);
  // Later lines go through `files` instead of the system's.
  void UseFiles(tLogFiles& files) { Files = &files; }

 protected:
  std::string FileName GUARDED_BY(Lock);
  bool FlushEachLine = false;
  tLogFiles* Files = &SystemLogFiles();

 private:
  bool Append(const std::string& Text, const std::string& Prefix, bool stamped);
};

// One file per hour: the name comes from a date-time pattern, its folders are made on demand.
class tTimeSeparatedFileLog : public tFileLog {
 public:
  explicit tTimeSeparatedFileLog(std::string NamePattern);

  // Raises Exception when the formatted name has no folder part.
  std::string GetFileName() override;

 protected:
  std::string NamePattern;
};

// The same for records that someone is told of only once they are on the medium: a write
// returns true only after the file has been flushed.
class tFlushedTimeSeparatedFileLog : public tTimeSeparatedFileLog {
 public:
  explicit tFlushedTimeSeparatedFileLog(std::string NamePattern);
};

// The file name with "Prefix_" put before its file-name part; unchanged for an empty prefix.
std::string PrefixedFileName(const std::string& name, const std::string& prefix);
// "HH:NN:SS.ZZZ " + text cut to fit + "\r\n": never longer than kMaxLogLine, never without
// its line end, so one oversized message cannot run into the next line.
std::string ComposeLogLine(const std::string& text, bool stamped);
