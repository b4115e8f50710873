// Program entry and command dispatch.
#include "service/service_task.h"

#include "log/uLog.h"
#include "platform/system_text.h"
#include "service/service_text.h"

// Set by the constructor and cleared by the destructor. The callbacks get no object pointer from
// the system and may run on other threads, hence an atomic global; a second object would replace
// the first, so only one may live at a time.
std::atomic<tService_Task0*> ServiceTask{nullptr};

void WriteMessage(const std::string& text) { platform::WriteStdoutLine(text); }

tService_Task0::tService_Task0() { ServiceTask.store(this); }

tService_Task0::~tService_Task0() { ServiceTask.store(nullptr); }

bool tService_Task0::DispatchCommand(const std::vector<std::string>& arguments) {
  const bool registered = QueryInstalled() == 0;
  const size_t count = arguments.size();
  // Only the command word ignores case. The option is compared as typed, so "run -s" does not
  // match "-S" and runs as an application.
  const std::string word = count > 0 ? platform::UpperCaseAnsi(arguments[0]) : std::string();
  const std::string option = count > 1 ? arguments[1] : std::string();
  return registered ? DispatchRegistered(word, count, option)
                    : DispatchUnregistered(word, count, option);
}

namespace {

// Writes the OK line for result 0, else the failure prefix with the system's text.
bool ReportResult(uint32_t result, const std::string& ok_line, const std::string& fail_prefix) {
  // The text comes from the result passed in, not from the last error, which later calls may have
  // changed.
  WriteMessage(result == 0 ? ok_line : fail_prefix + SystemErrorText(result));
  return result == 0;
}

void WriteNotInstalled() { WriteMessage(Quoted(DisplayName) + " is not installed in the system"); }

}  // namespace

// The word is empty without arguments, so a match with a command word implies count >= 1.
bool tService_Task0::DispatchRegistered(const std::string& word, size_t count,
                                        const std::string& option) {
  // With further arguments "uninstall" does not match and falls through to the service connection
  // at the end.
  if (count == 1 && word == "UNINSTALL")
    return ReportResult(InstallService(false), "Uninstall " + Quoted(DisplayName) + " - OK",
                        "Error uninstalling:  " + Quoted(DisplayName) + " - ");
  if (word == "/?") {
    ShowUsage();
    return true;
  }
  if (word == "RUN") return option == "-S" ? StartInstalledService() : RunAsApplication();
  if (count == 1 && word == "KILL") return StopInstalledService();
  if (word == "INSTALL") {
    // A list given with the option is written even though the install itself is refused, so it can
    // be replaced while the service is registered.
    SavePreinstalledServices(option);
    WriteMessage(Quoted(DisplayName) + " is already installed in the system");
    return false;
  }
  // The registration holds just the quoted executable path, so a start by the service manager has
  // no command word and ends up here, as unknown words do.
  return ConnectAsServiceProcess();
}

bool tService_Task0::DispatchUnregistered(const std::string& word, size_t count,
                                          const std::string& option) {
  if (word == "INSTALL") {
    // Saved first because InstallService also launches the service, so the list is on disk by
    // then. If writing it throws, nothing is registered.
    SavePreinstalledServices(option);
    return ReportResult(InstallService(true), "Install " + Quoted(DisplayName) + " - OK",
                        "Error installing " + Quoted(DisplayName) + " - ");
  }
  if (word == "UNINSTALL") {
    WriteNotInstalled();
    return false;
  }
  if (word == "RUN" && option == "-S") {
    WriteNotInstalled();
    ShowUsage();
    return false;
  }
  if (word == "RUN") return RunAsApplication();
  if (count == 1 && word == "KILL") return StopInstalledService();
  ShowUsage();
  // Showing the usage counts as success only when it was asked for; no word or an unknown one
  // gives exit code 1.
  return word == "/?";
}

// Only a process that the service manager started can connect; from a console this fails.
bool tService_Task0::ConnectAsServiceProcess() {
  // A process that connected but whose run failed returns false without the usage text, which is
  // for a failed connection.
  if (platform::RunServiceDispatcher(ServiceName, ServiceMain)) return !RunFailed.IsSet();
  WriteMessage("Start service FAIL " + Quoted(SystemErrorText(platform::LastError())));
  ShowUsage();
  return false;
}

void tService_Task0::ShowUsage() {
  WriteMessage(Quoted(DisplayName));
  WriteMessage("Usage:");
  WriteMessage(ExecutableBaseName() + " [install] | [uninstall] | [/?] | [run [-S]] | [kill]");
  WriteMessage("   \"install\"   - install and run as service");
  WriteMessage("   \"uninstall\" - stop and uninstall service");
  WriteMessage("   \"/?\"        - show this help");
  WriteMessage("   \"run\"       - run program as application or as service (option \"-S\")");
  WriteMessage("   \"kill\"      - stop already running service");
}

bool RunProgram(const std::vector<std::string>& arguments) {
  OpenLog();
  bool carried_out = false;
  {
    // The inner scope destroys the task, and so clears ServiceTask, before the log is closed.
    tService_Task0 task;
    carried_out = task.DispatchCommand(arguments);
  }
  // RunLoop closes the log as well, so after a run this is a second call, which CloseLog has to
  // accept.
  CloseLog();
  return carried_out;
}
