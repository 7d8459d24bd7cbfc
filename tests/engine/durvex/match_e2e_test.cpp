// The whole road of three beats: a fake Pexels over HTTPS (search answers, JPEG previews, an MP4
// served with byte ranges), a source that fails, one whose results carry a licence Kestrio may not
// use, and the stand-in CLIP model choosing by colour.
#include <fstream>

#include "base/atomic_file.hpp"
#include "durvex/shots_planner.hpp"
#include "engine/durvex/match_fixture.hpp"
#include "render/ffrun.hpp"
#include "support/fake_providers.hpp"

namespace kestrio::durvex::matcher {
namespace {

class FootageMatch : public MatcherTest {
 protected:
  void SetUp() override {
    MatcherTest::SetUp();
    const std::filesystem::path mp4 = dir / "blue.mp4";
    render::ffrun::run({"-f", "lavfi", "-i", "color=c=blue:s=160x120:r=10:d=10", "-c:v", "libx264", "-pix_fmt",
                        "yuv420p", mp4.string()});
    clip = base::read_file_or_throw(mp4);
    for (const auto& [name, bgr] : std::vector<std::pair<std::string, cv::Scalar>>{
             {"red", {0, 0, 255}}, {"green", {0, 255, 0}}, {"blue", {255, 0, 0}}}) {
      const std::string picture = jpeg(bgr);
      fake.on("GET", "/img/" + name + ".jpg", [picture](const FakeRequest&) {
        FakeAnswer a = FakeAnswer::text(200, picture);
        a.headers = {{"Content-Type", "image/jpeg"}};
        return a;
      });
    }
    fake.on("GET", "/files/blue.mp4", [this](const FakeRequest& r) { return FakeAnswer::file(r, clip, "video/mp4"); });
    fake.on("GET", "/v1/videos/search", [this](const FakeRequest& r) {
      const std::string q = base::parse_query(r.query)["query"];
      Json videos = Json::array();
      if (q == "red car") videos = {video(1, "red-car", "red"), video(2, "green-hill", "green")};
      if (q == "green field") videos = {video(4, "blue-lake", "blue"), video(3, "green-field", "green")};
      if (q == "blue sea") videos = {video(6, "red-sunset", "red"), video(5, "blue-sea", "")};
      return FakeAnswer::json(200, Json{{"videos", videos}}.dump());
    });
    serve("/api/videos/", {FakeAnswer::json(500, R"({"error": "down"})")});
    shady = testing::fake_provider("shady_stock", "stock_footage");
    shady->run = [this](const Json& request, const Json&) {
      // The best colour for every beat, under a licence that may not go on a timeline.
      const std::string q = request["query"];
      const std::string colour = q.substr(0, q.find(' '));
      return Json::array({Json{{"source", "shady_stock"}, {"asset_id", "s-" + colour}, {"kind", "image"},
                               {"url", fake.url() + "/img/" + colour + ".jpg"},
                               {"page_url", "https://shady.example/" + colour}, {"license", "cc-by-nc"},
                               {"preview_url", fake.url() + "/img/" + colour + ".jpg"}, {"title", colour}}});
    };
  }

  Json video(int id, const std::string& slug, const std::string& colour) const {
    Json v = {{"id", id},
              {"url", "https://www.pexels.com/video/" + slug + "-" + std::to_string(id) + "/"},
              {"duration", 10},
              {"user", {{"name", "Jo"}}},
              {"video_files", Json::array({Json{{"link", fake.url() + "/files/blue.mp4"}, {"file_type", "video/mp4"},
                                                {"width", 1920}, {"height", 1080}}})}};
    if (!colour.empty()) v["image"] = fake.url() + "/img/" + colour + ".jpg";
    return v;
  }

  std::unique_ptr<Matcher> stack_matcher() {
    return matcher(Json::array({entry("pexels", {{"api_key", "k"}}), entry("pixabay", {{"api_key", "k"}}),
                                entry("shady_stock")}));
  }

  std::vector<Pick> run_match() { return run_match(*stack_matcher()); }
  std::vector<Pick> run_match(Matcher& m) {
    std::vector<Beat> beats;
    std::map<std::string, BeatQueries> plans;
    for (const auto& [id, text, query] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"b1", "A red car waits at the light.", "red car"},
             {"b2", "Then a green field opens up.", "green field"},
             {"b3", "At last the blue sea.", "blue sea"}}) {
      Beat b;
      b.id = id;
      b.text = text;
      beats.push_back(b);
      BeatQueries plan;
      plan.beat_id = id;
      plan.queries = {query};
      plans[id] = plan;
    }
    return m.match(beats, plans, {.seed = 7});
  }

