// The ElevenLabs voice against a fake ElevenLabs speaking its API's shapes.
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

const std::string VOICE = "Abcdefgh12";

class ElevenLabsVoice : public testing::VoiceFixture {
 protected:
  Json config(Json extra = Json::object()) {
    Json c = {{"api_key", " xi-test-key "}, {"voice_id", VOICE}, {"model", "eleven_v4"}, {"stability", 0.5}, {"speed", 1.0}};
    for (const auto& [k, v] : extra.items()) c[k] = v;
    return c;
  }
  Json speak(const std::string& text, const Json& cfg) {
    return get("elevenlabs")->run(Json{{"text", text}, {"out", (data_ / "out" / "voice.wav").string()}}, cfg, {});
  }
  static Json voice(const std::string& id, const std::string& name, Json more = Json::object()) {
    Json v = {{"voice_id", id}, {"name", name}};
    for (const auto& [k, x] : more.items()) v[k] = x;
    return v;
  }
  void list(const Json& voices, bool has_more = false, const std::string& token = "") {
    answer("GET", "/v2/voices",
             FakeAnswer::json(200, base::json_text(Json{{"voices", voices}, {"has_more", has_more}, {"next_page_token", token}})));
  }
};

TEST_F(ElevenLabsVoice, PcmReplyBecomesAMonoWavOfTheSameLength) {
  answer("POST", "/v1/text-to-speech/" + VOICE, audio(tone_pcm(1.5)));
  const Json result = speak("  Hello\nthere. ", config());
  const fs::path out = data_ / "out" / "voice.wav";
  EXPECT_EQ(result, (Json{{"path", out.string()}, {"duration", 1.5}, {"sample_rate", 24000}}));
  EXPECT_NEAR(probe_seconds(out), 1.5, 0.001);
  const audio::Pcm back = audio::from_wav(testing::read_file(out), "test");
  EXPECT_EQ(back.rate, 24000);
  EXPECT_EQ(back.samples, tone_pcm(1.5));

  const auto sent = fake_.requests("POST", "/v1/text-to-speech/" + VOICE);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "output_format=pcm_24000");
  EXPECT_EQ(sent[0].headers.value("xi-api-key"), "xi-test-key");
  EXPECT_EQ(sent[0].headers.value("Accept"), "audio/pcm");
  EXPECT_EQ(Json::parse(sent[0].body), Json::parse(R"({"text": "Hello there.", "model_id": "eleven_v4", "voice_settings": )"
                                                   R"({"stability": 0.5, "similarity_boost": 0.75, "speed": 1.0}})"));
}

TEST_F(ElevenLabsVoice, RefusedRepliesWriteNothing) {
  const std::vector<std::pair<FakeAnswer, std::string>> cases = {
      {audio(tone_mp3(1.0), "audio/mpeg"), "ElevenLabs sent back audio in an unexpected format."},
      {audio(R"({"detail": {"status": "ok"}})", "application/json; charset=utf-8"),
       "ElevenLabs sent back a message instead of audio."},
      {audio(std::string(100, '\x01'), ""), "ElevenLabs sent back audio that is too short to use."},
  };
  for (const auto& [reply, want] : cases) {
    answer("POST", "/v1/text-to-speech/" + VOICE, reply);
    EXPECT_EQ(refusal([&] { speak("Hi there.", config()); }), want);
    EXPECT_FALSE(fs::exists(data_ / "out" / "voice.wav"));
  }
}

TEST_F(ElevenLabsVoice, SettingsAreCheckedBeforeAnythingIsSpoken) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"voice_id", "Abcdefg"}}, "That ElevenLabs voice isn't valid. Pick one from the list in Settings."},
      {{{"voice_id", std::string(65, 'a')}}, "That ElevenLabs voice isn't valid. Pick one from the list in Settings."},
      {{{"voice_id", "Abcd-efgh12"}}, "That ElevenLabs voice isn't valid. Pick one from the list in Settings."},
      {{{"api_key", "  "}}, "ElevenLabs API key is missing."},
      {{{"stability", nullptr}}, "Stability and speed must be numbers."},
      {{{"stability", ""}}, "Stability and speed must be numbers."},
      {{{"speed", "fast"}}, "Stability and speed must be numbers."},
  };
  for (const auto& [extra, want] : cases) EXPECT_EQ(refusal([&] { speak("Hello there.", config(extra)); }), want) << extra;
  EXPECT_EQ(refusal([&] { speak(" \n ", config()); }), "Nothing to say.");
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(ElevenLabsVoice, StabilityAndSpeedAreHeldToTheirRanges) {
  answer("POST", "/v1/text-to-speech/" + VOICE, audio(tone_pcm(0.2)));
  const std::vector<std::pair<Json, Json>> cases = {
      {{{"stability", 5}, {"speed", 3}}, {{"stability", 1.0}, {"similarity_boost", 0.75}, {"speed", 1.2}}},
      {{{"stability", -1}, {"speed", 0.5}}, {{"stability", 0.0}, {"similarity_boost", 0.75}, {"speed", 0.7}}},
      {{{"stability", "0.9"}, {"speed", ""}}, {{"stability", 0.9}, {"similarity_boost", 0.75}, {"speed", 1.0}}},
      {{{"speed", 0}}, {{"stability", 0.5}, {"similarity_boost", 0.75}, {"speed", 1.0}}},
  };
  for (const auto& [extra, want] : cases) {
    speak("Hello.", config(extra));
    EXPECT_EQ(Json::parse(fake_.requests().back().body)["voice_settings"], want) << extra;
  }
  Json no_stability = config();
  no_stability.erase("stability");
  speak("Hello.", no_stability);
  EXPECT_EQ(Json::parse(fake_.requests().back().body)["voice_settings"]["stability"], 0.5);
}

