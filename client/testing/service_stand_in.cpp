#include "client/testing/service_stand_in.h"

#include <algorithm>
#include <chrono>

#include "abi/qk.h"
#include "client/envelope.h"
#include "protocol/layout.h"

namespace client::testing {
namespace {

constexpr int32_t kOuterType = layout::kOuterEnvelopeBase;
constexpr uint16_t kBeyondBounds = 2;  // the store's code for a block past its end

}  // namespace

// Members are initialised in the order of their declaration, so thread_ has to be declared after
// everything that Handle uses.
ServiceStandIn::ServiceStandIn(std::shared_ptr<vx::EnvelopeEngine> engine, uint32_t idle_ms,
                               uint64_t stop_after)
    : engine_(std::move(engine)),
      store_(65536),
      stop_after_(stop_after),
      server_([this](std::span<const uint8_t> in, Bytes* out) { return Handle(in, out); }),
      thread_([this, idle_ms] { server_.Run(idle_ms, 10 * 60 * 1000); }) {}

ServiceStandIn::~ServiceStandIn() {
  // Without the stop, the join would last until the server's idle or total time ran out.
  server_.Stop();
  WaitUntilStopped();
}

void ServiceStandIn::WaitUntilStopped() {
  // The check allows a second call, as when the destructor follows an explicit wait.
  if (thread_.joinable()) thread_.join();
}

FrameServer::Action ServiceStandIn::Handle(std::span<const uint8_t> in, Bytes* reply) {
  using Action = FrameServer::Action;
  const Mode mode = mode_;
  if (mode == Mode::kClose) return Action::kClose;
  Bytes request;
  if (EnvelopeTransform(*engine_, kOuterType, kDecode, in, &request) != 0) return Action::kSilent;
  if (mode == Mode::kSilent || request.size() < layout::kHeaderSize) return Action::kSilent;
  const bool read = request[layout::kCommandAt] == layout::kCommandRead;
  Bytes answer = mode == Mode::kNotLeader ? NotLeader(request)
                 : read                   ? Read(request, mode)
                                          : Write(request);
  if (mode == Mode::kShortAnswer) answer.resize(3);
  if (const uint32_t delay = delay_ms_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  if (mode == Mode::kPlainAnswer) {
    *reply = answer;
  } else if (EnvelopeTransform(*engine_, kOuterType, kEncode, answer, reply) != 0) {
    return Action::kSilent;
  }
  return ++answered_ == stop_after_ ? Action::kAnswerAndStop : Action::kAnswer;
}

ServiceStandIn::Bytes ServiceStandIn::Read(const Bytes& request, Mode mode) {
  const uint16_t offset = layout::GetU16(&request[layout::kOffsetAt]);
  size_t length = layout::GetU16(&request[layout::kLengthAt]);
  if (mode == Mode::kLongBlock) ++length;
  if (mode == Mode::kShortBlock && length > 0) --length;
  const uint8_t type = request[layout::kDataEnvelopeTypeAt];
  Bytes answer(layout::kReadAnswerHeaderSize);
  answer[layout::kDataEnvelopeTypeAt] = type;
  if (mode == Mode::kStoreError) {
    layout::PutU16(&answer[layout::kReadStoreResultAt], kBeyondBounds);
    return answer;
  }
  if (length == 0) return answer;
  if (!InStore(offset, length)) {
    layout::PutU16(&answer[layout::kReadStoreResultAt], kBeyondBounds);
    return answer;
  }
  Bytes sealed;
  const int32_t code = EnvelopeTransform(*engine_, type, kEncode,
                                         std::span(store_).subspan(offset, length), &sealed);
  layout::PutU16(&answer[layout::kReadEnvelopeResultAt], static_cast<uint16_t>(code));
  layout::PutU16(&answer[layout::kReadDataLengthAt], static_cast<uint16_t>(sealed.size()));
  answer.insert(answer.end(), sealed.begin(), sealed.end());
  return answer;
}

ServiceStandIn::Bytes ServiceStandIn::NotLeader(const Bytes& request) {
  const bool read = request[layout::kCommandAt] == layout::kCommandRead;
  Bytes answer(read ? layout::kReadAnswerHeaderSize : layout::kWriteAnswerSize);
  answer[layout::kCommandAt] = request[layout::kCommandAt];
  if (read) answer[layout::kDataEnvelopeTypeAt] = request[layout::kDataEnvelopeTypeAt];
  layout::PutU16(&answer[read ? layout::kReadStoreResultAt : layout::kWriteStoreResultAt],
                 static_cast<uint16_t>(qk_api::kNotLeader));
  return answer;
}

ServiceStandIn::Bytes ServiceStandIn::Write(const Bytes& request) {
  Bytes answer(layout::kWriteAnswerSize);
  answer[layout::kCommandAt] = layout::kCommandWrite;
  Bytes block;
  // The envelope is opened before the bounds check, because the size of the plain block is known
  // only then.
  const int32_t code = EnvelopeTransform(*engine_, request[layout::kDataEnvelopeTypeAt], kDecode,
                                         std::span(request).subspan(layout::kHeaderSize), &block);
  layout::PutU16(&answer[layout::kWriteEnvelopeResultAt], static_cast<uint16_t>(code));
  const uint16_t offset = layout::GetU16(&request[layout::kOffsetAt]);
  // The answer already holds the envelope's code; the store stays unchanged.
  if (code != 0) return answer;
  if (!InStore(offset, block.size())) {
    layout::PutU16(&answer[layout::kWriteStoreResultAt], kBeyondBounds);
  } else {
    std::copy(block.begin(), block.end(), store_.begin() + offset);
  }
  return answer;
}

}  // namespace client::testing
