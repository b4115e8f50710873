#include "companions/vx/crypto.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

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

class Cipher {
 public:
  Cipher(const Key& key, Bytes nonce) {
    if (gcry_cipher_open(&handle_, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0) != 0) {
      handle_ = nullptr;
      return;
    }
    if (gcry_cipher_setkey(handle_, key.data(), key.size()) != 0 ||
        gcry_cipher_setiv(handle_, nonce.data(), nonce.size()) != 0) {
      Close();
    }
  }
  ~Cipher() { Close(); }
  gcry_cipher_hd_t get() const { return handle_; }

 private:
  void Close() {
    if (handle_) gcry_cipher_close(handle_);
    handle_ = nullptr;
  }
  gcry_cipher_hd_t handle_ = nullptr;
};

}  // namespace

bool Initialise() {
  static std::once_flag once;
  static bool usable = false;
  std::call_once(once, [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return;
    // The host may have set libgcrypt up already; then its choices stand.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    usable = gcry_cipher_test_algo(GCRY_CIPHER_CHACHA20) == 0;
  });
  return usable;
}

void Wipe(void* data, size_t size) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  while (size--) *p++ = 0;
}

void RandomBytes(std::span<uint8_t> out) {
  gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
}

void SecretRandomBytes(std::span<uint8_t> out) {
  gcry_randomize(out.data(), out.size(), GCRY_VERY_STRONG_RANDOM);
}

bool X25519Public(const Key& secret, Key* public_key) {
  const Key base{9};
  return gcry_ecc_mul_point(GCRY_ECC_CURVE25519, public_key->data(), secret.data(),
                            base.data()) == 0;
}

bool X25519Shared(const Key& secret, const Key& peer_public, Key* shared) {
  if (gcry_ecc_mul_point(GCRY_ECC_CURVE25519, shared->data(), secret.data(),
                         peer_public.data()) != 0) {
    return false;
  }
  uint8_t any = 0;
  for (uint8_t b : *shared) any |= b;
  return any != 0;
}

Key HmacSha256(Bytes key, std::initializer_list<Bytes> parts) {
  std::vector<gcry_buffer_t> iov;
  iov.reserve(parts.size() + 1);
  // With the HMAC flag libgcrypt takes the first buffer as the key.
  iov.push_back(gcry_buffer_t{0, 0, key.size(), const_cast<uint8_t*>(key.data())});
  for (Bytes part : parts) {
    iov.push_back(gcry_buffer_t{0, 0, part.size(), const_cast<uint8_t*>(part.data())});
  }
  Key mac{};
  gcry_md_hash_buffers(GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC, mac.data(), iov.data(),
                       static_cast<int>(iov.size()));
  return mac;
}

Key HkdfExtract(Bytes salt, Bytes ikm) { return HmacSha256(salt, {ikm}); }

bool HkdfExpand(const Key& prk, Bytes info, std::span<uint8_t> out) {
  if (out.size() > 255 * kKeySize) return false;
  Key block{};
  size_t done = 0;
  for (uint8_t counter = 1; done < out.size(); ++counter) {
    const Bytes previous = counter == 1 ? Bytes{} : Bytes{block};
    block = HmacSha256(prk, {previous, info, Bytes{&counter, 1}});
    const size_t take = std::min(block.size(), out.size() - done);
    std::copy_n(block.begin(), take, out.begin() + static_cast<ptrdiff_t>(done));
    done += take;
  }
  Wipe(block.data(), block.size());
  return true;
}

bool HkdfSha256(Bytes salt, Bytes ikm, Bytes info, std::span<uint8_t> out) {
  Key prk = HkdfExtract(salt, ikm);
  const bool ok = HkdfExpand(prk, info, out);
  Wipe(prk.data(), prk.size());
  return ok;
}

bool AeadSeal(const Key& key, Bytes nonce, Bytes aad, Bytes plain, uint8_t* cipher,
              uint8_t* tag) {
  Cipher c(key, nonce);
  return c.get() && gcry_cipher_authenticate(c.get(), aad.data(), aad.size()) == 0 &&
         (plain.empty() ||
          gcry_cipher_encrypt(c.get(), cipher, plain.size(), plain.data(), plain.size()) == 0) &&
         gcry_cipher_gettag(c.get(), tag, kTagSize) == 0;
}

bool AeadOpen(const Key& key, Bytes nonce, Bytes aad, Bytes cipher, const uint8_t* tag,
              uint8_t* plain) {
  Cipher c(key, nonce);
  return c.get() && gcry_cipher_authenticate(c.get(), aad.data(), aad.size()) == 0 &&
         (cipher.empty() ||
          gcry_cipher_decrypt(c.get(), plain, cipher.size(), cipher.data(), cipher.size()) == 0) &&
         gcry_cipher_checktag(c.get(), tag, kTagSize) == 0;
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
  if (!derived) return nullptr;
  // With q present libgcrypt does not recompute the public key on every signature.
  gcry_sexp_t full = nullptr;
  if (gcry_sexp_build(&full, nullptr,
                      "(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))",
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
  gcry_sexp_t key = nullptr;
  if (gcry_sexp_build(&key, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                      static_cast<int>(public_key.size()), public_key.data()) != 0) {
    return nullptr;
  }
  return std::unique_ptr<Ed25519Verifier>(new Ed25519Verifier(key));
}

Ed25519Verifier::~Ed25519Verifier() { gcry_sexp_release(static_cast<gcry_sexp_t>(key_)); }

bool Ed25519Verifier::Verify(Bytes message, const uint8_t* signature) const {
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

}  // namespace vx::crypto
