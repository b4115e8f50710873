#pragma once
// The envelope engine: makes envelopes from plain data and opens them again, for the type
// numbers that a settings file configures (see settings.h for the file, envelope_format.h for
// the bytes). The envelope library's entry point and the client program both drive it.
//
// Each type has one key per direction, derived once at load from the two parties' static
// X25519 keys with HKDF-SHA256 over the type number and both public keys, sender first: an
// envelope opens only as the type it was made for, only by the peer, never back at its maker.
// Every envelope has its own cipher key drawn from its id (a random prefix per process and a
// counter), so no key and nonce pair is ever used twice, across restarts too. Opening checks
// the time made against the type's window, refuses one delivered late behind a newer one and
// remembers opened ids, so an envelope opens once (replay_cache.h). A signed envelope's signature
// is checked only after its cipher's tag, so a forgery costs one AEAD, not a signature check.
//
// One engine may be used by any number of threads at once; a call takes no lock beyond the
// replay cache of its own type, one held only to copy the pointer to the rules in force and,
// once per type and set of rules, the store of caches.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "abi/vx.h"
#include "companions/vx/replay_state.h"

namespace vx {

// The result codes of Data: the envelope library's entry point returns them unchanged.
using enum vx_api::Code;

class EnvelopeEngine {
 public:
  // Reads a settings file and the key files it names; on any fault returns null and sets
  // *error to the reasons, one per line.
  static std::unique_ptr<EnvelopeEngine> FromSettingsFile(const std::string& path,
                                                          std::string* error);
  // As FromSettingsFile, but a section whose key files cannot be used stays configured and
  // answers kInternalError; only a settings file that cannot be used makes it fail. *error
  // receives the faults found either way (empty when none).
  static std::unique_ptr<EnvelopeEngine> FromSettingsFileTolerant(const std::string& path,
                                                                  std::string* error);
  ~EnvelopeEngine();

  // direction: low 8 bits 0 = open (in: an envelope, out: the data), anything else = make.
  // *out_len: capacity of out on entry; on kOk the bytes written, on kNoRoom the bytes
  // needed, otherwise unchanged. A null out only sizes: it answers kNoRoom or a fault, never
  // kOk. A failed open writes nothing to out. Output of more than 65535 bytes cannot be
  // described by *out_len: making one answers kNoRoom and leaves *out_len unchanged. in and out
  // may overlap.
  int32_t Data(int32_t type, uint32_t direction, const void* in, uint32_t in_len, void* out,
               uint16_t* out_len);
  // Data with the peer named, as vxl_DataPeer (abi/vx.h): an open that answers kOk sets *peer
  // to the token of the key that opened it; a make seals for the key *peer names (0: the one
  // whose envelope opened last). Null peer: Data.
  int32_t Data(int32_t type, uint32_t direction, uint32_t* peer, const void* in, uint32_t in_len,
               void* out, uint16_t* out_len);

  // Refuses every envelope made before this time (milliseconds since 1970-01-01 UTC), as the
  // replay caches start empty: the envelope library sets its own start, so that a restart
  // cannot reopen envelopes that the process before it had opened. Set before use.
  void RefuseMadeBefore(int64_t ms);

  // Keeps the replay state in a file (replay_state.h) from now until the engine ends: restores
  // the floors it holds, or refuses everything made before loaded_at_ms when it is missing or
  // damaged, and writes it at once. Set before use. *detail: what was found, one line.
  // Without a state to restore, the process before may have opened anything made up to the
  // largest AheadMs past its end: refused is what is made before loaded_at_ms plus that, but
  // for a first start (no file, no in-force record beside the settings, and the new file
  // written). False when the file cannot be written: the engine then keeps no state and says
  // so in a notice, at once and every hour. Both cases leave a notice.
  bool KeepStateIn(const std::string& path, int64_t loaded_at_ms, StateRead* found,
                   std::string* detail);

  // The time made that an envelope's header gives; meaningful once the envelope has opened.
  static bool TimeMade(std::span<const uint8_t> envelope, int64_t* made_ms);
  // The type's window and how far ahead it accepts; false when the type is not configured.
  bool TimeRules(int32_t type, int64_t* window_ms, int64_t* ahead_ms) const;

  // Follows the settings file from now on: at most once a second (by Now()) the first caller
  // to come looks at the times and sizes of it and of the key files it names, without making
  // another caller wait. When they changed it reads them again, and swaps to the new rules
  // only when they load without any fault (a faulty section too): calls in flight finish
  // under the old, the replay state carries on. Writes the in-force file (rule_set.h) now and
  // at each change seen, applied or refused. Set before use.
  void FollowSettings(const std::string& in_force_path);

  // vxl_Notices over the engine's notices (notices.h): first a look at the settings when one is
  // due, and while no replay state is kept, the hourly word that it is not.
  int32_t TakeNotices(void* out, uint16_t* out_len);
  void AddNotice(std::string_view line);

  // Milliseconds since 1970-01-01 UTC; the system clock unless a test sets another before use.
  using Clock = int64_t (*)();
  static int64_t SystemClock();
  void SetClock(Clock clock);
  int64_t Now() const;

 private:
  struct Impl;
  explicit EnvelopeEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx
