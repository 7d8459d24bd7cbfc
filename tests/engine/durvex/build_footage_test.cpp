// The footage stage of a build against a fake Pexels over HTTPS and the stand-in CLIP model, which
// places a picture by its colour and a line by the words "red", "green" and "blue" in it: the first
// build matches every line, a rebuild keeps what didn't change, edited lines are matched again with
// the customer's pinned shots kept only while the words are the same.
#include "durvex/build_footage.hpp"

#include <algorithm>

#include "base/atomic_file.hpp"
#include "core/stack.hpp"
#include "durvex/build.hpp"
#include "durvex/build_picks.hpp"
#include "durvex/memory.hpp"
#include "engine/durvex/match_fixture.hpp"

namespace kestrio::durvex::build {
namespace {

using matcher::Pick;

constexpr const char* KEPT = "kept from the last build";

class FootageStage : public matcher::MatcherTest {
 protected:
  void SetUp() override {
    MatcherTest::SetUp();
    core::project::Project::create(project_dir, "Demo", "durvex");
    core::stack::update([](Json& d) { d["profiles"][d["active"].get<std::string>()]["llm"] = nullptr; });
    for (const auto& [name, bgr] : std::vector<std::pair<std::string, cv::Scalar>>{
             {"red", {0, 0, 255}}, {"green", {0, 255, 0}}, {"blue", {255, 0, 0}}}) {
      const std::string picture = jpeg(bgr);
      fake.on("GET", "/img/" + name + ".jpg", [picture](const matcher::FakeRequest&) {
        matcher::FakeAnswer a = matcher::FakeAnswer::text(200, picture);
        a.headers = {{"Content-Type", "image/jpeg"}};
        return a;
      });
    }
    // Every search finds a still of each colour; the picture ranking chooses.
    fake.on("GET", "/v1/search", [this](const matcher::FakeRequest&) {
      Json photos = Json::array();
      int id = 1;
      for (const char* colour : {"red", "green", "blue"}) {
        const std::string img = fake.url() + "/img/" + colour + ".jpg";
        photos.push_back(Json{{"id", id++},
                              {"url", std::string("https://www.pexels.com/photo/") + colour + "/"},
                              {"width", 1920},
                              {"height", 1080},
                              {"photographer", "Jo"},
                              {"alt", colour},
                              {"src", {{"original", img}, {"large2x", img}, {"medium", img}}}});
      }
      return matcher::FakeAnswer::json(200, Json{{"photos", photos}}.dump());
    });
    sc.title = "Colours";
    sc.beats = {beat("b1", "The red door stands open."), beat("b2", "Beyond it the green garden grows."),
                beat("b3", "Above it all the blue sky.")};
  }

  static script::Beat beat(const std::string& id, const std::string& text) {
    script::Beat b;
    b.id = id;
    b.text = text;
    return b;
  }

  std::vector<Pick> run(bool refind = false, const std::string& pages = "") {
    auto m = matcher(Json::array({matcher::entry("pexels", {{"api_key", "k"}, {"media", "image"}})}), &cancel);
    m->accuracy = loose;
    m->pages_sig = pages;
    fractions.clear();
    FootageOptions o;
    o.refind = refind;
    o.log = [this](const std::string& line) { stage_log.push_back(line); };
    o.progress = [this](double f) {
      fractions.push_back(f);
      if (cancel_at_match && f == 0.7) cancel.cancel();
    };
    return find_footage(core::project::Project(project_dir), sc, *m, nullptr, o);
  }

  // The picks saved as the build saves them, each marked so that a kept pick can be told apart.
  void save_marked(std::vector<Pick> picks) {
    for (Pick& p : picks) p.note = KEPT;
    save_picks(core::project::Project(project_dir), picks);
  }

