#include "providers/publishing/publish.hpp"

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/record.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "core/media_tools.hpp"
#include "core/stack.hpp"
#include "providers/media.hpp"
#include "providers/publishing/publisher.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

namespace kestrio::providers::publish {

namespace fs = std::filesystem;
using publishing::Publisher;

const std::vector<std::string> POSTED = {"published", "scheduled", "processing", "unknown"};

namespace {

constexpr std::size_t kKeepRecords = 200;
constexpr std::size_t kDraftRecords = 20;

// One per-account result in a video's post history.
struct PostRecord {
  double at = 0.0;
  Json account_id;
  Json platform;
  std::string account;
  Json status;
  std::string public_url;
  std::string submission_id;
  std::string scheduled_time;
  std::string error;
};

const base::RecordSpec<PostRecord>& post_record_spec() {
  static const auto spec = base::RecordSpec<PostRecord>("post record")
                               .field("at", &PostRecord::at)
                               .field("account_id", &PostRecord::account_id)
                               .field("platform", &PostRecord::platform)
                               .field("account", &PostRecord::account)
                               .field("status", &PostRecord::status)
                               .field("public_url", &PostRecord::public_url)
                               .field("submission_id", &PostRecord::submission_id)
                               .field("scheduled_time", &PostRecord::scheduled_time)
                               .field("error", &PostRecord::error);
  return spec;
}

std::mutex source_guard;
EntrySource entry_source;

// Held from the check for a posting job of the same video to its submission.
std::mutex submit_guard;


std::string text_or_empty(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : base::json_text(*it);
}

bool is_posted(const Json& status) {
  return status.is_string() && std::find(POSTED.begin(), POSTED.end(), status.get<std::string>()) != POSTED.end();
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A side file's text, trimmed; "" when it is missing, unreadable or not UTF-8.
std::string read_side(const fs::path& p) {
  if (!is_file(p)) return "";
  try {
    const auto text = base::read_file(p);
    if (!text || !base::valid_utf8(*text)) return "";
    return base::strip(*text);
  } catch (const std::exception&) {
    return "";
  }
}

std::string stem_of(const fs::path& video) { return video.stem().string(); }
fs::path beside(const fs::path& video, const std::string& suffix) {
  return video.parent_path() / (stem_of(video) + suffix);
}

// The video's length and frame size from the FFmpeg runner's probe (a minute at most); nothing
// when any of them can't be had.
std::optional<media::Shape> probe(const fs::path& video) { return media::shape(video.string(), 60); }

// Splits at every line break (\n, \r\n or \r).
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(std::move(current));
      current.clear();
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current += text[i];
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

std::pair<std::unique_ptr<Publisher>, Json> active_provider() {
  std::optional<Json> entry;
  {
    const std::lock_guard<std::mutex> hold(source_guard);
    if (entry_source) entry = entry_source();
  }
  if (!entry) {
    throw base::ValueError(
        "Posting isn't set up yet. Open Settings \xE2\x86\x92 AI and services \xE2\x86\x92 Publish, pick Blotato and "
        "save its key.");
  }
  std::unique_ptr<Provider> provider = get(base::plain_text(entry->value("id", Json())));
  if (!dynamic_cast<Publisher*>(provider.get())) {
    throw ProviderError(provider->info().display_name + " can't post videos.");
  }
  std::unique_ptr<Publisher> publisher(static_cast<Publisher*>(provider.release()));
  return {std::move(publisher), entry->value("config", Json::object())};
}

}  // namespace

void set_entry_source(EntrySource source) {
  const std::lock_guard<std::mutex> hold(source_guard);
  entry_source = std::move(source);
}

void use_stack_entries() {
  set_entry_source([]() -> std::optional<Json> {
    Json entry = core::stack::active_entries("publishing", /*required=*/false);
    if (entry.is_null()) return std::nullopt;
    return entry;
  });
}

fs::path history_file(const fs::path& video) { return beside(video, ".posted.json"); }

std::vector<Json> history(const fs::path& video) {
  std::vector<Json> out;
  Json doc;
  try {
    const auto text = base::read_file(history_file(video));
    if (!text) return out;
    doc = base::json_parse(*text);
  } catch (const std::exception&) {
    return out;
  }
  if (!doc.is_array()) return out;
  for (auto& item : doc) {
    if (item.is_object()) out.push_back(std::move(item));
  }
  return out;
}

void remember(const fs::path& video, const Json& account, const Json& result) {
  std::vector<Json> records = history(video);
  const auto as_is = [&](const char* key) { return result.contains(key) ? result[key] : Json(nullptr); };
  std::string shown = text_or_empty(account, "username");
  if (shown.empty()) shown = text_or_empty(account, "name");
  PostRecord r;
  r.at = base::unix_now();
  r.account_id = as_is("account_id");
  r.platform = as_is("platform");
  r.account = shown;
  r.status = as_is("status");
  r.public_url = text_or_empty(result, "public_url");
  r.submission_id = text_or_empty(result, "submission_id");
  r.scheduled_time = text_or_empty(result, "scheduled_time");
  r.error = text_or_empty(result, "error");
  records.push_back(base::write_record(post_record_spec(), r));
  if (records.size() > kKeepRecords) records.erase(records.begin(), records.end() - kKeepRecords);
  try {
    base::JsonStyle style;
    style.indent = 1;
    base::write_atomic(history_file(video), base::json_text(Json(records), style));
  } catch (const std::exception&) {
    // The post happened whatever the file says; losing the record only weakens the repeat check.
  }
}

std::string fit(const std::string& text, std::size_t limit) {
  const std::u32string chars = base::decode_utf8(text);
  if (chars.size() <= limit) return text;
  const std::u32string cut = chars.substr(0, limit);
  const double window = 0.6 * static_cast<double>(limit);
  const auto last = [&](char32_t c) {
    const auto at = cut.rfind(c);
    return at == std::u32string::npos ? -1.0 : static_cast<double>(at);
  };
  const double nl = last(U'\n');
  const double sp = nl < window ? last(U' ') : -1.0;
  const double at = std::max(nl, sp);
  const std::u32string kept = at > window ? cut.substr(0, static_cast<std::size_t>(at)) : cut;
  return base::rstrip(base::encode_utf8(kept));
}

std::string script_title(const fs::path& video) {
  const fs::path folder = video.parent_path();
  if (folder.filename() != "exports") return "";
  const fs::path script = folder.parent_path() / "script.json";
  if (!is_file(script)) return "";
  try {
    const auto text = base::read_file(script);
    const Json doc = base::json_parse(text.value_or(""));
    if (!doc.is_object() || !doc.contains("title") || !base::truthy(doc["title"])) return "";
    return base::strip(base::plain_text(doc["title"]));
  } catch (const std::exception&) {
    return "";
  }
}

Json draft(const fs::path& video) {
  const std::string stem = stem_of(video);
  const std::string caption = read_side(beside(video, ".txt"));
  const std::string description = read_side(beside(video, " - description.txt"));
  const std::string kind = !description.empty() ? "longform" : !caption.empty() ? "shop" : "video";

  std::string title, youtube, shorter;
  if (kind == "longform") {
    title = script_title(video);
    if (title.empty()) title = stem;
    const auto lines = split_lines(description);
    const std::string first = lines.empty() ? "" : base::strip(lines[0]);
    std::string rest = description;
    if (!first.empty() && (first == title || first == stem)) {
      rest = base::strip(base::join(std::vector<std::string>(lines.begin() + 1, lines.end()), "\n"));
    }
    youtube = rest;
    shorter = base::strip(title + "\n\n" + rest);
  } else {
    static const base::Regex number("^\\d{1,3}\\s+");
    title = base::strip(number.replace(stem, "", false));
    if (title.empty()) title = stem;
    youtube = shorter = caption;
  }

  const media::Shape shape = probe(video).value_or(media::Shape{});
  Json limits = Json::object();
  for (const auto& p : publishing::PLATFORMS) {
    const auto longest = publishing::max_seconds(p);
    limits[p] = Json{{"max_seconds", longest ? Json(*longest) : Json(nullptr)},
                     {"min_seconds", publishing::min_seconds(p)},
                     {"max_text", publishing::max_text(p)}};
  }
  const auto records = history(video);
  Json recent = Json::array();
  for (std::size_t i = records.size() > kDraftRecords ? records.size() - kDraftRecords : 0; i < records.size(); ++i) {
    recent.push_back(records[i]);
  }
  const fs::path cover = beside(video, ".jpg");

  Json d = Json::object();
  d["video"] = video.string();
  d["kind"] = kind;
  d["title"] = base::cut_code_points(title, publishing::MAX_TITLE);
  d["seconds"] = base::round_half_even(shape.seconds, 2);
  d["vertical"] = shape.height > shape.width && shape.width > 0;
  d["size_mb"] = base::round_half_even(static_cast<double>(fs::file_size(video)) / 1000000.0, 1);
  d["cover"] = is_file(cover) ? cover.string() : "";
  d["text"] = Json{{"youtube", fit(youtube, static_cast<std::size_t>(publishing::max_text("youtube")))},
                   {"tiktok", fit(shorter, static_cast<std::size_t>(publishing::max_text("tiktok")))},
                   {"instagram", fit(shorter, static_cast<std::size_t>(publishing::max_text("instagram")))}};
  d["ai"] = kind == "longform";
  d["limits"] = std::move(limits);
  d["notes"] = Json{{"tiktok", publishing::SHOP_NOTE + " TikTok also limits how many posts an account can make each day."}};
  d["history"] = std::move(recent);
  return d;
}

Json accounts() {
  auto [provider, config] = active_provider();
  Json out = Json::object();
  out["provider"] = provider->info().display_name;
  out["accounts"] = provider->accounts(config);
  return out;
}

Json post_fields(const Json& raw) {
  static const char* const kFields[] = {"account_id", "platform",  "text",      "title",
                                        "privacy",    "ai",        "notify",    "made_for_kids",
                                        "own_brand",  "paid_partnership", "no_comments", "no_duet",
                                        "no_stitch",  "cover_ms"};
  Json out = Json::object();
  for (const char* key : kFields) {
    if (raw.contains(key)) out[key] = raw[key];
  }
  return out;
}

std::shared_ptr<core::jobs::Job> job_post(const fs::path& video, const Json& body, core::jobs::Queue& queue) {
  const auto field = [&](const char* key) { return body.contains(key) ? body[key] : Json(nullptr); };

  const Json confirmed = field("confirmed");
  if (!(confirmed.is_boolean() && confirmed.get<bool>())) {
    throw base::ValueError("Confirm the accounts before posting.");
  }

  Json posts = Json::array();
  if (const Json given = field("posts"); given.is_array()) {
    for (const auto& p : given) {
      if (p.is_object()) posts.push_back(post_fields(p));
    }
  }
  if (posts.empty()) throw base::ValueError("Choose at least one account to post to.");

  std::vector<std::string> ids;
  for (const auto& p : posts) ids.push_back(base::plain_text(p.contains("account_id") ? p["account_id"] : Json(nullptr)));
  if (std::set<std::string>(ids.begin(), ids.end()).size() != ids.size()) {
    throw base::ValueError("The same account is chosen twice.");
  }

  const Json when = field("scheduled_time");
  const std::string scheduled = publishing::scheduled_ok(base::truthy(when) ? base::plain_text(when) : "");

  auto [provider, config] = active_provider();

  if (!base::truthy(field("again"))) {
    std::map<std::string, Json> sent;
    for (const auto& r : history(video)) {
      if (is_posted(r.value("status", Json()))) sent[base::plain_text(r.value("account_id", Json()))] = r;
    }
    for (const auto& id : ids) {
      const auto it = sent.find(id);
      if (it == sent.end()) continue;
      const Json& r = it->second;
      const std::string account = text_or_empty(r, "account");
      const double at = r.value("at", Json(0)).is_number() ? r["at"].get<double>() : 0.0;
      throw base::ValueError("This video was already sent to " + publishing::label(text_or_empty(r, "platform")) +
                             " " + (account.empty() ? "account" : "@" + account) + " on " +
                             base::local_time("%b %d", at) + ". Tick Post again to send it anyway.");
    }
  }

  const std::string video_text = video.string();
  // Read before taking the lock: the probe may take up to a minute, and no other post should wait
  // on it.
  const Json d = draft(video);
  const std::lock_guard<std::mutex> hold(submit_guard);
  for (const auto& view : queue.list()) {
    const std::string status = view["status"];
    if (view["kind"] == "publish" && (status == "queued" || status == "running") && view["project"] == video_text) {
      throw base::ValueError("This video is already being posted. Wait for that to finish.");
    }
  }

  const Json chosen = field("cover");
  std::string cover = chosen.is_null() ? d["cover"].get<std::string>() : base::plain_text(chosen);
  if (cover.empty() || !is_file(cover)) cover = "";

  Json request = Json::object();
  request["video"] = video_text;
  request["duration"] = d["seconds"];
  request["cover"] = cover;
  request["scheduled_time"] = scheduled;
  request["posts"] = posts;

  auto shown = std::make_shared<std::map<std::string, Json>>();
  if (const Json list = field("accounts_shown"); list.is_array()) {
    for (const auto& a : list) {
      if (a.is_object() && a.contains("id")) (*shown)[base::plain_text(a["id"])] = a;
    }
  }

  std::shared_ptr<Publisher> publisher = std::move(provider);
  const fs::path video_path = video;
  auto work = [publisher, config = config, request, shown, video_path](core::jobs::Job& job) -> Json {
    const std::size_t n = request["posts"].size();
    job.log(fmt::format("{} to {} account{} with {}", request["scheduled_time"] == "" ? "Posting" : "Scheduling", n,
                        n == 1 ? "" : "s", publisher->info().display_name));
    Json result = publisher->publish(request, config, &job.cancel(), job.progress_fn());
    bool tiktok_sent = false;
    if (result.is_object() && result.contains("posts") && result["posts"].is_array()) {
      for (const auto& r : result["posts"]) {
        if (!r.is_object()) continue;
        const auto it = shown->find(base::plain_text(r.value("account_id", Json())));
        remember(video_path, it != shown->end() ? it->second : Json::object(), r);
        const std::string platform = text_or_empty(r, "platform");
        std::string line = publishing::label(platform) + ": " + text_or_empty(r, "status");
        if (const std::string url = text_or_empty(r, "public_url"); !url.empty()) line += " " + url;
        if (const std::string error = text_or_empty(r, "error"); !error.empty()) line += " " + error;
        job.log(line);
        if (platform == "tiktok" && is_posted(r.value("status", Json()))) tiktok_sent = true;
      }
    }
    if (tiktok_sent) result["note"] = publishing::SHOP_NOTE;
    return result;
  };
  return queue.submit("publish", "Post: " + d["title"].get<std::string>(), std::move(work), "quick", video_text);
}

}  // namespace kestrio::providers::publish
