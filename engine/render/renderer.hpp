#pragma once
// The timeline render: a Timeline becomes a finished MP4 (and an SRT beside it when the timeline has
// captions) in four weighted stages: every video-track item to a cached intermediate segment (on a
// pool of workers), the segments joined with their cuts and crossfades, the sound mixed, and one
// final encode that burns in captions and text overlays. Every stage reports progress and honours
// cancel; segments, joins and mixes made by an earlier render are found again in the work folder.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "render/audio.hpp"
#include "render/timeline.hpp"

namespace kestrio::render::renderer {

// The caller's function from an asset id to its file path ("" when it knows no file).
using Resolver = std::function<std::string(const std::string& asset)>;

// The share of each stage in the overall progress.
inline const std::vector<std::pair<std::string, double>> WEIGHTS = {
    {"segments", 0.55}, {"assemble", 0.1}, {"audio", 0.1}, {"final", 0.25}};

inline constexpr double POPUP_FADE = 0.3;
inline constexpr double POPUP_BORDER = 0.004;

// What one render produced.
struct RenderResult {
  std::filesystem::path video;
  std::optional<std::filesystem::path> srt;
  double duration = 0;  // frames / fps
  long long frames = 0;
  double offset = 0.0;  // where the timeline's 0 lands in the exported file
  bool operator==(const RenderResult&) const = default;
};

// A brand kit's final pass: a corner logo, an intro and an outro with their crossfades.
struct Finish {
  std::optional<std::string> logo;
  std::string corner = "top-right";
  double logo_size = 0.1;
  double logo_opacity = 1.0;
  std::optional<std::string> intro;
  double intro_fade = 0.0;
  std::optional<std::string> outro;
  double outro_fade = 0.0;
  bool operator==(const Finish&) const = default;
};

// The shipped fonts folder: "fonts" in the first of the engine's tool folders that has one.
std::optional<std::filesystem::path> shipped_fonts();

// The fonts folder for the captions filter: the shipped fonts folder (forward slashes) when there
// are no extra fonts, "fonts_kit" (relative to `work`, holding links or copies of the shipped and
// the extra fonts) when there are, or nothing without either.
std::optional<std::string> fonts_dir(const std::filesystem::path& work, const std::vector<std::string>& extra);

// x264's bitrate ceiling by the frame's short side: "-maxrate", rate, "-bufsize", twice the rate.
std::vector<std::string> x264_cap(int height);
// The final encode's video encoder arguments for "best" (or any other text) and "fast".
std::vector<std::string> encoder_args(const std::string& mode, int height = 1080);

// Folds the four stages into one overall fraction for the render's callback; safe to call from
// several threads (the callback runs outside the lock).
class Progress {
 public:
  explicit Progress(base::StageProgressFn cb);
  void set(const std::string& stage, double frac);

 private:
  base::StageProgressFn cb_;
  std::mutex lock_;
  std::map<std::string, double> done_;
};

// The sound-effect track's synthesized effects as mix sources (other assets are not heard).
std::vector<audio::Src> sfx_srcs(const Timeline& tl);
// The existing file of `asset`, or RenderError "Missing media for '<asset>' (looked for <p>).
// Relink it in the project."
std::string resolve_asset(const Resolver& resolve, const std::string& asset);

// Marks every graphic shot on screen while a burned caption with words shows as laid out for
// captions. Changes `tl` in place and returns it.
Timeline& clear_caption_band(Timeline& tl);

// One entry of the segment stage: the item (a timeline item or a black gap), its resolved source
// ("" for colours and graphics), its frames and the frames it overlaps the entry before it.
struct Entry {
  VideoItem item;
  std::string source;
  int frames = 0;
  int fade = 0;
};
// The gap-free plan of the video track over frames 0..total_f; missing media fails here, before
// anything renders.
std::vector<Entry> plan_segments(const Timeline& tl, int total_f, const Resolver& resolve);

// ---- Presenter pop-ups ----

// The filter graph that lays every pop-up over the picture (input 0), ending in "[pp]"; each
// pop-up's input is appended to `inputs`. `resolve_path` turns an asset id into its file.
std::string popup_graph(const std::vector<PopupItem>& popups, const Canvas& c, int fps, std::vector<std::string>& inputs,
                        const std::function<std::string(const std::string&)>& resolve_path);
// One pass over the joined picture that draws the pop-ups; returns "<work>/popups_<stem>.mp4".
std::filesystem::path with_popups(const std::filesystem::path& picture, const Timeline& tl, const Resolver& resolve,
                                  const std::filesystem::path& work, const base::CancelToken& cancel);

// ---- Brand-kit finish ----

// How a finish clip measures: its length and whether it has sound.
using ClipInfo = std::function<ffrun::MediaInfo(const std::string& path)>;
struct FinishGraph {
  std::string graph;           // chains joined by ";"; empty when there is nothing to add
  std::string audio = "1:a";   // the -map argument of the sound
  double duration = 0;         // the export's length
  double offset = 0;           // where the body starts in the export
};
// The logo over `body_v`, and the intro and outro joined around the body (input 1 being its mixed
// sound); the logo's and clips' inputs are appended to `inputs`.
FinishGraph finish_graph(const std::optional<Finish>& fin, const Canvas& c, int fps, const std::string& body_v,
                         double body_total, std::vector<std::string>& inputs, const ClipInfo& clip_info = {});

struct RenderOptions {
  std::string encode = "best";
  base::StageProgressFn on_progress;
  base::CancelToken cancel;
  int workers = 0;  // 0: the build speed profile's
  std::optional<Finish> finish;
  std::vector<std::string> fonts;
};

// Renders `tl` to `out`, caching its work in `work`. Throws RenderError "The timeline is empty."
// for a timeline with no frames, the missing-media error, RenderError for a failed FFmpeg pass, or
// Cancelled; `out` is replaced only by a complete export.
RenderResult render(const Timeline& tl, const Resolver& resolve, const std::filesystem::path& out,
                    const std::filesystem::path& work, const RenderOptions& options = {});

}  // namespace kestrio::render::renderer
