#pragma once
// Minisign signature checks against a minisign public key: Ed25519 (libsodium) over either the
// data itself ("Ed") or its BLAKE2b-512 digest ("ED", minisign's default), plus the global
// signature that binds the trusted comment. The tool download list is signed with the same key
// as the desktop program's updates, so a tampered list (and with it a swapped FFmpeg) is refused.
//
// Keys and signatures arrive as the base64 text of a whole minisign file (public key: a comment
// line and the key line; signature: untrusted comment, signature line, "trusted comment: ..."
// line, global signature). Blank lines anywhere, and any of the Unicode line boundaries (LF, CR,
// CR LF, VT, FF, U+001C..U+001E, U+0085, U+2028, U+2029), are accepted between the lines.
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.hpp"

namespace kestrio::core::signing {

// A signature that doesn't check out. Its messages are short lower-case phrases without a full
// stop ("signature doesn't match"); the one caller treats any of them as "no list", so they never
// reach the customer.
class BadSignature : public base::ValueError {
 public:
  using base::ValueError::ValueError;
  const char* kind() const noexcept override { return "BadSignature"; }
};

// Checks `data` against the minisign signature `signature_b64` made with `pubkey` and returns the
// trusted comment. Throws BadSignature: "not base64 minisign text", "not a minisign public key",
// "not a minisign signature", "signed with a different key", "unknown signature algorithm",
// "signature doesn't match", "trusted comment doesn't match". A key, signature or global-signature
// line whose last base64 group is incomplete throws the base64 decoder's base::ValueError.
std::string verify(std::string_view data, std::string_view signature_b64, std::string_view pubkey);

// The 8-byte key id and the 32-byte Ed25519 key of a public-key text. Throws BadSignature.
std::pair<std::string, std::string> public_key(std::string_view pubkey);

// Ed25519 (RFC 8032) verification of a 64-byte `signature` on `message` under the 32-byte key
// `public_key`. Malformed input (wrong sizes, points that don't decode, S not below the group
// order) gives false, never an error.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace kestrio::core::signing
