#include "companions/vx/key_file.h"

#include <fstream>

#include "companions/vx/text.h"
#include "platform/setting_values.h"

namespace vx {
namespace {

constexpr size_t kKeyFileLimit = 4096;

// Reads "X25519=" and "Ed25519=" lines; any other line is a fault of the file.
bool ParseKeyFile(std::string_view content, crypto::Key* x25519, crypto::Key* ed25519,
                  std::string* reason) {
  bool have_x = false, have_ed = false;
  int number = 0;
  for (std::string_view line : text::Lines(content)) {
    ++number;
    if (text::IsCommentOrBlank(line)) continue;
    std::string_view name, value;
    const bool assignment = text::SplitAssignment(line, &name, &value);
    bool* seen = name == "X25519" ? &have_x : name == "Ed25519" ? &have_ed : nullptr;
    // An unknown name also lands on ed25519 here, but its null seen stops the test below before
    // FromHex can write to it.
    crypto::Key* key = name == "X25519" ? x25519 : ed25519;
    // The order counts: FromHex comes last, so a repeated name is refused before it can overwrite
    // the key already read.
    if (!assignment || !seen || *seen || !FromHex(value, *key)) {
      *reason = "line " + std::to_string(number) + " is not a key line of this format";
      return false;
    }
    *seen = true;
  }
  if (!have_x || !have_ed) *reason = "it lacks the X25519 or the Ed25519 key";
  return have_x && have_ed;
}

}  // namespace

std::unique_ptr<KeyPair> KeyPair::Generate() {
  if (!crypto::Initialise()) return nullptr;
  crypto::Key x{}, ed{};
  std::unique_ptr<KeyPair> pair;
  // A few draws: one in 2^32 gives an Ed25519 key that libgcrypt cannot use.
  for (int draw = 0; draw < 4 && !pair; ++draw) {
    crypto::SecretRandomBytes(x);
    crypto::SecretRandomBytes(ed);
    pair = FromSecrets(x, ed);
  }
  crypto::Wipe(x.data(), x.size());
  crypto::Wipe(ed.data(), ed.size());
  return pair;
}

std::unique_ptr<KeyPair> KeyPair::FromSecrets(const crypto::Key& x25519,
                                              const crypto::Key& ed25519) {
  if (!crypto::Initialise()) return nullptr;
  std::unique_ptr<KeyPair> pair(new KeyPair);
  // Stored before the checks, so that a failed return destroys the pair and its destructor wipes
  // these copies.
  pair->x25519_secret_ = x25519;
  pair->ed25519_secret_ = ed25519;
  pair->signer_ = crypto::Ed25519Signer::FromSecret(ed25519);
  if (!pair->signer_ || !crypto::X25519Public(x25519, &pair->public_.x25519)) return nullptr;
  pair->public_.ed25519 = pair->signer_->Public();
  return pair;
}

KeyPair::~KeyPair() {
  crypto::Wipe(x25519_secret_.data(), x25519_secret_.size());
  crypto::Wipe(ed25519_secret_.data(), ed25519_secret_.size());
}

std::string KeyPair::FileText() const {
  return "# ORL envelope key pair. Keep this file secret: readable by its owner only.\n"
         "X25519=" +
         ToHex(x25519_secret_) + "\nEd25519=" + ToHex(ed25519_secret_) + "\n";
}

std::string ToHex(crypto::Bytes bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xF]);
  }
  return text;
}

bool FromHex(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = platform::HexDigit(text[2 * i]), low = platform::HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

std::string PublicKeyText(const PublicKey& key) { return ToHex(key.x25519) + ToHex(key.ed25519); }

bool ParsePublicKeyText(std::string_view line, PublicKey* key) {
  const std::string_view hex = text::Trim(line);
  // Two keys at two digits a byte. If only the second half is bad, key->x25519 has already changed
  // although the result is false.
  return hex.size() == 4 * crypto::kKeySize &&
         FromHex(hex.substr(0, 2 * crypto::kKeySize), key->x25519) &&
         FromHex(hex.substr(2 * crypto::kKeySize), key->ed25519);
}

bool ReadSmallFile(const std::string& path, size_t limit, std::string* content,
                   std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot open \"" + path + "\"";
    return false;
  }
  // One byte over the limit shows a file that is too large without reading it whole: 4097 bytes
  // read under a limit of 4096 are refused.
  std::string data(limit + 1, '\0');
  file.read(data.data(), static_cast<std::streamsize>(data.size()));
  // Reaching the end early sets eofbit and failbit but not badbit, so a short or empty file
  // passes.
  if (file.bad()) {
    *error = "cannot read \"" + path + "\"";
    return false;
  }
  data.resize(static_cast<size_t>(file.gcount()));
  if (data.size() > limit) {
    *error = "\"" + path + "\" is larger than " + std::to_string(limit) + " bytes";
    return false;
  }
  *content = std::move(data);
  return true;
}

std::unique_ptr<KeyPair> ReadKeyFile(const std::string& path, std::string* error) {
  std::string content;
  if (!ReadSmallFile(path, kKeyFileLimit, &content, error)) return nullptr;
  crypto::Key x{}, ed{};
  std::string reason;
  std::unique_ptr<KeyPair> pair;
  if (ParseKeyFile(content, &x, &ed, &reason)) {
    pair = KeyPair::FromSecrets(x, ed);
    if (!pair) reason = "its keys cannot be used";
  }
  // Runs whether parsing succeeded or not; content is wiped too, since it holds the secrets as
  // hex.
  crypto::Wipe(x.data(), x.size());
  crypto::Wipe(ed.data(), ed.size());
  crypto::Wipe(content.data(), content.size());
  if (!pair) *error = "key file \"" + path + "\": " + reason;
  return pair;
}

bool ReadPublicKeyFile(const std::string& path, PublicKey* key, std::string* error) {
  std::string content;
  if (!ReadSmallFile(path, kKeyFileLimit, &content, error)) return false;
  for (std::string_view line : text::Lines(content)) {
    if (text::IsCommentOrBlank(line)) continue;
    // The first line that is neither comment nor blank decides; later lines are not looked at.
    if (ParsePublicKeyText(line, key)) return true;
    break;
  }
  *error = "public key file \"" + path + "\" does not hold a public key of 128 hex digits";
  return false;
}

}  // namespace vx
