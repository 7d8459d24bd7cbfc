#include "render/captions.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::render::captions {
namespace {

using testing::TempDir;

CaptionItem item(double start, double end, std::vector<Word> words) {
  CaptionItem c;
  c.start = start;
  c.end = end;
  c.words = std::move(words);
  return c;
}

// Words of one space-separated text, `gap` seconds apart, each `len` long, from `t`.
std::vector<Word> spaced(const std::string& text, double t = 0, double len = 0.2, double gap = 0.05) {
  std::vector<Word> out;
  for (const auto& w : base::split_whitespace(text)) {
    out.push_back({w, t, t + len});
    t += len + gap;
  }
  return out;
}

std::vector<std::string> events(const std::string& ass) {
  std::vector<std::string> out;
  for (const auto& line : base::split(ass, "\n"))
    if (line.rfind("Dialogue:", 0) == 0) out.push_back(line);
  return out;
}

std::string texts(const std::vector<std::vector<Word>>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += "[";
    for (std::size_t i = 0; i < l.size(); ++i) out += (i ? " " : "") + l[i].w;
    out += "]";
  }
  return out;
}

TEST(AssText, ColoursTimesAndEscapes) {
  EXPECT_EQ(ass_color("#FFE600"), "&H0000E6FF");
  EXPECT_EQ(ass_color("ffe600"), "&H0000E6FF");
  EXPECT_EQ(ass_color("#000000", "30"), "&H30000000");
  for (const char* bad : {"#FFF", "#12345"}) {
    try {
      ass_color(bad);
      ADD_FAILURE() << bad;
    } catch (const base::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("bad color '") + bad + "'");
    }
  }
  EXPECT_EQ(ass_time(3725.456), "1:02:05.46");
  EXPECT_EQ(ass_time(-1), "0:00:00.00");
  EXPECT_EQ(ass_time(59.999), "0:01:00.00");
  EXPECT_EQ(ass_escape("A{b}\\c\nd"), "A(b)c\\Nd");
  EXPECT_EQ(srt_time(3725.4567), "01:02:05,457");
  EXPECT_EQ(srt_time(-1), "00:00:00,000");
  EXPECT_EQ(srt_time(360000), "100:00:00,000");
}

TEST(AssFile, WorkedExampleAndStyleLines) {
  TempDir dir;
  const auto path = dir / "captions_out.ass";
  OverlayItem over;
  over.text = "Day one";
  over.start = 0.5;
  over.end = 2.5;
  over.align = "bottom";
  const auto caps = {item(0, 3, {{"One", 0.0, 0.3}, {"small", 0.35, 0.7}, {"step.", 0.75, 1.2}, {"Then", 2.1, 2.4},
                                 {"home", 2.45, 2.9}})};
  ASSERT_TRUE(build_ass(path, Canvas{}, CaptionStyle{}, caps, {over}));
  const std::string ass = testing::read_file(path);
  EXPECT_NE(ass.find("\nStyle: Cap,Arial Black,64,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,6,2,2,"
                     "96,96,90,1\nStyle: Over,Arial Black,56,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,-1,0,0,0,100,100,"
                     "0,0,3,14,0,8,120,120,90,1\n"),
            std::string::npos);
  const std::vector<std::string> want = {
      "Dialogue: 2,0:00:00.50,0:00:02.50,Over,,0,0,211,,{\\an2}Day one",
      "Dialogue: 0,0:00:00.00,0:00:00.35,Cap,,0,0,0,,{\\c&H0000E6FF\\fscx108\\fscy108}ONE{\\r} SMALL STEP.",
      "Dialogue: 0,0:00:00.35,0:00:00.75,Cap,,0,0,0,,ONE {\\c&H0000E6FF\\fscx108\\fscy108}SMALL{\\r} STEP.",
      "Dialogue: 0,0:00:00.75,0:00:01.60,Cap,,0,0,0,,ONE SMALL {\\c&H0000E6FF\\fscx108\\fscy108}STEP.{\\r}",
      "Dialogue: 0,0:00:02.10,0:00:02.45,Cap,,0,0,0,,{\\c&H0000E6FF\\fscx108\\fscy108}THEN{\\r} HOME",
      "Dialogue: 0,0:00:02.45,0:00:03.30,Cap,,0,0,0,,THEN {\\c&H0000E6FF\\fscx108\\fscy108}HOME{\\r}"};
  EXPECT_EQ(events(ass), want);
  EXPECT_EQ(ass.back(), '\n');

  // A portrait canvas, a boxed top caption style.
  CaptionStyle boxed;
  boxed.box = true;
  boxed.position = "top";
  ASSERT_FALSE(build_ass(path, Canvas{1080, 1920, 30}, boxed, {}, {}));
  const std::string portrait = testing::read_file(path);
  EXPECT_NE(portrait.find("&H30000000,&H80000000,-1,0,0,0,100,100,0,0,3,12,0,8,54,54,230,1"), std::string::npos);
  EXPECT_NE(portrait.find(",3,14,0,8,67,67,160,1"), std::string::npos);
}

