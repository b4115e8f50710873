#include "companions/vx/envelope_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "companions/vx/envelope_format.h"
#include "companions/vx/notices.h"
#include "companions/vx/process.h"
#include "companions/vx/rule_set.h"
#include "platform/mutex.h"
#include "platform/platform.h"

namespace vx {
namespace {

// Each envelope has a key of its own, so the nonce can stay fixed.
constexpr uint8_t kNonce[12] = {};

struct Call {
  const uint8_t* in;
  uint32_t in_len;
  uint8_t* out;
  uint16_t* out_len;   // may be unaligned: read and written byte-wise
  uint32_t* peer;      // null, or the token read on a make and written on an open
  bool peer_if_known;  // a make for a token the type lacks: as with none

  uint16_t Capacity() const {
    uint16_t value;
    std::memcpy(&value, out_len, sizeof value);
    return value;
  }
  void SetLength(size_t value) const {
    const uint16_t length = static_cast<uint16_t>(value);
    std::memcpy(out_len, &length, sizeof length);
  }
  // Sizing: true when out can take `size` bytes; otherwise reports the size needed.
  bool Fits(size_t size) const {
    if (out && Capacity() >= size) return true;
    SetLength(size);
    return false;
  }
  bool Overlaps(size_t out_size) const {
    const auto a = reinterpret_cast<uintptr_t>(in), b = reinterpret_cast<uintptr_t>(out);
    return a < b + out_size && b < a + in_len;
  }
};

// Envelope ids: a random prefix drawn once per process and a counter. Cheaper than a nonce
// call per envelope, and as unique: a prefix is never drawn twice in practice, and a forked
// child draws its own.
class IdSource {
 public:
  void Next(EnvelopeId& id) {
    const uint32_t generation = ForkGeneration();
    if (generation != generation_.load(std::memory_order_acquire)) Reseed(generation);
    const uint64_t count = counter_.fetch_add(1, std::memory_order_relaxed);
    std::memcpy(id.data(), prefix_, sizeof prefix_);
    for (size_t i = 0; i < 8; ++i) id[8 + i] = static_cast<uint8_t>(count >> (8 * i));
  }

 private:
  void Reseed(uint32_t generation) {
    TMutexLock guard(lock_);
    if (generation == generation_.load(std::memory_order_relaxed)) return;
    crypto::NonceBytes(prefix_);
    counter_.store(0, std::memory_order_relaxed);
    generation_.store(generation, std::memory_order_release);
  }

  TMutex lock_;  // one reseed at a time; the readers of prefix_ follow generation_
  std::atomic<uint32_t> generation_{UINT32_MAX};  // none drawn yet
  uint8_t prefix_[8] = {};
  std::atomic<uint64_t> counter_{0};
};

// What a running library writes to its state file, and how far ahead: the reserve goes this
// far beyond the newest time made opened, so it is renewed about once a second long before an
// envelope reaches it.
constexpr int64_t kSaveEveryMs = 1000;
constexpr int64_t kReserveAheadMs = 2000;

// How often a library following its settings looks at their files.
constexpr int64_t kLookEveryMs = 1000;

// How often a library that keeps no replay state says so again.
constexpr int64_t kUnkeptNoticeEveryMs = 3600 * 1000;

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

}  // namespace

struct EnvelopeEngine::Impl {
  // Swapped whole when the settings change; a call keeps the set it started with. Under a
  // lock held only to copy the pointer: the atomic shared_ptr of the library at hand is a
  // lock of its own that the thread sanitiser cannot follow.
  mutable TMutex rules_lock;
  std::shared_ptr<const RuleSet> rules GUARDED_BY(rules_lock);
  CacheStore caches;  // across rule sets: a swap must not forget what was opened
  crypto::PrimitivesPool primitives;
  IdSource ids;
  Clock clock = SystemClock;
  int64_t not_before_ms = INT64_MIN;

  // The replay state file, when one is kept. reserve_ms is the reserve on disk: nothing made
  // after it opens until a write moves it on. The path and the floor are set by KeepStateIn
  // before any envelope call.
  std::string state_path;
  int64_t state_floor_ms = INT64_MIN;
  TMutex state_lock;
  std::atomic<int64_t> reserve_ms{INT64_MAX};
  std::atomic<int64_t> next_save_ms{INT64_MAX};
  int64_t failed_at_ms GUARDED_BY(state_lock) = INT64_MIN;
  bool writes_failing GUARDED_BY(state_lock) = false;  // a notice when it turns, either way

