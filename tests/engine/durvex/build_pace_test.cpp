// The video's niche and cut pace from its channel's rules (channels/<slug>.settings.json), the
// knowledgebase's and the footage director's niche, the shipped niche pace data and the build
// options; and the pace along the channel's pacing curve.
#include "durvex/build_pace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "durvex/channel.hpp"
#include "durvex/service.hpp"
#include "durvex/memory.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::build {
namespace {

class ChannelPace : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::ProjectsEnv env{tmp.path()};
  core::project::Project project = core::project::Project::create(tmp / "projects" / "p", "Demo", "durvex");

  // The default channel's settings file holds `text`; nullopt removes it.
  void rules(const std::optional<std::string>& text) {
    const auto file = channel::path(memory::DEFAULT);
    std::filesystem::create_directories(file.parent_path());
    if (text) {
      base::write_atomic(file, *text);
    } else {
      std::filesystem::remove(file);
    }
  }
};

TEST_F(ChannelPace, TheChannelsNicheWinsOverTheKnowledgebaseAndTheDirector) {
  matcher::Matcher m(project, Json::array());
  EXPECT_EQ(video_niche(project, m), "");
  m.look = Json{{"niche", "cooking"}};
  EXPECT_EQ(video_niche(project, m), "cooking");
  m.kb_niche = "tech";
  EXPECT_EQ(video_niche(project, m), "tech");
  rules(R"({"niche": "history"})");
  EXPECT_EQ(video_niche(project, m), "history");
  for (const char* broken : {"{", R"({"niche": "history", "sparkles": true})", R"({"niche": 4})", "[]"}) {
    rules(broken);
    EXPECT_EQ(video_niche(project, m), "tech") << broken;
  }
}

TEST_F(ChannelPace, CutPaceFromTheNicheTheChannelAndAnExplicitMaximum) {
  struct Case {
    std::optional<std::string> settings;
    Json options;
    std::string niche;
    Pace pace;
    std::string logged;  // "" when nothing is logged
  };
  const std::string docs = " (14 s on maps and documents)";
  const std::vector<Case> cases = {
      {std::nullopt, Json::object(), "History", {6, 9, 14, "documentary"}, "Cut pace for History: about 6 s a shot, up to 9 s" + docs},
      {R"({"shot_seconds": 4})", Json::object(), "History", {4, 5.2, 14, "documentary"},
       "Cut pace for this channel: about 4 s a shot, up to 5.2 s" + docs},
      {R"({"style_profile": {"editing": {"avg_shot": 3.2}}})", Json::object(), "", {3.2, 4.2, 3.2, "channel"},
       "Cut pace for this channel (learned by its brain): about 3.2 s a shot, up to 4.2 s"},
      {R"({"shot_seconds": 4, "style_profile": {"editing": {"avg_shot": 3.2}}})", Json::object(), "knitting",
       {4, 5.2, 4, "channel"}, "Cut pace for this channel: about 4 s a shot, up to 5.2 s"},
      {std::nullopt, Json{{"max_shot", 5}}, "History", {5, 5, 14, "documentary"},
       "Cut pace for History: about 5 s a shot, up to 5 s" + docs},
      {std::nullopt, Json{{"max_shot", 10}}, "History", {6, 10, 14, "documentary"},
       "Cut pace for History: about 6 s a shot, up to 10 s" + docs},
      {std::nullopt, Json{{"max_shot", 7}}, "History", {6, 9, 14, "documentary"},
       "Cut pace for History: about 6 s a shot, up to 9 s" + docs},
      {std::nullopt, Json::object(), "knitting", {0, 7, 0, ""}, ""},
      {std::nullopt, Json{{"max_shot", 4}}, "", {0, 4, 0, ""}, ""},
      {R"({"shot_seconds": 90})", Json::object(), "", {0, 7, 0, ""}, ""},  // out of bounds: the channel sets nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.settings ? *c.settings : "no rules") + " " + c.options.dump() + " " + c.niche);
    rules(c.settings);
    std::vector<std::string> log;
    EXPECT_EQ(cut_pace(project, BuildOptions::from(c.options), c.niche, [&](const std::string& l) { log.push_back(l); }),
              c.pace);
    EXPECT_EQ(log, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
  }
}

TEST_F(ChannelPace, ThePaceAlongTheChannelsCurve) {
  EXPECT_EQ(channel_shape(project), Json::object());
  rules(R"({"style_profile": {"shape": {"curve": [1, 1, 1, 1, 1, 1, 1, 1, 1, 0.6]}}})");
  EXPECT_EQ(channel_shape(project)["curve"].size(), 10u);
  rules(R"({"style_profile": {"editing": {"avg_shot": 3}}})");
  EXPECT_EQ(channel_shape(project), Json::object());
  rules("not json");
  EXPECT_EQ(channel_shape(project), Json::object());

  struct Case {
    Pace pace;
    double f;
    Pace want;
  };
  const Pace four{4, 6, 10, "lively"};
  for (const Case& c : std::vector<Case>{{four, 1.015, four},
                                         {four, 0.985, four},
                                         {four, 0.6, {2.4, 3.6, 10, "lively"}},
                                         {{4, 3, 10, "lively"}, 0.6, {2.4, 2.0, 10, "lively"}},
                                         {four, 1.5, {6.0, 9.0, 10, "lively"}},
                                         {{0, 7, 0, ""}, 1.3, {0, 9.1, 0, ""}}}) {
    EXPECT_EQ(paced_at(c.pace, c.f), c.want) << c.f;
  }
}

}  // namespace
}  // namespace kestrio::durvex::build
