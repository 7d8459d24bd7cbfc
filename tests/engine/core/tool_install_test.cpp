#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/hashing.hpp"
#include "base/process.hpp"
#include "core/media_tools.hpp"
#include "core/models.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/minisign.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace kestrio::core::media_tools {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::FakeAnswer;
using testing::FakeHttp;
using testing::ScopedEnv;
using testing::TempDir;

// A zip of the given members (a name ending in "/" is a folder entry).
std::string make_zip(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& members) {
  const fs::path p = dir / "build.zip";
  fs::remove(p);
  int error = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, bytes] : members) {
    if (!name.empty() && name.back() == '/') {
      zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  }
  zip_close(z);
  return testing::read_file(p);
}

const std::string kScript = "#!/bin/sh\necho tool\n";
// Where the real FFmpeg lives, found before the tests narrow PATH.
const fs::path kRealTools = base::find_program("ffmpeg")->parent_path();
const std::string kRealPath = std::getenv("PATH") ? std::getenv("PATH") : "";

// A computer whose PATH holds only the given tools (links to the real FFmpeg, ffprobe and a
// stand-in whisper-cli), with an empty data folder and a signed download list served over HTTPS.
class ToolInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::forget_published();
    reset_caches();
    models::detail::set_sleep([](double) {});
  }
  void TearDown() override {
    detail::forget_published();
    reset_caches();
    models::detail::set_sleep({});
  }
  void give(const std::string& tool) {
    if (tool == "whisper-cli") {
      path_.write("whisper-cli", kScript);
      fs::permissions(path_ / "whisper-cli", fs::perms::owner_all);
    } else {
      fs::create_symlink(kRealTools / tool, path_ / tool);
    }
  }
  // Serves the zips as the build for this computer in a signed list.
  void publish(const std::vector<std::string>& zips, const std::string& version = "9.0.2-1") {
    Json parts = Json::array();
    for (std::size_t i = 0; i < zips.size(); ++i) {
      const std::string name = "/tools/part" + std::to_string(i) + ".zip";
      host_.on("GET", name, FakeAnswer{200, {}, zips[i], {}, false});
      parts.push_back({{"url", "part" + std::to_string(i) + ".zip"},
                       {"size", zips[i].size()},
                       {"sha256", base::sha256_hex(zips[i])}});
    }
    Json list = {{"packages", {{platform_key(), {{"version", version}, {"parts", parts}}}}}};
    const std::string text = list.dump();
    ScopedEnv signing_path("PATH", kRealPath);  // the signing tool lives on the real PATH
    host_.on("GET", "/tools/latest.json", FakeAnswer::json(200, text));
    host_.on("GET", "/tools/latest.json.sig", FakeAnswer::text(200, keys_.sign(text, "timestamp:1")));
  }
  bool install(const std::function<void(std::int64_t, std::int64_t)>& progress = {}) {
    return detail::ensure(keys_.pubkey(), 0, progress, nullptr);
  }

  TempDir data_;
  TempDir path_{"kestrio-path"};
  TempDir zips_{"kestrio-zips"};
  testing::TrustTestCa trust_;
  FakeHttp host_{FakeHttp::Scheme::https};
  testing::Minisign keys_;
  ScopedEnv data_env_{"PRAMBLE_DATA", data_.path().string()};
  ScopedEnv path_env_{"PATH", path_.path().string()};
  ScopedEnv bin_env_{"PRAMBLE_BIN", std::nullopt};
  ScopedEnv list_env_{"PRAMBLE_TOOLS_LIST", host_.url() + "/tools/latest.json"};
};

TEST_F(ToolInstall, NothingMissingMeansNothingFetched) {
  give("ffmpeg");
  give("ffprobe");
  give("whisper-cli");
  EXPECT_TRUE(missing().empty());
  EXPECT_FALSE(install());
  EXPECT_TRUE(host_.requests().empty());
}

