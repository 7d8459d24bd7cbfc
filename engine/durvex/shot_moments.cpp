#include "durvex/shot_moments.hpp"

#include "base/process.hpp"
#include "base/regex.hpp"
#include "core/media_tools.hpp"
#include "durvex/build_settings.hpp"
#include "render/ffrun.hpp"
#include "render/watchcheck.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>

namespace kestrio::durvex::build {

namespace {

// The hard cuts found per stretch. The key holds the file's size and modification time too, so a
// file replaced under the same name is scanned afresh.
struct CutCache {
  std::mutex lock;
  std::map<std::tuple<std::string, long long, long long, double, double>, std::vector<double>> found;
};
CutCache& cut_cache() {
  static CutCache cache;
  return cache;
}
std::atomic<int> scans{0};
constexpr std::size_t CUT_ENTRIES = 4096;  // stretches remembered; the cache starts afresh beyond

}  // namespace

namespace detail {

std::vector<std::string> cut_scan_args(const std::string& path, double start, double seconds) {
  return {"-v", "error", "-ss", fmt::format("{:.3f}", start), "-t", fmt::format("{:.3f}", seconds), "-i", render::ffrun::local_input(path), "-an",
          "-vf", "scale=160:-2,select='gt(scene\\,0.35)',metadata=print:file=-", "-f", "null", "-"};
}

int cut_scans() { return scans.load(); }

}  // namespace detail

double clip_cap(const PlanMatcher& m, const Json& c) {
  if (text_of(c, "source") == "my_media" && m.loaded_media.count(text_of(c, "asset_id"))) return m.clip_cap;
  return 0.0;
}

Moment moment(PlanMatcher& m, const Json& c, double want, Uses* uses) {
  std::optional<double> end;
  if (uses) {
    const auto it = uses->ends.find(variety_key(c));
    if (it != uses->ends.end()) end = it->second;
  }
  if (!end) return m.fetch_clip(c, want);
  const double least = std::min(want, MIN_SHOT);
  if (!text_of(c, "local_path").empty()) {
    Moment usual = m.fetch_clip(c, want);
    const double shift = *end - usual.src_in;
    if (shift > 0 && usual.avail - shift >= least) {
      usual.src_in += shift;
      usual.avail -= shift;
    }
    return usual;
  }
  try {
    Json resumed = c;
    resumed["clip_start"] = base::round_half_even(*end, 1);
    Moment again = m.fetch_clip(resumed, want);
    if (again.avail >= least) return again;
  } catch (const base::Cancelled&) {
    throw;
  } catch (const std::exception&) {
    // The usual moment below stands in for a resumed one that can't be had.
  }
  return m.fetch_clip(c, want);
}

Moment fetch_moment(PlanMatcher& m, const Json& c, double want, Uses* uses, bool edges) {
  Moment got = moment(m, c, want, uses);
  const double cap = clip_cap(m, c);
  if (cap != 0.0) got.avail = std::min(got.avail, cap);
  if (edges && text_of(c, "kind") != "image") std::tie(got.src_in, got.avail) = clean_edges(got.path, got.src_in, got.avail, want);
  return got;
}

Moment fetch_footage(PlanMatcher& m, const Json& c, double want, Uses* uses, bool edges,
                     render::ffrun::MediaInfo& info) {
  Moment got;
  got.avail = INF;
  if (text_of(c, "kind") == "image") {
    std::tie(got.key, got.path) = m.fetch(c);
  } else {
    got = fetch_moment(m, c, want, uses, edges);
    // A cut right after the start can leave nothing to play; a shot of no length would pull the
    // rest of the line out of place.
    if (got.avail <= 0) throw base::RuntimeError("Nothing left to use after the start point");
  }
  info = render::ffrun::media_info(got.path);
  if (!info.has_video || !info.width) throw base::RuntimeError("no picture in the downloaded file");
  return got;
}

int cap_loaded(std::vector<std::vector<Shot>>& shots_per_beat, const PlanMatcher& m,
               std::vector<std::vector<bool>>* holes) {
  int n = 0;
  for (std::size_t i = 0; i < shots_per_beat.size(); ++i) {
    auto& b = shots_per_beat[i];
    std::size_t j = 0;
    while (j < b.size()) {
      Shot& s = b[j];
      const double cap = clip_cap(m, s.cand.is_object() ? s.cand : Json::object());
      ++j;
      if (s.kind != "video" || cap == 0.0 || s.duration <= cap + 0.05) continue;
      const int parts = static_cast<int>(std::ceil((s.duration - 0.05) / cap));
      const double take = s.duration / parts;
      const double size = num_of(s.cand, "duration");
      if (s.source_in + parts * take + (parts - 1) * CLIP_SKIP > size) continue;
      std::vector<Shot> pieces;
      for (int k = 1; k < parts; ++k) {
        Shot piece = s;
        piece.duration = take;
        piece.source_in = s.source_in + k * (take + CLIP_SKIP);
        piece.avail = take;
        pieces.push_back(std::move(piece));
      }
      s.duration = take;
      s.avail = take;
      b.insert(b.begin() + static_cast<long>(j), pieces.begin(), pieces.end());
      if (holes) {
        auto& marks = (*holes)[i];
        const bool mark = marks[j - 1];
        marks.insert(marks.begin() + static_cast<long>(j), pieces.size(), mark);
      }
      j += pieces.size();
      ++n;
    }
  }
  return n;
}

std::vector<double> cuts_in(const std::string& path, double start, double seconds) {
  const auto [size, mtime] = file_stamp(path);
  const auto key = std::make_tuple(path, size, mtime, base::round_half_even(start, 2), base::round_half_even(seconds, 2));
  auto& cache = cut_cache();
  {
    std::lock_guard<std::mutex> hold(cache.lock);
    if (auto it = cache.found.find(key); it != cache.found.end()) return it->second;
  }
  std::vector<double> out;
  try {
    ++scans;
    std::vector<std::string> argv{core::media_tools::ffmpeg()};
    const auto args = detail::cut_scan_args(path, start, seconds);
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    options.kill_grace = std::chrono::milliseconds(500);
    const auto result = base::run_process(argv, options);
    static const base::Regex pts{R"(pts_time:([\d.]+))"};
    for (const auto& found : pts.find_all(result.out)) out.push_back(std::stod(*found.group(1)));
  } catch (const std::exception&) {
    out.clear();
  }
  std::lock_guard<std::mutex> hold(cache.lock);
  if (cache.found.size() >= CUT_ENTRIES) cache.found.clear();
  cache.found.emplace(key, out);
  return out;
}

std::pair<double, double> clean_edges(const std::string& path, double src_in, double avail, double want) {
  const double span = std::min(avail, want);
  if (path.empty() || span <= 0 || std::isinf(span)) return {src_in, avail};
  const auto cuts = cuts_in(path, src_in, std::min(avail, span + EDGE));
  double shift = 0.0;
  for (double t : cuts)
    if (t < EDGE) shift = std::max(shift, t + 0.05);
  const double end = shift + std::min(avail - shift, span);
  std::optional<double> tail;
  for (double t : cuts)
    if (end - EDGE < t && t < end && t > shift + MIN_SHOT) tail = std::min(tail.value_or(t), t);
  if (tail) return {src_in + shift, *tail - 0.05 - shift};
  return {src_in + shift, avail - shift};
}

double trim_freeze(const std::string& path, double src_in, double take) {
  if (take <= STATIC_HOLD) return take;
  const auto at = render::watchcheck::moving_seconds(path, src_in, take);
  if (!at) return take;
  return std::max(std::min(take, STATIC_HOLD), std::min(take, *at + FREEZE_GRACE));
}

}  // namespace kestrio::durvex::build
