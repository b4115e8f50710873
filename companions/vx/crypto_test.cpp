// Known answers of the published standards, to show that the wrappers drive libgcrypt as the
// standards define the algorithms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companions/vx/crypto.h"
#include "companions/vx/key_file.h"

namespace vx::crypto {
namespace {

// Two digits make one byte, so the vector gets half the text's length before FromHex fills it;
// empty text gives an empty vector, which the first Ed25519 case relies on. A failed parse is
// recorded with the text but does not stop the test, since a gtest ASSERT needs a function
// returning void.
std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> bytes(text.size() / 2);
  EXPECT_TRUE(FromHex(text, bytes)) << text;
  return bytes;
}

Key HexKey(const std::string& text) {
  Key key{};
  EXPECT_TRUE(FromHex(text, key)) << text;
  return key;
}

class CryptoTest : public ::testing::Test {
 protected:
  // Runs before each test body; when one of these assertions fails, gtest skips the body, so no
  // test works on a library or handle set that failed to start.
  void SetUp() override {
    ASSERT_TRUE(Initialise());
    ASSERT_TRUE(primitives_.ok());
  }
  Primitives primitives_;
};

// RFC 7748, section 6.1.
TEST_F(CryptoTest, X25519AgreesWithTheRfcExample) {
  const Key alice = HexKey("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const Key bob = HexKey("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Key alice_public{}, bob_public{}, shared_a{}, shared_b{};
  ASSERT_TRUE(X25519Public(alice, &alice_public));
  ASSERT_TRUE(X25519Public(bob, &bob_public));
  EXPECT_EQ(ToHex(alice_public),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  ASSERT_TRUE(X25519Shared(alice, bob_public, &shared_a));
  ASSERT_TRUE(X25519Shared(bob, alice_public, &shared_b));
  EXPECT_EQ(ToHex(shared_a), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(shared_a, shared_b);
}

TEST_F(CryptoTest, X25519RefusesASmallOrderPeerKey) {
  const Key secret = HexKey("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  Key shared{};
  // Keys are little-endian, so Key{1} is the number 1. A clamped secret is a multiple of 8, which
  // takes a point of small order to the neutral element, so the result is zero whatever secret is
  // used.
  EXPECT_FALSE(X25519Shared(secret, Key{}, &shared));   // the point 0
  EXPECT_FALSE(X25519Shared(secret, Key{1}, &shared));  // the point 1
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST_F(CryptoTest, Ed25519MatchesTheRfcTests) {
  struct Case {
    const char *secret, *public_key, *message, *signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Case& c : cases) {
    auto signer = Ed25519Signer::FromSecret(HexKey(c.secret));
    ASSERT_TRUE(signer);
    EXPECT_EQ(ToHex(signer->Public()), c.public_key);
    const std::vector<uint8_t> message = Hex(c.message);
    uint8_t signature[kSignatureSize];
    ASSERT_TRUE(signer->Sign(message, signature));
    // Ed25519 signing is deterministic: the same seed and message give the same 64 bytes, so the
    // signature can be compared with the published one.
    EXPECT_EQ(ToHex(signature), c.signature);
    auto verifier = Ed25519Verifier::FromPublic(HexKey(c.public_key));
    ASSERT_TRUE(verifier);
    EXPECT_TRUE(verifier->Verify(message, signature));
    // One extra zero byte makes a different message: the empty one becomes 00, and 72 becomes 72
    // 00.
    std::vector<uint8_t> other = message;
    other.push_back(0);
    EXPECT_FALSE(verifier->Verify(other, signature));
  }
}

// libgcrypt aborts the process when it uses an Ed25519 key whose y coordinate has fewer limbs
// than the field; such a key must be refused before it reaches libgcrypt.
TEST_F(CryptoTest, Ed25519RefusesPublicKeysWithAShortY) {
  struct Case {
    int top_byte;  // the highest nonzero byte of y besides the lowest
    bool usable;
  };
  // The border lies between bytes 27 and 28, where the last 32-bit word of y begins: 1 + 256^27
  // fills seven such words and is refused, 1 + 256^28 reaches the eighth and is usable. -1 leaves
  // y at 1.
  const Case cases[] = {{-1, false}, {23, false}, {27, false}, {28, true}, {31, true}};
  for (const Case& c : cases) {
    Key key{1};  // y = 1 + 256^top_byte, or 1
    // Byte 31 gets 0x40, bit 254 of the number, because its top bit is the sign of x and no part
    // of y.
    if (c.top_byte >= 0) key[size_t(c.top_byte)] = c.top_byte == 31 ? 0x40 : 1;
    auto verifier = Ed25519Verifier::FromPublic(key);
    EXPECT_EQ(verifier != nullptr, c.usable) << "top byte " << c.top_byte;
    // An invented signature: what counts for a usable key is that Verify returns false instead of
    // ending the process.
    uint8_t signature[kSignatureSize] = {9};
    const uint8_t message[1] = {0};
    if (verifier) {
      EXPECT_FALSE(verifier->Verify(message, signature));
    }
  }
  // Byte 31 is not zero here, yet y is still 1, so a check that forgot to mask the sign bit would
  // accept this key.
  Key sign_bit_only{1};
  sign_bit_only[31] = 0x80;
  EXPECT_EQ(Ed25519Verifier::FromPublic(sign_bit_only), nullptr);
}

// RFC 5869, appendix A.1.
TEST_F(CryptoTest, HkdfMatchesTheRfcTest) {
  const std::vector<uint8_t> ikm(22, 0x0b);
  const auto salt = Hex("000102030405060708090a0b0c");
  const auto info = Hex("f0f1f2f3f4f5f6f7f8f9");
  Key prk{};
  ASSERT_TRUE(primitives_.HkdfExtract(salt, ikm, &prk));
  EXPECT_EQ(ToHex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes need two HMAC blocks of 32, the second cut to its first 10 bytes, so both the
  // chaining of blocks and the cut are tested.
  std::vector<uint8_t> okm(42);
  for (int round = 0; round < 2; ++round) {  // the handles are reused: no state may linger
    ASSERT_TRUE(primitives_.Hkdf(salt, ikm, info, okm));
    EXPECT_EQ(
        ToHex(okm),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  }
}

// RFC 8439, section 2.8.2.
TEST_F(CryptoTest, ChaCha20Poly1305MatchesTheRfcExampleAndRefusesTampering) {
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const std::vector<uint8_t> plain(text.begin(), text.end());
  const Key key = HexKey("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = Hex("070000004041424344454647");
  const auto aad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::vector<uint8_t> cipher(plain.size()), opened(plain.size());
  uint8_t tag[kTagSize] = {};
  std::vector<uint8_t> other_aad = aad;
  // The additional data is authenticated but not encrypted, so one changed bit there must fail the
  // tag.
  other_aad[0] ^= 1;
  // A failed open first: the reused handle must not carry anything over.
  EXPECT_FALSE(primitives_.Open(key, nonce, other_aad, cipher, tag, opened.data()));
  ASSERT_TRUE(primitives_.Seal(key, nonce, aad, plain, cipher.data(), tag));
  EXPECT_EQ(ToHex(cipher),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca967128"
            "2fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab3"
            "24e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116");
  EXPECT_EQ(ToHex(tag), "1ae10b594f09e26a7e902ecbd0600691");
  ASSERT_TRUE(primitives_.Open(key, nonce, aad, cipher, tag, opened.data()));
  EXPECT_EQ(opened, plain);
  // Comes after the comparison above because a failed open may overwrite `opened`; only the return
  // value is checked here.
  EXPECT_FALSE(primitives_.Open(key, nonce, other_aad, cipher, tag, opened.data()));
}

}  // namespace
}  // namespace vx::crypto
