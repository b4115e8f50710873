#include "companions/vx/type_table.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <new>

namespace vx {
namespace {

constexpr char kExtractSalt[] = "ORL-VX1 envelope keys";
constexpr char kTypeKeyLabel[] = "ORL-VX1 type key";

crypto::Bytes Label(const char* text, size_t size_with_nul) {
  return {reinterpret_cast<const uint8_t*>(text), size_with_nul - 1};
}

// The key for envelopes of one type that `sender` makes for `receiver`: HKDF-Expand over
// label, scheme, type number (little-endian) and both public keys, sender first.
crypto::Key DirectionKey(crypto::Primitives& primitives, const Party& party, Scheme scheme,
                         int32_t type, const crypto::Key& sender, const crypto::Key& receiver) {
  constexpr size_t kLabel = sizeof kTypeKeyLabel - 1;
  std::array<uint8_t, kLabel + 5 + 2 * crypto::kKeySize> info{};
  std::memcpy(info.data(), kTypeKeyLabel, kLabel);
  info[kLabel] = static_cast<uint8_t>(scheme);
  const uint32_t number = static_cast<uint32_t>(type);
  for (size_t i = 0; i < 4; ++i) info[kLabel + 1 + i] = static_cast<uint8_t>(number >> (8 * i));
  std::memcpy(info.data() + kLabel + 5, sender.data(), crypto::kKeySize);
  std::memcpy(info.data() + kLabel + 5 + crypto::kKeySize, receiver.data(), crypto::kKeySize);
  crypto::Key key{};
  if (!primitives.HkdfExpand(party.prk, info, key)) throw std::bad_alloc();  // handles refused
  return key;
}

bool PeerKey(const TypeRule& rule, PublicKey* peer, std::string* error) {
  if (rule.peer_key_file.empty()) return ParsePublicKeyText(rule.peer_key, peer);
  return ReadPublicKeyFile(rule.peer_key_file, peer, error);
}

std::shared_ptr<const Party> MakeParty(const TypeRule& rule, std::string* error) {
  auto party = std::make_shared<Party>();
  party->own = ReadKeyFile(rule.own_key_file, error);
  if (!party->own) return nullptr;
  if (!PeerKey(rule, &party->peer, error)) {
    if (error->empty()) *error = "PeerKey is not a public key";
    return nullptr;
  }
  crypto::Key shared{};
  const bool agreed = crypto::X25519Shared(party->own->X25519Secret(), party->peer.x25519, &shared);
  if (!agreed || party->peer.x25519 == party->own->Public().x25519) {
    // The same key on both sides would let an envelope be opened by its own maker.
    *error = "the peer's public key is unusable or is this party's own";
    return nullptr;
  }
  crypto::Primitives primitives;
  const bool extracted =
      primitives.HkdfExtract(Label(kExtractSalt, sizeof kExtractSalt), shared, &party->prk);
  crypto::Wipe(shared.data(), shared.size());
  if (!extracted) {
    *error = "the cryptographic library cannot derive keys";
    return nullptr;
  }
  party->peer_verifier = crypto::Ed25519Verifier::FromPublic(party->peer.ed25519);
  if (!party->peer_verifier) *error = "the peer's Ed25519 key is unusable";
  return party->peer_verifier ? party : nullptr;
}

void DeriveSlots(crypto::Primitives& primitives, TypeRange* range) {
  const TypeRule& rule = range->rule;
  const size_t count = size_t(int64_t(rule.last) - rule.first + 1);
  range->slots = std::make_unique<TypeSlot[]>(count);
  const crypto::Key& own = range->party->own->Public().x25519;
  const crypto::Key& peer = range->party->peer.x25519;
  for (size_t i = 0; i < count; ++i) {
    const int32_t type = static_cast<int32_t>(rule.first + int64_t(i));
    range->slots[i].send = DirectionKey(primitives, *range->party, rule.scheme, type, own, peer);
    range->slots[i].receive = DirectionKey(primitives, *range->party, rule.scheme, type, peer, own);
  }
}

}  // namespace

TypeSlot::~TypeSlot() {
  crypto::Wipe(send.data(), send.size());
  crypto::Wipe(receive.data(), receive.size());
  delete cache.load();
}

TypeTable TypeTable::Build(const std::vector<TypeRule>& rules, std::vector<std::string>* problems) {
  TypeTable table;
  crypto::Primitives primitives;
  // Sections naming the same files share one party: each key file is read once.
  std::map<std::string, std::pair<std::shared_ptr<const Party>, std::string>> parties;
  for (const TypeRule& rule : rules) {
    const std::string id = rule.own_key_file + '\n' + rule.peer_key + '\n' + rule.peer_key_file;
    auto known = parties.find(id);
    if (known == parties.end()) {
      std::string error;
      auto party = MakeParty(rule, &error);
      known = parties.emplace(id, std::make_pair(std::move(party), std::move(error))).first;
    }
    TypeRange range{rule, known->second.first, nullptr};
    if (range.party) {
      DeriveSlots(primitives, &range);
    } else {
      problems->push_back(rule.where + ": " + known->second.second);
    }
    table.ranges_.push_back(std::move(range));
  }
  return table;
}

const TypeRange* TypeTable::Find(int32_t type, TypeSlot** slot) const {
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), type,
                                [](int32_t t, const TypeRange& r) { return t < r.rule.first; });
  if (after == ranges_.begin()) return nullptr;
  const TypeRange& range = *(after - 1);
  if (type > range.rule.last) return nullptr;
  *slot = range.slots ? &range.slots[size_t(int64_t(type) - range.rule.first)] : nullptr;
  return &range;
}

ReplayRules TypeTable::RulesOf(const TypeRule& rule) {
  const int64_t window_ms = int64_t{rule.window_s} * 1000;
  return {window_ms, std::min<int64_t>(rule.ahead_ms, window_ms), rule.late_ms};
}

ReplayCache& TypeTable::CacheOf(const TypeRange& range, TypeSlot& slot) {
  ReplayCache* cache = slot.cache.load(std::memory_order_acquire);
  if (cache) return *cache;
  auto made = std::make_unique<ReplayCache>(range.rule.replay_cache, RulesOf(range.rule));
  if (slot.cache.compare_exchange_strong(cache, made.get(), std::memory_order_acq_rel)) {
    return *made.release();
  }
  return *cache;  // another thread made it first
}

}  // namespace vx
