#include "durvex/build_voice.hpp"
#include "durvex/build_captions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "core/keystore.hpp"
#include "core/spend.hpp"
#include "core/stack.hpp"
#include "durvex/pronounce.hpp"
#include "providers/audio.hpp"
#include "providers/net/errors.hpp"
#include "render/ffrun.hpp"
#include "base/json_text.hpp"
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

// What the fake voices do on each run: `fail` (when set) may throw for a request; else the WAV
// `answer` is written (nothing when empty), or, for a text listed in `seconds`, a WAV that long.
struct VoiceScript {
  std::mutex mu;
  std::vector<Json> requests;
  std::vector<std::string> ids;
  std::vector<const base::CancelToken*> cancels;
  std::string answer = wav_with_peak(9000);
  std::map<std::string, double> seconds;
  std::function<void(const std::string& id, const Json& request)> fail;
};
VoiceScript& script() {
  static VoiceScript s;
  return s;
}

std::string wav_of_seconds(double secs) {
  std::vector<std::int16_t> v(static_cast<std::size_t>(secs * 16000 + 0.5), 1000);
  return providers::audio::wav_bytes(samples(v), 16000);
}

template <int Which>
class FakeVoice : public Provider {
 public:
  const ProviderInfo& info() const override {
    static const ProviderInfo i = [] {
      ProviderInfo info;
      info.id = Which == 0 ? "fake_voice" : "fake_backup";
      info.slot = "voiceover";
      info.display_name = Which == 0 ? "Fake voice" : "Backup voice";
      info.fields = {Field("api_key", "API key", "secret"), Field("voice", "Voice"), Field("speed", "Speed", "number")};
      return info;
    }();
    return i;
  }
  Json run(const Json& request, const Json&, const RunContext& context) override {
    std::function<void(const std::string&, const Json&)> fail;
    std::string answer;
    {
      const std::lock_guard<std::mutex> hold(script().mu);
      script().requests.push_back(request);
      script().ids.push_back(info().id);
      script().cancels.push_back(context.cancel);
      fail = script().fail;
      const auto it = script().seconds.find(request.at("text").get<std::string>());
      answer = it == script().seconds.end() ? script().answer : wav_of_seconds(it->second);
    }
    if (fail) fail(info().id, request);
    if (!answer.empty()) std::ofstream(request.at("out").get<std::string>(), std::ios::binary) << answer;
    return Json::object();
  }
  double estimate_cost(const Json& request, const Json&) const override {
    return 0.001 * static_cast<double>(request.at("text").get<std::string>().size());
  }
};
const bool registered = [] {
  providers::register_provider("FakeVoice", [] { return std::unique_ptr<Provider>(std::make_unique<FakeVoice<0>>()); });
  providers::register_provider("FakeBackup", [] { return std::unique_ptr<Provider>(std::make_unique<FakeVoice<1>>()); });
  return true;
}();

// A transcriber that hears every script word of its `words` list, reporting progress on the way.
struct Hearing {
  std::mutex mu;
  std::vector<Json> requests;
  std::vector<bool> had_cancel;
  Json words = Json::array();
};
Hearing& hearing() {
  static Hearing h;
  return h;
}

class FakeHearing : public Provider {
 public:
  const ProviderInfo& info() const override {
    static const ProviderInfo i = [] {
      ProviderInfo info;
      info.id = "fake_hearing";
      info.slot = "transcription";
      info.display_name = "Fake hearing";
      info.reports_progress = true;
      return info;
    }();
    return i;
  }
  Json run(const Json& request, const Json&, const RunContext& context) override {
    Json words;
    {
      const std::lock_guard<std::mutex> hold(hearing().mu);
      hearing().requests.push_back(request);
      hearing().had_cancel.push_back(context.cancel != nullptr);
      words = hearing().words;
    }
    EXPECT_TRUE(fs::exists(request.at("audio").get<std::string>()));
    for (double f : {0.05, 0.12, 0.55, 1.0})
      if (context.on_progress) context.on_progress(f);
    return Json{{"language", "en"}, {"text", ""}, {"words", words}};
  }
};
const bool hearing_registered = [] {
  providers::register_provider("FakeHearing", [] { return std::unique_ptr<Provider>(std::make_unique<FakeHearing>()); });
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
    core::keystore::use_memory_backend();
    const std::lock_guard<std::mutex> hold(script().mu);
    script().requests.clear();
    script().cancels.clear();
    script().ids.clear();
    script().seconds.clear();
    script().answer = wav_with_peak(9000);
    script().fail = nullptr;
  }
  void TearDown() override { core::keystore::use_memory_backend(); }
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