TEST_F(ElevenLabsVoice, OutputFormatSettingPicksTheRate) {
  const std::vector<std::tuple<Json, std::string, int>> cases = {
      {"pcm_16000", "pcm_16000", 16000}, {"pcm_016000", "pcm_16000", 16000}, {"mp3_44100_128", "pcm_24000", 24000},
      {"pcm_800", "pcm_24000", 24000},   {"pcm_1600000", "pcm_24000", 24000}, {nullptr, "pcm_24000", 24000},
  };
  for (const auto& [setting, sent, rate] : cases) {
    use_catalog({{"elevenlabs", {{"settings", {{"output_format", setting}}}}}});
    answer("POST", "/v1/text-to-speech/" + VOICE, audio(tone_pcm(0.5, rate)));
    const Json r = speak("Hello.", config());
    EXPECT_EQ(fake_.requests().back().query, "output_format=" + sent) << setting;
    EXPECT_EQ(r["sample_rate"], rate) << setting;
    EXPECT_EQ(r["duration"], 0.5) << setting;
  }
}

TEST_F(ElevenLabsVoice, ContextModelsQuoteOnlyTheNeighbouringPieces) {
  const std::string a = std::string(150, 'a') + ".";
  const std::string b = std::string(150, 'b') + ".";
  const std::string c = std::string(150, 'c') + ".";
  use_catalog({{"elevenlabs", {{"settings", {{"max_chars", {{"eleven_v4", 200}}}, {"context_models", {"eleven_v4"}}}}}}});
  answer("POST", "/v1/text-to-speech/" + VOICE, audio(tone_pcm(0.2)));
  const Json r = speak(a + " " + b + " " + c, config());
  const auto sent = fake_.requests("POST", "/v1/text-to-speech/" + VOICE);
  ASSERT_EQ(sent.size(), 3u);
  const Json first = Json::parse(sent[0].body), middle = Json::parse(sent[1].body), last = Json::parse(sent[2].body);
  EXPECT_FALSE(first.contains("previous_text"));
  EXPECT_EQ(first["next_text"], b);
  EXPECT_EQ(middle["previous_text"], a);
  EXPECT_EQ(middle["next_text"], c);
  EXPECT_EQ(last["previous_text"], b);
  EXPECT_FALSE(last.contains("next_text"));
  // Three 0.2 s pieces with two pauses of 0.12 s.
  EXPECT_DOUBLE_EQ(r["duration"].get<double>(), 0.84);

  // A model outside the list never carries context; a limit for other models means 4000.
  use_catalog({{"elevenlabs", {{"settings", {{"max_chars", {{"eleven_flash_v2_5", 200}}}, {"context_models", {"x"}}}}}}});
  speak(a + " " + b + " " + c, config());
  const Json one = Json::parse(fake_.requests().back().body);
  EXPECT_EQ(one["text"], a + " " + b + " " + c);
  EXPECT_FALSE(one.contains("next_text"));
}

TEST_F(ElevenLabsVoice, DefaultVoiceIsTheFirstByNameOfTheFirstPage) {
  list(Json::array({voice("Zed0000001", "zed"), voice("short", "Aaron"), {{"voice_id", 12345678}, {"name", "Num"}},
                    voice("Ann0000001", "anna"), voice("Ann0000002", "Anna")}),
       true, "tok2");
  answer("POST", "/v1/text-to-speech/Ann0000001", audio(tone_pcm(0.2)));
  speak("Hello.", config({{"voice_id", ""}}));
  EXPECT_EQ(fake_.requests("GET", "/v2/voices").size(), 1u) << "only the first page";
  EXPECT_EQ(fake_.requests("GET", "/v2/voices")[0].query, "page_size=100");
  EXPECT_EQ(fake_.requests("POST", "/v1/text-to-speech/Ann0000001").size(), 1u);

  list(Json::array({voice("short", "Aaron")}));
  EXPECT_EQ(refusal([&] { speak("Hello.", config({{"voice_id", nullptr}})); }),
            "Your ElevenLabs account has no voices. Add one in ElevenLabs, then paste its ID here.");
}

