// The matcher's source order and story texts, its search of one source with the cache and the
// source's health, the gathering of a beat's candidates, the shortlist and the learned merge.
#include <atomic>
#include <fstream>
#include <chrono>

#include "durvex/match_util.hpp"
#include "engine/durvex/match_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_providers.hpp"

namespace kestrio::durvex::matcher {
namespace {

using testing::fake_provider;

std::vector<std::string> ids(const std::vector<Json>& list, const char* key = "id") {
  std::vector<std::string> out;
  for (const Json& j : list) out.push_back(j[key].get<std::string>());
  return out;
}

Json cand(const std::string& source, const std::string& id, const std::string& kind = "video") {
  return Json{{"source", source}, {"asset_id", id}, {"kind", kind}};
}

class MatcherSources : public MatcherTest {};

TEST_F(MatcherSources, KeepsEnabledSourcesAndOrdersThemForAccuracyMode) {
  const Json stack = Json::array({entry("pexels"), entry("my_media"), Json{{"id", "nasa"}, {"enabled", true}},
                                  Json{{"id", "off"}, {"enabled", false}}, entry("wikimedia")});
  EXPECT_EQ(ids(matcher(stack)->sources), (std::vector<std::string>{"pexels", "my_media", "nasa", "wikimedia"}));

  struct Case {
    const char* name;
    Accuracy acc;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"loose keeps the order", Accuracy{.level = "loose", .prefer_my_clips = false}, {"pexels", "my_media", "nasa", "wikimedia"}},
      {"archives first, my media after them", Accuracy{.level = "standard", .prefer_my_clips = false},
       {"wikimedia", "nasa", "my_media", "pexels"}},
      {"my media first", Accuracy{.level = "strict", .prefer_my_clips = true}, {"my_media", "wikimedia", "nasa", "pexels"}},
      {"only my clips, even loose", Accuracy{.level = "loose", .only_my_clips = true}, {"my_media"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = matcher(stack);
    m->set_accuracy(c.acc);
    EXPECT_EQ(ids(m->sources), c.order);
  }
  auto none = matcher(Json::array({entry("pexels")}));
  none->set_accuracy(Accuracy{.level = "strict", .only_my_clips = true});
  EXPECT_TRUE(none->sources.empty());
  EXPECT_TRUE(std::filesystem::is_directory(project_dir / "cache" / "previews"));
}

TEST_F(MatcherSources, StoryTextsNameTheVideoTheMeaningAndTheLinesAround) {
  auto m = matcher(Json::array());
  m->look = Json{{"story", "How tea reached Europe"}};
  std::vector<Beat> beats;
  for (const std::string& t : std::vector<std::string>{"One.", "Two.", std::string(400, 'x'), "Four.", "Two."}) {
    Beat b;
    b.id = "b" + std::to_string(beats.size());
    b.text = t;
    beats.push_back(b);
  }
  std::map<std::string, BeatQueries> plans;
  plans["b1"].about = "the second step.";
  m->set_story(beats, &plans);
  const std::string two = m->story.at("Two.");
  EXPECT_TRUE(two.starts_with("The whole video: How tea reached Europe\nWhat the line means here: the second step..\n"
                              "Said just before it: \"One.\"\nSaid just after it: \""))
      << two;
  EXPECT_NE(two.find("\nUse these only to understand the narration line"), std::string::npos);
  EXPECT_NE(m->story.at("Four.").find("Said just before it: \"" + std::string(350, 'x') + "\"\n"), std::string::npos)
      << "only the last 350 characters of what was said before";
  EXPECT_NE(m->story.at("One.").find("Said just after it: \"Two. " + std::string(195, 'x') + "\"\n"), std::string::npos)
      << "only the first 200 characters of what is said after";
  EXPECT_EQ(m->story.at("One.").find("Said just before"), std::string::npos);
  EXPECT_EQ(m->in_story("Two."), "\n" + two);

  auto lone = matcher(Json::array());
  Beat b;
  b.id = "x";
  b.text = "Alone.";
  lone->set_story({b}, nullptr);
  EXPECT_EQ(lone->in_story("Alone."), "");
}

TEST_F(MatcherSources, ReadsItsProjectsTasteOnceUnlessTheBuildGaveOne) {
  core::project::Project::create(project_dir, "Tea", "durvex");
  const auto dislike = [&](const std::string& name) {
    std::filesystem::create_directories(dir / "data" / "taste");
    std::ofstream(dir / "data" / "taste" / "my-channel.json") << Json{{"never", {{{"name", name}}}}}.dump();
  };
  dislike("clock");
  auto m = matcher(Json::array());
  EXPECT_EQ(m->in_story("A quiet room."),
            "\nThis channel never shows these, so a picture whose main thing is one of them is wrong: clock.");
  dislike("kettle");
  EXPECT_NE(m->in_story("A quiet room.").find(": clock."), std::string::npos) << "kept for the matcher's life";

  auto given = matcher(Json::array());
  given->taste = taste::Taste();
  EXPECT_EQ(given->in_story("A quiet room."), "") << "the build's taste is used as given";
}

TEST(MatcherShortlist, TakesSourcesInTurnsAndKeepsScoredAndPageMedia) {
  const std::vector<Json> plain = {cand("A", "a1"), cand("A", "a2"), cand("B", "b1"), cand("A", "a3"), cand("C", "c1"),
                                   cand("C", "c2")};
  Json scored = cand("my_media", "m1");
  scored["score"] = 0.5;
  std::vector<Json> with_kept = {scored};
  with_kept.insert(with_kept.end(), plain.begin(), plain.end());
  with_kept.push_back(cand("pages", "p1"));
  struct Case {
    const char* name;
    std::vector<Json> cands;
    long long limit;
    bool broll;
    std::vector<std::string> want;
  };
  std::vector<Json> broll = {cand("pexels", "x1", "image"), cand("pexels", "x2"), cand("pexels", "x3"),
                             cand("wikimedia", "w1"), cand("wikimedia", "w2"), cand("pixabay", "y1", "image"),
                             cand("pixabay", "y2")};
  const std::vector<Case> cases = {
      {"turns, limit 4", plain, 4, false, {"a1", "b1", "c1", "a2"}},
      {"turns, limit 10", plain, 10, false, {"a1", "b1", "c1", "a2", "c2", "a3"}},
      {"kept ones first and uncounted", with_kept, 2, false, {"m1", "p1", "a1", "b1"}},
      {"limit 0 keeps only the kept", with_kept, 0, false, {"m1", "p1"}},
      {"b-roll: weighted sources give two, videos first", broll, 7, true, {"x2", "x3", "w1", "y2", "y1", "x1", "w2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(Matcher::shortlist(c.cands, c.limit, c.broll), "asset_id"), c.want);
  }
}

TEST(MatcherLearned, LearnedShotsComeFirstAndReplaceHitsInsideTheirShot) {
  const auto clip = [](const std::string& source, const std::string& id, Json start) {
    Json c = cand(source, id);
    c["clip_start"] = start;
    return c;
  };
  Json learned = cand("my_media", "m1");
  learned["shot_start"] = 10.0;
  learned["shot_end"] = 20.0;
  const std::vector<Json> cands = {clip("my_media", "m1", 9.96), clip("my_media", "m1", 20.0), clip("my_media", "m2", 12),
                                   clip("pexels", "m1", 12), clip("my_media", "m1", nullptr)};
  const auto merged = Matcher::merge_learned(cands, {learned});
  ASSERT_EQ(merged.size(), 5u);
  EXPECT_EQ(merged[0], learned);
  EXPECT_EQ(merged[1], cands[1]) << "a hit starting exactly at the shot's end stays";
  EXPECT_EQ(merged[4], cands[4]) << "no clip start counts as 0";
  EXPECT_EQ(Matcher::merge_learned(cands, {}), cands);
}

// ---- one source's search ----

class MatcherSearch : public MatcherTest {
 protected:
  void SetUp() override {
    MatcherTest::SetUp();
    script = fake_provider("flaky_stock", "stock_footage");
    patient = fake_provider("pexels_like", "stock_footage");
  }
  static Json row(const std::string& id, const std::string& licence = "cc0") {
    return Json{{"source", "flaky_stock"}, {"asset_id", id}, {"kind", "image"}, {"url", "https://x.example/" + id},
                {"page_url", "https://x.example/p/" + id}, {"license", licence}};
  }
  std::shared_ptr<testing::FakeScript> script, patient;
};

TEST_F(MatcherSearch, KeepsAllowedResultsAndServesThemFromTheCacheAfterwards) {
  script->run = [](const Json& request, const Json&) {
    EXPECT_EQ(request["limit"], 8);
    return Json::array({row("a"), row("b", "cc-by-nc"), Json{{"asset_id", "no-source"}}, row("c")});
  };
  auto m = matcher(Json::array({entry("flaky_stock")}));
  const auto got = m->search(entry("flaky_stock"), "Rocket Launch", 8);
  EXPECT_EQ(ids(got, "asset_id"), (std::vector<std::string>{"a", "c"}));

  script->run = [](const Json&, const Json&) -> Json { throw std::logic_error("not asked again"); };
  auto again = matcher(Json::array({entry("flaky_stock")}));
  EXPECT_EQ(again->search(entry("flaky_stock"), "rocket launch", 8), got);
  EXPECT_EQ(script->run_calls.size(), 1u);
  EXPECT_TRUE(again->errors.empty());
}

TEST_F(MatcherSearch, FailingSourcesAreLoggedOnceThenRestOrSkipped) {
  using Throw = std::function<void()>;
  struct Case {
    const char* name;
    std::vector<Throw> answers;  // one per search, in order; null answers with no results
    std::vector<std::string> lines;
    bool skipped;
    bool resting;
  };
  const Throw down = [] { throw providers::Unavailable("Flaky: the service is having trouble (500)."); };
  const Throw slow = [] { throw providers::Unavailable("Flaky took too long to answer (too slow)."); };
  const Throw key = [] { throw providers::AuthError("Flaky: the key was refused."); };
  const Throw blocked = [] { throw providers::net::Blocked("Flaky blocked the search."); };
  const Throw busy = [] { throw providers::RateLimited("Flaky: too many requests.", 1000); };
  const Throw odd = [] { throw providers::BadResponse("Flaky: unreadable answer."); };
  const std::string first = "Couldn't search flaky_stock (Flaky: the service is having trouble (500)); other sources carry on";
  const std::vector<Case> cases = {
      {"one outage only counts", {down}, {first}, false, false},
      {"two outages rest it", {down, down}, {first, "flaky_stock: not answering; resting it for 90 s, then trying again (other sources carry on)"}, false, true},
      {"a good answer between resets the count", {down, nullptr, down}, {first}, false, false},
      {"an unreadable answer neither counts nor resets", {down, odd, down},
       {first, "flaky_stock: not answering; resting it for 90 s, then trying again (other sources carry on)"}, false, true},
      {"a time-out rests at once", {slow},
       {"Couldn't search flaky_stock (Flaky took too long to answer (too slow)); other sources carry on",
        "flaky_stock: too slow; resting it for 90 s, then trying again (other sources carry on)"}, false, true},
      {"a long retry-after rests an impatient source up to 360 s", {busy},
       {"Couldn't search flaky_stock (Flaky: too many requests); other sources carry on",
        "flaky_stock: busy; resting it for 360 s, then trying again (other sources carry on)"}, false, true},
      {"a key problem skips it", {key, key},
       {"Couldn't search flaky_stock (Flaky: the key was refused); other sources carry on",
        "flaky_stock: skipping it for the rest of this build (key or credit problem); other sources carry on"}, true, false},
      {"a blocked website skips it", {blocked},
       {"Couldn't search flaky_stock (Flaky blocked the search); other sources carry on",
        "flaky_stock: skipping it for the rest of this build (its website is blocking automated searches); other sources carry on"},
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard hold(lines_lock);
      lines.clear();
    }
    auto m = matcher(Json::array({entry("flaky_stock")}));
    std::size_t i = 0;
    script->run = [&](const Json&, const Json&) {
      const Throw t = c.answers.at(i++);
      if (t) t();
      return Json::array();
    };
    for (std::size_t n = 0; n < c.answers.size(); ++n) {
      // Queries of their own: a case's empty answers stay in the project's search cache.
      EXPECT_TRUE(m->search(entry("flaky_stock"), std::string(c.name) + " " + std::to_string(n), 8).empty());
    }
    EXPECT_EQ(logged(), c.lines);
    EXPECT_EQ(m->skipped.contains("flaky_stock"), c.skipped);
    EXPECT_EQ(m->rest.contains("flaky_stock"), c.resting);
    if (c.skipped || c.resting) {
      const std::size_t calls = script->run_calls.size();
      EXPECT_TRUE(m->search(entry("flaky_stock"), std::string(c.name) + " again", 8).empty());
      EXPECT_EQ(script->run_calls.size(), calls) << "a skipped or resting source is not asked";
    }
  }
}

TEST_F(MatcherSearch, AnUnknownSourceIsLoggedAndABusyPatientSourceOnlyCounts) {
  auto m = matcher(Json::array());
  EXPECT_TRUE(m->search(entry("no_such_source"), "q", 8).empty());
  EXPECT_EQ(logged(), (std::vector<std::string>{"Couldn't search no_such_source (Unknown provider: no_such_source); other sources carry on"}));
  EXPECT_FALSE(m->rest.contains("no_such_source"));
  EXPECT_FALSE(m->skipped.contains("no_such_source"));

  // A busy answer of a source the matcher is patient with only counts.
  m->maybe_skip("pexels", std::make_exception_ptr(providers::RateLimited("Busy.", 30)));
  EXPECT_FALSE(m->rest.contains("pexels"));
  EXPECT_EQ(m->source_down.at("pexels"), 1);
}

TEST_F(MatcherSearch, RestsGrowAndAnAlreadyRestingSourceLogsNoSecondLine) {
  auto m = matcher(Json::array());
  const auto timeout = std::make_exception_ptr(providers::Unavailable("Archive: the service is too slow to answer right now."));
  for (int i = 0; i < 4; ++i) m->maybe_skip("far_archive", timeout);
  EXPECT_EQ(m->rests.at("far_archive"), 4);
  EXPECT_EQ(logged().size(), 1u) << "only the rest that began while the source was active is logged";
  EXPECT_NEAR(m->rest.at("far_archive") - util::mono(), 360, 1);
}

TEST_F(MatcherSearch, GatheringDropsRepeatsAIPicturesChildrenAndOtherChannelsMedia) {
  const auto media = [](const std::string& id, double start, const std::string& title = "") {
    return Json{{"source", "my_media"}, {"asset_id", id}, {"kind", "video"}, {"local_path", "/m/" + id},
                {"license", "user-supplied"}, {"clip_start", start}, {"title", title}};
  };
  script->run = [&](const Json& request, const Json&) {
    const std::string q = request["query"];
    Json ai = row("ai-" + q);
    ai["title"] = "Midjourney city at night";
    Json kid = row("kid-" + q);
    kid["title"] = "little girl on a swing";
    return Json::array({media("M1", 3), media("m1", 3), media("m1", 9), media("theirs", 1), ai, kid, row("shared"),
                        row("only-" + q)});
  };
  auto m = matcher(Json::array({entry("flaky_stock")}));
  m->other_media = {"theirs"};
  std::vector<std::string> keys;
  for (const Json& c : m->candidates({"city", "street"})) {
    keys.push_back(c["source"].get<std::string>() + ":" + c["asset_id"].get<std::string>());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"my_media:M1", "my_media:m1", "flaky_stock:shared", "flaky_stock:only-city",
                                            "flaky_stock:only-street"}))
      << "one library file at two moments is two candidates; asset ids that differ in case are one";
  EXPECT_EQ(script->run_calls.size(), 2u);
  EXPECT_EQ(script->run_calls[0]["request"]["limit"], 8);

  // Children pass only when the searches ask for them in words the rule accepts.
  keys.clear();
  for (const Json& c : m->candidates({"children playing in a park"})) keys.push_back(c["asset_id"]);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "kid-children playing in a park"), keys.end());
}

TEST_F(MatcherSearch, ASideSearchLandsInTheCacheForTheNextGathering) {
  std::atomic<bool> release{false};
  script->run = [&](const Json&, const Json&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Json::array({row("late")});
  };
  auto m = matcher(Json::array({entry("flaky_stock")}));
  const auto pending = m->ask_slow(entry("flaky_stock"), "harbour", 8);
  ASSERT_TRUE(pending);
  release = true;
  EXPECT_EQ(ids(pending->get(), "asset_id"), (std::vector<std::string>{"late"}));
  script->run = [](const Json&, const Json&) -> Json { throw std::logic_error("cached"); };
  EXPECT_EQ(ids(m->candidates({"harbour"}), "asset_id"), (std::vector<std::string>{"late"}));
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard hold(m->lock);
    return m->asked["flaky_stock"] == 0;
  }));
}

TEST_F(MatcherSearch, ASourceHasAtMostSixteenSideSearchesInFlight) {
  std::atomic<bool> release{false};
  script->run = [&](const Json&, const Json&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Json::array();
  };
  auto m = matcher(Json::array({entry("flaky_stock")}));
  std::vector<std::shared_future<std::vector<Json>>> started;
  for (int i = 0; i < SIDE_JOBS; ++i) {
    auto f = m->ask_slow(entry("flaky_stock"), "q" + std::to_string(i), 8);
    ASSERT_TRUE(f);
    started.push_back(*f);
  }
  EXPECT_FALSE(m->ask_slow(entry("flaky_stock"), "one more", 8));
  release = true;
  for (auto& f : started) f.wait();
  EXPECT_TRUE(testing::eventually([&] { return m->ask_slow(entry("flaky_stock"), "later", 8).has_value(); }));
}

}  // namespace
}  // namespace kestrio::durvex::matcher
