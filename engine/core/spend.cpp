#include "core/spend.hpp"

#include "base/atomic_file.hpp"
#include "base/record.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "base/timefmt.hpp"
#include "core/stack.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <ctime>
#include <fstream>
#include <mutex>
#include <utility>

namespace kestrio::core::spend {

namespace fs = std::filesystem;

namespace {

// One line of the spend log; the last three only for calls that took time. Lines are only ever
// appended by record(), but a line cut off or edited by hand must not stop the totals: a member of
// the wrong type reads as its default (a cost that is no number counts 0).
struct Row {
  double at = 0.0;
  std::string provider;
  std::string model;
  double usd = 0.0;
  std::string project;
  std::string kind;
  std::optional<double> secs;
  std::optional<int> images;
  std::optional<std::string> step;
};

const base::RecordSpec<Row>& row_spec() {
  static const auto spec = base::RecordSpec<Row>("spend row")
                               .field("at", &Row::at)
                               .field("provider", &Row::provider)
                               .field("model", &Row::model)
                               .field("usd", &Row::usd)
                               .field("project", &Row::project)
                               .field("kind", &Row::kind)
                               .field("secs", &Row::secs, base::Rule().omit_null())
                               .field("images", &Row::images, base::Rule().omit_null())
                               .field("step", &Row::step, base::Rule().omit_null())
                               .lenient()
                               .ignore_unknown();
  return spec;
}

const base::RecordSpec<Settings>& settings_spec() {
  static const auto spec = base::RecordSpec<Settings>("spending settings")
                               .field("per_video_usd", &Settings::per_video_usd)
                               .field("per_month_usd", &Settings::per_month_usd);
  return spec;
}

// The spending project of the block this thread is in; "" outside any block.
thread_local std::string local_project;

// Worker threads started with base::start_thread inside a block file their calls under the
// block's project; any other thread (another job's, a request's) keeps its own.
void inherit_into_workers() {
  static std::once_flag once;
  std::call_once(once, [] {
    base::add_thread_inherit([]() -> std::function<void()> {
      return [project = local_project] { local_project = project; };
    });
  });
}

// Held around every append, so lines from many threads never interleave.
std::mutex log_lock;

// Held from reading the limits to writing them back, so two changes made at once both stay.
std::mutex settings_lock;

// A limit as a number: numbers as they are, numeric text read, null, false and "" as 0.
double limit_value(const std::string& key, const Json& v) {
  const auto refuse = [&] {
    return base::ValueError(fmt::format("Spending limit {} must be a number of dollars.", key));
  };
  double out = 0.0;
  if (v.is_null() || (v.is_boolean() && !v.get<bool>())) {
    out = 0.0;
  } else if (v.is_boolean()) {
    out = 1.0;
  } else if (v.is_number()) {
    out = v.get<double>();
  } else if (v.is_string()) {
    std::string text = base::strip(v.get<std::string>());
    if (text.empty() && v.get<std::string>().empty()) return 0.0;
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    if (text.empty() || ec != std::errc() || ptr != end) throw refuse();
  } else {
    throw refuse();
  }
  // Infinity or NaN would silently mean "no limit" or break every comparison; refuse them.
  if (!std::isfinite(out)) throw refuse();
  return std::max(0.0, out);
}

}  // namespace

std::string dollars(double v) { return fmt::format("{:.2f}", v); }

fs::path log_path() { return stack::data_dir() / "spend.jsonl"; }

ForProject::ForProject(std::string project_dir)
    : previous_local_(std::exchange(local_project, std::move(project_dir))) {
  inherit_into_workers();
}

ForProject::~ForProject() {
  local_project = std::move(previous_local_);
}

void record(const std::string& provider, double usd, const Paid& paid) {
  if (!(usd > 0.0)) return;
  Row row;
  row.at = base::unix_now();
  row.provider = provider;
  row.model = paid.model;
  row.usd = base::round_half_even(usd, 5);
  if (paid.project) {
    row.project = *paid.project;
  } else {
    row.project = local_project;
  }
  row.kind = paid.kind;
  if (paid.secs != 0.0) {
    row.secs = base::round_half_even(paid.secs, 2);
    row.images = paid.images;
    row.step = paid.step;
  }
  const std::string line = base::json_text(base::write_record(row_spec(), row)) + "\n";

  const std::lock_guard<std::mutex> hold(log_lock);
  const fs::path path = log_path();
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.close();
  if (!out) throw base::RuntimeError(fmt::format("Couldn't write the spend log {}.", path.string()));
}

namespace {

// The log's rows from `since` on, oldest first; lines that are no JSON object are skipped.
std::vector<Row> read_rows(double since) {
  std::optional<std::string> text;
  try {
    text = base::read_file(log_path());
  } catch (const std::exception&) {
    return {};  // the data folder can't be made, or the log can't be read
  }
  std::vector<Row> out;
  if (!text) return out;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string_view line(text->data() + start, end - start);
    start = end + 1;
    Row row;
    try {
      row = base::read_record(row_spec(), base::json_parse(line));
    } catch (const base::ValueError&) {
      continue;  // not JSON, or not an object
    }
    if (row.at >= since) out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

std::vector<Json> rows(double since) {
  std::vector<Json> out;
  for (const Row& row : read_rows(since)) out.push_back(base::write_record(row_spec(), row));
  return out;
}

fs::path settings_file() { return stack::data_dir() / "spend_settings.json"; }

Json Settings::to_json() const { return base::write_record(settings_spec(), *this); }

Settings settings() {
  Settings s;
  Json stored;
  try {
    const auto text = base::read_file(settings_file());
    if (!text) return s;
    stored = base::json_parse(*text);
  } catch (const std::exception&) {
    return s;
  }
  if (!stored.is_object()) return s;
  const auto read = [&](const char* key, double& into) {
    const auto it = stored.find(key);
    if (it == stored.end()) return;
    try {
      into = it->is_number() ? it->get<double>() : limit_value(key, *it);
    } catch (const base::ValueError&) {
      // Only save_settings writes the file; a hand-edited value that is no number means no limit.
    }
  };
  read("per_video_usd", s.per_video_usd);
  read("per_month_usd", s.per_month_usd);
  return s;
}

Settings save_settings(const Json& changes) {
  const std::lock_guard<std::mutex> hold(settings_lock);
  Settings s = settings();
  if (!changes.is_null() && !changes.is_object()) {
    throw base::ValueError("Spending settings must be a set of named limits.");
  }
  if (changes.is_object()) {
    for (const auto& [key, value] : changes.items()) {
      if (key == "per_video_usd") {
        s.per_video_usd = limit_value(key, value);
      } else if (key == "per_month_usd") {
        s.per_month_usd = limit_value(key, value);
      } else {
        throw base::ValueError("Unknown spending setting: " + key);
      }
    }
  }
  base::JsonStyle style;
  style.indent = 1;
  base::write_atomic(settings_file(), base::json_text(s.to_json(), style));
  return s;
}

double month_start(double now) {
  if (now == 0.0) now = base::unix_now();
  const std::time_t t = static_cast<std::time_t>(std::floor(now));
  std::tm tm{};
  tzset();  // localtime_r need not look at TZ again by itself
  localtime_r(&t, &tm);
  tm.tm_mday = 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;  // let the system decide whether summer time is in force then
  return static_cast<double>(std::mktime(&tm));
}

double month_total() {
  double total = 0.0;
  for (const Row& row : read_rows(month_start())) total += row.usd;
  return base::round_half_even(total, 4);
}

double project_total(const std::string& project_dir, double since) {
  double total = 0.0;
  for (const Row& row : read_rows(since)) {
    if (row.project == project_dir) total += row.usd;
  }
  return base::round_half_even(total, 4);
}

Json summary() {
  const double ms = month_start();
  // Totals keyed in the order of their first row.
  using Totals = std::vector<std::pair<std::string, double>>;
  const auto add = [](Totals& totals, const std::string& key, double usd) {
    for (auto& [k, v] : totals) {
      if (k == key) {
        v += usd;
        return;
      }
    }
    totals.emplace_back(key, usd);
  };
  Totals projects, providers;
  double month = 0.0;
  for (const Row& row : read_rows(ms)) {
    add(projects, row.project, row.usd);
    add(providers, row.provider, row.usd);
    month += row.usd;
  }
  const auto ranked = [](Totals totals, const char* key, std::size_t keep) {
    for (auto& [k, v] : totals) v = base::round_half_even(v, 2);
    std::stable_sort(totals.begin(), totals.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    Json out = Json::array();
    for (std::size_t i = 0; i < totals.size() && i < keep; ++i) {
      out.push_back(Json{{key, totals[i].first}, {"usd", totals[i].second}});
    }
    return out;
  };
  Json out = Json::object();
  out["month"] = base::round_half_even(month, 2);
  out["since"] = ms;
  out["settings"] = settings().to_json();
  out["projects"] = ranked(std::move(projects), "dir", 20);
  out["providers"] = ranked(std::move(providers), "id", static_cast<std::size_t>(-1));
  return out;
}

void check_start(double estimate_high) {
  const Settings s = settings();
  if (s.per_video_usd != 0.0 && estimate_high > s.per_video_usd) {
    throw OverCap("This video is estimated at up to $" + dollars(estimate_high) + ", over your $" +
                  dollars(s.per_video_usd) +
                  " per-video limit. Build anyway, or raise the limit in Settings > Spending.");
  }
  if (s.per_month_usd != 0.0 && month_total() + estimate_high > s.per_month_usd) {
    throw OverCap("This month's estimated spend ($" + dollars(month_total()) + ") plus this video (up to $" +
                  dollars(estimate_high) + ") would pass your $" + dollars(s.per_month_usd) +
                  " monthly limit. Build anyway, or raise the limit in Settings > Spending.");
  }
}

void check_running(const std::string& project_dir, double since) {
  const double limit = settings().per_video_usd;
  if (limit == 0.0) return;
  if (project_total(project_dir, since) > limit) {
    throw OverCap("Stopped: this build has spent about $" + dollars(project_total(project_dir, since)) +
                  ", past your $" + dollars(limit) +
                  " per-video limit. Nothing is lost; raise the limit or build again to continue.");
  }
}

}  // namespace kestrio::core::spend