  // What the service is told (vxl_Notices). While no state is kept, why, and when to say it
  // again.
  Notices notices;
  std::string unkept_notice GUARDED_BY(state_lock);
  int64_t next_unkept_notice_ms GUARDED_BY(state_lock) = INT64_MAX;

  // Following the settings: the files as last looked at, and the record for the key tool.
  std::string settings_path;
  std::string in_force_path;
  TMutex look_lock;
  std::atomic<int64_t> next_look_ms{INT64_MAX};
  std::vector<FileStamp> seen GUARDED_BY(look_lock);
  InForce in_force GUARDED_BY(look_lock);

  std::shared_ptr<const RuleSet> Rules() const {
    TMutexLock guard(rules_lock);
    return rules;
  }
  void Swap(std::shared_ptr<const RuleSet> set) {
    TMutexLock guard(rules_lock);
    rules.swap(set);  // the old set ends outside the lock, with the last call that holds it
  }

  ~Impl() {
    if (state_path.empty()) return;
    TMutexLock guard(state_lock);
    std::string error;
    Save(clock(), true, INT64_MIN, &error);  // a library being unloaded has nowhere to say
  }

  // Writes the state; with clean, the exact marks for the next load, else a reserve ahead of
  // now, of the newest opened and of at_least.
  bool Save(int64_t now, bool clean, int64_t at_least, std::string* error) REQUIRES(state_lock) {
    ReplayState state;
    state.floor_ms = state_floor_ms;
    state.clean = clean;
    int64_t newest = INT64_MIN;
    caches.ForEach([&](int32_t type, ReplayCache& cache) {
      const int64_t made = cache.NewestMade();
      if (made == INT64_MIN) return;
      state.newest_ms[type] = made;
      newest = std::max(newest, made);
    });
    const int64_t reserve = reserve_ms.load() == INT64_MAX ? INT64_MIN : reserve_ms.load();
    state.reserve_ms = clean
                           ? std::max(reserve, newest)
                           : std::max(reserve, std::max({now, newest, at_least}) + kReserveAheadMs);
    next_save_ms.store(now + kSaveEveryMs, std::memory_order_relaxed);
    if (!WriteStateFile(state_path, state, error)) {
      failed_at_ms = now;
      return false;
    }
    if (!clean) reserve_ms.store(state.reserve_ms);
    return true;
  }

  // Save while running: a medium that stops taking the file is said once, and once more when
  // it takes it again, since every refusal it causes looks like any other to the service.
  bool SaveNoting(int64_t now, int64_t at_least) REQUIRES(state_lock) {
    std::string error;
    const bool saved = Save(now, false, at_least, &error);
    if (saved == writes_failing) {
      writes_failing = !saved;
      notices.Add(saved ? "replay state written again: " + state_path
                        : "replay state cannot be written: " + error +
                              "; envelopes made after the reserve on disk are refused until it "
                              "can be");
    }
    return saved;
  }

  // Before an envelope made at made_ms opens: the reserve on disk must cover it. Only an
  // envelope beyond the reserve waits for a write; a failing medium is tried once a second.
  bool Covered(int64_t made_ms, int64_t now) {
    if (made_ms <= reserve_ms.load(std::memory_order_acquire)) return true;
    TMutexLock guard(state_lock);
    if (made_ms <= reserve_ms.load()) return true;
    if (failed_at_ms != INT64_MIN && now - failed_at_ms < kSaveEveryMs) return false;
    return SaveNoting(now, made_ms) && made_ms <= reserve_ms.load();
  }

  // The largest time ahead that any configured type accepts, as WithinWindow applies it.
  int64_t LargestAheadMs() const {
    int64_t largest = 0;
    for (const TypeRange& range : Rules()->table.Ranges()) {
      largest = std::max(
          largest, std::min<int64_t>(range.rule.ahead_ms, int64_t{range.rule.window_s} * 1000));
    }
    return largest;
  }

  // After an envelope opened: a write when one is due, by whichever caller is first.
  void SaveWhenDue(int64_t now) {
    if (now < next_save_ms.load(std::memory_order_relaxed)) return;
    if (!state_lock.try_lock()) return;
    TMutexLock guard(state_lock, std::adopt_lock);
    if (now < next_save_ms.load(std::memory_order_relaxed)) return;
    SaveNoting(now, INT64_MIN);
  }

