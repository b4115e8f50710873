/*
 * Implements the test sockets on Winsock, keeping each SOCKET as an intptr_t with -1 for none.
 * NewSocket starts Winsock on first use, and Connect and the Listener constructor both call it
 * before any other socket function, so nobody has to initialise the library by hand. Error codes
 * come from WSAGetLastError, not errno.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "companions/tpkt/testing/test_net.h"

namespace testnet {

namespace {

// SO_RCVTIMEO takes a DWORD of milliseconds on Windows, not a timeval.
constexpr DWORD kReceiveLimitMs = 30000;

struct Startup {
  Startup() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};

// INVALID_SOCKET has all bits set, so -1 converts to it and a call on a closed handle fails with
// an error instead of reaching another socket.
SOCKET Native(intptr_t handle) { return static_cast<SOCKET>(handle); }

sockaddr_in Loopback(const std::string& address, uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  return where;
}

void NoDelay(SOCKET s) {
  BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

intptr_t NewSocket() {
  // A local static is constructed once, even when several threads open their first socket
  // together.
  static Startup startup;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  DWORD limit = kReceiveLimitMs;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  NoDelay(s);
  return static_cast<intptr_t>(s);
}

}  // namespace

Socket Socket::Connect(uint16_t port, const std::string& source) {
  Socket socket(NewSocket());
  if (!source.empty()) {
    sockaddr_in local = Loopback(source, 0);
    // Port 0 leaves the choice of local port to the system, so just the source address is fixed.
    if (bind(Native(socket.handle_), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return {};
    }
  }
  sockaddr_in peer = Loopback("127.0.0.1", port);
  if (connect(Native(socket.handle_), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    return {};
  }
  return socket;
}

long Socket::SendSome(const char* data, size_t size) {
  // SOCKET_ERROR is -1, so a failure comes back negative as the callers expect.
  return ::send(Native(handle_), data, static_cast<int>(size), 0);
}

long Socket::ReceiveSome(char* data, size_t size) {
  return ::recv(Native(handle_), data, static_cast<int>(size), 0);
}

// The code is kept per thread and must be read before the next Winsock call replaces it.
bool Socket::LastWasReset() { return WSAGetLastError() == WSAECONNRESET; }

void Socket::SetReceiveBuffer(int bytes) {
  setsockopt(Native(handle_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
             sizeof bytes);
}

void Socket::Reset() {
  // Linger on with a zero time-out turns closesocket into an abortive close: unsent data is
  // discarded and the peer sees a reset.
  linger abort{1, 0};
  setsockopt(Native(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
             sizeof abort);
  Close();
}

void Socket::Close() {
  if (handle_ != -1) closesocket(Native(handle_));
  // Lets the destructor run after an explicit Close without closing a handle value that the system
  // may have given out again.
  handle_ = -1;
}

Listener::Listener(uint16_t port) : handle_(NewSocket()) {
  sockaddr_in local = Loopback("127.0.0.1", port);
  int length = sizeof local;
  if (bind(Native(handle_), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      listen(Native(handle_), SOMAXCONN) != 0 ||
      getsockname(Native(handle_), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    Close();
    return;
  }
  // Read back in network byte order; this is the real port even when 0 was asked for.
  port_ = ntohs(local.sin_port);
}

Listener::~Listener() { Close(); }

Socket Listener::Accept() {
  SOCKET s = ::accept(Native(handle_), nullptr, nullptr);
  if (s == INVALID_SOCKET) return {};
  NoDelay(s);
  return Socket(static_cast<intptr_t>(s));
}

void Listener::Close() {
  // On Windows closesocket by itself makes an accept blocked in another thread return with an
  // error, so no shutdown comes first.
  if (handle_ != -1) closesocket(Native(handle_));
  handle_ = -1;
}

int AddressInUseCode() { return WSAEADDRINUSE; }

void RaiseDescriptorLimit(size_t) {}  // no per-process socket limit to raise

}  // namespace testnet
