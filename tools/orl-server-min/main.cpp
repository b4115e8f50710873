// orl-server-min: the least a server of the service's protocol can do, as the limit of the
// service's figures that the protocol itself sets. One thread serves every connection on
// 127.0.0.1; each request's outer envelope is opened and its answer's made with the envelope
// engine, as the service's envelope library does, a read's block goes out in its data envelope
// and a write's block is opened from it; the 64 KiB store is memory that is never flushed. No
// rights, no audit, no log: what is left of a request is the network and the envelopes.
#include <array>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "abi/qk.h"
#include "abi/vx.h"
#include "client/arg_parser.h"
#include "client/envelope.h"
#include "client/frame_server.h"
#include "companions/vx/envelope_engine.h"
#include "platform/platform.h"
#include "protocol/layout.h"

namespace {

constexpr size_t kStoreSize = 65536;
constexpr size_t kMostOverhead = 108;  // a signed envelope's header, tag and signature
constexpr size_t kRequestCapacity = layout::kHeaderSize + layout::kBlockSize + kMostOverhead;

class MinimalServer {
 public:
  MinimalServer(std::shared_ptr<vx::EnvelopeEngine> engine, int32_t outer_type)
      : engine_(std::move(engine)), outer_type_(outer_type) {}

  // As the service: a request that does not open, or that is not a request, is not answered.
  client::FrameServer::Action Serve(std::span<const uint8_t> payload, std::vector<uint8_t>* reply) {
    uint32_t peer = 0;
    uint16_t length = static_cast<uint16_t>(request_.size());
    if (engine_->Data(outer_type_, vx_api::kDecode, &peer, payload.data(),
                      static_cast<uint32_t>(payload.size()), request_.data(), &length) != 0 ||
        length < layout::kHeaderSize) {
      return client::FrameServer::Action::kSilent;
    }
    const uint8_t type = request_[layout::kDataEnvelopeTypeAt];
    const uint16_t offset = layout::GetU16(&request_[layout::kOffsetAt]);
    const uint16_t size = layout::GetU16(&request_[layout::kLengthAt]);
    size_t answer_size = 0;
    if (request_[layout::kCommandAt] == layout::kCommandRead && length == layout::kHeaderSize) {
      answer_size = Read(type, offset, size, peer);
    } else if (request_[layout::kCommandAt] == layout::kCommandWrite &&
               length == layout::kHeaderSize + size) {
      answer_size = Write(type, offset, size);
    } else {
      return client::FrameServer::Action::kSilent;
    }
    reply->resize(answer_size + kMostOverhead);
    uint16_t sealed = static_cast<uint16_t>(reply->size());
    if (engine_->Data(outer_type_, vx_api::kEncode, &peer, answer_.data(),
                      static_cast<uint32_t>(answer_size), reply->data(), &sealed) != 0) {
      return client::FrameServer::Action::kSilent;
    }
    reply->resize(sealed);
    return client::FrameServer::Action::kAnswer;
  }

 private:
  static bool Inside(uint16_t offset, size_t size) {
    return size <= layout::kBlockSize && offset + size <= kStoreSize;
  }

  size_t Read(uint8_t type, uint16_t offset, uint16_t size, uint32_t peer) {
    uint16_t store_result = 0, envelope_result = 0, data_length = 0;
    if (!Inside(offset, size)) {
      store_result = qk_api::kOutOfBounds;
    } else if (size != 0) {
      data_length = layout::kReadDataCapacity;
      envelope_result = static_cast<uint16_t>(
          engine_->Data(type, vx_api::kEncodeForPeerIfKnown, &peer, &store_[offset], size,
                        &answer_[layout::kReadAnswerHeaderSize], &data_length));
      if (envelope_result != 0) data_length = 0;
    }
    answer_[layout::kCommandAt] = layout::kCommandRead;
    answer_[layout::kDataEnvelopeTypeAt] = type;
    layout::PutU16(&answer_[layout::kReadStoreResultAt], store_result);
    layout::PutU16(&answer_[layout::kReadEnvelopeResultAt], envelope_result);
    layout::PutU16(&answer_[layout::kReadDataLengthAt], data_length);
    return layout::kReadAnswerHeaderSize + data_length;
  }

  size_t Write(uint8_t type, uint16_t offset, uint16_t size) {
    uint16_t store_result = 0, envelope_result = 0;
    if (size != 0) {
      uint16_t block_length = layout::kBlockSize;
      envelope_result =
          static_cast<uint16_t>(engine_->Data(type, vx_api::kDecode, &request_[layout::kHeaderSize],
                                              size, block_.data(), &block_length));
      if (envelope_result == 0) {
        if (Inside(offset, block_length)) {
          std::copy_n(block_.begin(), block_length, store_.begin() + offset);
        } else {
          store_result = qk_api::kOutOfBounds;
        }
      }
    }
    answer_[layout::kCommandAt] = layout::kCommandWrite;
    layout::PutU16(&answer_[layout::kWriteStoreResultAt], store_result);
    layout::PutU16(&answer_[layout::kWriteEnvelopeResultAt], envelope_result);
    return layout::kWriteAnswerSize;
  }

  std::shared_ptr<vx::EnvelopeEngine> engine_;
  int32_t outer_type_;
  // Made once and used for every request, as a worker's buffers.
  std::array<uint8_t, kRequestCapacity> request_{};
  std::array<uint8_t, layout::kAnswerBufferSize> answer_{};
  std::array<uint8_t, layout::kBlockSize> block_{};
  std::array<uint8_t, kStoreSize> store_{};
};

constexpr const char* kUsage =
    "usage: orl-server-min --settings FILE [--outer-type N (5000)] [--idle-ms N (10000)]\n"
    "                      [--max-ms N (600000)]\n"
    "Serves the service's reads and writes with the envelopes that the envelope settings FILE\n"
    "configures (the service's VX.ini) from a store in memory, on 127.0.0.1 at a free port,\n"
    "which it prints; stops when no frame or connection came for --idle-ms, or after --max-ms.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string settings;
  int32_t outer_type = layout::kOuterEnvelopeBase;
  uint32_t idle_ms = 10000, max_ms = 600000;
  bool help = false;
  client::ArgParser parser;
  parser.Text("--settings", &settings);
  parser.Number("--outer-type", 0, INT32_MAX, &outer_type);
  parser.Number("--idle-ms", 1, 86400000, &idle_ms);
  parser.Number("--max-ms", 1, 86400000, &max_ms);
  parser.Flag("--help", &help);
  std::string mistake = parser.Parse(platform::CommandLineArguments(argc, argv));
  if (mistake.empty() && settings.empty()) mistake = "--settings FILE is needed";
  if (auto done = client::HelpOrMistake("orl-server-min", help, mistake, kUsage)) return *done;
  std::string error;
  std::shared_ptr<vx::EnvelopeEngine> engine = client::LoadEngine(settings, &error);
  if (!engine) {
    std::cerr << "orl-server-min: " << error << "\n";
    return 1;
  }
  try {
    auto server = std::make_unique<MinimalServer>(engine, outer_type);
    client::FrameServer frames([&](std::span<const uint8_t> payload, std::vector<uint8_t>* reply) {
      return server->Serve(payload, reply);
    });
    std::cout << "orl-server-min listening on 127.0.0.1:" << frames.Port() << std::endl;
    frames.Run(idle_ms, max_ms);
    std::cout << "orl-server-min served " << frames.Frames() << " frames" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "orl-server-min: " << e.what() << "\n";
    return 2;
  }
}
