// Candidate previews, CLIP vectors and the ranking's score rules, and the standard match's choice.
#include <fstream>

#include "base/atomic_file.hpp"
#include "base/hashing.hpp"
#include "engine/durvex/match_fixture.hpp"
#include "render/ffrun.hpp"
#include "support/fake_providers.hpp"

namespace kestrio::durvex::matcher {
namespace {

namespace fs = std::filesystem;

class MatcherPreviews : public MatcherTest {
 protected:
  void SetUp() override {
    MatcherTest::SetUp();
    red = jpeg({0, 0, 255});
    fake.on("GET", "/500px-x.jpg", [this](const FakeRequest&) { return FakeAnswer::text(200, red); });
    fake.on("GET", "/full.jpg", [this](const FakeRequest&) { return FakeAnswer::text(200, red); });
  }
  std::string red;
};

TEST_F(MatcherPreviews, DownloadsOncePerProjectUnderTheNameOfItsAddress) {
  auto m = matcher(Json::array());
  Json wiki = {{"source", "wikimedia"}, {"asset_id", "x"}, {"kind", "image"},
               {"preview_url", fake.url() + "/480px-x.jpg"}};
  EXPECT_EQ(m->cached_preview(wiki), "");
  const auto path = m->preview_path(wiki);
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::path(*path).filename(), base::sha1_hex(fake.url() + "/500px-x.jpg").substr(0, 16) + ".jpg");
  EXPECT_EQ(base::read_file_or_throw(*path), red);
  EXPECT_EQ(m->cached_preview(wiki), path);
  EXPECT_EQ(matcher(Json::array())->preview_path(wiki), path);
  EXPECT_EQ(sent("/500px-x.jpg").size(), 1u);

  // A picture whose preview is gone comes whole under the preview's name; a video does not.
  Json image = {{"source", "pexels"}, {"asset_id", "i"}, {"kind", "image"}, {"preview_url", fake.url() + "/gone.jpg"},
                {"url", fake.url() + "/full.jpg"}};
  const auto whole = m->preview_path(image);
  ASSERT_TRUE(whole);
  EXPECT_EQ(fs::path(*whole).filename(), base::sha1_hex(fake.url() + "/gone.jpg").substr(0, 16) + ".jpg");
  Json video = image;
  video["kind"] = "video";
  video["preview_url"] = fake.url() + "/gone-too.jpg";
  EXPECT_THROW(m->preview_path(video), providers::NotFound);
  EXPECT_FALSE(fs::exists(m->preview_dir / (base::sha1_hex(fake.url() + "/gone-too.jpg").substr(0, 16) + ".jpg")));
}

TEST_F(MatcherPreviews, LocalPreviewsOnlyForTheCustomersOwnMediaAndFramesOnlyFromWebAddresses) {
  auto m = matcher(Json::array());
  const fs::path own = dir / "own.jpg";
  base::write_atomic(own, red);
  struct Case {
    const char* name;
    Json c;
    bool found;
  };
  const std::vector<Case> cases = {
      {"my media's local picture", {{"source", "my_media"}, {"asset_id", "a"}, {"kind", "image"}, {"preview_url", own.string()}}, true},
      {"a local file that isn't there", {{"source", "my_media"}, {"asset_id", "a"}, {"kind", "image"}, {"preview_url", "/no/such.jpg"}}, false},
      {"a stock result pointing at this computer",
       {{"source", "pexels"}, {"asset_id", "p"}, {"kind", "image"}, {"preview_url", own.string()}}, false},
      {"a plain-http video without a preview",
       {{"source", "pexels"}, {"asset_id", "v"}, {"kind", "video"}, {"url", "http://videos.example/v.mp4"}}, false},
      {"no preview at all", {{"source", "pexels"}, {"asset_id", "n"}, {"kind", "image"}}, false},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m->preview_path(c.c).has_value(), c.found);
    EXPECT_EQ(!m->cached_preview(c.c).empty(), c.found);
  }
  Json short_clip = {{"source", "pexels"}, {"asset_id", "s"}, {"kind", "video"}, {"duration", 45}, {"url", "https://x/s.mp4"}};
  EXPECT_FALSE(m->moment_preview(short_clip));
  EXPECT_FALSE(short_clip.contains("clip_start"));
}

