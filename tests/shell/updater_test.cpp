// The update check: version order, the manifest and the archive's signature.
#include "shell/updater.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/minisign.hpp"

namespace kestrio::shell::updater {
namespace {

TEST(Versions, CompareInSemanticVersionOrder) {
  EXPECT_EQ(compare_versions("0.2.24", "0.2.24"), 0);
  EXPECT_EQ(compare_versions("0.2.25", "0.2.24"), 1);
  EXPECT_EQ(compare_versions("0.10.0", "0.9.9"), 1);
  EXPECT_EQ(compare_versions("v1.0.0", "0.99.99"), 1);
  EXPECT_EQ(compare_versions("1.0.0-beta", "1.0.0"), -1);
  EXPECT_THROW(compare_versions("soon", "0.2.24"), std::runtime_error);
}

TEST(Manifest, OffersOnlyALaterVersionForThisPlatform) {
  const nlohmann::json same = {{"version", "0.2.24"}, {"platforms", nlohmann::json::object()}};
  EXPECT_FALSE(read_manifest(same, "0.2.24", "linux-x86_64"));

  const nlohmann::json later = {{"version", "0.2.25"},
                                {"notes", "Faster builds\nand more"},
                                {"pub_date", "2026-12-01T00:00:00Z"},
                                {"platforms", {{"linux-x86_64", {{"url", "https://x/k.tar.gz"}, {"signature", "c2ln"}}}}}};
  const auto update = read_manifest(later, "0.2.24", "linux-x86_64");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->version, "0.2.25");
  EXPECT_EQ(update->body, "Faster builds\nand more");
  EXPECT_EQ(update->url, "https://x/k.tar.gz");
  EXPECT_THROW(read_manifest(later, "0.2.24", "linux-aarch64"), std::runtime_error);

  const nlohmann::json top = {{"version", "1.0.0"}, {"url", "https://x/a"}, {"signature", "s"}};
  EXPECT_EQ(read_manifest(top, "0.2.24", "linux-x86_64")->url, "https://x/a");
  EXPECT_THROW(read_manifest(nlohmann::json::array(), "0.2.24", "linux-x86_64"), std::runtime_error);
}

TEST(Archive, OnlyTheAppsKeyPasses) {
  testing::Minisign ours;
  testing::Minisign other;
  const std::string archive = "the new program";
  EXPECT_NO_THROW(verify_archive(archive, ours.sign(archive, "kestrio 0.2.25"), ours.pubkey()));
  EXPECT_THROW(verify_archive(archive, other.sign(archive, "kestrio 0.2.25"), ours.pubkey()), std::runtime_error);
  EXPECT_THROW(verify_archive("tampered", ours.sign(archive, "kestrio 0.2.25"), ours.pubkey()), std::runtime_error);
}

TEST(Check, AnAddressThatIsNotHttpsIsRefusedBeforeAnyRequest) {
  EXPECT_THROW(check("", "0.2.24", platform_key()), std::runtime_error);
  EXPECT_THROW(check("http://127.0.0.1:9/updates/latest.json", "0.2.24", platform_key()), std::runtime_error);
}

}  // namespace
}  // namespace kestrio::shell::updater
