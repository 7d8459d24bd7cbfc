#include "durvex/music.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "core/keystore.hpp"
#include "core/stack.hpp"
#include "durvex/channel.hpp"
#include "planner/niche_styles.hpp"
#include "providers/base/base.hpp"
#include "support/env.hpp"
#include "support/fake_providers.hpp"
#include "support/refusal.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::music {
namespace {

using base::Json;

const std::string OPENING = "Instrumental background music to sit quietly under a narrated video";
const std::string CLOSING = "No vocals, steady, unobtrusive, loops cleanly.";

class MusicTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  testing::ProjectsEnv env_{tmp_.path()};
  core::project::Project project_ = core::project::Project::create(tmp_ / "projects" / "p", "Demo", "durvex");
  std::vector<std::string> lines_;
  base::LogFn log_ = [this](const std::string& l) { lines_.push_back(l); };

  void SetUp() override {
    core::keystore::use_memory_backend();
    tmp_.write("guides/niche_styles.json", R"({"Space": "slow synth pads", "History": "old maps"})");
    planner::niche_styles::detail::set_data_folder(tmp_ / "guides");
  }
  void TearDown() override { planner::niche_styles::detail::set_data_folder({}); }

  void services(const std::vector<std::string>& ids) {
    Json list = Json::array();
    for (const auto& id : ids) list.push_back({{"id", id}, {"enabled", true}});
    core::stack::update([&](Json& d) { d["profiles"][d["active"].get<std::string>()]["music"] = list; });
  }
  void channel_niche(const std::string& niche) {
    Json d = project_.load();
    d["channel"] = "Stars";
    project_.save(d);
    channel::ChannelSettings s;
    s.niche = niche;
    channel::save("Stars", s);
  }
  // A track record as a music service returns it.
  static Json track(const std::string& title, const std::string& license = "bundled") {
    return {{"path", "/music/a.mp3"}, {"title", title}, {"source", "bundled_music"}, {"license", license}};
  }
};

TEST_F(MusicTest, ThePromptAndMoodWordsComeFromTheTitleAndTheChannelsGuide) {
  struct Case {
    std::string title, niche, prompt;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"Rome", "", OPENING + " titled 'Rome'. " + CLOSING, {"rome"}},
      {"", "", OPENING + ". " + CLOSING, {}},
      {"Café Stories", "", OPENING + " titled 'Café Stories'. " + CLOSING, {"caf", "stories"}},
      {"Rome's Fall, 1066", "", OPENING + " titled \"Rome's Fall, 1066\". " + CLOSING, {"rome", "s", "fall"}},
      {"a\tb\\'\"", "", OPENING + " titled 'a\\tb\\\\\\'\"'. " + CLOSING, {"a", "b"}},
      {"Rome",
       "space",
       OPENING + " titled 'Rome'. Style of the channel: Space: slow synth pads " + CLOSING,
       {"space", "slow", "synth", "pads", "rome"}},
      {"Rome", "knitting", OPENING + " titled 'Rome'. " + CLOSING, {"rome"}},
  };
  for (const auto& c : cases) {
    if (!c.niche.empty()) channel_niche(c.niche);
    const Mood m = mood(project_, c.title);
    EXPECT_EQ(m.prompt, c.prompt) << c.title;
    EXPECT_EQ(m.words, c.words) << c.title;
  }
}

TEST_F(MusicTest, WithoutAMusicServiceTheVideoIsVoiceOnly) {
  EXPECT_FALSE(choose(project_, "Rome", 60, 1, log_).has_value());
  EXPECT_EQ(lines_,
            std::vector<std::string>{"No music service is set up in Settings; this video is voice-only"});

  auto failing = testing::fake_provider("fk_music_down", "music");
  failing->run = [](const Json&, const Json&) -> Json { throw providers::ProviderError("Service is down."); };
  services({"fk_music_down"});
  lines_.clear();
  EXPECT_FALSE(choose(project_, "Rome", 60, 1, log_).has_value());
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "Music from Fake fk_music_down didn't work (Service is down.); trying the next",
                        "No music service could make a track; this video is voice-only"}));
  EXPECT_TRUE(project_.ledger()["assets"].empty());
}