TEST_F(MatcherPreviews, OwnVideoMomentsGetTwoFramesCutAtTheMoment) {
  const fs::path video = dir / "own.mp4";
  render::ffrun::run({"-f", "lavfi", "-i", "color=c=red:s=160x120:r=10:d=20", "-pix_fmt", "yuv420p", video.string()});
  auto m = matcher(Json::array());
  Json c = {{"source", "my_media"}, {"asset_id", "m1"}, {"kind", "video"}, {"local_path", video.string()},
            {"clip_start", 12.5}, {"preview_url", (dir / "cover.jpg").string()}};
  base::write_atomic(dir / "cover.jpg", red);
  EXPECT_EQ(m->cached_preview(c), (dir / "cover.jpg").string()) << "no moment picture yet: the cover";
  const auto moment = m->preview_path(c);
  ASSERT_TRUE(moment);
  EXPECT_EQ(fs::path(*moment).filename(), "o_" + base::sha1_hex(video.string() + "|12.50").substr(0, 16) + ".jpg");
  EXPECT_EQ(m->cached_preview(c), moment);
  c["clip_start"] = 0;
  EXPECT_NE(m->preview_path(c), moment) << "a start of 0 is a moment of its own";
}

TEST_F(MatcherPreviews, FailuresAreReportedAtTheFirstTenthAndHundredth) {
  auto m = matcher(Json::array());
  const auto err = std::make_exception_ptr(providers::Unavailable(std::string(200, 'e')));
  for (int i = 0; i < 120; ++i) m->preview_failed(Json{{"source", "pexels"}}, err);
  m->preview_failed(Json{{"source", "nasa"}}, err);
  ASSERT_EQ(m->errors.size(), 4u);
  EXPECT_EQ(m->errors[0], (Json{{"source", "pexels"}, {"message", "1 preview(s) wouldn't load: " + std::string(150, 'e')}}));
  EXPECT_EQ(m->errors[1]["message"].get<std::string>().substr(0, 3), "10 ");
  EXPECT_EQ(m->errors[2]["message"].get<std::string>().substr(0, 4), "100 ");
  EXPECT_EQ(m->errors[3]["source"], "nasa");
  EXPECT_EQ(logged().front(), "pexels: preview images aren't loading (" + std::string(120, 'e') + ")");
}

// ---- ranking ----

class KbStub : public KnowledgeView {
 public:
  bool fail_load = false;
  int loads = 0, judged = 0;
  void load(const std::vector<Json>&) override {
    ++loads;
    if (fail_load) throw std::runtime_error("database is locked");
  }
  std::pair<double, std::string> judge(const Json& c, const std::string&, const std::string&, bool) override {
    ++judged;
    if (c["asset_id"] == "out") return {0, "the owner turned it down"};
    return {0.1, ""};
  }
  Json info(const Json&) override { return Json::object(); }
};

class MatcherRanking : public MatcherTest {
 protected:
  // A library picture with a local preview of one colour and no score of its own.
  Json picture(const std::string& id, cv::Scalar bgr, long long w = 0, long long h = 0) {
    const fs::path p = dir / (id + ".jpg");
    base::write_atomic(p, jpeg(bgr));
    return Json{{"source", "my_media"}, {"asset_id", id}, {"kind", "image"}, {"preview_url", p.string()},
                {"local_path", p.string()}, {"width", w}, {"height", h}};
  }
  static Json scored(const std::string& id, double score) {
    return Json{{"source", "my_media"}, {"asset_id", id}, {"kind", "image"}, {"score", score}};
  }
};

