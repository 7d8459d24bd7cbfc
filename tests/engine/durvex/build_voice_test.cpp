#include "durvex/build_voice.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "core/spend.hpp"
#include "providers/audio.hpp"
#include "providers/net/errors.hpp"
#include "support/env.hpp"
#include "support/refusal.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::build {
namespace {

namespace fs = std::filesystem;
using providers::Field;
using providers::Provider;
using providers::ProviderInfo;
using providers::RunContext;
using testing::refusal;
using testing::TempDir;

// 16-bit little-endian samples.
std::string samples(const std::vector<std::int16_t>& values) {
  std::string out;
  for (std::int16_t v : values) {
    const auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

std::string wav_with_peak(std::int16_t peak, int channels = 1) {
  std::vector<std::int16_t> v(400 * static_cast<std::size_t>(channels), 0);
  v[v.size() - 1] = peak;
  return providers::audio::wav_bytes(samples(v), 16000, channels);
}

// What the fake voice does on each run: writes the WAV `answer` (nothing when empty), after
// throwing `fail` first when set.
struct VoiceScript {
  std::mutex mu;
  std::vector<Json> requests;
  std::vector<const base::CancelToken*> cancels;
  std::string answer = wav_with_peak(9000);
  std::function<void()> fail;
};
VoiceScript& script() {
  static VoiceScript s;
  return s;
}

class FakeVoice : public Provider {
 public:
  const ProviderInfo& info() const override {
    static const ProviderInfo i = [] {
      ProviderInfo info;
      info.id = "fake_voice";
      info.slot = "voiceover";
      info.display_name = "Fake voice";
      info.fields = {Field("api_key", "API key", "secret", true), Field("voice", "Voice"), Field("speed", "Speed", "number")};
      return info;
    }();
    return i;
  }
  Json run(const Json& request, const Json&, const RunContext& context) override {
    std::function<void()> fail;
    std::string answer;
    {
      const std::lock_guard<std::mutex> hold(script().mu);
      script().requests.push_back(request);
      script().cancels.push_back(context.cancel);
      fail = std::exchange(script().fail, nullptr);
      answer = script().answer;
    }
    if (fail) fail();
    if (!answer.empty()) std::ofstream(request.at("out").get<std::string>(), std::ios::binary) << answer;
    return Json::object();
  }
  double estimate_cost(const Json& request, const Json&) const override {
    return 0.001 * static_cast<double>(request.at("text").get<std::string>().size());
  }
};
const bool registered = [] {
  providers::register_provider("FakeVoice", [] { return std::unique_ptr<Provider>(std::make_unique<FakeVoice>()); });
  return true;
}();

Json entry(const std::string& voice = "Ann", const std::string& key = "k1") {
  return Json{{"id", "fake_voice"}, {"config", {{"api_key", key}, {"voice", voice}, {"speed", 1.0}}}};
}

class NarrationLines : public ::testing::Test {
 protected:
  TempDir tmp_;
  testing::ProjectsEnv env_{tmp_.path()};
  core::project::Project project_ = core::project::Project::create(tmp_ / "p", "Demo", "durvex");

  void SetUp() override {
    const std::lock_guard<std::mutex> hold(script().mu);
    script().requests.clear();
    script().cancels.clear();
    script().answer = wav_with_peak(9000);
    script().fail = nullptr;
  }
  std::size_t calls() {
    const std::lock_guard<std::mutex> hold(script().mu);
    return script().requests.size();
  }
};

TEST_F(NarrationLines, CacheNamesFollowTheWordsAndThePublicSettingsOnly) {
  EXPECT_EQ(public_config(entry()), (Json{{"voice", "Ann"}, {"speed", 1.0}}));  // in the config's order
  EXPECT_EQ(public_config(Json{{"id", "fake_voice"}}), Json::object());
  EXPECT_EQ(refusal([] { public_config(Json{{"id", "no_such_voice"}}); }), "Missing or unknown: 'no_such_voice'");

  const fs::path p = voice_path(project_, "b1", "café at 5", entry());
  // SHA-1 of ["caf\u00e9 at 5", "fake_voice", {"speed": 1.0, "voice": "Ann"}]
  EXPECT_EQ(p, project_.dir() / "media" / "voice" / "b1_8aafb94118a4.wav");
  EXPECT_EQ(voice_path(project_, "b1", "café at 5", entry("Ann", "another key")), p);
  EXPECT_NE(voice_path(project_, "b1", "café at 5", entry("Bob")), p);
  EXPECT_NE(voice_path(project_, "b1", "cafe at 5", entry()), p);
  EXPECT_FALSE(fs::exists(p.parent_path()));  // naming creates nothing
}

TEST_F(NarrationLines, SilenceIsJudgedOnEverySample) {
  struct Case {
    std::string name;
    std::string bytes;
    bool silent;
  } cases[] = {
      {"peak 32", wav_with_peak(32), true},
      {"peak 33", wav_with_peak(33), false},
      {"peak -32768", wav_with_peak(-32768), false},
      {"no frames", providers::audio::wav_bytes("", 16000), true},
      {"stereo, sound on the second channel only", wav_with_peak(40, 2), false},
  };
  for (const Case& c : cases) {
    const fs::path f = tmp_.write(c.name + ".wav", c.bytes);
    EXPECT_EQ(silent(f), c.silent) << c.name;
  }
  EXPECT_TRUE(silent(tmp_ / "missing.wav"));
  std::string cut = wav_with_peak(9000);
  cut.resize(cut.size() - 100);  // the data chunk ends early: measured instead, and no sound found
  EXPECT_TRUE(silent(tmp_.write("cut.wav", cut)));
}

TEST_F(NarrationLines, RecordsOncePaysOnceAndReusesTheFile) {
  const double since = 0;
  base::CancelToken cancel;
  const fs::path p = voice_line(project_, "b1", "The first line.", entry(), nullptr, &cancel);
  EXPECT_EQ(p, voice_path(project_, "b1", "The first line.", entry()));
  EXPECT_FALSE(silent(p));
  ASSERT_EQ(calls(), 1u);
  EXPECT_EQ(script().requests[0], (Json{{"text", "The first line."}, {"out", p.string()}}));
  EXPECT_EQ(script().cancels[0], &cancel);

  EXPECT_EQ(voice_line(project_, "b1", "The first line.", entry("Ann", "new key")), p);
  EXPECT_EQ(calls(), 1u);  // reused: no call, no spend
  EXPECT_EQ(script().cancels.size(), 1u);
  const auto rows = core::spend::rows(since);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["provider"], "fake_voice");
  EXPECT_EQ(rows[0]["kind"], "voice");
  EXPECT_DOUBLE_EQ(rows[0]["usd"].get<double>(), 0.015);

  // A cached file that is silent is recorded again in the same call.
  std::ofstream(p, std::ios::binary) << wav_with_peak(0);
  voice_line(project_, "b1", "The first line.", entry());
  EXPECT_EQ(calls(), 2u);
  EXPECT_FALSE(silent(p));
  EXPECT_EQ(script().cancels[1], nullptr);
}

TEST_F(NarrationLines, SilentAnswersAndProviderFailures) {
  const std::string line(100, 'x');
  script().answer.clear();  // the provider returns without writing the file
  EXPECT_EQ(refusal([&] { voice_line(project_, "b2", line, entry()); }),
            "The voice came back silent for the line \"" + std::string(60, 'x') + "\"");
  EXPECT_FALSE(fs::exists(voice_path(project_, "b2", line, entry())));
  script().answer = wav_with_peak(5);
  EXPECT_THROW(voice_line(project_, "b2", line, entry()), providers::net::ProviderError);
  EXPECT_FALSE(fs::exists(voice_path(project_, "b2", line, entry())));
  EXPECT_TRUE(core::spend::rows().empty());

  script().answer = wav_with_peak(9000);
  script().fail = [] { throw providers::net::BadResponse("Fake voice sent back something unreadable."); };
  EXPECT_FALSE(silent(voice_line(project_, "b2", line, entry())));  // asked once more
  EXPECT_EQ(calls(), 4u);

  script().fail = [] { throw providers::net::Unavailable("Fake voice is down."); };
  EXPECT_EQ(refusal([&] { voice_line(project_, "b3", "Another line.", entry()); }), "Fake voice is down.");
  EXPECT_EQ(calls(), 5u);  // no second try for other errors
  EXPECT_EQ(core::spend::rows().size(), 1u);
}

TEST(NarrationEnd, LastSoundEnds) {
  EXPECT_EQ(narration_end({}), 0.0);
  Voiced a;
  a.duration = 2.5;
  Voiced b;
  b.start = 2.73;
  b.duration = 3.1;
  EXPECT_DOUBLE_EQ(narration_end({a, b}), 5.83);
}

}  // namespace
}  // namespace kestrio::durvex::build
