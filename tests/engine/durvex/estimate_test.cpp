#include "durvex/estimate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "core/catalog.hpp"
#include "core/keystore.hpp"
#include "core/spend.hpp"
#include "core/stack.hpp"
#include "durvex/build_voice.hpp"
#include "durvex/service.hpp"
#include "providers/base/base.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::estimate {
namespace {

namespace fs = std::filesystem;
using providers::Field;
using providers::Provider;
using providers::ProviderInfo;

// A voice priced at one cent per line, a picture maker at four cents a shot and a video maker
// whose pricing fails: the estimate only ever asks them for prices.
template <int Which>
class Priced : public Provider {
 public:
  const ProviderInfo& info() const override {
    static const ProviderInfo i = [] {
      ProviderInfo info;
      info.id = Which == 0 ? "est_voice" : Which == 1 ? "est_image" : "est_video";
      info.slot = Which == 0 ? "voiceover" : Which == 1 ? "ai_image" : "ai_video";
      info.display_name = Which == 0 ? "Est voice" : Which == 1 ? "Est pictures" : "Est video";
      info.fields = {Field("api_key", "API key", "secret"), Field("voice", "Voice")};
      return info;
    }();
    return i;
  }
  double estimate_cost(const Json& request, const Json&) const override {
    if (Which == 2) throw std::runtime_error("no price list");
    if (Which == 1) return request.at("duration") == 5 ? 0.04 : 99.0;
    return 0.01;
  }
};
const bool registered = [] {
  providers::register_provider("EstVoice", [] { return std::unique_ptr<Provider>(std::make_unique<Priced<0>>()); });
  providers::register_provider("EstImage", [] { return std::unique_ptr<Provider>(std::make_unique<Priced<1>>()); });
  providers::register_provider("EstVideo", [] { return std::unique_ptr<Provider>(std::make_unique<Priced<2>>()); });
  return true;
}();

const Json VOICE = {{"id", "est_voice"}, {"config", {{"voice", "Ann"}}}};

class Estimate : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  testing::ProjectsEnv env_{tmp_.path()};
  std::optional<testing::ScopedEnv> catalog_;
  core::project::Project project_ = core::project::Project::create(tmp_ / "projects" / "p", "Demo", "durvex");

  void SetUp() override {
    core::keystore::use_memory_backend();
    const Json doc = {{"schema", 1},
                      {"version", "test"},
                      {"providers",
                       {{"claude",
                         {{"models", {"claude-sonnet-5-5", "claude-haiku-5-5"}},
                          {"default_model", "claude-sonnet-5-5"},
                          {"aliases", {{"claude-old", "claude-sonnet-5-5"}}},
                          {"price",
                           {{"claude-sonnet-5-5", {{"in", 3.0}, {"out", 15.0}}},
                            {"claude-haiku-5-5", {{"in", 1.0}, {"out", 5.0}}},
                            {"claude-in-only", {{"in", 3.0}}},
                            {"claude-out-only", {{"out", 10.0}}}}}}}}}};
    catalog_.emplace("PRAMBLE_CATALOG_FILE", tmp_.write("catalog.json", base::json_text(doc)).string());
    core::catalog::load(true);
    use({{"llm", nullptr}, {"voiceover", nullptr}, {"ai_image", Json::array()}, {"ai_video", Json::array()}});
  }
  void TearDown() override {
    catalog_.reset();
    core::catalog::load(true);
  }
  // Sets slots of the active profile.
  static void use(const Json& slots) {
    core::stack::update([&](Json& d) {
      Json& prof = d["profiles"][d["active"].get<std::string>()];
      for (const auto& [slot, value] : slots.items()) prof[slot] = value;
    });
  }
  void script(const std::vector<std::pair<std::string, std::string>>& lines) {
    script::Script sc;
    for (const auto& [id, text] : lines) {
      script::Beat b;
      b.id = id;
      b.text = text;
      sc.beats.push_back(b);
    }
    service::save_script(project_, sc);
  }
  void picks(const Json& list) { base::write_atomic(project_.dir() / "picks.json", base::json_text(list)); }
  void record_voice(const std::string& id, const std::string& text) {
    const fs::path p = build::voice_path(project_, id, text, VOICE);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "RIFF";
  }
  static std::vector<std::string> ids(const Json& est) {
    std::vector<std::string> out;
    for (const Json& p : est["parts"]) out.push_back(p["id"]);
    return out;
  }
};