TEST_F(MatcherRanking, ScoresByLikenessAndTheRulesBestFirst) {
  auto m = matcher(Json::array());
  const Vector red_text = core::clip::embed_text_prompts("red");
  const auto ranked = m->rank(red_text, {picture("g", {0, 255, 0}), picture("r", {0, 0, 255}), scored("learned", 0.5)});
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0]["asset_id"], "r");
  const auto learned = std::find_if(ranked.begin(), ranked.end(), [](const Json& c) { return c["asset_id"] == "learned"; });
  EXPECT_DOUBLE_EQ((*learned)["score"].get<double>(), 0.52);

  struct Case {
    const char* name;
    long long w, h;
    double bonus;
  };
  m->vertical = true;
  const double flat = m->rank(red_text, {picture("v0", {0, 0, 255}, 1920, 1080)})[0]["score"];
  for (const Case& c : std::vector<Case>{{"portrait", 1080, 1920, 0.02}, {"landscape", 1920, 1080, 0}, {"no width", 0, 100, 0}}) {
    SCOPED_TRACE(c.name);
    const auto r = m->rank(red_text, {picture(std::string("v") + c.name, {0, 0, 255}, c.w, c.h)});
    EXPECT_NEAR(r[0]["score"].get<double>() - flat, c.bonus, 1e-4);
  }
}

TEST_F(MatcherRanking, VectorsAreCachedPerFootageAndABrokenPictureOnlyLosesItself) {
  auto m = matcher(Json::array());
  std::vector<Json> cands;
  for (int i = 0; i < 40; ++i) cands.push_back(picture("p" + std::to_string(i), {0, 0, static_cast<double>(100 + i)}));
  base::write_atomic(dir / "p7.jpg", "not a picture");
  const auto vecs = m->vectors(cands);
  int with = 0;
  for (const auto& v : vecs) with += v.has_value();
  EXPECT_EQ(with, 39);
  EXPECT_FALSE(vecs[7]);
  ASSERT_EQ(m->errors.size(), 1u);
  EXPECT_EQ(m->preview_fail.at("my_media"), 1);

  Json moment = cands[0];
  moment["clip_start"] = 3.0;
  EXPECT_NE(vector_key(moment), vector_key(cands[0]));
  fs::remove(dir / "p0.jpg");  // a vector already worked out is not fetched again
  EXPECT_TRUE(m->vectors({cands[0]})[0]);
}

TEST_F(MatcherRanking, TheKnowledgebaseJudgesOrIsDroppedWhenItFails) {
  auto m = matcher(Json::array());
  auto kb = std::make_shared<KbStub>();
  m->kb = kb;
  const Vector red_text = core::clip::embed_text_prompts("red");
  const auto ranked = m->rank(red_text, {scored("in", 0.3), scored("out", 0.9)}, nullptr, std::nullopt, "a line");
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_DOUBLE_EQ(ranked[0]["score"].get<double>(), 0.42);
  EXPECT_EQ(m->kb_excluded, 1);

  kb->fail_load = true;
  EXPECT_EQ(m->rank(red_text, {scored("in", 0.3), scored("out", 0.9)}).size(), 2u);
  EXPECT_EQ(m->kb, nullptr);
  EXPECT_EQ(kb->loads, 2);
  m->rank(red_text, {scored("in", 0.3)});
  EXPECT_EQ(kb->loads, 2) << "a view that failed once is not asked again";
}

TEST_F(MatcherRanking, FootageTheChannelNeverShowsIsLeftOutUnlessTheLineNamesIt) {
  auto m = matcher(Json::array());
  m->taste = taste::Taste({"cat"}, "Markets of Europe", {"The market opened."}, {});
  Json cat = scored("cat", 0.4);
  cat["title"] = "cat on a sofa";
  const Vector v = core::clip::embed_text_prompts("red");
  EXPECT_TRUE(m->rank(v, {cat}, nullptr, std::nullopt, "The market opened.").empty());
  EXPECT_EQ(m->rank(v, {cat}, nullptr, std::nullopt, "A cat slept by the stall.").size(), 1u);
  EXPECT_EQ(m->kb_excluded, 0);
  EXPECT_NE(m->in_story("The market opened.").find("cat"), std::string::npos);
}

// ---- the standard match ----

