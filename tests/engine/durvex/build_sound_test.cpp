#include "durvex/build_sound.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "base/atomic_file.hpp"
#include "durvex/build_picks.hpp"
#include "durvex/channel.hpp"
#include "durvex/service.hpp"
#include "durvex/memory.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::build {
namespace {

// A new project's timeline with two clips, a fade between them, and an effect the customer deleted.
render::Timeline three_shots(const core::project::Project& p) {
  Json d = p.load()["timeline"];
  d["tracks"]["video"] = Json::array({Json{{"id", "v1"}, {"start", 0.0}, {"end", 21.0}, {"kind", "video"}, {"asset", "a.mp4"}},
                                      Json{{"id", "v2"}, {"start", 20.0}, {"end", 40.0}, {"kind", "video"}, {"asset", "b.mp4"},
                                           {"transition_in", {{"type", "fade"}, {"duration", 1.0}}}}});
  d["mix"]["sfx_removed"] = Json::array({20.0});
  return render::load_timeline(d);
}

TEST(BuildSoundEffects, LevelAndSetFollowTheOptionsTheAspectAndTheNiche) {
  testing::TempDir tmp;
  testing::ProjectsEnv env(tmp.path());
  const auto project = core::project::Project::create(tmp / "projects" / "p", "Demo", "durvex");
  const render::Timeline tl = three_shots(project);
  struct Case {
    std::string aspect, niche, choice, level, set;
  } cases[] = {
      {"16:9", "tech", "auto", "subtle", "soft"},   {"9:16", "tech", "auto", "normal", "punchy"},
      {"9:16", "history", "auto", "subtle", "soft"}, {"9:16", "knitting", "auto", "normal", "soft"},
      {"1:1", "", "normal", "normal", "soft"},       {"16:9", "tech", "off", "off", "soft"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aspect + " " + c.niche + " " + c.choice);
    BuildOptions o = BuildOptions::from(Json{{"aspect", c.aspect}, {"sound_effects", c.choice}});
    std::vector<std::string> log;
    const render::Timeline out = sound_effects(project, tl, o, c.niche, [&](const std::string& l) { log.push_back(l); });
    EXPECT_EQ(out.mix.sfx_level, c.level);
    EXPECT_EQ(out.mix.sfx_set, c.set);
    EXPECT_TRUE(out.mix.sfx_removed.empty());
    const std::size_t placed = out.tracks.sfx.size();
    if (c.level == "off") {
      EXPECT_EQ(placed, 0u);
      EXPECT_TRUE(log.empty());
    } else {
      EXPECT_GT(placed, 0u);
      std::string shown = c.level;
      shown[0] = static_cast<char>(shown[0] - 'a' + 'A');
      EXPECT_EQ(log, (std::vector<std::string>{"Sound effects (" + shown + "): " + std::to_string(placed) +
                                               " placed under the voice"}));
    }
  }
  EXPECT_EQ(tl.mix.sfx_removed, (std::vector<double>{20.0}));  // the timeline passed in is unchanged
}

TEST(BuildSoundEffects, TheChannelsLevelStandsInForAuto) {
  testing::TempDir tmp;
  testing::ProjectsEnv env(tmp.path());
  const auto project = core::project::Project::create(tmp / "projects" / "p", "Demo", "durvex");
  const render::Timeline tl = three_shots(project);
  const auto file = channel::path(memory::DEFAULT);
  std::filesystem::create_directories(file.parent_path());
  struct Case {
    std::string settings, aspect, choice, level, set;
  } cases[] = {
      {R"({"sound_effects": "normal"})", "16:9", "auto", "normal", "soft"},
      {R"({"sound_effects": "normal"})", "9:16", "auto", "normal", "punchy"},
      {R"({"sound_effects": "normal"})", "16:9", "off", "off", "soft"},
      {R"({"sound_effects": "loud"})", "16:9", "auto", "subtle", "soft"},
      {R"({"sound_effects": "off"})", "9:16", "auto", "off", "punchy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings + " " + c.aspect + " " + c.choice);
    base::write_atomic(file, c.settings);
    const render::Timeline out =
        sound_effects(project, tl, BuildOptions::from(Json{{"aspect", c.aspect}, {"sound_effects", c.choice}}), "tech");
    EXPECT_EQ(out.mix.sfx_level, c.level);
    EXPECT_EQ(out.mix.sfx_set, c.set);
  }
}

TEST(PicksMode, DirectorVersionsDoNotCount) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"loose/director3", "loose/director"},
      {"standard/mine/director12", "standard/mine/director"},
      {"strict", "strict"},
      {"loose/pages:ab12/director", "loose/pages:ab12/director"},
  };
  for (const auto& [mode, key] : cases) EXPECT_EQ(mode_key(mode), key) << mode;
}

}  // namespace
}  // namespace kestrio::durvex::build
