// The build's shared records, the per-video variations drawn from the project seed, and the
// canvas and caption layout of a build.
#include "durvex/build.hpp"

#include "base/numbers.hpp"
#include "base/hashing.hpp"
#include "base/json_text.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "durvex/build_settings.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace kestrio::durvex::build {

namespace {

const std::set<std::string, std::less<>>& field_keys() {
  static const std::set<std::string, std::less<>> keys = [] {
    std::set<std::string, std::less<>> out;
    for (const auto& f : base::record_spec<BuildOptions>().info().fields) out.insert(f.key);
    return out;
  }();
  return keys;
}

// A whole number written as text, read as the integer it names ("1080", " +30 ").
std::optional<long long> whole_number_text(const std::string& s) {
  return base::whole_number_text(s);
}

bool web_link(const std::string& link) {
  const std::string l = base::to_lower(link.substr(0, 8));
  return l.starts_with("http://") || l.starts_with("https://");
}

}  // namespace

BuildOptions BuildOptions::from(const Json& fields) {
  if (fields.is_null()) return BuildOptions{};
  if (!fields.is_object()) throw base::ValueError("Build options must be an object.");
  Json kept = Json::object();
  std::set<std::string> given;
  for (const auto& [key, value] : fields.items()) {
    if (!field_keys().count(key)) continue;
    given.insert(key);
    kept[key] = value;
  }
  for (const char* key : {"height", "fps"}) {
    auto it = kept.find(key);
    if (it == kept.end() || !it->is_string()) continue;
    if (auto n = whole_number_text(it->get<std::string>())) *it = *n;
  }
  BuildOptions o = base::read_record<BuildOptions>(kept);
  o.given = std::move(given);
  return o;
}

BuildOptions BuildOptions::over(const Json& saved, const Json& request) {
  Json merged = saved.is_object() ? saved : Json::object();
  if (request.is_object())
    for (const auto& [key, value] : request.items()) merged[key] = value;
  return from(merged);
}

Json BuildOptions::dump() const { return base::write_record(*this); }

Json BuildOptions::saved() const {
  Json out = dump();
  out.erase("refind");
  out.erase("allow_over_cap");
  return out;
}

BuildProgress::BuildProgress(Progress on_progress) : on_progress_(std::move(on_progress)) {
  for (const auto& [key, weight] : WEIGHTS) done_[key] = 0.0;
}

double BuildProgress::sum() const {
  double sum = 0.0;
  for (const auto& [key, weight] : WEIGHTS) sum += weight * done_.at(key);
  return base::round_half_even(sum, 4);
}

double BuildProgress::total() const {
  std::lock_guard lock(mutex_);
  return sum();
}

double BuildProgress::operator()(const std::string& stage, double f) {
  // The report is made under the lock too, so the job never sees an older total after a newer one.
  std::lock_guard lock(mutex_);
  auto it = done_.find(stage);
  if (it == done_.end()) throw std::invalid_argument("unknown build stage: " + stage);
  it->second = f;
  const double job = sum();
  if (on_progress_) on_progress_(stage, job);
  return job;
}

// ---- Per-video variations ----

std::uint32_t project_seed(const core::project::Project& project) {
  const Json record = project.load();
  std::string text;
  const auto id = record.is_object() ? record.find("id") : record.end();
  if (record.is_object() && id != record.end() && base::truthy(*id)) {
    text = id->is_string() ? id->get<std::string>() : base::json_text(*id);
  } else {
    text = project.dir().string();
  }
  const std::string digest = base::sha1_bytes(text);
  std::uint32_t seed = 0;
  for (int i = 0; i < 4; ++i) seed = (seed << 8) | static_cast<unsigned char>(digest[static_cast<std::size_t>(i)]);
  return seed;
}

Pacing pacing(std::uint64_t seed) {
  // seed * 31 + 7 is exact for every 32-bit seed; past 2^32 the generator takes two words.
  base::SeededRandom rng(seed * 31 + 7);
  Pacing p;
  p.gap = base::round_half_even(rng.uniform(0.08, 0.18), 3);
  p.stop = base::round_half_even(rng.uniform(0.1, 0.35), 3);
  p.chapter = base::round_half_even(rng.uniform(0.25, 0.6), 3);
  return p;
}

