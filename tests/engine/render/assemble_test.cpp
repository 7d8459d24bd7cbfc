#include "render/assemble.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "base/regex.hpp"
#include "core/memguard.hpp"
#include "render/segments.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::render::assemble {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

int frames_in(const fs::path& file) {
  const std::string err = ffrun::capture({"-i", file.string(), "-map", "0:v", "-f", "null", "-"});
  const auto counts = base::Regex(R"(frame=\s*(\d+))").find_all(err);
  return counts.empty() ? -1 : std::stoi(*counts.back().group(1));
}

TEST(Assemble, CrossfadeGraphAndGroupBoundaries) {
  const std::vector<Piece> abc = {{"A.mp4", 90}, {"B.mp4", 60, 15, "dip"}, {"C.mp4", 45}};
  const auto [graph, frames] = xfade_graph(abc, 30);
  EXPECT_EQ(graph,
            "[0:v]settb=1/30,setpts=N/(30*TB)[n0];[1:v]settb=1/30,setpts=N/(30*TB)[n1];[2:v]settb=1/30,setpts=N/(30*TB)"
            "[n2];[n0][n1]xfade=transition=fadeblack:duration=0.500000:offset=2.500000,settb=1/30,setpts=N/(30*TB)[x1];"
            "[x1][n2]concat=n=2:v=1:a=0,settb=1/30,setpts=N/(30*TB)[x2];[x2]settb=1/30,setpts=N/(30*TB),format=yuv420p[v]");
  EXPECT_EQ(frames, 180);
  EXPECT_EQ(total_frames(abc), 180);
  EXPECT_EQ(xfade_name("wipe"), "fade");

  std::vector<Piece> forty(40, Piece{"p.mp4", 30, 5});
  forty[12].fade_in = 0;
  forty[30].fade_in = 0;
  EXPECT_EQ(spans(forty, 16), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 12}, {12, 28}, {28, 40}}));
  // A cut right after the window's start is never a boundary; a window of fades is used whole.
  std::vector<Piece> fades(20, Piece{"p.mp4", 30, 5});
  fades[1].fade_in = 0;
  EXPECT_EQ(spans(fades, 16), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 16}, {16, 20}}));

  std::vector<Piece> changed = abc;
  changed[0].style = "flash";
  EXPECT_NE(key(changed, 30), key(abc, 30));
  {
    ScopedEnv small("PRAMBLE_SMALL_MACHINE", "1");
    EXPECT_EQ(group_size(), 6);
  }
  {
    ScopedEnv big("PRAMBLE_SMALL_MACHINE", "0");
    ScopedEnv memory("PRAMBLE_MEMORY_AVAILABLE", std::nullopt);
    EXPECT_TRUE(group_size() == GROUP || core::memguard::pressure() != "ok");
  }
  TempDir dir;
  EXPECT_THROW(assemble({}, dir.path(), 30), base::ValueError);
  EXPECT_EQ(assemble({{"/x/seg.mp4", 10}}, dir.path(), 30), fs::path("/x/seg.mp4"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Assemble, JoinsExactFramesAndFindsItsJoinsAgain) {
  TempDir dir;
  const fs::path work = dir / "work with 'quote";
  fs::create_directories(work);
  const Canvas c{160, 90, 25};
  std::vector<fs::path> segs;
  const char* colours[] = {"red", "green", "blue", "white", "black", "yellow", "gray", "orange"};
  for (int i = 0; i < 8; ++i) {
    VideoItem v;
    v.kind = "color";
    v.color = colours[i];
    v.start = 0;
    v.end = 1.0 + 0.04 * i;
    segs.push_back(segments::render(v, c, "", work));
  }
  auto piece = [&](int i, int fade) { return Piece{segs[i], segments::frame_span(0, 1.0 + 0.04 * i, 25), fade, "dip"}; };

  // Plain cuts: one lossless join; a crossfade list drawn in groups of 6 on a small machine.
  const std::vector<Piece> cuts = {piece(0, 0), piece(1, 0), piece(2, 0)};
  const fs::path joined = assemble(cuts, work, 25);
  EXPECT_EQ(frames_in(joined), total_frames(cuts));
  ScopedEnv small("PRAMBLE_SMALL_MACHINE", "1");
  std::vector<Piece> faded;
  for (int i = 0; i < 8; ++i) faded.push_back(piece(i, i == 0 ? 0 : (i == 4 ? 0 : 5)));
  int reports = 0;
  ffrun::RunOptions run;
  run.on_progress = [&](double) { ++reports; };
  const fs::path long_join = assemble(faded, work, 25, run);
  EXPECT_EQ(frames_in(long_join), total_frames(faded));
  EXPECT_GT(reports, 0);
  reports = 0;
  EXPECT_EQ(assemble(faded, work, 25, run), long_join);
  EXPECT_EQ(reports, 0) << "every group and the final join come from the cache";
  for (const auto& e : fs::directory_iterator(work)) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace kestrio::render::assemble
