#pragma once
// A client of the service: reads and writes blocks of its data store over one connection.
// Every request goes in the outer envelope of the client's type; the block of a write and of
// a read answer travels in the data envelope of the type the caller names.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/connection.h"
#include "protocol/layout.h"

namespace vx {
class EnvelopeEngine;
}

namespace client {

struct ClientSettings {
  std::string host = "127.0.0.1";
  uint16_t port = 35000;
  // The service opens a client's requests as its tag + 5000; the tag is the client's class in
  // the transport's settings on the server.
  int32_t outer_type = layout::kOuterEnvelopeBase;
  uint32_t timeout_ms = 5000;  // for connecting, and for each answer
};

// Where an exchange failed.
enum class Failure {
  kNone,
  kConnect,    // no connection to the service
  kTimeout,    // no answer in time: the service sends none for a request it rejects
  kTransport,  // the connection broke or carried a malformed frame
  kSeal,       // this side could not make an envelope
  kOpen,       // this side could not open an envelope of the answer
  kBadAnswer,  // the answer does not fit the request
  kService,    // the service answered with a non-zero store or envelope result
};

struct Outcome {
  Failure failure = Failure::kNone;
  std::string message;  // one line, empty on success
  uint16_t store_result = 0;
  uint16_t envelope_result = 0;
  std::vector<uint8_t> data;  // a read's plain block
  bool ok() const { return failure == Failure::kNone; }
};

class Client {
 public:
  // The engine may be shared by several clients: its calls are safe from several threads.
  Client(ClientSettings settings, std::shared_ptr<vx::EnvelopeEngine> engine);

  // Read and Write connect first when there is no connection, and give up the connection
  // after a time-out or a broken exchange, so that the next call starts afresh.
  Outcome Connect();
  Outcome Read(uint8_t data_type, uint16_t offset, uint16_t length);
  Outcome Write(uint8_t data_type, uint16_t offset, std::span<const uint8_t> block);
  void Disconnect() { connection_.Close(); }
  // After an exchange: a line about the service's clock when it is far from this machine's
  // (the answer's time made tells it), else empty.
  const std::string& ClockWarning() const { return clock_warning_; }

 private:
  // Sends the plain request in its outer envelope; on success *answer is the opened answer.
  Outcome Exchange(std::span<const uint8_t> request, std::vector<uint8_t>* answer);
  std::string Peer() const;

  ClientSettings settings_;
  std::shared_ptr<vx::EnvelopeEngine> engine_;
  Connection connection_;
  std::vector<uint8_t> sealed_;  // reused for every message
  std::vector<uint8_t> received_;
  std::string clock_warning_;
};

}  // namespace client
