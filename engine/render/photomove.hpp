#pragma once
// Moving photos with depth: a still with one clear subject played as if a camera drifted past it.
// The cut-out model lifts the subject off the photo; while the item's zoom-and-pan move runs, the
// subject grows a little faster than what is behind it, anchored on its own spot, which is softly
// filled in from its surroundings and always covered by the enlarged subject. The move is eased
// so it starts and settles gently.
//
// The clip is one intermediate segment with the shared encoder settings and the exact frame count,
// made by streaming raw RGB frames into FFmpeg. A photo without a usable subject (no clear
// subject, the model not installed, no memory for it) is declined silently: the caller renders the
// plain move instead, since a bad cut-out is worse than none.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "render/ffrun.hpp"
#include "render/timeline.hpp"

namespace kestrio::render::photomove {

// The subject's extra growth for a still camera, and the most it ever gets.
inline constexpr double DEPTH_MIN = 0.05;
inline constexpr double DEPTH_MAX = 0.12;
// How far the subject drifts sideways beyond its background (see subject_box).
inline constexpr double DRIFT = 0.6;
// The largest prepared picture, as a multiple of the canvas each way.
inline constexpr double OVERSIZE_MAX = 1.9;

// (x0, y0, x1, y1) in pixels of the picture it crops; never rounded.
using Box = std::array<double, 4>;

// x^2 (3 - 2x) for x = p clamped to 0..1.
double ease(double p);
// The subject's extra growth for this camera move: min(DEPTH_MAX, DEPTH_MIN + 0.3 x the move's
// size), to 4 places.
double depth(const Motion& m);
// The camera's crop of a w x h picture at progress `prog`; a pan stops at the picture's edge.
Box box(const Motion& m, double prog, int w, int h);
// The subject layer's crop: the background's box narrowed about the subject's centre by its
// growth, shifted the way the camera pans.
Box subject_box(const Motion& m, double prog, const Box& back, std::pair<double, double> centre,
                std::pair<double, double> half);
// `im` scaled (Lanczos) to cover w x h, then its centre w x h cut out.
cv::Mat cover(const cv::Mat& im, int w, int h);

struct Layers {
  cv::Mat filled;  // RGB, w x h: the photo with the subject's spot softly filled in
  cv::Mat fg;      // RGBA, w x h: the photo with the softened subject mask as alpha
  std::pair<double, double> centre;  // the subject's bounding-box centre
  std::pair<double, double> half;    // half its width and height
};
// Both layers of the photo prepared at w x h, or none when it has no usable subject.
std::optional<Layers> layers(const std::string& src, int w, int h);

// Whether the item plays as a moving photo: an image, a zoom-and-pan move with depth, cover fit.
bool can_move(const VideoItem& item);

// Writes the clip of `frames` frames to `out` and returns it, or none when the item is no moving
// photo or the photo has no usable subject (nothing is started or written then). `run` gives the
// cancel token (checked once per frame; Cancelled "Cancelled.") and the progress callback; its
// other fields are ignored. FFmpeg failing raises base::RuntimeError "encoding the moving photo
// failed: " with the end of its error output; the part file is removed on any failure.
std::optional<std::filesystem::path> render(const VideoItem& item, const Canvas& c, const std::string& src,
                                            const std::filesystem::path& out, int frames,
                                            const ffrun::RunOptions& run = {});

}  // namespace kestrio::render::photomove
