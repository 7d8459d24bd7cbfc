#include "durvex/channel.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "core/stack.hpp"
#include "support/env.hpp"
#include "support/refusal.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::channel {
namespace {

namespace fs = std::filesystem;

class ChannelSettingsTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  testing::ProjectsEnv env_{tmp_.path()};

  fs::path file(const std::string& slug) {
    return core::stack::data_dir() / "channels" / (slug + ".settings.json");
  }
  void put(const std::string& slug, const std::string& text) {
    fs::create_directories(file(slug).parent_path());
    base::write_atomic(file(slug), text);
  }
};

TEST_F(ChannelSettingsTest, AChannelWithoutAFileHasEveryDefaultAndNoFileIsMade) {
  const fs::path channels = core::stack::data_dir() / "channels";
  ASSERT_FALSE(fs::exists(channels));
  const ChannelSettings s = load("Cooking Nights");
  EXPECT_TRUE(fs::is_directory(channels));
  EXPECT_FALSE(fs::exists(file("cooking-nights")));
  EXPECT_EQ(s.footage, "cc");
  EXPECT_TRUE(s.blocked_sources.empty());
  EXPECT_FALSE(s.brand.has_value());
  EXPECT_FALSE(s.niche.has_value());
  EXPECT_FALSE(s.shot_seconds.has_value());
  EXPECT_EQ(s.clip_seconds, 5);
  EXPECT_FALSE(s.confirm_accuracy);
  EXPECT_EQ(s.pictures, "footage");
  EXPECT_EQ(s.ai_share, 30);
  EXPECT_EQ(s.ai_animate, 8);
  EXPECT_EQ(s.presenter_every, 90);
  EXPECT_EQ(s.presenter_talk_seconds, 7);
  EXPECT_EQ(s.presenter_corner, "top-left");
  EXPECT_EQ(s.presenter_size, "medium");
  EXPECT_EQ(s.presenter_mode, "picture");
  EXPECT_EQ(s.presenter_model, "kling-standard");
  EXPECT_FALSE(s.presenter_consent);
  EXPECT_EQ(s.style_profile, base::Json::object());
}

TEST_F(ChannelSettingsTest, SavedFilesHoldOnlyWhatDiffersAndReadBack) {
  save("", ChannelSettings{});
  EXPECT_EQ(*base::read_file(file("my-channel")), "{}");

  ChannelSettings s;
  s.niche = "Café history";
  s.footage = "licensed";
  s.blocked_sources = {"example.com"};
  save("History Hour", s);
  const std::string text = *base::read_file(file("history-hour"));
  EXPECT_EQ(base::json_parse(text).dump(),
            R"({"footage":"licensed","blocked_sources":["example.com"],"niche":"Café history"})");
  EXPECT_NE(text.find("\\u00e9"), std::string::npos) << text;         // non-ASCII escaped
  EXPECT_NE(text.find("\n \"footage\""), std::string::npos) << text;  // one blank per level
  EXPECT_FALSE(fs::exists(file("history-hour").replace_extension(".tmp")));
  const ChannelSettings back = load("  History Hour ");
  EXPECT_EQ(back.footage, "licensed");
  EXPECT_EQ(back.niche, "Café history");

  // Setting a field back to its default takes it out of the file.
  s.footage = "cc";
  save("History Hour", s);
  EXPECT_EQ(base::json_parse(*base::read_file(file("history-hour"))).dump(),
            R"({"blocked_sources":["example.com"],"niche":"Café history"})");
}

