#include "core/https.hpp"

#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kestrio::core::https {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

std::optional<std::string> env_now() {
  const char* v = std::getenv("SSL_CERT_FILE");
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(Https, TrustFallsBackToTheShippedBundleOnlyWithoutSystemCertificates) {
  TempDir tmp;
  const fs::path bundle = tmp.write("share/cacert.pem", "-----BEGIN CERTIFICATE-----\n");
  const fs::path file = tmp.write("ssl/cert.pem", "x");
  fs::create_directories(tmp / "ssl" / "empty");
  tmp.write("ssl/full/abcd.0", "x");
  const auto found = [&] { return std::optional<fs::path>(bundle); };
  const auto lost = [] { return std::optional<fs::path>(); };
  struct Case {
    const char* name;
    std::optional<std::string> set;  // SSL_CERT_FILE before the call
    detail::VerifyPaths defaults;
    bool bundle_there;
    std::string result;
    std::optional<std::string> after;  // SSL_CERT_FILE after the call
  };
  const std::string missing = (tmp / "nowhere.pem").string();
  const std::vector<Case> cases = {
      {"a user's setting wins, even a missing file", missing, {file.string(), ""}, true, missing, missing},
      {"empty setting counts as unset", "", {file.string(), ""}, true, "", ""},
      {"system file present", std::nullopt, {file.string(), ""}, true, "", std::nullopt},
      {"system folder with certificates", std::nullopt, {"", (tmp / "ssl" / "full").string()}, true, "", std::nullopt},
      {"empty system folder", std::nullopt, {missing, (tmp / "ssl" / "empty").string()}, true, bundle.string(),
       bundle.string()},
      {"nothing at all", std::nullopt, {"", ""}, true, bundle.string(), bundle.string()},
      {"no bundle either", std::nullopt, {"", ""}, false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("SSL_CERT_FILE", c.set);
    if (c.bundle_there) {
      EXPECT_EQ(detail::trust(c.defaults, found), c.result);
    } else {
      EXPECT_EQ(detail::trust(c.defaults, lost), c.result);
    }
    EXPECT_EQ(env_now(), c.after);
  }
}

TEST(Https, SecondCallKeepsTheBundleItSet) {
  TempDir tmp;
  const fs::path bundle = tmp.write("cacert.pem", "x");
  ScopedEnv env("SSL_CERT_FILE", std::nullopt);
  const auto locate = [&] { return std::optional<fs::path>(bundle); };
  EXPECT_EQ(detail::trust({"", ""}, locate), bundle.string());
  EXPECT_EQ(detail::trust({"", ""}, [] { return std::optional<fs::path>(); }), bundle.string());
  EXPECT_EQ(ca_file(), bundle.string());
}

TEST(Https, DebianHasItsOwnCertificates) {
  ScopedEnv env("SSL_CERT_FILE", std::nullopt);
  EXPECT_EQ(trust(), "");
  EXPECT_EQ(ca_file(), "");
}

TEST(Https, TheBuildShipsABundleInItsShareFolder) {
  // The build folder is laid out like an install: share/kestrio one folder above the programs.
  const auto found = shipped_bundle();
  ASSERT_TRUE(found);
  const fs::path bundle = fs::path(KESTRIO_ENGINE_EXE).parent_path().parent_path() / "share" / "kestrio" / "cacert.pem";
  EXPECT_EQ(*found, bundle);
  EXPECT_NE(testing::read_file(bundle).find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

}  // namespace
}  // namespace kestrio::core::https
