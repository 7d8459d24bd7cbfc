#include "core/https.hpp"

#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdlib>
#include <system_error>

#include "base/paths.hpp"

namespace kestrio::core::https {

namespace fs = std::filesystem;

namespace {

bool regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// A folder that can't be listed counts as empty, so the engine still starts and uses the bundle.
bool folder_with_entries(const std::string& path) {
  std::error_code ec;
  if (path.empty() || !fs::is_directory(path, ec)) return false;
  fs::directory_iterator it(path, ec);
  return !ec && it != fs::directory_iterator();
}

}  // namespace

namespace detail {

VerifyPaths default_verify_paths() {
  VerifyPaths paths;
  paths.file = X509_get_default_cert_file();
  const std::string dir_from_env = base::env(X509_get_default_cert_dir_env());
  paths.dir = dir_from_env.empty() ? X509_get_default_cert_dir() : dir_from_env;
  return paths;
}

std::string trust(const VerifyPaths& defaults, const std::function<std::optional<fs::path>()>& locate_bundle) {
  if (std::string set = base::env("SSL_CERT_FILE"); !set.empty()) return set;
  if (regular_file(defaults.file)) return "";
  if (folder_with_entries(defaults.dir)) return "";
  std::optional<fs::path> bundle;
  try {
    bundle = locate_bundle();
  } catch (const std::exception&) {
    return "";
  }
  if (!bundle || ::setenv("SSL_CERT_FILE", bundle->c_str(), 1) != 0) return "";
  return bundle->string();
}

}  // namespace detail

std::optional<fs::path> shipped_bundle() {
  const fs::path bundle = base::shipped_path(std::string(base::SHARE_DIR) + "/cacert.pem");
  std::error_code ec;
  if (fs::is_regular_file(bundle, ec)) return bundle;
  return std::nullopt;
}

std::string trust() { return detail::trust(detail::default_verify_paths(), &shipped_bundle); }

std::string ca_file() { return base::env("SSL_CERT_FILE"); }

}  // namespace kestrio::core::https
