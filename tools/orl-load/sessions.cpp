#include "tools/orl-load/sessions.h"

#include <vector>

#include "client/envelope.h"
#include "protocol/layout.h"
#include "tools/orl-load/raw_frames.h"

namespace load {
namespace {

constexpr uint16_t kSmall = 16;
constexpr uint16_t kLarge = static_cast<uint16_t>(layout::kBlockSize);

// The bytes run 1, 8, 15 and so on, wrapping at 256: index 36 gives 253 and index 37 gives 4.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return bytes;
}

// Passes the client's message on as the result, so it relies on that message being empty on
// success.
class EnvelopedSession : public Session {
 public:
  EnvelopedSession(const client::ClientSettings& settings,
                   std::shared_ptr<vx::EnvelopeEngine> engine, uint8_t data_type)
      : client_(settings, std::move(engine)), data_type_(data_type), block_(Pattern(kLarge)) {}

  std::string Connect() override { return client_.Connect().message; }

  std::string Do(Op op, uint16_t offset) override {
    switch (op) {
      case Op::kRead16: return client_.Read(data_type_, offset, kSmall).message;
      case Op::kRead4k: return client_.Read(data_type_, offset, kLarge).message;
      case Op::kWrite16: return Write(offset, kSmall);
      case Op::kWrite4k: return Write(offset, kLarge);
    }
    // Reached only by a value outside the enumerators, since every case above returns.
    return "unknown operation";
  }

 private:
  std::string Write(uint16_t offset, uint16_t size) {
    // Both write sizes are taken from the front of the same block, so size must not exceed kLarge.
    return client_.Write(data_type_, offset, std::span(block_).first(size)).message;
  }

  client::Client client_;
  uint8_t data_type_;
  std::vector<uint8_t> block_;
};

class RawSession : public Session {
 public:
  explicit RawSession(const client::ClientSettings& settings)
      : settings_(settings),
        address_(settings.Addresses()[settings.first_address % settings.Addresses().size()]),
        read_(raw_frames::Payload(raw_frames::kReadRequest)),
        write_(Pattern(raw_frames::Payload(raw_frames::kWriteRequest))) {}

  std::string Connect() override {
    return connection_.Connect(address_.host, address_.port, settings_.timeout_ms).text;
  }

  std::string Do(Op op, uint16_t) override {
    switch (op) {
      case Op::kRead4k: return Exchange(read_, raw_frames::kReadAnswer);
      case Op::kWrite4k: return Exchange(write_, raw_frames::kWriteAnswer);
      default: return "raw mode has 4 KiB reads and writes only";
    }
  }

 private:
  std::string Exchange(const std::vector<uint8_t>& request, size_t answer_frame) {
    // Reopens the connection if an earlier exchange closed it; the time this takes counts towards
    // the request.
    if (!connection_.IsOpen()) {
      std::string failed = Connect();
      if (!failed.empty()) return failed;
    }
    client::IoResult io = connection_.Send(request, settings_.timeout_ms);
    if (io.ok()) io = connection_.Receive(&answer_, settings_.timeout_ms);
    if (!io.ok()) return io.text;
    // answer_ holds the payload without the TPKT header, so the header is taken off the expected
    // size here and added back for the message.
    if (answer_.size() != raw_frames::Payload(answer_frame)) {
      // After an answer of the wrong size the stream may be out of step, so the next exchange
      // starts on a new connection.
      connection_.Close();
      return "answer frame of " + std::to_string(answer_.size() + client::tpkt::kHeaderSize) +
             " bytes, expected " + std::to_string(answer_frame);
    }
    return {};
  }

  client::ClientSettings settings_;
  client::ServiceAddress address_;
  client::Connection connection_;
  std::vector<uint8_t> read_, write_, answer_;
};

}  // namespace

std::unique_ptr<Session> MakeEnvelopedSession(const client::ClientSettings& settings,
                                              std::shared_ptr<vx::EnvelopeEngine> engine,
                                              uint8_t data_type) {
  return std::make_unique<EnvelopedSession>(settings, std::move(engine), data_type);
}

std::unique_ptr<Session> MakeEnvelopedSession(const client::ClientSettings& settings,
                                              const std::string& settings_path, uint8_t data_type,
                                              std::string* error) {
  std::shared_ptr<vx::EnvelopeEngine> engine = client::LoadEngine(settings_path, error);
  if (!engine) return nullptr;
  return MakeEnvelopedSession(settings, std::move(engine), data_type);
}

std::unique_ptr<Session> MakeRawSession(const client::ClientSettings& settings) {
  return std::make_unique<RawSession>(settings);
}

}  // namespace load
