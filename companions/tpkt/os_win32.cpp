// Asio first: it brings winsock2.h, which must come before windows.h.
#include "companions/tpkt/os.h"

// clang-format off
#include <mstcpip.h>
#include <windows.h>
// clang-format on

namespace tpkt::os {

void SetLastErrorCode(int code) { ::SetLastError(static_cast<DWORD>(code)); }

std::string ModuleFile() {
  HMODULE module = nullptr;
  GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCSTR>(&ModuleFile), &module);
  char path[MAX_PATH + 1] = {};
  DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
  return std::string(path, length);
}

std::error_code PrepareListener(asio::ip::tcp::acceptor& acceptor) {
  using Exclusive = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  std::error_code error;
  acceptor.set_option(Exclusive(true), error);
  return error;
}

void SetKeepAlive(asio::ip::tcp::socket& socket, int idle_s, int interval_s) {
  std::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  tcp_keepalive values{1, static_cast<ULONG>(idle_s) * 1000, static_cast<ULONG>(interval_s) * 1000};
  DWORD returned = 0;
  WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
           &returned, nullptr, nullptr);
}

int FitOpenFiles(int connections) { return connections; }

size_t SendNow(asio::ip::tcp::socket::native_handle_type socket, const void* first,
               size_t first_size, const void* second, size_t second_size, std::error_code& error) {
  // Without an overlapped structure the call is synchronous: beside the lane's pending
  // overlapped receive, on a non-blocking socket, it takes what fits and returns.
  WSABUF parts[2] = {
      {static_cast<ULONG>(first_size), static_cast<CHAR*>(const_cast<void*>(first))},
      {static_cast<ULONG>(second_size), static_cast<CHAR*>(const_cast<void*>(second))}};
  DWORD sent = 0;
  const DWORD count = first_size ? 2 : 1;
  if (::WSASend(socket, first_size ? parts : parts + 1, count, &sent, 0, nullptr, nullptr) == 0) {
    return sent;
  }
  const int code = ::WSAGetLastError();
  if (code != WSAEWOULDBLOCK) error.assign(code, std::system_category());
  return 0;
}

}  // namespace tpkt::os