  bool logged_line(const std::string& prefix) const {
    return std::any_of(stage_log.begin(), stage_log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }

  script::Script sc;
  matcher::Accuracy loose = [] {
    matcher::Accuracy a;
    a.level = "loose";
    return a;
  }();
  base::CancelToken cancel;
  bool cancel_at_match = false;
  std::vector<std::string> stage_log;
  std::vector<double> fractions;
};

TEST_F(FootageStage, FirstBuildMatchesEveryLineAndAnUnchangedRebuildKeepsEveryPick) {
  const std::vector<Pick> picks = run();
  ASSERT_EQ(picks.size(), 3u);
  const std::vector<std::string> colours = {"red", "green", "blue"};
  for (std::size_t i = 0; i < picks.size(); ++i) {
    SCOPED_TRACE(picks[i].beat_id);
    EXPECT_EQ(picks[i].beat_id, sc.beats[i].id);
    EXPECT_EQ(picks[i].mode, "loose");
    ASSERT_TRUE(picks[i].candidate.is_object());
    EXPECT_EQ(picks[i].candidate["title"], colours[i]);
  }
  EXPECT_TRUE(logged_line("No language model (No LLM is chosen. Pick one in Settings.); using keyword searches"));
  EXPECT_FALSE(logged_line("Finding footage for ")) << "nothing was kept";
  EXPECT_FALSE(logged_line("Reusing footage picks"));
  EXPECT_FALSE(logged_line("Steering away")) << "a new channel has no history";
  const std::vector<double> first = {0.7 / 3, 0.7 * 2 / 3, 0.7, 1.0};
  ASSERT_EQ(fractions.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_NEAR(fractions[i], first[i], 1e-9);

  save_marked(picks);
  stage_log.clear();
  const std::size_t searches = fake.requests().size();
  const std::vector<Pick> again = run();
  EXPECT_EQ(again, load_picks(core::project::Project(project_dir)));
  EXPECT_EQ(stage_log.back(), "Reusing footage picks from the last build");
  EXPECT_EQ(fractions, std::vector<double>{1.0});
  EXPECT_EQ(fake.requests().size(), searches);

  sc.beats.clear();
  EXPECT_TRUE(run().empty());
}

TEST_F(FootageStage, EditedLinesAreMatchedAgainAndPinnedShotsFollowTheWords) {
  std::vector<Pick> picks = run();
  const Json pin = {{"source", "my_media"}, {"asset_id", "m1"}, {"kind", "video"}};
  picks[0].pinned = {pin};
  picks[1].pinned = {pin};
  save_marked(picks);

  // b2 edited, b3 removed, b4 new.
  sc.beats = {sc.beats[0], beat("b2", "Beyond it the green garden grows wild."), beat("b4", "A blue bird sings.")};
  stage_log.clear();
  std::vector<Pick> now = run();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_TRUE(logged_line("Finding footage for 2 new or changed beats"));
  EXPECT_EQ(now[0].note, KEPT);
  EXPECT_EQ(now[0].pinned, std::vector<Json>{pin});
  EXPECT_NE(now[1].note, KEPT);
  EXPECT_TRUE(now[1].pinned.empty()) << "the pinned shot was chosen for other words";
  EXPECT_EQ(now[1].candidate["title"], "green");
  EXPECT_EQ(now[2].beat_id, "b4");
  EXPECT_EQ(now[2].candidate["title"], "blue");

  save_marked(now);
  sc.beats[1] = beat("b2", "The green garden again.");
  stage_log.clear();
  now = run();
  EXPECT_TRUE(logged_line("Finding footage for 1 new or changed beat")) << "no plural for one";
  EXPECT_FALSE(logged_line("Finding footage for 1 new or changed beats"));

  // Finding again matches every line, and the pinned shot stays on the line whose words are unchanged.
  save_marked(now);
  stage_log.clear();
  now = run(true);
  EXPECT_FALSE(logged_line("Finding footage for "));
  for (const Pick& p : now) EXPECT_NE(p.note, KEPT) << p.beat_id;
  EXPECT_EQ(now[0].pinned, std::vector<Json>{pin});
}

TEST_F(FootageStage, APickIsKeptOnlyUnderTheSameMode) {
  struct Case {
    std::string saved;
    std::string pages;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{{"", "", true},
                                         {"loose", "", true},
                                         {"loose/director2", "", false},
                                         {"standard", "", false},
                                         {"loose", "p1", false},
                                         {"loose/pages:p1", "p1", true},
                                         {"loose/pages:p0", "p1", false}}) {
    SCOPED_TRACE(c.saved + " / " + c.pages);
    std::vector<Pick> picks = run(false, c.pages);
    for (Pick& p : picks) p.mode = c.saved;
    save_marked(picks);
    stage_log.clear();
    const std::vector<Pick> now = run(false, c.pages);
    for (const Pick& p : now) EXPECT_EQ(p.note == KEPT, c.kept) << p.beat_id;
    if (!c.kept) {
      EXPECT_EQ(now[0].mode, c.pages.empty() ? "loose" : "loose/pages:" + c.pages);
      EXPECT_FALSE(logged_line("Finding footage for ")) << "every line changed its mode";
    }
  }
}

TEST_F(FootageStage, TheChannelsRecentFootageIsNamedAndThisProjectLeftOut) {
  Json videos = Json::array();
  for (const std::string& project : {std::string("/elsewhere/a"), std::string("/elsewhere/b"), project_dir.string()}) {
    videos.push_back(Json{{"project", project}, {"topic", "t"}, {"assets", {"pexels:1@12", "Pexels:2"}}});
  }
  std::filesystem::create_directories(memory::channels_dir());
  base::write_atomic(memory::channels_dir() / (memory::slug(memory::DEFAULT) + ".json"),
                     Json{{"name", memory::DEFAULT}, {"videos", videos}}.dump());
  run();
  EXPECT_TRUE(logged_line("Steering away from footage used in this channel's last 3 videos"));
}

TEST_F(FootageStage, ACancelAfterMatchingReturnsNothing) {
  const std::vector<Pick> picks = run();
  save_marked(picks);
  sc.beats[2] = beat("b3", "Above it all the blue sea.");
  cancel_at_match = true;
  EXPECT_THROW(run(), base::Cancelled);
  EXPECT_EQ(fractions.back(), 0.7);
  EXPECT_EQ(load_picks(core::project::Project(project_dir))[2].note, KEPT);
}

TEST_F(FootageStage, AccuracyModeIsRefusedBeforeAnyWork) {
  auto m = matcher(Json::array({matcher::entry("pexels", {{"api_key", "k"}})}));
  m->accuracy = matcher::Accuracy{};
  try {
    find_footage(core::project::Project(project_dir), sc, *m, nullptr, {});
    FAIL();
  } catch (const BuildError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Accuracy Mode isn't available")) << e.what();
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(base_mode(*m), "standard");
}

}  // namespace
}  // namespace kestrio::durvex::build
