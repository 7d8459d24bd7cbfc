#include "durvex/build.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/record.hpp"
#include "core/project.hpp"
#include "durvex/build_settings.hpp"
#include "support/refusal.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::build {
namespace {

using testing::refusal;
using testing::TempDir;

// ---- Options and records ----

TEST(BuildOptionsRecord, DefaultsMatchTheBuildPage) {
  const BuildOptions o = BuildOptions::from(Json::object());
  const Json d = o.dump();
  EXPECT_EQ(d.size(), 25u);
  EXPECT_EQ(d, BuildOptions{}.dump());
  EXPECT_EQ(d.begin().key(), "aspect");  // stored in field order
  EXPECT_EQ(d["aspect"], "16:9");
  EXPECT_EQ(d["height"], 1080);
  EXPECT_EQ(d["fps"], 30);
  EXPECT_EQ(d["encode"], "best");
  EXPECT_TRUE(d["music"].is_null());
  EXPECT_EQ(d["max_shot"], MAX_SHOT);
  EXPECT_EQ(d["accuracy"], "standard");
  EXPECT_EQ(d["page_links"], Json::array());
  EXPECT_EQ(d["text_amount"], "some");
  EXPECT_EQ(d["sound_effects"], "auto");
  EXPECT_TRUE(o.given.empty());
  EXPECT_EQ(BuildOptions::from(nullptr).dump(), d);
}

TEST(BuildOptionsRecord, RefusesBadValuesByFieldAndDropsUnknownKeys) {
  struct Case {
    Json fields;
    std::string names;  // a word the refusal must contain, or "" when accepted
  } cases[] = {
      {{{"aspect", "4:3"}}, "aspect"},
      {{{"accuracy", "exact"}}, "accuracy"},
      {{{"sound_effects", "loud"}}, "sound_effects"},
      {{{"text_amount", "none"}}, "text_amount"},
      {{{"captions", "yes"}}, "captions"},
      {{{"height", "tall"}}, "height"},
      {{{"height", 1080.5}}, "height"},
      {{{"page_links", "https://a.example"}}, "page_links"},
      {{{"aspect", "9:16"}, {"colour", "red"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    const std::string said = refusal([&] { BuildOptions::from(c.fields); });
    if (c.names.empty()) {
      EXPECT_EQ(said, "(accepted)");
    } else {
      EXPECT_NE(said.find(c.names), std::string::npos) << said;
    }
  }
  const BuildOptions o = BuildOptions::from({{"aspect", "9:16"}, {"colour", "red"}});
  EXPECT_EQ(o.given, (std::set<std::string>{"aspect"}));
  EXPECT_FALSE(o.dump().contains("colour"));
  EXPECT_THROW(BuildOptions::from({{"aspect", "4:3"}}), base::ValueError);
}

TEST(BuildOptionsRecord, WholeNumbersAsTextAndCleanedLinks) {
  const BuildOptions o = BuildOptions::from(
      {{"height", "720"}, {"fps", " 60 "},
       {"page_links", {"https://a.example/x", "ftp://b.example", "https://a.example/x", " http://c.example "}}});
  EXPECT_EQ(o.height, 720);
  EXPECT_EQ(o.fps, 60);
  EXPECT_EQ(o.page_links, (std::vector<std::string>{"https://a.example/x", "http://c.example"}));
  // Every record gets its own list.
  BuildOptions a = BuildOptions::from(Json::object());
  const BuildOptions b = BuildOptions::from(Json::object());
  a.page_links.push_back("https://x.example");
  EXPECT_TRUE(b.page_links.empty());
}

TEST(BuildOptionsRecord, GivenFieldsRequestOverSavedAndTheSavedForm) {
  EXPECT_TRUE(BuildOptions::from({{"max_shot", 7.0}}).was_given("max_shot"));
  EXPECT_FALSE(BuildOptions::from({{"aspect", "1:1"}}).was_given("max_shot"));

  const BuildOptions o = BuildOptions::over({{"aspect", "9:16"}, {"captions", false}}, {{"captions", true}});
  EXPECT_EQ(o.aspect, "9:16");
  EXPECT_TRUE(o.captions);
  EXPECT_EQ(BuildOptions::over(nullptr, {{"fps", 24}}).fps, 24);

  const Json saved = BuildOptions::from({{"refind", true}, {"allow_over_cap", true}, {"encode", "fast"}}).saved();
  EXPECT_EQ(saved.size(), 23u);
  EXPECT_FALSE(saved.contains("refind"));
  EXPECT_FALSE(saved.contains("allow_over_cap"));
  EXPECT_EQ(saved["encode"], "fast");
  EXPECT_EQ(BuildOptions::from(saved).encode, "fast");  // the saved form reads back
}

TEST(BuildErrorKind, IsAnExpectedFailureWithTheCustomersSentence) {
  const BuildError e("Approve the script before building.");
  EXPECT_TRUE(e.expected());
  EXPECT_STREQ(e.kind(), "BuildError");
  EXPECT_EQ(e.sentence(), "Approve the script before building.");
  Voiced first;
  first.path = "a.wav";
  Voiced second;
  second.path = "b.wav";
  first.words.push_back({"hi", 0.0, 0.3});
  EXPECT_TRUE(second.words.empty());
  EXPECT_EQ(second.start, 0.0);
}

TEST(BuildProgressFold, WeighsStagesAndLetsTheLatestFractionWin) {
  double sum = 0;
  for (const auto& [key, weight] : WEIGHTS) sum += weight;
  EXPECT_DOUBLE_EQ(sum, 1.0);

  std::vector<std::pair<std::string, double>> seen;
  BuildProgress prog([&](const std::string& stage, double f) { seen.emplace_back(stage, f); });
  prog("voice", 1.0);
  EXPECT_EQ(prog("captions", 0.5), 0.24);
  EXPECT_EQ(prog("voice", 0.0), 0.04);  // the backup voice starts the narration again
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, double>>{{"voice", 0.2}, {"captions", 0.24}, {"voice", 0.04}}));
  prog("voice", 1.0);
  prog("captions", 1.0);
  EXPECT_EQ(prog("footage", 1.0), 0.55);
  EXPECT_EQ(prog("render", 1.0), 1.0);
  EXPECT_THROW(prog("music", 0.5), std::invalid_argument);
  EXPECT_EQ(BuildProgress()("footage", 0.5), 0.135);  // no callback: the fraction alone
}

// ---- Settings ----

TEST(BuildSettings, TablesAndPatterns) {
  EXPECT_EQ(CARD_TO_PHOTO_CAP, 3);
  const auto seg = SEG.find("clip_12.5+6.mp4");
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->group(1), "12.5");
  EXPECT_EQ(seg->group(2), "6");
  EXPECT_FALSE(SEG.search("clip.mp4"));
  for (const char* y : {"1969", "2024", "1800", "2099"}) EXPECT_TRUE(YEAR.search(y)) << y;
  for (const char* y : {"1799", "2100", "19690", "x1969"}) EXPECT_FALSE(YEAR.search(y)) << y;
  EXPECT_EQ(COUNTS, (std::map<std::string, int, std::less<>>{
                        {"three", 3}, {"four", 4}, {"five", 5}, {"six", 6}, {"seven", 7}}));
  EXPECT_TRUE(MADE_OF.search("The FILLING is sweet"));
  EXPECT_EQ(PLAIN_TAGS.size(), 34u);
  EXPECT_EQ(STOP_WORDS.size(), 37u);
  EXPECT_EQ(OWN_SKIP.size(), 18u);
  EXPECT_EQ(CARD_STARTERS.size(), 25u);
  EXPECT_EQ(SETTING_WORDS.size(), 12u);
}

// ---- Pacing, rhythm and moves ----

TEST(VideoPacing, WorkedSeeds) {
  struct Case {
    std::uint64_t seed;
    double gap, stop, chapter;
  } cases[] = {
      {0, 0.112, 0.138, 0.478},
      {1, 0.144, 0.207, 0.504},
      {5, 0.085, 0.326, 0.322},
      {4294967295u, 0.108, 0.212, 0.518},  // seed * 31 + 7 passes 2^32: two seed words
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const Pacing p = pacing(c.seed);
    EXPECT_EQ(p.gap, c.gap);
    EXPECT_EQ(p.stop, c.stop);
    EXPECT_EQ(p.chapter, c.chapter);
  }
}

TEST(VideoRhythm, WorkedSeeds) {
  const Rhythm r0 = rhythm(0);
  EXPECT_EQ(r0.style, "dip");
  EXPECT_EQ(r0.fade, 0.94);
  EXPECT_EQ(r0.moves, (std::vector<Move>{
                          {{"start_zoom", 1.0}, {"end_zoom", 1.205}, {"start_y", 0.507}, {"end_y", 0.393}},
                          {{"start_zoom", 1.137}, {"end_zoom", 1.137}, {"start_x", 0.409}, {"end_x", 0.591}},
                          {{"start_zoom", 1.171}, {"end_zoom", 1.0}},
                          {{"start_zoom", 1.0}, {"end_zoom", 1.171}},
                          {{"start_zoom", 1.137}, {"end_zoom", 1.137}, {"start_x", 0.591}, {"end_x", 0.409}},
                      }));
  const Rhythm r1 = rhythm(1);
  EXPECT_EQ(r1.style, "dissolve");
  EXPECT_EQ(r1.fade, 0.65);
  EXPECT_EQ(r1.moves, (std::vector<Move>{
                          {{"start_zoom", 1.142}, {"end_zoom", 1.142}, {"start_x", 0.595}, {"end_x", 0.405}},
                          {{"start_zoom", 1.177}, {"end_zoom", 1.0}},
                          {{"start_zoom", 1.0}, {"end_zoom", 1.213}, {"start_y", 0.509}, {"end_y", 0.391}},
                          {{"start_zoom", 1.142}, {"end_zoom", 1.142}, {"start_x", 0.405}, {"end_x", 0.595}},
                          {{"start_zoom", 1.0}, {"end_zoom", 1.177}},
                      }));
  const Rhythm r5 = rhythm(5);
  EXPECT_EQ(r5.style, "dip");
  EXPECT_EQ(r5.fade, 0.85);
}

TEST(VideoRhythm, SameSeedSameValuesOnAnyThread) {
  const Rhythm here = rhythm(123456789);
  const Pacing pace_here = pacing(123456789);
  std::vector<std::thread> threads;
  std::vector<int> same(4, 0);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      bool ok = true;
      for (int n = 0; n < 50; ++n) {
        const Rhythm r = rhythm(123456789);
        const Pacing p = pacing(123456789);
        ok = ok && r.style == here.style && r.fade == here.fade && r.moves == here.moves &&
             p.gap == pace_here.gap && p.stop == pace_here.stop && p.chapter == pace_here.chapter;
      }
      same[static_cast<std::size_t>(i)] = ok ? 1 : 0;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(same, (std::vector<int>{1, 1, 1, 1}));
}

TEST(KenBurnsMove, SizedToTheHold) {
  struct Case {
    Move preset;
    double seconds;
    Move expected;
  } cases[] = {
      {{{"start_zoom", 1.0}, {"end_zoom", 1.15}}, 3, {{"start_zoom", 1.0}, {"end_zoom", 1.15}}},
      {{{"start_zoom", 1.0}, {"end_zoom", 1.15}}, 8, {{"start_zoom", 1.0}, {"end_zoom", 1.3}}},
      {{{"start_zoom", 1.0}, {"end_zoom", 1.15}}, 12, {{"start_zoom", 1.0}, {"end_zoom", 1.375}}},
      {{{"start_zoom", 1.0}, {"end_zoom", 1.15}}, -1, {{"start_zoom", 1.0}, {"end_zoom", 1.15}}},
      {DETAIL_MOVE, 6, {{"start_zoom", 1.33}, {"end_zoom", 1.54}}},
      {{{"start_zoom", 1.12}, {"end_zoom", 1.12}, {"start_x", 0.42}, {"end_x", 0.58}},
       6,
       {{"start_zoom", 1.18}, {"end_zoom", 1.18}, {"start_x", 0.42}, {"end_x", 0.58}}},
      {{{"start_x", 0.42}, {"end_x", 0.58}},
       6,
       {{"start_zoom", 1.0}, {"end_zoom", 1.0}, {"start_x", 0.42}, {"end_x", 0.58}}},
  };
  for (const Case& c : cases) {
    const Move before = c.preset;
    EXPECT_EQ(kb_move(c.preset, c.seconds), c.expected) << c.seconds;
    EXPECT_EQ(c.preset, before);
  }
}

TEST(ProjectSeed, FromTheIdOrElseTheFolder) {
  TempDir tmp;
  const auto project = core::project::Project::create(tmp / "p", "Demo", "durvex");
  Json d = project.load();
  d["id"] = "abc";
  project.save(d);
  EXPECT_EQ(project_seed(project), 2845392438u);  // SHA-1 of "abc" begins a9993e36
  EXPECT_EQ(project_seed(project), 2845392438u);

  const auto folder_seed = project_seed([&] {
    Json other = Json::object();
    other["id"] = project.dir().string();
    project.save(other);
    return project;
  }());
  for (const Json& empty : {Json(nullptr), Json(""), Json(0), Json(false)}) {
    d["id"] = empty;
    project.save(d);
    EXPECT_EQ(project_seed(project), folder_seed) << empty.dump();
  }
  d.erase("id");
  project.save(d);
  EXPECT_EQ(project_seed(project), folder_seed);

  // An unreadable record is not replaced by the folder.
  std::filesystem::remove(project.dir() / "project.json");
  EXPECT_THROW(project_seed(project), base::Error);
}

// ---- Canvas and caption layout ----

TEST(CanvasAndCaptions, WorkedFormats) {
  struct Case {
    std::string aspect;
    int height;
    int width_out, height_out;
    int size, words, margin, outline;
  } cases[] = {
      {"16:9", 1080, 1920, 1080, 64, 3, 90, 6},
      {"9:16", 1080, 1080, 1920, 84, 2, 518, 6},
      {"1:1", 1080, 1080, 1080, 66, 3, 130, 6},
      {"16:9", 1081, 1920, 1080, 64, 3, 90, 6},
      {"16:9", 480, 852, 480, 28, 3, 40, 3},
      {"16:9", 1000, 1776, 1000, 59, 3, 83, 6},
      {"16:9", 450, 800, 450, 27, 3, 38, 2},
      {"16:9", 16, 28, 16, 1, 3, 1, 2},
      {"16:9", 720, 1280, 720, 43, 3, 60, 4},
      {"9:16", 720, 720, 1280, 56, 2, 346, 4},
      {"1:1", 720, 720, 720, 44, 3, 86, 4},
      {"16:9", 1440, 2560, 1440, 85, 3, 120, 8},
      {"9:16", 1440, 1440, 2560, 112, 2, 691, 8},
      {"1:1", 1440, 1440, 1440, 88, 3, 173, 8},
      {"16:9", 2160, 3840, 2160, 128, 3, 180, 12},
      {"9:16", 2160, 2160, 3840, 168, 2, 1037, 12},
      {"1:1", 2160, 2160, 2160, 132, 3, 259, 12},
      {"16:9", 4321, 7680, 4320, 256, 3, 360, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aspect + " at " + std::to_string(c.height));
    BuildOptions o;
    o.aspect = c.aspect;
    o.height = c.height;
    const render::Canvas cv = canvas(o);
    EXPECT_EQ(cv.width, c.width_out);
    EXPECT_EQ(cv.height, c.height_out);
    EXPECT_EQ(cv.fps, 30);
    render::CaptionStyle st;
    st.font = "Kept";
    caption_layout(o, st);
    EXPECT_EQ(st.size, c.size);
    EXPECT_EQ(st.words_per_chunk, c.words);
    EXPECT_EQ(st.margin, c.margin);
    EXPECT_EQ(st.outline, c.outline);
    EXPECT_EQ(st.font, "Kept");
  }
}

TEST(CanvasAndCaptions, WordsPerChunkAndRefusals) {
  BuildOptions o;
  render::CaptionStyle st;
  st.words_per_chunk = 4;
  o.aspect = "1:1";
  caption_layout(o, st);
  EXPECT_EQ(st.words_per_chunk, 4);
  st.words_per_chunk = 5;
  o.aspect = "9:16";
  caption_layout(o, st);
  EXPECT_EQ(st.words_per_chunk, 2);

  for (const char* aspect : {"16:9", "9:16"}) {
    o.aspect = aspect;
    o.height = 4322;
    render::CaptionStyle untouched;
    untouched.size = 11;
    EXPECT_THROW(caption_layout(o, untouched), base::RecordError) << aspect;
    EXPECT_EQ(untouched.size, 11);
  }
  o.aspect = "1:1";
  EXPECT_EQ(canvas(o).width, 4322);
  o.aspect = "4:3";
  EXPECT_THROW(canvas(o), base::KeyError);
  o.aspect = "16:9";
  o.height = 1080;
  o.fps = 0;
  EXPECT_THROW(canvas(o), base::RecordError);
}

}  // namespace
}  // namespace kestrio::durvex::build
