#pragma once
// The service control manager and the service side of its protocol. Every call that fails
// leaves its reason as the calling thread's last error (platform::LastError), as the Windows
// calls do; platforms without a service manager fail every call with NotSupportedError().
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using ScHandle = void*;          // manager or service handle; null = failed
using StatusHandle = uintptr_t;  // service status handle; 0 = none

// Access rights, as the Windows service manager defines them.
constexpr uint32_t kManagerAllAccess = 0xF003F;
constexpr uint32_t kManagerQueryLockStatus = 0x10;
constexpr uint32_t kServiceAllAccess = 0xF01FF;
constexpr uint32_t kServiceQueryStatus = 0x4;

// Service type, start type, error control, states and control codes: the Windows values.
constexpr uint32_t kServiceOwnProcess = 0x10;
constexpr uint32_t kServiceAutoStart = 2;
constexpr uint32_t kServiceErrorNormal = 1;

constexpr uint32_t kStateStopped = 1;
constexpr uint32_t kStateStopPending = 3;
constexpr uint32_t kStateRunning = 4;

constexpr uint32_t kControlStop = 1;
constexpr uint32_t kControlInterrogate = 4;
constexpr uint32_t kControlShutdown = 5;
constexpr uint32_t kAcceptStop = 1;
constexpr uint32_t kAcceptShutdown = 4;

constexpr uint32_t kKeyWrite = 0x20006;

// The exit code of a service that stopped for a reason of its own, given as its
// service-specific exit code (ERROR_SERVICE_SPECIFIC_ERROR).
constexpr uint32_t kErrorServiceSpecific = 1066;

struct ServiceStatus {
  uint32_t service_type = 0;
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
};

// A registration without load order group, dependencies or account (local system).
struct ServiceRegistration {
  std::string name;
  std::string display_name;
  uint32_t access = 0;
  uint32_t service_type = 0;
  uint32_t start_type = 0;
  uint32_t error_control = 0;
  std::string binary_path;
};

// The local machine's manager, active database.
ScHandle OpenManager(uint32_t access);
ScHandle OpenServiceByName(ScHandle manager, const std::string& name, uint32_t access);
ScHandle CreateServiceEntry(ScHandle manager, const ServiceRegistration& registration);
bool LaunchService(ScHandle service);  // no arguments
bool DeleteService(ScHandle service);
bool ControlService(ScHandle service, uint32_t control, ServiceStatus& status);
bool QueryServiceStatus(ScHandle service, ServiceStatus& status);

// What the manager does when the service's process ends without reporting Stopped: the n-th
// failure within the reset period takes the n-th action, any later one the last.
constexpr uint32_t kActionNone = 0;
constexpr uint32_t kActionRestart = 1;
struct RecoveryAction {
  uint32_t type = kActionNone;
  uint32_t delay_ms = 0;
};
bool SetFailureActions(ScHandle service, uint32_t reset_period_s,
                       const std::vector<RecoveryAction>& actions);
void CloseServiceHandle(ScHandle handle);

// The service side. One service per process: the dispatcher runs `service_main` on a thread
// of its own and returns when the service has stopped. Each backend keeps these four in a
// unit of their own (service_dispatch.cpp), so that a test can link a stand-in instead.
using ServiceMainFunction = void (*)(uint32_t argc, char** argv);
using ServiceControlHandler = void (*)(uint32_t control);
bool RunServiceDispatcher(const std::string& name, ServiceMainFunction service_main);
StatusHandle RegisterControlHandler(const std::string& name, ServiceControlHandler handler);
bool SetServiceStatus(StatusHandle handle, const ServiceStatus& status);
// One state line ("READY=1", "STOPPING=1", "STATUS=<text>") to a service manager that asked
// for them through NOTIFY_SOCKET (systemd's datagram protocol); nothing without one, and on
// systems whose manager learns the state from SetServiceStatus. Never fails the caller: the
// state is a courtesy, and the run goes on without a listener.
void NotifyServiceManager(const std::string& state);

// Sets a REG_SZ value (with its terminating zero) under the local-machine root, opening the
// key with `access`.
bool SetRegistryString(const std::string& key, uint32_t access, const std::string& value_name,
                       const std::string& data);

}  // namespace platform
