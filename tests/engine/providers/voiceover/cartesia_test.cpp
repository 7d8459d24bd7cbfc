// The Cartesia voice against a fake Cartesia speaking its API's shapes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/voice_fixture.hpp"
#include "providers/audio.hpp"

namespace kestrio::providers {
namespace {

using kestrio::testing::refusal;

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeRequest;

class CartesiaVoice : public testing::VoiceFixture {
 protected:
  Json config(Json extra = Json::object()) {
    Json c = {{"api_key", "sk_car_test"}, {"voice_id", "voice-1"}, {"model", "sonic-3.6"}, {"speed", 1.0}};
    for (const auto& [k, v] : extra.items()) c[k] = v;
    return c;
  }
  Json speak(const Json& text, const Json& cfg) {
    return get("cartesia")->run(Json{{"text", text}, {"out", (data_ / "c.wav").string()}}, cfg, {});
  }
  void list(const Json& data, bool has_more = false, const Json& next = nullptr) {
    answer("GET", "/voices", FakeAnswer::json(200, base::json_text(Json{{"data", data}, {"has_more", has_more}, {"next_page", next}})));
  }
};

TEST_F(CartesiaVoice, SpeaksPiecesAndJoinsThem) {
  use_catalog({{"cartesia", {{"settings", {{"max_chars", 200}, {"api_version", "2030-01-01"}}}}}});
  answer("POST", "/tts/bytes", audio(tone_pcm(0.5)));
  const std::string a = std::string(150, 'a') + ".";
  const Json r = speak(a + " " + a, config({{"voice_id", "  abc  "}, {"speed", "1.2"}}));
  EXPECT_DOUBLE_EQ(r["duration"].get<double>(), 1.12);
  EXPECT_NEAR(probe_seconds(data_ / "c.wav"), 1.12, 0.001);
  const auto sent = fake_.requests("POST", "/tts/bytes");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].headers.value("Authorization"), "Bearer sk_car_test");
  EXPECT_EQ(sent[0].headers.value("Cartesia-Version"), "2030-01-01");
  EXPECT_EQ(sent[0].headers.value("Accept"), "audio/pcm");
  const Json want = {{"model_id", "sonic-3.6"},
                     {"transcript", a},
                     {"voice", {{"mode", "id"}, {"id", "abc"}}},
                     {"language", "en"},
                     {"output_format", {{"container", "raw"}, {"encoding", "pcm_s16le"}, {"sample_rate", 24000}}},
                     {"generation_config", {{"speed", 1.2}}}};
  EXPECT_EQ(Json::parse(sent[0].body), want);
}

TEST_F(CartesiaVoice, SpeedRules) {
  answer("POST", "/tts/bytes", audio(tone_pcm(0.1)));
  const std::vector<std::pair<Json, Json>> cases = {
      {1.0, nullptr}, {nullptr, nullptr}, {0, nullptr}, {"", nullptr}, {2, 1.5}, {0.3, 0.6}, {"1.2", 1.2}, {"nan", 0.6},
  };
  for (const auto& [speed, sent] : cases) {
    speak("Hello.", config({{"speed", speed}}));
    const Json body = Json::parse(fake_.requests().back().body);
    if (sent.is_null()) {
      EXPECT_FALSE(body.contains("generation_config")) << speed;
    } else {
      EXPECT_EQ(body["generation_config"]["speed"], sent) << speed;
    }
  }
  EXPECT_EQ(refusal([&] { speak("Hello.", config({{"speed", "fast"}})); }), "Speed must be a number.");
}

