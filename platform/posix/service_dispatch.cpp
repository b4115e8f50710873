// No service manager to connect to: a process here is never started as a service. A manager
// that runs it as an ordinary process may ask for its state lines (NotifyServiceManager).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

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

// The manager names an absolute socket path, or an abstract one by a leading '@'; anything
// else is not the protocol, and is ignored.
void NotifyServiceManager(const std::string& state) {
  const char* target = std::getenv("NOTIFY_SOCKET");
  if (!target) return;
  const size_t length = std::strlen(target);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (length < 2 || length >= sizeof address.sun_path || (target[0] != '/' && target[0] != '@'))
    return;
  std::memcpy(address.sun_path, target, length);
  if (target[0] == '@') address.sun_path[0] = '\0';
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  // The caller's last error is its own: a missing listener must not replace it.
  const int saved = errno;
  const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sender >= 0) {
    ::sendto(sender, state.data(), state.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&address), size);
    ::close(sender);
  }
  errno = saved;
}

}  // namespace platform
