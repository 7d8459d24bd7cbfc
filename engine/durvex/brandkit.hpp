#pragma once
// A channel's (or a Shop store's) brand kit: its look (logo, colours, fonts, caption look, lower
// third, intro and outro) and the voice and music new projects take. The kit is stored once per
// channel in brand/channels/<slug>/kit.json of the data folder, with its own copies of the logo
// and clips beside it, and read afresh at every render, so a changed kit applies on the next
// render. This module holds the kit record and its store, what a render takes from the kit, and
// what the kit hands on to each project's builds: the voice the narration is recorded with, the one
// track a music folder gives a project, and where a build may take its music from.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/json_text.hpp"
#include "base/record.hpp"
#include "core/project.hpp"
#include "graphics/brand.hpp"
#include "render/renderer.hpp"
#include "render/timeline.hpp"

namespace kestrio::durvex::brandkit {

using Json = base::Json;

// ---- The kit record -------------------------------------------------------------------------------
// Every part refuses keys it doesn't have; colours are "#" and six hex digits, kept trimmed and in
// capitals, empty text standing for none (the caption box colour must be given). Fonts are specs:
// "Name.ttf" for a shipped font or "kit/Name.ttf" for one the customer added, either optionally
// followed by ":" and a weight.

struct Logo {
  std::string file;  // the kit's copy, a bare file name in the kit folder
  bool on = true;
  std::string corner = "top-right";  // "top-left", "top-right", "bottom-left", "bottom-right"
  double size = 0.1;                 // share of the video's width, 0.03 to 0.35
  double opacity = 0.85;             // 0.1 to 1.0
};
struct Colors {
  std::optional<std::string> primary, accent, text;
};
struct KitFonts {
  std::optional<std::string> heading, body;
};
struct CaptionKit {
  bool on = true;
  std::optional<std::string> font;
  std::string size = "medium";  // "small", "medium", "large", "xl"
  std::optional<std::string> color;
  std::optional<std::string> highlight;
  std::string outline = "normal";  // "none", "thin", "normal", "thick"
  bool box = false;
  std::string box_color = "#000000";
  std::string position = "bottom";    // "bottom", "center", "top"
  std::optional<int> words_per_line;  // 1 to 8
  std::optional<bool> uppercase;      // none counts as true
};
// The lower-third style of the graphics with a switch of its own.
struct LowerThirdKit : graphics::LowerThird {
  bool on = true;
};
struct Clip {
  std::string file;      // the kit's copy, a bare file name in the kit folder
  std::string name;      // the name of the file it was copied from
  double crossfade = 0;  // seconds, 0 to 2
};
struct Voice {
  std::string provider;  // required
  std::string voice;
};
struct Music {
  std::string mode = "none";  // "none", "auto", "track", "folder"
  std::string path;
  double volume_db = -16.0;  // -40 to 0
};
struct BrandKit {
  bool on = true;
  std::optional<Logo> logo;
  Colors colors;
  KitFonts fonts;
  std::optional<CaptionKit> caption;
  std::optional<LowerThirdKit> lower_third;
  std::optional<Clip> intro;
  std::optional<Clip> outro;
  std::optional<Voice> voice;
  std::optional<Music> music;
};

// Caption size factors and outline widths (for a picture whose shorter side is 1080 pixels).
double caption_factor(const std::string& size);
int outline_px(const std::string& outline);

// ---- The kit store --------------------------------------------------------------------------------

// brand/channels/<slug> of the data folder (the slug of the channel's current name, the default
// channel's for an empty name); made by `folder` only.
std::filesystem::path kit_dir(const std::string& channel);
std::filesystem::path folder(const std::string& channel);
// brand/fonts of the data folder, made when missing: the fonts the customer added, for every kit.
std::filesystem::path fonts_dir();
// The file behind a font spec, its weight dropped: the added fonts' folder for "kit/...", else the
// shipped fonts folder; only the name's last component is used, so a spec can't point elsewhere.
// Doesn't test that the file exists.
std::filesystem::path font_file(const std::string& spec);
// The channel's saved kit; none when there is no kit.json or it isn't a valid kit (left as it is).
// An error of the file system itself (a folder in its place, no permission) propagates.
std::optional<BrandKit> load(const std::string& channel);
// Stores `kit` as the channel's kit (every field, through kit.tmp), or deletes kit.json for none.
// A heading, body or caption font whose file is gone is refused with ValueError "That font isn't
// available any more: <spec without its weight>" before anything is written.
void save(const std::string& channel, const std::optional<BrandKit>& kit);
// The kit that applies to the channel's videos: its saved kit when that is switched on.
std::optional<BrandKit> active(const std::string& channel);
// The regular file of the kit folder named by the last component of `name`; none for an empty
// name or no such file.
std::optional<std::filesystem::path> asset(const std::string& channel, const std::string& name);

// ---- The kit on a video ---------------------------------------------------------------------------

// A font's family name, as the captions filter finds it; "" when the file can't be read as a font.
std::string family(const std::string& spec);
// The channel's brand lock with the kit's colours, fonts and switched-on lower third over `base`
// (a copy); `base` itself when the kit sets none of them.
std::optional<graphics::BrandLock> brand_lock(const std::optional<BrandKit>& kit,
                                              const std::optional<graphics::BrandLock>& base);
// Puts the kit's caption look over `st` in place and returns the caption font files the renderer
// must find (none or one). Without a caption part only the highlight takes the kit's accent; a
// caption part that is off changes nothing. Whether captions show stays the timeline's choice.
std::vector<std::string> caption_style(render::CaptionStyle& st, const std::optional<BrandKit>& kit,
                                       const render::Canvas& canvas);
// The renderer's final pass for the kit's logo (when on), intro and outro; a part whose file is no
// longer in the kit folder counts as absent; none when nothing is left.
std::optional<render::renderer::Finish> finish(const std::string& channel,
                                               const std::optional<BrandKit>& kit);

// What a render takes from the kit: the final pass and the caption font files, to set as the
// RenderOptions' `finish` and `fonts`.
struct KitRender {
  std::optional<render::renderer::Finish> finish;
  std::vector<std::string> fonts;
};
// Applies the channel's active kit to `tl` just before it is rendered (its caption look) and
// returns what the renderer takes; logs one line naming the parts applied ("Brand kit (My
// channel): logo, captions"). Without an active kit: nothing, the timeline untouched, no line.
KitRender prepare(const std::string& channel, render::Timeline& tl, const base::LogFn& log = {});
// Keeps in project.json, as "export_offset" (3 decimals), where the timeline's 0 lands in the
// export; writes nothing when the stored value is already that at 3 decimals. Under the project's
// folder lock; errors of reading and writing project.json propagate.
void record_offset(const core::project::Project& project, double offset);
// The stored offset; 0 when missing or on any error.
double offset_of(const core::project::Project& project);

// ---- What the kit hands on to builds --------------------------------------------------------------

// The voice entry a build records with: the project's own voice ("voice" of project.json,
// {provider, voice}, inherited from its brand kit) over the Settings entry `entry`. Without both
// parts, `entry` unchanged. A voice service that isn't registered, or whose secret settings aren't
// set up, keeps `entry` and logs why; a service without a voice setting keeps it silently. When
// `entry` already uses that service only its voice setting changes; otherwise a new entry {id,
// config} with the service's resolved settings. An unreadable project.json propagates.
Json voice_entry(const core::project::Project& project, const Json& entry, const base::LogFn& log = {});

// One audio file of the folder at `path` (any depth, own name not starting with ".", sorted by
// full path in code-point order): the one at `seed` modulo their count (never negative). None for
// a missing folder, a file, or a folder without audio.
std::optional<std::string> folder_track(const std::string& path, long long seed);

// A music option (`music` or `music_folder`) as the path a build may read: a leading "~" expanded,
// links resolved, and only inside My Media (its store and watched folders), the project's folder
// or the built-in music library. Anything else is refused with a ValueError, so a build option can
// never make the engine read an arbitrary file or folder of the computer.
std::filesystem::path music_source(const core::project::Project& project, const std::string& path);

}  // namespace kestrio::durvex::brandkit

namespace kestrio::base {
template <>
const RecordSpec<durvex::brandkit::Logo>& record_spec<durvex::brandkit::Logo>();
template <>
const RecordSpec<durvex::brandkit::Colors>& record_spec<durvex::brandkit::Colors>();
template <>
const RecordSpec<durvex::brandkit::KitFonts>& record_spec<durvex::brandkit::KitFonts>();
template <>
const RecordSpec<durvex::brandkit::CaptionKit>& record_spec<durvex::brandkit::CaptionKit>();
template <>
const RecordSpec<durvex::brandkit::LowerThirdKit>& record_spec<durvex::brandkit::LowerThirdKit>();
template <>
const RecordSpec<durvex::brandkit::Clip>& record_spec<durvex::brandkit::Clip>();
template <>
const RecordSpec<durvex::brandkit::Voice>& record_spec<durvex::brandkit::Voice>();
template <>
const RecordSpec<durvex::brandkit::Music>& record_spec<durvex::brandkit::Music>();
template <>
const RecordSpec<durvex::brandkit::BrandKit>& record_spec<durvex::brandkit::BrandKit>();
}  // namespace kestrio::base
