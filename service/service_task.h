#pragma once
// The service host: one object per process that is at once the service, its installer and
// its controller. Commands run on the main thread; the service callbacks reach the object
// only through ServiceTask.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/service_control.h"
#include "server/uSecurityServer.h"

inline const std::string ServiceName = "ORL_Service";
inline const std::string DisplayName = "ZOVA ORL Service";

// Writes one console line (text + CR LF); a failure to write raises.
void WriteMessage(const std::string& text);

// A flag that turns from false to true once and never back; read and set on any thread.
class OneWayFlag {
 public:
  void Set() noexcept { value_.store(true, std::memory_order_release); }
  bool IsSet() const noexcept { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> value_{false};
};

class tService_Task0 {
 public:
  tService_Task0();
  tService_Task0(const tService_Task0&) = delete;
  tService_Task0& operator=(const tService_Task0&) = delete;
  virtual ~tService_Task0();

  platform::StatusHandle StatusHandle = 0;
  platform::SemHandle WaitSemaphore = nullptr;
  bool RunAsService = true;
  OneWayFlag StopRequested;
  // Set by the service thread when its run did not start and stop the server normally, so
  // the process can say so in its exit code once the dispatcher has returned.
  OneWayFlag RunFailed;

  // Carries out the one command of `arguments` (those after the program name). True when
  // the command was carried out, false when it failed or was refused or not understood.
  bool DispatchCommand(const std::vector<std::string>& arguments);
  void ShowUsage();

  // Registration and control; the error codes are the system's, 0 = success.
  uint32_t QueryInstalled();
  uint32_t InstallService(bool install);
  void SavePreinstalledServices(const std::string& argument);
  bool StartInstalledService();
  bool StopInstalledService();

  // Run modes: true when the server started and was stopped on request.
  bool RunAsApplication();
  bool RunLoop();
  // A service-specific exit code other than 0 (a failed start's StartStep) goes with the
  // Win32 exit code ERROR_SERVICE_SPECIFIC_ERROR; every other report has exit code 0.
  void ReportStatus(uint32_t state, uint32_t service_exit_code = 0);

 private:
  bool DispatchRegistered(const std::string& word, size_t count, const std::string& option);
  bool DispatchUnregistered(const std::string& word, size_t count, const std::string& option);
  bool ConnectAsServiceProcess();
  void WaitForStopRequest();
};

extern std::atomic<tService_Task0*> ServiceTask;

// The state line for the service manager after a failed start: the step and its code.
std::string StartFailureNotice(StartStep failed);

// Service and console callbacks; they act on ServiceTask.
void ServiceMain(uint32_t argc, char** argv);
void ServiceCtrlHandler(uint32_t control);
bool ConsoleCtrlHandler(uint32_t event);

// The whole program: opens the log, runs one command with a fresh service host, closes the
// log. Errors that escape a command propagate to the caller.
bool RunProgram(const std::vector<std::string>& arguments);
