// The two run modes (console application, service) and how a stop request reaches the loop.
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "log/uLog.h"
#include "server/uSecurityServer.h"
#include "service/service_task.h"

namespace {

using namespace platform;

constexpr uint32_t kPollMs = 500;
constexpr uint32_t kWaitHintMs = 5000;
constexpr int32_t kWaitSemaphoreMaximum = 10000;

bool IsStopEvent(uint32_t event) {
  return event == kConsoleInterrupt || event == kConsoleBreak || event == kConsoleClose ||
         event == kConsoleLogoff || event == kConsoleShutdown;
}

}  // namespace

bool tService_Task0::RunAsApplication() {
  RunAsService = false;
  WriteMessage("Running as application - OK");
  SetConsoleHandler(ConsoleCtrlHandler, true);
  const bool ran = RunLoop();
  // After a failed start the handler is still in the list; a later event must not find
  // this object gone.
  SetConsoleHandler(ConsoleCtrlHandler, false);
  return ran;
}

void tService_Task0::WaitForStopRequest() {
  while (!StopRequested.IsSet()) {
    // Nothing releases the semaphore: it only paces the loop.
    if (WaitSemaphore)
      platform::WaitSemaphore(WaitSemaphore, kPollMs);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

bool tService_Task0::RunLoop() {
  bool ran = false;
  StartStep failed = StartStep::kNone;
  try {
    WaitSemaphore = MakeSemaphore(0, kWaitSemaphoreMaximum);
    if (StartSecurityServer(failed)) {
      if (RunAsService) ReportStatus(kStateRunning);
      NotifyServiceManager("READY=1");
      WaitForStopRequest();
      NotifyServiceManager("STOPPING=1");
      StopSecurityServer();
      ran = true;
    } else if (failed == StartStep::kNone) {
      failed = StartStep::kUnexpected;  // a start that failed without naming its step
    }
  } catch (const std::exception&) {
    // The server logs its own failures; the end of the run still has to be reported.
    failed = StartStep::kUnexpected;
  }
  if (failed != StartStep::kNone) NotifyServiceManager(StartFailureNotice(failed));
  if (WaitSemaphore) CloseSemaphore(WaitSemaphore);
  WaitSemaphore = nullptr;
  CloseLog();
  if (RunAsService) {
    // A failed start is a failure to the manager too: it records the step, its event log
    // has it, and its recovery actions take it when told to act on stops with errors.
    ReportStatus(kStateStopped, static_cast<uint32_t>(failed));
  } else {
    WriteMessage("Stop as application - OK");
    DetachConsole();
  }
  return ran;
}

std::string StartFailureNotice(StartStep failed) {
  return "STATUS=Start failed: " + std::string(StartStepName(failed)) + " (code " +
         std::to_string(static_cast<uint32_t>(failed)) + "), see the log";
}

void tService_Task0::ReportStatus(uint32_t state, uint32_t service_exit_code) {
  ServiceStatus status;
  status.service_type = kServiceOwnProcess;
  status.current_state = state;
  // Without Shutdown the system would end the process at a reboot without the stop sequence.
  status.controls_accepted = kAcceptStop | kAcceptShutdown;
  status.win32_exit_code = service_exit_code == 0 ? 0 : kErrorServiceSpecific;
  status.service_exit_code = service_exit_code;
  status.wait_hint = kWaitHintMs;
  SetServiceStatus(StatusHandle, status);
}

void ServiceMain(uint32_t, char**) {
  tService_Task0* task = ServiceTask.load();
  task->StatusHandle = RegisterControlHandler(ServiceName, ServiceCtrlHandler);
  if (!task->RunLoop()) task->RunFailed.Set();
}

void ServiceCtrlHandler(uint32_t control) {
  tService_Task0* task = ServiceTask.load();
  if (!task) return;
  switch (control) {
    case kControlStop:
    case kControlShutdown:
      task->ReportStatus(kStateStopPending);
      task->StopRequested.Set();
      break;
    case kControlInterrogate:
      task->ReportStatus(task->StopRequested.IsSet() ? kStateStopPending : kStateRunning);
      break;
    default: break;
  }
}

bool ConsoleCtrlHandler(uint32_t event) {
  tService_Task0* task = ServiceTask.load();
  if (!task || !IsStopEvent(event)) return false;
  try {
    WriteMessage("Have a STOP signal...");
  } catch (const std::exception&) {
    // The stop matters more than its console line; nothing above a system thread can catch.
  }
  SetConsoleHandler(ConsoleCtrlHandler, false);
  task->StopRequested.Set();
  return true;
}
