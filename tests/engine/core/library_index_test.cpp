#include "core/library.hpp"

#include "base/cancel.hpp"
#include "base/hashing.hpp"
#include "base/sqlite.hpp"
#include "core/cuts.hpp"
#include "core/storage.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kestrio::core::library {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::TempDir;

// ---- Cut picking ----

TEST(CutsPick, PeaksAboveThresholdKeepTheirSpacing) {
  const struct {
    std::vector<double> d;
    double threshold;
    int fps;
    std::vector<double> want;
  } cases[] = {
      // Frame 5 is too close to 2, frame 9 too close to 8, frame 11 is last.
      {{0.0, 0.05, 0.62, 0.30, 0.02, 0.50, 0.10, 0.03, 0.90, 0.90, 0.04, 0.47}, 0.45, 10, {0.2, 0.8}},
      {{0.0, 1.0}, 0.45, 10, {}},                       // fewer than three samples
      {{0.0, 1.0, 0.0}, 0.45, 10, {0.1}},               // the second sample can be a cut
      {{0.0, 1.0, 0.0}, 2.5, 10, {}},                   // a threshold above 2 finds nothing
      {{0.0, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.0}, 0.45, 10, {0.1, 0.7}},  // a plateau: one per 0.6 s
      {{0.0, 0.9, 0.0, 0.9, 0.0}, 0.45, 2, {0.5, 1.5}},  // spacing of 1 frame at 2 fps
  };
  for (const auto& c : cases) EXPECT_EQ(cuts::detail::pick(c.d, c.threshold, c.fps), c.want);
}

TEST(CutsPick, HistogramSumsToOneAndChangeIsL1) {
  std::vector<std::uint8_t> red(cuts::FRAME_BYTES, 0), blue(cuts::FRAME_BYTES, 0);
  for (std::size_t i = 0; i < cuts::FRAME_BYTES; i += 3) {
    red[i] = 255;
    blue[i + 2] = 200;
  }
  const auto hr = cuts::detail::hist(red.data());
  const auto hb = cuts::detail::hist(blue.data());
  EXPECT_FLOAT_EQ(hr[7 * 64], 1.0f);
  EXPECT_FLOAT_EQ(hb[6], 1.0f);
  EXPECT_DOUBLE_EQ(cuts::detail::change(hr, hb), 2.0);
  EXPECT_DOUBLE_EQ(cuts::detail::change(hr, hr), 0.0);
}

TEST(LibraryHalf, RoundTripsAndRounds) {
  const std::vector<float> exact = {0.0f, 1.0f, -0.5f, 0.099975586f, 65504.0f, 6.1035156e-05f, 5.9604645e-08f};
  EXPECT_EQ(from_halves(to_halves(exact.data(), exact.size()).data(), exact.size()), exact);
  const std::vector<float> rounded = {1.0f, 1.0f + 1.0f / 2048, 1e6f};  // a tie rounds to even
  EXPECT_EQ(to_halves(rounded.data(), rounded.size()), (std::vector<std::uint16_t>{0x3c00, 0x3c00, 0x7c00}));
  const float near = 0.0441f;
  EXPECT_NEAR(from_halves(to_halves(&near, 1).data(), 1)[0], near, 1e-4);
}

// ---- Uploads ----

class LibraryUpload : public ::testing::Test {
 protected:
  TempDir tmp_;
  Library lib_{tmp_ / "media"};
};

TEST_F(LibraryUpload, CopyIsNamedByContentAndCleanedName) {
  const std::string data = "not really a video";
  const std::string id = lib_.import_bytes("../../clip?.mp4", data, true);
  const fs::path want = tmp_ / "media" / "uploads" / (base::sha1_hex(data).substr(0, 10) + "_clip_.mp4");
  EXPECT_TRUE(fs::is_regular_file(want));
  EXPECT_EQ(lib_.get(id)->at("path"), want.string());
  EXPECT_EQ(lib_.get(id)->at("status"), "pending");
  // Same bytes and name: one file, one id; another name: a second item.
  EXPECT_EQ(lib_.import_bytes("clip?.mp4", data, true), id);
  EXPECT_NE(lib_.import_bytes("other.mp4", data, true), id);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_ / "media" / "uploads"), fs::directory_iterator()), 2);
}

