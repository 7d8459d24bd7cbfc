#include "core/diag.hpp"

#include <gnu/libc-version.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/charset.hpp"
#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/hashing.hpp"
#include "base/http_client.hpp"
#include "base/json_text.hpp"
#include "base/paths.hpp"
#include "base/random.hpp"
#include "base/record.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "base/version.hpp"
#include "core/catalog.hpp"
#include "core/stack.hpp"
#include "core/system.hpp"
#include "platform/system.hpp"

namespace kestrio::core::diag {
namespace fs = std::filesystem;
using base::Regex;

namespace {

const std::string kEllipsis = "\u2026";

// Secret query parameters, also as the end of a longer name ("x_api_key=").
const Regex& query_secret() {
  static const Regex re(R"re(((?:api[_-]?)?key|access_token|token|client_secret|secret|password|signature|sig)=([^&;\s"']+))re",
                        {.case_insensitive = true});
  return re;
}
// The generic secret-key stem: the stem and six characters stay. Only "sk-" that starts a word
// is a stem ("task-..." is an ordinary name).
const Regex& stem_key() {
  static const Regex re(R"re(\b(sk-[A-Za-z0-9_-]{6})[A-Za-z0-9_-]{10,})re");
  return re;
}
// Header lines, name=value pairs and quoted JSON members whose name marks a secret.
const Regex& secret_fields() {
  static const Regex re(
      R"re(((?:authorization|x-key|xi-api-key|api-key|api_key|apikey|x-goog-api-key|x-api-key|token|secret|password|client_secret)["']?\s*[:=]\s*["']?(?:(?:bearer|basic|token)\s+)?)[^\s"',;}\]]+)re",
      {.case_insensitive = true});
  return re;
}
const Regex& bearer() {
  static const Regex re(R"re(\b(Bearer|Basic|Token)\s+[A-Za-z0-9._~+/=-]{8,})re", {.case_insensitive = true});
  return re;
}
// Key shapes; the first prefix that fits is kept, so a key with an extended prefix keeps its
// first two letters only.
const Regex& keylike() {
  static const Regex re(R"re(\b(sk|sk_car|sk-ant|xi|pk|rk|key)[-_][A-Za-z0-9_-]{16,}\b)re");
  return re;
}
const Regex& google_key() {
  static const Regex re(R"re(\bAIza[A-Za-z0-9_-]{30,}\b)re");
  return re;
}

using base::env;

bool longer(const std::string& a, const std::string& b) { return base::code_points(a) > base::code_points(b); }

std::string home_text() {
  try {
    return base::home_dir().string();
  } catch (...) {
    return "";
  }
}

std::string cut(std::string_view text, std::size_t n) { return base::cut_code_points(text, n); }

// A fresh report number: six upper-case hex digits.
std::string new_report_number() { return base::ascii_upper(base::to_hex(base::random_bytes(3))); }

bool contains_ci(const std::string& key, std::initializer_list<const char*> words) {
  const std::string lower = base::to_lower(key);
  for (const char* w : words) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

std::mutex log_lock;

fs::path older_file(const fs::path& current) {
  return current.parent_path() / (current.stem().string() + ".1.jsonl");
}

// One line of the log. Lines written by hand or by an older release may lack members or hold
// others: a missing or mistyped member reads as its default, and members of its own are kept.
struct LogEntry {
  std::string id;
  std::string time;
  std::string level;
  std::string where;
  std::string type;
  std::string message;
  Json context = Json::object();  // short facts in their order
  std::string traceback;
  Json extra = Json::object();
};

const base::RecordSpec<LogEntry>& entry_spec() {
  static const auto spec = base::RecordSpec<LogEntry>("diagnostics entry")
                               .field("id", &LogEntry::id)
                               .field("time", &LogEntry::time)
                               .field("level", &LogEntry::level)
                               .field("where", &LogEntry::where)
                               .field("type", &LogEntry::type)
                               .field("message", &LogEntry::message)
                               .field("context", &LogEntry::context, base::Rule().object())
                               .field("traceback", &LogEntry::traceback)
                               .lenient()
                               .keep_unknown(&LogEntry::extra);
  return spec;
}

// The newest `n` entries of both log files, oldest first; lines that are no JSON object are skipped.
std::vector<LogEntry> newest_entries(std::size_t n) {
  const fs::path current = log_file();
  std::vector<LogEntry> all;
  for (const fs::path& path : {older_file(current), current}) {
    std::optional<std::string> bytes;
    try {
      bytes = base::read_file(path);
    } catch (...) {
      continue;
    }
    if (!bytes) continue;
    for (const std::string& line : base::split(*bytes, "\n")) {
      if (line.empty()) continue;
      try {
        all.push_back(base::read_record(entry_spec(), base::json_parse(line)));
      } catch (...) {
        // A line cut off mid-write, or one that isn't a JSON object, is skipped alone.
      }
    }
  }
  if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(n));
  return all;
}

// The newest entry with report number `rid` among the newest 2000.
std::optional<LogEntry> find_entry(std::string_view rid) {
  const std::string wanted = base::ascii_upper(base::strip(rid));
  if (wanted.empty()) return std::nullopt;
  std::vector<LogEntry> entries = newest_entries(2000);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->id == wanted) return std::move(*it);
  }
  return std::nullopt;
}

