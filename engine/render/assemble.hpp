#pragma once
// Joins the rendered segments of a video track into one picture track without audio, exactly the
// pieces' frames less their crossfade overlaps. Lists without crossfades are copied losslessly in
// one concat pass; lists with crossfades are drawn with `xfade`, at most GROUP pieces (6 on a small
// machine or while memory is tight) per filter graph, and the group files joined the same way.
// Every join is cached in the work folder under a key of its inputs.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "render/ffrun.hpp"

namespace kestrio::render::assemble {

// One input of a join: a segment or an earlier join, its exact frame count, and how many frames it
// overlaps the piece before it (0: a plain cut) with which crossfade style.
struct Piece {
  std::filesystem::path path;
  int frames = 0;
  int fade_in = 0;
  std::string style = "dissolve";
};

inline constexpr int GROUP = 16;

// The xfade transition of a crossfade style ("fade" for a style the table lacks).
std::string xfade_name(const std::string& style);
// The picture length of a list: every piece's frames less every fade but the first piece's.
int total_frames(const std::vector<Piece>& pieces);
// Pieces per crossfade pass, asked afresh each time.
int group_size();
// 20 hex digits over the frame rate and each piece's file name, frames, fade and style.
std::string key(const std::vector<Piece>& pieces, int fps);
// The (start, end) index pairs of the crossfade groups, ends exclusive, boundaries on plain cuts
// where the window holds one.
std::vector<std::pair<std::size_t, std::size_t>> spans(const std::vector<Piece>& pieces, std::size_t group);

// The joined picture track of `pieces` in `work`; a cached join is returned at once. `run` carries
// progress and cancel to every FFmpeg pass. Throws ValueError "nothing to assemble" for no pieces.
std::filesystem::path assemble(const std::vector<Piece>& pieces, const std::filesystem::path& work, int fps,
                               const ffrun::RunOptions& run = {});

// The two ways of joining, each writing `out`.
void concat_copy(const std::vector<Piece>& pieces, const std::filesystem::path& out, int fps,
                 const ffrun::RunOptions& run = {});
void xfade_group(const std::vector<Piece>& pieces, const std::filesystem::path& out, int fps,
                 const ffrun::RunOptions& run = {});
// The filter graph of a crossfade pass and its frame count.
std::pair<std::string, int> xfade_graph(const std::vector<Piece>& pieces, int fps);

}  // namespace kestrio::render::assemble
