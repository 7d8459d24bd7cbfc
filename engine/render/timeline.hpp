#pragma once
// The render timeline: the one edit list every product renders, stored under `timeline` in
// project.json. Each record is declared once (timeline.cpp) and read, checked and written by the
// record framework, so unknown keys are refused at every level and every refusal names its path.
//
// Conventions every producer and reader follows:
// - times are seconds on the output timeline;
// - video items sit end to end on one track; a fade into an item means the item starts
//   `transition_in.duration` seconds before the previous one ends, so the two overlap by exactly
//   that; gaps render black;
// - audio items (voice, music, sfx) may overlap freely.
//
// Building: read a stored object with load_timeline() (or base::read_record<T> for any record
// here), or fill a struct in code and pass it through validated(). Either gives the whole record
// or one RecordError (a ValueError). A record is a plain value afterwards: changing a field is not
// checked until the record is built again, which Timeline::dump() does before it writes.
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "base/record.hpp"

namespace kestrio::render {

using base::Json;

// The time tolerance of the timeline: the shortest item, and the slack of its rules.
inline constexpr double EPS = 0.001;
// The playback-rate bounds of a video item.
inline constexpr double MIN_SPEED = 0.5;
inline constexpr double MAX_SPEED = 2.0;
// The version number written into every timeline.
inline constexpr int SCHEMA_VERSION = 1;

// The output frame.
struct Canvas {
  int width = 1920;   // 16..7680, even
  int height = 1080;  // 16..7680, even
  int fps = 30;       // 1..120
};

// A Ken Burns move: zoom and pan from the start framing to the end framing. Centres are fractions.
struct Motion {
  std::string type = "none";  // "none", "kenburns"
  double start_zoom = 1.0;    // 1..4
  double end_zoom = 1.15;     // 1..4
  double start_x = 0.5;       // 0..1
  double start_y = 0.5;
  double end_x = 0.5;
  double end_y = 0.5;
  bool ease = false;   // smoothstep the progress
  bool depth = false;  // moving photo (image items with fit "cover" only)
};

// How a video item enters from the one before it. A cut always has duration 0.
struct Transition {
  std::string type = "cut";        // "cut", "fade"
  double duration = 0.0;           // 0..5 seconds; > 0 for a fade
  std::string style = "dissolve";  // "dissolve", "dip", "flash", "blur", "slide", "grey"
};

// One spoken word with its timing; exactly these three keys.
struct Word {
  std::string w;
  double s = 0;
  double e = 0;
};

// The common head of every item on a track; an item lasts at least EPS.
struct Timed {
  std::string id;
  double start = 0;  // at least 0
  double end = 0;
  double duration() const { return end - start; }
};

struct VideoItem : Timed {
  std::string kind;   // required: "video", "image", "color", "graphic"
  std::string asset;  // needed by "video" and "image"
  Json graphic;       // an object or null: the graphic shot (kind "graphic") or one over the clip
  std::string color = "#000000";
  double source_in = 0.0;  // at least 0
  bool loop = true;
  double speed = 1.0;         // MIN_SPEED..MAX_SPEED
  std::string fit = "cover";  // "cover", "contain", "blur"
  Motion motion;
  Transition transition_in;
  bool keep_audio = false;
  double audio_gain_db = 0.0;
  std::string match;
  std::string match_reason;
  bool gap = false;
};

// A narration line, a music bed or a sound effect.
struct AudioItem : Timed {
  std::string asset;  // required (may be empty)
  double source_in = 0.0;
  double gain_db = 0.0;
  double fade_in = 0.0;
  double fade_out = 0.0;
  bool loop = false;
};

struct CaptionItem : Timed {
  std::vector<Word> words;  // required (may be empty)
};

// A line of text over the picture; empty settings fall back to the caption style's overlay ones.
struct OverlayItem : Timed {
  std::string text;  // required
  std::optional<int> size;
  std::optional<std::string> color;
  std::optional<std::string> background;
  std::string align = "top";  // "top", "center", "bottom"
  std::optional<int> margin;
  std::optional<std::string> font;
};

// The presenter over the picture for a moment.
struct PopupItem : Timed {
  std::string asset;           // required
  std::string kind = "image";  // "video", "image"
  double source_in = 0.0;
  std::string place = "top-left";  // "top-left", "top-right", "bottom-left", "bottom-right", "full"
  double size = 0.28;              // greater than 0.05, at most 1
};

// How captions and text overlays look.
struct CaptionStyle {
  bool enabled = true;
  bool burn = true;
  std::string font = "Arial Black";
  int size = 64;
  std::string color = "#FFFFFF";
  std::string highlight = "#FFE600";
  int outline = 6;
  int shadow = 2;
  bool uppercase = true;
  int words_per_chunk = 3;  // 1..12
  int margin = 90;
  std::string position = "bottom";  // "bottom", "center", "top"
  bool box = false;
  std::string box_color = "#000000";
  bool pop = true;
  std::string font_file;
  std::string overlay_font = "Arial Black";
  int overlay_size = 56;
  std::string overlay_color = "#FFFFFF";
  std::string overlay_background = "#000000";
};

// The audio mix settings.
struct Mix {
  double target_lufs = -14.0;  // -30..-5
  double true_peak = -1.0;     // -9..0
  bool duck = true;
  double duck_amount_db = 12.0;  // 0..40
  double music_gain_db = -16.0;
  double sfx_gain_db = 0.0;       // -30..10
  double sfx_duck_db = 2.0;       // 0..30
  std::string sfx_level = "off";  // "off", "subtle", "normal"
  std::string sfx_set = "soft";   // "soft", "punchy"
  std::vector<double> sfx_removed;
};

struct Tracks {
  std::vector<VideoItem> video;  // in start order once validated
  std::vector<OverlayItem> overlay;
  std::vector<CaptionItem> captions;
  std::vector<AudioItem> voice;
  std::vector<AudioItem> music;
  std::vector<AudioItem> sfx;
  std::vector<PopupItem> popup;  // left out of dump() while empty
};

struct Timeline {
  int schema_ = SCHEMA_VERSION;  // stored as "schema"; no reader checks the number
  std::string mode;              // required: "snarble", "durvex", "shop"
  Canvas canvas;
  Tracks tracks;
  CaptionStyle caption_style;
  Mix mix;
  std::vector<Json> beats;  // objects; their contents are the long-form product's own
  // "schema_" is accepted on input as another spelling of "schema"; it is folded into schema_
  // while the record is built and never written.
  std::optional<int> schema_spelled_out;

