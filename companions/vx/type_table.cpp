#include "companions/vx/type_table.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <new>

#include "companions/vx/text.h"

namespace vx {
namespace {

constexpr char kExtractSalt[] = "ORL-VX1 envelope keys";
constexpr char kTypeKeyLabel[] = "ORL-VX1 type key";

// Leaves out the terminating zero that sizeof counts in a literal.
crypto::Bytes Label(const char* text, size_t size_with_nul) {
  return {reinterpret_cast<const uint8_t*>(text), size_with_nul - 1};
}

// The key for envelopes of one type that `sender` makes for `receiver`: HKDF-Expand over
// label, scheme, type number (little-endian) and both public keys, sender first.
crypto::Key DirectionKey(crypto::Primitives& primitives, const Peer& peer, Scheme scheme,
                         int32_t type, const crypto::Key& sender, const crypto::Key& receiver) {
  // Every field has a fixed width, so two different inputs cannot give the same bytes. Type 5000
  // is 0x1388 and goes in as 88 13 00 00. Both parties must build this layout identically or their
  // keys will not match.
  constexpr size_t kLabel = sizeof kTypeKeyLabel - 1;
  std::array<uint8_t, kLabel + 5 + 2 * crypto::kKeySize> info{};
  std::memcpy(info.data(), kTypeKeyLabel, kLabel);
  info[kLabel] = static_cast<uint8_t>(scheme);
  const uint32_t number = static_cast<uint32_t>(type);
  for (size_t i = 0; i < 4; ++i) info[kLabel + 1 + i] = static_cast<uint8_t>(number >> (8 * i));
  std::memcpy(info.data() + kLabel + 5, sender.data(), crypto::kKeySize);
  std::memcpy(info.data() + kLabel + 5 + crypto::kKeySize, receiver.data(), crypto::kKeySize);
  crypto::Key key{};
  if (!primitives.HkdfExpand(peer.prk, info, key)) throw std::bad_alloc();  // handles refused
  return key;
}

// A file name takes precedence over inline text. Bad inline text returns false without setting a
// message, which PeerKeysOf then supplies.
bool ReadPeerKey(const std::string& text, const std::string& file, PublicKey* key,
                 std::string* error) {
  if (file.empty()) return ParsePublicKeyText(text, key);
  return ReadPublicKeyFile(file, key, error);
}

bool MakePeer(const KeyPair& own, const PublicKey& key, Peer* peer, std::string* error) {
  peer->key = key;
  peer->token = PeerToken(key);
  crypto::Key shared{};
  const bool agreed = crypto::X25519Shared(own.X25519Secret(), key.x25519, &shared);
  if (!agreed || key.x25519 == own.Public().x25519) {
    // The same key on both sides would let an envelope be opened by its own maker.
    *error = "the peer's public key is unusable or is this party's own";
    return false;
  }
  crypto::Primitives primitives;
  const bool extracted =
      primitives.HkdfExtract(Label(kExtractSalt, sizeof kExtractSalt), shared, &peer->prk);
  crypto::Wipe(shared.data(), shared.size());
  if (!extracted) {
    *error = "the cryptographic library cannot derive keys";
    return false;
  }
  peer->verifier = crypto::Ed25519Verifier::FromPublic(key.ed25519);
  if (!peer->verifier) *error = "the peer's Ed25519 key is unusable";
  return peer->verifier != nullptr;
}

// Gives null and a reason if any key fails: one bad second key refuses the whole party. Peers keep
// the order of the keys, with PeerKey at index 0, and DeriveSlots depends on that.
std::shared_ptr<const Party> MakeParty(const TypeRule& rule, std::string* error) {
  auto party = std::make_shared<Party>();
  party->own = ReadKeyFile(rule.own_key_file, error);
  if (!party->own) return nullptr;
  std::vector<PublicKey> keys;
  if (!PeerKeysOf(rule, &keys, error)) return nullptr;
  if (keys.size() == 2 && keys[0] == keys[1]) {
    *error = "PeerKey2 is the same key as the first peer key";
    return nullptr;
  }
  for (const PublicKey& key : keys) {
    Peer peer;
    if (!MakePeer(*party->own, key, &peer, error)) return nullptr;
    party->peers.push_back(std::move(peer));
  }
  return party;
}

void DeriveSlots(crypto::Primitives& primitives, TypeRange* range) {
  const TypeRule& rule = range->rule;
  // Both ends count, so 5000-5999 gives 1000. The 64-bit sum keeps a range ending at 2147483647
  // from overflowing.
  const size_t count = size_t(int64_t(rule.last) - rule.first + 1);
  range->slots = std::make_unique<TypeSlot[]>(count);
  // The first peer's keys live in the slots; this extra array exists only while a second key is
  // configured.
  if (range->party->peers.size() > 1) range->second = std::make_unique<DirectionKeys[]>(count);
  const crypto::Key& own = range->party->own->Public().x25519;
  for (size_t p = 0; p < range->party->peers.size(); ++p) {
    const Peer& peer = range->party->peers[p];
    for (size_t i = 0; i < count; ++i) {
      const int32_t type = static_cast<int32_t>(rule.first + int64_t(i));
      DirectionKeys& keys = p == 0 ? range->slots[i].keys : range->second[i];
      keys.send = DirectionKey(primitives, peer, rule.scheme, type, own, peer.key.x25519);
      // The same call with the public keys swapped. The peer does the reverse, so its sending key
      // equals this receiving key.
      keys.receive = DirectionKey(primitives, peer, rule.scheme, type, peer.key.x25519, own);
    }
  }
}

}  // namespace

uint32_t PeerToken(const PublicKey& key) {
  // Only names a key among the one or two of a type: no secret, and a collision between the
  // two makes PeerOf refuse rather than choose.
  std::string bytes(reinterpret_cast<const char*>(key.x25519.data()), key.x25519.size());
  bytes.append(reinterpret_cast<const char*>(key.ed25519.data()), key.ed25519.size());
  const uint64_t digest = text::Fnv1a(bytes);
  const uint32_t token = static_cast<uint32_t>(digest ^ (digest >> 32));
  return token ? token : 1;
}

bool Party::PeerOf(uint32_t token, uint32_t* index) const {
  uint32_t found = 0, matches = 0;
  for (uint32_t p = 0; p < peers.size(); ++p) {
    if (peers[p].token == token) {
      found = p;
      ++matches;
    }
  }
  if (matches != 1) return false;
  *index = found;
  return true;
}

DirectionKeys::~DirectionKeys() {
  crypto::Wipe(send.data(), send.size());
  crypto::Wipe(receive.data(), receive.size());
}

// Puts PeerKey first and, if configured, PeerKey2 second. The error must be empty on entry, since
// an old text would be kept in place of the message set here.
bool PeerKeysOf(const TypeRule& rule, std::vector<PublicKey>* keys, std::string* error) {
  keys->assign(1, PublicKey{});
  if (!ReadPeerKey(rule.peer_key, rule.peer_key_file, &keys->front(), error)) {
    if (error->empty()) *error = "PeerKey is not a public key";
    return false;
  }
  if (rule.peer_key2.empty() && rule.peer_key2_file.empty()) return true;
  keys->emplace_back();
  if (!ReadPeerKey(rule.peer_key2, rule.peer_key2_file, &keys->back(), error)) {
    if (error->empty()) *error = "PeerKey2 is not a public key";
    return false;
  }
  return true;
}

TypeTable TypeTable::Build(const std::vector<TypeRule>& rules, std::vector<std::string>* problems) {
  TypeTable table;
  crypto::Primitives primitives;
  // Sections naming the same files share one party: each key file is read once.
  std::map<std::string, std::pair<std::shared_ptr<const Party>, std::string>> parties;
  for (const TypeRule& rule : rules) {
    // The newline keeps neighbouring fields apart, so "ab" with "c" differs from "a" with "bc".
    const std::string id = rule.own_key_file + '\n' + rule.peer_key + '\n' + rule.peer_key_file +
                           '\n' + rule.peer_key2 + '\n' + rule.peer_key2_file;
    auto known = parties.find(id);
    if (known == parties.end()) {
      std::string error;
      auto party = MakeParty(rule, &error);
      // Failures are remembered with their reason too, so each section that names the same bad
      // file reports it under its own heading.
      known = parties.emplace(id, std::make_pair(std::move(party), std::move(error))).first;
    }
    TypeRange range{rule, known->second.first, nullptr, nullptr};
    if (range.party) {
      DeriveSlots(primitives, &range);
    } else {
      problems->push_back(rule.where + ": " + known->second.second);
    }
    // A range without a party is kept as well, so Find can tell a configured type that has no keys
    // from an unknown one.
    table.ranges_.push_back(std::move(range));
  }
  return table;
}

// With ranges 0-3 and 5000-5003, type 5001 lands on the second range and slot 1, while type 4
// lands on the first, exceeds its last number and gives null. A found range may still come with a
// null slot, when its keys could not be loaded.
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
  // Widened before multiplying, as large second counts would overflow 32 bits. The allowance ahead
  // is capped by the window: a 3 second window cuts 5000 ms to 3000.
  const int64_t window_ms = int64_t{rule.window_s} * 1000;
  return {window_ms, std::min<int64_t>(rule.ahead_ms, window_ms), rule.late_ms};
}

ReplayCache& CacheStore::Of(const TypeRange& range, TypeSlot& slot) {
  ReplayCache* cache = slot.cache.load(std::memory_order_acquire);
  if (cache) return *cache;
  const ReplayRules rules = TypeTable::RulesOf(range.rule);
  TMutexLock guard(lock_);
  std::unique_ptr<ReplayCache>& held = caches_[range.TypeOf(slot)];
  if (held) {
    held->Retune(rules);  // the capacity stays until the next load
  } else {
    held = std::make_unique<ReplayCache>(range.rule.replay_cache, rules);
  }
  slot.cache.store(held.get(), std::memory_order_release);
  return *held;
}

}  // namespace vx