  // Looks at the files when due, by whichever caller is first; no caller waits for it.
  void LookWhenDue() {
    const int64_t next = next_look_ms.load(std::memory_order_relaxed);
    if (next == INT64_MAX) return;  // not following
    const int64_t now = clock();
    if (now < next && now >= next - kLookEveryMs) return;  // the second test: a clock set back
    if (!look_lock.try_lock()) return;
    TMutexLock guard(look_lock, std::adopt_lock);
    next_look_ms.store(now + kLookEveryMs, std::memory_order_relaxed);
    try {
      Look(now);
    } catch (...) {
      // Out of memory: the call goes on under the rules it has; the next look tries again.
    }
  }

  void Look(int64_t now) REQUIRES(look_lock) {
    std::vector<FileStamp> stamps = Restamped(seen);
    if (stamps == seen) return;
    std::vector<std::string> problems;
    std::shared_ptr<const RuleSet> fresh = ReadRuleSet(settings_path, true, now, &problems);
    const std::vector<FileStamp> named = StampsOf(settings_path, fresh->rules);
    if (fresh->usable) {
      Swap(fresh);
      in_force = Record(*fresh);
      notices.Add("settings " + settings_path + " read again and taken");
    } else {
      // A file that cannot be read is the cause to name first: what follows comes of it.
      std::vector<std::string> causes = Unreadable(named);
      causes.insert(causes.end(), problems.begin(), problems.end());
      if (causes.empty()) causes.push_back("the settings cannot be used");
      in_force.refused = true;
      in_force.refused_ms = now;
      in_force.refused_digest = fresh->digest;
      in_force.problems = std::move(causes);
      const size_t more = in_force.problems.size() - 1;
      notices.Add(
          "settings " + settings_path +
          " read again and refused, the rules in force stay: " + in_force.problems[0] +
          (more ? " (and " + std::to_string(more) + " more in " + in_force_path + ")" : ""));
    }
    // Key files that only the new settings name are watched from now on too.
    for (const FileStamp& stamp : named) {
      bool known = false;
      for (const FileStamp& old : stamps) known = known || old.path == stamp.path;
      if (!known) stamps.push_back(stamp);
    }
    seen = std::move(stamps);
    WriteInForce();
  }

  static InForce Record(const RuleSet& set) {
    InForce record;
    record.digest = set.digest;
    record.loaded_ms = set.read_ms;
    record.types = TypeLines(set);
    record.faults = set.faults;
    return record;
  }

  // Readable by the administrators who run the key tool, unlike the state; replaced whole,
  // so that the tool never reads half of it.
  void WriteInForce() REQUIRES(look_lock) {
    const std::string fresh = in_force_path + ".new";
    std::error_code ec;
    if (platform::WriteWholeFile(fresh, InForceText(in_force))) {
      std::filesystem::rename(fresh, in_force_path, ec);
    }
  }

  int32_t Run(int32_t type, bool make, const Call& call) {
    const std::shared_ptr<const RuleSet> set = Rules();
    TypeSlot* slot = nullptr;
    const TypeRange* range = set->table.Find(type, &slot);
    if (!range) return kUnsupportedType;
    if (!slot) return kInternalError;
    return make ? Make(*range, *slot, call) : Open(*range, *slot, call);
  }

