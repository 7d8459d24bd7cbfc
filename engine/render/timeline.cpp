#include "render/timeline.hpp"

#include "core/project.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace kestrio::render {
namespace {

using base::Rule;

std::optional<std::string> even(const int& v) {
  if (v % 2 != 0) return "must be even (H.264 needs even dimensions)";
  return std::nullopt;
}

// One sequential video track: neighbours either cut (overlapping by at most EPS, any gap allowed)
// or fade, overlapping by exactly the incoming fade's length. Stores the track in start order.
std::optional<std::string> video_track_is_sequential(Timeline& t) {
  std::vector<VideoItem> items = t.tracks.video;
  std::stable_sort(items.begin(), items.end(),
                   [](const VideoItem& a, const VideoItem& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < items.size(); ++i) {
    const VideoItem& a = items[i - 1];
    const VideoItem& b = items[i];
    const double overlap = a.end - b.start;
    if (b.transition_in.type == "fade") {
      const double d = b.transition_in.duration;
      if (std::fabs(overlap - d) > EPS) {
        const std::string dt = base::float_text(d);
        return fmt::format("item {}: a {}s fade must start {}s before {} ends (overlap is {:.3f}s)", b.id, dt,
                           dt, a.id, overlap);
      }
      if (d > std::min(a.duration(), b.duration()) / 2 + EPS) {
        return "item " + b.id + ": fade is longer than half of a clip";
      }
    } else if (overlap > EPS) {
      return "items " + a.id + " and " + b.id + " overlap without a fade";
    }
  }
  if (!items.empty() && items.front().transition_in.type == "fade") {
    return "item " + items.front().id + ": the first clip can't fade in from another clip";
  }
  t.tracks.video = std::move(items);
  return std::nullopt;
}

template <class Items>
void last_end(const Items& items, double& end) {
  for (const auto& item : items) end = std::max(end, item.end);
}

}  // namespace

double Timeline::duration() const {
  double end = 0;
  last_end(tracks.video, end);
  last_end(tracks.overlay, end);
  last_end(tracks.captions, end);
  last_end(tracks.voice, end);
  return end;
}

Json Timeline::dump() const {
  // Written once. Reading the written form back runs every check and rule; the few rules that
  // tidy a record (a cut lasts 0 s, the video track in start order, "schema_" folded into
  // "schema") are carried into the written form only where they changed something, so a record
  // that is already tidy, as one read or built through validated() is, is never written twice.
  Json out = base::write_record(*this);
  const Timeline checked = base::read_record<Timeline>(out);
  if (schema_spelled_out) {
    out["schema"] = checked.schema_;
    out.erase("schema_");
  }
  const auto& mine = tracks.video;
  const auto& tidy = checked.tracks.video;
  bool same = mine.size() == tidy.size();
  for (std::size_t i = 0; same && i < mine.size(); ++i)
    same = mine[i].id == tidy[i].id && mine[i].start == tidy[i].start &&
           mine[i].transition_in.duration == tidy[i].transition_in.duration;
  if (!same) out["tracks"]["video"] = base::write_record(checked).at("tracks").at("video");
  Json& track_lists = out["tracks"];
  if (track_lists["popup"].empty()) track_lists.erase("popup");
  return out;
}

Timeline load_timeline(const Json& stored) {
  return base::read_record<Timeline>(stored);
}

void install_timeline_check() {
  core::project::set_timeline_check([](const Json& timeline) { load_timeline(timeline); });
}

}  // namespace kestrio::render

