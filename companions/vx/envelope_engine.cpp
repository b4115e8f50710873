#include "companions/vx/envelope_engine.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "companions/vx/envelope_format.h"
#include "companions/vx/type_table.h"

namespace vx {
namespace {

// Each envelope has a key of its own, so the nonce can stay fixed.
constexpr uint8_t kNonce[12] = {};

struct Call {
  const uint8_t* in;
  uint32_t in_len;
  uint8_t* out;
  uint16_t* out_len;  // may be unaligned: read and written byte-wise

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

}  // namespace

struct EnvelopeEngine::Impl {
  TypeTable table;
  crypto::PrimitivesPool primitives;
  Clock clock = SystemClock;
  int64_t not_before_ms = INT64_MIN;

  int32_t Run(int32_t type, bool make, const Call& call) {
    TypeSlot* slot = nullptr;
    const TypeRange* range = table.Find(type, &slot);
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
    return made_ms >= not_before_ms && made_ms >= now_ms - window_ms &&
           made_ms <= now_ms + window_ms;
  }
};

int32_t EnvelopeEngine::Impl::Make(const TypeRange& range, TypeSlot& slot, const Call& call) {
  const Scheme scheme = range.rule.scheme;
  const uint64_t total = uint64_t{call.in_len} + format::Overhead(scheme);
  if (total > format::kMaxEnvelope) return kNoRoom;
  const size_t size = static_cast<size_t>(total);
  if (!call.Fits(size)) return kNoRoom;
  std::vector<uint8_t> copy;
  crypto::Bytes plain(call.in, call.in_len);
  if (call.Overlaps(size)) {
    copy.assign(call.in, call.in + call.in_len);
    plain = copy;
  }
  format::Header header{scheme, clock(), {}};
  crypto::NonceBytes(header.id);
  format::WriteHeader(header, call.out);
  bool ok = SealBody(slot.send, header.id, plain, call.out);
  crypto::Wipe(copy.data(), copy.size());
  const size_t signed_part = format::kHeaderSize + plain.size() + crypto::kTagSize;
  if (ok && scheme == Scheme::kSigned) {
    ok = range.party->own->Signer().Sign({call.out, signed_part}, call.out + signed_part);
  }
  if (!ok) return kInternalError;
  call.SetLength(size);
  return kOk;
}

int32_t EnvelopeEngine::Impl::Open(const TypeRange& range, TypeSlot& slot, const Call& call) {
  const Scheme scheme = range.rule.scheme;
  const size_t overhead = format::Overhead(scheme);
  format::Header header;
  if (call.in_len < overhead || call.in_len > format::kMaxEnvelope ||
      !format::ReadHeader(call.in, scheme, &header)) {
    return kBadEnvelope;
  }
  const int64_t now = clock();
  if (!WithinWindow(range, header.made_ms, now)) return kBadEnvelope;
  const size_t size = call.in_len - overhead;
  if (!call.Fits(size)) return kNoRoom;
  // The tag before the signature: one AEAD refuses an envelope made without the type's keys,
  // far cheaper than a signature check. Deciphered into scratch: nothing reaches the output,
  // and no id the replay cache, before both checks pass.
  std::vector<uint8_t> plain(size);
  bool ok = OpenBody(slot.receive, header.id, call.in, size, plain.data());
  const size_t signed_part = format::kHeaderSize + size + crypto::kTagSize;
  ok = ok && (scheme != Scheme::kSigned ||
              range.party->peer_verifier->Verify({call.in, signed_part}, call.in + signed_part));
  ok = ok && TypeTable::CacheOf(range, slot).Admit(header.id, header.made_ms, now);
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

namespace {

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

}  // namespace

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
  std::vector<TypeRule> rules;
  if (problems.empty()) ReadSettings(path, &rules, &problems);
  if (!problems.empty()) {
    *error = Joined(problems);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->table = TypeTable::Build(rules, &problems);
  *error = Joined(problems);
  return std::unique_ptr<EnvelopeEngine>(new EnvelopeEngine(std::move(impl)));
}

int32_t EnvelopeEngine::Data(int32_t type, uint32_t direction, const void* in, uint32_t in_len,
                             void* out, uint16_t* out_len) {
  if (!out_len || (!in && in_len != 0)) return kInternalError;
  try {
    const Call call{static_cast<const uint8_t*>(in), in_len, static_cast<uint8_t*>(out), out_len};
    return impl_->Run(type, (direction & 0xFF) != 0, call);
  } catch (...) {
    return kInternalError;  // out of memory: a code, never an exception across the boundary
  }
}

void EnvelopeEngine::RefuseMadeBefore(int64_t ms) { impl_->not_before_ms = ms; }

int64_t EnvelopeEngine::SystemClock() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void EnvelopeEngine::SetClock(Clock clock) { impl_->clock = clock; }

}  // namespace vx
