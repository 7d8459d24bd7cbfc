// The shot check against the fake Claude service: which options of a beat are shown, how the
// verdicts reorder the options and note the pick, what a failed call leaves, the prompts the model
// reads, and the after-check rules that read the verdicts again.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <mutex>

#include "base/atomic_file.hpp"
#include "base/regex.hpp"
#include "durvex/llm.hpp"
#include "durvex/match_search.hpp"
#include "durvex/no_children.hpp"
#include "engine/providers/llm/llm_fixture.hpp"

namespace kestrio::durvex::matcher {
namespace {

namespace fs = std::filesystem;
using providers::llm::test::claude_says;
using kestrio::testing::FakeRequest;
using llm::LLM;

const Json CLAUDE = {{"api_key", "sk-ant-1"}, {"model", "claude-sonnet-5-5"}};

class NicheKb : public KnowledgeView {
 public:
  std::vector<std::string> terms;
  std::string fence, lessons;
  void load(const std::vector<Json>&) override {}
  std::pair<double, std::string> judge(const Json&, const std::string&, const std::string&, bool) override {
    return {0, ""};
  }
  Json info(const Json&) override { return Json::object(); }
  std::string fence_text(const std::string&) override { return fence; }
  std::string lessons_text(const std::string&, const std::string&) override { return lessons; }
  std::vector<std::string> never() const override { return terms; }
};

class ShotCheck : public providers::llm::test::LlmServices {
 protected:
  void SetUp() override {
    LlmServices::SetUp();
    m = std::make_unique<Matcher>(core::project::Project(dir.path() / "project"), Json::array());
    // The model answers per line: the verdicts listed for the line's text, in image order.
    fake.on("POST", "/v1/messages", [this](const FakeRequest& r) {
      const Json body = base::json_parse(r.body);
      std::string prompt;
      int images = 0;
      for (const Json& part : body["messages"][0]["content"]) {
        if (part["type"] == "text") prompt += part["text"].get<std::string>();
        if (part["type"] == "image") ++images;
      }
      std::lock_guard hold(asked_lock);
      asked.push_back({prompt, images});
      for (const auto& [line, answer] : answers) {
        if (prompt.find(line) != std::string::npos) return claude_says(answer.dump());
      }
      return claude_says("not JSON at all");
    });
  }

  // An option with a picture on disk.
  Json option(const std::string& id, double score, const std::string& source = "pexels", const std::string& kind = "video") {
    const fs::path p = dir.path() / (id + ".jpg");
    if (!fs::exists(p)) {
      std::vector<uchar> out;
      cv::imencode(".jpg", cv::Mat(24, 32, CV_8UC3, cv::Scalar(40, 80, 120)), out);
      base::write_atomic(p, std::string(out.begin(), out.end()));
    }
    return Json{{"source", source}, {"asset_id", id}, {"kind", kind}, {"title", id}, {"score", score},
                {"preview_url", p.string()}, {"local_path", p.string()}};
  }
  static Beat beat(const std::string& id, const std::string& text) {
    Beat b;
    b.id = id;
    b.text = text;
    return b;
  }
  static Pick pick(const std::string& beat_id, std::vector<Json> options, const Json& direction = Json::object()) {
    Pick p;
    p.beat_id = beat_id;
    p.candidate = options.front();
    p.alternates.assign(options.begin() + 1, options.end());
    p.direction = direction;
    return p;
  }
  static Json verdicts(const std::vector<std::tuple<int, std::string, std::string>>& v) {
    Json out = Json::array();
    for (const auto& [image, verdict, reason] : v) out.push_back({{"image", image}, {"verdict", verdict}, {"reason", reason}});
    return Json{{"verdicts", out}};
  }
  static std::vector<std::string> titles_in(const std::string& prompt) {
    static const base::Regex line(R"(Image \d+: (\S+) \[)");
    std::vector<std::string> out;
    for (const auto& mt : line.find_all(prompt)) out.push_back(*mt.group(1));
    return out;
  }
  static std::vector<std::string> ids(const Pick& p) {
    std::vector<std::string> out = {p.candidate["asset_id"]};
    for (const Json& a : p.alternates) out.push_back(a["asset_id"]);
    return out;
  }

