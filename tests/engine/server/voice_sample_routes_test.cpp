// POST /providers/voice-sample with the real ElevenLabs voice against a fake ElevenLabs.
#include "server/handlers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/threads.hpp"
#include "core/spend.hpp"
#include "server/routes.hpp"
#include "support/voice_fixture.hpp"

namespace kestrio::server {
namespace {

using kestrio::testing::refusal;

namespace fs = std::filesystem;
using testing::FakeAnswer;

const std::string VOICE = "Abcdefgh12";
const std::string SPEECH = "/v1/text-to-speech/" + VOICE;

class VoiceSampleRoute : public testing::VoiceFixture {
 protected:
  void SetUp() override {
    VoiceFixture::SetUp();
    use_catalog({{"elevenlabs", {{"price", {{"eleven_v4", {{"per_1k_chars", 0.3}}}}}}}});
    core::keystore::put("elevenlabs", "api_key", "xi-saved");
    answer("POST", SPEECH, audio(tone_pcm(0.5)));
  }
  static Json sample(const Json& config) {
    return h_voice_sample(Json{{"id", "elevenlabs"}, {"config", config}}, {});
  }
  fs::path samples() const { return data_ / "media" / "voice-samples"; }
};

TEST_F(VoiceSampleRoute, TheRowSitsInTheTable) {
  EXPECT_TRUE(find_route(routes(), "POST", "/providers/voice-sample"));
  EXPECT_FALSE(find_route(routes(), "GET", "/providers/voice-sample"));
}

TEST_F(VoiceSampleRoute, ASampleIsMadeOnceAndServedFromTheCache) {
  const Json first = sample({{"voice_id", VOICE}});
  const fs::path path = first["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), samples());
  EXPECT_EQ(path.filename().string().rfind("elevenlabs_", 0), 0u);
  EXPECT_EQ(path.filename().string().size(), std::string("elevenlabs_").size() + 16 + 4);
  EXPECT_NEAR(probe_seconds(path), 0.5, 0.001);
  ASSERT_EQ(fake_.requests("POST", SPEECH).size(), 1u);
  EXPECT_EQ(fake_.requests("POST", SPEECH)[0].headers.value("xi-api-key"), "xi-saved");
  const Json spoken = Json::parse(fake_.requests("POST", SPEECH)[0].body);
  EXPECT_EQ(spoken["text"],
            "Here's how your next video could sound. Stick around, because the story behind this one is stranger "
            "than you'd think.");

  auto rows = core::spend::rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["provider"], "elevenlabs");
  EXPECT_EQ(rows[0]["kind"], "voice");
  EXPECT_EQ(rows[0]["project"], "");
  EXPECT_DOUBLE_EQ(rows[0]["usd"].get<double>(), 0.0351);

  // Again, with the default written out and another key: the same file, no call, no spend.
  EXPECT_EQ(sample({{"voice_id", VOICE}, {"model", "eleven_v4"}, {"api_key", "xi-other"}}), first);
  EXPECT_EQ(fake_.requests("POST", SPEECH).size(), 1u);
  EXPECT_EQ(core::spend::rows().size(), 1u);
  for (const auto& e : fs::directory_iterator(samples())) EXPECT_EQ(e.path(), path) << "no part file is left";
}

TEST_F(VoiceSampleRoute, OtherSettingsMakeOtherSamples) {
  const std::string base = sample({{"voice_id", VOICE}})["path"];
  answer("POST", "/v1/text-to-speech/Zyxwvuts98", audio(tone_pcm(0.5)));
  EXPECT_NE(sample({{"voice_id", "Zyxwvuts98"}})["path"], base);
  EXPECT_NE(sample({{"voice_id", VOICE}, {"speed", 1.1}})["path"], base);
  // "" is laid over the default first, so it differs from leaving the model out.
  EXPECT_NE(sample({{"voice_id", VOICE}, {"model", ""}})["path"], base);
  EXPECT_EQ(fake_.requests().size(), 4u);
}

TEST_F(VoiceSampleRoute, Refusals) {
  EXPECT_EQ(refusal([] { h_voice_sample(Json::object(), {}); }), "Missing or unknown: 'id'");
  EXPECT_EQ(refusal([] { h_voice_sample({{"id", "nobody"}}, {}); }), "Unknown provider: nobody");
  EXPECT_EQ(refusal([] { h_voice_sample({{"id", "my_music"}, {"config", {{"folder", "/x"}}}}, {}); }),
            "Only voices have samples.");
  answer("POST", SPEECH, FakeAnswer::json(401, R"({"detail": {"status": "invalid_api_key", "message": "Invalid API key"}})"));
  EXPECT_EQ(refusal([&] { sample({{"voice_id", VOICE}}); }).rfind("ElevenLabs: the key was rejected (401).", 0), 0u);
  EXPECT_EQ(refusal([&] { sample({{"voice_id", "bad id"}}); }),
            "That ElevenLabs voice isn't valid. Pick one from the list in Settings.");
  EXPECT_TRUE(fs::is_empty(samples())) << "no sample and no part file after a failure";
  EXPECT_TRUE(core::spend::rows().empty());
}

TEST_F(VoiceSampleRoute, TwoRequestsAtOnceWriteTheirOwnPartFiles) {
  FakeAnswer slow = audio(tone_pcm(0.5));
  slow.delay = std::chrono::milliseconds(300);
  answer("POST", SPEECH, slow);
  std::vector<Json> got(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.push_back(base::start_thread("voice-sample-" + std::to_string(i), [&got, i] { got[i] = sample({{"voice_id", VOICE}}); }));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(fake_.requests("POST", SPEECH).size(), 2u) << "both missed the cache";
  EXPECT_EQ(testing::read_file(got[0]["path"].get<std::string>()).size(), 44u + 24000);
  int files = 0;
  for (const auto& e : fs::directory_iterator(samples())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace kestrio::server
