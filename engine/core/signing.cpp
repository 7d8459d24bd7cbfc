#include "core/signing.hpp"

#include <sodium.h>

#include <stdexcept>
#include <vector>

#include "base/random.hpp"
#include "base/text.hpp"

namespace kestrio::core::signing {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

void init_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

bool b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard alphabet, whole groups of four, "=" only as the last one or two characters.
bool strict_base64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  std::size_t pads = 0;
  while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  for (std::size_t i = 0; i + pads < text.size(); ++i) {
    if (!b64_char(text[i])) return false;
  }
  return true;
}

bool line_boundary(char32_t c) {
  switch (c) {
    case U'\n': case U'\r': case U'\v': case U'\f': case 0x1c: case 0x1d: case 0x1e: case 0x85: case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

bool blank(const std::u32string& line) {
  for (char32_t c : line) {
    if (!base::is_unicode_space(c)) return false;
  }
  return true;
}

// The outer base64 text decoded, as its non-blank lines (kept untrimmed).
std::vector<std::string> lines_of(std::string_view b64_text) {
  const std::string text = base::strip_ascii(b64_text);
  std::string decoded;
  if (strict_base64(text)) decoded = base::base64_decode(text);
  if (!strict_base64(text) || !base::valid_utf8(decoded)) throw BadSignature("not base64 minisign text");
  std::vector<std::string> lines;
  std::u32string line;
  const auto flush = [&] {
    if (!blank(line)) lines.push_back(base::encode_utf8(line));
    line.clear();
  };
  // CR LF is one boundary, which the blank-line rule already takes care of.
  for (char32_t c : base::decode_utf8(decoded)) {
    if (line_boundary(c)) {
      flush();
    } else {
      line += c;
    }
  }
  flush();
  return lines;
}

std::string blake2b_512(std::string_view data) {
  std::string digest(64, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  return digest;
}

}  // namespace

std::pair<std::string, std::string> public_key(std::string_view pubkey) {
  const auto lines = lines_of(pubkey);
  if (lines.size() < 2) throw BadSignature("not a minisign public key");
  const std::string raw = base::base64_decode(lines[1]);
  if (raw.size() != 42 || raw.compare(0, 2, "Ed") != 0) throw BadSignature("not a minisign public key");
  return {raw.substr(2, 8), raw.substr(10, 32)};
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  init_sodium();
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(public_key.data())) == 0;
}

std::string verify(std::string_view data, std::string_view signature_b64, std::string_view pubkey) {
  const auto [key_id, key] = public_key(pubkey);
  const auto lines = lines_of(signature_b64);
  if (lines.size() < 4 || !lines[2].starts_with(kTrustedPrefix)) throw BadSignature("not a minisign signature");
  const std::string raw = base::base64_decode(lines[1]);
  if (raw.size() != 74) throw BadSignature("not a minisign signature");
  const std::string alg = raw.substr(0, 2);
  const std::string sig = raw.substr(10, 64);
  // The key id is compared before the algorithm: a foreign signature is named as such.
  if (raw.compare(2, 8, key_id) != 0) throw BadSignature("signed with a different key");
  std::string prehashed;
  std::string_view message;
  if (alg == "ED") {
    prehashed = blake2b_512(data);
    message = prehashed;
  } else if (alg == "Ed") {
    message = data;
  } else {
    throw BadSignature("unknown signature algorithm");
  }
  if (!ed25519_verify(key, message, sig)) throw BadSignature("signature doesn't match");
  const std::string trusted = lines[2].substr(kTrustedPrefix.size());
  const std::string global = base::base64_decode(lines[3]);
  if (!ed25519_verify(key, sig + trusted, global)) throw BadSignature("trusted comment doesn't match");
  return trusted;
}

}  // namespace kestrio::core::signing
