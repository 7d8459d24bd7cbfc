// Narration and caption timing against fake ElevenLabs, Cartesia and Deepgram services over HTTPS:
// real WAV answers, real FFmpeg premixes, the real adapters and the spend log.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/keystore.hpp"
#include "core/project.hpp"
#include "core/spend.hpp"
#include "core/stack.hpp"
#include "durvex/build_captions.hpp"
#include "durvex/build_voice.hpp"
#include "durvex/script.hpp"
#include "render/provider_media.hpp"
#include "support/voice_fixture.hpp"

namespace kestrio::durvex::build {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeRequest;

const std::string VOICE = "Abcdefgh12";
const std::string SPEAK = "/v1/text-to-speech/" + VOICE;

// What Deepgram hears in the premix of the two lines below (1.0 s each, the second at 1.12 s):
// "five" is heard as "V", so the captions must keep the script's spelling with the heard time.
constexpr const char* HEARD = R"({
  "metadata": {"request_id": "r-1", "duration": 2.62, "channels": 1},
  "results": {"channels": [{"detected_language": "en", "alternatives": [{"transcript": "Rockets fly. Saturn V launched.",
    "words": [{"word": "rockets", "start": 0.05, "end": 0.45, "confidence": 0.9, "punctuated_word": "Rockets"},
              {"word": "fly", "start": 0.5, "end": 0.9, "confidence": 0.9, "punctuated_word": "fly."},
              {"word": "saturn", "start": 1.15, "end": 1.5, "confidence": 0.9, "punctuated_word": "Saturn"},
              {"word": "v", "start": 1.55, "end": 1.7, "confidence": 0.9, "punctuated_word": "V"},
              {"word": "launched", "start": 1.75, "end": 2.1, "confidence": 0.9, "punctuated_word": "launched."}]}]}]}})";

class NarrationServices : public testing::VoiceFixture {
 protected:
  void SetUp() override {
    VoiceFixture::SetUp();
    use_catalog({{"elevenlabs", {{"price", {{"eleven_v4", {{"per_1k_chars", 0.3}}}}}}},
                 {"cartesia", {{"price", {{"default", {{"per_1k_chars", 0.03}}}, {"sonic-3.6", {{"per_1k_chars", 0.03}}}}}}}});
    render::install_provider_media();
    answer("POST", "/listen", FakeAnswer::json(200, HEARD));
    core::keystore::put("cartesia", "api_key", "sk_car_test");
  }

  // The two-beat script, approved.
  std::vector<script::Beat> beats() {
    script::Script sc = script::parse("Rockets fly.\n\nSaturn five launched.");
    sc.locked = true;
    EXPECT_EQ(sc.beats.size(), 2u);
    return sc.beats;
  }
  static Json main_voice() {
    return Json{{"id", "elevenlabs"},
                {"config", {{"api_key", "xi-test-key"}, {"voice_id", VOICE}, {"model", "eleven_v4"}, {"stability", 0.5}, {"speed", 1.0}}}};
  }
  static Json hearing() {
    return Json{{"id", "deepgram"}, {"config", {{"api_key", "dg_test"}, {"model", "nova-3"}, {"language", "auto"}}}};
  }
  std::vector<Voiced> narrate(std::vector<std::string>& log) {
    VoiceRun run;
    run.log = [&](const std::string& line) { log.push_back(line); };
    const auto speak = [&](const Json& e) { return voice(project_, beats(), e, run); };
    return speak_with_backup(main_voice(), speak, run.log);
  }
  static std::vector<std::string> paid_by() {
    std::vector<std::string> out;
    for (const Json& row : core::spend::rows()) out.push_back(row["provider"].get<std::string>());
    return out;
  }

  testing::ScopedEnv projects_{"PRAMBLE_PROJECTS", (data_ / "projects").string()};
  testing::ScopedEnv any_{"PRAMBLE_ALLOW_ANY_PROJECT", std::nullopt};
  core::project::Project project_ = core::project::Project::create(data_ / "projects" / "p", "Rockets", "durvex");
};