  std::unique_ptr<Matcher> m;
  std::map<std::string, Json> answers;
  std::mutex asked_lock;
  std::vector<std::pair<std::string, int>> asked;
};

TEST_F(ShotCheck, VerdictsReorderTheOptionsAndNoteThePicks) {
  const LLM llm("claude", CLAUDE);
  answers["The first rocket flew."] = verdicts({{1, "wrong", "a toy rocket"}, {2, "fits", "a launch pad"},
                                                {3, "right", std::string(300, 'r')}, {0, "right", "no such image"},
                                                {4, "right", "one past the last"}});
  answers["Rain fell all day."] = verdicts({{1, "wrong", "a desert"}});
  std::vector<Beat> beats = {beat("b1", "The first rocket flew."), beat("b2", "The crowd went home."),
                             beat("b3", "Rain fell all day."), beat("b4", "Nobody checked this.")};
  Json seen = option("s1", 0.9);
  seen["check"] = {{"verdict", "wrong"}, {"reason", "an old verdict"}};
  Json seen_fits = option("s2", 0.1);
  seen_fits["check"] = {{"verdict", "fits"}, {"reason", "kept"}};
  std::vector<Pick> picks = {pick("b1", {option("a", 0.5), option("b", 0.4), option("c", 0.3)}),
                             pick("b2", {option("x", 0.5), option("y", 0.4)}),
                             pick("b3", {option("r1", 0.5), option("r2", 0.2)}), pick("b4", {seen, seen_fits}),
                             pick("elsewhere", {option("z", 0.1)})};
  picks[0].note = "Weak match. Review this shot.";
  picks[0].low_confidence = true;
  std::vector<std::pair<std::size_t, std::size_t>> told;
  const int changed = m->check(beats, picks, llm, "Space", 4, [&](std::size_t done, std::size_t total) {
    told.emplace_back(done, total);
  });

  EXPECT_EQ(changed, 3);
  EXPECT_EQ(told, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  // Right, fits, wrong; the out-of-range image numbers change nothing.
  EXPECT_EQ(ids(picks[0]), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(picks[0].candidate["check"]["reason"], std::string(200, 'r'));
  EXPECT_EQ(picks[0].score, 0.3);
  EXPECT_FALSE(picks[0].low_confidence) << "a right lead clears the weak-match note";
  EXPECT_EQ(picks[0].note, "");
  EXPECT_FALSE(picks[0].candidate["check"].contains("tags")) << "no knowledgebase, no tags";

  // The call failed: one problem, the lead unchecked and noted.
  EXPECT_EQ(ids(picks[1]), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(picks[1].low_confidence);
  EXPECT_EQ(picks[1].note, "This shot couldn't be checked. Look at it before you publish.");
  ASSERT_EQ(m->errors.size(), 1u);
  EXPECT_EQ(m->errors[0]["source"], "check");

  // The only verdict is wrong: the unchecked option leads, and it is noted as unchecked.
  EXPECT_EQ(ids(picks[2]), (std::vector<std::string>{"r2", "r1"}));
  EXPECT_EQ(picks[2].note, "This shot couldn't be checked. Look at it before you publish.");

  // Every option already checked: reordered without a call, never noted as unchecked.
  EXPECT_EQ(ids(picks[3]), (std::vector<std::string>{"s2", "s1"}));
  EXPECT_EQ(picks[3].note, "");
  EXPECT_EQ(picks[4].candidate["asset_id"], "z") << "a pick whose beat isn't given is left alone";
  EXPECT_EQ(asked.size(), 3u + 1u) << "three beats asked, the failed one twice (the corrective retry)";

  // Checked again, the verdicts stored on the candidates are reused: no call.
  const std::size_t before = asked.size();
  std::vector<Pick> again = {picks[0], picks[3]};
  EXPECT_EQ(m->check(beats, again, llm), 0);
  EXPECT_EQ(asked.size(), before);
  EXPECT_EQ(ids(again[0]), ids(picks[0]));
}

TEST_F(ShotCheck, TheOptionsShownFollowTheBeatsKind) {
  const LLM llm("claude", CLAUDE);
  answers["Specific line."] = verdicts({});
  answers["Broll line."] = verdicts({});
  std::vector<Json> specific;
  for (int i = 0; i < 6; ++i) specific.push_back(option("o" + std::to_string(i), 0.5));
  specific.push_back(option("page", 0.4, "pages"));
  specific.push_back(option("own", 0.3, "my_media"));
  // Tiers 1, 0, 0, 0, 0, 0, 0, 2 under b-roll: a low-scoring clip, good clips, a diagram.
  std::vector<Json> broll = {option("t1", 0.1)};
  for (int i = 0; i < 6; ++i) broll.push_back(option("g" + std::to_string(i), 0.5));
  Json diagram = option("diagram", 0.5, "pexels", "image");
  diagram["title"] = "diagram";
  broll.push_back(diagram);
  BeatQueries b;
  b.shot = "broll";
  BeatQueries s;
  s.shot = "specific";
  std::vector<Pick> picks = {pick("s", specific, s.direction()), pick("b", broll, b.direction())};
  m->check({beat("s", "Specific line."), beat("b", "Broll line.")}, picks, llm);
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& [prompt, images] : asked) {
    const auto titles = titles_in(prompt);
    EXPECT_EQ(static_cast<std::size_t>(images), titles.size());
    if (prompt.find("Specific line.") != std::string::npos) {
      // The web-page option is chosen too, but web-page media bring no picture from the preview
      // folder, so it is not shown.
      EXPECT_EQ(titles, (std::vector<std::string>{"o0", "o1", "o2", "o3", "own"}));
    } else {
      EXPECT_EQ(titles, (std::vector<std::string>{"g0", "g1", "g2", "g3", "g4", "t1"}));
    }
  }
}

TEST_F(ShotCheck, ACancelledCheckChangesNoPick) {
  const LLM llm("claude", CLAUDE);
  base::CancelToken cancel;
  cancel.cancel();
  Matcher stopped(core::project::Project(dir.path() / "project"), Json::array(), {}, &cancel);
  std::vector<Pick> picks = {pick("b1", {option("a", 0.1), option("b", 0.9)})};
  std::size_t calls = 0;
  EXPECT_EQ(stopped.check({beat("b1", "A line.")}, picks, llm, "", 4, [&](std::size_t, std::size_t) { ++calls; }), 0);
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(ids(picks[0]), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(asked.empty());
  std::vector<Pick> none;
  EXPECT_EQ(m->check({}, none, llm), 0);
}

TEST_F(ShotCheck, TagsAreAskedForAndKeptWithAKnowledgebase) {
  auto kb = std::make_shared<NicheKb>();
  kb->fence = "Niche: home computing.";
  m->kb = kb;
  m->kb_niche = "home computing";
  const LLM llm("claude", CLAUDE);
  Json tagged = verdicts({{1, "fits", "a desk"}, {2, "fits", "blank"}});
  tagged["verdicts"][0].update({{"shows", "a laptop on a desk"}, {"things", {"laptop"}}, {"era", ""}});
  answers["The laptop booted."] = tagged;
  std::vector<Pick> picks = {pick("b1", {option("a", 0.5), option("b", 0.4)})};
  m->check({beat("b1", "The laptop booted.")}, picks, llm);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].first.find("\nNiche: home computing.\n\nAlso fill in, for each image,"), std::string::npos);
  EXPECT_EQ(picks[0].candidate["check"]["tags"], (Json{{"shows", "a laptop on a desk"}, {"things", {"laptop"}}}));
  EXPECT_FALSE(picks[0].alternates[0]["check"].contains("tags")) << "all tags empty: none stored";
}

TEST_F(ShotCheck, PromptsSayWhatTheDirectionPinsDown) {
  BeatQueries d;
  d.shot = "specific";
  d.era = "1969";
  d.place = "Paris, France";
  d.model = "Concorde";
  EXPECT_EQ(m->facts_prompt(d),
            "The picture must be from 1969, in Paris, France, the exact model Concorde. Footage from another decade, "
            "another country or landscape (alpine peaks for a prairie, another nation's streets), or another model, "
            "variant, year or nation's force (another aircraft, another car year, another air force's markings) is "
            "WRONG, even if it looks similar.\n");
  d.shot = "source";
  const std::string set_in = m->facts_prompt(d);
  EXPECT_TRUE(set_in.starts_with("The line is set in Paris, France. Generic footage")) << set_in;
  EXPECT_NE(set_in.find("The picture must be from 1969, the exact model Concorde. "), std::string::npos);
  d.person = "Ada Lovelace";
  EXPECT_TRUE(m->facts_prompt(d).starts_with("The line is about Ada Lovelace: only a real photo or footage of Ada "
                                            "Lovelace is right."));
  EXPECT_EQ(m->facts_prompt(BeatQueries{}), "");

  Beat b = beat("b", "Storms rolled in.");
  BeatQueries broll;
  broll.shot = "broll";
  broll.avoid = {"logos", "maps"};
  m->look = {{"avoid", {"maps", "cartoons"}}};
  const std::string lines = candidate_list({Json{{"source", "pexels"}, {"kind", "video"}}});
  EXPECT_EQ(lines, "Image 1: (untitled) [pexels, video]");
  const std::string p = m->check_prompt(b, broll, "", lines);
  EXPECT_TRUE(p.starts_with("Video topic: documentary\nEra of the film: present day.\nNarration line: \"Storms rolled in.\""));
  EXPECT_NE(p.find("Planned picture (one example of a good shot, not a requirement): (see the line)\n"), std::string::npos);
  EXPECT_NE(p.find("Shot type: B-ROLL: footage that illustrates"), std::string::npos);
  EXPECT_NE(p.find("Wrong for this line: logos; maps; cartoons\n"), std::string::npos);
  EXPECT_NE(p.find("When the line or the topic is about weather"), std::string::npos);
  EXPECT_EQ(p.find("A still diagram or document"), std::string::npos);
  EXPECT_NE(p.find(no_children::CHECK_RULE + "\nA frame strip shows the moment"), std::string::npos);
  EXPECT_TRUE(p.ends_with("Use the title as a hint but trust what you see.")) << "no knowledgebase, nothing after";

  BeatQueries specific;
  specific.shot = "specific";
  specific.still_ok = true;
  m->look = Json::object();
  const std::string sp = m->check_prompt(b, specific, "Weather", lines);
  EXPECT_EQ(sp.find("When the line or the topic is about weather"), std::string::npos);
  EXPECT_EQ(sp.find("Wrong for this line"), std::string::npos);
  EXPECT_NE(sp.find("A still diagram or document is fine only if it shows what the line is about.\n"), std::string::npos);

  EXPECT_TRUE(m->plain_prompt(b, "", lines).starts_with(
      "Video topic: documentary\nNarration line: \"Storms rolled in.\"\n\nCandidate shots (title from the source):\n"
      "Image 1: (untitled) [pexels, video]\n\nFor each image, judge whether it can play"));

  auto kb = std::make_shared<NicheKb>();
  m->kb = kb;
  EXPECT_EQ(m->kb_rules(), "");
  kb->lessons = "- Show real hardware.";
  EXPECT_EQ(m->kb_rules("broll"), "\nRules from the owner's reviews:\n- Show real hardware.\n");
}

TEST_F(ShotCheck, AfterCheckRulesReadWhatTheCheckSaw) {
  const auto checked = [](const std::string& verdict, const std::string& reason, const std::string& shows) {
    return Json{{"source", "pexels"}, {"asset_id", "1"}, {"title", "x"},
                {"check", {{"verdict", verdict}, {"reason", reason}, {"tags", {{"shows", shows}}}}}};
  };
  const std::string family = "Family weekends are for the park.";
  const std::string traffic = "Traffic fills the city streets.";
  struct Case {
    std::string name;
    Json c;
    std::string line;
    std::string verdict, reason;
  };
  const std::string child = "shows a child (no children in videos)";
  for (const Case& c : std::vector<Case>{
           {"calm child, family line", checked("fits", "CHILD-CALM: kids playing", "kids playing on a playground"), family,
            "fits", "CHILD-CALM: kids playing"},
           {"calm child, other line", checked("fits", "CHILD-CALM: kids playing", "kids playing on a playground"),
            traffic, "wrong", child},
           {"hard scene", checked("fits", "CHILD-BAD: a crying child", "a crying child"), family, "wrong", child},
           {"a denial still names a child", checked("right", "no children visible", "cars at a light"), traffic, "wrong",
            child},
           {"already wrong", checked("wrong", "CHILD-CALM: a kid", "a kid"), traffic, "wrong", "CHILD-CALM: a kid"},
       }) {
    SCOPED_TRACE(c.name);
    Json cand = c.c;
    m->fence_check(cand, c.line);
    EXPECT_EQ(cand["check"]["verdict"], c.verdict);
    EXPECT_EQ(cand["check"]["reason"], c.reason);
  }

  auto kb = std::make_shared<NicheKb>();
  kb->terms = {"dogs or cats", "horses"};
  m->kb = kb;
  m->kb_niche = "home computing";
  Json dog = checked("fits", "a sofa", "a dog on a sofa");
  m->fence_check(dog, "People work from home.");
  EXPECT_EQ(dog["check"]["reason"], "shows dogs or cats, outside the home computing niche");
  Json walker = checked("fits", "a sofa", "a dog on a sofa");
  m->fence_check(walker, "Dog walkers log their routes.");
  EXPECT_EQ(walker["check"]["verdict"], "fits") << "the line names the thing";
  kb->terms.clear();
  Json unfenced = checked("fits", "a sofa", "a dog on a sofa");
  m->fence_check(unfenced, "People work from home.");
  EXPECT_EQ(unfenced["check"]["verdict"], "fits");

  BeatQueries ada;
  ada.shot = "specific";
  ada.person = "Ada Lovelace";
  Json portrait = checked("fits", "a woman", "a woman at a desk");
  portrait["title"] = "woman smiling at a desk";
  Json as_right = portrait;
  as_right["check"]["verdict"] = "right";
  m->facts_check(portrait, ada);
  EXPECT_EQ(portrait["check"]["verdict"], "wrong");
  EXPECT_EQ(portrait["check"]["reason"], "a stock person, not Ada Lovelace");
  EXPECT_EQ(portrait["fence"], "a stock person, not Ada Lovelace");
  m->facts_check(as_right, ada);
  EXPECT_EQ(as_right["check"]["verdict"], "right");
  Json undirected = checked("fits", "a woman", "a woman");
  m->facts_check(undirected, std::nullopt);
  EXPECT_FALSE(undirected.contains("fence"));
}

}  // namespace
}  // namespace kestrio::durvex::matcher
