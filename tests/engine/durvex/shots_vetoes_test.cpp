#include "durvex/shots_vetoes.hpp"

#include <gtest/gtest.h>

#include "durvex/shot_cards.hpp"
#include "engine/durvex/shots_fixture.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::build {
namespace {

using test::FakeMatcher;

// An option named `id` of `kind` with a verdict level ("" for none).
Json opt(const std::string& id, const std::string& kind, const std::string& level = "", const std::string& extra = "") {
  Json o{{"source", extra == "page" ? "source_page" : "pexels"}, {"asset_id", id}, {"kind", kind}};
  if (!level.empty()) o["match"] = Json{{"level", level}, {"reason", extra == "general" ? "General footage of it" : "ok"}};
  if (extra == "broll") o["broll"] = true;
  return o;
}

std::vector<std::string> ids(const std::vector<Json>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(text_of(o, "asset_id"));
  return out;
}

TEST(MovingFirst, TheBestClipLeadsTheLinesStills) {
  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<Json> options;
    Ids want;
  };
  for (const auto& c : std::vector<Case>{
           {"no clip", {opt("a", "image", "exact"), opt("b", "image")}, {"a", "b"}},
           {"only a page clip", {opt("a", "image"), opt("p", "video", "exact", "page")}, {"a", "p"}},
           {"a clip leads already", {opt("v", "video"), opt("a", "image")}, {"v", "a"}},
           {"exact still, close clip", {opt("a", "image", "exact"), opt("v", "video", "close"), opt("b", "image")},
            {"a", "v", "b"}},
           {"exact still, two stills, close clip",
            {opt("a", "image", "exact"), opt("b", "image"), opt("c", "image"), opt("v", "video", "close")},
            {"a", "v", "b", "c"}},
           {"close stills, exact clip",
            {opt("a", "image", "close"), opt("b", "image"), opt("v", "video", "exact")}, {"v", "a", "b"}},
           {"exact still, unchecked clip", {opt("a", "image", "exact"), opt("v", "video")}, {"a", "v"}},
           {"general clip behind a close still", {opt("a", "image", "close"), opt("v", "video", "close", "broll")},
            {"a", "v"}},
           {"lower-case general is not general", {opt("a", "image", "close"), [] {
                                                     Json v = opt("v", "video", "close");
                                                     v["match"]["reason"] = "general footage";
                                                     return v;
                                                   }()},
            {"v", "a"}},
           {"page still leads", {opt("p", "image", "", "page"), opt("b", "image"), opt("c", "image"), opt("v", "video")},
            {"p", "v", "b", "c"}},
           {"page still, general clip",
            {opt("p", "image", "", "page"), opt("b", "image"), opt("c", "image"), opt("v", "video", "close", "general")},
            {"p", "b", "v", "c"}},
           {"page still, general clip alone", {opt("p", "image", "", "page"), opt("v", "video", "", "broll")}, {"p", "v"}},
       }) {
    EXPECT_EQ(ids(moving_first(c.options)), c.want) << c.name;
  }
}

matcher::Pick line(std::vector<Json> options, const std::string& text = "a line") {
  matcher::Pick p;
  p.candidate = options.front();
  p.alternates.assign(options.begin() + 1, options.end());
  p.text = text;
  return p;
}

TEST(Vetoes, UnwantedFootageIsOutOfEveryLineUntilTheChannelAllowsIt) {
  FakeMatcher m;
  m.unwanted_words = {"typewriter"};
  Json typewriter = opt("t", "image", "exact");
  typewriter["title"] = "old typewriter";
  Json already_wrong = opt("w", "image", "wrong");
  already_wrong["title"] = "typewriter";
  std::vector<matcher::Pick> picks{line({typewriter, already_wrong}), line({typewriter}), line({typewriter})};
  picks[2].pinned = {typewriter};
  EXPECT_EQ(unwanted_anywhere(m, picks), 2);
  EXPECT_EQ(picks[0].candidate["match"]["level"], "wrong");
  EXPECT_EQ(picks[0].candidate["match"]["unwanted"], "exact");
  EXPECT_EQ(picks[0].alternates[0]["match"]["level"], "wrong");
  EXPECT_FALSE(picks[0].alternates[0]["match"].contains("unwanted"));
  EXPECT_EQ(picks[2].candidate["match"]["level"], "exact");  // pinned
  EXPECT_EQ(unwanted_anywhere(m, picks), 0);
  m.unwanted_words.clear();
  EXPECT_EQ(unwanted_anywhere(m, picks), 0);
  EXPECT_EQ(picks[0].candidate["match"], (Json{{"level", "exact"}, {"reason", "ok"}}));
}

