#include "durvex/build_timeline.hpp"

#include <cmath>
#include <map>

#include "base/json_text.hpp"
#include "durvex/build_clean.hpp"
#include "durvex/build_settings.hpp"

namespace kestrio::durvex::build {

namespace {

constexpr double UNKNOWN_SHAPE = 16.0 / 9.0;
constexpr double SPEED_TOLERANCE = 0.001;
constexpr double CARD_PUSH_END = 1.03;
constexpr double MUSIC_FADE_IN = 1.0;
constexpr double MUSIC_FADE_OUT = 2.5;

double r3(double v) { return base::round_half_even(v, 3); }

Json motion_json(const render::Motion& m) { return base::write_record(m); }

// The look of a clip's footage (its shot record's look), or none for anything but a clip.
std::optional<std::string> look_of(const Shot& s) {
  if (s.kind != "video" || !s.cand.is_object()) return std::nullopt;
  auto shot = s.cand.find("shot");
  if (shot == s.cand.end() || !shot->is_object()) return std::nullopt;
  auto look = shot->find("look");
  if (look == shot->end() || look->is_null() || (look->is_string() && look->get<std::string>().empty())) return std::nullopt;
  return base::plain_text(*look);
}

}  // namespace

render::Timeline timeline(const std::vector<Voiced>& voiced, const std::vector<std::vector<Shot>>& shots_per_beat,
                          const BuildOptions& o, const std::optional<std::string>& mix_music, double total,
                          std::uint64_t project_seed) {
  const render::Canvas frame = canvas(o);
  const Rhythm rh = rhythm(project_seed);
  const double canvas_shape = static_cast<double>(frame.width) / frame.height;
  const std::size_t n_moves = rh.moves.size();

  double t = 0.0;
  std::size_t counter = 0;
  std::map<std::string, std::size_t> last_move;
  std::optional<std::string> prev_section;
  std::optional<std::string> prev_look;
  std::vector<Json> video;

  const std::size_t lines = std::min(voiced.size(), shots_per_beat.size());
  for (std::size_t i = 0; i < lines; ++i) {
    const script::Beat& beat = voiced[i].beat;
    const bool new_section = prev_section && *prev_section != beat.section;
    prev_section = beat.section;
    const auto& shots = shots_per_beat[i];
    for (std::size_t j = 0; j < shots.size(); ++j) {
      const Shot& s = shots[j];
      const double start = t;
      const double end = t + s.duration;
      Json rec = Json::object();
      rec["id"] = beat.id + "-" + std::to_string(j);
      rec["start"] = r3(start);
      rec["end"] = r3(end);
      if (s.kind == "color") {
        rec["kind"] = "color";
        rec["color"] = FILLER_COLOR;
      } else if (s.kind == "graphic") {
        rec["kind"] = "graphic";
        rec["graphic"] = s.graphic;
      } else {
        const double shape = s.width && s.height ? static_cast<double>(s.width) / s.height : UNKNOWN_SHAPE;
        rec["kind"] = s.kind;
        rec["asset"] = s.asset;
        rec["fit"] = std::abs(shape - canvas_shape) > FIT_THRESHOLD ? "blur" : "cover";
        rec["source_in"] = s.source_in;
        rec["loop"] = false;
        if (s.kind == "video" && std::abs(s.speed - 1.0) > SPEED_TOLERANCE) rec["speed"] = base::round_half_even(s.speed, 4);
      }
      if (s.match.is_object() && !s.match.empty()) {
        rec["match"] = base::plain_text(s.match.value("level", Json()));
        rec["match_reason"] = base::plain_text(s.match.value("reason", Json()));
      }
      if (s.gap) rec["gap"] = true;

      if (is_card(s)) {
        render::Motion m;
        m.type = "kenburns";
        m.ease = true;
        m.start_zoom = 1.0;
        m.end_zoom = CARD_PUSH_END;
        rec["motion"] = motion_json(m);
      } else if (s.kind == "image" || s.static_) {
        std::size_t p = counter % n_moves;
        if (auto it = last_move.find(s.asset); it != last_move.end() && it->second == p) {
          ++counter;
          p = counter % n_moves;
        }
        const Move base_move = s.detail ? Move(DETAIL_MOVE.begin(), DETAIL_MOVE.end()) : rh.moves[p];
        render::Motion m;
        m.type = "kenburns";
        m.ease = true;
        m.depth = s.kind == "image";
        Json mj = motion_json(m);
        for (const auto& [key, value] : kb_move(base_move, s.duration)) mj[key] = value;
        rec["motion"] = mj;
        last_move[s.asset] = counter % n_moves;
        ++counter;
      }

      const std::optional<std::string> look = look_of(s);
      double fade = 0.0;
      std::string style = "dissolve";
      if (j == 0 && new_section) {
        fade = rh.fade;
        style = rh.style;
        if (style != "dip" && !video.empty() && base::plain_text(video.back().value("asset", Json())).find("card-") != std::string::npos &&
            s.asset.find("card-") != std::string::npos)
          style = "dip";
      } else if (look && prev_look && *look != *prev_look) {
        fade = LOOK_FADE;
      }
      if (fade > 0 && !video.empty()) {
        Json& prev = video.back();
        const double prev_len = prev["end"].get<double>() - prev["start"].get<double>();
        if (base::plain_text(prev["kind"]) != "color" && prev_len > 2 * fade && s.duration > 2 * fade) {
          const double half = fade / 2;
          prev["end"] = r3(prev["end"].get<double>() + half);
          rec["start"] = r3(rec["start"].get<double>() - half);
          rec["transition_in"] = Json{{"type", "fade"},
                                      {"duration", r3(prev["end"].get<double>() - rec["start"].get<double>())},
                                      {"style", style}};
        }
      }
      prev_look = look;
      video.push_back(std::move(rec));
      t = end;
    }
  }
  if (!video.empty() && video.back()["end"].get<double>() < total) video.back()["end"] = r3(total);
  video = merge_slivers(std::move(video));

  render::Timeline tl;
  tl.mode = "durvex";
  tl.canvas = frame;
  for (const auto& rec : video) tl.tracks.video.push_back(base::read_record<render::VideoItem>(rec));
  for (const auto& v : voiced) {
    render::AudioItem a;
    a.id = "vo-" + v.beat.id;
    a.asset = v.path;
    a.start = v.start;
    a.end = r3(v.start + v.duration);
    tl.tracks.voice.push_back(a);
    if (!v.words.empty()) {
      render::CaptionItem c;
      c.id = "cap-" + v.beat.id;
      c.start = v.words.front().s;
      c.end = v.words.back().e;
      c.words = v.words;
      tl.tracks.captions.push_back(c);
    }
    tl.beats.push_back(Json{{"id", v.beat.id}, {"start", v.start}, {"end", r3(v.start + v.duration)}, {"text", v.beat.text}});
  }
  if (mix_music) {
    render::AudioItem m;
    m.id = "music";
    m.asset = *mix_music;
    m.start = 0;
    m.end = r3(total);
    m.loop = true;
    m.fade_in = MUSIC_FADE_IN;
    m.fade_out = MUSIC_FADE_OUT;
    tl.tracks.music.push_back(m);
  }
  tl.caption_style.enabled = o.captions;
  caption_layout(o, tl.caption_style);
  return render::validated(tl);
}

}  // namespace kestrio::durvex::build
