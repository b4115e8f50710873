#pragma once
// The envelope schemes, each written once: its name in settings files and the key tool, its
// byte in the header, what it adds after the Poly1305 tag and whether the sender signs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "companions/vx/crypto.h"

namespace vx {

enum class Scheme : uint8_t { kBox = 1, kSigned = 2 };  // also the header's scheme byte

struct SchemeInfo {
  Scheme scheme;
  std::string_view name;
  bool signs;            // an Ed25519 signature of the sender over all before it
  size_t trailer_bytes;  // what follows the tag: the signature, or nothing
};

inline constexpr SchemeInfo kSchemes[] = {
    {Scheme::kBox, "box", false, 0},
    {Scheme::kSigned, "signed", true, crypto::kSignatureSize},
};

// Every Scheme value has its entry, at the place its number gives.
constexpr const SchemeInfo& InfoOf(Scheme scheme) {
  return kSchemes[static_cast<uint8_t>(scheme) - 1];
}

// The scheme of the header's byte; null for a number no scheme has.
constexpr const SchemeInfo* SchemeNumbered(uint8_t number) {
  for (const SchemeInfo& info : kSchemes) {
    if (static_cast<uint8_t>(info.scheme) == number) return &info;
  }
  return nullptr;
}

// The scheme of the name, matched exactly; null for a name no scheme has.
constexpr const SchemeInfo* SchemeNamed(std::string_view name) {
  for (const SchemeInfo& info : kSchemes) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

static_assert(InfoOf(Scheme::kBox).scheme == Scheme::kBox &&
              InfoOf(Scheme::kSigned).scheme == Scheme::kSigned);

}  // namespace vx
