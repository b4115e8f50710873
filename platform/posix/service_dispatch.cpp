// No service manager to connect to: a process here is never started as a service.
#include "platform/platform.h"
#include "platform/service_control.h"

namespace platform {

bool RunServiceDispatcher(const std::string&, ServiceMainFunction) {
  SetLastError(NotSupportedError());
  return false;
}

StatusHandle RegisterControlHandler(const std::string&, ServiceControlHandler) {
  SetLastError(NotSupportedError());
  return 0;
}

bool SetServiceStatus(StatusHandle, const ServiceStatus&) {
  SetLastError(NotSupportedError());
  return false;
}

}  // namespace platform
