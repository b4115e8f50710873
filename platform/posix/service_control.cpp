// No service control manager here: every operation fails with the system's "not supported"
// error, so the commands print their failure lines with that text.
#include "platform/service_control.h"

#include "platform/platform.h"

namespace platform {
namespace {

template <typename Result>
Result Unsupported(Result failure) {
  SetLastError(NotSupportedError());
  return failure;
}

}  // namespace

ScHandle OpenManager(uint32_t) { return Unsupported<ScHandle>(nullptr); }
ScHandle OpenServiceByName(ScHandle, const std::string&, uint32_t) {
  return Unsupported<ScHandle>(nullptr);
}
ScHandle CreateServiceEntry(ScHandle, const ServiceRegistration&) {
  return Unsupported<ScHandle>(nullptr);
}
bool LaunchService(ScHandle) { return Unsupported(false); }
bool DeleteService(ScHandle) { return Unsupported(false); }
bool ControlService(ScHandle, uint32_t, ServiceStatus&) { return Unsupported(false); }
bool QueryServiceStatus(ScHandle, ServiceStatus&) { return Unsupported(false); }
bool SetFailureActions(ScHandle, uint32_t, const std::vector<RecoveryAction>&) {
  return Unsupported(false);
}
void CloseServiceHandle(ScHandle) {}
bool SetRegistryString(const std::string&, uint32_t, const std::string&, const std::string&) {
  return Unsupported(false);
}

}  // namespace platform