Rhythm rhythm(std::uint64_t seed) {
  base::SeededRandom rng(seed);
  Rhythm r;
  r.style = std::string(SECTION_STYLES[seed % SECTION_STYLES.size()]);
  r.fade = base::round_half_even(rng.uniform(0.6, 1.0), 2);
  const double depth = rng.uniform(0.8, 1.25);
  for (const Move& p : KB_PRESETS) {
    Move m = p;
    for (const char* k : {"start_zoom", "end_zoom"})
      m[k] = base::round_half_even(1.0 + (p.at(k) - 1.0) * depth, 3);
    for (const auto& [a, b] : {std::pair{"start_x", "end_x"}, std::pair{"start_y", "end_y"}}) {
      if (!p.count(a)) continue;
      const double d = (p.at(b) - p.at(a)) * depth;
      const double c = ((p.at(a) + p.at(b)) - 1.0) / 2;
      m[a] = base::round_half_even((0.5 - d / 2) + c, 3);
      m[b] = base::round_half_even((0.5 + d / 2) + c, 3);
    }
    r.moves.push_back(std::move(m));
  }
  rng.shuffle(r.moves);
  return r;
}

Move kb_move(const Move& preset, double seconds) {
  const double f = std::max(1.0, std::min(2.5, seconds / KB_PACE));
  Move out = preset;
  for (const char* k : {"start_zoom", "end_zoom"}) {
    const auto it = preset.find(k);
    const double z = it == preset.end() ? 1.0 : it->second;
    out[k] = base::round_half_even(1.0 + (z - 1.0) * f, 3);
  }
  return out;
}

// ---- Canvas and caption layout ----

render::Canvas canvas(const BuildOptions& o) {
  const int short_side = o.height - o.height % 2;
  int long_side = short_side * 16 / 9;
  long_side -= long_side % 2;
  render::Canvas c;
  if (o.aspect == "16:9") {
    c.width = long_side;
    c.height = short_side;
  } else if (o.aspect == "9:16") {
    c.width = short_side;
    c.height = long_side;
  } else if (o.aspect == "1:1") {
    c.width = short_side;
    c.height = short_side;
  } else {
    throw base::KeyError(o.aspect);
  }
  c.fps = o.fps;
  return render::validated(c);
}

void caption_layout(const BuildOptions& o, render::CaptionStyle& st) {
  const render::Canvas c = canvas(o);
  const double k = static_cast<double>(std::min(c.width, c.height)) / 1080;
  const auto rounded = [](double v) { return static_cast<int>(base::round_half_even(v)); };
  if (o.aspect == "9:16") {
    st.size = rounded(84 * k);
    st.words_per_chunk = 2;
    st.margin = rounded(0.27 * c.height);
  } else if (o.aspect == "1:1") {
    st.size = rounded(66 * k);
    st.margin = rounded(0.12 * c.height);
  } else {
    st.size = rounded(64 * k);
    st.margin = rounded(90 * k);
  }
  st.outline = std::max(2, rounded(6 * k));
}

std::string counted(std::size_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

}  // namespace kestrio::durvex::build

namespace kestrio::base {

template <>
const RecordSpec<durvex::build::BuildOptions>& record_spec<durvex::build::BuildOptions>() {
  using O = durvex::build::BuildOptions;
  static const auto spec =
      RecordSpec<O>("BuildOptions")
          .field("aspect", &O::aspect, Rule().one_of({"16:9", "9:16", "1:1"}))
          .field("height", &O::height)
          .field("fps", &O::fps)
          .field("encode", &O::encode)
          .field("captions", &O::captions)
          .field("music", &O::music)
          .field("music_auto", &O::music_auto)
          .field("music_folder", &O::music_folder)
          .field("music_gain_db", &O::music_gain_db)
          .field("allow_over_cap", &O::allow_over_cap)
          .field("max_shot", &O::max_shot)
          .field("refind", &O::refind)
          .field("check_shots", &O::check_shots)
          .field("accuracy", &O::accuracy, Rule().one_of({"strict", "standard", "loose"}))
          .field("spec_cards", &O::spec_cards)
          .field("prefer_my_clips", &O::prefer_my_clips)
          .field("prefer_video", &O::prefer_video)
          .field("only_my_clips", &O::only_my_clips)
          .field("graphics", &O::graphics)
          .field("page_links", &O::page_links)
          .field("research_pages", &O::research_pages)
          .field("source_pages", &O::source_pages)
          .field("stop_before_render", &O::stop_before_render)
          .field("text_amount", &O::text_amount, Rule().one_of({"some", "lots", "max"}))
          .field("sound_effects", &O::sound_effects, Rule().one_of({"auto", "off", "subtle", "normal"}))
          .ignore_unknown()
          .rule([](O& o) -> std::optional<std::string> {
            std::vector<std::string> links;
            for (std::string& link : o.page_links) {
              link = base::strip(link);
              if (durvex::build::web_link(link) && std::find(links.begin(), links.end(), link) == links.end())
                links.push_back(link);
            }
            o.page_links = std::move(links);
            return std::nullopt;
          });
  return spec;
}

}  // namespace kestrio::base