TEST_F(LibraryUpload, RefusesWhatIsNoPictureOrVideo) {
  for (const char* name : {"song.mp3", "", "notes.txt", "///"}) {
    try {
      lib_.import_bytes(name, "x", true);
      ADD_FAILURE() << name;
    } catch (const base::ValueError& e) {
      EXPECT_STREQ(e.what(), "That isn't a picture or video file Kestrio can use.");
    }
  }
  EXPECT_THROW(lib_.import_bytes("a.mp4", "x", false), RightsRequired);
  EXPECT_FALSE(fs::exists(tmp_ / "media" / "uploads" / (base::sha1_hex("x").substr(0, 10) + "_a.mp4")));
}

TEST_F(LibraryUpload, StalePartFileIsOverwritten) {
  const std::string data = "picture bytes";
  const fs::path dir = tmp_ / "media" / "uploads";
  fs::create_directories(dir);
  const fs::path final = dir / (base::sha1_hex(data).substr(0, 10) + "_p.png");
  std::ofstream(final.string() + ".part") << "leftover from a crash, much longer than the data";
  lib_.import_bytes("p.png", data, true);
  std::ifstream in(final);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data);
  EXPECT_FALSE(fs::exists(final.string() + ".part"));
}

TEST_F(LibraryUpload, ImportFileReadsFirstThenChecksRights) {
  const auto src = tmp_.write("holiday.jpg", "jpeg bytes");
  // What can't be read is the customer's to mend, in a sentence that names the file.
  for (const fs::path& bad : {tmp_ / "gone.jpg", tmp_.path()}) {
    try {
      lib_.import_file(bad.string(), false);
      ADD_FAILURE() << bad << " was imported";
    } catch (const base::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Couldn't read " + bad.filename().string() +
                                           ". Check that the file is still there and that Kestrio may open it.");
    }
  }
  EXPECT_THROW(lib_.import_file(src.string(), false), RightsRequired);
  const std::string id = lib_.import_file(src.string(), true);
  const auto stored = lib_.get(id)->at("path").get<std::string>();
  EXPECT_THAT(stored, ::testing::EndsWith("_holiday.jpg"));
  // Stored under the same name an upload of the same bytes gets, and only once.
  EXPECT_EQ(lib_.import_bytes("holiday.jpg", "jpeg bytes", true), id);
  EXPECT_EQ(testing::read_file(stored), "jpeg bytes");
}

// ---- Indexing with stand-in media tools and picture model ----

class LibraryIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    set_media_tools({.probe = [this](const std::string& path) {
                       if (probe_error) throw base::RuntimeError("Can't read media file " + path + ": bad");
                       return facts;
                     },
                     .run = [this](const std::vector<std::string>& args) {
                       runs.push_back(args);
                       std::ofstream(args.back()) << "jpeg";
                     }});
  }
  void TearDown() override {
    set_media_tools({});
    set_embedder({});
  }
  void with_model() {
    set_embedder({.ready = [] { return true; },
                  .embed_images = [](const std::vector<std::string>& paths) {
                    return std::vector<float>(paths.size() * VECTOR_DIM, 0.0441f);
                  },
                  .embed_video = [this](const std::string&, double every) {
                    everies.push_back(every);
                    FrameVectors fv;
                    for (int i = 0; i < 3; ++i) fv.times.push_back(static_cast<float>((i + 0.5) * every));
                    fv.values.assign(3 * VECTOR_DIM, 0.0441f);
                    return fv;
                  },
                  .embed_text = [](const std::string&) { return std::vector<float>(VECTOR_DIM, 0.0441f); }});
  }
  std::string add(const std::string& name) {
    return lib_.import_paths({tmp_.write(name, "bytes").string()}, true).at(0);
  }
  long frames(const std::string& mid) {
    return lib_.db().execute("SELECT COUNT(*) FROM frames WHERE media_id=?", {mid}).fetchone()->operator[](0).as_int();
  }

  TempDir tmp_;
  Library lib_{tmp_ / "media"};
  ProbeFacts facts{10.0, 640, 360, true};
  bool probe_error = false;
  std::vector<std::vector<std::string>> runs;
  std::vector<double> everies;
};

