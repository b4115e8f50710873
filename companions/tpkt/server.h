#pragma once
// One listening server of the library: its I/O threads, its listener and its clients.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "companions/tpkt/options.h"
#include "companions/tpkt/session.h"
#include "companions/tpkt/settings.h"
#include "platform/mutex.h"

namespace tpkt {

class Server {
 public:
  Server(int32_t handle, const Callbacks& callbacks, Options options, Settings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts the I/O threads.
  std::error_code Start(uint16_t port);
  // Closes everything, delivers the outstanding disconnect callbacks and returns once no
  // callback of this server runs any more.
  void Stop();
  // True on one of this server's own threads, where Stop could never finish.
  bool OnOwnThread() const;

  std::error_code Disconnect(int32_t client);
  std::error_code Send(int32_t client, const void* data, size_t size);
  // One message of the client handed out will get no answer.
  std::error_code Release(int32_t client);
  // To every client, or to those connected from *address; result: how many took it.
  int32_t SendToEach(const std::string* address, const void* data, size_t size);
  // Whether a message of this size can be sent at all.
  std::error_code CheckMessage(const void* data, int64_t size) const;

  // For the sessions.
  int32_t Handle() const { return handle_; }
  const Callbacks& GetCallbacks() const { return callbacks_; }
  const Options& GetOptions() const { return options_; }
  const Settings& GetSettings() const { return settings_; }
  void Forget(int32_t client);
  // Messages handed out to the callback and not answered yet, over every client.
  std::atomic<int>& Awaiting() { return awaiting_; }

 private:
  // One I/O thread with an io_context of its own. A client lives on one lane for its whole
  // life, so its handlers never overlap and never change threads.
  struct Lane {
    Lane() : io(1), work(asio::make_work_guard(io)) {}
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
  };

  static std::vector<std::unique_ptr<Lane>> MakeLanes(int count);
  void Accept();
  void OnAccept(std::error_code error, asio::ip::tcp::socket socket);
  void Admit(asio::ip::tcp::socket socket);
  // Makes the session under the table lock; the notice of a refusal otherwise.
  int32_t Open(asio::ip::tcp::socket& socket, std::string address) EXCLUDES(mutex_);
  void Notify(int32_t notice, int32_t value);
  int32_t NextClientId() REQUIRES(mutex_);
  std::shared_ptr<Session> Find(int32_t client);
  static void RunIo(asio::io_context& io);

  const int32_t handle_;
  const Callbacks callbacks_;
  const Options options_;
  const Settings settings_;

  std::vector<std::unique_ptr<Lane>> lanes_;
  size_t next_lane_ = 0;  // listener's lane only
  // The listener and its retry timer live on the first lane.
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retry_;

  // Guards the client table; every send reads it, so readers share the lock.
  TSharedMutex mutex_;
  std::unordered_map<int32_t, std::shared_ptr<Session>> sessions_ GUARDED_BY(mutex_);
  // Addresses with a session only.
  std::unordered_map<std::string, int> per_address_ GUARDED_BY(mutex_);
  // The setting, or less where the open-file limit is lower; set by Start before any accept.
  int max_connections_;
  int32_t last_client_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::atomic<int> awaiting_{0};
};

}  // namespace tpkt
