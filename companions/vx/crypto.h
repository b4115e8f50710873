#pragma once
// The few cryptographic operations the envelopes are made of, each a thin wrapper over
// libgcrypt: no cipher, curve or hash code of our own lives here.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

// libgcrypt's handle types (gcrypt.h names their pointers gcry_cipher_hd_t, gcry_md_hd_t).
struct gcry_cipher_handle;
struct gcry_md_handle;

namespace vx::crypto {

constexpr size_t kKeySize = 32;
constexpr size_t kTagSize = 16;
constexpr size_t kSignatureSize = 64;
using Key = std::array<uint8_t, kKeySize>;
using Bytes = std::span<const uint8_t>;

// Initialises libgcrypt once per process (version check, no secure memory pool); safe to call
// from any thread, any number of times. False when the library is unusable. Must come before
// any other call here: libgcrypt used before its set-up loses track of its random pool.
bool Initialise();

// Overwrites memory in a way the compiler may not drop.
void Wipe(void* data, size_t size);

// Unpredictable bytes for envelope ids, which must never repeat: libgcrypt's nonce generator,
// seeded from its strong generator, which it spares (and which is slow to poll on Windows).
void NonceBytes(std::span<uint8_t> out);
// Random bytes for long-lived secrets (very strong).
void SecretRandomBytes(std::span<uint8_t> out);

// X25519 of RFC 7748. Shared fails for a peer key of small order (all-zero result).
bool X25519Public(const Key& secret, Key* public_key);
bool X25519Shared(const Key& secret, const Key& peer_public, Key* shared);

// HMAC-SHA256, HKDF-SHA256 and ChaCha20-Poly1305 over a set of libgcrypt handles. Handles are
// kept and reused: once libgcrypt's random generator runs, opening one polls the system for
// entropy, which costs more than the work itself (milliseconds under Wine). One set serves
// one thread at a time.
class Primitives {
 public:
  Primitives();
  ~Primitives();
  Primitives(const Primitives&) = delete;
  Primitives& operator=(const Primitives&) = delete;
  bool ok() const { return cipher_ && hmac_; }

  // HMAC-SHA256 over the concatenation of the parts.
  bool Hmac(Bytes key, std::initializer_list<Bytes> parts, Key* mac);
  // HKDF-SHA256 of RFC 5869 (libgcrypt 1.10 has no HKDF of its own, so it is built from its
  // HMAC as the RFC defines it), whole or as its two steps. At most 255 * 32 bytes of output.
  bool HkdfExtract(Bytes salt, Bytes ikm, Key* prk);
  bool HkdfExpand(const Key& prk, Bytes info, std::span<uint8_t> out);
  bool Hkdf(Bytes salt, Bytes ikm, Bytes info, std::span<uint8_t> out);
  // ChaCha20-Poly1305 (RFC 8439). Open deciphers before it checks the tag (libgcrypt's
  // order), so on failure `plain` may hold unverified bytes: callers decipher into scratch.
  bool Seal(const Key& key, Bytes nonce, Bytes aad, Bytes plain, uint8_t* cipher, uint8_t* tag);
  bool Open(const Key& key, Bytes nonce, Bytes aad, Bytes cipher, const uint8_t* tag,
            uint8_t* plain);

 private:
  bool Start(const Key& key, Bytes nonce, Bytes aad);
  gcry_cipher_handle* cipher_ = nullptr;
  gcry_md_handle* hmac_ = nullptr;
};

// Sets of primitives for concurrent callers without a shared lock: a call claims a free slot
// with one atomic exchange and gives it back when done; when every slot is taken it works on
// a set of its own for that call.
class PrimitivesPool {
 public:
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    ~Lease();
    Primitives* operator->() const { return primitives_; }

   private:
    friend class PrimitivesPool;
    Lease(std::atomic<bool>* busy, Primitives* primitives, std::unique_ptr<Primitives> own)
        : busy_(busy), primitives_(primitives), own_(std::move(own)) {}
    std::atomic<bool>* busy_;
    Primitives* primitives_;
    std::unique_ptr<Primitives> own_;
  };

  Lease Borrow();

 private:
  struct Slot {
    std::atomic<bool> busy{false};
    std::unique_ptr<Primitives> primitives;  // made by its first borrower
  };
  std::array<Slot, 16> slots_;
};

// Ed25519 of RFC 8032 with a 32-byte secret seed. Both objects are immutable after creation
// and may be used from several threads at once.
class Ed25519Signer {
 public:
  static std::unique_ptr<Ed25519Signer> FromSecret(const Key& secret);
  ~Ed25519Signer();
  const Key& Public() const { return public_; }
  bool Sign(Bytes message, uint8_t* signature) const;

 private:
  Ed25519Signer(void* key_sexp, const Key& public_key) : key_(key_sexp), public_(public_key) {}
  void* key_;  // gcry_sexp_t; kept opaque so this header needs no gcrypt.h
  Key public_;
};

class Ed25519Verifier {
 public:
  static std::unique_ptr<Ed25519Verifier> FromPublic(const Key& public_key);
  ~Ed25519Verifier();
  bool Verify(Bytes message, const uint8_t* signature) const;
  // Signatures checked so far by every verifier of the process, so that tests can see which
  // refusals cost one.
  static uint64_t ChecksMade();

 private:
  explicit Ed25519Verifier(void* key_sexp) : key_(key_sexp) {}
  void* key_;
};

}  // namespace vx::crypto