TEST_F(LibraryIndex, VideoGetsProbeThumbShotsAndTranscript) {
  const std::string mid = add("a.mp4");
  int heard = 0;
  const Json r = lib_.index(mid, [&](const std::string&) {
    ++heard;
    return Json{{"words", Json::array({{{"w", "Hello,"}, {"s", 0.5}, {"e", 0.9}}})}, {"language", "en"}};
  }, std::vector<double>{0.1, 4.2, 4.23, 9.8});
  EXPECT_EQ(r["status"], "ready");
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(r["duration"], 10.0);
  EXPECT_EQ(r["width"], 640);
  EXPECT_EQ(r["has_audio"], true);
  EXPECT_EQ(r["shots_v"], SHOTS_VERSION);
  EXPECT_EQ(r["shots"], Json::parse("[[0.0, 4.2], [4.23, 10.0]]"));
  EXPECT_EQ(r["language"], "en");
  EXPECT_EQ(r["transcript"][0]["w"], "Hello,");
  EXPECT_EQ(heard, 1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-ss", "1.00", "-i", (tmp_ / "a.mp4").string(), "-frames:v", "1",
                                                "-vf", "scale=480:-2", "-q:v", "4",
                                                (tmp_ / "media" / "thumbs" / (mid + ".jpg")).string()}));
  EXPECT_EQ(r["thumb"], (tmp_ / "media" / "thumbs" / (mid + ".jpg")).string());
  // Without the picture model: ready, but uncaptured until the model is there.
  EXPECT_EQ(frames(mid), 0);
  ASSERT_EQ(lib_.uncaptured().size(), 1u);
  EXPECT_FALSE(lib_.capture(lib_.uncaptured()[0]));
  with_model();
  EXPECT_TRUE(lib_.capture(lib_.uncaptured()[0]));
  EXPECT_EQ(frames(mid), 3);
  EXPECT_TRUE(lib_.uncaptured().empty());
  // Indexing again without a transcription keeps the words.
  EXPECT_EQ(lib_.index(mid, {}, std::vector<double>{5.0})["transcript"][0]["w"], "Hello,");
}

TEST_F(LibraryIndex, PictureAndAudioTakeOnlyWhatFitsThem) {
  with_model();
  facts = {0.04, 64, 64, false};
  const std::string pic = add("p.png");
  const Json rp = lib_.index(pic, [](const std::string&) -> Json { throw base::RuntimeError("not called"); },
                             std::vector<double>{1.0});
  EXPECT_EQ(rp["status"], "ready");
  EXPECT_EQ(rp["shots"], nullptr);
  EXPECT_EQ(runs.at(0).at(0), "-i");  // no seek for a picture
  auto row = lib_.db().execute("SELECT t, length(vec) FROM frames WHERE media_id=?", {pic}).fetchall();
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0].as_real(), 0.0);
  EXPECT_EQ(row[0][1].as_int(), 1024);

  facts = {0.9, 0, 0, true};  // too short to transcribe
  const Json short_audio = lib_.index(add("s.wav"), [](const std::string&) -> Json { throw base::RuntimeError("no"); });
  EXPECT_EQ(short_audio["status"], "ready");
  EXPECT_EQ(short_audio["thumb"], nullptr);
  EXPECT_EQ(runs.size(), 1u);

  facts = {1200, 1920, 1080, false};
  lib_.index(add("long.mov"), {}, std::vector<double>{100});
  EXPECT_EQ(everies.back(), 2.0);
}

TEST_F(LibraryIndex, FailuresBecomeErrorAndKeepEarlierColumns) {
  const std::string mid = add("a.mp4");
  lib_.index(mid, {}, std::vector<double>{5.0});
  const std::string long_message(700, 'x');
  const Json r = lib_.index(mid, [&](const std::string&) -> Json { throw base::RuntimeError(long_message); },
                            std::vector<double>{2.0});
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["error"].get<std::string>().size(), 500u);
  EXPECT_EQ(r["shots"], Json::parse("[[0.0, 5.0], [5.0, 10.0]]"));

  probe_error = true;
  EXPECT_THAT(lib_.index(mid, {}, std::vector<double>{2.0})["error"].get<std::string>(),
              ::testing::StartsWith("Can't read media file "));

  EXPECT_THROW(lib_.index("000000000000"), base::KeyError);
  fs::remove(tmp_ / "a.mp4");
  const Json gone = lib_.index(mid);
  EXPECT_EQ(gone["status"], "missing");
  EXPECT_EQ(gone["duration"], 10.0);
}