TEST_F(ChannelSettingsTest, ABrandLockKeepsOnlyWhatItSetsAndAnEmptyOneStays) {
  ChannelSettings s;
  s.brand = graphics::BrandLock{};
  save("Brand", s);
  EXPECT_EQ(base::json_parse(*base::read_file(file("brand"))).dump(), R"({"brand":{}})");
  const ChannelSettings empty = load("Brand");
  ASSERT_TRUE(empty.brand.has_value());
  EXPECT_EQ(*empty.brand, graphics::BrandLock{});

  put("brand",
      R"({"brand": {"accent": " #ff00aa ", "primary": "", "lower_third": {"style": "box", "plate": "#000000"}}})");
  const ChannelSettings lock = load("Brand");
  ASSERT_TRUE(lock.brand.has_value());
  EXPECT_EQ(lock.brand->accent, "#FF00AA");
  EXPECT_FALSE(lock.brand->primary.has_value());
  ASSERT_TRUE(lock.brand->lower_third.has_value());
  EXPECT_EQ(lock.brand->lower_third->style, "box");
  save("Brand", lock);
  EXPECT_EQ(
      base::json_parse(*base::read_file(file("brand"))).dump(),
      R"({"brand":{"accent":"#FF00AA","lower_third":{"style":"box","plate":"#000000","text":null,"accent":null,"slot":null}}})");
}

TEST_F(ChannelSettingsTest, FilesThatBreakARuleOrABoundFailToLoad) {
  struct Case {
    std::string text;
    std::string wanted;  // a part of the refusal; "" when the file stands
  };
  const std::vector<Case> cases = {
      {R"({"footage": "any"})", "'any' footage means you accept the IP risk: set accept_risk"},
      {R"({"footage": "any", "accept_risk": true})", ""},
      {R"({"accept_risk": true})", ""},
      {R"({"blocked_kinds": ["headline"]})", ""},
      {R"({"blocked_kinds": ["glitter"], "blocked_families": ["comics"]})",
       "unknown graphics: glitter, comics"},
      {R"({"blocked_kinds": ["maps"]})", "unknown graphics: maps"},
      {R"({"footage": "any", "blocked_kinds": ["glitter"]})", "'any' footage means"},
      {R"({"colour": "red"})", "colour"},
      {R"({"shot_seconds": 2.0})", ""},
      {R"({"shot_seconds": 60.0})", ""},
      {R"({"shot_seconds": null})", ""},
      {R"({"shot_seconds": 1.9})", "shot_seconds"},
      {R"({"shot_seconds": 60.5})", "shot_seconds"},
      {R"({"clip_seconds": 4})", "clip_seconds"},
      {R"({"clip_seconds": 7})", ""},
      {R"({"ai_share": 101})", "ai_share"},
      {R"({"presenter_every": 29})", "presenter_every"},
      {R"({"presenter_talk_seconds": 16})", "presenter_talk_seconds"},
      {R"({"brand": {"accent": "#12"}})", "not a colour: '#12'"},
      {R"({"footage": 3})", "footage"},
      {R"({"footage": )", "JSON"},
  };
  for (const auto& c : cases) {
    put("rules", c.text);
    const std::string got = testing::refusal<base::ValueError>([] { load("Rules"); });
    if (c.wanted.empty()) {
      EXPECT_EQ(got, "(accepted)") << c.text;
    } else {
      EXPECT_NE(got.find(c.wanted), std::string::npos) << c.text << " -> " << got;
    }
  }
}

TEST_F(ChannelSettingsTest, RulesHoldTheFiveHardRulesInOrder) {
  ChannelSettings s;
  s.no_animations = true;
  s.blocked_kinds = {"headline"};
  EXPECT_EQ(
      s.rules().dump(),
      R"({"blocked_kinds":["headline"],"blocked_families":[],"no_effects":false,"no_overlays":false,"footage":"cc"})");
}

TEST(ChannelAllows, BlockedSourcesOwnFilesCitedPagesAndLicenceTiers) {
  using base::Json;
  struct Case {
    std::string footage;
    std::vector<std::string> blocked;
    Json cand;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"cc", {"pexels"}, {{"source", "Pexels"}, {"license", "pexels"}}, false},
      {"cc",
       {"example.com"},
       {{"source", "web"}, {"page_url", "https://www.bigexample.com/a"}, {"license", "cc0"}},
       false},
      {"cc",
       {"example.com"},
       {{"source", "web"}, {"url", "https://example.com/x.mp4"}, {"license", "cc0"}},
       false},
      {"cc", {""}, {{"source", "web"}, {"license", "cc0"}}, true},
      {"licensed", {"pexels"}, {{"source", "pexels"}, {"local_path", "/m/a.mp4"}}, false},
      {"licensed", {}, {{"source", "mine"}, {"local_path", "/m/a.mp4"}}, true},
      {"licensed", {}, {{"source", "pages"}, {"license", "web-page"}}, true},
      {"licensed", {}, {{"source", "Pages"}, {"license", "web-page"}}, false},
      {"cc", {}, {{"source", "Pages"}, {"license", "web-page"}}, false},
      {"licensed", {}, {{"license", "cc-by"}}, false},
      {"cc", {}, {{"license", "cc-by"}}, true},
      {"cc", {}, {{"license", "CC0"}}, true},
      {"cc", {}, {{"license", "unknown"}}, false},
      {"cc", {}, Json::object(), false},
      {"licensed", {}, Json::object(), false},
      {"any", {}, Json::object(), true},
  };
  for (const auto& c : cases) {
    ChannelSettings s;
    s.footage = c.footage;
    s.accept_risk = true;
    s.blocked_sources = c.blocked;
    EXPECT_EQ(s.allows(c.cand), c.allowed) << c.footage << " " << c.cand.dump();
  }
}

}  // namespace
}  // namespace kestrio::durvex::channel