  // The length of the output video: the last end on the video, overlay, captions and voice
  // tracks (music, sound effects and pop-ups running longer don't lengthen it); 0 when empty.
  double duration() const;

  // The stored form. The record is built again first, so a field changed since it was read that
  // breaks a rule is refused here (RecordError) instead of reaching project.json.
  Json dump() const;
};

// Builds record T from a value made in code: every field check and rule runs, as on reading.
template <class T>
T validated(const T& draft) {
  return base::read_record<T>(base::write_record(draft));
}

// Builds a Timeline from its stored object (project.json's `timeline`). Throws RecordError.
Timeline load_timeline(const Json& stored);

// Makes every Project::save check its timeline with load_timeline() first. Called once at start-up.
void install_timeline_check();

}  // namespace kestrio::render

namespace kestrio::base {
template <>
const RecordSpec<render::Canvas>& record_spec<render::Canvas>();
template <>
const RecordSpec<render::Motion>& record_spec<render::Motion>();
template <>
const RecordSpec<render::Transition>& record_spec<render::Transition>();
template <>
const RecordSpec<render::Word>& record_spec<render::Word>();
template <>
const RecordSpec<render::Timed>& record_spec<render::Timed>();
template <>
const RecordSpec<render::VideoItem>& record_spec<render::VideoItem>();
template <>
const RecordSpec<render::AudioItem>& record_spec<render::AudioItem>();
template <>
const RecordSpec<render::CaptionItem>& record_spec<render::CaptionItem>();
template <>
const RecordSpec<render::OverlayItem>& record_spec<render::OverlayItem>();
template <>
const RecordSpec<render::PopupItem>& record_spec<render::PopupItem>();
template <>
const RecordSpec<render::CaptionStyle>& record_spec<render::CaptionStyle>();
template <>
const RecordSpec<render::Mix>& record_spec<render::Mix>();
template <>
const RecordSpec<render::Tracks>& record_spec<render::Tracks>();
template <>
const RecordSpec<render::Timeline>& record_spec<render::Timeline>();
}  // namespace kestrio::base