TEST_F(LibraryIndex, PendingRunCountsEveryItemAndStopsWhenCancelled) {
  facts = {2.0, 0, 0, false};
  for (const char* n : {"a.wav", "b.wav", "c.wav"}) add(n);
  base::CancelToken stop;
  stop.cancel();
  EXPECT_EQ(lib_.index_pending({}, {}, &stop), 0);
  std::vector<std::string> seen;
  probe_error = true;
  EXPECT_EQ(lib_.index_pending({}, [&](const Json& r) { seen.push_back(r["status"]); }), 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"error", "error", "error"}));
  EXPECT_EQ(lib_.index_pending(), 0);
}

TEST_F(LibraryIndex, InterruptedItemsGoBackToPending) {
  const std::string mid = add("a.wav");
  lib_.db().execute("UPDATE media SET status='indexing' WHERE id=?", {mid});
  EXPECT_EQ(lib_.requeue_interrupted(), 1);
  EXPECT_EQ(lib_.get(mid)->at("status"), "pending");
}

TEST_F(LibraryIndex, WithoutMediaToolsTheItemFails) {
  set_media_tools({});
  const Json r = lib_.index(add("a.wav"));
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["error"], "Media tools are not available.");
}

// ---- Transcript search ----

class LibrarySearch : public ::testing::Test {
 protected:
  std::string item(const std::string& name, const std::vector<std::string>& words, const std::string& status = "ready",
                   double added = 0) {
    const std::string mid = lib_.import_paths({tmp_.write(name, "x").string()}, true).at(0);
    Json t = Json::array();
    for (std::size_t i = 0; i < words.size(); ++i) t.push_back({{"w", words[i]}, {"s", static_cast<double>(i)}});
    lib_.db().execute("UPDATE media SET status=?, transcript=?, added=? WHERE id=?",
                      {status, base::json_text(t), added, mid});
    return mid;
  }
  TempDir tmp_;
  Library lib_{tmp_ / "media"};
};

TEST_F(LibrarySearch, FindsWordsWithinOneWindow) {
  const std::string a = item("a.mp4", {"we", "crossed", "the", "Golden", "gate,", "bridge", "at", "dawn"});
  const std::string b = item("b.mp4", {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
                                       "eleven"}, "ready", 1);
  item("c.mp4", {"golden", "gate"}, "error", 2);
  item("d.mp4", {"golden", "x", "x", "x", "x", "x", "gate"}, "ready", 3);  // farther than 6 words apart

  auto hits = lib_.search_transcripts("GOLDEN Gate");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0], (Json{{"media_id", a}, {"start", 0.0}, {"text", "we crossed the golden gate bridge"}}));

  hits = lib_.search_transcripts("eleven");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["media_id"], b);
  EXPECT_EQ(hits[0]["start"], 6.0);
  EXPECT_EQ(hits[0]["text"], "seven eight nine ten eleven");

  EXPECT_TRUE(lib_.search_transcripts("to be or TV").empty());
}

TEST_F(LibrarySearch, NewestItemsFirstUpToTheLimit) {
  const std::string old = item("old.mp4", {"sunset", "beach"}, "ready", 1);
  const std::string mid = item("mid.mp4", {"sunset"}, "ready", 2);
  const std::string fresh = item("new.mp4", {"Sunset!"}, "ready", 3);
  auto hits = lib_.search_transcripts("sunset", 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["media_id"], fresh);
  EXPECT_EQ(hits[1]["media_id"], mid);
  EXPECT_EQ(lib_.search_transcripts("sunset beach").at(0)["media_id"], old);
  EXPECT_TRUE(lib_.search_transcripts("don't").empty());  // "don" is no transcript word
}

// ---- Shot refresh ----

TEST_F(LibraryIndex, RedoShotsLeavesNonVideosAlone) {
  EXPECT_FALSE(lib_.redo_shots("000000000000"));
  const std::string pic = add("p.png");
  lib_.db().execute("UPDATE media SET status='ready' WHERE id=?", {pic});
  EXPECT_FALSE(lib_.redo_shots(pic));
  const std::string vid = add("v.mp4");
  lib_.db().execute("UPDATE media SET status='ready' WHERE id=?", {vid});
  ASSERT_EQ(lib_.stale_shots().size(), 1u);
  fs::remove(tmp_ / "v.mp4");
  EXPECT_FALSE(lib_.redo_shots(vid));
  EXPECT_TRUE(lib_.stale_shots().empty());
  EXPECT_EQ(lib_.get(vid)->at("shots_v"), nullptr);
}



