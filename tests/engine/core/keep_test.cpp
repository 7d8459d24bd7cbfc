#include "core/keep.hpp"

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "core/library.hpp"
#include "core/project.hpp"
#include "core/storage.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace kestrio::core::keep {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using base::Json;

TEST(KeepLocation, IsTheFootageSettingWithTildeExpandedElseTheDefault) {
  TempDir tmp;
  ScopedEnv home("HOME", (tmp / "home").string());
  ScopedEnv data("PRAMBLE_DATA", (tmp / "data").string());
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");

  struct Case {
    std::string file;
    fs::path want;
  };
  const std::vector<Case> cases = {
      {"", tmp / "home" / "Videos" / "Kestrio footage"},
      {R"({"footage_dir": ""})", tmp / "home" / "Videos" / "Kestrio footage"},
      {R"({"footage_dir": 12})", tmp / "home" / "Videos" / "Kestrio footage"},
      {R"({"footage_dir": "~/Kept"})", tmp / "home" / "Kept"},
      {R"({"footage_dir": "/Volumes/SSD/Kept"})", "/Volumes/SSD/Kept"},  // an unplugged drive is fine
      {R"({"footage_dir": ")" + (tmp / "link").string() + R"("})", tmp / "link"},  // not resolved
  };
  for (const auto& c : cases) {
    tmp.write("data/storage.json", c.file);
    EXPECT_EQ(location(), c.want) << c.file;
  }
  EXPECT_FALSE(fs::exists(tmp / "home")) << "nothing is created";
}


TEST(KeepLinks, CredentialLikeParametersAreDropped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://cdn.example/v.mp4", "https://cdn.example/v.mp4"},
      {"https://cdn.example/v.mp4?api_key=1&w=2", "https://cdn.example/v.mp4?w=2"},
      {"https://cdn.example/v.mp4?Token=a&X-Amz-Signature=b#t=3", "https://cdn.example/v.mp4#t=3"},
      {"https://cdn.example/v.mp4?id=7&sig=zz&h=1", "https://cdn.example/v.mp4?id=7&h=1"},
      {"https://cdn.example/v.mp4?%6Bey=1", "https://cdn.example/v.mp4"},
      {"https://cdn.example/v.mp4?apikey=1&Key-Pair-Id=2&access_token=3", "https://cdn.example/v.mp4"},
      // Whole words only: these names merely contain a credential word.
      {"https://cdn.example/v.mp4?design=2&keyframe=4&monkey=1&insight=5",
       "https://cdn.example/v.mp4?design=2&keyframe=4&monkey=1&insight=5"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(without_secrets(in), want) << in;
}

// A finished project with three stock files on its timeline (two reusable), a picture of a web
// page, and the kept-footage folder in the test's own folder.
class KeepFootage : public ::testing::Test {
 protected:
  void SetUp() override {
    set_stock_licences([] { return std::set<std::string>{"pexels", "cc0", "cc-by", "web-page"}; });
    tmp_.write("data/storage.json", Json{{"footage_dir", (tmp_ / "kept").string()}}.dump());
    fs::create_directories(tmp_ / "home");
    const auto media = proj_.dir() / "media";
    a_ = tmp_.write("proj/media/pexels/wave.mp4", "wave-bytes");
    b_ = tmp_.write("proj/media/pexels2/wave.mp4", "other-wave-bytes!");
    page_ = tmp_.write("proj/media/pages/shot.jpg", "page");
    const auto ka = proj_.record(cand("pexels", "1", "pexels", "https://cdn.example/w.mp4?api_key=s3cret&q=1"), a_.string());
    const auto kb = proj_.record(cand("pexels", "2", "cc0", "https://cdn.example/w2.mp4"), b_.string());
    const auto kp = proj_.record(cand("pages", "3", "web-page", "https://site.example/p.jpg"), page_.string());
    Json data = proj_.load();
    data["timeline"]["tracks"]["video"] = Json::array({
        {{"start", 0}, {"end", 4}, {"asset", ka}},
        {{"start", 4}, {"end", 8}, {"graphic", {{"layers", Json::array({{{"path", kb}}, {{"asset", "@clip"}}})}}}},
        {{"start", 8}, {"end", 10}, {"asset", kp}},
        {{"start", 10}, {"end", 12}, {"asset", ka}},
    });
    data["timeline"]["beats"] = Json::array({{{"start", 0}, {"end", 5}, {"text", std::string(250, 'w')}},
                                             {{"start", 5}, {"end", 12}, {"text", "the harbour at night"}}});
    proj_.save(data);
  }
  void TearDown() override { set_stock_licences({}); }

  static Json cand(const std::string& source, const std::string& id, const std::string& lic, const std::string& url) {
    return {{"source", source},   {"asset_id", id},        {"kind", "video"},   {"url", url},
            {"page_url", "https://" + source + ".example/" + id}, {"license", lic}, {"author", "Ann"},
            {"attribution", ""}};
  }

  TempDir tmp_;
  ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
  project::Project proj_ = project::Project::create(tmp_ / "proj", "Trip", "durvex");
  fs::path a_, b_, page_;
};

TEST_F(KeepFootage, UsedClipsAreTheReusableStockInTrackOrder) {
  const auto clips = used_clips(proj_);
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0]["key"], "pexels:1");
  EXPECT_EQ(clips[0]["shows"], std::string(200, 'w'));
  EXPECT_EQ(clips[0]["size"], 10);
  EXPECT_EQ(clips[1]["key"], "pexels:2");
  EXPECT_EQ(clips[1]["shows"], "the harbour at night");  // middle 6 s lies in the second beat
  EXPECT_EQ(clips[1]["file"], fs::weakly_canonical(b_).string());
}

