#pragma once
// The soak's clients. Each owns one region of the store, writes and reads it the valid way
// and, in between, sends every kind of hostile traffic; its model of the region is what the
// store must hold at the end. Everything a client sees is counted for the figures.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vx {
class EnvelopeEngine;
}

namespace soak {

constexpr uint16_t kRegionSize = 128;

// What a client does in one step; the hostile ones after kFirstHostile.
enum Action {
  kWrite,
  kRead,
  kFirstHostile,
  kReplay = kFirstHostile,
  kFlippedBits,
  kWrongKey,
  kOtherClass,
  kOtherDataType,
  kMalformed,
  kGarbage,
  kBadHeader,
  kCutFrame,
  kSilent,
  kDeaf,
  kChurn,
  kActions
};
const char* ActionName(int action);

struct Counters {
  std::array<std::atomic<uint64_t>, kActions> steps{};
  std::atomic<uint64_t> requests{0};          // valid requests answered
  std::atomic<uint64_t> hostile_messages{0};  // messages and byte runs of the hostile steps
  std::atomic<uint64_t> bad_lines{0};         // "Bad Request: " lines the service must have written
  std::atomic<uint64_t> bad_lines_unsure{0};  // ... and lines that it may have written
  std::atomic<uint64_t> refused_writes{0};    // valid writes answered with a result code
  std::atomic<uint64_t> refused_replays{0};   // replayed data envelopes answered with 9
  std::atomic<uint64_t> closed_by_service{0};  // hostile connections the service closed
  std::atomic<uint64_t> swept{0};              // silent clients disconnected for idleness
  // Failures: each one fails the soak.
  std::atomic<uint64_t> lost_answers{0};     // a valid request without an answer
  std::atomic<uint64_t> read_mismatches{0};  // a read gave other bytes than the model
  std::atomic<uint64_t> rollbacks{0};        // a hostile or replayed write changed the store
  std::atomic<uint64_t> unexpected{0};       // any other answer that should not have come
};

struct Plan {
  uint16_t port = 0;
  std::shared_ptr<vx::EnvelopeEngine> engine;    // the clients' keys
  std::shared_ptr<vx::EnvelopeEngine> stranger;  // keys the service does not know
  std::chrono::steady_clock::time_point end;
  int pause_ms = 100;    // mean pause between two steps of one client
  int sweep_ms = 10000;  // the service's KeepInactiveConnectionMs
};

// One client's region of the store and what it must hold.
struct Region {
  uint16_t offset = 0;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kRegionSize, 0);
  bool unsure = false;  // a write got no answer: the region cannot be checked exactly
};

// Runs client `id` until plan.end.
void RunClient(const Plan& plan, int id, Region* region, Counters* counters);

}  // namespace soak