// ---- Best window ----

TEST(LibraryWindow, WindowsStayInsideShotsOnTheirOwnGrid) {
  // One frame every 0.5 s from 0 to 30 s; the score peaks at 18 s.
  std::vector<float> times, scores;
  for (int i = 0; i <= 60; ++i) {
    times.push_back(static_cast<float>(i * 0.5));
    scores.push_back(static_cast<float>(1.0 - std::fabs(i * 0.5 - 18.0) / 30.0));
  }
  const struct {
    Shots shots;
    double length;
    double start, end;
  } cases[] = {
      {{{10.0, 20.0}}, 5, 15.0, 20.0},  // the last start 15.0 passes by the tolerance
      {{{10.0, 20.3}}, 5, 15.0, 20.0},  // the last 0.3 s is never in a window
      {{{10.0, 13.0}}, 5, 10.0, 13.0},  // a short shot is one whole window
      {{{10.0, 11.0}}, 1, 10.0, 11.0},  // length 1: the shot just fits, one window
      // Too short a shot: the best frame (18 s) lies in no shot, so its moment starts at 0.
      {{{10.0, 10.8}}, 1, 0.0, 1.0},
  };
  for (const auto& c : cases) {
    const Window w = best_window(times, scores, c.shots, 30.0, c.length);
    EXPECT_EQ(w.start, c.start) << c.shots[0][1];
    EXPECT_EQ(w.end, c.end) << c.shots[0][1];
    EXPECT_GT(w.score, 0.0);
  }
  const Window pic = best_window(times, scores, {{0, 30}}, 30.0, 5, "image");
  EXPECT_EQ(pic, (Window{0.0, 5.0, 1.0}));
  EXPECT_EQ(best_window({}, {}, {{0, 30}}, 30.0, 5), (Window{0.0, 5.0, -1.0}));
}

TEST(LibraryWindow, FurtherMomentsKeepTheirDistanceAndStrength) {
  std::vector<float> times, scores;
  for (int i = 0; i < 130; ++i) {
    times.push_back(static_cast<float>(i));
    scores.push_back(i >= 60 && i < 66 ? 1.0f : (i < 30 ? 0.9f : 0.2f));
  }
  const Shots shots = {{0, 30}, {30, 45}, {45, 100}, {100, 130}};
  const auto ws = best_windows(times, scores, shots, 130.0, 5, "video", 4);
  ASSERT_EQ(ws.size(), 2u);  // [0, 30] qualifies; [100, 130] scores far below 0.85 x the first
  EXPECT_EQ(ws[0].start, 59.5);  // ties go to the earlier start
  EXPECT_EQ(ws[1].start, 0.0);
  EXPECT_EQ(best_windows(times, scores, shots, 130.0, 5, "image", 4).size(), 1u);
}

// ---- Visual search ----

std::vector<float> axis(std::size_t i) {
  std::vector<float> v(VECTOR_DIM, 0.0f);
  v[i] = 1.0f;
  return v;
}

class LibraryVisual : public ::testing::Test {
 protected:
  void SetUp() override {
    set_media_tools({.probe = [this](const std::string& path) {
                       return path.ends_with(".png") ? ProbeFacts{0.04, 64, 64, false} : ProbeFacts{150, 64, 64, false};
                     },
                     .run = [](const std::vector<std::string>& args) { std::ofstream(args.back()) << "jpeg"; }});
    // Pictures show axis 0; a video whose name holds "harbour" shows axis 1 only after 100 s.
    set_embedder({.ready = [] { return true; },
                  .embed_images = [](const std::vector<std::string>&) { return axis(0); },
                  .embed_video =
                      [](const std::string&, double every) {
                        FrameVectors fv;
                        for (int i = 0; i < 150; ++i) {
                          fv.times.push_back(static_cast<float>((i + 0.5) * every));
                          const auto v = axis(i >= 100 ? 1 : 2);
                          fv.values.insert(fv.values.end(), v.begin(), v.end());
                        }
                        return fv;
                      },
                  .embed_text = [this](const std::string&) { return query; }});
  }
  void TearDown() override {
    set_media_tools({});
    set_embedder({});
  }
  std::string add(const std::string& name) {
    const std::string mid = lib_.import_paths({tmp_.write(name, "x").string()}, true).at(0);
    lib_.index(mid, {}, std::vector<double>{100.0});
    return mid;
  }
  TempDir tmp_;
  Library lib_{tmp_ / "media"};
  std::vector<float> query = axis(1);
};