// The files beside `file` that a corrupt copy of it was moved to.
std::vector<std::string> set_aside(const fs::path& file) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with(file.filename().string() + ".bad-")) out.push_back(*base::read_file(e.path()));
  return out;
}

TEST_F(KeepFootage, RememberMergesWithoutSecretsAndSetsACorruptFileAside) {
  EXPECT_EQ(remember(proj_), 2);
  EXPECT_EQ(remember(proj_), 2);
  Json memory = base::json_parse(*base::read_file(memory_file()));
  const Json& e = memory["clips"]["pexels:1"];
  EXPECT_EQ(e["used"], Json::array({"Trip"}));
  EXPECT_EQ(e["url"], "https://cdn.example/w.mp4?q=1");
  EXPECT_FALSE(e.contains("file"));

  // A corrupt file is started afresh, every time, and never overwritten: it is kept aside.
  for (const std::string bad : {"{not json", "[1]"}) {
    for (const auto& e : fs::directory_iterator(tmp_ / "data"))
      if (e.path().filename().string().find(".bad-") != std::string::npos) fs::remove(e.path());
    tmp_.write("data/footage_memory.json", bad);
    EXPECT_EQ(remember(proj_), 2) << bad;
    EXPECT_EQ(set_aside(memory_file()), std::vector<std::string>{bad});
    memory = base::json_parse(*base::read_file(memory_file()));
    EXPECT_EQ(memory["clips"]["pexels:1"]["used"], Json::array({"Trip"}));
    EXPECT_EQ(remember(proj_), 2);
  }
}

TEST_F(KeepFootage, ACorruptIndexIsSetAsideAndKeepingGoesOn) {
  const fs::path root = tmp_ / "kept";
  tmp_.write("kept/kestrio-footage.json", "{\"clips\": [");
  const Json r = keep(proj_);
  EXPECT_EQ(r["kept"], 2);
  EXPECT_EQ(set_aside(root / INDEX), std::vector<std::string>{"{\"clips\": ["});
  const Json idx = load_index(root);
  EXPECT_EQ(idx["clips"].size(), 2u);
  EXPECT_NE(idx["id"], "");
  // touch() on the fresh index works, and a corrupt one does not stop it either.
  touch((root / idx["clips"]["pexels:1"]["file"].get<std::string>()).string());
  tmp_.write("kept/kestrio-footage.json", "null");
  EXPECT_EQ(keep(proj_)["kept"], 2);
  EXPECT_EQ(set_aside(root / INDEX).size(), 2u);
}