TEST_F(NarrationLines, TheVoiceReadsAndIsPaidForTheSpokenForm) {
  const fs::path before = voice_path(project_, "b1", "The quay in 1999.", entry());
  const fs::path other = voice_path(project_, "b2", "The harbour.", entry());
  pronounce::save("My channel", "quay", "KEE");
  EXPECT_EQ(spoken(project_, "The quay in 1999."), "The KEE in nineteen ninety-nine.");
  const fs::path p = voice_line(project_, "b1", "The quay in 1999.", entry());
  EXPECT_NE(p, before);  // a new spelling records the lines holding the word again
  EXPECT_EQ(voice_path(project_, "b2", "The harbour.", entry()), other);  // and only those
  ASSERT_EQ(calls(), 1u);
  EXPECT_EQ(script().requests[0]["text"], "The KEE in nineteen ninety-nine.");
  const auto rows = core::spend::rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_DOUBLE_EQ(rows[0]["usd"].get<double>(), 0.032);  // 32 characters spoken, 17 written

  // A broken project record never stops the line: it is read as written.
  std::ofstream(project_.dir() / "project.json") << "{broken";
  EXPECT_EQ(spoken(project_, "The quay in 1999."), "The quay in 1999.");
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
  bool once = true;
  script().fail = [&once](const std::string&, const Json&) {
    if (std::exchange(once, false)) throw providers::net::BadResponse("Fake voice sent back something unreadable.");
  };
  EXPECT_FALSE(silent(voice_line(project_, "b2", line, entry())));  // asked once more
  EXPECT_EQ(calls(), 4u);

  script().fail = [](const std::string&, const Json&) { throw providers::net::Unavailable("Fake voice is down."); };
  EXPECT_EQ(refusal([&] { voice_line(project_, "b3", "Another line.", entry()); }), "Fake voice is down.");
  EXPECT_EQ(calls(), 5u);  // no second try for other errors
  EXPECT_EQ(core::spend::rows().size(), 1u);
}

script::Beat beat(const std::string& id, const std::string& text, const std::string& section, double pause = 0) {
  script::Beat b;
  b.id = id;
  b.text = text;
  b.section = section;
  b.pause_after = pause;
  return b;
}

// Four lines of 2.0, 3.0, 1.5 and 2.2 s: a full stop, a letter, a full stop inside a closing quote,
// and the fourth opens the next chapter.
std::vector<script::Beat> four_lines() {
  script().seconds = {{"One.", 2.0}, {"Two and", 3.0}, {"Three.\"", 1.5}, {"Four.", 2.2}};
  return {beat("b1", "One.", "Intro"), beat("b2", "Two and", "Intro", 0.5), beat("b3", "Three.\"", "Intro"),
          beat("b4", "Four.", "Middle")};
}

std::vector<double> starts(const std::vector<Voiced>& voiced) {
  std::vector<double> out;
  for (const Voiced& v : voiced) out.push_back(v.start);
  return out;
}

