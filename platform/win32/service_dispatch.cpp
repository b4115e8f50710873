// The service side of the service manager's protocol: the dispatcher connection, the control
// handler and the status reports.
#include <windows.h>

#include "platform/service_control.h"

namespace platform {
namespace {

// The system calls its service callbacks in its own calling convention; these forward them.
ServiceMainFunction g_service_main = nullptr;
ServiceControlHandler g_control_handler = nullptr;

void WINAPI ServiceMainTrampoline(DWORD argc, LPSTR* argv) { g_service_main(argc, argv); }
void WINAPI ControlHandlerTrampoline(DWORD control) { g_control_handler(control); }

}  // namespace

bool RunServiceDispatcher(const std::string& name, ServiceMainFunction service_main) {
  g_service_main = service_main;
  std::string service_name = name;
  SERVICE_TABLE_ENTRYA table[] = {{service_name.data(), ServiceMainTrampoline}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table);
}

StatusHandle RegisterControlHandler(const std::string& name, ServiceControlHandler handler) {
  g_control_handler = handler;
  return reinterpret_cast<StatusHandle>(
      RegisterServiceCtrlHandlerA(name.c_str(), ControlHandlerTrampoline));
}

bool SetServiceStatus(StatusHandle handle, const ServiceStatus& s) {
  SERVICE_STATUS raw{s.service_type,      s.current_state, s.controls_accepted, s.win32_exit_code,
                     s.service_exit_code, s.check_point,   s.wait_hint};
  return ::SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &raw);
}

// The manager here learns the state from SetServiceStatus alone.
void NotifyServiceManager(const std::string&) {}

}  // namespace platform
