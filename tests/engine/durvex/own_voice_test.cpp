// The customer's own recording: attaching it (a real FFmpeg conversion and a stand-in transcription
// service), matching the script to the heard words, and cutting the narration lines at the quiet
// points of a synthetic recording whose words are loud stretches and whose pauses are silence.
#include "durvex/own_voice.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "durvex/build.hpp"
#include "durvex/build_voice.hpp"
#include "providers/audio.hpp"
#include "render/ffrun.hpp"
#include "support/env.hpp"
#include "support/fake_providers.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::own_voice {
namespace {

namespace fs = std::filesystem;

std::vector<Json> heard_words(const std::vector<std::string>& words) {
  std::vector<Json> out;
  for (const std::string& w : words) out.push_back(Json{{"w", w}});
  return out;
}

TEST(OwnVoiceMatch, LinesFindTheirHeardWords) {
  const std::vector<std::string> two = {"The river runs north.", "Boats wait below."};
  struct Case {
    std::string what;
    std::vector<std::string> lines;
    std::vector<std::string> heard;
    std::vector<Match> want;
  };
  const std::vector<Case> cases = {
      {"an aside of five words belongs to no line",
       two,
       {"the", "river", "runs", "north", "let", "me", "do", "that", "again", "boats", "wait", "below"},
       {{0, 3, 1.0, 1.0}, {9, 11, 1.0, 1.0}}},
      {"two unscripted words belong to the next line",
       two,
       {"the", "river", "runs", "north", "and", "so", "boats", "wait", "below"},
       {{0, 3, 1.0, 1.0}, {4, 8, 1.0, 1.0}}},
      {"three unscripted words inside a line stay with it",
       two,
       {"the", "river", "uh", "um", "er", "runs", "north", "boats", "wait", "below"},
       {{0, 6, 1.0, 1.0}, {7, 9, 1.0, 1.0}}},
      {"a count-in belongs to no line when the first word is heard",
       two,
       {"one", "two", "three", "the", "river", "runs", "north", "boats", "wait", "below"},
       {{3, 6, 1.0, 1.0}, {7, 9, 1.0, 1.0}}},
      {"when the first word is lost only the last two words before the first match take its place",
       two,
       {"one", "two", "three", "a", "river", "runs", "north", "boats", "wait", "below"},
       {{2, 6, 1.0, 0.75}, {7, 9, 1.0, 1.0}}},
      {"a line said in other words", {"The river runs north.", "Ships sail far away.", "Boats wait below."},
       {"the", "river", "runs", "north", "vessels", "travel", "boats", "wait", "below"},
       {{0, 3, 1.0, 1.0}, {4, 5, 0.5, 0.0}, {6, 8, 1.0, 1.0}}},
      {"one heard word of five is missing",
       {"The river runs north.", "Five words are here now.", "Boats wait below."},
       {"the", "river", "runs", "north", "words", "boats", "wait", "below"},
       {{0, 3, 1.0, 1.0}, {std::nullopt, std::nullopt, 0.2, 0.2}, {5, 7, 1.0, 1.0}}},
      {"a line of punctuation only has no words", {"The river runs north.", "...", "Boats wait below."},
       {"The", "River,", "runs", "north", "boats", "wait", "below"},
       {{0, 3, 1.0, 1.0}, {std::nullopt, std::nullopt, 0.0, 0.0}, {4, 6, 1.0, 1.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(match(c.lines, heard_words(c.heard)), c.want);
  }
}

TEST(OwnVoiceQuiet, CutsInThePauseNeverAtTheWindowsEdge) {
  // 0.5 s of sound, 0.5 s of silence, 0.5 s of sound.
  std::vector<std::int16_t> x(RATE * 3 / 2, 0);
  for (int i = 0; i < RATE / 2; ++i) x[static_cast<std::size_t>(i)] = x[static_cast<std::size_t>(RATE + i)] = 8000;
  EXPECT_DOUBLE_EQ(quiet(x, 0.40, 0.42), 0.41) << "fewer than three frames";
  EXPECT_DOUBLE_EQ(quiet(x, 2.0, 2.5), 2.25) << "a window past the end";
  const double mid = quiet(x, 0.3, 1.2);
  EXPECT_GT(mid, 0.5);
  EXPECT_LT(mid, 1.0);
  const double from = quiet(x, 0.3, 1.2, -1), to = quiet(x, 0.3, 1.2, 1);
  EXPECT_NEAR(from, 0.515, 0.011) << "the first quiet frame after the sound";
  EXPECT_NEAR(to, 0.985, 0.011) << "the last quiet frame before the sound";
  // Flat silence: the earliest quiet frame other than the window's first; the edges walk to the
  // frames next to the window's ends.
  const std::vector<std::int16_t> hush(RATE, 0);
  EXPECT_DOUBLE_EQ(quiet(hush, 0.0, 0.1), 0.015);
  EXPECT_DOUBLE_EQ(quiet(hush, 0.0, 0.1, 1), 0.085);
  EXPECT_DOUBLE_EQ(quiet(hush, 0.0, 0.1, -1), 0.015);
}

// A project with a recording in force: words are loud stretches at the given times.
class OwnRecording : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::ProjectsEnv env{tmp.path()};
  core::project::Project project = core::project::Project::create(tmp / "projects" / "p", "Demo", "durvex");

  struct Word {
    std::string w;
    double s, e;
  };
  void record(const std::vector<Word>& words, double seconds, const std::string& file = "0123456789ab.wav") {
    std::string samples(static_cast<std::size_t>(seconds * RATE) * 2, '\0');
    Json list = Json::array();
    for (const Word& w : words) {
      for (auto i = static_cast<std::size_t>(w.s * RATE); i < static_cast<std::size_t>(w.e * RATE); ++i) {
        const auto v = static_cast<std::int16_t>(i % 2 ? 8000 : -8000);
        samples[2 * i] = static_cast<char>(v & 0xff);
        samples[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
      }
      list.push_back(Json{{"w", w.w}, {"s", w.s}, {"e", w.e}, {"p", 0.9}});
    }
    fs::create_directories(folder(project));
    base::write_atomic(folder(project) / file, providers::audio::wav_bytes(samples, RATE));
    fs::path words_file = folder(project) / file;
    words_file.replace_extension(".words.json");
    base::write_atomic(words_file, base::json_text(list));
    Json d = project.load();
    d["own_voice"] = Json{{"file", file}, {"name", "take.wav"}, {"duration", seconds}};
    project.save(d);
  }
  static script::Script script_of(const std::vector<std::string>& lines) {
    script::Script sc;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      script::Beat b;
      b.id = "b" + std::to_string(i + 1);
      b.text = lines[i];
      sc.beats.push_back(b);
    }
    return sc;
  }
  static long long index_of(const std::string& path, int from_end) {
    std::string stem = fs::path(path).stem().string();
    for (int i = 0; i < from_end; ++i) stem = stem.substr(0, stem.rfind('_'));
    return std::stoll(stem.substr(stem.rfind('_') + 1));
  }
};

TEST_F(OwnRecording, LinesAreCutInThePausesAndTheFalseStartIsLeftOut) {
  record({{"Hello", 0.5, 0.8},  {"there", 0.9, 1.2},  {"friend", 1.3, 1.6}, {"second", 2.0, 2.3}, {"line", 2.4, 2.7},
          {"here", 2.8, 3.1},   {"let", 3.6, 3.8},    {"me", 3.8, 4.0},     {"do", 4.0, 4.2},     {"that", 4.2, 4.4},
          {"again", 4.4, 4.6},  {"third", 5.2, 5.5},  {"goes", 5.6, 5.9},   {"last", 6.0, 6.3}},
         7.0);
  const script::Script sc = script_of({"Hello there, friend.", "Second line here.", "Third goes last."});
  EXPECT_EQ(view(project, sc), (Json{{"name", "take.wav"}, {"duration", 7.0}, {"lines", 3}, {"missing", Json::array()},
                                     {"different", Json::array()}}));
  const auto lines = build::recorded(project, sc, sc.beats);
  ASSERT_EQ(lines.size(), 3u);
  std::vector<std::pair<long long, long long>> cut;
  for (const build::Voiced& v : lines) {
    ASSERT_TRUE(fs::exists(v.path)) << v.path;
    cut.emplace_back(index_of(v.path, 1), index_of(v.path, 0));
    EXPECT_DOUBLE_EQ(v.duration, static_cast<double>(cut.back().second - cut.back().first) / RATE);
    const auto wav = providers::audio::read_wav_header(v.path);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->sample_rate, RATE);
  }
  EXPECT_EQ(cut[0].first, static_cast<long long>(0.35 * RATE));
  EXPECT_EQ(cut[0].second, cut[1].first) << "no heard word between them: one cut point";
  EXPECT_GT(cut[0].second, 1.6 * RATE);
  EXPECT_LT(cut[0].second, 2.0 * RATE);
  EXPECT_GT(cut[1].second, 3.1 * RATE);
  EXPECT_LE(cut[1].second, 3.45 * RATE + 480);
  EXPECT_LT(cut[2].first, 5.2 * RATE);
  EXPECT_GE(cut[2].first, 4.85 * RATE - 480);
  EXPECT_EQ(cut[2].second, static_cast<long long>(6.65 * RATE));
  EXPECT_DOUBLE_EQ(lines[0].start, 0.0);
  EXPECT_DOUBLE_EQ(lines[1].start, base::round_half_even(lines[0].duration, 3));
  EXPECT_DOUBLE_EQ(lines[2].start, base::round_half_even(lines[0].duration + lines[1].duration, 3));

  const auto written = fs::last_write_time(lines[1].path);
  const auto again = build::recorded(project, sc, sc.beats);
  EXPECT_EQ(again[1].path, lines[1].path);
  EXPECT_EQ(fs::last_write_time(lines[1].path), written) << "an existing cut is reused";
}

TEST_F(OwnRecording, MissingLinesStopTheNarrationUnlessReVoiced) {
  record({{"hello", 0.5, 0.8}, {"there", 0.9, 1.2}}, 2.0);
  const script::Script one = script_of({"Hello there.", "Nowhere to be heard."});
  try {
    own_voice::voice(project, one, one.beats);
    FAIL();
  } catch (const OwnVoiceError& e) {
    EXPECT_STREQ(e.what(), "1 of the script's lines is not in your recording: \"Nowhere to be heard.\". Record the "
                           "whole script and choose the new file, or take that line out of the script.");
  }
  const std::string long_line(90, 'x');
  const script::Script five = script_of({"Hello there.", "Gone one.", "Gone two.", long_line, "Gone four.", "Gone five."});
  try {
    own_voice::voice(project, five, five.beats);
    FAIL();
  } catch (const OwnVoiceError& e) {
    EXPECT_STREQ(e.what(), ("5 of the script's lines are not in your recording: \"Gone one.\"; \"Gone two.\"; \"" +
                            std::string(80, 'x') + "\" and 2 more. Record the whole script and choose the new file, "
                                                   "or take those lines out of the script.")
                               .c_str());
  }

  // The missing line was re-voiced in the editor in its new wording: it plays that recording.
  const fs::path redo = tmp / "redo.wav";
  base::write_atomic(redo, providers::audio::wav_bytes(std::string(RATE * 2, '\0'), RATE));
  base::write_atomic(project.dir() / "edits.json",
                     Json{{"ops", {Json{{"op", "voice"}, {"beat", "b2"}, {"text", "Somewhere new."}, {"asset", redo.string()}}}}}
                         .dump());
  std::vector<script::Beat> beats = one.beats;
  beats[1].text = "Somewhere new.";
  const auto files = own_voice::voice(project, one, beats);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].first, redo.string());
  EXPECT_NEAR(files[1].second, 1.0, 0.01);
  beats[1].text = "Somewhere else.";
  EXPECT_THROW(own_voice::voice(project, one, beats), OwnVoiceError) << "a re-voicing of other words doesn't count";
}