TEST_F(ToolInstall, MissingWhisperInstallsTheWholeBuild) {
  give("ffmpeg");
  give("ffprobe");
  EXPECT_EQ(missing(), std::vector<std::string>{"whisper"});
  const std::string first = make_zip(zips_, {{"bin/", ""},
                                             {"bin/sub/ffmpeg", kScript},
                                             {"bin/ffprobe", kScript},
                                             {"licenses/ffmpeg/LICENSE", "GPL"},
                                             {"README.txt", "skip me"},
                                             {"/etc/evil", "no"},
                                             {"../x", "no"},
                                             {"bin/../x", "no"},
                                             {"licenses/../../x", "no"}});
  const std::string second = make_zip(zips_, {{"bin/whisper-cli", kScript}, {"SOURCES.txt", "sources"}});
  publish({first, second});
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  EXPECT_TRUE(install([&](std::int64_t d, std::int64_t t) { seen.emplace_back(d, t); }));

  const fs::path r = root();
  for (const auto& tool : TOOLS) {
    SCOPED_TRACE(tool);
    const auto perms = fs::status(r / "bin" / tool).permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
    EXPECT_NE(perms & fs::perms::others_exec, fs::perms::none);
  }
  EXPECT_EQ(testing::read_file(r / "VERSION"), "9.0.2-1");
  EXPECT_EQ(testing::read_file(r / "licenses/ffmpeg/LICENSE"), "GPL");
  EXPECT_EQ(testing::read_file(r / "SOURCES.txt"), "sources");
  EXPECT_FALSE(fs::exists(r / "README.txt"));
  EXPECT_FALSE(fs::exists(r / "x"));
  EXPECT_FALSE(fs::exists(data_.path() / "x"));
  EXPECT_FALSE(fs::exists(r / "bin.new"));
  EXPECT_FALSE(fs::exists(r / "tools-9.0.2-1-0.zip"));
  EXPECT_FALSE(fs::exists(r / "tools-9.0.2-1-1.zip"));
  EXPECT_EQ(installed_version(), "9.0.2-1");

  // One count across both zips, always against the whole size.
  const std::int64_t total = static_cast<std::int64_t>(first.size() + second.size());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), std::make_pair(total, total));
  for (const auto& [done, t] : seen) EXPECT_EQ(t, total);
  EXPECT_GT(seen.back().first, static_cast<std::int64_t>(first.size()));

  // The new whisper-cli is found, so nothing is missing any more.
  EXPECT_TRUE(missing().empty());
  fs::remove(r / "bin" / "ffprobe");
  EXPECT_EQ(installed_version(), std::nullopt);
}

TEST_F(ToolInstall, BuildWithoutAToolLeavesTheOldToolsAlone) {
  give("ffmpeg");
  give("ffprobe");
  testing::TempDir scratch;
  const fs::path old_bin = tools_bin_dir();
  fs::create_directories(old_bin);
  const auto keep = scratch.write("keep", "old");
  fs::copy_file(keep, old_bin / "old-tool");
  publish({make_zip(zips_, {{"bin/ffmpeg", kScript}, {"bin/ffprobe", kScript}})});
  try {
    install();
    FAIL() << "no error";
  } catch (const models::ModelError& e) {
    EXPECT_STREQ(e.what(), "The FFmpeg/whisper download was incomplete. Try again.");
  }
  EXPECT_FALSE(fs::exists(root() / "bin.new"));
  EXPECT_TRUE(fs::exists(old_bin / "old-tool"));
}

TEST_F(ToolInstall, NoBuildForThisComputer) {
  host_.on("GET", "/tools/latest.json", FakeAnswer::text(404, "Not Found"));
  auto s = status();
  EXPECT_EQ(s["ok"], false);
  EXPECT_EQ(s["available"], false);
  EXPECT_EQ(s["size"], 0);
  EXPECT_TRUE(s["version"].is_null());
  try {
    install();
    FAIL() << "no error";
  } catch (const models::ModelError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("There's no ready-made FFmpeg/whisper download", 0), 0u);
  }
  EXPECT_FALSE(fs::exists(data_.path() / "tools"));
}

TEST_F(ToolInstall, MembersWithoutANameAreSkipped) {
  make_zip(zips_, {{"", "nameless"}, {"bin/ffprobe", kScript}});
  const fs::path file = zips_ / "build.zip";
  int error = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(z, nullptr);
  EXPECT_STREQ(zip_get_name(z, 0, ZIP_FL_ENC_RAW), "");  // the nameless member is really there
  zip_close(z);
  const fs::path bin = data_.path() / "unpacked-bin";
  unpack(file, bin, data_.path() / "unpacked");
  EXPECT_EQ(testing::read_file(bin / "ffprobe"), kScript);
  EXPECT_EQ(std::distance(fs::directory_iterator(bin), fs::directory_iterator()), 1);
}

TEST_F(ToolInstall, BrokenZipFailsWithTheOldBinUntouched) {
  give("ffmpeg");
  give("ffprobe");
  publish({"this is not a zip"});
  EXPECT_THROW(install(), base::RuntimeError);
  EXPECT_FALSE(fs::exists(tools_bin_dir()));
  EXPECT_TRUE(fs::exists(root() / "tools-9.0.2-1-0.zip"));  // kept until an install succeeds
}

}  // namespace
}  // namespace kestrio::core::media_tools