TEST_F(MusicTest, TheFirstServiceThatMakesATrackIsRecordedInTheLedger) {
  auto a = testing::fake_provider("fk_music_a", "music");
  auto b = testing::fake_provider("fk_music_b", "music");
  auto c = testing::fake_provider("fk_music_c", "music");
  a->run = [](const Json&, const Json&) -> Json { throw providers::ProviderError("No credits left."); };
  b->run = [](const Json&, const Json&) -> Json {
    Json t = track("Night Drive");
    t["page_url"] = "https://music.example/night";
    t["note"] = "Claim-safe";
    return t;
  };
  services({"fk_music_a", "fk_music_b", "fk_music_c"});
  const auto key = choose(project_, "Rome", 42.5, 7, log_);
  ASSERT_EQ(key, "bundled_music:Night Drive");
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "Music from Fake fk_music_a didn't work (No credits left.); trying the next",
                        "Music: Night Drive (Fake fk_music_b). Claim-safe"}));
  EXPECT_TRUE(c->run_calls.empty()) << "later services are not tried";
  ASSERT_EQ(a->run_calls.size(), 1u);
  ASSERT_EQ(b->run_calls.size(), 1u);
  const Json request = b->run_calls[0]["request"];
  EXPECT_EQ(a->run_calls[0]["request"], request) << "one request for every service";
  EXPECT_EQ(request.dump(), Json({{"prompt", OPENING + " titled 'Rome'. " + CLOSING},
                                  {"mood", {"rome"}},
                                  {"seconds", 42.5},
                                  {"seed", 7},
                                  {"dest_dir", (project_.dir() / "media" / "music").string()}})
                                .dump());
  const Json entry = project_.ledger()["assets"][*key];
  EXPECT_EQ(entry["kind"], "audio");
  EXPECT_EQ(entry["license"], "bundled");
  EXPECT_EQ(entry["page_url"], "https://music.example/night");
  EXPECT_EQ(entry["url"], "");
  EXPECT_EQ(entry["author"], "");
  EXPECT_EQ(entry["attribution"], "");
}

TEST_F(MusicTest, LongAndEmptyTitlesAndRefusedTracks) {
  auto s = testing::fake_provider("fk_music_one", "music");
  auto next = testing::fake_provider("fk_music_next", "music");
  next->run = [](const Json&, const Json&) -> Json { return track("Next"); };
  services({"fk_music_one", "fk_music_next"});

  const std::string long_title(100, 'x');
  s->run = [&](const Json&, const Json&) -> Json { return track(long_title); };
  EXPECT_EQ(choose(project_, "", 10, 0, log_), "bundled_music:" + long_title.substr(0, 80));
  EXPECT_EQ(lines_.back(), "Music: " + long_title.substr(0, 60) + " (Fake fk_music_one)");

  s->run = [](const Json&, const Json&) -> Json { return track(""); };
  EXPECT_EQ(choose(project_, "", 10, 0, log_), "bundled_music:track");

  // A track the ledger refuses stops the choice: it is no service failure.
  s->run = [](const Json&, const Json&) -> Json { return track("Bad", "unknown"); };
  EXPECT_NE(testing::refusal<base::ValueError>([&] {
              choose(project_, "", 10, 0, log_);
            }).find("Refusing asset without a usable license"),
            std::string::npos);
  s->run = [](const Json&, const Json&) -> Json { return Json{{"title", "No file"}}; };
  EXPECT_EQ(testing::refusal<base::KeyError>([&] { choose(project_, "", 10, 0, log_); }),
            "Missing or unknown: 'path'");
  EXPECT_TRUE(next->run_calls.empty());
}

}  // namespace
}  // namespace kestrio::durvex::music