class MatcherChoice : public MatcherTest {
 protected:
  void SetUp() override {
    MatcherTest::SetUp();
    script = testing::fake_provider("scored_stock", "stock_footage");
    script->run = [this](const Json& request, const Json&) {
      Json out = Json::array();
      for (const Json& r : answers[request["query"].get<std::string>()]) out.push_back(r);
      return out;
    };
  }
  static Json option(const std::string& id, double score, const std::string& title = "") {
    return Json{{"source", "scored_stock"}, {"asset_id", id}, {"kind", "image"}, {"url", "https://s.example/" + id},
                {"page_url", "https://s.example/p/" + id}, {"license", "cc0"}, {"score", score}, {"title", title}};
  }
  std::vector<Pick> run(const std::vector<std::string>& queries, Matcher::MatchOptions options = {},
                        const base::CancelToken* cancel = nullptr) {
    auto m = matcher(Json::array({entry("scored_stock")}), cancel);
    std::vector<Beat> beats;
    std::map<std::string, BeatQueries> plans;
    for (const std::string& q : queries) {
      Beat b;
      b.id = "b" + std::to_string(beats.size());
      b.text = "Line about " + q + ".";
      beats.push_back(b);
      plans[b.id].beat_id = b.id;
      plans[b.id].queries = {q};
    }
    return m->match(beats, plans, options);
  }
  std::map<std::string, std::vector<Json>> answers;
  std::shared_ptr<testing::FakeScript> script;
};

TEST_F(MatcherChoice, PenalisesReuseAndBreaksNearTiesTheSameWayForOneSeed) {
  answers["harbour"] = {option("a", 0.50), option("b", 0.495), option("c", 0.30)};
  answers["boats"] = {option("a", 0.50), option("d", 0.40)};
  const auto picks = run({"harbour", "boats"}, {.seed = 3});
  ASSERT_EQ(picks.size(), 2u);
  const std::string first = picks[0].candidate["asset_id"];
  EXPECT_TRUE(first == "a" || first == "b") << "a and b are near-ties";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run({"harbour", "boats"}, {.seed = 3})[0].candidate, picks[0].candidate) << "the same seed, the same pick";
  }
  if (first == "a") {
    EXPECT_EQ(picks[1].candidate["asset_id"], "d") << "a is among the recent picks";
  }
  for (const Json& alt : picks[0].alternates) EXPECT_NE(alt["asset_id"], first);

  // Footage already on screen twice starts 0.12 lower; the channel's history costs at most 0.09.
  answers["quay"] = {option("q", 0.40)};
  const auto reused = run({"quay"}, {.used_before = {"scored_stock:q", "scored_stock:q"},
                                     .history = {{"scored_stock:q", 5}}});
  EXPECT_NEAR(reused[0].score, 0.42 - 0.12 - 0.09, 1e-9);
  EXPECT_TRUE(reused[0].low_confidence);
  EXPECT_EQ(reused[0].note, "Weak match. Review this shot.");
}

TEST_F(MatcherChoice, EmptyBeatsCancelsAndAMissingModel) {
  const auto picks = run({"nothing here"});
  ASSERT_EQ(picks.size(), 1u);
  EXPECT_TRUE(picks[0].candidate.is_null());
  EXPECT_EQ(picks[0].score, 0.0);
  EXPECT_TRUE(picks[0].low_confidence);
  EXPECT_EQ(picks[0].note, "No footage found. Try your own media or an AI image.");

  base::CancelToken cancel;
  cancel.cancel();
  EXPECT_TRUE(run({"a", "b"}, {}, &cancel).empty());

  std::size_t seen = 0;
  EXPECT_EQ(run({"a", "b", "c"}, {.on_beat = [&](std::size_t done, std::size_t total, const Pick&) {
              seen = done;
              EXPECT_EQ(total, 3u);
            }}).size(),
            3u);
  EXPECT_EQ(seen, 3u);

  core::models::detail::replace_records({});
  core::clip::detail::unload();
  fs::remove_all(core::models::path("clip-b16-vision"));
  try {
    matcher(Json::array())->match({}, {}, {});
    FAIL() << "no model, no match";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.sentence(), "Footage matching needs the CLIP model. Download it in Settings > Models.");
  }
}

}  // namespace
}  // namespace kestrio::durvex::matcher