  std::string clip;
  std::shared_ptr<testing::FakeScript> shady;
};

TEST_F(FootageMatch, ThreeBeatsGetLicensedPexelsPicksAndARepeatSearchesNothing) {
  const std::vector<Pick> picks = run_match();
  ASSERT_EQ(picks.size(), 3u);
  const std::vector<std::string> chosen = {"v1", "v3", "v5"};
  for (std::size_t i = 0; i < picks.size(); ++i) {
    SCOPED_TRACE(picks[i].beat_id);
    ASSERT_TRUE(picks[i].candidate.is_object());
    EXPECT_EQ(picks[i].candidate["source"], "pexels");
    EXPECT_EQ(picks[i].candidate["license"], "pexels");
    EXPECT_EQ(picks[i].candidate["asset_id"], chosen[i]);
    for (const Json& alt : picks[i].alternates) EXPECT_NE(alt["source"], "shady_stock");
  }
  EXPECT_FALSE(shady->run_calls.empty()) << "the source was asked; its results were never offered";

  std::vector<std::string> keys;
  for (const auto& shard : std::filesystem::directory_iterator(project_dir / "cache" / SEARCH_FOLDER)) {
    const Json part = Json::parse(base::read_file_or_throw(shard.path()));
    for (auto it = part.begin(); it != part.end(); ++it) keys.push_back(it.key());
  }
  EXPECT_NE(std::find(keys.begin(), keys.end(), "pexels|red car"), keys.end());
  for (const std::string& k : keys) {
    EXPECT_TRUE(k.starts_with("pexels|") || k.starts_with("shady_stock|")) << k;
  }

  const auto logged_lines = logged();
  const auto couldnt = std::find_if(logged_lines.begin(), logged_lines.end(),
                                    [](const std::string& l) { return l.starts_with("Couldn't search pixabay ("); });
  ASSERT_NE(couldnt, logged_lines.end());
  EXPECT_TRUE(couldnt->ends_with("; other sources carry on")) << *couldnt;

  const std::size_t searches = sent("/v1/videos/search").size();
  const std::size_t previews = sent("/img/red.jpg").size();
  const std::vector<Pick> again = run_match();
  EXPECT_EQ(sent("/v1/videos/search").size(), searches) << "the second build reads the search cache";
  EXPECT_EQ(sent("/img/red.jpg").size(), previews) << "and the previews already in the project";
  ASSERT_EQ(again.size(), picks.size());
  for (std::size_t i = 0; i < picks.size(); ++i) {
    EXPECT_EQ(base::json_text(again[i].candidate), base::json_text(picks[i].candidate));
    EXPECT_EQ(again[i].score, picks[i].score);
  }
}

TEST_F(FootageMatch, ThePlannerCutsEveryPickIntoTheProjectThroughTheMatcher) {
  const core::project::Project project = core::project::Project::create(project_dir, "Colours", "durvex");
  auto m = stack_matcher();
  std::vector<Pick> picks = run_match(*m);
  ASSERT_EQ(picks.size(), 3u);
  const std::filesystem::path footage = std::filesystem::canonical(project_dir) / "media" / "footage";
  for (const Pick& pick : picks) {
    SCOPED_TRACE(pick.beat_id);
    const std::vector<build::Shot> shots = build::plan_shots(*m, pick, 3.0, 7.0);

    ASSERT_FALSE(shots.empty());
    double covered = 0;
    for (const build::Shot& s : shots) {
      covered += s.duration;
      ASSERT_EQ(s.kind, "video");
      EXPECT_TRUE(s.asset.starts_with("pexels:v")) << s.asset;
      EXPECT_NE(s.asset.find('@'), std::string::npos) << "a cut of a remote video is logged with its stretch";
      const std::filesystem::path file = project.resolve(s.asset);
      ASSERT_TRUE(std::filesystem::exists(file)) << file;
      EXPECT_EQ(std::filesystem::canonical(file).parent_path(), footage);
      EXPECT_GT(render::ffrun::media_info(file.string()).duration, 0.5);
    }
    EXPECT_NEAR(covered, 3.0, 0.01);
  }
  for (const Json& e : m->errors) EXPECT_FALSE(e.contains("asset")) << "no fetch failed: " << e.dump();
  std::size_t parts = 0;
  for (const auto& f : std::filesystem::directory_iterator(footage)) parts += f.path().string().find(".part") != std::string::npos;
  EXPECT_EQ(parts, 0u) << "no half-written cut is left under any name";
}

}  // namespace
}  // namespace kestrio::durvex::matcher
