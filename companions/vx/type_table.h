#pragma once
// The configured types with their key material, built once from the settings and then
// read-only, apart from each type's replay cache, which is made on the type's first open.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "companions/vx/crypto.h"
#include "companions/vx/key_file.h"
#include "companions/vx/replay_cache.h"
#include "companions/vx/settings.h"

namespace vx {

// This party's key pair with one peer's public key, as one or more sections name them.
struct Party {
  std::unique_ptr<KeyPair> own;
  PublicKey peer;
  std::unique_ptr<crypto::Ed25519Verifier> peer_verifier;
  crypto::Key prk{};  // HKDF-Extract of the X25519 shared secret
  ~Party() { crypto::Wipe(prk.data(), prk.size()); }
};

// What one type number needs: its two direction keys and its replay cache.
struct TypeSlot {
  crypto::Key send{};
  crypto::Key receive{};
  std::atomic<ReplayCache*> cache{nullptr};
  ~TypeSlot();
};

// One [Type] section.
struct TypeRange {
  TypeRule rule;
  std::shared_ptr<const Party> party;  // null: the key material is unusable
  std::unique_ptr<TypeSlot[]> slots;   // one per type number of the range, with a party
};

class TypeTable {
 public:
  // Adds a line to *problems per section whose keys cannot be used; such a section stays in
  // the table without a party.
  static TypeTable Build(const std::vector<TypeRule>& rules, std::vector<std::string>* problems);

  // The range holding the type and the type's slot in it; null range when not configured,
  // null slot when the range has no usable keys.
  const TypeRange* Find(int32_t type, TypeSlot** slot) const;

  // The type's replay cache, made on first use.
  static ReplayCache& CacheOf(const TypeRange& range, TypeSlot& slot);
  static ReplayRules RulesOf(const TypeRule& rule);

  // Calls visit(type, cache) for each type that has opened an envelope.
  template <typename Visit>
  void ForEachCache(Visit&& visit) const {
    for (const TypeRange& range : ranges_) {
      if (!range.slots) continue;
      const int64_t count = int64_t{range.rule.last} - range.rule.first + 1;
      for (int64_t i = 0; i < count; ++i) {
        ReplayCache* cache = range.slots[size_t(i)].cache.load(std::memory_order_acquire);
        if (cache) visit(static_cast<int32_t>(range.rule.first + i), *cache);
      }
    }
  }

 private:
  std::vector<TypeRange> ranges_;  // sorted by first type, not overlapping
};

}  // namespace vx