  int32_t Make(const TypeRange& range, TypeSlot& slot, const Call& call);
  int32_t Open(const TypeRange& range, TypeSlot& slot, const Call& call);
  bool SealBody(const crypto::Key& type_key, const EnvelopeId& id, crypto::Bytes plain,
                uint8_t* envelope);
  bool OpenBody(const crypto::Key& type_key, const EnvelopeId& id, const uint8_t* envelope,
                size_t size, uint8_t* plain);
  bool WithinWindow(const TypeRange& range, int64_t made_ms, int64_t now_ms) const {
    const int64_t window_ms = int64_t{range.rule.window_s} * 1000;
    const int64_t ahead_ms = std::min<int64_t>(range.rule.ahead_ms, window_ms);
    return made_ms >= not_before_ms && made_ms >= now_ms - window_ms &&
           made_ms <= now_ms + ahead_ms;
  }
};

int32_t EnvelopeEngine::Impl::Make(const TypeRange& range, TypeSlot& slot, const Call& call) {
  const SchemeInfo& scheme = InfoOf(range.rule.scheme);
  const uint64_t total = uint64_t{call.in_len} + format::Overhead(scheme.scheme);
  if (total > format::kMaxEnvelope) return kNoRoom;
  // For the key the caller names; one it no longer has fails, as sealing for the other key
  // would give the answer to someone else, or could not be opened by whom it is for.
  uint32_t peer = range.party->made_for.load(std::memory_order_relaxed);
  if (call.peer && *call.peer != 0 && !range.party->PeerOf(*call.peer, &peer) &&
      !call.peer_if_known) {
    return kInternalError;
  }
  const size_t size = static_cast<size_t>(total);
  if (!call.Fits(size)) return kNoRoom;
  std::vector<uint8_t> copy;
  crypto::Bytes plain(call.in, call.in_len);
  if (call.Overlaps(size)) {
    copy.assign(call.in, call.in + call.in_len);
    plain = copy;
  }
  format::Header header{scheme.scheme, clock(), {}};
  ids.Next(header.id);
  format::WriteHeader(header, call.out);
  const DirectionKeys& keys = range.KeysFor(slot, peer);
  bool ok = SealBody(keys.send, header.id, plain, call.out);
  crypto::Wipe(copy.data(), copy.size());
  const size_t signed_part = format::kHeaderSize + plain.size() + crypto::kTagSize;
  if (ok && scheme.signs) {
    ok = range.party->own->Signer().Sign({call.out, signed_part}, call.out + signed_part);
  }
  if (!ok) return kInternalError;
  call.SetLength(size);
  return kOk;
}

int32_t EnvelopeEngine::Impl::Open(const TypeRange& range, TypeSlot& slot, const Call& call) {
  const SchemeInfo& scheme = InfoOf(range.rule.scheme);
  const size_t overhead = format::Overhead(scheme.scheme);
  format::Header header;
  if (call.in_len < overhead || call.in_len > format::kMaxEnvelope ||
      !format::ReadHeader(call.in, scheme.scheme, &header)) {
    return kBadEnvelope;
  }
  const int64_t now = clock();
  if (!WithinWindow(range, header.made_ms, now)) return kBadEnvelope;
  const size_t size = call.in_len - overhead;
  if (!call.Fits(size)) return kNoRoom;
  // The tag before the signature: one AEAD refuses an envelope made without the type's keys,
  // far cheaper than a signature check. Deciphered into scratch: nothing reaches the output,
  // and no id the replay cache, before both checks pass.
  // With two peers a forgery costs two.
  std::vector<uint8_t> plain(size);
  const size_t signed_part = format::kHeaderSize + size + crypto::kTagSize;
  const Party& party = *range.party;
  uint32_t peer = 0;
  bool ok = false;
  for (; peer < party.peers.size(); ++peer) {
    ok = OpenBody(range.KeysFor(slot, peer).receive, header.id, call.in, size, plain.data()) &&
         (!scheme.signs ||
          party.peers[peer].verifier->Verify({call.in, signed_part}, call.in + signed_part));
    if (ok) break;
  }
  ok = ok && Covered(header.made_ms, now) &&
       caches.Of(range, slot).Admit(header.id, header.made_ms, now);
  if (ok && party.peers.size() > 1) party.made_for.store(peer, std::memory_order_relaxed);
  if (ok && call.peer) *call.peer = party.peers[peer].token;
  if (ok && !state_path.empty()) SaveWhenDue(now);
  if (ok) {
    if (size) std::memmove(call.out, plain.data(), size);  // an empty vector's data may be null
    call.SetLength(size);
  }
  crypto::Wipe(plain.data(), plain.size());
  return ok ? kOk : kBadEnvelope;
}

// The envelope's own key comes from the type's key and the envelope's id.
bool EnvelopeEngine::Impl::SealBody(const crypto::Key& type_key, const EnvelopeId& id,
                                    crypto::Bytes plain, uint8_t* envelope) {
  auto lease = primitives.Borrow();
  crypto::Key key{};
  uint8_t* cipher = envelope + format::kHeaderSize;
  const bool ok = lease->Hmac(type_key, {crypto::Bytes(id)}, &key) &&
                  lease->Seal(key, kNonce, {envelope, format::kHeaderSize}, plain, cipher,
                              cipher + plain.size());
  crypto::Wipe(key.data(), key.size());
  return ok;
}

bool EnvelopeEngine::Impl::OpenBody(const crypto::Key& type_key, const EnvelopeId& id,
                                    const uint8_t* envelope, size_t size, uint8_t* plain) {
  auto lease = primitives.Borrow();
  crypto::Key key{};
  const uint8_t* cipher = envelope + format::kHeaderSize;
  const bool ok = lease->Hmac(type_key, {crypto::Bytes(id)}, &key) &&
                  lease->Open(key, kNonce, {envelope, format::kHeaderSize}, {cipher, size},
                              cipher + size, plain);
  crypto::Wipe(key.data(), key.size());
  return ok;
}

EnvelopeEngine::EnvelopeEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EnvelopeEngine::~EnvelopeEngine() = default;

std::unique_ptr<EnvelopeEngine> EnvelopeEngine::FromSettingsFile(const std::string& path,
                                                                 std::string* error) {
  auto engine = FromSettingsFileTolerant(path, error);
  if (!error->empty()) engine.reset();
  return engine;
}

std::unique_ptr<EnvelopeEngine> EnvelopeEngine::FromSettingsFileTolerant(const std::string& path,
                                                                         std::string* error) {
  std::vector<std::string> problems;
  if (!crypto::Initialise()) problems.push_back("the cryptographic library cannot be used");
  std::shared_ptr<const RuleSet> set;
  if (problems.empty()) set = ReadRuleSet(path, false, SystemClock(), &problems);
  if (!set || !set->usable) {
    *error = Joined(problems);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->settings_path = path;
  *error = Joined(set->faults);
  impl->Swap(std::move(set));
  return std::unique_ptr<EnvelopeEngine>(new EnvelopeEngine(std::move(impl)));
}

int32_t EnvelopeEngine::Data(int32_t type, uint32_t direction, const void* in, uint32_t in_len,
                             void* out, uint16_t* out_len) {
  return Data(type, direction, nullptr, in, in_len, out, out_len);
}

int32_t EnvelopeEngine::Data(int32_t type, uint32_t direction, uint32_t* peer, const void* in,
                             uint32_t in_len, void* out, uint16_t* out_len) {
  if (!out_len || (!in && in_len != 0)) return kInternalError;
  try {
    impl_->LookWhenDue();
    const Call call{static_cast<const uint8_t*>(in),
                    in_len,
                    static_cast<uint8_t*>(out),
                    out_len,
                    peer,
                    (direction & 0xFF) == vx_api::kEncodeForPeerIfKnown};
    return impl_->Run(type, (direction & 0xFF) != 0, call);
  } catch (...) {
    return kInternalError;  // out of memory: a code, never an exception across the boundary
  }
}

void EnvelopeEngine::RefuseMadeBefore(int64_t ms) { impl_->not_before_ms = ms; }

bool EnvelopeEngine::KeepStateIn(const std::string& path, int64_t loaded_at_ms, StateRead* found,
                                 std::string* detail) {
  Impl& impl = *impl_;
  ReplayState state;
  std::string error;
  *found = ReadStateFile(path, &state, &error);
  if (*found == StateRead::kRead) {
    // RefuseMadeBefore refuses what is made before; the floors what is made at or before.
    const int64_t common = state.CommonFloor();
    impl.state_floor_ms = common;  // carried on: a type idle in this run keeps it too
    impl.not_before_ms = std::max(impl.not_before_ms, common == INT64_MAX ? common : common + 1);
    const std::shared_ptr<const RuleSet> set = impl.Rules();
    for (const auto& [type, ms] : state.newest_ms) {
      TypeSlot* slot = nullptr;
      const TypeRange* range = set->table.Find(type, &slot);
      if (range && slot) impl.caches.Of(*range, *slot).RaiseFloor(ms);
    }
    *detail = path + ": floors of " + std::to_string(state.newest_ms.size()) + " types restored" +
              (state.clean ? "" : " after an unclean stop: nothing made up to its reserve opens");
  }
  // Without a state, the process before this one may have opened anything made up to its
  // largest AheadMs past its end, so past this load. Only where no library ever kept its
  // record beside the settings is nothing to be refused.
  const std::string ahead = std::to_string(impl.LargestAheadMs());
  const int64_t after_load = loaded_at_ms + impl.LargestAheadMs();
  std::error_code ec;
  const bool first_start = *found == StateRead::kMissing &&
                           !std::filesystem::exists(InForcePathFor(impl.settings_path), ec) && !ec;
  if (*found != StateRead::kRead) {
    impl.state_floor_ms = first_start ? loaded_at_ms : after_load;  // kept in the file from now on
    impl.not_before_ms = std::max(impl.not_before_ms, impl.state_floor_ms);
    *detail = first_start ? error + ": nothing made before the library loaded opens"
                          : error + "; envelopes made up to " + ahead +
                                " ms after the library loaded are refused";
  }
  impl.state_path = path;
  TMutexLock guard(impl.state_lock);
  const std::string found_detail = *detail;
  if (impl.Save(impl.clock(), false, INT64_MIN, &error)) {
    if (*found != StateRead::kRead && !first_start) impl.notices.Add(*detail);
    return true;
  }
  impl.state_path.clear();
  impl.reserve_ms.store(INT64_MAX);
  impl.next_save_ms.store(INT64_MAX);
  // Nothing will be kept for the next start either: it cannot tell that it is a first one.
  impl.not_before_ms = std::max(impl.not_before_ms, after_load);
  std::remove(path.c_str());  // a stale state must not stand for this run at the next load
  *detail += "; " + error + ": no state is kept";
  if (*found == StateRead::kDamaged) impl.notices.Add(found_detail);
  impl.unkept_notice = "no replay state is kept: " + error +
                       "; every start refuses envelopes made up to " + ahead +
                       " ms after the library loaded";
  impl.notices.Add(impl.unkept_notice);
  impl.next_unkept_notice_ms = impl.clock() + kUnkeptNoticeEveryMs;
  return false;
}

int32_t EnvelopeEngine::TakeNotices(void* out, uint16_t* out_len) {
  Impl& impl = *impl_;
  try {
    impl.LookWhenDue();
    {
      TMutexLock guard(impl.state_lock);
      const int64_t now = impl.clock();
      if (!impl.unkept_notice.empty() &&
          (now >= impl.next_unkept_notice_ms ||
           now < impl.next_unkept_notice_ms - kUnkeptNoticeEveryMs)) {  // a clock set back
        impl.notices.Add(impl.unkept_notice);
        impl.next_unkept_notice_ms = now + kUnkeptNoticeEveryMs;
      }
    }
    return impl.notices.Take(out, out_len);
  } catch (...) {
    return kInternalError;  // out of memory
  }
}

void EnvelopeEngine::AddNotice(std::string_view line) { impl_->notices.Add(line); }

bool EnvelopeEngine::TimeMade(std::span<const uint8_t> envelope, int64_t* made_ms) {
  if (envelope.size() < format::kHeaderSize) return false;
  uint64_t made = 0;
  for (size_t i = 0; i < 8; ++i) made |= uint64_t{envelope[format::kTimeAt + i]} << (8 * i);
  *made_ms = static_cast<int64_t>(made);
  return true;
}

bool EnvelopeEngine::TimeRules(int32_t type, int64_t* window_ms, int64_t* ahead_ms) const {
  const std::shared_ptr<const RuleSet> set = impl_->Rules();
  TypeSlot* slot = nullptr;
  const TypeRange* range = set->table.Find(type, &slot);
  if (!range) return false;
  const ReplayRules rules = TypeTable::RulesOf(range->rule);
  *window_ms = rules.window_ms;
  *ahead_ms = rules.ahead_ms;
  return true;
}

int64_t EnvelopeEngine::SystemClock() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void EnvelopeEngine::SetClock(Clock clock) { impl_->clock = clock; }

void EnvelopeEngine::FollowSettings(const std::string& in_force_path) {
  Impl& impl = *impl_;
  TMutexLock guard(impl.look_lock);
  const std::shared_ptr<const RuleSet> set = impl.Rules();
  impl.in_force_path = in_force_path;
  impl.in_force = Impl::Record(*set);
  impl.seen = StampsOf(impl.settings_path, set->rules);
  impl.WriteInForce();
  impl.next_look_ms.store(impl.clock() + kLookEveryMs, std::memory_order_relaxed);
}

int64_t EnvelopeEngine::Now() const { return impl_->clock(); }

}  // namespace vx
