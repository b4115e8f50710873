#pragma once
// The process-wide log: one file per hour under "Logs" beside the executable, every line
// offered first to the log server that the executable's own .ini names, if any.
#include <string>

// Both names go with every line to the log server; set by OpenLog, kept to the process end.
extern std::string AppFileName;     // the executable's file name, without folder
extern std::string ModuleFileName;  // the file name of the module holding the log code

// Creates the log once; any failure leaves the process without a log, silently.
void OpenLog();
// One time-stamped line; reports nothing and never raises. Without a log it does nothing.
void WriteLog(const std::string& Text);
// The line to the log server alone, with its own message id, when one is configured; true
// when the server took it. Never raises.
bool OfferToLogServer(const std::string& Text, const std::string& MessageId);
// Releases the log; a second call finds none and does nothing.
void CloseLog();
// Has CloseLog call the handler, while the log still exists, before it releases it: for
// those who hold back lines or counts to write. Handlers stay registered for the process.
void AtLogClose(void (*handler)());

// The hourly file-name pattern for the platform's date-time formatting:
// <exe folder>Logs<sep>YYYY_MM_DD<sep>HH_<module>.log, everything but the date and hour quoted.
std::string LogNamePattern(const std::string& executable_folder, const std::string& module);
// The audit's hourly file beside the log's: HH_<module>.audit.log in the same folders.
std::string AuditNamePattern(const std::string& executable_folder, const std::string& module);
// The executable's own settings file: its path with the extension replaced by ".ini".
std::string OwnIniFile(const std::string& executable_path);
