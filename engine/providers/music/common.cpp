#include "providers/music/common.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "base/errors.hpp"
#include "base/random.hpp"
#include "base/record.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace kestrio::providers::music {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const fs::path& part : p) out.push_back(part.string());
  return out;
}

struct Walk {
  std::vector<fs::path> found;
  std::size_t seen = 0;
};

void walk(const fs::path& dir, int depth, Walk& w) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;  // unreadable: passed over
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec || w.seen >= MAX_ENTRIES) break;
    ++w.seen;
    entries.push_back(*it);
  }
  // Folder order decides which entries a capped walk sees, so it must not depend on the disk.
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path().filename() < b.path().filename(); });
  for (const fs::directory_entry& e : entries) {
    const std::string name = e.path().filename().string();
    if (e.is_symlink(ec) || ec) {
      ec.clear();
      if (e.is_directory(ec)) continue;  // a link to a folder is not entered
    } else if (e.is_directory(ec)) {
      if (depth + 1 < MAX_DEPTH) walk(e.path(), depth + 1, w);
      continue;
    }
    ec.clear();
    if (name.empty() || name[0] == '.') continue;
    const std::string ext = base::to_lower(e.path().extension().string());
    if (!AUDIO_EXT.count(ext)) continue;
    // Only a real file can be played: a dangling link or anything else named like audio is not.
    if (!fs::is_regular_file(e.path(), ec)) continue;
    w.found.push_back(e.path());
  }
}

}  // namespace

const std::set<std::string> AUDIO_EXT = {".mp3", ".wav", ".m4a", ".aac", ".flac", ".ogg", ".aif", ".aiff"};

std::vector<fs::path> audio_files(const std::string& folder) {
  const fs::path root = base::expand_user(folder);
  std::error_code ec;
  if (root.empty() || !fs::is_directory(root, ec)) return {};
  Walk w;
  walk(root, 0, w);
  std::vector<std::pair<std::vector<std::string>, fs::path>> keyed;
  keyed.reserve(w.found.size());
  for (fs::path& p : w.found) keyed.emplace_back(components(p), std::move(p));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  out.reserve(keyed.size());
  for (auto& [key, p] : keyed) out.push_back(std::move(p));
  return out;
}

std::optional<fs::path> pick(const std::vector<fs::path>& files, const std::vector<std::string>& mood, long long seed) {
  if (files.empty()) return std::nullopt;
  std::set<std::string> words;
  for (const std::string& m : mood) {
    if (base::code_points(m) > 2) words.insert(base::to_lower(m));
  }
  std::vector<int> scores;
  scores.reserve(files.size());
  for (const fs::path& f : files) {
    std::vector<std::string> parts = components(f);
    const std::size_t from = parts.size() > 3 ? parts.size() - 3 : 0;
    const std::string text =
        base::to_lower(base::join(std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(from), parts.end()), " "));
    int score = 0;
    for (const std::string& w : words) score += text.find(w) != std::string::npos ? 1 : 0;
    scores.push_back(score);
  }
  const int best = *std::max_element(scores.begin(), scores.end());
  std::vector<fs::path> pool;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (scores[i] == best) pool.push_back(files[i]);
  }
  base::SeededRandom rng(seed);
  return rng.choice(pool);
}

std::vector<std::string> mood_of(const Json& request) {
  std::vector<std::string> out;
  const Json mood = request.is_object() ? request.value("mood", Json(nullptr)) : Json(nullptr);
  if (!mood.is_array()) return out;
  for (const Json& m : mood) {
    if (m.is_string()) out.push_back(m.get<std::string>());
  }
  return out;
}

long long seed_of(const Json& request) {
  const Json seed = request.is_object() ? request.value("seed", Json(nullptr)) : Json(nullptr);
  if (seed.is_null()) return 0;
  if (seed.is_number_integer()) return seed.get<long long>();
  if (seed.is_number_float()) {
    const double v = seed.get<double>();
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.2e18) return static_cast<long long>(v);
  }
  throw base::ValueError("The music request's seed must be a whole number.");
}

namespace {

// The track record, all text.
struct Track {
  std::string path, title, source, license, attribution, page_url, note;
};

const base::RecordSpec<Track>& track_spec() {
  static const auto spec = base::RecordSpec<Track>("music track")
                               .field("path", &Track::path)
                               .field("title", &Track::title)
                               .field("source", &Track::source)
                               .field("license", &Track::license)
                               .field("attribution", &Track::attribution)
                               .field("page_url", &Track::page_url)
                               .field("note", &Track::note);
  return spec;
}

}  // namespace

Json track(const fs::path& path, const std::string& title, const std::string& source, const std::string& license,
           const std::string& attribution, const std::string& page_url, const std::string& note) {
  return base::write_record(track_spec(), Track{path.string(), title, source, license, attribution, page_url, note});
}

}  // namespace kestrio::providers::music
