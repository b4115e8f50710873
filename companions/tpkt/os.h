#pragma once
// The few things the library does differently per operating system (os_win32.cpp,
// os_posix.cpp).
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <string>
#include <system_error>

namespace tpkt::os {

// The code that GetLastError (errno on POSIX) gives the caller after a failed entry point.
void SetLastErrorCode(int code);
// Full path of the library file that holds this code.
std::string ModuleFile();
// Before bind. Windows: the port must not be shared with another socket (a plain bind there
// may take over a port in use). POSIX: a restarted server may bind past TIME_WAIT.
std::error_code PrepareListener(asio::ip::tcp::acceptor& acceptor);
// Keep-alive probes after idle_s seconds of silence, then every interval_s seconds, so that
// a peer that vanished without closing is found.
void SetKeepAlive(asio::ip::tcp::socket& socket, int idle_s, int interval_s);
// How many connections the process can hold open, at most `connections`: POSIX raises the
// open-file limit as far as it may for them; Windows has no such limit for sockets.
int FitOpenFiles(int connections);
// Sends what the socket takes at once of `first` and then `second`, without waiting and
// without a signal for a connection the peer has closed; the bytes taken (0 when the socket
// has no room). The socket is non-blocking already.
size_t SendNow(asio::ip::tcp::socket::native_handle_type socket, const void* first,
               size_t first_size, const void* second, size_t second_size, std::error_code& error);

}  // namespace tpkt::os
