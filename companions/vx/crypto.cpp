#include "companions/vx/crypto.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace vx::crypto {
namespace {

// The byte string of a token's value in an S-expression, e.g. "q" of a key.
bool TokenBytes(gcry_sexp_t sexp, const char* token, std::span<uint8_t> out) {
  gcry_sexp_t found = gcry_sexp_find_token(sexp, token, 0);
  if (!found) return false;
  size_t size = 0;
  const char* data = gcry_sexp_nth_data(found, 1, &size);
  // Values may come back as numbers with their leading zero bytes dropped: pad them again.
  const bool ok = data && size <= out.size();
  if (ok) {
    std::fill(out.begin(), out.end(), 0);
    std::copy(data, data + size, out.end() - static_cast<ptrdiff_t>(size));
  }
  gcry_sexp_release(found);
  return ok;
}

gcry_sexp_t EddsaData(Bytes message) {
  gcry_sexp_t data = nullptr;
  if (gcry_sexp_build(&data, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return nullptr;
  }
  return data;
}

// The EdDSA public key that belongs to a secret seed, as libgcrypt computes it.
bool Ed25519PublicOf(gcry_sexp_t private_key, Key* public_key) {
  gcry_ctx_t ctx = nullptr;
  if (gcry_mpi_ec_new(&ctx, private_key, nullptr) != 0) return false;
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  unsigned int bits = 0;
  const void* data = q ? gcry_mpi_get_opaque(q, &bits) : nullptr;
  const bool ok = data && bits == kKeySize * 8;
  if (ok) std::memcpy(public_key->data(), data, kKeySize);
  gcry_mpi_release(q);
  gcry_ctx_release(ctx);
  return ok;
}

// libgcrypt's Ed25519 field arithmetic aborts the process (a size check in its multiplication)
// on a public key whose y is below 2^192 with 64-bit limbs, 2^224 with 32-bit ones. Only a
// malformed key, or one generated key in 2^32, is that small; such keys are refused instead.
bool HasFullSizeY(const Key& public_key) {
  // y is little-endian; the top bit is the sign of x.
  return (public_key[28] | public_key[29] | public_key[30] | (public_key[31] & 0x7f)) != 0;
}

// The envelope library has no console of its own: libgcrypt's notes (its Windows entropy
// gatherer, for one, advises on disk statistics) must not reach the host's output.
void DropLog(void*, int, const char*, va_list) {}

// libgcrypt fills some process-wide tables (field primes, the constants of Ed25519 point
// decoding) when first used, without a lock; threads using them first at once would each fill
// them and leak the copies that lose. One use of every curve operation here, before any other
// thread can reach the library, fills them all.
bool FillLazyTables();

}  // namespace

bool Initialise() {
  static std::once_flag once;
  static bool usable = false;
  std::call_once(once, [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return;
    // The host may have set libgcrypt up already; then its choices stand.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_set_log_handler(DropLog, nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    usable = gcry_cipher_test_algo(GCRY_CIPHER_CHACHA20) == 0 && FillLazyTables();
  });
  return usable;
}

void Wipe(void* data, size_t size) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  while (size--) *p++ = 0;
}

void NonceBytes(std::span<uint8_t> out) { gcry_create_nonce(out.data(), out.size()); }

void SecretRandomBytes(std::span<uint8_t> out) {
  gcry_randomize(out.data(), out.size(), GCRY_VERY_STRONG_RANDOM);
}

bool X25519Public(const Key& secret, Key* public_key) {
  const Key base{9};
  return gcry_ecc_mul_point(GCRY_ECC_CURVE25519, public_key->data(), secret.data(), base.data()) ==
         0;
}

bool X25519Shared(const Key& secret, const Key& peer_public, Key* shared) {
  if (gcry_ecc_mul_point(GCRY_ECC_CURVE25519, shared->data(), secret.data(), peer_public.data()) !=
      0) {
    return false;
  }
  uint8_t any = 0;
  for (uint8_t b : *shared) any |= b;
  return any != 0;
}

Primitives::Primitives() {
  if (gcry_cipher_open(&cipher_, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0) != 0) {
    cipher_ = nullptr;
  }
  if (gcry_md_open(&hmac_, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC) != 0) hmac_ = nullptr;
}

