#pragma once
// A certificate authority made when the tests run, so fake services can speak HTTPS and the real
// client code verifies them exactly as it verifies a public service. One CA and one server
// certificate (for 127.0.0.1, ::1, localhost and media.example, the name the address guard's
// tests resolve to 127.0.0.1 through its hooks) are made per test process, on first use, with
// OpenSSL, and written to a temporary folder. Trusting it is a matter of SSL_CERT_FILE, which the
// engine's client honours; nothing in the engine is weakened for tests.
#include <filesystem>
#include <memory>

#include "support/env.hpp"

namespace kestrio::testing {

struct TestCa {
  std::filesystem::path ca_file;      // the CA certificate alone (the bundle to trust)
  std::filesystem::path cert_file;    // the server certificate, PEM
  std::filesystem::path key_file;     // its private key, PEM
};

// The process's test CA, made on first call.
const TestCa& test_ca();

// Points SSL_CERT_FILE at the test CA for the life of the object (and back afterwards).
class TrustTestCa {
 public:
  TrustTestCa();
 private:
  ScopedEnv env_;
};

}  // namespace kestrio::testing
