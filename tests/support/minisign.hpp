#pragma once
// A minisign key pair made by Debian's minisign in a temporary folder, and signatures made with it,
// for tests of signature checks and of the signed tool list.
#include <string>

#include "support/temp_dir.hpp"

namespace kestrio::testing {

class Minisign {
 public:
  Minisign();
  // The public-key text as the engine holds it: base64 of the whole .pub file.
  std::string pubkey() const;
  // The signature file over `data` (prehashed, or the legacy mode), as minisign writes it.
  std::string sign_file(const std::string& data, const std::string& trusted, bool legacy = false) const;
  // The same as base64 text, as the signature is published.
  std::string sign(const std::string& data, const std::string& trusted, bool legacy = false) const;

 private:
  TempDir dir_;
};

}  // namespace kestrio::testing