TEST_F(Estimate, RatesAndPricesFollowTheCatalog) {
  EXPECT_DOUBLE_EQ(*blended("claude", "claude-sonnet-5-5"), 6.0);
  EXPECT_DOUBLE_EQ(*blended("claude", "claude-old"), 6.0) << "a retired model is priced as its replacement";
  EXPECT_DOUBLE_EQ(*blended("claude", ""), 6.0) << "no choice is the default model";
  EXPECT_DOUBLE_EQ(*blended("claude", "claude-in-only"), 3.0);
  EXPECT_FALSE(blended("claude", "claude-out-only"));
  EXPECT_FALSE(blended("", "claude-sonnet-5-5"));
  EXPECT_FALSE(blended("claude", "claude-from-the-future"));

  EXPECT_DOUBLE_EQ(*checker_in("claude", "claude-sonnet-5-5", Json::object()), 1.0) << "the cheap checker";
  EXPECT_DOUBLE_EQ(*checker_in("claude", "claude-sonnet-5-5", {{"checks_with_main_model", true}}), 3.0);
  EXPECT_FALSE(checker_in("claude", "claude-out-only", {{"checks_with_main_model", true}}));

  struct Case {
    long long words, fresh;
    bool graphics, checks;
    std::optional<double> price, check_price;
    double writing, check;
  };
  const Case cases[] = {
      {1000, 500, true, true, 8.0, 1.0, 1.61, 0.9},
      {1000, 500, false, true, 4.0, std::nullopt, 0.255, 0.0},
      {1000, 0, true, false, 2.0, 1.0, 0.29, 0.0},
      {1000, 0, false, false, REF_PRICE, 1.0, 0.03, 0.0},
      {1000, 500, true, true, std::nullopt, 1.0, 0.0, 0.0},  // unknown price: both parts $0
  };
  for (const Case& c : cases) {
    const AiParts got = ai_parts(c.words, c.fresh, c.graphics, c.checks, c.price, c.check_price);
    EXPECT_NEAR(got.writing, c.writing, 1e-12) << c.words << "/" << c.fresh;
    EXPECT_NEAR(got.checks, c.check, 1e-12) << c.words << "/" << c.fresh;
  }
}

TEST_F(Estimate, NothingPaidChosenGivesAnEmptyRange) {
  script({{"b1", "one two three"}, {"b2", "four five"}});
  const Json est = estimate(project_, Json{{"stop_before_render", true}});
  EXPECT_EQ(est["parts"], Json::array()) << "no render part without another part";
  EXPECT_EQ(est["low"], 0.0);
  EXPECT_EQ(est["high"], 0.0);
  EXPECT_EQ(est["words"], 5);
  EXPECT_EQ(est["beats"], 2);
  EXPECT_EQ(est["fresh_beats"], 2);
  EXPECT_EQ(est["over_cap"], "");
  std::vector<std::string> keys;
  for (const auto& [k, v] : est.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"low", "high", "parts", "words", "beats", "stop_before_render",
                                            "fresh_beats", "month", "settings", "over_cap"}));
}

TEST_F(Estimate, TheVoicePartCountsOnlyLinesNotYetRecordedWithThisVoice) {
  script({{"b1", "one two three"}, {"b2", "four five"}});
  use({{"voiceover", VOICE}});
  Json est = estimate(project_);
  ASSERT_EQ(ids(est), std::vector<std::string>{"voice"});
  EXPECT_EQ(est["parts"][0]["note"], "Est voice: 2 of 2 lines to record");
  EXPECT_EQ(est["parts"][0]["low"], 0.018);
  EXPECT_EQ(est["parts"][0]["high"], 0.024);
  EXPECT_EQ(est["high"], 0.03) << "one cent over the sum of the parts";

  record_voice("b1", "one two three");
  record_voice("b2", "four five");
  est = estimate(project_);
  EXPECT_EQ(est["parts"][0]["note"], "Est voice: all 2 lines already recorded, reused");
  EXPECT_EQ(est["high"], 0.01);

  // A new key leaves the lines recorded; another voice doesn't.
  use({{"voiceover", {{"id", "est_voice"}, {"config", {{"voice", "Ann"}, {"api_key", "new"}}}}}});
  EXPECT_EQ(estimate(project_)["parts"][0]["note"], "Est voice: all 2 lines already recorded, reused");
  use({{"voiceover", {{"id", "est_voice"}, {"config", {{"voice", "Bob"}}}}}});
  EXPECT_EQ(estimate(project_)["parts"][0]["note"], "Est voice: 2 of 2 lines to record");

  // The customer's own recording replaces whatever voice is chosen.
  fs::create_directories(project_.dir() / "media" / "own_voice");
  std::ofstream(project_.dir() / "media" / "own_voice" / "take.wav") << "RIFF";
  Json d = project_.load();
  d["own_voice"] = {{"file", "take.wav"}};
  project_.save(d);
  est = estimate(project_);
  EXPECT_EQ(est["parts"], Json::array({Json{{"id", "voice"}, {"label", "Voice"}, {"low", 0.0}, {"high", 0.0},
                                            {"note", "Your own recording"}}}));
}

