// Registration with the service control manager, and starting and stopping the installed
// service. Every operation opens its handles and closes them before it returns.
#include <cstdio>
#include <vector>

#include "platform/system_text.h"
#include "service/preinstalled_services.h"
#include "service/service_task.h"
#include "service/service_text.h"

namespace {

using namespace platform;

// Closes its manager or service handle when it goes, after any last error has been read.
class ScopedSc {
 public:
  ScopedSc() = default;
  explicit ScopedSc(ScHandle handle) : handle_(handle) {}
  ScopedSc(const ScopedSc&) = delete;
  ScopedSc& operator=(const ScopedSc&) = delete;
  ~ScopedSc() { Close(); }

  void Reset(ScHandle handle) {
    Close();
    handle_ = handle;
  }
  void Close() {
    if (handle_) CloseServiceHandle(handle_);
    handle_ = nullptr;
  }
  ScHandle get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  ScHandle handle_ = nullptr;
};

struct ServiceHandles {
  ScopedSc manager;
  ScopedSc service;
};

// Opens the manager and our service with all access; false, with the last error, if either
// cannot be opened.
bool OpenWithAllAccess(ServiceHandles& handles) {
  handles.manager.Reset(OpenManager(kManagerAllAccess));
  if (!handles.manager) return false;
  handles.service.Reset(OpenServiceByName(handles.manager.get(), ServiceName, kServiceAllAccess));
  return static_cast<bool>(handles.service);
}

// The failure line with the system's text for the last error.
bool WriteFailure(const std::string& prefix) {
  WriteMessage(prefix + Quoted(SystemErrorText(LastError())));
  return false;
}

ServiceRegistration OwnRegistration() {
  return {ServiceName,       DisplayName,         kServiceAllAccess,       kServiceOwnProcess,
          kServiceAutoStart, kServiceErrorNormal, Quoted(ExecutablePath())};
}

void WriteDescription() {
  SetRegistryString("SYSTEM\\CurrentControlSet\\Services\\" + ServiceName, kKeyWrite, "Description",
                    "ZOVA Software control service");
}

// After a crash the manager starts the service again a minute later, twice within a day; a
// third crash leaves it stopped, for someone to look at why.
void SetRecoveryActions(ScHandle service) {
  constexpr uint32_t kResetPeriodS = 24 * 60 * 60;
  constexpr uint32_t kRestartDelayMs = 60 * 1000;
  const std::vector<RecoveryAction> actions = {
      {kActionRestart, kRestartDelayMs}, {kActionRestart, kRestartDelayMs}, {kActionNone, 0}};
  // The service runs without them, so this is a warning and the install goes on.
  if (!SetFailureActions(service, kResetPeriodS, actions))
    WriteFailure("Cannot set the recovery actions of " + Quoted(DisplayName) + " - ");
}

uint32_t Install() {
  ScopedSc manager(OpenManager(kManagerAllAccess));
  if (!manager) return LastError();
  ScopedSc service(CreateServiceEntry(manager.get(), OwnRegistration()));
  if (!service) return LastError();
  SetRecoveryActions(service.get());
  const uint32_t result = LaunchService(service.get()) ? 0 : LastError();
  service.Close();
  manager.Close();
  // A service that did not start stays registered and is described all the same.
  WriteDescription();
  return result;
}

// Deletion only marks the registration: a running service goes on until it stops.
uint32_t Uninstall() {
  ServiceHandles handles;
  if (!OpenWithAllAccess(handles)) return LastError();
  return DeleteService(handles.service.get()) ? 0 : LastError();
}

}  // namespace

uint32_t tService_Task0::QueryInstalled() {
  ScopedSc manager(OpenManager(kManagerQueryLockStatus));
  if (!manager) return LastError();
  ScopedSc service(OpenServiceByName(manager.get(), ServiceName, kServiceQueryStatus));
  return service ? 0 : LastError();
}

uint32_t tService_Task0::InstallService(bool install) { return install ? Install() : Uninstall(); }

bool tService_Task0::StartInstalledService() {
  const std::string fail = "Run as service - FAIL ";
  ServiceHandles handles;
  if (!OpenWithAllAccess(handles) || !LaunchService(handles.service.get()))
    return WriteFailure(fail);
  WriteMessage("Run as service - OK");
  return true;
}

bool tService_Task0::StopInstalledService() {
  const std::string fail = "Stop service - FAIL ";
  ServiceHandles handles;
  ServiceStatus status;
  if (!OpenWithAllAccess(handles) || !QueryServiceStatus(handles.service.get(), status))
    return WriteFailure(fail);
  if (status.current_state != kStateRunning) {
    WriteMessage(fail + Quoted("Service already stopped"));
    return false;
  }
  if (!ControlService(handles.service.get(), kControlStop, status)) {
    WriteMessage(fail + Quoted("Service is not running"));
    return false;
  }
  char line[64];
  std::snprintf(line, sizeof line, "Stop service - OK [Status=0x%x]",
                static_cast<unsigned>(status.current_state));
  WriteMessage(line);
  return true;
}

void tService_Task0::SavePreinstalledServices(const std::string& argument) {
  const auto names = PreinstalledServiceNames(argument);
  if (!names) return;
  std::string content;
  for (const std::string& name : *names) {
    WriteMessage("Added preinstall administrative service from " + Quoted(name));
    content += name + "\r\n";
  }
  const std::string path = BesideExecutable("PreinstalledServices.lst");
  if (!WriteWholeFile(path, content))
    throw Exception("Cannot write file " + Quoted(path) + ": " + SystemErrorText(LastError()));
}
