// tpkt-echo-min: the least a TPKT server can do for orl-load's raw mode, as a baseline for
// the service's figures. One thread, loopback only; answers a read-sized frame with a
// read-answer-sized one and a write-sized frame with a write answer, drops anything else.
#include <iostream>

#include "client/arg_parser.h"
#include "client/frame_server.h"
#include "tools/orl-load/raw_frames.h"

namespace {

client::FrameServer::Action Echo(std::span<const uint8_t> payload, std::vector<uint8_t>* reply) {
  const std::optional<size_t> answer = raw_frames::AnswerPayload(payload.size());
  if (!answer) return client::FrameServer::Action::kClose;
  reply->resize(*answer);
  return client::FrameServer::Action::kAnswer;
}

constexpr const char* kUsage =
    "usage: tpkt-echo-min [--idle-ms N (10000)] [--max-ms N (600000)]\n"
    "Listens on 127.0.0.1 at a free port, prints it, and stops when no frame or connection\n"
    "came for --idle-ms, or after --max-ms.\n";

}  // namespace

int main(int argc, char** argv) {
  uint32_t idle_ms = 10000, max_ms = 600000;
  bool help = false;
  client::ArgParser parser;
  parser.Number("--idle-ms", 1, 86400000, &idle_ms);
  parser.Number("--max-ms", 1, 86400000, &max_ms);
  parser.Flag("--help", &help);
  const std::string mistake = parser.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (auto done = client::HelpOrMistake("tpkt-echo-min", help, mistake, kUsage)) return *done;
  try {
    client::FrameServer server(Echo);
    std::cout << "tpkt-echo-min listening on 127.0.0.1:" << server.Port() << std::endl;
    server.Run(idle_ms, max_ms);
    std::cout << "tpkt-echo-min served " << server.Frames() << " frames" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tpkt-echo-min: " << e.what() << "\n";
    return 2;
  }
}
