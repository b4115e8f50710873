#pragma once
// One client connection: reads and cuts its messages, queues its answers, and makes its
// callbacks. Everything of one client runs on the one thread of its lane, so its callbacks
// never overlap and come in order: connect, data..., disconnect.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "companions/tpkt/framing.h"
#include "companions/tpkt/tpkt_api.h"

namespace tpkt {

struct Callbacks {
  tpkt_api::NotifyProc notify;
  tpkt_api::DataProc data;
  tpkt_api::ConnectProc connect;
  tpkt_api::DisconnectProc disconnect;
};

class Server;

class Session : public std::enable_shared_from_this<Session> {
 public:
  struct Identity {
    int32_t client;
    std::string address;
    int32_t tag;
  };

  Session(Server& server, Identity identity, asio::ip::tcp::socket socket);

  // Delivers the connect callback, then starts reading; the server calls it once.
  void Begin();
  // Closes the connection and delivers the disconnect callback, later, on the lane.
  void Close(const char* reason, int code);
  // Copies one message into the send queue; a client whose queue is full is disconnected.
  std::error_code Send(const void* data, size_t size);

  const std::string& Address() const { return identity_.address; }

 private:
  void Connect();
  void Read();
  void OnRead(std::error_code error, size_t received);
  void Deliver(const uint8_t* data, size_t size);
  // Writes out the queue, then ends the write turn that Send began.
  void StartWrite();
  bool TakeQueued();
  void WriteRest(size_t written);
  void Written();
  void Finish(const char* reason, int code);
  std::vector<uint8_t> Frame(const void* data, size_t size) const;

  Server& server_;
  const Identity identity_;
  asio::io_context::executor_type lane_;
  asio::ip::tcp::socket socket_;
  FrameReader reader_;
  std::atomic<bool> closing_{false};
  bool finished_ = false;  // lane only

  // The send queue, filled by any thread, written out on the lane.
  std::mutex send_mutex_;
  std::vector<std::vector<uint8_t>> queued_;
  size_t queued_bytes_ = 0;  // including those being written
  bool writing_ = false;
  bool closed_ = false;
  // Being written (lane only).
  std::vector<std::vector<uint8_t>> in_flight_;
  std::vector<asio::const_buffer> gather_;
  size_t in_flight_bytes_ = 0;
};

}  // namespace tpkt
