#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>

#include "companions/tpkt/os.h"

namespace tpkt::os {

namespace {
// Unanswered probes before the connection counts as lost (Windows has 10, fixed).
constexpr int kKeepAliveProbes = 5;
}  // namespace

void SetLastErrorCode(int code) { errno = code; }

std::string ModuleFile() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ModuleFile), &info) == 0 || !info.dli_fname) return {};
  return info.dli_fname;
}

std::error_code PrepareListener(asio::ip::tcp::acceptor& acceptor) {
  std::error_code error;
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  return error;
}

void SetKeepAlive(asio::ip::tcp::socket& socket, int idle_s, int interval_s) {
  using Idle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
  using Interval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
  using Count = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
  std::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  socket.set_option(Idle(idle_s), ignored);
  socket.set_option(Interval(interval_s), ignored);
  socket.set_option(Count(kKeepAliveProbes), ignored);
}

}  // namespace tpkt::os