TEST_F(CartesiaVoice, WavAnswersKeepTheirRateAndBadAnswersAreRefused) {
  testing::make_test_audio(data_ / "reply.wav", 0.5, 44100, 2);
  answer("POST", "/tts/bytes", audio(testing::read_file(data_ / "reply.wav"), "audio/wav"));
  EXPECT_EQ(speak("Hello.", config())["sample_rate"], 44100);
  answer("POST", "/tts/bytes", audio(R"({"error": "voice not found", "status_code": 200, "extra": "padding"})", "text/plain"));
  EXPECT_EQ(refusal([&] { speak("Hello again.", config()); }), "Cartesia sent back audio in an unexpected format.");
  answer("POST", "/tts/bytes", FakeAnswer::json(402, R"({"error": "Insufficient credits"})"));
  EXPECT_EQ(refusal([&] { speak("Hello again.", config()); }).rfind("Cartesia: out of credits or quota.", 0), 0u);
}

TEST_F(CartesiaVoice, DefaultVoiceAndPicker) {
  list(Json::array({{{"id", "v-b"}, {"name", "alice"}}, {{"id", "v-a"}, {"name", "Bob"}}}), true, "v-a");
  answer("POST", "/tts/bytes", audio(tone_pcm(0.1)));
  speak("Hello.", config({{"voice_id", " "}}));
  EXPECT_EQ(Json::parse(fake_.requests("POST", "/tts/bytes").back().body)["voice"]["id"], "v-a") << "Bob before alice";
  EXPECT_EQ(fake_.requests("GET", "/voices").size(), 1u) << "one page for the default voice";

  const Json voices = Json::array({{{"id", "v-b"}, {"name", "alice"}},
                                   {{"id", "v-a"}, {"name", "Bob"}, {"gender", "masculine"}, {"tagline", "  calm"}},
                                   {{"id", 7}, {"name", "Number"}},
                                   {{"id", "v-n"}, {"name", "Narrator"}, {"is_owner", true}, {"gender", "feminine"},
                                    {"accents", Json::array({{{"accent", ""}}, {{"accent", "British"}}})}},
                                   {{"id", "v-x"}, {"gender", "Masculine"}, {"tagline", "   "}}});
  list(voices, false);
  const Json want = Json::array({{{"value", "v-b"}, {"label", "alice"}},
                                 {{"value", "v-a"}, {"label", "Bob (male,   calm)"}},
                                 {{"value", "v-n"}, {"label", "Narrator \u00B7 yours (female, British)"}},
                                 {{"value", "v-x"}, {"label", "v-x"}}});
  EXPECT_EQ(get("cartesia")->choices("voice_id", config()), want);

  list(voices, true, "v-x");
  const auto before = fake_.requests("GET", "/voices").size();
  EXPECT_EQ(get("cartesia")->choices("voice_id", config()).size(), 20u) << "five pages of four voices";
  const auto pages = fake_.requests("GET", "/voices");
  EXPECT_EQ(pages.size() - before, 5u);
  EXPECT_EQ(pages.back().query, "limit=100&language=en&starting_after=v-x");
  EXPECT_EQ(get("cartesia")->choices("speed", config()), Json::array());
  EXPECT_EQ(fake_.requests("GET", "/voices").size(), pages.size());

  list(Json::array());
  EXPECT_EQ(refusal([&] { speak("Hello.", config({{"voice_id", ""}})); }), "No Cartesia voices found. Pick one in Settings.");
}

TEST_F(CartesiaVoice, ConnectionTestAndEstimate) {
  answer("GET", "/voices", FakeAnswer::json(200, R"({"data": [], "has_more": false})"));
  EXPECT_EQ(get("cartesia")->test(config()).message, "Connected to Cartesia.");
  EXPECT_EQ(fake_.requests().back().query, "limit=1");
  const TestResult no_key = get("cartesia")->test(config({{"api_key", ""}}));
  EXPECT_FALSE(no_key.ok);
  EXPECT_EQ(no_key.message, "Cartesia API key is missing.");

  use_catalog({{"cartesia", {{"price", {{"default", {{"per_1k_chars", 0.03}}}}}}}});
  EXPECT_DOUBLE_EQ(get("cartesia")->estimate_cost({{"text", std::string(2500, 'z')}}, config()), 0.075);
  EXPECT_DOUBLE_EQ(get("cartesia")->estimate_cost(Json::object(), config()), 0.0);
}

}  // namespace
}  // namespace kestrio::providers
