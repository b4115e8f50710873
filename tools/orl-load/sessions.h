#pragma once
// One load client's connection and the operations it can repeat.
#include <cstdint>
#include <memory>
#include <string>

#include "client/client.h"

namespace load {

enum class Op { kRead16, kWrite16, kRead4k, kWrite4k };

class Session {
 public:
  virtual ~Session() = default;
  // Each gives an empty text on success, otherwise what went wrong.
  virtual std::string Connect() = 0;
  virtual std::string Do(Op op, uint16_t offset) = 0;
};

// Real requests in envelopes, through the client library.
std::unique_ptr<Session> MakeEnvelopedSession(const client::ClientSettings& settings,
                                              std::shared_ptr<vx::EnvelopeEngine> engine,
                                              uint8_t data_type);
// The same with an engine of its own from the envelope settings file, as each client program
// has: sessions on many threads sharing one engine would open all their answers through one
// replay cache, where an answer opened late behind that cache's capacity of other sessions'
// answers falls under its floor and is refused. Null with *error set when the settings fail.
std::unique_ptr<Session> MakeEnvelopedSession(const client::ClientSettings& settings,
                                              const std::string& settings_path, uint8_t data_type,
                                              std::string* error);
// Bare frames of raw_frames' sizes, for measuring a minimal server (4 KiB ops only).
std::unique_ptr<Session> MakeRawSession(const client::ClientSettings& settings);

}  // namespace load
