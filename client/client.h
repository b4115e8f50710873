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
#include "client/service_address.h"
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
  // The services of a group, tried in order instead of host and port when not empty.
  std::vector<ServiceAddress> addresses;
  size_t first_address = 0;  // where a new client starts in addresses
  // Tries in all for one request, over the addresses in turn; 0: one for each address.
  uint32_t attempts = 0;
  // host and port, or the addresses.
  std::vector<ServiceAddress> Addresses() const;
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
  // With several addresses a request moves on to the next one when its service is not
  // reached or says that it does not lead its group, and a read also after a time-out or a
  // lost connection: a write then may have been carried out, and is not sent again. A client
  // keeps to the address that last answered. The message of a failure names every try.
  Outcome Connect();
  Outcome Read(uint8_t data_type, uint16_t offset, uint16_t length);
  Outcome Write(uint8_t data_type, uint16_t offset, std::span<const uint8_t> block);
  void Disconnect() { connection_.Close(); }
  // The address of the service that gave the last answer.
  std::string AnsweredBy() const { return addresses_[current_].Shown(); }
  // After an exchange: a line about the service's clock when it is far from this machine's
  // (the answer's time made tells it), else empty.
  const std::string& ClockWarning() const { return clock_warning_; }

 private:
  // Sends the plain request in its outer envelope to the current address; on success *answer
  // is the opened answer.
  Outcome Exchange(std::span<const uint8_t> request, std::vector<uint8_t>* answer);
  // Exchange, then finish on the answer, at one address after another as the rules allow.
  template <typename Finish>
  Outcome Perform(std::span<const uint8_t> request, bool is_write, Finish finish);
  Outcome ConnectHere();  // to the current address
  uint32_t Attempts() const;
  Outcome FinishRead(std::span<const uint8_t> answer, uint8_t data_type, uint16_t length);
  std::string Peer() const { return addresses_[current_].Shown(); }

  ClientSettings settings_;
  std::shared_ptr<vx::EnvelopeEngine> engine_;
  std::vector<ServiceAddress> addresses_;
  size_t current_ = 0;
  Connection connection_;
  std::vector<uint8_t> sealed_;  // reused for every message
  std::vector<uint8_t> received_;
  std::string clock_warning_;
};

}  // namespace client
