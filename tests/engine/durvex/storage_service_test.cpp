#include "durvex/service.hpp"

#include "core/keystore.hpp"
#include "core/uninstall.hpp"
#include "providers/base/base.hpp"
#include "base/hashing.hpp"
#include "core/storage.hpp"
#include "render/ffrun.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace kestrio::durvex::service {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class Vault : public providers::Provider {
 public:
  const providers::ProviderInfo& info() const override {
    static const providers::ProviderInfo i = [] {
      providers::ProviderInfo x;
      x.id = "zz_vault";
      x.slot = "llm";
      x.display_name = "Vault";
      x.fields = {providers::Field{"api_key", "API key", "secret", true}, providers::Field{"model", "Model"}};
      return x;
    }();
    return i;
  }
};

class DurvexStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    core::keystore::use_memory_backend();
    core::uninstall::removed().store(false);
  }
  void TearDown() override { core::uninstall::removed().store(false); }
  TempDir tmp_;
  ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
  ScopedEnv projects_{"PRAMBLE_PROJECTS", (tmp_ / "projects").string()};
  ScopedEnv any_{"PRAMBLE_ALLOW_ANY_PROJECT", std::nullopt};
};

TEST_F(DurvexStorage, OpenProjectFencesThenChecksTheFolder) {
  core::project::Project::create(tmp_ / "projects" / "Trip", "Trip", "durvex");
  core::project::Project::create(tmp_ / "elsewhere" / "Loose", "Loose", "durvex");
  fs::create_directory_symlink(tmp_ / "elsewhere" / "Loose", tmp_ / "projects" / "link-out");
  EXPECT_EQ(open_project((tmp_ / "projects" / "x" / ".." / "Trip").string()).dir(), tmp_ / "projects" / "Trip");
  for (const fs::path& outside : {tmp_ / "elsewhere" / "Loose", tmp_ / "projects" / "link-out"}) {
    try {
      open_project(outside.string());
      ADD_FAILURE() << outside;
    } catch (const base::ValueError& e) {
      EXPECT_STREQ(e.what(), "Projects must live in the Kestrio projects folder.");
    }
  }
  ScopedEnv any("PRAMBLE_ALLOW_ANY_PROJECT", "1");
  EXPECT_EQ(open_project((tmp_ / "elsewhere" / "Loose").string()).dir(), tmp_ / "elsewhere" / "Loose");
  EXPECT_THROW(open_project((tmp_ / "elsewhere").string()), base::ValueError);
}

TEST_F(DurvexStorage, UninstallWithKeysRemovesEveryDeclaredSecret) {
  providers::register_provider("Vault", [] { return std::unique_ptr<providers::Provider>(std::make_unique<Vault>()); });
  core::keystore::put("zz_vault", "api_key", "sk-123");
  const Json result = uninstall(/*keys=*/true, /*projects=*/false);
  EXPECT_GE(result["keys"].get<int>(), 1);
  EXPECT_EQ(core::keystore::get("zz_vault", "api_key"), "");
  EXPECT_TRUE(core::uninstall::removed().load());
}

TEST_F(DurvexStorage, ArchiveThenRestoreRoundTripsTheMedia) {
  fs::create_directories(tmp_ / "src");
  testing::make_test_image(tmp_ / "src" / "photo.png", 96, 64);
  testing::make_test_video(tmp_ / "src" / "long.mp4", 3.0);
  const std::string photo = testing::read_file(tmp_ / "src" / "photo.png");
  const std::string long_video = testing::read_file(tmp_ / "src" / "long.mp4");
  testing::FakeHttp web;
  web.on("GET", "/photo.png", testing::FakeAnswer{200, {{"Content-Type", "image/png"}}, photo});
  // FFmpeg seeks in an MP4 with byte ranges, as it does on a real host.
  web.on("GET", "/long.mp4", [&long_video](const testing::FakeRequest& r) {
    const std::string range = r.headers.value("Range");
    std::size_t from = 0;
    if (range.rfind("bytes=", 0) == 0) from = std::stoul(range.substr(6));
    if (from >= long_video.size()) return testing::FakeAnswer{416, {}, ""};
    const std::string last = std::to_string(long_video.size() - 1);
    return testing::FakeAnswer{
        range.empty() ? 200 : 206,
        {{"Content-Type", "video/mp4"},
         {"Accept-Ranges", "bytes"},
         {"Content-Range", "bytes " + std::to_string(from) + "-" + last + "/" + std::to_string(long_video.size())}},
        long_video.substr(from)};
  });

  const auto p = core::project::Project::create(tmp_ / "projects" / "Trip", "Trip", "durvex");
  const fs::path footage = p.dir() / "media" / "footage";
  fs::create_directories(footage);
  fs::copy_file(tmp_ / "src" / "photo.png", footage / "photo.png");
  const Json ledger = {{"assets",
                        {{"web:1", {{"url", web.url() + "/photo.png"}, {"local_file", (footage / "photo.png").string()}}},
                         {"web:2",
                          {{"url", web.url() + "/long.mp4"},
                           {"local_file", ""},
                           {"segments", {{"1.0+1.5", (footage / "piece.mp4").string()}}}}}}}};
  std::ofstream(p.dir() / "ledger.json") << ledger.dump();
  Json d = p.load();
  d["timeline"]["tracks"]["video"] = Json::array({{{"asset", "web:1"}}, {{"asset", "web:2@1.0+1.5"}}});
  p.save(d);

  core::storage::archive(p);
  ASSERT_FALSE(fs::exists(footage / "photo.png"));
  const Json result = core::storage::restore(p, fetchers());
  EXPECT_EQ(result.dump(), R"({"restored":2,"failed":[]})");
  EXPECT_EQ(fs::file_size(footage / "photo.png"), photo.size());
  EXPECT_EQ(base::sha256_hex(testing::read_file(footage / "photo.png")), base::sha256_hex(photo));
  const auto piece = render::ffrun::media_info((footage / "piece.mp4").string());
  EXPECT_TRUE(piece.has_video);
  EXPECT_FALSE(piece.has_audio);
  EXPECT_NEAR(piece.duration, 1.8, 0.2);
  EXPECT_FALSE(p.load().contains("archived"));
}

}  // namespace
}  // namespace kestrio::durvex::service