Primitives::~Primitives() {
  if (cipher_) gcry_cipher_close(cipher_);
  if (hmac_) gcry_md_close(hmac_);
}

bool Primitives::Hmac(Bytes key, std::initializer_list<Bytes> parts, Key* mac) {
  if (!hmac_) return false;
  gcry_md_reset(hmac_);
  if (gcry_md_setkey(hmac_, key.data(), key.size()) != 0) return false;
  for (Bytes part : parts) gcry_md_write(hmac_, part.data(), part.size());
  const unsigned char* digest = gcry_md_read(hmac_, GCRY_MD_SHA256);
  if (!digest) return false;
  std::memcpy(mac->data(), digest, mac->size());
  gcry_md_reset(hmac_);  // leaves no key material in the handle
  return true;
}

bool Primitives::HkdfExtract(Bytes salt, Bytes ikm, Key* prk) { return Hmac(salt, {ikm}, prk); }

bool Primitives::HkdfExpand(const Key& prk, Bytes info, std::span<uint8_t> out) {
  if (out.size() > 255 * kKeySize) return false;
  Key block{};
  bool ok = true;
  size_t done = 0;
  for (uint8_t counter = 1; ok && done < out.size(); ++counter) {
    const Bytes previous = counter == 1 ? Bytes{} : Bytes{block};
    ok = Hmac(prk, {previous, info, Bytes{&counter, 1}}, &block);
    const size_t take = std::min(block.size(), out.size() - done);
    std::copy_n(block.begin(), take, out.begin() + static_cast<ptrdiff_t>(done));
    done += take;
  }
  Wipe(block.data(), block.size());
  return ok;
}

bool Primitives::Hkdf(Bytes salt, Bytes ikm, Bytes info, std::span<uint8_t> out) {
  Key prk{};
  const bool ok = HkdfExtract(salt, ikm, &prk) && HkdfExpand(prk, info, out);
  Wipe(prk.data(), prk.size());
  return ok;
}

// setkey and setiv bring a used handle back to a fresh state, tag included.
bool Primitives::Start(const Key& key, Bytes nonce, Bytes aad) {
  return cipher_ && gcry_cipher_setkey(cipher_, key.data(), key.size()) == 0 &&
         gcry_cipher_setiv(cipher_, nonce.data(), nonce.size()) == 0 &&
         gcry_cipher_authenticate(cipher_, aad.data(), aad.size()) == 0;
}

bool Primitives::Seal(const Key& key, Bytes nonce, Bytes aad, Bytes plain, uint8_t* cipher,
                      uint8_t* tag) {
  return Start(key, nonce, aad) &&
         (plain.empty() ||
          gcry_cipher_encrypt(cipher_, cipher, plain.size(), plain.data(), plain.size()) == 0) &&
         gcry_cipher_gettag(cipher_, tag, kTagSize) == 0;
}

bool Primitives::Open(const Key& key, Bytes nonce, Bytes aad, Bytes cipher, const uint8_t* tag,
                      uint8_t* plain) {
  return Start(key, nonce, aad) &&
         (cipher.empty() ||
          gcry_cipher_decrypt(cipher_, plain, cipher.size(), cipher.data(), cipher.size()) == 0) &&
         gcry_cipher_checktag(cipher_, tag, kTagSize) == 0;
}

PrimitivesPool::Lease::Lease(Lease&& other) noexcept
    : busy_(std::exchange(other.busy_, nullptr)),
      primitives_(other.primitives_),
      own_(std::move(other.own_)) {}

PrimitivesPool::Lease::~Lease() {
  if (busy_) busy_->store(false, std::memory_order_release);
}

PrimitivesPool::Lease PrimitivesPool::Borrow() {
  // Threads start their search at different slots, so they seldom meet.
  const size_t start = std::hash<std::thread::id>{}(std::this_thread::get_id());
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[(start + i) % slots_.size()];
    if (slot.busy.exchange(true, std::memory_order_acquire)) continue;
    if (!slot.primitives) {
      try {
        slot.primitives = std::make_unique<Primitives>();
      } catch (...) {
        slot.busy.store(false, std::memory_order_release);
        throw;
      }
    }
    return Lease(&slot.busy, slot.primitives.get(), nullptr);
  }
  auto own = std::make_unique<Primitives>();
  Primitives* primitives = own.get();
  return Lease(nullptr, primitives, std::move(own));
}

