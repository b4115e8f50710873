/*
 * Implements the test sockets on POSIX calls, where a handle is a file descriptor and -1 means
 * none. Connect and the Listener constructor both start from NewSocket and take their addresses
 * from Loopback; connected and accepted descriptors then belong to a Socket, which closes them.
 * NewSocket's result is not tested separately: on -1 the bind or connect that follows fails as
 * well, and the caller gets an invalid object.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "companions/tpkt/testing/test_net.h"

namespace testnet {

namespace {

constexpr int kReceiveLimitSeconds = 30;

sockaddr_in Loopback(const std::string& address, uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  return where;
}

// Small writes go out at once instead of waiting for earlier data to be acknowledged, which would
// add delays to short request and reply exchanges.
void NoDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int NewSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // The second field is microseconds. A recv that runs past the limit returns -1, not 0, so a
  // time-out is not mistaken for the end of the stream.
  timeval limit{kReceiveLimitSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  NoDelay(fd);
  return fd;
}

}  // namespace

Socket Socket::Connect(uint16_t port, const std::string& source) {
  Socket socket(NewSocket());
  if (!source.empty()) {
    sockaddr_in local = Loopback(source, 0);
    // Returning an empty Socket destroys the local one, which closes the descriptor.
    if (bind(socket.handle_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return {};
  }
  sockaddr_in peer = Loopback("127.0.0.1", port);
  if (connect(socket.handle_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) return {};
  return socket;
}

long Socket::SendSome(const char* data, size_t size) {
  // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE and end the test
  // process; with it the call just returns -1.
  return static_cast<long>(::send(static_cast<int>(handle_), data, size, MSG_NOSIGNAL));
}

long Socket::ReceiveSome(char* data, size_t size) {
  return static_cast<long>(::recv(static_cast<int>(handle_), data, size, 0));
}

// Must run right after the failed call, since a later system call may overwrite errno.
bool Socket::LastWasReset() { return errno == ECONNRESET; }

void Socket::SetReceiveBuffer(int bytes) {
  setsockopt(handle_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void Socket::Reset() {
  // Linger switched on with zero seconds makes close drop unsent data and send a reset.
  linger abort{1, 0};
  setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Close();
}

void Socket::Close() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Listener::Listener(uint16_t port) : handle_(NewSocket()) {
  sockaddr_in local = Loopback("127.0.0.1", port);
  socklen_t length = sizeof local;
  // With port 0 the system picks the port at bind, so getsockname has to come after it to learn
  // the number. On failure port_ stays 0.
  if (bind(handle_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      listen(handle_, SOMAXCONN) != 0 ||
      getsockname(handle_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    Close();
    return;
  }
  port_ = ntohs(local.sin_port);
}

Listener::~Listener() { Close(); }

Socket Listener::Accept() {
  int fd = ::accept(static_cast<int>(handle_), nullptr, nullptr);
  if (fd < 0) return {};
  NoDelay(fd);
  return Socket(fd);
}

void Listener::Close() {
  if (handle_ == -1) return;
  // shutdown wakes a thread blocked in accept; close alone does not on Linux.
  ::shutdown(static_cast<int>(handle_), SHUT_RDWR);
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

int AddressInUseCode() { return EADDRINUSE; }

void RaiseDescriptorLimit(size_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  // The soft limit can go no higher than the hard one: wanted 10000 with a hard limit of 4096
  // gives 4096.
  limit.rlim_cur = wanted < limit.rlim_max ? wanted : limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace testnet
