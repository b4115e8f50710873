#pragma once
// The runtime platform: one interface, one backend per operating system (win32/, posix/).
// The system's own code calls only this; nothing above it needs to know where it runs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/callconv.h"
#include "platform/exception.h"

namespace platform {

// ---- errors ----------------------------------------------------------------------------
// The calling thread's last system error (GetLastError; errno on POSIX).
uint32_t LastError();
void SetLastError(uint32_t code);
// The system's message text for an error code, raw as the system gives it (FormatMessageA
// with inserts ignored; strerror on POSIX); empty when the system has none.
std::string RawErrorText(uint32_t code);
// Error code for "the operation is not supported on this platform".
uint32_t NotSupportedError();

// ---- time ------------------------------------------------------------------------------
uint32_t TickCount();    // milliseconds since an arbitrary start, wraps (GetTickCount)
uint64_t MonotonicMs();  // milliseconds, never goes back, unaffected by clock changes
struct DateTime {
  int year, month, day, hour, minute, second, millisecond;
};
DateTime LocalNow();
double ToOleDate(const DateTime& t);  // days since 1899-12-30, time of day as fraction
double LocalNowOle();
// The platform's date-time pattern: "text" literal, YYYY, MM, DD, HH, NN, SS, ZZZ.
std::string FormatDateTime(const std::string& pattern, const DateTime& t);

// ---- paths and files -------------------------------------------------------------------
bool IsPathDelimiter(char c);                     // '\\' or ':' on Windows, '/' on POSIX
char PathSeparator();                             // '\\' or '/'
std::string FolderPart(const std::string& path);  // up to and including the last delimiter
std::string FileNamePart(const std::string& path);
std::string ExecutablePath();                           // full path of the running executable
std::string ModulePath(const void* address_in_module);  // file of the module holding it
bool FileExists(const std::string& path);               // a file, not a folder
bool ForceDirectories(const std::string& folder);  // creates every missing parent; existing = ok

using FileHandle = intptr_t;
constexpr FileHandle kNoFile = -1;
// Opens for writing, creating the file if missing; others may read it meanwhile, not write.
FileHandle OpenOrCreateShareRead(const std::string& path);
bool SeekToEnd(FileHandle file);
bool WriteAll(FileHandle file, const void* data, size_t size);
// What was written to the file is on the medium when this returns true.
bool FlushFile(FileHandle file);
void CloseFile(FileHandle file);
// Replaces a file's whole content; false on any failure.
bool WriteWholeFile(const std::string& path, const std::string& content);

// Windows profile-string rules: names matched without case, value trimmed, one pair of
// enclosing quotes removed, at most 2047 characters; a missing file/section/key gives default.
std::string ProfileString(const std::string& file, const std::string& section,
                          const std::string& key, const std::string& default_value);
// The key names of the first section of that name, in file order, each name once (names
// matched without case); none for a missing file or section.
std::vector<std::string> ProfileKeys(const std::string& file, const std::string& section);

// ---- dynamic libraries -----------------------------------------------------------------
// Names keep their ".dll" spelling everywhere; POSIX maps a trailing ".dll" to ".so".
using LibHandle = void*;
LibHandle LoadDynamicLibrary(const std::string& name);  // null on failure
void FreeLibrary(LibHandle lib);
void* GetProcAddress(LibHandle lib, const char* name);  // null when not exported

// ---- memory ----------------------------------------------------------------------------
// Gives the free memory of the heap back to the system, as far as it can; costly, for after
// a peak.
void ReturnFreeMemory();

// ---- semaphores ------------------------------------------------------------------------
using SemHandle = void*;
// Null when the counts are impossible (initial below 0 or above the maximum, maximum below 1).
SemHandle MakeSemaphore(int32_t initial, int32_t maximum);
void ReleaseSemaphore(SemHandle sem);  // adds one unless at the maximum
// True only if a count was taken; 0 polls, kWaitForever waits without a time limit.
bool WaitSemaphore(SemHandle sem, uint32_t timeout_ms);
constexpr uint32_t kWaitForever = 0xFFFFFFFF;
void CloseSemaphore(SemHandle sem);

// ---- text and console ------------------------------------------------------------------
std::string UpperCaseAnsi(const std::string& text);  // locale-aware ANSI (CP1251) upper case
void WriteStdoutLine(const std::string& text);       // text + CR LF; throws on failure
// Console control events, numbered as Windows numbers them; a handler gets the number.
enum ConsoleEvent : uint32_t {
  kConsoleInterrupt = 0,
  kConsoleBreak = 1,
  kConsoleClose = 2,
  kConsoleLogoff = 5,
  kConsoleShutdown = 6,
};
using ConsoleHandler = bool (*)(uint32_t event);
bool SetConsoleHandler(ConsoleHandler handler, bool add);
void DetachConsole();
// The process's arguments after the program name, split by the platform's rules: on Windows
// the process's own command line by SplitCommandLine's rules, elsewhere argv as given.
std::vector<std::string> CommandLineArguments(int argc, char** argv);
// The Windows rules for a command line: blanks (any character up to the space) separate words,
// double quotes group blanks into a word and are removed, an empty pair before a word is skipped.
std::vector<std::string> SplitCommandLine(const std::string& line);

}  // namespace platform
