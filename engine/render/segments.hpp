#pragma once
// One normalized intermediate clip per item of a timeline's video track: picture only, H.264 with
// no B-frames, yuv420p, square pixels, the canvas's size and frame rate, and exactly the item's
// frame count, so every piece of a picture track joins without being encoded again.
//
// This half decides what FFmpeg is asked to do for a colour, a still picture or a clip: the shared
// encoder settings, the frame count of an item, the framing of a picture into the frame (cover,
// contain or contained over a blurred copy), the zoom-and-pan move, and the white-backed copy of a
// picture with see-through parts (which would otherwise play as black).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "render/ffrun.hpp"
#include "render/timeline.hpp"

namespace kestrio::render::segments {

// The largest whole factor a picture with a zoom-and-pan move is framed above the canvas size,
// and the largest side such a picture may have.
inline constexpr int KB_UPSCALE = 3;
inline constexpr int KB_MAX_DIM = 8192;

// The encoder arguments every intermediate shares. Throws the environment's MissingTool when no
// H.264 encoder works here.
std::vector<std::string> intermediate();

// max(1, round(end * fps) - round(start * fps)), halves to even: pieces that meet tile exactly.
int frame_span(double start, double end, int fps);

// One filter chain framing the picture of `label_in` into w x h by `fit` ("cover", "contain",
// anything else: contained over a blurred, darkened cover copy), ending in `label_out`.
std::string fit(int w, int h, const std::string& fit, const std::string& label_in, const std::string& label_out);

// One zoompan chain for the item's motion over n frames; `per_frame` for a moving source.
std::string kenburns(const VideoItem& item, const Canvas& c, int n, const std::string& label_in,
                     const std::string& label_out, bool per_frame);

// FFmpeg's arguments (no program, no global options, `out` last) that render a colour, image or
// video item. `src` is the resolved source (unused for a colour); `src_info` the source's media
// information, read for its duration.
std::vector<std::string> build_command(const VideoItem& item, const Canvas& c, const std::string& src,
                                       const std::string& out,
                                       const std::optional<ffrun::MediaInfo>& src_info = std::nullopt);

// The file FFmpeg should read for a picture: `src` itself, or "<src>.white.png", a copy blended onto
// white, for a PNG, WebP, GIF or TIFF with see-through parts (a GIF always, at its first frame).
// Never fails on a file problem: any error gives `src` back.
std::string opaque(const std::string& src);

// ---- The cache and the entry ----

// The plain segment key: 20 hex digits over everything that changes an ordinary item's pixels.
// Reads the source file's status; a source that can't be read fails with the system's file error.
std::string cache_key(const VideoItem& item, const Canvas& c, const std::string& src);
// The graphic segment key: "g" and 19 hex digits over the shot and every file it names by an
// absolute path.
std::string graphic_key(const VideoItem& item, const Canvas& c);
// Every string inside a JSON value, depth first (object keys are not strings of the value).
std::vector<std::string> strings(const Json& x);
// The background asset that stands for the clip an overlay is drawn over.
inline constexpr const char* CLIP = "@clip";
// An overlay's shot with a "@clip" background pointed at the rendered clip it is drawn over.
Json with_clip(const Json& graphic, const std::string& clip);

// Renders one video-track item into the render cache folder and returns the finished
// "seg_<key>.mp4"; a segment already there is returned at once. `run` carries the item's progress
// and the render's cancel.
// A still with a depth move plays as a moving photo; when the cut-out declines it, the plain move
// is rendered and cached under the key of the same item without depth.
std::filesystem::path render(const VideoItem& item, const Canvas& c, const std::string& src,
                             const std::filesystem::path& cache_dir, const ffrun::RunOptions& run = {});

}  // namespace kestrio::render::segments
