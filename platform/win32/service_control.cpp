/*
 * Forwards service manager calls to Win32, turning opaque handles and the platform's own structs
 * into the system's types and back. Work starts with OpenManager, whose handle is needed to open
 * or create a service; the caller releases both kinds with CloseServiceHandle. Failure is a null
 * handle or false, with the reason in the thread's last error. SetRegistryString stands apart and
 * writes one string value under HKEY_LOCAL_MACHINE.
 */
#include "platform/service_control.h"

#include <windows.h>

namespace platform {
namespace {

SC_HANDLE Sc(ScHandle handle) { return static_cast<SC_HANDLE>(handle); }

void CopyStatus(const SERVICE_STATUS& from, ServiceStatus& to) {
  // Filled by position, so this order has to follow the field order of ServiceStatus.
  to = {from.dwServiceType,
        from.dwCurrentState,
        from.dwControlsAccepted,
        from.dwWin32ExitCode,
        from.dwServiceSpecificExitCode,
        from.dwCheckPoint,
        from.dwWaitHint};
}

}  // namespace

// The two nulls select the local machine and its active service database.
ScHandle OpenManager(uint32_t access) { return OpenSCManagerA(nullptr, nullptr, access); }

ScHandle OpenServiceByName(ScHandle manager, const std::string& name, uint32_t access) {
  return OpenServiceA(Sc(manager), name.c_str(), access);
}

ScHandle CreateServiceEntry(ScHandle manager, const ServiceRegistration& r) {
  // Of the nulls at the end, the last two are account and password: without an account the service
  // runs as the local system.
  return CreateServiceA(Sc(manager), r.name.c_str(), r.display_name.c_str(), r.access,
                        r.service_type, r.start_type, r.error_control, r.binary_path.c_str(),
                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool LaunchService(ScHandle service) { return StartServiceA(Sc(service), 0, nullptr); }

// The system only marks the service here; its entry goes once it has stopped and the open handles
// to it are closed. Without the :: the name would find this wrapper itself.
bool DeleteService(ScHandle service) { return ::DeleteService(Sc(service)); }

bool ControlService(ScHandle service, uint32_t control, ServiceStatus& status) {
  // Zeroed because the status is copied out even when the call fails; the caller's old values are
  // overwritten either way.
  SERVICE_STATUS raw{};
  const bool ok = ::ControlService(Sc(service), control, &raw);
  CopyStatus(raw, status);
  return ok;
}

bool QueryServiceStatus(ScHandle service, ServiceStatus& status) {
  SERVICE_STATUS raw{};
  const bool ok = ::QueryServiceStatus(Sc(service), &raw);
  CopyStatus(raw, status);
  return ok;
}

bool SetFailureActions(ScHandle service, uint32_t reset_period_s,
                       const std::vector<RecoveryAction>& actions) {
  std::vector<SC_ACTION> raw;
  for (const RecoveryAction& action : actions) {
    raw.push_back({static_cast<SC_ACTION_TYPE>(action.type), action.delay_ms});
  }
  SERVICE_FAILURE_ACTIONSA config{};
  config.dwResetPeriod = reset_period_s;
  config.cActions = static_cast<DWORD>(raw.size());
  // Points into raw, which therefore has to live until the call below returns.
  config.lpsaActions = raw.data();
  return ::ChangeServiceConfig2A(Sc(service), SERVICE_CONFIG_FAILURE_ACTIONS, &config);
}

void CloseServiceHandle(ScHandle handle) { ::CloseServiceHandle(Sc(handle)); }

bool SetRegistryString(const std::string& key, uint32_t access, const std::string& value_name,
                       const std::string& data) {
  HKEY opened = nullptr;
  // Registry calls return their error instead of setting the last error, so it is stored at the
  // end, after the key is closed, where callers look for it.
  LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, access, &opened);
  if (result == ERROR_SUCCESS) {
    // The size includes the ending NUL, as REG_SZ data should: "abc" is stored as 4 bytes.
    result = RegSetValueExA(opened, value_name.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>(data.size() + 1));
    RegCloseKey(opened);
  }
  ::SetLastError(static_cast<DWORD>(result));
  return result == ERROR_SUCCESS;
}

}  // namespace platform