namespace kestrio::base {

using namespace kestrio::render;

template <>
const RecordSpec<Canvas>& record_spec<Canvas>() {
  static const auto spec = RecordSpec<Canvas>("Canvas")
                               .field("width", &Canvas::width, Rule().min(16).max(7680), even)
                               .field("height", &Canvas::height, Rule().min(16).max(7680), even)
                               .field("fps", &Canvas::fps, Rule().min(1).max(120));
  return spec;
}

template <>
const RecordSpec<Motion>& record_spec<Motion>() {
  static const auto spec = RecordSpec<Motion>("Motion")
                               .field("type", &Motion::type, Rule().one_of({"none", "kenburns"}))
                               .field("start_zoom", &Motion::start_zoom, Rule().min(1.0).max(4.0))
                               .field("end_zoom", &Motion::end_zoom, Rule().min(1.0).max(4.0))
                               .field("start_x", &Motion::start_x, Rule().min(0).max(1))
                               .field("start_y", &Motion::start_y, Rule().min(0).max(1))
                               .field("end_x", &Motion::end_x, Rule().min(0).max(1))
                               .field("end_y", &Motion::end_y, Rule().min(0).max(1))
                               .field("ease", &Motion::ease)
                               .field("depth", &Motion::depth);
  return spec;
}

template <>
const RecordSpec<Transition>& record_spec<Transition>() {
  static const auto spec = RecordSpec<Transition>("Transition")
                               .field("type", &Transition::type, Rule().one_of({"cut", "fade"}))
                               .field("duration", &Transition::duration, Rule().min(0).max(5))
                               .field("style", &Transition::style,
                                      Rule().one_of({"dissolve", "dip", "flash", "blur", "slide", "grey"}))
                               .rule([](Transition& t) -> std::optional<std::string> {
                                 if (t.type == "cut") {
                                   t.duration = 0.0;
                                 } else if (t.duration <= 0) {
                                   return "a fade needs a duration > 0";
                                 }
                                 return std::nullopt;
                               });
  return spec;
}

template <>
const RecordSpec<Word>& record_spec<Word>() {
  static const auto spec = RecordSpec<Word>("Word")
                               .field("w", &Word::w, Rule().required())
                               .field("s", &Word::s, Rule().required())
                               .field("e", &Word::e, Rule().required());
  return spec;
}

template <>
const RecordSpec<Timed>& record_spec<Timed>() {
  static const auto spec = RecordSpec<Timed>("Timed")
                               .field("id", &Timed::id, Rule().required())
                               .field("start", &Timed::start, Rule().required().min(0))
                               .field("end", &Timed::end, Rule().required())
                               .rule([](const Timed& t) -> std::optional<std::string> {
                                 if (t.end - t.start < EPS)
                                   return "item " + t.id + ": end must be after start";
                                 return std::nullopt;
                               });
  return spec;
}

template <>
const RecordSpec<VideoItem>& record_spec<VideoItem>() {
  static const auto spec =
      RecordSpec<VideoItem>("VideoItem")
          .base<Timed>()
          .field("kind", &VideoItem::kind, Rule().required().one_of({"video", "image", "color", "graphic"}))
          .field("asset", &VideoItem::asset)
          .field("graphic", &VideoItem::graphic, Rule().object().nullable())
          .field("color", &VideoItem::color)
          .field("source_in", &VideoItem::source_in, Rule().min(0))
          .field("loop", &VideoItem::loop)
          .field("speed", &VideoItem::speed, Rule().min(MIN_SPEED).max(MAX_SPEED))
          .field("fit", &VideoItem::fit, Rule().one_of({"cover", "contain", "blur"}))
          .field("motion", &VideoItem::motion)
          .field("transition_in", &VideoItem::transition_in)
          .field("keep_audio", &VideoItem::keep_audio)
          .field("audio_gain_db", &VideoItem::audio_gain_db)
          .field("match", &VideoItem::match)
          .field("match_reason", &VideoItem::match_reason)
          .field("gap", &VideoItem::gap)
          .rule([](const VideoItem& v) -> std::optional<std::string> {
            if (v.kind == "graphic") {
              if (v.graphic.is_null() || v.graphic.empty())
                return "item " + v.id + ": a graphic needs its shot";
            } else if (v.kind != "color" && v.asset.empty()) {
              return "item " + v.id + ": " + v.kind + " needs an asset";
            }
            return std::nullopt;
          });
  return spec;
}

template <>
const RecordSpec<AudioItem>& record_spec<AudioItem>() {
  static const auto spec = RecordSpec<AudioItem>("AudioItem")
                               .base<Timed>()
                               .field("asset", &AudioItem::asset, Rule().required())
                               .field("source_in", &AudioItem::source_in, Rule().min(0))
                               .field("gain_db", &AudioItem::gain_db)
                               .field("fade_in", &AudioItem::fade_in, Rule().min(0))
                               .field("fade_out", &AudioItem::fade_out, Rule().min(0))
                               .field("loop", &AudioItem::loop);
  return spec;
}

template <>
const RecordSpec<CaptionItem>& record_spec<CaptionItem>() {
  static const auto spec = RecordSpec<CaptionItem>("CaptionItem")
                               .base<Timed>()
                               .field("words", &CaptionItem::words, Rule().required());
  return spec;
}

template <>
const RecordSpec<OverlayItem>& record_spec<OverlayItem>() {
  static const auto spec =
      RecordSpec<OverlayItem>("OverlayItem")
          .base<Timed>()
          .field("text", &OverlayItem::text, Rule().required())
          .field("size", &OverlayItem::size)
          .field("color", &OverlayItem::color)
          .field("background", &OverlayItem::background)
          .field("align", &OverlayItem::align, Rule().one_of({"top", "center", "bottom"}))
          .field("margin", &OverlayItem::margin)
          .field("font", &OverlayItem::font);
  return spec;
}

template <>
const RecordSpec<PopupItem>& record_spec<PopupItem>() {
  static const auto spec =
      RecordSpec<PopupItem>("PopupItem")
          .base<Timed>()
          .field("asset", &PopupItem::asset, Rule().required())
          .field("kind", &PopupItem::kind, Rule().one_of({"video", "image"}))
          .field("source_in", &PopupItem::source_in, Rule().min(0))
          .field("place", &PopupItem::place,
                 Rule().one_of({"top-left", "top-right", "bottom-left", "bottom-right", "full"}))
          .field("size", &PopupItem::size, Rule().gt(0.05).max(1.0));
  return spec;
}

template <>
const RecordSpec<CaptionStyle>& record_spec<CaptionStyle>() {
  static const auto spec =
      RecordSpec<CaptionStyle>("CaptionStyle")
          .field("enabled", &CaptionStyle::enabled)
          .field("burn", &CaptionStyle::burn)
          .field("font", &CaptionStyle::font)
          .field("size", &CaptionStyle::size)
          .field("color", &CaptionStyle::color)
          .field("highlight", &CaptionStyle::highlight)
          .field("outline", &CaptionStyle::outline)
          .field("shadow", &CaptionStyle::shadow)
          .field("uppercase", &CaptionStyle::uppercase)
          .field("words_per_chunk", &CaptionStyle::words_per_chunk, Rule().min(1).max(12))
          .field("margin", &CaptionStyle::margin)
          .field("position", &CaptionStyle::position, Rule().one_of({"bottom", "center", "top"}))
          .field("box", &CaptionStyle::box)
          .field("box_color", &CaptionStyle::box_color)
          .field("pop", &CaptionStyle::pop)
          .field("font_file", &CaptionStyle::font_file)
          .field("overlay_font", &CaptionStyle::overlay_font)
          .field("overlay_size", &CaptionStyle::overlay_size)
          .field("overlay_color", &CaptionStyle::overlay_color)
          .field("overlay_background", &CaptionStyle::overlay_background);
  return spec;
}

template <>
const RecordSpec<Mix>& record_spec<Mix>() {
  static const auto spec =
      RecordSpec<Mix>("Mix")
          .field("target_lufs", &Mix::target_lufs, Rule().min(-30).max(-5))
          .field("true_peak", &Mix::true_peak, Rule().min(-9).max(0))
          .field("duck", &Mix::duck)
          .field("duck_amount_db", &Mix::duck_amount_db, Rule().min(0).max(40))
          .field("music_gain_db", &Mix::music_gain_db)
          .field("sfx_gain_db", &Mix::sfx_gain_db, Rule().min(-30).max(10))
          .field("sfx_duck_db", &Mix::sfx_duck_db, Rule().min(0).max(30))
          .field("sfx_level", &Mix::sfx_level, Rule().one_of({"off", "subtle", "normal"}))
          .field("sfx_set", &Mix::sfx_set, Rule().one_of({"soft", "punchy"}))
          .field("sfx_removed", &Mix::sfx_removed);
  return spec;
}

template <>
const RecordSpec<Tracks>& record_spec<Tracks>() {
  static const auto spec = RecordSpec<Tracks>("Tracks")
                               .field("video", &Tracks::video)
                               .field("overlay", &Tracks::overlay)
                               .field("captions", &Tracks::captions)
                               .field("voice", &Tracks::voice)
                               .field("music", &Tracks::music)
                               .field("sfx", &Tracks::sfx)
                               .field("popup", &Tracks::popup);
  return spec;
}

template <>
const RecordSpec<Timeline>& record_spec<Timeline>() {
  static const auto spec =
      RecordSpec<Timeline>("Timeline")
          .field("schema", &Timeline::schema_)
          .field("mode", &Timeline::mode, Rule().required().one_of({"snarble", "durvex", "shop"}))
          .field("canvas", &Timeline::canvas)
          .field("tracks", &Timeline::tracks)
          .field("caption_style", &Timeline::caption_style)
          .field("mix", &Timeline::mix)
          .field("beats", &Timeline::beats, Rule().items(Rule().object()))
          .field("schema_", &Timeline::schema_spelled_out, Rule().omit_null())
          .rule([](Timeline& t) -> std::optional<std::string> {
            if (t.schema_spelled_out) t.schema_ = *t.schema_spelled_out;
            t.schema_spelled_out.reset();
            return std::nullopt;
          })
          .rule(video_track_is_sequential);
  return spec;
}

}  // namespace kestrio::base