TEST_F(ElevenLabsVoice, PickerListsOwnVoicesFirstAcrossPages) {
  fake_.on("GET", "/v2/voices", [](const FakeRequest& r) {
    if (r.query.find("next_page_token=p2") == std::string::npos) {
      return FakeAnswer::json(200, base::json_text(Json{
          {"voices", Json::array({{{"voice_id", "Adam000001"}, {"name", "Adam"}, {"is_owner", false}, {"category", "premade"}},
                                  {{"voice_id", "Zed0000001"}, {"name", "Zed"}, {"category", "generated"}},
                                  {{"voice_id", "Bea0000001"}, {"name", "Bea"}, {"is_owner", false}, {"category", "cloned"},
                                   {"labels", {{"gender", "female"}, {"accent", ""}, {"age", 30}, {"use_case", "narration"}}}}})},
          {"has_more", true},
          {"next_page_token", "p2"}}));
    }
    return FakeAnswer::json(200, base::json_text(Json{
        {"voices", Json::array({{{"voice_id", "Mine000001"}, {"is_owner", true}, {"category", "professional"}}})},
        {"has_more", "true"},
        {"next_page_token", "p3"}}));
  });
  const Json options = get("elevenlabs")->choices("voice_id", config());
  const Json want = Json::array({{{"value", "Mine000001"}, {"label", "Mine000001 \u00B7 yours (pro clone)"}},
                                  {{"value", "Zed0000001"}, {"label", "Zed \u00B7 yours (designed)"}},
                                  {{"value", "Adam000001"}, {"label", "Adam"}},
                                  {{"value", "Bea0000001"}, {"label", "Bea (female, narration)"}}});
  EXPECT_EQ(options, want);
  const auto pages = fake_.requests("GET", "/v2/voices");
  ASSERT_EQ(pages.size(), 2u) << "has_more given as text ends the listing";
  EXPECT_EQ(pages[1].query, "page_size=100&next_page_token=p2");

  const std::size_t before = fake_.requests().size();
  EXPECT_EQ(get("elevenlabs")->choices("model", config()), Json::array());
  EXPECT_EQ(fake_.requests().size(), before);
}

TEST_F(ElevenLabsVoice, ConnectionTest) {
  answer("GET", "/v1/user/subscription",
           FakeAnswer::json(200, R"({"character_count": 87655, "character_limit": 100000, "tier": "creator"})"));
  TestResult t = get("elevenlabs")->test(config());
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.message, "Connected to ElevenLabs. 12,345 characters left this month.");

  list(Json::array({voice("Ann0000001", "Anna")}));
  t = get("elevenlabs")->test(config({{"voice_id", ""}}));
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.message,
            "Connected to ElevenLabs. Using your voice \"Anna\" (pick another in the Voice list). 12,345 characters left "
            "this month.");

  answer("GET", "/v1/user/subscription", FakeAnswer::json(200, R"({"character_count": 5.5, "character_limit": 10})"));
  list(Json::array());
  t = get("elevenlabs")->test(config({{"voice_id", ""}}));
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.message, "Connected to ElevenLabs. No voices in your account yet.");

  answer("GET", "/v1/user/subscription",
           FakeAnswer::json(401, R"({"detail": {"status": "invalid_api_key", "message": "Invalid API key"}})"));
  t = get("elevenlabs")->test(config());
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.message.rfind("ElevenLabs: the key was rejected (401).", 0), 0u) << t.message;
}

TEST_F(ElevenLabsVoice, EstimateCountsCharactersAtTheModelsPrice) {
  use_catalog({{"elevenlabs", {{"price", {{"eleven_v4", {{"per_1k_chars", 0.3}}}}}}}});
  const auto p = get("elevenlabs");
  EXPECT_DOUBLE_EQ(p->estimate_cost({{"text", std::string(2500, 'x')}}, config()), 0.75);
  EXPECT_DOUBLE_EQ(p->estimate_cost(Json::object(), config()), 0.0);
  EXPECT_DOUBLE_EQ(p->estimate_cost({{"text", "abc"}}, config({{"model", "eleven_flash_v2_5"}})), 0.0);
}

}  // namespace
}  // namespace kestrio::providers
