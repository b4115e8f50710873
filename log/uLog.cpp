#include "log/uLog.h"

#include <memory>
#include <vector>

#include "log/uUniLog.h"
#include "platform/mutex.h"
#include "platform/platform.h"

std::string AppFileName;
std::string ModuleFileName;

namespace {

// Created before any other thread and released after they ended: needs no lock.
std::unique_ptr<tUniLog> ProcessLog;

const char kDebugSection[] = "Debug";

// Registered from any thread, at first use of what they flush.
TMutex CloseHandlersLock;
std::vector<void (*)()> CloseHandlers GUARDED_BY(CloseHandlersLock);

}  // namespace

std::string LogNamePattern(const std::string& executable_folder, const std::string& module) {
  const std::string separator(1, platform::PathSeparator());
  // Fixed parts are quoted so that letters in a folder or module name are not read as date fields.
  return "\"" + executable_folder + "Logs" + separator + "\"YYYY\"_\"MM\"_\"DD\"" + separator +
         "\"HH\"_" + module + ".log\"";
}

std::string AuditNamePattern(const std::string& executable_folder, const std::string& module) {
  return LogNamePattern(executable_folder, module + ".audit");
}

std::string OwnIniFile(const std::string& executable_path) {
  std::string name = platform::FileNamePart(executable_path);
  const size_t dot = name.rfind('.');
  // Only the last extension goes: "svc.1.exe" gives "svc.1.ini", and a name without a dot just
  // gains ".ini".
  if (dot != std::string::npos) name.resize(dot);
  return platform::FolderPart(executable_path) + name + ".ini";
}

void OpenLog() {
  if (ProcessLog) return;
  try {
    const std::string executable = platform::ExecutablePath();
    AppFileName = platform::FileNamePart(executable);
    // The address of a function in this unit identifies the module that contains it, which may be
    // a library and not the executable.
    ModuleFileName =
        platform::FileNamePart(platform::ModulePath(reinterpret_cast<const void*>(&OpenLog)));
    if (ModuleFileName.empty()) return;
    const std::string parameter =
        platform::ProfileString(OwnIniFile(executable), kDebugSection, ModuleFileName, "");
    ProcessLog = std::make_unique<tUniLog>(
        LogNamePattern(platform::FolderPart(executable), ModuleFileName), parameter);
  } catch (...) {
    ProcessLog.reset();
  }
}

void WriteLog(const std::string& Text) {
  if (!ProcessLog) return;
  try {
    ProcessLog->WriteLine(Text);
  } catch (...) {
    // The log reports nothing: a lost line must not disturb the caller.
  }
}

bool OfferToLogServer(const std::string& Text, const std::string& MessageId) {
  if (!ProcessLog) return false;
  try {
    return ProcessLog->OfferLine(Text, MessageId);
  } catch (...) {
    return false;
  }
}

void AtLogClose(void (*handler)()) {
  TMutexLock guard(CloseHandlersLock);
  CloseHandlers.push_back(handler);
}

void CloseLog() {
  if (ProcessLog) {
    std::vector<void (*)()> handlers;
    {
      TMutexLock guard(CloseHandlersLock);
      handlers = CloseHandlers;
    }
    for (auto handler : handlers) {
      try {
        handler();
      } catch (...) {
      }
    }
  }
  ProcessLog.reset();
}
