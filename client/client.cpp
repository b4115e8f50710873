#include "client/client.h"

#include "abi/qk.h"
#include "client/envelope.h"
#include "client/protocol.h"
#include "client/result_text.h"
#include "client/tpkt.h"
#include "companions/vx/envelope_engine.h"

namespace client {
namespace {

// The failures of several tries in one line. Two appends: GCC 12 at -O3 warns of an
// overlapping copy in "; " + std::string.
void Join(std::string* tried, const std::string& text) {
  if (!tried->empty()) *tried += "; ";
  *tried += text;
}

Outcome Fail(Failure failure, std::string message) {
  Outcome outcome;
  outcome.failure = failure;
  outcome.message = std::move(message);
  return outcome;
}

std::string EnvelopeFailure(const char* action, int32_t type, int32_t code) {
  return std::string("cannot ") + action + " (envelope type " + std::to_string(type) +
         "): " + EnvelopeResultText(code) + " (code " + std::to_string(code) + ")";
}

// A line when the answer was made further from this machine's clock than half of what the
// type allows on that side: past it, requests begin to be refused.
std::string ClockNote(const vx::EnvelopeEngine& engine, int32_t type,
                      std::span<const uint8_t> answer, bool opened) {
  int64_t made = 0, window = 0, ahead = 0;
  if (!vx::EnvelopeEngine::TimeMade(answer, &made) || !engine.TimeRules(type, &window, &ahead)) {
    return "";
  }
  // Positive means the service's clock is ahead. The answer's travel time counts against it: made
  // 4000 ms ahead and 10 ms on the way, it shows as 3990.
  const int64_t apart = made - engine.Now();
  // An answer that did not open may not be an envelope at all: only a header of ours, dated
  // within a day, says something about the service's clock.
  constexpr int64_t kDayMs = 86400000;
  if (!opened && (answer[0] != 1 || (answer[1] != 1 && answer[1] != 2) || answer[2] != 0 ||
                  answer[3] != 0 || apart > kDayMs || apart < -kDayMs)) {
    return "";
  }
  // An opened answer warns past half the limit, an unopened one past the whole, where the clocks
  // could explain the refusal. With limits of 5000 ahead and 120000 behind, an opened answer 4000
  // ahead warns (over 2500) and one 3000 behind does not (under 60000).
  const bool far =
      apart > 0 ? apart > (opened ? ahead / 2 : ahead) : -apart > (opened ? window / 2 : window);
  if (!far) return "";
  const int64_t ms = apart < 0 ? -apart : apart;
  return "the service's clock is " + std::to_string(ms) + " ms " +
         (apart > 0 ? "ahead of" : "behind") + " this machine's; envelopes are refused beyond " +
         std::to_string(window) + " ms behind or " + std::to_string(ahead) +
         " ms ahead: set both clocks right (NTP)";
}

// The answer's codes, and a failure when either is non-zero.
Outcome ServiceCodes(uint16_t store_result, uint16_t envelope_result) {
  Outcome outcome;
  outcome.store_result = store_result;
  outcome.envelope_result = envelope_result;
  std::string text;
  if (store_result != 0) {
    text = "store result " + std::to_string(store_result) + ": " + StoreResultText(store_result);
  }
  if (envelope_result != 0) {
    if (!text.empty()) text += "; ";
    text += "envelope result " + std::to_string(envelope_result) + ": " +
            EnvelopeResultText(envelope_result);
  }
  if (!text.empty()) {
    outcome.failure = Failure::kService;
    outcome.message = "the service answered " + text;
  }
  return outcome;
}

// Whether the request may go to the next address after this failure. A write goes again only
// when it is certain that it was not carried out: no connection, or a service that does not
// lead. After a time-out or a lost connection it may have been, and a second copy at another
// service could land after a newer write there.
bool MayTryNext(const Outcome& outcome, bool is_write) {
  switch (outcome.failure) {
    case Failure::kConnect: return true;
    case Failure::kService: return outcome.store_result == qk_api::kNotLeader;
    case Failure::kTimeout:
    case Failure::kTransport: return !is_write;
    default: return false;
  }
}

constexpr char kConnectPrefix[] = "cannot connect to ";

}  // namespace

std::vector<ServiceAddress> ClientSettings::Addresses() const {
  if (!addresses.empty()) return addresses;
  return {ServiceAddress{host, port, false}};
}

Client::Client(ClientSettings settings, std::shared_ptr<vx::EnvelopeEngine> engine)
    : settings_(std::move(settings)),
      engine_(std::move(engine)),
      addresses_(settings_.Addresses()),
      current_(settings_.first_address % addresses_.size()) {}

Outcome Client::ConnectHere() {
  const ServiceAddress& address = addresses_[current_];
  // One host given as always goes to the connection's own words unchanged.
  IoResult result =
      connection_.Connect(address.host, address.port, settings_.timeout_ms,
                          settings_.addresses.empty() ? std::string() : address.Shown());
  return result.ok() ? Outcome{} : Fail(Failure::kConnect, result.text);
}

uint32_t Client::Attempts() const {
  return settings_.attempts != 0 ? settings_.attempts : static_cast<uint32_t>(addresses_.size());
}

Outcome Client::Connect() {
  std::string tried;
  for (uint32_t attempt = 1;; ++attempt) {
    Outcome outcome = ConnectHere();
    if (outcome.ok()) return outcome;
    std::string text = outcome.message;
    if (attempt > 1 && text.rfind(kConnectPrefix, 0) == 0) text.erase(0, sizeof kConnectPrefix - 1);
    Join(&tried, text);
    if (attempt >= Attempts()) {
      outcome.message = tried;
      return outcome;
    }
    current_ = (current_ + 1) % addresses_.size();
  }
}

template <typename Finish>
Outcome Client::Perform(std::span<const uint8_t> request, bool is_write, Finish finish) {
  const uint32_t attempts = Attempts();
  std::string tried;  // the failures so far, joined
  Failure previous = Failure::kNone;
  for (uint32_t attempt = 1;; ++attempt) {
    std::vector<uint8_t> answer;
    Outcome outcome = Exchange(request, &answer);
    if (outcome.ok()) outcome = finish(answer);
    if (outcome.ok()) return outcome;
    // A code names no address: with several tries, each says where it came from.
    std::string text = outcome.message;
    if (outcome.failure == Failure::kService && (attempt > 1 || addresses_.size() > 1)) {
      text = Peer() + ": " + text;
    }
    if (previous == Failure::kConnect && outcome.failure == Failure::kConnect &&
        text.rfind(kConnectPrefix, 0) == 0) {
      text.erase(0, sizeof kConnectPrefix - 1);
    }
    Join(&tried, text);
    previous = outcome.failure;
    if (attempt >= attempts || !MayTryNext(outcome, is_write)) {
      outcome.message = tried;
      return outcome;
    }
    connection_.Close();
    current_ = (current_ + 1) % addresses_.size();
  }
}

Outcome Client::Exchange(std::span<const uint8_t> request, std::vector<uint8_t>* answer) {
  clock_warning_.clear();
  const int32_t type = settings_.outer_type;
  int32_t code = EnvelopeTransform(*engine_, type, kEncode, request, &sealed_);
  if (code != 0) return Fail(Failure::kSeal, EnvelopeFailure("make the request", type, code));
  if (!tpkt::IsValidPayloadSize(sealed_.size())) {
    return Fail(Failure::kSeal, "the request takes " + std::to_string(sealed_.size()) +
                                    " bytes in its envelope, more than one message carries");
  }
  if (!connection_.IsOpen()) {
    Outcome connected = ConnectHere();
    if (!connected.ok()) return connected;
  }
  IoResult io = connection_.Send(sealed_, settings_.timeout_ms);
  if (io.ok()) io = connection_.Receive(&received_, settings_.timeout_ms);
  if (io.status == IoStatus::kTimedOut) {
    return Fail(Failure::kTimeout,
                "no answer from " + Peer() + " within " + std::to_string(settings_.timeout_ms) +
                    " ms (the service does not answer a request it cannot open or rejects: "
                    "check the envelope types and keys)");
  }
  if (!io.ok()) return Fail(Failure::kTransport, "connection to " + Peer() + ": " + io.text);
  code = EnvelopeTransform(*engine_, type, kDecode, received_, answer);
  clock_warning_ = ClockNote(*engine_, type, received_, code == 0);
  if (code != 0) return Fail(Failure::kOpen, EnvelopeFailure("open the answer", type, code));
  return {};
}

Outcome Client::Read(uint8_t data_type, uint16_t offset, uint16_t length) {
  return Perform(
      MakeReadRequest(data_type, offset, length), false,
      [&](std::span<const uint8_t> answer) { return FinishRead(answer, data_type, length); });
}

Outcome Client::FinishRead(std::span<const uint8_t> answer, uint8_t data_type, uint16_t length) {
  ReadAnswer parsed;
  std::string wrong = ParseReadAnswer(answer, data_type, &parsed);
  if (!wrong.empty()) return Fail(Failure::kBadAnswer, "malformed answer: " + wrong);
  Outcome outcome = ServiceCodes(parsed.store_result, parsed.envelope_result);
  // A read of nothing is answered without a block; one that comes anyway must open to nothing.
  if (!outcome.ok() || (length == 0 && parsed.sealed_data.empty())) return outcome;
  const int32_t code =
      EnvelopeTransform(*engine_, data_type, kDecode, parsed.sealed_data, &outcome.data);
  if (code != 0) return Fail(Failure::kOpen, EnvelopeFailure("open the block", data_type, code));
  if (outcome.data.size() != length) {
    return Fail(Failure::kBadAnswer, "malformed answer: a block of " +
                                         std::to_string(outcome.data.size()) +
                                         " bytes for a read of " + std::to_string(length));
  }
  return outcome;
}

Outcome Client::Write(uint8_t data_type, uint16_t offset, std::span<const uint8_t> block) {
  std::vector<uint8_t> sealed_block;
  const int32_t code = EnvelopeTransform(*engine_, data_type, kEncode, block, &sealed_block);
  if (code != 0) return Fail(Failure::kSeal, EnvelopeFailure("make the block", data_type, code));
  return Perform(MakeWriteRequest(data_type, offset, sealed_block), true,
                 [](std::span<const uint8_t> answer) {
                   WriteAnswer parsed;
                   std::string wrong = ParseWriteAnswer(answer, &parsed);
                   if (!wrong.empty())
                     return Fail(Failure::kBadAnswer, "malformed answer: " + wrong);
                   return ServiceCodes(parsed.store_result, parsed.envelope_result);
                 });
}

}  // namespace client