TEST_F(KeepFootage, KeepCopiesClipsWithAnIndexThatLookupsReadBack) {
  const Json before = offer(proj_);
  EXPECT_EQ(before["clips"], 2);
  EXPECT_EQ(before["size"], 27);
  EXPECT_EQ(before["connected"], true);
  EXPECT_EQ(before["kept"], false);

  std::vector<std::string> lines;
  const Json r = keep(proj_, std::nullopt, [&](const std::string& l) { lines.push_back(l); });
  const fs::path root = tmp_ / "kept";
  EXPECT_EQ(r["kept"], 2);
  EXPECT_EQ(r["size"], 27);
  EXPECT_EQ(r["indexed"], 2);
  EXPECT_EQ(r["pruned"], 0);
  EXPECT_THAT(lines, ::testing::ElementsAre("Kept 2 clips (0.0 GB) in " + root.string()));

  // Same source and file name, two assets: two files, never one for both.
  const Json idx = load_index(root);
  EXPECT_THAT(idx["id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{12}"));
  EXPECT_EQ(idx["clips"]["pexels:1"]["file"], "clips/pexels/wave.mp4");
  EXPECT_EQ(idx["clips"]["pexels:2"]["file"], "clips/pexels/wave-2.mp4");
  EXPECT_EQ(*base::read_file(root / "clips/pexels/wave-2.mp4"), "other-wave-bytes!");
  EXPECT_EQ(idx["clips"]["pexels:1"]["url"], "https://cdn.example/w.mp4?q=1");

  const auto info = info_for((root / "clips/pexels/wave.mp4").string());
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["license"], "pexels");
  EXPECT_EQ((*info)["author"], "Ann");
  EXPECT_FALSE(info_for((root / "clips/pexels/none.mp4").string()));
  EXPECT_FALSE(info_for(""));

  const double was = (*info)["last_used"].get<double>();
  touch((root / "clips/pexels/wave.mp4").string());
  EXPECT_GE((*info_for((root / "clips/pexels/wave.mp4").string()))["last_used"].get<double>(), was);

  EXPECT_EQ(proj_.load()["kept_footage"]["clips"], 2);
  EXPECT_EQ(offer(proj_)["clips"], 0);
  EXPECT_EQ(offer(proj_)["kept"], true);
  library::Library lib;
  ASSERT_EQ(lib.folders().size(), 1u);
  EXPECT_EQ(storage::settings()["kept_locations"][0]["id"], idx["id"]);

  // Keeping again copies nothing and rescans the same watch folder.
  const Json again = keep(proj_);
  EXPECT_EQ(again["kept"], 0);
  EXPECT_EQ(lib.folders().size(), 1u);

  const Json st = status();
  EXPECT_EQ(st["clips"], 2);
  EXPECT_EQ(st["links"], 0);
  EXPECT_EQ(st["size"], 27);
  EXPECT_EQ(st["cap"], 20.0 * storage::GB);
}

TEST_F(KeepFootage, IndexesOutsideKeptLocationsAreNotTrusted) {
  tmp_.write("elsewhere/kestrio-footage.json",
             R"({"id": "x", "clips": {"a": {"file": "c.mp4", "license": "cc0"}}})");
  tmp_.write("elsewhere/c.mp4", "x");
  EXPECT_FALSE(info_for((tmp_ / "elsewhere/c.mp4").string()));
  touch((tmp_ / "elsewhere/c.mp4").string());
  EXPECT_EQ(load_index(tmp_ / "elsewhere")["clips"]["a"].contains("last_used"), false);
}

TEST_F(KeepFootage, PruneDropsTheLeastRecentlyUsedDownToTheCap) {
  const fs::path root = tmp_ / "kept";
  const std::int64_t half = storage::GB / 2;
  tmp_.write("data/storage.json", Json{{"footage_dir", root.string()}, {"footage_cap_gb", 1}}.dump());
  for (const char* f : {"a", "b", "c"}) tmp_.write(std::string("kept/clips/s/") + f, "x");
  Json idx = {{"id", "abc"},
              {"clips",
               {{"a", {{"file", "clips/s/a"}, {"size", half}, {"last_used", 5}}},
                {"b", {{"file", "clips/s/b"}, {"size", half}}},
                {"c", {{"file", "clips/s/c"}, {"size", half}, {"last_used", 1}}},
                {"out", {{"file", "../outside"}, {"size", half}}}}}};
  save_index(root, idx);
  EXPECT_EQ(prune(root), half);  // b has no last_used, so it goes first
  const Json after = load_index(root);
  EXPECT_EQ(after["clips"]["b"]["file"], nullptr);
  EXPECT_FALSE(fs::exists(root / "clips/s/b"));
  EXPECT_TRUE(fs::exists(root / "clips/s/c"));
  EXPECT_EQ(prune(root), 0);  // exactly at the cap
}

TEST_F(KeepFootage, UnpluggedDriveAndOldIndexName) {
  tmp_.write("data/storage.json", R"({"footage_dir": "/Volumes/NoSuchDrive/Kept"})");
  EXPECT_EQ(offer(proj_)["connected"], false);
  try {
    keep(proj_);
    ADD_FAILURE();
  } catch (const base::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "The drive for /Volumes/NoSuchDrive/Kept isn't connected. Plug it in, or choose another folder.");
  }
  const fs::path old = tmp_ / "old";
  tmp_.write("old/pramble-footage.json", R"({"id": "o", "clips": {}})");
  EXPECT_EQ(load_index(old)["id"], "o");
  save_index(old, load_index(old));
  EXPECT_TRUE(fs::exists(old / INDEX));
  EXPECT_FALSE(fs::exists(old / OLD_INDEX));
  tmp_.write("bad/kestrio-footage.json", "nope");
  EXPECT_EQ(load_index(tmp_ / "bad"), (Json{{"id", ""}, {"clips", Json::object()}}));
}

}  // namespace
}  // namespace kestrio::core::keep
