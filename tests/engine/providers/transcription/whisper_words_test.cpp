// Whisper tokens merged into words, and word onsets snapped to the sound.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "providers/transcription/whisper_cpp.hpp"
#include "support/temp_dir.hpp"
#include "engine/providers/transcription/sound.hpp"

namespace kestrio::providers::transcription::whisper_cpp {
namespace {

Json J(const char* text) { return Json::parse(text); }

// One token of whisper-cli's full JSON output, as it writes them.
Json token(const std::string& text, int from, int to, std::optional<int> dtw = std::nullopt,
           std::optional<double> p = std::nullopt) {
  Json t{{"text", text}, {"timestamps", {{"from", "00:00:00,000"}, {"to", "00:00:00,000"}}},
         {"offsets", {{"from", from}, {"to", to}}}, {"id", 1000}};
  if (p) t["p"] = *p;
  if (dtw) t["t_dtw"] = *dtw;
  return t;
}

Json segments(std::vector<std::vector<Json>> segs) {
  Json out = Json::array();
  for (auto& tokens : segs) out.push_back(Json{{"text", ""}, {"tokens", tokens}});
  return out;
}

struct Expected {
  std::string w;
  double lo, hi, e, p;
};

struct MergeCase {
  const char* name;
  Json segs;
  std::vector<Expected> words;
};

TEST(WhisperWords, MergesTokensIntoWords) {
  const std::vector<MergeCase> cases = {
      {"punctuation attaches, times from first and last token",
       segments({{token("[_BEG_]", 0, 0), token(" Hello", 100, 400, 30, 0.9), token(",", 400, 450, 41, 0.4),
                  token(" world", 500, 900, 62), token(".", 900, 950, 90)}}),
       {{"Hello,", 0.1, 0.3, 0.45, 0.4}, {"world.", 0.5, 0.62, 0.95, 1.0}}},
      {"no DTW time: hi equals lo",
       segments({{token(" one", 200, 400, -1), token(" two", 500, 700)}}),
       {{"one", 0.2, 0.2, 0.4, 1.0}, {"two", 0.5, 0.5, 0.7, 1.0}}},
      {"offsets out of order keep the larger end",
       segments({{token(" wonder", 0, 900), token("ful", 600, 800)}}),
       {{"wonderful", 0.0, 0.0, 0.9, 1.0}}},
      {"special tokens need no offsets",
       segments({{Json{{"text", "<|en|>"}}, Json{{"text", "[_TT_50]"}}, token(" Hi", 10, 20)}}),
       {{"Hi", 0.01, 0.01, 0.02, 1.0}}},
      {"a segment boundary does not end a word",
       segments({{token(" speak", 0, 300)}, {token("ing", 300, 500), token(" now", 600, 800)}}),
       {{"speaking", 0.0, 0.0, 0.5, 1.0}, {"now", 0.6, 0.6, 0.8, 1.0}}},
      {"leading punctuation dropped, unspaced first word kept",
       segments({{token("-", 0, 10), token("Hi", 10, 200), token(" there", 200, 400)}}),
       {{"Hi", 0.01, 0.01, 0.2, 1.0}, {"there", 0.2, 0.2, 0.4, 1.0}}},
      {"currency starts a word, digits attach to it (spaced)",
       segments({{token(" costs", 0, 300), token(" $", 300, 350), token("5", 350, 500)}}),
       {{"costs", 0.0, 0.0, 0.3, 1.0}, {"$5", 0.3, 0.3, 0.5, 1.0}}},
      {"currency starts a word, digits attach to it (unspaced)",
       segments({{token("costs", 0, 300), token("$", 300, 350), token("5", 350, 500)}}),
       {{"costs", 0.0, 0.0, 0.3, 1.0}, {"$5", 0.3, 0.3, 0.5, 1.0}}},
      {"a digit after a comma starts a word",
       segments({{token(" 1", 0, 100), token(",", 100, 150), token("000", 150, 400)}}),
       {{"1,", 0.0, 0.0, 0.15, 1.0}, {"000", 0.15, 0.15, 0.4, 1.0}}},
      {"spaced dash and white space attach",
       segments({{token(" well", 0, 300, -1, 0.8), token(" -", 300, 350), token(" ", 350, 600, -1, 0.2)}}),
       {{"well-", 0.0, 0.0, 0.6, 0.2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = words_from_tokens(c.segs);
    ASSERT_EQ(got.size(), c.words.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].w, c.words[i].w);
      EXPECT_DOUBLE_EQ(got[i].lo, c.words[i].lo);
      EXPECT_DOUBLE_EQ(got[i].hi, c.words[i].hi);
      EXPECT_DOUBLE_EQ(got[i].e, c.words[i].e);
      EXPECT_DOUBLE_EQ(got[i].p, c.words[i].p);
    }
  }
}

TEST(WhisperWords, RefusesTokensItCannotRead) {
  EXPECT_TRUE(words_from_tokens(Json::array()).empty());
  EXPECT_TRUE(words_from_tokens(J(R"([{"text": " x"}])")).empty());
  EXPECT_THROW(words_from_tokens(J(R"([{"tokens": [{"text": " Hi"}]}])")), base::KeyError);
  EXPECT_THROW(words_from_tokens(J(R"([{"tokens": [{"text": " Hi", "offsets": {"from": 0}}]}])")), base::KeyError);
  EXPECT_THROW(words_from_tokens(J(R"([{"tokens": [{"text": " Hi", "offsets": {"from": 0, "to": 5}, "p": "x"}]}])")),
               base::ValueError);
}

TEST(WhisperWords, AbsorbsBlipsIntoNeighbours) {
  struct Case {
    const char* name;
    std::vector<VoicedRun> in, out;
  };
  const std::vector<Case> cases = {
      {"a burst before a word joins it", {{0.50, 0.53}, {0.58, 0.90}}, {{0.50, 0.90}}},
      {"a tail joins the word before", {{0.50, 0.90}, {1.00, 1.04}}, {{0.50, 1.04}}},
      {"a blip far from both stays", {{0.50, 0.90}, {1.10, 1.14}, {1.34, 1.80}}, {{0.50, 0.90}, {1.10, 1.14}, {1.34, 1.80}}},
      {"a lone short run stays", {{0.50, 0.52}}, {{0.50, 0.52}}},
      {"a chain of blips folds forward", {{0.50, 0.54}, {0.60, 0.63}, {0.70, 1.00}}, {{0.50, 0.63}, {0.70, 1.00}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = detail::absorb_blips(c.in);
    ASSERT_EQ(got.size(), c.out.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].first, c.out[i].first, 1e-9);
      EXPECT_NEAR(got[i].second, c.out[i].second, 1e-9);
    }
  }
}

// An envelope of `frames` 10 ms frames, loud (1.0) inside the given runs and silent elsewhere.
std::vector<double> frames_with(std::size_t frames, const std::vector<std::pair<int, int>>& loud) {
  std::vector<double> rms(frames, 0.0);
  for (auto [from, to] : loud) {
    for (int k = from; k < to; ++k) rms[static_cast<std::size_t>(k)] = 1.0;
  }
  return rms;
}

TEST(WhisperWords, VoicedRunsBridgeShortGaps) {
  // Three silent frames are bridged, five are not.
  const auto runs = voiced_runs(frames_with(100, {{10, 20}, {23, 30}, {35, 50}}), 0.5, 0.01);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NEAR(runs[0].first, 0.10, 1e-9);
  EXPECT_NEAR(runs[0].second, 0.30, 1e-9);
  EXPECT_NEAR(runs[1].first, 0.35, 1e-9);
  EXPECT_TRUE(voiced_runs(std::vector<double>(50, 0.2), 0.5, 0.01).empty());
}

struct RefineCase {
  const char* name;
  std::vector<double> rms;
  std::vector<TokenWord> words;
  std::vector<std::pair<double, double>> times;  // expected (s, e)
};

TEST(WhisperWords, RefinesOnsetsAndEnds) {
  // Connected speech: one run over both words, the quietest frame between them at frame 28.
  std::vector<double> connected(60, 1.0);
  for (int k = 25; k <= 45; ++k) connected[static_cast<std::size_t>(k)] = 0.9;
  connected[28] = 0.6;
  connected[33] = 0.7;

  const std::vector<RefineCase> cases = {
      {"onsets snap to run starts, ends to run ends", frames_with(150, {{50, 90}, {102, 140}}),
       {{"one", 0.30, 0.62, 0.80, 0.9}, {"two", 0.85, 1.15, 1.38, 0.5}},
       {{0.5, 0.9}, {1.02, 1.4}}},
      {"a word without DTW time is searched up to lo + 0.05", frames_with(150, {{55, 90}}),
       {{"hi", 0.52, 0.52, 0.9, 1.0}},
       {{0.55, 0.9}}},
      {"a DTW time before the offset is swapped", frames_with(150, {{50, 90}}),
       {{"hey", 0.62, 0.40, 0.9, 1.0}},
       {{0.5, 0.9}}},
      {"connected speech takes the quietest frame, window by truncation", connected,
       {{"a", 0.0, 0.05, 0.2, 1.0}, {"b", 0.29, 0.40, 0.5, 1.0}},
       {{0.0, 0.28}, {0.28, 0.6}}},
      {"the last word ends within 0.6 s of its whisper end", frames_with(400, {{50, 390}}),
       {{"long", 0.45, 0.55, 1.0, 1.0}},
       {{0.5, 1.6}}},
      {"no sound at all: onsets from whisper, at least 0.08 s long", std::vector<double>(100, 0.0),
       {{"x", 0.2, 0.2, 0.21, 1.0}, {"y", 0.22, 0.22, 0.3, 1.0}},
       {{0.2, 0.28}, {0.28, 0.36}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json got = refine(c.words, c.rms, 0.5, 0.01);
    ASSERT_EQ(got.size(), c.times.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i]["w"], c.words[i].w);
      EXPECT_DOUBLE_EQ(got[i]["s"].get<double>(), c.times[i].first) << i;
      EXPECT_DOUBLE_EQ(got[i]["e"].get<double>(), c.times[i].second) << i;
      EXPECT_GT(got[i]["e"].get<double>(), got[i]["s"].get<double>());
    }
  }
  EXPECT_EQ(refine({{"p", 0, 0, 0.1, 0.12345}}, {0.0}, 1.0, 0.01)[0]["p"], 0.123);
  EXPECT_EQ(refine({}, {0.0}, 1.0, 0.01), Json::array());
}

TEST(WhisperWords, LateWordStartMovesOntoTheToneBurst) {
  testing::TempDir dir;
  const auto wav = dir / "burst.wav";
  testing::write_sound(wav, 32000, 16000, 1, {{0.60, 0.50}});
  const Envelope env = envelope(wav);
  EXPECT_EQ(env.rms.size(), 200u);
  EXPECT_DOUBLE_EQ(env.hop, 0.01);
  const auto runs = voiced_runs(env.rms, env.thr, env.hop);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NEAR(runs[0].first, 0.60, 1e-9);
  EXPECT_NEAR(runs[0].second, 1.10, 1e-9);

  // Two channels are averaged; a last hop cut short counts for nothing.
  const auto stereo = dir / "stereo.wav";
  testing::write_sound(stereo, 32050, 16000, 2, {{0.60, 0.50}});
  const Envelope both = envelope(stereo);
  EXPECT_EQ(both.rms, env.rms);
  EXPECT_EQ(both.thr, env.thr);

  // Whisper put the word's start 100 ms late and its DTW time later still.
  const Json words = refine({{"Tone.", 0.70, 0.85, 1.05, 0.97}}, env.rms, env.thr, env.hop);
  EXPECT_EQ(words, J(R"([{"w": "Tone.", "s": 0.6, "e": 1.1, "p": 0.97}])"));
}

TEST(WhisperWords, EnvelopeOfTooShortOrUnreadableFiles) {
  testing::TempDir dir;
  const auto wav = dir / "short.wav";
  testing::write_sound(wav, 80);
  const Envelope env = envelope(wav);
  EXPECT_EQ(env.rms, std::vector<double>{0.0});
  EXPECT_EQ(env.thr, 1.0);
  EXPECT_THROW(envelope(dir.write("bad.wav", "not a sound file")), base::RuntimeError);
  EXPECT_THROW(envelope(dir / "missing.wav"), base::RuntimeError);
}

}  // namespace
}  // namespace kestrio::providers::transcription::whisper_cpp
