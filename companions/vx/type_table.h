#pragma once
// The configured types with their key material, built once from the settings and then
// read-only, apart from the pointer to each type's replay cache, set on the type's first open.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "companions/vx/crypto.h"
#include "companions/vx/key_file.h"
#include "companions/vx/replay_cache.h"
#include "companions/vx/settings.h"
#include "platform/mutex.h"

namespace vx {

// The name of a peer's key that the library hands its caller with an opened envelope, so that
// the answer is made for that key: from the key itself, never 0, the same in every rule set.
uint32_t PeerToken(const PublicKey& key);

// One peer's public key with what this party derives from it.
struct Peer {
  PublicKey key;
  uint32_t token = 0;  // PeerToken(key)
  std::unique_ptr<crypto::Ed25519Verifier> verifier;
  crypto::Key prk{};  // HKDF-Extract of the X25519 shared secret
  Peer() = default;
  Peer(Peer&&) = default;
  ~Peer() { crypto::Wipe(prk.data(), prk.size()); }
};

// This party's key pair with its peer's public key, or two of them while the peer changes
// keys, as one or more sections name them.
struct Party {
  std::unique_ptr<KeyPair> own;
  std::vector<Peer> peers;  // one or two
  // The peer whose envelope opened last: the one envelopes are made for when the caller names
  // none. vxl_Data does not say whom a made envelope is for, so with two peers this is the best
  // guess there is; vxl_DataPeer names the peer.
  mutable std::atomic<uint32_t> made_for{0};

  // The index of the one peer whose token this is; false when none or both have it.
  bool PeerOf(uint32_t token, uint32_t* index) const;
};

// One direction key per way.
struct DirectionKeys {
  crypto::Key send{};
  crypto::Key receive{};
  ~DirectionKeys();
};

// What one type number needs: its direction keys for the first peer and its replay cache,
// which the engine's cache store owns.
struct TypeSlot {
  DirectionKeys keys;
  std::atomic<ReplayCache*> cache{nullptr};
};

// One [Type] section.
struct TypeRange {
  TypeRule rule;
  std::shared_ptr<const Party> party;       // null: the key material is unusable
  std::unique_ptr<TypeSlot[]> slots;        // one per type number of the range, with a party
  std::unique_ptr<DirectionKeys[]> second;  // the second peer's, when the party has one

  int32_t TypeOf(const TypeSlot& slot) const {
    return static_cast<int32_t>(rule.first + (&slot - slots.get()));
  }
  const DirectionKeys& KeysFor(const TypeSlot& slot, uint32_t peer) const {
    return peer == 0 ? slot.keys : second[size_t(&slot - slots.get())];
  }
};

// The public keys a rule names as its peers, read from their files where it names files.
bool PeerKeysOf(const TypeRule& rule, std::vector<PublicKey>* keys, std::string* error);

// The replay caches by type number. They outlive the type tables that use them, so that a
// new table takes over what the old one's types had opened.
class CacheStore {
 public:
  // The type's cache, made on first use; one that was made under other rules takes the new.
  ReplayCache& Of(const TypeRange& range, TypeSlot& slot);

  // Calls visit(type, cache) for each type that has opened an envelope.
  template <typename Visit>
  void ForEach(Visit&& visit) {
    TMutexLock guard(lock_);
    for (auto& [type, cache] : caches_) visit(type, *cache);
  }

 private:
  TMutex lock_;
  std::map<int32_t, std::unique_ptr<ReplayCache>> caches_ GUARDED_BY(lock_);
};

class TypeTable {
 public:
  // Adds a line to *problems per section whose keys cannot be used; such a section stays in
  // the table without a party.
  static TypeTable Build(const std::vector<TypeRule>& rules, std::vector<std::string>* problems);

  // The range holding the type and the type's slot in it; null range when not configured,
  // null slot when the range has no usable keys.
  const TypeRange* Find(int32_t type, TypeSlot** slot) const;

  static ReplayRules RulesOf(const TypeRule& rule);

  const std::vector<TypeRange>& Ranges() const { return ranges_; }

 private:
  std::vector<TypeRange> ranges_;  // sorted by first type, not overlapping
};

}  // namespace vx