TEST_F(LibraryVisual, FindsTheMatchingStretchInsideItsShot) {
  const std::string vid = add("Beaches_2019/harbour.mp4");
  add("other.png");
  lib_.save_shot_tags(vid, {{100.0, 150.0, Json{{"usable", true}}}}, 1);
  const auto hits = lib_.search_visual("harbour lights", 5, 5.0, 0.265);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["media_id"], vid);
  EXPECT_GE(hits[0]["start"].get<double>(), 100.0);
  EXPECT_NEAR(hits[0]["score"].get<double>(), 1.05, 1e-3);  // the name bonus of "harbour"
  EXPECT_EQ(hits[0]["shot"], (Json{{"usable", true}}));

  // Rejected tagged shots are never offered; an unplugged file is skipped.
  lib_.save_shot_tags(vid, {{100.0, 150.0, Json{{"watermark", true}}}}, 1);
  EXPECT_TRUE(lib_.search_visual("harbour", 5, 5.0, 0.265).empty());
  query = axis(0);
  EXPECT_EQ(lib_.search_visual("anything", 5).at(0)["end"], 5.0);
  fs::remove(tmp_ / "other.png");
  EXPECT_TRUE(lib_.search_visual("anything", 5, 5.0, 0.265).empty());
}

TEST_F(LibraryVisual, MatrixIsRebuiltOnlyWhenFramesChange) {
  add("a.png");
  const auto first = lib_.frame_matrix();
  EXPECT_EQ(lib_.frame_matrix(), first);
  add("b.png");
  const auto second = lib_.frame_matrix();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->ids.size(), 2u);
  EXPECT_EQ(second->ends.back(), 2);
}

TEST_F(LibraryVisual, NameBonusCountsDistinctiveWordsOnce) {
  const std::string beach = lib_.import_paths({tmp_.write("Beaches_2019/x.png", "x").string()}, true).at(0);
  const std::string plain = lib_.import_paths({tmp_.write("mybeach.png", "x").string()}, true).at(0);
  lib_.tag(beach, "Sunset over Crete");
  const auto bonus = lib_.name_bonus("beach sunset crete", {beach, plain});
  ASSERT_TRUE(bonus);
  EXPECT_FLOAT_EQ((*bonus)[0], 0.1f);
  EXPECT_FLOAT_EQ((*bonus)[1], 0.0f);
  EXPECT_FALSE(lib_.name_bonus("the car on the road", {beach, plain}));
}

TEST_F(LibraryVisual, SpanScoreLooksOnlyInsideTheSpan) {
  const std::string vid = add("v.mp4");
  const auto in = lib_.span_score(vid, 100.0, 110.0, axis(1));
  ASSERT_TRUE(in);
  EXPECT_NEAR(in->first, 1.0, 1e-6);
  EXPECT_NEAR(in->second, 100.5, 1e-6);
  EXPECT_NEAR(lib_.span_score(vid, 10.0, 20.0, axis(1))->first, 0.0, 1e-6);
  EXPECT_FALSE(lib_.span_score(vid, 200.0, 210.0, axis(1)));
  EXPECT_FALSE(lib_.span_score("000000000000", 0, 10, axis(1)));
}

// ---- Watch folders, moves and relinking ----

class LibraryFolders : public ::testing::Test {
 protected:
  TempDir tmp_;
  testing::ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  testing::ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
};

TEST_F(LibraryFolders, OnlyTheAppsOwnLibraryMarksFoldersAndListsThem) {
  tmp_.write("clips/a.mp4", "a");
  tmp_.write("other/b.mp4", "b");
  Library own;
  const Json r = own.add_folder((tmp_ / "clips").string(), true);
  EXPECT_EQ(r["added"], 1);
  EXPECT_TRUE(fs::exists(tmp_ / "clips" / storage::MARKER));
  own.add_folder((tmp_ / "clips").string(), true);
  EXPECT_EQ(storage::settings()["clip_folders"],
            Json::array({{{"id", r["id"]}, {"path", (tmp_ / "clips").string()}}}));

  Library elsewhere(tmp_ / "lib2");
  elsewhere.add_folder((tmp_ / "other").string(), true);
  EXPECT_FALSE(fs::exists(tmp_ / "other" / storage::MARKER));
  EXPECT_EQ(storage::settings()["clip_folders"].size(), 1u);

  own.remove_folder(r["id"]);
  EXPECT_TRUE(own.folders().empty());
  EXPECT_EQ(own.list().size(), 1u);
}