TEST_F(NarrationServices, TwoLinesRecordedPremixedAndTimedThenAllReused) {
  answer("POST", SPEAK, audio(tone_pcm(1.0)));
  std::vector<std::string> log;
  auto voiced = narrate(log);
  ASSERT_EQ(voiced.size(), 2u);
  EXPECT_EQ(log, (std::vector<std::string>{"Recording line 1 of 2 with ElevenLabs", "Recording line 2 of 2 with ElevenLabs"}));
  for (const Voiced& v : voiced) {
    EXPECT_TRUE(fs::exists(v.path));
    EXPECT_NEAR(v.duration, 1.0, 0.01);
  }
  EXPECT_NEAR(voiced[1].start, 1.12, 0.01);
  const auto sent = fake_.requests("POST", SPEAK);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Json::parse(sent[1].body)["text"], "Saturn five launched.");
  EXPECT_EQ(paid_by(), (std::vector<std::string>{"elevenlabs", "elevenlabs"}));

  caption(project_, voiced, hearing(), render::Mix{});
  const std::string key = narration_key(voiced);
  EXPECT_TRUE(fs::exists(project_.dir() / "cache" / ("narration_" + key + ".wav")));
  EXPECT_TRUE(fs::exists(project_.dir() / "cache" / ("narration_" + key + ".words.json")));
  const auto heard = fake_.requests("POST", "/listen");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].query.find("model=nova-3"), 0u);
  std::vector<std::string> words;
  for (const Voiced& v : voiced)
    for (const render::Word& w : v.words) words.push_back(w.w);
  EXPECT_EQ(words, (std::vector<std::string>{"Rockets", "fly.", "Saturn", "five", "launched."}));
  EXPECT_DOUBLE_EQ(voiced[1].words[1].s, 1.55);
  EXPECT_DOUBLE_EQ(voiced[1].words[2].e, 2.1);

  // The second build asks no service for anything and pays nothing.
  log.clear();
  auto again = narrate(log);
  caption(project_, again, hearing(), render::Mix{});
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(fake_.requests("POST", SPEAK).size(), 2u);
  EXPECT_EQ(fake_.requests("POST", "/listen").size(), 1u);
  EXPECT_EQ(paid_by().size(), 2u);
  EXPECT_EQ(again[1].words[1].w, "five");
}

TEST_F(NarrationServices, TheBackupVoiceTakesOverWhenTheMainVoiceGoesDownPartway) {
  std::atomic<int> asked{0};
  const std::string pcm = tone_pcm(1.0);
  fake_.on("POST", SPEAK, [&asked, pcm](const FakeRequest&) {
    if (++asked == 1) return audio(pcm);
    return FakeAnswer::json(503, R"({"detail": {"status": "service_unavailable", "message": "Down for maintenance"}})");
  });
  answer("POST", "/tts/bytes", audio(tone_pcm(0.8)));
  core::stack::update([](Json& d) {
    d["profiles"]["Default"]["voiceover_backup"] =
        Json{{"id", "cartesia"}, {"config", {{"voice_id", "voice-1"}, {"model", "sonic-3.6"}, {"speed", 1.0}}}};
  });

  std::vector<std::string> log;
  const auto voiced = narrate(log);
  ASSERT_EQ(voiced.size(), 2u);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Recording line 1 of 2 with ElevenLabs", "Recording line 2 of 2 with ElevenLabs",
                     "ElevenLabs stopped partway (ElevenLabs: the service is having trouble (503). Try again later.). "
                     "Recording the whole narration again with your backup voice, Cartesia, so the voice stays the same "
                     "all the way through.",
                     "Recording line 1 of 2 with Cartesia", "Recording line 2 of 2 with Cartesia"}));
  for (const Voiced& v : voiced) EXPECT_NEAR(v.duration, 0.8, 0.01);
  EXPECT_EQ(fake_.requests("POST", "/tts/bytes").size(), 2u);
  EXPECT_EQ(fake_.requests("POST", "/tts/bytes")[0].headers.value("Authorization"), "Bearer sk_car_test");
  // One row per paid line: the main voice's one finished line and the backup's two.
  EXPECT_EQ(paid_by(), (std::vector<std::string>{"elevenlabs", "cartesia", "cartesia"}));

  // The next build, with the main voice down again, reuses every backup line: no request, no row.
  log.clear();
  narrate(log);
  EXPECT_EQ(log.size(), 2u);  // the main voice's second line, then the switch
  EXPECT_EQ(fake_.requests("POST", "/tts/bytes").size(), 2u);
  EXPECT_EQ(paid_by().size(), 3u);
}

}  // namespace
}  // namespace kestrio::durvex::build