TEST_F(Estimate, FreshLinesFollowThePicksWordsAndAccuracyLevel) {
  script({{"b1", "the first line"}, {"b2", "the second line"}, {"b3", "a third"}});
  use({{"llm", {{"id", "claude"}, {"config", {{"model", "claude-sonnet-5-5"}}}}}});
  picks(Json::array({{{"beat_id", "b1"}, {"text", "the first line"}, {"mode", "standard/mine"}},
                     {{"beat_id", "b2"}, {"text", "the second line, reworded"}, {"mode", "standard"}},
                     {{"beat_id", "b3"}, {"text", "a third"}, {"mode", ""}}}));
  Json est = estimate(project_);
  EXPECT_EQ(est["fresh_beats"], 2) << "b2's words changed; b3's empty mode is loose, not standard";
  ASSERT_EQ(ids(est), (std::vector<std::string>{"writing", "checks"}));
  EXPECT_EQ(est["parts"][0]["note"], "Claude (Anthropic): footage plan; 1 of 3 lines keep last build's footage");
  EXPECT_EQ(est["parts"][1]["note"], "Picture checks for 2 lines");
  // writing (0.03 + 0.00045 x 5) x 1.5, checks 5 x 1800 / 1e6 x 1.0 (the haiku checker)
  EXPECT_EQ(est["parts"][0]["low"], base::round_half_even(0.0483750 * LOW, 3));
  EXPECT_EQ(est["parts"][1]["high"], base::round_half_even(0.009 * HIGH, 3));

  est = estimate(project_, {{"accuracy", "loose"}, {"check_shots", false}});
  EXPECT_EQ(est["fresh_beats"], 2) << "b1 standard and b2 reworded, b3 kept";
  EXPECT_EQ(ids(est), std::vector<std::string>{"writing"}) << "loose without shot checks: no checks part";

  est = estimate(project_, {{"refind", true}, {"graphics", true}, {"stop_before_render", true}});
  EXPECT_EQ(est["fresh_beats"], 3);
  EXPECT_EQ(est["parts"][0]["note"],
            "Claude (Anthropic): graphics plan and frame review, footage plan; every line gets new footage");
  EXPECT_EQ(est["parts"][1]["note"], "Picture checks for 3 lines");
  EXPECT_EQ(est["parts"].back()["id"], "render");
  EXPECT_EQ(est["parts"].back()["note"], "Later, when you click Render my video: made on this computer, no AI cost");

  // A broken picks file makes every line fresh.
  base::write_atomic(project_.dir() / "picks.json", "[{\"beat_id\": 3}]");
  EXPECT_EQ(estimate(project_)["fresh_beats"], 3);

  // A model the catalog doesn't price, and a provider without pictures.
  use({{"llm", {{"id", "claude"}, {"config", {{"model", "claude-from-the-future"}}}}}});
  EXPECT_EQ(estimate(project_)["parts"][0]["note"],
            "Claude (Anthropic) (price unknown, counted as $0): footage plan; every line gets new footage");
  use({{"llm", {{"id", "ollama"}, {"config", Json::object()}}}});
  EXPECT_EQ(ids(estimate(project_)), std::vector<std::string>{"writing"});
}

TEST_F(Estimate, MakersAddUpToTheirLimitAndTheCapCheckIsStrict) {
  script({{"b1", "one"}, {"b2", "two"}, {"b3", "three"}, {"b4", "four"}, {"b5", "five"}});
  use({{"ai_image", Json::array({{{"id", "est_image"}, {"config", Json::object()}}})},
       {"ai_video", Json::array({{{"id", "est_video"}, {"config", Json::object()}}})}});
  EXPECT_EQ(ids(estimate(project_)), std::vector<std::string>{}) << "automatic filling is off";
  core::stack::set_ai_auto("ai_image", {{"auto_fill", true}, {"max_per_video", 5}});
  core::stack::set_ai_auto("ai_video", {{"auto_fill", true}, {"max_per_video", 5}});
  Json est = estimate(project_);
  ASSERT_EQ(ids(est), std::vector<std::string>{"makers"});
  EXPECT_EQ(est["parts"][0]["high"], 0.08) << "ceil(5 x 0.25) = 2 shots; the failing video maker is left out";
  EXPECT_EQ(est["parts"][0]["note"], "Est pictures: only for lines with no footage at all, up to your limit");
  EXPECT_EQ(est["high"], 0.09);

  core::spend::save_settings({{"per_video_usd", 0.09}});
  EXPECT_EQ(estimate(project_)["over_cap"], "") << "equal is not over";
  core::spend::save_settings({{"per_video_usd", 0.08}});
  EXPECT_EQ(estimate(project_)["over_cap"],
            "This video is estimated at up to $0.09, over your $0.08 per-video limit. Build anyway, or raise the "
            "limit in Settings > Spending.");
  EXPECT_EQ(estimate(project_)["settings"]["per_video_usd"], 0.08);

  // Before a build is queued: refused over the limit unless this request builds anyway.
  const std::string dir = project_.dir().string();
  EXPECT_THROW(service::check_build_spend(dir, Json::object()), core::spend::OverCap);
  EXPECT_NO_THROW(service::check_build_spend(dir, {{"allow_over_cap", true}}));
  core::spend::save_settings({{"per_video_usd", 0}, {"per_month_usd", 0}});
  EXPECT_NO_THROW(service::check_build_spend(dir, Json::object())) << "no limits, no refusal";
}

}  // namespace
}  // namespace kestrio::durvex::estimate
