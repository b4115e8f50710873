#pragma once
// One client connection: reads and cuts its messages, queues its answers, and makes its
// callbacks. Everything of one client runs on the one thread of its lane, so its callbacks
// never overlap and come in order: connect, data..., disconnect.
//
// Flow control: a client that has MaxUnanswered messages handed out without an answer, or
// half its send queue waiting, is not read further until an answer goes out or the queue
// drains; its TCP window fills and it waits. It is never disconnected for being ahead. A
// message the service drops unanswered is released, which frees its place as an answer does.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "abi/tpkt.h"
#include "companions/tpkt/framing.h"
#include "platform/mutex.h"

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
  // Sends one message as the answer to the oldest unanswered one: at once from the calling
  // thread while nothing waits to be written, through the send queue otherwise (copied); a
  // client whose queue is full is disconnected.
  std::error_code Send(const void* data, size_t size);
  // The oldest unanswered message will get no answer: its place is free at once, as if
  // answered, and a client paused for it is read on; at most kReleasesPerSecond a second, so
  // that a flood of messages the service refuses is not read at full speed.
  std::error_code Release();
  static constexpr int kReleasesPerSecond = 256;

  const std::string& Address() const { return identity_.address; }

 private:
  using Clock = std::chrono::steady_clock;

  void Connect();
  void Read();
  void OnRead(std::error_code error, size_t received);
  // Hands out what has been received, then reads on unless the client is to wait.
  void Pump(size_t received);
  void Deliver(const uint8_t* data, size_t size);
  // Whether reading must wait for answers or for the queue to drain.
  bool SaturatedLocked() const REQUIRES(send_mutex_);
  bool Saturated();
  // Pauses reading when saturated; false when reading may go on.
  bool PauseWhenSaturated();
  // After an answer or a drained queue: true when a paused client may be read again.
  bool UnpauseLocked() REQUIRES(send_mutex_);
  void Resume();
  // One message fewer waits for its answer.
  void Answered() REQUIRES(send_mutex_);
  // The one timer of the session serves the first-message, message and stall deadlines.
  void ArmAt(Clock::time_point due);
  void OnTimer(std::error_code error);
  // The write turn that Send took: sends from the calling thread, queues what is left.
  std::error_code SendDirect(const uint8_t* header, size_t header_size, const void* data,
                             size_t size);
  // Writes out the queue, then ends the write turn that Send began.
  void StartWrite();
  bool TakeQueued();
  void WriteRest(size_t written);
  void Written();
  void Finish(const char* reason, int code);

  Server& server_;
  const Identity identity_;
  asio::io_context::executor_type lane_;
  asio::ip::tcp::socket socket_;
  FrameReader reader_;
  const bool raw_;
  std::atomic<bool> closing_{false};
  bool finished_ = false;  // lane only

  // Deadlines (lane only).
  asio::steady_timer timer_;
  Clock::time_point timer_due_ = Clock::time_point::max();
  Clock::time_point connected_at_;
  bool delivered_any_ = false;
  bool partial_ = false;  // part of a message waits for the rest since partial_since_
  Clock::time_point partial_since_;
  Clock::time_point paused_at_;

  // The send queue, filled by any thread, written out on the lane. The write turn
  // (writing_) belongs to the lane, or while sending_ to the one sender that found it free.
  TMutex send_mutex_;
  std::condition_variable sent_;  // sending_ has become false
  std::vector<std::vector<uint8_t>> queued_ GUARDED_BY(send_mutex_);
  size_t queued_bytes_ GUARDED_BY(send_mutex_) = 0;  // including those being written
  bool writing_ GUARDED_BY(send_mutex_) = false;
  bool sending_ GUARDED_BY(send_mutex_) = false;
  bool closed_ GUARDED_BY(send_mutex_) = false;
  int unanswered_ GUARDED_BY(send_mutex_) = 0;  // messages handed out minus answers queued
  // Releases in the second that began at release_second_.
  Clock::time_point release_second_ GUARDED_BY(send_mutex_);
  int releases_ GUARDED_BY(send_mutex_) = 0;
  bool paused_ GUARDED_BY(send_mutex_) = false;
  // A paused client is read one more message then.
  Clock::time_point stall_due_ GUARDED_BY(send_mutex_);
  // Being written (lane only).
  std::vector<std::vector<uint8_t>> in_flight_;
  std::vector<asio::const_buffer> gather_;
  size_t in_flight_bytes_ = 0;
};

}  // namespace tpkt