std::unique_ptr<Ed25519Signer> Ed25519Signer::FromSecret(const Key& secret) {
  gcry_sexp_t seed_only = nullptr;
  if (gcry_sexp_build(&seed_only, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                      static_cast<int>(secret.size()), secret.data()) != 0) {
    return nullptr;
  }
  Key public_key{};
  const bool derived = Ed25519PublicOf(seed_only, &public_key);
  gcry_sexp_release(seed_only);
  if (!derived || !HasFullSizeY(public_key)) return nullptr;
  // With q present libgcrypt does not recompute the public key on every signature.
  gcry_sexp_t full = nullptr;
  if (gcry_sexp_build(&full, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))",
                      static_cast<int>(public_key.size()), public_key.data(),
                      static_cast<int>(secret.size()), secret.data()) != 0) {
    return nullptr;
  }
  return std::unique_ptr<Ed25519Signer>(new Ed25519Signer(full, public_key));
}

Ed25519Signer::~Ed25519Signer() { gcry_sexp_release(static_cast<gcry_sexp_t>(key_)); }

bool Ed25519Signer::Sign(Bytes message, uint8_t* signature) const {
  gcry_sexp_t data = EddsaData(message);
  gcry_sexp_t result = nullptr;
  bool ok = data && gcry_pk_sign(&result, data, static_cast<gcry_sexp_t>(key_)) == 0;
  ok = ok && TokenBytes(result, "r", {signature, kKeySize}) &&
       TokenBytes(result, "s", {signature + kKeySize, kKeySize});
  gcry_sexp_release(result);
  gcry_sexp_release(data);
  return ok;
}

std::unique_ptr<Ed25519Verifier> Ed25519Verifier::FromPublic(const Key& public_key) {
  if (!HasFullSizeY(public_key)) return nullptr;
  gcry_sexp_t key = nullptr;
  if (gcry_sexp_build(&key, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                      static_cast<int>(public_key.size()), public_key.data()) != 0) {
    return nullptr;
  }
  return std::unique_ptr<Ed25519Verifier>(new Ed25519Verifier(key));
}

Ed25519Verifier::~Ed25519Verifier() { gcry_sexp_release(static_cast<gcry_sexp_t>(key_)); }

namespace {
std::atomic<uint64_t> checks_made{0};
}  // namespace

uint64_t Ed25519Verifier::ChecksMade() { return checks_made.load(std::memory_order_relaxed); }

bool Ed25519Verifier::Verify(Bytes message, const uint8_t* signature) const {
  checks_made.fetch_add(1, std::memory_order_relaxed);
  gcry_sexp_t data = EddsaData(message);
  gcry_sexp_t sig = nullptr;
  bool ok = data && gcry_sexp_build(&sig, nullptr, "(sig-val(eddsa(r %b)(s %b)))",
                                    static_cast<int>(kKeySize), signature,
                                    static_cast<int>(kKeySize), signature + kKeySize) == 0;
  ok = ok && gcry_pk_verify(sig, data, static_cast<gcry_sexp_t>(key_)) == 0;
  gcry_sexp_release(sig);
  gcry_sexp_release(data);
  return ok;
}

namespace {

bool FillLazyTables() {
  const Key secret{1};
  Key x25519_public{};
  const auto signer = Ed25519Signer::FromSecret(secret);
  const auto verifier = signer ? Ed25519Verifier::FromPublic(signer->Public()) : nullptr;
  uint8_t signature[kSignatureSize];
  const uint8_t message[1] = {0};
  const bool used = X25519Public(secret, &x25519_public) && verifier &&
                    signer->Sign(message, signature) && verifier->Verify(message, signature);
  // Decoding a point whose x needs the square root of -1 fills the last table; the point with
  // y = 2^254 + 1 is one. Only the decoding matters here, so the verdict is ignored.
  Key needs_sqrt_minus_one{1};
  needs_sqrt_minus_one[31] = 0x40;
  const auto sqrt_minus_one_point = Ed25519Verifier::FromPublic(needs_sqrt_minus_one);
  if (sqrt_minus_one_point) sqrt_minus_one_point->Verify(message, signature);
  return used;
}

}  // namespace

}  // namespace vx::crypto