void append_entry(const LogEntry& record) {
  const Json entry = base::write_record(entry_spec(), record);
  const fs::path path = log_file();
  base::JsonStyle style;
  style.ascii = false;
  const std::string line = base::json_text(entry, style) + "\n";
  std::lock_guard lock(log_lock);
  try {
    std::error_code ec;
    if (fs::exists(path, ec)) {
      const std::uintmax_t size = fs::file_size(path);
      if (size + line.size() > MAX_BYTES) fs::rename(path, older_file(path));
    }
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out) return;
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  } catch (...) {
    // A full disk or a file that can't be written loses the entry; the caller carries on.
  }
}

using base::plain_text;


}  // namespace

namespace detail {

Json stack_document() { return stack::load(); }

std::vector<Json> slot_entries(const Json& value) {
  std::vector<Json> out;
  if (value.is_array()) {
    for (const auto& e : value) out.push_back(e);
  } else if (base::truthy(value)) {
    out.push_back(value);
  }
  std::erase_if(out, [](const Json& e) { return !e.is_object(); });
  return out;
}

bool switched_on(const Json& entry) {
  const auto it = entry.find("enabled");
  return (it == entry.end() || base::truthy(*it)) && entry.contains("id") && entry["id"].is_string();
}

std::vector<std::string> home_variants() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& c : {home_text(), env("HOME"), env("USERPROFILE")}) {
    if (c.empty() || c == "/" || c == "\\" || !seen.insert(c).second) continue;
    std::string forward = c;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    for (const std::string& v : {c, forward, c.starts_with("/Users/") ? "/private" + c : std::string()}) {
      if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    }
  }
  std::stable_sort(out.begin(), out.end(), longer);
  return out;
}

std::vector<std::string> user_names() {
  std::vector<std::string> out;
  const auto add = [&](const std::string& name) {
    if (base::code_points(name) >= 3 && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  for (std::string home : home_variants()) {
    while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.pop_back();
    const std::size_t cut = home.find_last_of("/\\");
    add(cut == std::string::npos ? home : home.substr(cut + 1));
  }
  for (const char* var : {"USER", "USERNAME", "LOGNAME"}) add(env(var));
  std::stable_sort(out.begin(), out.end(), longer);
  return out;
}

std::string hide_emails(std::string_view text) {
  static const Regex email(R"re((?<![\w.+-])[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})re");
  return email.replace(text, "<email>");
}

std::string hide_user_names(std::string_view text) {
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  std::string s(text);
  for (const std::string& user : user_names()) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t at; (at = s.find(user, pos)) != std::string::npos;) {
      const bool touched = (at > 0 && alnum(s[at - 1])) || (at + user.size() < s.size() && alnum(s[at + user.size()]));
      out.append(s, pos, at - pos);
      out += touched ? user : "<user>";
      pos = at + user.size();
    }
    out.append(s, pos);
    s = std::move(out);
  }
  return s;
}

