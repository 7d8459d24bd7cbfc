#include "durvex/presenter.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"

namespace kestrio::durvex::presenter {

namespace fs = std::filesystem;

namespace {

// The kept rows, or nothing when the file is missing, unreadable or not a list of {n, beat, text}.
std::optional<std::vector<Json>> read_kept(const fs::path& file) {
  std::optional<Json> doc;
  try {
    doc = base::read_json_file(file);
  } catch (const base::Error&) {
    return std::nullopt;
  }
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<Json> rows;
  for (const auto& row : *doc) {
    if (!row.is_object()) return std::nullopt;
    const auto n = row.find("n");
    const auto beat = row.find("beat");
    const auto text = row.find("text");
    if (n == row.end() || !n->is_number_integer() || beat == row.end() || !beat->is_string() || text == row.end() ||
        !text->is_string()) {
      return std::nullopt;
    }
    rows.push_back(row);
  }
  return rows;
}

// Whether the first run of decimal digits (of any script) in `name` is worth `n`.
bool first_number_is(const std::string& name, long long n) {
  const std::u32string cps = base::decode_utf8(name);
  auto it = std::find_if(cps.begin(), cps.end(), [](char32_t c) { return u_isdigit(static_cast<UChar32>(c)); });
  if (it == cps.end()) return false;
  // Leading zeros don't count; a run longer than any line number can't equal one.
  long long value = 0;
  int significant = 0;
  for (; it != cps.end() && u_isdigit(static_cast<UChar32>(*it)); ++it) {
    const int digit = u_charDigitValue(static_cast<UChar32>(*it));
    if (significant == 0 && digit == 0) continue;
    if (++significant > 18) return false;
    value = value * 10 + digit;
  }
  return value == n;
}

bool video_suffix(const fs::path& file) {
  const std::string suffix = base::ascii_lower(file.extension().string());
  return std::any_of(VIDEOS.begin(), VIDEOS.end(), [&](const char* v) { return suffix == v; });
}

}  // namespace

std::vector<script::Beat> pick_lines(const std::vector<script::Beat>& beats, double every) {
  std::vector<script::Beat> picked;
  double t = 0.0;
  double due = every;
  const std::size_t total = beats.size();
  for (std::size_t k = 0; k < total; ++k) {
    const script::Beat& b = beats[k];
    const auto n = static_cast<int>(base::split_whitespace(b.text).size());
    if (t >= due - 0.25 * every && t >= FIRST && n >= 1 && n <= LINE_MAX_WORDS && k + 2 < total) {
      picked.push_back(b);
      due = t + every;
    }
    t += (b.est_seconds != 0.0 ? b.est_seconds : n / WPS) + b.pause_after + 0.4;
  }
  return picked;
}

std::vector<Json> lines(const core::project::Project& project, const std::vector<script::Beat>& beats,
                        const channel::ChannelSettings& settings) {
  std::map<std::string, const script::Beat*> by_id;
  for (const auto& b : beats) by_id[b.id] = &b;

  const fs::path file = project.dir() / LINES;
  std::vector<Json> rows;
  for (auto& row : read_kept(file).value_or(std::vector<Json>{})) {
    if (by_id.count(row["beat"].get<std::string>())) rows.push_back(std::move(row));
  }
  if (rows.empty()) {
    long long n = 0;
    for (const auto& b : pick_lines(beats, static_cast<double>(settings.presenter_every))) {
      rows.push_back(Json{{"n", ++n}, {"beat", b.id}, {"text", b.text}});
    }
    if (!rows.empty()) {
      base::JsonStyle style;
      style.indent = 1;
      base::write_atomic(file, base::json_text(Json(rows), style));
    }
  }

  const fs::path folder = project.dir() / CLIPS;
  for (auto& row : rows) {
    const script::Beat& beat = *by_id.at(row["beat"].get<std::string>());
    row["changed"] = base::strip(beat.text) != base::strip(row["text"].get<std::string>());
    const auto clip = clip_for(folder, row["n"].get<long long>());
    row["clip"] = clip ? Json(clip->string()) : Json(nullptr);
  }
  return rows;
}

void repick(const core::project::Project& project) { fs::remove(project.dir() / LINES); }

std::optional<fs::path> clip_for(const fs::path& folder, long long n) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  std::optional<fs::path> best;
  fs::file_time_type best_time;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::error_code fec;
    if (!entry.is_regular_file(fec) || !video_suffix(entry.path())) continue;
    if (!first_number_is(entry.path().stem().string(), n)) continue;
    const auto when = entry.last_write_time(fec);
    if (fec) continue;
    if (!best || when > best_time) {
      best = entry.path();
      best_time = when;
    }
  }
  return best;
}

std::string request(const core::project::Project& project, const std::vector<Json>& rows) {
  std::string out =
      "Using OpenArt, make a short video of my character talking to the camera for each line below, in my voice. "
      "The character says the line exactly as written, nothing added, and stops when it's said. Vertical framing "
      "is fine, but horizontal 16:9 is best.\n"
      "Name each one presenter_NN.mp4, where NN is the line's number. Save them in the folder below if you can; if "
      "not, give me a download link for each one and I'll save them there myself.\n";
  out += (project.dir() / CLIPS).string();
  out += "\n\n";
  std::vector<std::string> numbered;
  for (const auto& row : rows) {
    numbered.push_back(fmt::format("{:02d}. {}", row["n"].get<long long>(), row["text"].get<std::string>()));
  }
  return out + base::join(numbered, "\n");
}

}  // namespace kestrio::durvex::presenter