TEST_F(NarrationLines, LaysLinesOutWithTheVideosOwnPauses) {
  const auto beats = four_lines();
  std::vector<double> fractions;
  std::vector<std::string> log;
  VoiceRun run;
  run.progress = [&](double f) { fractions.push_back(f); };
  run.log = [&](const std::string& line) { log.push_back(line); };
  const auto plain = voice(project_, beats, entry(), run);
  EXPECT_EQ(starts(plain), (std::vector<double>{0, 2.12, 5.74, 7.36}));
  EXPECT_EQ(fractions, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
  EXPECT_EQ(log, (std::vector<std::string>{"Recording line 1 of 4 with Fake voice", "Recording line 2 of 4 with Fake voice",
                                           "Recording line 3 of 4 with Fake voice", "Recording line 4 of 4 with Fake voice"}));
  EXPECT_DOUBLE_EQ(plain[3].duration, 2.2);
  EXPECT_EQ(plain[1].path, voice_path(project_, "b2", "Two and", entry()).string());
  EXPECT_TRUE(plain[0].words.empty());

  log.clear();
  run.seed = 0;  // pauses 0.112, 0.138, 0.478
  EXPECT_EQ(starts(voice(project_, beats, entry(), run)), (std::vector<double>{0, 2.25, 5.862, 7.952}));
  EXPECT_TRUE(log.empty());  // every line was found in the cache
  EXPECT_EQ(calls(), 4u);
  EXPECT_TRUE(voice(project_, {}, entry(), run).empty());
}

TEST(NarrationSentences, EndsOfSentences) {
  for (const char* yes : {"Done.", "Really?)", "Wow!\u201D", "Said \"so.\"  ", "It's it.')"})
    EXPECT_TRUE(ends_sentence(yes)) << yes;
  for (const char* no : {"And so\u2026", "As follows:", "The end.\u2019", "", "plain"})
    EXPECT_FALSE(ends_sentence(no)) << no;
}

TEST_F(NarrationLines, CancellingStopsBetweenAndDuringLinesWithoutTheBackup) {
  core::stack::update([](Json& d) { d["profiles"]["Default"]["voiceover_backup"] = Json{{"id", "fake_backup"}}; });
  const auto beats = four_lines();
  base::CancelToken cancel;
  cancel.cancel();
  VoiceRun run;
  run.cancel = &cancel;
  EXPECT_THROW(voice(project_, beats, entry(), run), base::Cancelled);
  EXPECT_EQ(calls(), 0u);

  script().fail = [](const std::string&, const Json&) { throw providers::net::Cancelled(); };
  bool restarted = false;
  const auto speak = [&](const Json& e) { return voice(project_, beats, e); };
  try {
    speak_with_backup(entry(), speak, {}, [&] { restarted = true; });
    ADD_FAILURE() << "not cancelled";
  } catch (const base::Cancelled& e) {
    EXPECT_EQ(dynamic_cast<const providers::net::ProviderError*>(&e), nullptr);  // the job's own kind
  }
  EXPECT_FALSE(restarted);
  EXPECT_EQ(script().ids, (std::vector<std::string>{"fake_voice"}));
}

TEST_F(NarrationLines, TheBackupVoiceRecordsTheWholeNarrationWhenTheMainOneStops) {
  const auto beats = four_lines();
  script().fail = [](const std::string& id, const Json& request) {
    if (id == "fake_voice" && request["text"] == "Three.\"") throw providers::net::Unavailable("Fake voice is down.");
  };
  std::vector<std::string> log;
  int restarts = 0;
  const auto speak = [&](const Json& e) { return voice(project_, beats, e); };
  const auto say = [&](const std::string& line) { log.push_back(line); };

  // No backup voice: the main voice's error reaches the build.
  core::stack::update([](Json& d) { d["profiles"]["Default"]["voiceover_backup"] = nullptr; });
  EXPECT_EQ(refusal([&] { speak_with_backup(entry(), speak, say, [&] { ++restarts; }); }), "Fake voice is down.");
  EXPECT_EQ(restarts, 0);
  EXPECT_TRUE(log.empty());

  core::stack::update([](Json& d) { d["profiles"]["Default"]["voiceover_backup"] = Json{{"id", "fake_backup"}}; });
  const auto voiced = speak_with_backup(entry(), speak, say, [&] { ++restarts; });
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Fake voice stopped partway (Fake voice is down.). Recording the whole narration again with your "
                     "backup voice, Backup voice, so the voice stays the same all the way through."}));
  ASSERT_EQ(voiced.size(), 4u);
  const Json backup{{"id", "fake_backup"}, {"config", Json::object()}};
  for (const Voiced& v : voiced) EXPECT_EQ(v.path, voice_path(project_, v.beat.id, v.beat.text, backup).string());
  // The main voice's lines stay saved for a later build.
  EXPECT_TRUE(fs::exists(voice_path(project_, "b1", "One.", entry())));
  EXPECT_TRUE(fs::exists(voice_path(project_, "b2", "Two and", entry())));
  // Paid lines only: two of the main voice (the first attempt) and four of the backup.
  std::vector<std::string> paid;
  for (const Json& row : core::spend::rows()) paid.push_back(row["provider"].get<std::string>());
  EXPECT_EQ(paid, (std::vector<std::string>{"fake_voice", "fake_voice", "fake_backup", "fake_backup", "fake_backup",
                                            "fake_backup"}));

  // Errors that are no provider's never start the backup.
  restarts = 0;
  const auto broken = [&](const Json&) -> std::vector<Voiced> { throw base::ValueError("Not a provider error."); };
  EXPECT_EQ(refusal([&] { speak_with_backup(entry(), broken, say, [&] { ++restarts; }); }), "Not a provider error.");
  EXPECT_EQ(restarts, 0);
}