int post_json(const std::string& url, const std::string& body, const std::string& user_agent, double timeout_seconds) {
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", user_agent}};
  req.body = body;
  const auto timeout = std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000));
  req.connect_timeout = timeout;
  req.idle_timeout = timeout;
  req.error_bytes = 0;
  req.read_body_if = [](int, const base::http::HeaderList&) { return false; };
  return base::http::send(req).status;
}

}  // namespace detail

std::string scrub(std::string_view text) {
  std::string s(text);
  s = query_secret().replace(s, "$1=" + kEllipsis);
  s = stem_key().replace(s, "$1" + kEllipsis);
  s = secret_fields().replace(s, "$1" + kEllipsis);
  s = bearer().replace(s, "$1 " + kEllipsis);
  s = keylike().replace(s, "$1-" + kEllipsis);
  s = google_key().replace(s, "AIza" + kEllipsis);
  const std::string home = home_text();
  if (!home.empty() && home != "/") s = base::replace_all(s, home, "~");
  return s;
}

fs::path log_file() {
  const fs::path folder = stack::data_dir() / "logs";
  fs::create_directories(folder);
  return folder / "errors.jsonl";
}

std::string record(std::string_view where, std::exception_ptr err, const Details& details) {
  const std::string id = new_report_number();
  base::ErrorDetails error;
  if (err) error = base::describe_error(err);

  Json context = Json::object();
  for (const auto& [key, value] : details.context) {
    if (contains_ci(key, {"key", "secret", "token", "password", "config"})) continue;
    context[base::decode_utf8_lossy(cut(key, 40))] = base::decode_utf8_lossy(cut(scrub(value), 200));
  }

  LogEntry entry;
  entry.id = id;
  entry.time = base::local_time("%Y-%m-%d %H:%M:%S", base::unix_now());
  entry.level = base::decode_utf8_lossy(details.level);
  entry.where = base::decode_utf8_lossy(cut(scrub(where), 200));
  entry.type = base::decode_utf8_lossy(error.type);
  entry.message = base::decode_utf8_lossy(cut(scrub(!details.message.empty() ? details.message : error.message), 1000));
  entry.context = std::move(context);
  entry.traceback = err ? base::decode_utf8_lossy(scrub(base::last_code_points(error.traceback, 6000))) : "";
  append_entry(entry);

  if (details.level == "error") {
    const std::string line =
        "[Kestrio] report " + id + ": " + entry.where + ": " + entry.type + ": " + entry.message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return id;
}

std::vector<Json> recent(std::size_t n) {
  std::vector<Json> out;
  for (const LogEntry& e : newest_entries(n)) out.push_back(base::write_record(entry_spec(), e));
  return out;
}

std::optional<Json> find(std::string_view rid) {
  if (const auto entry = find_entry(rid)) return base::write_record(entry_spec(), *entry);
  return std::nullopt;
}

namespace {

std::vector<std::string> provider_lines() {
  Json profile;
  try {
    const Json doc = detail::stack_document();
    profile = doc.at("profiles").at(doc.at("active").get<std::string>());
    if (!profile.is_object()) throw base::RuntimeError("The active profile is not an object.");
  } catch (...) {
    const base::ErrorDetails d = base::describe_error(std::current_exception());
    return {"(couldn't read the provider setup: " + d.type + ")"};
  }
  std::vector<std::string> lines;
  for (const auto& [slot, value] : profile.items()) {
    std::vector<std::string> names;
    for (const Json& entry : detail::slot_entries(value)) {
      if (!detail::switched_on(entry)) continue;
      std::string name = entry["id"].get<std::string>();
      const auto config = entry.find("config");
      if (config != entry.end() && config->is_object()) {
        const auto model = config->find("model");
        if (model != config->end() && model->is_string()) name += " (" + model->get<std::string>() + ")";
      }
      names.push_back(name);
    }
    lines.push_back("  " + slot + ": " + (names.empty() ? std::string("(none)") : base::join(names, ", ")));
  }
  return lines;
}

// The report is what the customer sends when something is broken, so a catalog that can't be
// loaded is named as such instead of failing the whole report.
std::string catalog_version() {
  try {
    const Json info = catalog::info();
    const auto it = info.find("version");
    if (it != info.end() && !it->is_null()) return plain_text(*it);
  } catch (...) {
  }
  return "unknown";
}

}  // namespace

std::string report(std::string_view rid, std::string_view message) {
  std::vector<std::string> lines;
  lines.push_back("Kestrio problem report");
  lines.push_back("Created: " + base::local_time("%Y-%m-%d %H:%M:%S", base::unix_now()));
  lines.push_back(std::string("App: Kestrio ") + VERSION + ", provider catalog " + catalog_version());
  const auto kernel = platform::kernel_names();
  lines.push_back("System: " + kernel.system + " " + kernel.release + " (" + kernel.machine + "), glibc " +
                  gnu_get_libc_version());
  lines.push_back("");
  if (!message.empty()) {
    lines.push_back("What the app showed:");
    lines.push_back("  " + cut(scrub(base::decode_utf8_lossy(message)), 1000));
    lines.push_back("");
  }
  if (!rid.empty()) {
    if (const auto entry = find_entry(rid)) {
      lines.push_back("Report " + entry->id + " (" + entry->time + ", " + entry->where + ")");
      lines.push_back("  " + entry->type + ": " + entry->message);
      for (const auto& [key, value] : entry->context.items()) lines.push_back("  " + key + ": " + plain_text(value));
      const std::string tb = base::rstrip(entry->traceback);
      if (!tb.empty()) {
        lines.push_back("");
        lines.push_back("Technical details:");
        lines.push_back(tb);
      }
      lines.push_back("");
    } else {
      lines.push_back("Report " + base::ascii_upper(std::string(rid)) +
                      " isn't in the log any more (it keeps the most recent problems).");
      lines.push_back("");
    }
  }
  lines.push_back("Providers switched on:");
  for (std::string& l : provider_lines()) lines.push_back(std::move(l));
  lines.push_back("");
  lines.push_back("Recent problems:");
  const std::vector<LogEntry> problems = newest_entries(15);
  if (problems.empty()) lines.push_back("  (none)");
  for (const LogEntry& e : problems) {
    lines.push_back("  " + e.time + " " + e.id + " " + e.where + ": " + e.type + " " + cut(e.message, 160));
  }
  return scrub(base::join(lines, "\n"));
}

// ---- Send to support ----

namespace {

constexpr const char* kSupportAddress = "support@kestrio.app";

std::function<Json()> setup_checks;
std::mutex setup_lock;

// What leaves the machine is also cleaned of e-mail addresses and user names.
std::string support_scrub(std::string_view text) { return detail::hide_user_names(detail::hide_emails(scrub(text))); }

Json setup_section() {
  std::function<Json()> checks;
  {
    std::lock_guard lock(setup_lock);
    checks = setup_checks;
  }
  Json out = Json::object();
  if (!checks) return out;
  try {
    const Json result = checks();
    for (const auto& [name, value] : result.items()) {
      if (!value.is_object()) continue;
      Json check = Json::object();
      check["ok"] = value.contains("ok") ? value["ok"] : Json();
      check["message"] = cut(support_scrub(value.contains("message") ? plain_text(value["message"]) : ""), 300);
      out[name] = check;
    }
  } catch (...) {
    const base::ErrorDetails d = base::describe_error(std::current_exception());
    out = Json::object();
    out["error"] = d.type + ": " + cut(support_scrub(d.message), 300);
  }
  return out;
}

Json machine_section() {
  try {
    Json out = Json::object();
    out["memory_gb"] = system::memory_gb();
    out["small"] = system::small_machine();
    const unsigned cpus = std::thread::hardware_concurrency();
    out["cpus"] = cpus > 0 ? Json(cpus) : Json();
    return out;
  } catch (...) {
    return Json::object();
  }
}

Json job_summary(const Json& job) {
  Json out = Json::object();
  out["kind"] = job.is_object() && job.contains("kind") ? job["kind"] : Json();
  out["status"] = job.is_object() && job.contains("status") ? job["status"] : Json();
  const Json error = job.is_object() && job.contains("error") ? job["error"] : Json();
  out["error"] = cut(support_scrub(base::truthy(error) ? plain_text(error) : ""), 500);
  Json log = Json::array();
  if (job.is_object() && job.contains("log") && job["log"].is_array()) {
    const Json& lines = job["log"];
    const std::size_t skip = lines.size() > 40 ? lines.size() - 40 : 0;
    for (std::size_t i = skip; i < lines.size(); ++i) log.push_back(cut(support_scrub(plain_text(lines[i])), 300));
  }
  out["log"] = log;
  return out;
}

std::string bundle_text(const Json& b) { return base::json_text(b); }

}  // namespace

void set_setup_checks(std::function<Json()> checks) {
  std::lock_guard lock(setup_lock);
  setup_checks = std::move(checks);
}

std::string report_url() {
  const std::string url = env("KESTRIO_SUPPORT_URL");
  return url.empty() ? KESTRIO_SUPPORT_ENDPOINT : url;
}

Json bundle(std::string_view rid, std::string_view message, std::string_view note, const std::vector<Json>& jobs) {
  const Json setup = setup_section();
  const Json machine = machine_section();
  Json errors = Json::array();
  for (Json entry : recent(200)) {
    if (entry.is_object()) {
      for (auto& [key, value] : entry.items()) {
        if (value.is_string()) value = support_scrub(value.get<std::string>());
        // The entry's short facts (context) leave the machine too.
        if (value.is_object()) {
          for (auto& [fact, text] : value.items()) {
            if (text.is_string()) text = support_scrub(text.get<std::string>());
          }
        }
      }
    }
    errors.push_back(entry);
  }
  Json job_list = Json::array();
  const std::size_t skip = jobs.size() > 5 ? jobs.size() - 5 : 0;
  for (std::size_t i = skip; i < jobs.size(); ++i) job_list.push_back(job_summary(jobs[i]));

  Json b = Json::object();
  b["app"] = std::string("Kestrio ") + VERSION;
  b["report_id"] = cut(base::ascii_upper(base::decode_utf8_lossy(rid)), 6);
  b["note"] = cut(support_scrub(base::decode_utf8_lossy(note)), 4000);
  b["report"] = support_scrub(report(rid, message));
  b["machine"] = machine;
  b["setup"] = setup;
  b["errors"] = errors;
  b["jobs"] = job_list;
  while (bundle_text(b).size() > MAX_SEND && !b["errors"].empty()) {
    Json& e = b["errors"];
    const std::size_t drop = e.size() / 4 + 1;
    e.erase(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(std::min(drop, e.size())));
  }
  return b;
}

Json send(std::string_view rid, std::string_view message, std::string_view note, std::string_view reply_to,
          const std::vector<Json>& jobs) {
  if (report_url().empty()) throw base::ValueError(SENDING_NOT_SET_UP);
  Json b = bundle(rid, message, note, jobs);
  std::string ref = b["report_id"].get<std::string>();
  if (ref.empty()) ref = new_report_number();
  b["report_id"] = ref;
  static const Regex address(R"re([^@\s]{1,64}@[^@\s]{1,190}\.[A-Za-z]{2,})re");
  const std::string trimmed = base::strip(base::decode_utf8_lossy(reply_to));
  if (!trimmed.empty() && address.full_match(trimmed)) b["reply_to"] = trimmed;

  Json out = Json::object();
  out["ref"] = ref;
  try {
    const int status = detail::post_json(report_url(), bundle_text(b), "Kestrio/0.1", 30);
    const bool ok = status >= 200 && status <= 299;
    out["ok"] = ok;
    out["message"] = ok ? "Sent. Your reference is " + ref + "."
                        : std::string("Support didn't accept the report. Use Copy details and email ") +
                              kSupportAddress + ".";
  } catch (...) {
    record("send report", std::current_exception(), {.level = "warning"});
    out["ok"] = false;
    out["message"] = std::string("Couldn't reach Kestrio support. Check your internet connection, or use Copy details "
                                 "and email ") +
                     kSupportAddress + ".";
  }
  Json ordered = Json::object();
  ordered["ok"] = out["ok"];
  ordered["ref"] = ref;
  ordered["message"] = out["message"];
  return ordered;
}

}  // namespace kestrio::core::diag
