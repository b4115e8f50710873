#pragma once
// A party's key material: its own key pair (X25519 for the envelope keys, Ed25519 for
// signatures) as kept in its private key file, and the public half as others quote it.
//
// Private key file (text, readable by its owner only):
//   # comment lines start with # or ;
//   X25519=<64 hex digits: the X25519 secret>
//   Ed25519=<64 hex digits: the Ed25519 secret seed>
// Public key text: 128 hex digits, the X25519 public key followed by the Ed25519 public key.
#include <memory>
#include <string>
#include <string_view>

#include "companions/vx/crypto.h"

namespace vx {

struct PublicKey {
  crypto::Key x25519{};
  crypto::Key ed25519{};
  bool operator==(const PublicKey&) const = default;
};

class KeyPair {
 public:
  // Null when libgcrypt cannot make or use the keys.
  static std::unique_ptr<KeyPair> Generate();
  static std::unique_ptr<KeyPair> FromSecrets(const crypto::Key& x25519,
                                              const crypto::Key& ed25519);
  ~KeyPair();
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  const PublicKey& Public() const { return public_; }
  const crypto::Key& X25519Secret() const { return x25519_secret_; }
  const crypto::Ed25519Signer& Signer() const { return *signer_; }
  // The content of the private key file; the caller keeps it away from logs.
  std::string FileText() const;

 private:
  KeyPair() = default;
  crypto::Key x25519_secret_{};
  crypto::Key ed25519_secret_{};
  PublicKey public_;
  std::unique_ptr<crypto::Ed25519Signer> signer_;
};

std::string ToHex(crypto::Bytes bytes);
// Exactly out.size() bytes of hex digits of either case; false for anything else.
bool FromHex(std::string_view text, std::span<uint8_t> out);

std::string PublicKeyText(const PublicKey& key);
bool ParsePublicKeyText(std::string_view text, PublicKey* key);

// The whole file when it exists and holds at most `limit` bytes; else a reason in *error.
bool ReadSmallFile(const std::string& path, size_t limit, std::string* content, std::string* error);

// Readers of the two files; on failure null / false with a reason that names the file but
// never quotes its content.
std::unique_ptr<KeyPair> ReadKeyFile(const std::string& path, std::string* error);
bool ReadPublicKeyFile(const std::string& path, PublicKey* key, std::string* error);

}  // namespace vx
