#pragma once
// HTTPS trust for every outside call. A packaged engine may run on a computer where the TLS
// library finds no default certificates (its default paths were fixed on the machine that built
// it), and then every certificate check fails. trust() runs once at start-up, before any outside
// call, and points SSL_CERT_FILE at the CA bundle shipped with the engine (the Mozilla root list)
// when the computer has none. libcurl doesn't read that variable itself, so every libcurl user
// hands ca_file() to CURLOPT_CAINFO.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kestrio::core::https {

// Leaves a non-empty SSL_CERT_FILE alone (even one naming a missing file) and returns it; returns
// "" when the TLS library's default certificate file exists or its default folder holds anything;
// otherwise sets SSL_CERT_FILE to the shipped bundle and returns its path. When the bundle can't be
// found or the variable can't be set, returns "" and changes nothing: the engine starts anyway.
std::string trust();

// The certificate file every HTTPS client of the engine must trust: SSL_CERT_FILE when set and
// not empty, else "" (libcurl's own default, the system bundle).
std::string ca_file();

// The CA bundle installed with the engine: "cacert.pem" in its shipped share folder
// (base::shipped_path). None when it isn't there.
std::optional<std::filesystem::path> shipped_bundle();

namespace detail {
// The TLS library's default certificate file and folder.
struct VerifyPaths {
  std::string file;
  std::string dir;
};
VerifyPaths default_verify_paths();
// trust() with the defaults and the bundle lookup given.
std::string trust(const VerifyPaths& defaults,
                  const std::function<std::optional<std::filesystem::path>()>& locate_bundle);
}  // namespace detail

}  // namespace kestrio::core::https