TEST_F(NarrationLines, TwoLinesRecordedPremixedAndTimedOnceThenReused) {
  script().seconds = {{"Rockets fly.", 1.0}, {"Saturn five launched.", 1.5}};
  const std::vector<script::Beat> beats = {beat("b1", "Rockets fly.", "Intro"), beat("b2", "Saturn five launched.", "Intro")};
  {
    const std::lock_guard<std::mutex> hold(hearing().mu);
    hearing().requests.clear();
    hearing().had_cancel.clear();
    hearing().words = Json::array({Json{{"w", "Rockets"}, {"s", 0.05}, {"e", 0.5}, {"p", 0.9}},
                                   Json{{"w", "fly"}, {"s", 0.55}, {"e", 0.95}},
                                   Json{{"w", "Saturn"}, {"s", 1.15}, {"e", 1.6}},
                                   Json{{"w", "V"}, {"s", 1.65}, {"e", 1.9}},
                                   Json{{"w", "launched"}, {"s", 1.95}, {"e", 2.5}}});
  }
  const Json hear{{"id", "fake_hearing"}, {"config", Json::object()}};
  std::vector<std::string> log;
  std::vector<double> fractions;
  VoiceRun run;
  run.log = [&](const std::string& line) { log.push_back(line); };
  auto voiced = voice(project_, beats, entry(), run);
  EXPECT_EQ(calls(), 2u);
  ASSERT_EQ(voiced.size(), 2u);
  EXPECT_DOUBLE_EQ(voiced[1].start, 1.12);

  log.clear();
  caption(project_, voiced, hear, render::Mix{}, [&](double f) { fractions.push_back(f); }, run.log);
  const std::string key = narration_key(voiced);
  EXPECT_TRUE(fs::exists(project_.dir() / "cache" / ("narration_" + key + ".wav")));
  EXPECT_TRUE(fs::exists(project_.dir() / "cache" / ("narration_" + key + ".words.json")));
  EXPECT_EQ(hearing().requests.size(), 1u);
  EXPECT_EQ(hearing().requests[0]["timing_only"], true);
  EXPECT_EQ(hearing().had_cancel, (std::vector<bool>{false}));
  EXPECT_EQ(fractions, (std::vector<double>{0.05, 0.12, 0.55, 1.0}));
  EXPECT_EQ(log, (std::vector<std::string>{"Timing captions: 10%", "Timing captions: 50%", "Timing captions: 100%"}));
  ASSERT_EQ(voiced[1].words.size(), 3u);
  EXPECT_EQ(voiced[0].words[1].w, "fly.");
  EXPECT_EQ(voiced[1].words[1].w, "five");
  EXPECT_DOUBLE_EQ(voiced[1].words[1].s, 1.65);
  EXPECT_DOUBLE_EQ(voiced[1].words[2].e, 2.5);

  // A second build finds every recording and both caption files.
  log.clear();
  const auto before = core::spend::rows().size();
  auto again = voice(project_, beats, entry(), run);
  caption(project_, again, hear, render::Mix{}, {}, run.log);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(calls(), 2u);
  EXPECT_EQ(hearing().requests.size(), 1u);
  EXPECT_EQ(core::spend::rows().size(), before);
  EXPECT_DOUBLE_EQ(again[1].words[1].s, 1.65);

  // A missing premix is made again; the kept words are reused without transcribing.
  fs::remove(project_.dir() / "cache" / ("narration_" + key + ".wav"));
  caption(project_, again, hear, render::Mix{});
  EXPECT_TRUE(fs::exists(project_.dir() / "cache" / ("narration_" + key + ".wav")));
  EXPECT_EQ(hearing().requests.size(), 1u);

  // Another pause gives another key: a new premix and a new transcription.
  again[1].start = 1.3;
  EXPECT_NE(narration_key(again), key);
  caption(project_, again, hear, render::Mix{});
  EXPECT_EQ(hearing().requests.size(), 2u);
}

