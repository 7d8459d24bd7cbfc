// The Fish Audio voice against a fake Fish Audio speaking its API's shapes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/voice_fixture.hpp"

namespace kestrio::providers {
namespace {

using kestrio::testing::refusal;

using testing::FakeAnswer;
using testing::FakeRequest;

class FishAudioVoice : public testing::VoiceFixture {
 protected:
  Json config(Json extra = Json::object()) {
    Json c = {{"api_key", "fa-key"}, {"voice_id", "voice_0001"}, {"model", "drama-3"}, {"speed", 1.0}};
    for (const auto& [k, v] : extra.items()) c[k] = v;
    return c;
  }
  Json speak(const Json& text, const Json& cfg) {
    Json request = {{"out", (data_ / "f.wav").string()}};
    if (!text.is_null()) request["text"] = text;
    return get("fish_audio")->run(request, cfg, {});
  }
  void list(const Json& items, const Json& has_more = false) {
    answer("GET", "/model", FakeAnswer::json(200, base::json_text(Json{{"total", items.size()}, {"items", items}, {"has_more", has_more}})));
  }
};

TEST_F(FishAudioVoice, SpeaksWithTheModelHeaderAndTheFixedBody) {
  answer("POST", "/v1/tts", audio(tone_pcm(0.75), "audio/pcm"));
  const Json r = speak("Hello there.", config({{"voice_id", "  voice_0001 "}, {"speed", "1.25"}}));
  EXPECT_EQ(r["duration"], 0.75);
  EXPECT_NEAR(probe_seconds(data_ / "f.wav"), 0.75, 0.001);
  const FakeRequest sent = fake_.requests("POST", "/v1/tts").at(0);
  EXPECT_EQ(sent.headers.value("Authorization"), "Bearer fa-key");
  EXPECT_EQ(sent.headers.value("model"), "drama-3");
  const Json want = {{"text", "Hello there."},
                     {"reference_id", "voice_0001"},
                     {"format", "pcm"},
                     {"sample_rate", 24000},
                     {"prosody", {{"speed", 1.25}, {"volume", 0}, {"normalize_loudness", true}}},
                     {"normalize", true},
                     {"latency", "normal"}};
  EXPECT_EQ(Json::parse(sent.body), want);

  const std::vector<std::pair<Json, double>> speeds = {{nullptr, 1.0}, {"", 1.0}, {0, 1.0}, {"0", 0.5},
                                                        {5, 2.0},       {0.1, 0.5}};
  for (const auto& [speed, want_speed] : speeds) {
    speak("Hi.", config({{"speed", speed}}));
    EXPECT_EQ(Json::parse(fake_.requests().back().body)["prosody"]["speed"], want_speed) << speed;
  }
}

TEST_F(FishAudioVoice, RefusalsBeforeAndAfterSpeaking) {
  for (const std::string& bad : std::vector<std::string>{"abcde", std::string(65, 'a'), "voice.01", "voice 001"}) {
    EXPECT_EQ(refusal([&] { speak("Hi.", config({{"voice_id", bad}})); }),
              "That Fish Audio voice isn't valid. Pick one from the list in Settings.")
        << bad;
  }
  EXPECT_EQ(refusal([&] { speak("Hi.", config({{"speed", "quick"}})); }), "Speed must be a number.");
  EXPECT_EQ(refusal([&] { speak("Hi.", config({{"api_key", nullptr}})); }), "Fish Audio API key is missing.");
  EXPECT_TRUE(fake_.requests().empty());

  answer("POST", "/v1/tts", audio(R"({"status": 200, "message": "ok"})", "application/json; charset=utf-8"));
  EXPECT_EQ(refusal([&] { speak("Hi.", config()); }), "Fish Audio sent back a message instead of audio.");
  testing::make_test_audio(data_ / "reply.wav", 0.3, 16000, 1);
  answer("POST", "/v1/tts", audio(testing::read_file(data_ / "reply.wav"), "audio/wav"));
  EXPECT_EQ(speak("Hi.", config())["sample_rate"], 16000);
  EXPECT_FALSE(get("fish_audio")->test(config({{"api_key", " "}})).ok);
}

TEST_F(FishAudioVoice, OnlyTheAccountsOwnVoices) {
  const Json items = Json::array({{{"_id", "voice_bob1"}, {"type", "tts"}, {"title", "Bob"}},
                                  {{"_id", "voice_ali1"}, {"title", "alice"}, {"tags", Json::array({"calm"})}},
                                  {{"_id", "voice_svc1"}, {"type", "svc"}, {"title", "Aaron"}},
                                  {{"_id", "voice_nul1"}, {"type", nullptr}, {"title", "Null"}},
                                  {{"_id", 12}, {"title", "Number"}},
                                  {{"_id", "voice_ana1"}, {"title", "Ana"}, {"tags", Json::array({3, "calm", "deep", "warm"})}},
                                  {{"_id", "voice_bare"}}});
  list(items, true);
  const Json want = Json::array({{{"value", "voice_ali1"}, {"label", "alice (calm)"}},
                                 {{"value", "voice_ana1"}, {"label", "Ana (calm, deep)"}},
                                 {{"value", "voice_bob1"}, {"label", "Bob"}},
                                 {{"value", "voice_bare"}, {"label", "voice_bare"}}});
  const Json options = get("fish_audio")->choices("voice_id", config());
  EXPECT_EQ(options.size(), 20u) << "has_more on every page: five pages";
  const auto pages = fake_.requests("GET", "/model");
  ASSERT_EQ(pages.size(), 5u);
  EXPECT_EQ(pages[0].query, "page_size=100&page_number=1&self=true");
  EXPECT_EQ(pages[4].query, "page_size=100&page_number=5&self=true");
  list(items, "true");
  EXPECT_EQ(get("fish_audio")->choices("voice_id", config()), want) << "has_more as text ends the listing";
  EXPECT_EQ(get("fish_audio")->choices("model", config()), Json::array());

  // The default pick sorts by title with upper case first; an untitled voice comes first of all.
  answer("POST", "/v1/tts", audio(tone_pcm(0.1)));
  speak("Hi.", config({{"voice_id", ""}}));
  EXPECT_EQ(Json::parse(fake_.requests().back().body)["reference_id"], "voice_bare");
  list(Json::array({{{"_id", "voice_ali1"}, {"title", "alice"}}, {{"_id", "voice_bob1"}, {"title", "Bob"}}}));
  speak("Hi.", config({{"voice_id", ""}}));
  EXPECT_EQ(Json::parse(fake_.requests().back().body)["reference_id"], "voice_bob1");

  list(Json::array({{{"_id", "voice_svc1"}, {"type", "svc"}}}), true);
  EXPECT_EQ(refusal([&] { speak("Hi.", config({{"voice_id", ""}})); }).rfind("Your Fish Audio account has no voices yet.", 0), 0u);

  // Without text the one-page listing still comes first.
  list(Json::array({{{"_id", "voice_bob1"}, {"title", "Bob"}}}));
  const auto listed = fake_.requests("GET", "/model").size();
  EXPECT_EQ(refusal([&] { speak(nullptr, config({{"voice_id", ""}})); }), "Nothing to say.");
  EXPECT_EQ(fake_.requests("GET", "/model").size(), listed + 1);
}

TEST_F(FishAudioVoice, ConnectionTestAndByteEstimate) {
  list(Json::array());
  const TestResult t = get("fish_audio")->test(config());
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.message, "Connected to Fish Audio.");
  EXPECT_EQ(fake_.requests().back().query, "page_size=1&self=true");

  use_catalog({{"fish_audio", {{"default_model", "s2.1-pro"}, {"price", {{"s2.1-pro", {{"per_1k_chars", 10.0}}}}}}}});
  EXPECT_DOUBLE_EQ(get("fish_audio")->estimate_cost({{"text", "caf\u00E9s"}}, config({{"model", ""}})), 0.06);
  EXPECT_DOUBLE_EQ(get("fish_audio")->estimate_cost({{"text", "cafes"}}, config()), 0.0);
}

}  // namespace
}  // namespace kestrio::providers