TEST_F(LibraryFolders, MovedFolderKeepsIdsAndLaterScansFindItsFiles) {
  Library lib(tmp_ / "lib");
  const fs::path old_dir = tmp_ / "Old_Clips";
  tmp_.write("Old_Clips/sub/b.mov", "bb");
  tmp_.write("OldXClips/c.mov", "cc");   // differs only where the old path has "_"
  tmp_.write("old_clips/d.mov", "dd");   // differs only by letter case
  const Json folder = lib.add_folder(old_dir.string(), true);
  lib.import_paths({(tmp_ / "OldXClips/c.mov").string(), (tmp_ / "old_clips/d.mov").string()}, true);
  const std::string b = media_id(old_dir / "sub/b.mov");
  lib.db().execute("UPDATE media SET status='ready' WHERE id=?", {b});

  fs::rename(old_dir, tmp_ / "New");
  EXPECT_EQ(lib.scan_folders()["missing"], 0);  // the drive is away: skipped
  EXPECT_EQ(lib.move_folder(old_dir.string() + "/", (tmp_ / "New").string()), 1);
  EXPECT_EQ(lib.get(b)->at("path"), (tmp_ / "New/sub/b.mov").string());
  EXPECT_EQ(lib.get(media_id(tmp_ / "OldXClips/c.mov"))->at("path"), (tmp_ / "OldXClips/c.mov").string());
  EXPECT_EQ(lib.get(media_id(tmp_ / "old_clips/d.mov"))->at("path"), (tmp_ / "old_clips/d.mov").string());
  EXPECT_EQ(lib.folders()[0]["path"], (tmp_ / "New").string());

  // A changed file in the moved folder updates the item under its kept id.
  tmp_.write("New/sub/b.mov", "changed");
  const Json counts = lib.scan_folders();
  EXPECT_EQ(counts["changed"], 1);
  EXPECT_EQ(counts["added"], 0);
  EXPECT_EQ(lib.get(b)->at("status"), "pending");
  EXPECT_EQ(lib.import_paths({(tmp_ / "New/sub/b.mov").string()}, true), std::vector<std::string>{b});
  EXPECT_EQ(lib.list().size(), 3u);
  (void)folder;
}

TEST_F(LibraryFolders, RelinkCarriesTagsFramesAndChannelRows) {
  Library lib(tmp_ / "lib");
  const std::string mid = lib.import_paths({tmp_.write("a.mp4", "12345").string()}, true).at(0);
  lib.db().execute("UPDATE media SET status='missing', thumb='t.jpg' WHERE id=?", {mid});
  lib.db().execute("INSERT INTO frames(media_id,t,vec) VALUES(?,0,x'00')", {mid});
  lib.save_shot_tags(mid, {{0, 2, Json{{"usable", true}}}}, 1);
  lib.tag(mid, "Harbour");
  lib.load_for_channel("travel", {mid});

  EXPECT_THROW(lib.relink(mid, tmp_.write("a.png", "x").string()), base::ValueError);
  EXPECT_THROW(lib.relink("000000000000", (tmp_ / "a.mp4").string()), base::KeyError);
  const std::string moved = lib.relink(mid, tmp_.write("b.mp4", "54321").string());
  EXPECT_EQ(moved, media_id(tmp_ / "b.mp4"));
  EXPECT_FALSE(lib.get(mid));
  EXPECT_EQ(lib.get(moved)->at("status"), "ready");  // same size, indexed before
  EXPECT_EQ(lib.shot_tags(moved).size(), 1u);
  EXPECT_EQ(lib.subjects_of(moved), std::vector<std::string>{"Harbour"});
  EXPECT_TRUE(lib.channel_ids("travel").contains(moved));
  EXPECT_EQ(lib.db().execute("SELECT COUNT(*) FROM frames WHERE media_id=?", {moved}).fetchone()->operator[](0).as_int(), 1);

  EXPECT_EQ(lib.get(lib.relink(moved, tmp_.write("c.mp4", "longer file").string()))->at("status"), "pending");
}

}  // namespace
}  // namespace kestrio::core::library