TEST_F(OwnRecording, AttachingConvertsTranscribesOnceAndClears) {
  auto transcriber = testing::fake_provider("own_voice_ears", "transcription");
  transcriber->run = [](const Json&, const Json&) {
    return Json{{"language", "en"}, {"text", "hello"}, {"words", {Json{{"w", "hello"}, {"s", 0.1}, {"e", 0.4}}}}};
  };
  const Json entry = {{"id", "own_voice_ears"}, {"enabled", true}, {"config", Json::object()}};
  const fs::path take = tmp / "home" / "take.mp4";
  fs::create_directories(take.parent_path());
  render::ffrun::run({"-f", "lavfi", "-i", "sine=frequency=440:duration=1.5", "-f", "lavfi", "-i",
                      "color=c=blue:s=64x48:d=1.5", "-shortest", "-c:v", "libx264", "-c:a", "aac", take.string()});

  std::vector<std::string> stages;
  attach(project, "~/take.mp4", entry, [&](const std::string& s, double) { stages.push_back(s); });
  EXPECT_EQ(stages, (std::vector<std::string>{"copying", "listening"}));
  const auto record = saved(project);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["name"], "take.mp4");
  EXPECT_NEAR((*record)["duration"].get<double>(), 1.5, 0.1);
  const fs::path copy = folder(project) / (*record)["file"].get<std::string>();
  EXPECT_EQ((*record)["file"].get<std::string>().size(), 16u);
  const auto info = render::ffrun::media_info(copy.string());
  EXPECT_FALSE(info.has_video);
  EXPECT_EQ(providers::audio::read_wav_header(copy)->sample_rate, RATE);
  EXPECT_EQ(transcriber->run_calls.size(), 1u);
  EXPECT_EQ(transcriber->run_calls[0]["request"], (Json{{"audio", copy.string()}, {"language", "auto"}}));

  stages.clear();
  attach(project, take.string(), entry, [&](const std::string& s, double) { stages.push_back(s); });
  EXPECT_EQ(stages, std::vector<std::string>{"copying"}) << "the same recording is transcribed once";
  EXPECT_EQ(transcriber->run_calls.size(), 1u);
  EXPECT_TRUE(active(project));

  struct Refusal {
    std::string path;
    std::string sentence;
  };
  const fs::path text = tmp / "notes.txt";
  base::write_atomic(text, "not a recording");
  for (const Refusal& r : std::vector<Refusal>{{"", "That file isn't there any more. Choose it again."},
                                               {(tmp / "gone.wav").string(), "That file isn't there any more. Choose it again."},
                                               {tmp.path().string(), "That file isn't there any more. Choose it again."},
                                               {text.string(), "That file has no sound Kestrio can read. Use an MP3, WAV or M4A recording."}}) {
    try {
      attach(project, r.path, entry);
      ADD_FAILURE() << r.path;
    } catch (const OwnVoiceError& e) {
      EXPECT_EQ(std::string(e.what()), r.sentence) << r.path;
    }
  }
  const fs::path other = tmp / "other.wav";
  render::ffrun::run({"-f", "lavfi", "-i", "sine=frequency=220:duration=1", other.string()});
  transcriber->run = [](const Json&, const Json&) { return Json{{"words", Json::array()}}; };
  EXPECT_THROW(attach(project, other.string(), entry), OwnVoiceError);
  EXPECT_EQ(saved(project), record) << "a refused recording leaves the earlier one in use";

  clear(project);
  EXPECT_FALSE(active(project));
  EXPECT_FALSE(project.load().contains("own_voice"));
  EXPECT_TRUE(fs::exists(copy)) << "the recording stays in the project folder";
  EXPECT_TRUE(view(project, std::nullopt).is_null());
  clear(project);
}

}  // namespace
}  // namespace kestrio::durvex::own_voice