TEST(Vetoes, OneChildVerdictPutsTheFootageOutOfEveryLine) {
  FakeMatcher m;
  Json said_child = opt("kid", "image", "wrong");
  said_child["match"]["reason"] = "shows a child playing";
  Json same = opt("kid", "image", "exact");
  same["match"]["reason"] = "no child visible";
  Json flagged_before = opt("old", "image", "close");
  m.flags = {"pexels:old"};
  std::vector<matcher::Pick> picks{line({said_child}), line({same, flagged_before}), line({opt("fine", "image", "exact")})};
  picks[2].pinned = {};
  EXPECT_EQ(no_kids_anywhere(m, picks), 2);
  EXPECT_EQ(picks[0].candidate["match"]["reason"], "shows a child playing");  // already wrong: kept
  EXPECT_EQ(picks[1].candidate["match"], (Json{{"level", "wrong"}, {"reason", "shows a child (no children in hard scenes)"}}));
  EXPECT_EQ(picks[1].alternates[0]["match"]["level"], "wrong");
  EXPECT_EQ(picks[2].candidate["match"]["level"], "exact");
  EXPECT_EQ(m.flags, (std::set<std::string>{"pexels:kid", "pexels:old"}));
  EXPECT_EQ(no_kids_anywhere(m, picks), 0);
}

TEST(Frames, ThreeGrabsOfTheStretchAreMadeOnceAndKept) {
  testing::TempDir dir;
  const auto video = (dir / "v.mp4").string();
  testing::make_test_video(video, 6.0, 320, 180, 25, false);
  const auto out = dir / "cache" / "frames";
  const auto first = frames(video, 1.0, 4.0, out);
  ASSERT_EQ(first.size(), 3u);
  const std::string tag = detail::frame_tag(video, 1.0, 4.0);
  EXPECT_EQ(first[0], (out / ("f_" + tag + "_0.jpg")).string());
  const auto when = std::filesystem::last_write_time(first[1]);
  EXPECT_EQ(frames(video, 1.0, 4.0, out), first);
  EXPECT_EQ(std::filesystem::last_write_time(first[1]), when);
  // Past the end of the video FFmpeg writes nothing: those frames are left out.
  EXPECT_EQ(frames(video, 3.0, 4.0, out).size(), 2u);
  EXPECT_THROW(frames((dir / "missing.mp4").string(), 0.0, 2.0, out), render::ffrun::RenderError);
}

TEST(InColour, PreviewsOnDiskOnlyAndInsideThePreviewFolders) {
  testing::TempDir dir;
  const auto colour = (dir / "previews" / "c.png").string();
  const auto grey = (dir / "previews" / "g.png").string();
  const auto outside = (dir / "elsewhere.png").string();
  std::filesystem::create_directories(dir / "previews");
  testing::make_media(colour, {"-f", "lavfi", "-i", "smptebars=size=320x180", "-frames:v", "1"});
  testing::make_media(grey, {"-f", "lavfi", "-i", "smptebars=size=320x180", "-vf", "format=gray", "-frames:v", "1"});
  testing::make_media(outside, {"-f", "lavfi", "-i", "smptebars=size=320x180", "-frames:v", "1"});
  FakeMatcher m;
  m.preview_roots = {dir / "previews"};
  EXPECT_TRUE(in_colour(m, Json{{"cached_preview", colour}}));
  EXPECT_FALSE(in_colour(m, Json{{"cached_preview", grey}}));
  EXPECT_TRUE(in_colour(m, Json{{"preview_url", colour}}));
  EXPECT_FALSE(in_colour(m, Json{{"preview_url", outside}}));  // not read: outside the preview folders
  EXPECT_FALSE(in_colour(m, Json{{"preview_url", "https://example.com/c.png"}}));
  EXPECT_FALSE(in_colour(m, Json{{"preview_url", (dir / "previews" / "none.png").string()}}));
}

}  // namespace
}  // namespace kestrio::durvex::build