TEST(AssFile, EmptyDisabledAndLiftedOverlays) {
  TempDir dir;
  const auto path = dir / "c.ass";
  CaptionStyle off;
  off.enabled = false;
  ASSERT_FALSE(build_ass(path, Canvas{}, off, {item(0, 3, spaced("a b"))}, {}));
  EXPECT_EQ(base::split(testing::read_file(path), "\n").size(), 16u) << "15 lines and the final line feed";

  OverlayItem low;
  low.text = "x";
  low.start = 0;
  low.end = 1;
  low.align = "bottom";
  OverlayItem kept = low;
  kept.margin = 300;
  OverlayItem top = low;
  top.align = "top";
  top.font = "Inter";
  top.size = 40;
  top.color = "#112233";
  top.background = "#445566";
  ASSERT_TRUE(build_ass(path, Canvas{}, off, {item(0, 3, spaced("a b"))}, {low}));
  EXPECT_NE(testing::read_file(path).find(",Over,,0,0,0,,"), std::string::npos) << "disabled captions lift nothing";

  ASSERT_TRUE(build_ass(path, Canvas{}, CaptionStyle{}, {item(0, 3, spaced("a b"))}, {low, kept, top}));
  const auto ev = events(testing::read_file(path));
  EXPECT_NE(ev[0].find(",Over,,0,0,211,,"), std::string::npos);
  EXPECT_NE(ev[1].find(",Over,,0,0,300,,"), std::string::npos);
  EXPECT_NE(ev[2].find(",Over,,0,0,0,,{\\an8\\fnInter\\fs40\\c&H00332211\\3c&H00665544\\4c&H00665544}x"), std::string::npos);

  OverlayItem bad = low;
  bad.color = "#12";
  EXPECT_THROW(build_ass(dir / "bad.ass", Canvas{}, CaptionStyle{}, {}, {bad}), base::ValueError);
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.ass")) << "nothing written on failure";
}

TEST(AssChunks, PausesPunctuationAndBlankWords) {
  EXPECT_EQ(texts(chunk_words(spaced("a b, c d e f"), 3)), "[a b,][c d e][f]");
  EXPECT_EQ(texts(chunk_words(spaced("a b c"), 1)), "[a][b][c]");
  std::vector<Word> paused = {{"a", 0, 0.2}, {"b", 0.7, 0.9}, {"c", 1.7, 1.9}};
  EXPECT_EQ(texts(chunk_words(paused, 5)), "[a b][c]");
  const auto words = all_words({item(0, 1, {{"b", 0.5, 0.6}, {" ", 0.1, 0.2}, {"x", 0.3, 0.3}}), item(0, 1, {{"a", 0.1, 0.2}})});
  EXPECT_EQ(texts({words}), "[a b]");
}

TEST(Srt, PhraseLines) {
  struct Case {
    std::vector<Word> words;
    int max_words;
    const char* want;
  };
  std::vector<Word> moon = spaced("one two three four five six seven Moon,");
  for (const Word& w : spaced("we went home", moon.back().e + 1.0)) moon.push_back(w);
  std::vector<Word> eleven = spaced("a b c d e f g h i");
  for (const Word& w : spaced("j k", eleven.back().e + 1.0)) eleven.push_back(w);
  std::vector<Word> far;
  for (int i = 0; i < 7; ++i) far.push_back({"w" + std::to_string(i), i * 1.0, i * 1.0 + 0.2});
  const Case cases[] = {
      {spaced("a b c d e f g h i j k l"), 7, "[a b c d e f g][h i j k l]"},
      {moon, 7, "[one two three four five six seven Moon,][we went home]"},
      {eleven, 7, "[a b c d e f g h i][j k]"},
      {spaced("Wait. No. Stop it now please."), 7, "[Wait.][No.][Stop it now please.]"},
      {spaced("one two three four five six seven"), 1, "[one two three][four five six][seven]"},
      {far, 1, "[w0][w1][w2][w3][w4][w5][w6]"},
  };
  for (const Case& c : cases) EXPECT_EQ(texts(srt_lines(c.words, c.max_words)), c.want);
}

TEST(Srt, FileWithOffsetAndEmptyTrack) {
  TempDir dir;
  const auto path = dir / "out.srt";
  const auto caps = {item(0, 3, {{"It", 0.0, 0.2}, {"rained.", 0.25, 0.6}, {"So", 1.0, 1.2}, {"we", 1.25, 1.4},
                                 {"stayed", 1.45, 1.8}, {"in.", 1.85, 2.2}})};
  ASSERT_TRUE(build_srt(path, caps, 7, 2.0));
  EXPECT_EQ(testing::read_file(path),
            "1\n00:00:02,000 --> 00:00:02,900\nIt rained.\n\n2\n00:00:03,000 --> 00:00:04,500\nSo we stayed in.\n");
  // The next line's start cuts a cue short.
  ASSERT_TRUE(build_srt(path, {item(0, 3, {{"Hi.", 0, 0.5}, {"There", 0.6, 0.8}})}));
  EXPECT_EQ(testing::read_file(path), "1\n00:00:00,000 --> 00:00:00,600\nHi.\n\n2\n00:00:00,600 --> 00:00:01,100\nThere\n");
  EXPECT_FALSE(build_srt(path, {}));
  EXPECT_EQ(testing::read_file(path), "");
}

}  // namespace
}  // namespace kestrio::render::captions
