#include "durvex/shot_cards.hpp"

#include "base/hashing.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "core/picture.hpp"
#include "durvex/build.hpp"
#include "durvex/build_settings.hpp"
#include "durvex/script.hpp"
#include "durvex/subject_cards.hpp"
#include "render/ffrun.hpp"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <map>
#include <mutex>
#include <tuple>

namespace kestrio::durvex::build {

namespace {

constexpr std::array<double, 3> FRACTIONS = {0.15, 0.5, 0.85};
constexpr std::size_t COLOUR_ENTRIES = 4096;  // previews remembered; the cache starts afresh beyond

struct ColourCache {
  std::mutex lock;
  std::map<std::tuple<std::string, long long, long long>, bool> known;
};
ColourCache& colours() {
  static ColourCache cache;
  return cache;
}

// The preview's path, or "" when there is none on disk that may be read.
std::string preview_path(PlanMatcher& m, const Json& c) {
  std::string path = m.cached_preview(c);
  if (!path.empty()) return path;
  const std::string url = text_of(c, "preview_url");
  if (url.rfind('/', 0) != 0) return "";
  for (const auto& root : m.preview_roots)
    if (base::is_within(url, root)) return url;
  return "";
}

bool colour_of(const std::string& path) {
  try {
    const cv::Mat rgb = core::picture::read_rgb(path, false);
    const cv::Mat small = core::picture::resize(rgb, 64, 36, core::picture::Filter::bicubic);
    cv::Mat hsv;
    cv::cvtColor(small, hsv, cv::COLOR_RGB2HSV);
    std::vector<cv::Mat> channels;
    cv::split(hsv, channels);
    return cv::mean(channels[1])[0] / 255.0 > COLOUR_SAT;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

namespace detail {

std::string first_sentence(const std::string& text) {
  const auto sentences = script::split_sentences(text);
  return sentences.empty() ? "" : sentences.front();
}

std::string frame_tag(const std::string& path, double start, double dur) {
  const auto [size, mtime] = file_stamp(path);
  return base::sha1_hex(fmt::format("{}|{:.2f}|{:.2f}|{}|{}", path, start, dur, size, mtime)).substr(0, 12);
}

}  // namespace detail

namespace {

// The candidate of a drawn card: its ledger key's asset id, and whom or what it names.
Json card_cand(const std::string& ledger_key, const std::string& title, const std::string& mark, const std::string& who) {
  const auto colon = ledger_key.find(':');
  const std::string asset_id = colon == std::string::npos ? ledger_key : ledger_key.substr(colon + 1);
  return Json{{"source", "pramble"}, {"asset_id", asset_id}, {"kind", "image"},
              {"license", "generated"}, {"title", title},   {mark, who}};
}

}  // namespace

NameCard name_card_maker(const core::project::Project& project, const BuildOptions& o, const std::string& beat_text) {
  const render::Canvas frame = canvas(o);
  return [project, width = frame.width, height = frame.height, beat_text](const std::string& person, double duration) {
    subjects::Subject who;
    who.id = "person-" + subjects::sid(person);
    who.subject_type = "person";
    who.canonical_name = person;
    const auto [key, path] = subjects::card(project, who, width, height, detail::first_sentence(beat_text));
    Shot shot(card_cand(key, "Name card: " + person, "name_card", person), key, "image", duration);
    shot.width = width;
    shot.height = height;
    shot.match = Json{{"level", "card"}, {"reason", "No real photo of " + person + " was found: a name card"}};
    return shot;
  };
}

Shot card_shot(const Ctx& ctx, const subjects::Subject* subj, const std::string& line, double duration) {
  subjects::Subject s;
  if (subj) {
    s = *subj;
  } else {
    s.id = "untitled";
    s.subject_type = "concept";
  }
  // A general kind of thing the line doesn't name would put a name on screen the viewer never hears.
  if (s.subject_type == "generic" && s.card_facts.empty() &&
      base::to_lower(line).find(base::to_lower(s.canonical_name)) == std::string::npos)
    s.canonical_name = "";
  const auto [key, path] = subjects::card(ctx.project, s, ctx.width, ctx.height, detail::first_sentence(line));
  Shot shot(card_cand(key, "Spec card: " + s.canonical_name, "card_subject", s.id), key, "image", duration);
  shot.width = ctx.width;
  shot.height = ctx.height;
  shot.match = Json{{"level", "card"}, {"reason", "Spec card with facts from the script"}};
  shot.subject_id = s.id;
  return shot;
}

std::vector<std::string> frames(const std::string& path, double start, double dur, const std::filesystem::path& out_dir) {
  std::filesystem::create_directories(out_dir);
  const std::string input = render::ffrun::local_input(path);
  const std::string tag = detail::frame_tag(input, start, dur);
  std::vector<std::string> out;
  for (std::size_t n = 0; n < FRACTIONS.size(); ++n) {
    const auto file = out_dir / fmt::format("f_{}_{}.jpg", tag, n);
    if (!std::filesystem::exists(file)) {
      // Each grab writes under a name of its own and is moved into place whole, so two builds
      // grabbing one stretch never see a half-written frame.
      const auto part = render::ffrun::part_path(file);
      render::ffrun::run({"-ss", fmt::format("{:.3f}", start + dur * FRACTIONS[n]), "-i", input, "-frames:v", "1",
                          "-update", "1", "-vf", "scale=480:-2", "-q:v", "4", part.string()});
      if (std::filesystem::exists(part)) render::ffrun::finish(part, file);
    }
    if (std::filesystem::exists(file)) out.push_back(file.string());
  }
  return out;
}

bool in_colour(PlanMatcher& m, const Json& c) {
  std::string path;
  try {
    path = preview_path(m, c);
  } catch (const base::Cancelled&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
  if (path.empty()) return false;
  const auto [size, mtime] = file_stamp(path);
  const auto key = std::make_tuple(path, size, mtime);
  auto& cache = colours();
  {
    std::lock_guard<std::mutex> hold(cache.lock);
    if (auto it = cache.known.find(key); it != cache.known.end()) return it->second;
  }
  const bool colour = colour_of(path);
  std::lock_guard<std::mutex> hold(cache.lock);
  if (cache.known.size() >= COLOUR_ENTRIES) cache.known.clear();
  cache.known.emplace(key, colour);
  return colour;
}

}  // namespace kestrio::durvex::build
