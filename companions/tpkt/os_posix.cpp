/*
 * Implements the library's system-dependent services with POSIX calls: the caller's error code,
 * the library path, socket options, the open-file limit and a send that never waits. The functions
 * keep no state between calls. A failed keep-alive option is ignored, while listener and send
 * errors are handed back to the caller.
 */
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "companions/tpkt/os.h"

namespace tpkt::os {

namespace {
// Unanswered probes before the connection counts as lost (Windows has 10, fixed).
constexpr int kKeepAliveProbes = 5;
// Descriptors the rest of the process needs beside the connections: the lanes' own, the
// store, its journal, log files, libraries.
constexpr rlim_t kReservedFiles = 128;
}  // namespace

void SetLastErrorCode(int code) { errno = code; }

std::string ModuleFile() {
  Dl_info info{};
  // dladdr looks up the loaded file containing this function's own address, so the result is the
  // library and not the program that loaded it; a failed lookup gives an empty string.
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
  // With idle_s 60 and interval_s 10, a silent peer is given up after about 60 + 5 * 10 = 110
  // seconds.
  socket.set_option(Count(kKeepAliveProbes), ignored);
}

int FitOpenFiles(int connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return connections;
  const rlim_t wanted = static_cast<rlim_t>(connections) + kReservedFiles;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    // For 1000 connections wanted is 1128. A soft limit of 1024 under a hard limit of 4096 rises
    // to 1128 and the result is 1000; with a hard limit of 1024 it is 1024 - 128 = 896.
    raised.rlim_cur =
        limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted ? wanted : limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return connections;
  return limit.rlim_cur > kReservedFiles ? static_cast<int>(limit.rlim_cur - kReservedFiles) : 1;
}

size_t SendNow(asio::ip::tcp::socket::native_handle_type socket, const void* first,
               size_t first_size, const void* second, size_t second_size, std::error_code& error) {
  iovec parts[2] = {{const_cast<void*>(first), first_size},
                    {const_cast<void*>(second), second_size}};
  msghdr message{};
  message.msg_iov = first_size ? parts : parts + 1;
  message.msg_iovlen = first_size ? 2 : 1;
  for (;;) {
    const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<size_t>(sent);
    if (errno == EINTR) continue;
    // A full socket leaves error untouched, so 0 with no error means "try later"; the caller must
    // pass error in cleared.
    if (errno != EAGAIN && errno != EWOULDBLOCK) error.assign(errno, std::system_category());
    return 0;
  }
}

}  // namespace tpkt::os