// A second of a 1 kHz tone at `amplitude` of full scale.
std::string tone(double amplitude) {
  std::vector<std::int16_t> v(16000);
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<std::int16_t>(amplitude * 32767 * std::sin(2 * M_PI * 1000 * static_cast<double>(i) / 16000));
  return providers::audio::wav_bytes(samples(v), 16000);
}

TEST_F(NarrationLines, PresenterClipsAreBroughtToTheVoicesLoudness) {
  EXPECT_FALSE(loudness(tmp_.write("quiet.wav", wav_with_peak(0))).has_value());
  EXPECT_THROW(loudness(tmp_.write("text.wav", "not a sound")), render::ffrun::RenderError);

  script().answer = tone(0.3);
  const fs::path clip = tmp_.write("presenter/line.wav", tone(0.0095));  // about 30 dB below the voice
  const fs::path hush = tmp_.write("presenter/hush.wav", wav_with_peak(0));
  const std::vector<script::Beat> beats = {beat("b1", "One.", "Intro"), beat("b2", "Mine.", "Intro"),
                                           beat("b3", "Three.", "Intro"), beat("b4", "Hush.", "Intro")};
  VoiceRun run;
  run.own = {{"b2", clip.string()}, {"b4", hush.string()}};
  std::vector<std::string> log;
  run.log = [&](const std::string& line) { log.push_back(line); };
  const auto voiced = voice(project_, beats, entry(), run);
  EXPECT_EQ(calls(), 2u);  // the presenter's lines are never sent to the voice
  EXPECT_EQ(log.size(), 2u);
  const double voice_lufs = *loudness(voiced[0].path);
  const int target = static_cast<int>(base::round_half_even(voice_lufs));
  const fs::path levelled = clip.parent_path() / ("line_lv" + std::to_string(target) + ".wav");
  ASSERT_EQ(voiced[1].path, levelled.string());
  EXPECT_NEAR(*loudness(levelled), *loudness(clip) + 20.0, 1.0);  // raised by 20 dB only
  EXPECT_DOUBLE_EQ(voiced[1].duration, 1.0);
  EXPECT_EQ(render::ffrun::probe(levelled.string())["streams"][0]["sample_rate"], "48000");
  EXPECT_EQ(voiced[3].path, hush.string());  // a silent clip stays as it is
  EXPECT_DOUBLE_EQ(voiced[2].start, 2.24);   // clips are paused like voice lines

  // The next build finds the levelled copy and leaves it alone.
  const auto made = fs::last_write_time(levelled);
  EXPECT_EQ(voice(project_, beats, entry(), run)[1].path, levelled.string());
  EXPECT_EQ(fs::last_write_time(levelled), made);

  // Without a voice line there is nothing to match.
  std::vector<Voiced> mine(1);
  mine[0].beat = beats[1];
  mine[0].path = clip.string();
  level_own(mine, run.own);
  EXPECT_EQ(mine[0].path, clip.string());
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
