#include "core/crash.hpp"


#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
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
#include "base/record.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "base/timefmt.hpp"
#include "base/version.hpp"
#include "core/diag.hpp"
#include "core/stack.hpp"
#include "core/storage.hpp"
#include "core/system.hpp"
#include "platform/system.hpp"

namespace kestrio::core::crash {
namespace fs = std::filesystem;
using base::Match;
using base::Regex;

namespace {

const std::string kEllipsis = "\u2026";

// ---- small text helpers ----

std::string first(std::string_view text, std::size_t n) { return base::cut_code_points(text, n); }


using base::env;

using base::plain_text;

// An optional member as text; "empty" (missing or falsy) gives "".
std::string member_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  const auto it = obj.find(key);
  if (it == obj.end() || !base::truthy(*it)) return "";
  return base::decode_utf8_lossy(plain_text(*it));
}

// Keeps only the characters that `keep` does not remove.
std::string filtered(const Regex& drop, std::string_view text) { return drop.replace(text, ""); }

// ---- the scrub tables ----

const Regex& re(const char* pattern, bool ci = false) {
  // Patterns are compiled once and live for the process.
  static std::mutex m;
  static std::map<std::string, std::unique_ptr<Regex>> cache;
  std::lock_guard lock(m);
  auto& slot = cache[std::string(pattern) + (ci ? "/i" : "")];
  if (!slot) slot = std::make_unique<Regex>(pattern, base::RegexFlags{.case_insensitive = ci});
  return *slot;
}

constexpr const char* ANTHROPIC = R"(\bsk-ant-[A-Za-z0-9_-]{8,})";
constexpr const char* OPENAI = R"(\bsk-(?:proj-|live-|test-)?[A-Za-z0-9_-]{16,})";
constexpr const char* GOOGLE = R"(\bAIza[A-Za-z0-9_-]{20,})";
constexpr const char* GOOGLE_AQ = R"(\bAQ\.[A-Za-z0-9_.-]{16,})";
constexpr const char* JWT = R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}(?:\.[A-Za-z0-9_-]+)?)";
// ElevenLabs, publishable and restricted keys, Cartesia, Stripe-style live/test keys, Black Forest
// Labs, GitHub (classic, OAuth, fine-grained), Slack, Hugging Face, GitLab, Replicate.
constexpr const char* PREFIXED =
    R"(\b(?:xi|pk|rk|sk_car|sk_live|sk_test|rk_live|bfl|ghp|gho|github_pat|xox[abprs]|hf|glpat|r8)_[A-Za-z0-9_-]{12,})";
constexpr const char* BEARER = R"(\b(Bearer|Basic|Token)\s+[A-Za-z0-9._~+/=-]{6,})";
constexpr const char* URL = R"(\b((?:https?|wss?|ftp)://[^\s"'<>?#]+)([?#][^\s"'<>]*)?)";
constexpr const char* ASSIGN =
    R"(\b((?:[a-z0-9]+[-_])*(?:key|token|secret|password|passwd|pwd|authorization|auth|signature|sig|credential|session|cookie)s?["']?\s*[:=]\s*["']?)(?!…)[^\s"',;&}\]]+)";
constexpr const char* QUOTED_PATH = R"re((["'])((?:~|/|[A-Za-z]:[/\\]|\\\\)[^"'\r\n]*)\1)re";
constexpr const char* BARE_PATH = R"re((?<![\w.:/\\-])(?:~|[A-Za-z]:)?[/\\][^\s"'<>|:*?,;()\[\]{}]*)re";
constexpr const char* LOOKS_LIKE_PATH = R"re([/\\].*[/\\]|~[/\\]|[/\\][^/\\]+\.\w+$)re";
constexpr const char* LONG_HEX = R"((?<![A-Za-z0-9])[0-9a-fA-F]{32,}(?![A-Za-z0-9]))";
constexpr const char* LONG_B64 = R"((?<![A-Za-z0-9+/=_-])[A-Za-z0-9+/_-]{32,}={0,2}(?![A-Za-z0-9+/=_-]))";

// Files of code: the engine's C++ sources, shared libraries, the desktop program's sources and
// the web UI's scripts and source maps.
constexpr const char* CODE_EXT[] = {".cpp", ".hpp", ".h",   ".ipp", ".so",  ".dylib", ".dll",
                                    ".cc",  ".js",  ".mjs", ".ts",  ".tsx", ".jsx",   ".map"};
// Where code lives: the engine's and the clip pipeline's source folders, the web UI's built assets
// and dependencies, the C++ runtime's headers and libraries, glibc's sources as backtraces name
// them, built-in code, and the desktop program's sources.
constexpr const char* CODE_MARKS[] = {"/engine/",   "slivara",   "/assets/",     "node_modules", "/include/c++/",
                                      "/boost/",    "lib/gcc/",  "lib\\gcc\\",   "libstdc++",    "libc.so",
                                      "<built-in>", "built-in ", "/sysdeps/",    "/csu/",        "/shell/"};
// Marks that count without a code extension, compared as written.
constexpr const char* BARE_CODE_MARKS[] = {"/sysdeps/", "<built-in"};
// System folders (the last two are Linux's library folders).
constexpr const char* SYSTEM_DIRS[] = {"/usr/",   "/bin/",  "/sbin/", "/opt/homebrew/", "/System/",
                                       "/Library/Frameworks/", "/proc/", "/dev/", "/lib/", "/lib64/"};
const std::set<std::string> SAFE_KEYS = {"count", "signature"};

const char* const SOURCES[] = {"job", "request", "engine", "thread", "shell", "ui"};
// Job titles that name no project and are never hidden.
const std::set<std::string> GENERIC = {"download models", "script", "video", "generate", "render", "build"};

// ---- state ----

std::recursive_mutex lock_;  // every read-modify-write of the crash folder's files
std::mutex send_lock_;       // one flush at a time

bool is_number(const Json& v) { return v.is_number() && !v.is_boolean(); }
std::string str(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// ---- the stored files ----
//
// Both files are written only here, but may have been edited by hand or written by an older
// release: a missing or mistyped member reads as its default.

// settings.json: the customer's choice and whether it was asked (any value that counts as true).
struct Stored {
  std::string mode = "unset";
  Json asked = false;
};

const base::RecordSpec<Stored>& settings_spec() {
  static const auto spec = base::RecordSpec<Stored>("crash settings")
                               .field("mode", &Stored::mode, base::Rule().one_of({"unset", "on", "off"}))
                               .field("asked", &Stored::asked)
                               .lenient()
                               .ignore_unknown();
  return spec;
}

// One entry of outbox.json: one crash signature on one local day. Members of its own are kept.
struct Item {
  std::string id;
  std::string signature;
  std::string day;
  double first = 0;  // epoch seconds of the first sighting
  double last = 0;   // and of the latest
  std::int64_t count = 0;
  std::int64_t sent_count = 0;  // `count` when the last delivery or refusal began
  std::string status;           // "pending", "sent", "update" or "refused"
  std::int64_t tries = 0;
  double next_try = 0;  // no automatic send before this
  Json report = Json::object();
  std::optional<bool> forced;  // the customer chose to send this one once
  Json extra = Json::object();
};

const base::RecordSpec<Item>& item_spec() {
  static const auto spec = base::RecordSpec<Item>("crash outbox entry")
                               .field("id", &Item::id)
                               .field("signature", &Item::signature)
                               .field("day", &Item::day)
                               .field("first", &Item::first)
                               .field("last", &Item::last)
                               .field("count", &Item::count)
                               .field("sent_count", &Item::sent_count)
                               .field("status", &Item::status)
                               .field("tries", &Item::tries)
                               .field("next_try", &Item::next_try)
                               .field("report", &Item::report, base::Rule().object())
                               .field("forced", &Item::forced, base::Rule().omit_null())
                               .lenient()
                               .keep_unknown(&Item::extra);
  return spec;
}

Item item_of(const Json& stored) { return base::read_record(item_spec(), stored); }

// The outbox entries, oldest first; anything in the list that is not an object is dropped.
std::vector<Item> items() {
  const Json stored = detail::read("outbox.json", Json::array());
  std::vector<Item> out;
  if (!stored.is_array()) return out;
  for (const Json& item : stored) {
    if (item.is_object()) out.push_back(item_of(item));
  }
  return out;
}

void store(const std::vector<Item>& list) {
  Json out = Json::array();
  for (const Item& item : list) out.push_back(base::write_record(item_spec(), item));
  detail::write("outbox.json", out);
}

// An entry is settled once it was delivered ("sent") or the endpoint refused it ("refused"); a
// refusal is kept apart so it is never shown or counted as a delivery. Every other entry waits.
bool settled(const Item& item) { return item.status == "sent" || item.status == "refused"; }

std::size_t waiting_count() {
  std::size_t n = 0;
  for (const Item& item : items()) {
    if (!settled(item)) ++n;
  }
  return n;
}

Json payload_of(const Item& item) {
  Json out = item.report;
  out["count"] = std::max<std::int64_t>(1, item.count - item.sent_count);
  out["first_seen"] = static_cast<std::int64_t>(item.first);
  out["last_seen"] = static_cast<std::int64_t>(item.last);
  return out;
}

fs::path crash_dir() {
  const fs::path dir = stack::data_dir() / "crash";
  fs::create_directories(dir);
  return dir;
}

// Runs background work, dropping any error.
template <class F>
void safe(F&& fn) {
  try {
    fn();
  } catch (...) {
  }
}


}  // namespace

// ---- detail ----

namespace detail {

std::string h(std::string_view text) { return base::sha256_hex(base::decode_utf8_lossy(text)).substr(0, 6); }

bool is_code(std::string_view path) {
  const std::string lower = base::to_lower(path);
  bool ext = false;
  for (const char* e : CODE_EXT) ext = ext || lower.ends_with(e);
  if (ext) {
    for (const char* mark : CODE_MARKS) {
      if (lower.find(base::to_lower(mark)) != std::string::npos) return true;
    }
  }
  for (const char* mark : BARE_CODE_MARKS) {
    if (path.find(mark) != std::string_view::npos) return true;
  }
  if (path.find('~') == std::string_view::npos) {
    for (const char* dir : SYSTEM_DIRS) {
      if (path.starts_with(dir)) return true;
    }
  }
  return false;
}

std::string hide_path(std::string_view p) {
  if (base::code_points(p) < 2 || is_code(p) || p == "~" || p == "/" || p == "~/") return std::string(p);
  std::string root = "/";
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (p.starts_with("~")) {
    root = "~/";
  } else if (p.size() >= 3 && is_letter(p[0]) && p[1] == ':' && (p[2] == '/' || p[2] == '\\')) {
    root = std::string(p.substr(0, 3));
  } else if (p.starts_with("/Volumes/")) {
    root = "/Volumes/";
  }
  std::string trimmed(p);
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  const std::size_t slash = trimmed.find_last_of("/\\");
  const std::string component = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  // The usual path splitting: from the last dot, unless the name's only dots lead it.
  std::string ext;
  const std::size_t dot = component.rfind('.');
  if (dot != std::string::npos && component.find_first_not_of('.') < dot) ext = component.substr(dot);
  if (!re(R"(\.[A-Za-z0-9]{1,5})").full_match(ext)) ext.clear();
  return root + "<path " + h(p) + ">" + ext;
}

std::vector<std::string> frames(std::string_view stack) {
  std::vector<std::string> out;
  const auto base_name = [](const std::string& path) {
    const std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
  };
  for (const Match& m : re(R"re(File "([^"]+)", line \d+, in (\S+))re").find_all(stack)) {
    out.push_back(base_name(*m.group(1)) + ":" + *m.group(2));
  }
  if (out.empty()) {
    for (const Match& m : re(R"(at (\S+) \(?([^\s():]+))").find_all(stack)) {
      out.push_back(base_name(*m.group(2)) + ":" + *m.group(1));
    }
  }
  if (out.size() > 6) out.erase(out.begin(), out.end() - 6);
  return out;
}

Json read(const std::string& name, const Json& fallback) {
  try {
    const auto bytes = base::read_file(crash_dir() / name);
    if (!bytes || !base::valid_utf8(*bytes)) return fallback;
    return base::json_parse(*bytes);
  } catch (...) {
    return fallback;
  }
}

void write(const std::string& name, const Json& value) {
  const fs::path target = crash_dir() / name;  // a folder that can't be made reaches the caller
  fs::path tmp = target;
  tmp.replace_extension(".tmp");
  try {
    base::write_atomic(target, base::json_text(value, {.ascii = false}), tmp);
  } catch (...) {
    // The old file stays.
  }
}

Json outbox() {
  Json out = Json::array();
  for (const Item& item : items()) out.push_back(base::write_record(item_spec(), item));
  return out;
}

std::string today(double now) { return base::local_date(now); }

double next_day(double now) {
  const std::time_t t = static_cast<std::time_t>(std::floor(now));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  tm.tm_mday += 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

std::vector<double> sends(double now) {
  std::vector<double> out;
  const Json times = read("sends.json", Json::array());
  if (!times.is_array()) return out;
  for (const Json& t : times) {
    if (is_number(t) && now - t.get<double>() < 86400) out.push_back(t.get<double>());
  }
  return out;
}

Json payload(const Json& item) { return payload_of(item.is_object() ? item_of(item) : Item{}); }

std::string summary(const Json& report) {
  const std::string source = str(report, "source");
  std::string phrase = "Kestrio";
  if (source == "job") phrase = "a job";
  if (source == "request" || source == "engine" || source == "thread") phrase = "the engine";
  if (source == "shell" || source == "ui") phrase = "the app window";
  const std::string type = str(report, "error_type");
  std::string text = (type.empty() ? "A problem" : type) + " in " + phrase;
  const std::string job = str(report, "job");
  if (!job.empty()) text += " (" + job + ")";
  return text;
}

std::pair<std::string, std::string> last_exception(const std::vector<std::string>& lines) {
  const Regex& error_line = re(R"(\s*([A-Za-z_][\w.]*(?:Error|Exception|Interrupt|Exit|Fault))(?::\s*(.*))?$)");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string line = base::strip(*it);
    if (const auto m = error_line.match_at_start(line)) {
      std::string type = *m->group(1);
      if (const std::size_t dot = type.rfind('.'); dot != std::string::npos) type = type.substr(dot + 1);
      return {type, m->group(2).value_or("")};
    }
    if (line.find(base::FATAL_BANNER) != std::string::npos) {
      const std::size_t colon = line.find(':');
      return {"FatalError", colon == std::string::npos ? line : base::strip(line.substr(colon + 1))};
    }
  }
  return {"", ""};
}

std::shared_ptr<const Regex> names_pattern(const std::vector<std::string>& names) {
  if (names.empty()) return nullptr;
  // Every scrubbed text of a capture, and the next capture with the same project folders, uses
  // the same names: the pattern is compiled once for a list and kept for the next ones.
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<const Regex>> cache;
  std::string key;
  for (const std::string& n : names) key += n + '\0';
  std::lock_guard lock(m);
  if (const auto it = cache.find(key); it != cache.end()) return it->second;
  // One group per name, in the order given, so a match tells which name it was; each name's
  // characters are taken literally.
  std::string pattern;
  for (const std::string& name : names) {
    pattern += pattern.empty() ? "(" : "|(";
    for (char c : name) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         (static_cast<unsigned char>(c) & 0x80);
      if (!plain) pattern += '\\';
      pattern += c;
    }
    pattern += ')';
  }
  auto compiled = std::make_shared<const Regex>(pattern, base::RegexFlags{.case_insensitive = true});
  if (cache.size() >= 8) cache.clear();  // folder lists change seldom; a few are plenty
  cache.emplace(std::move(key), compiled);
  return compiled;
}

std::vector<std::string> traceback_lines(const std::vector<std::string>& lines) {
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (lines[i].starts_with("Traceback")) return {lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end()};
  }
  return {};
}

}  // namespace detail

// ---- scrubbing ----

std::string scrub(std::string_view text, const std::vector<std::string>& names) {
  std::string s = diag::scrub(base::decode_utf8_lossy(text));
  s = re(ANTHROPIC).replace(s, "sk-ant-" + kEllipsis);
  s = re(OPENAI).replace(s, "sk-" + kEllipsis);
  s = re(GOOGLE).replace(s, "AIza" + kEllipsis);
  s = re(GOOGLE_AQ).replace(s, "AQ." + kEllipsis);
  s = re(JWT).replace(s, "<token>");
  s = re(PREFIXED).replace(s, [](const Match& m) { return m.str().substr(0, m.str().find('_')) + "_" + kEllipsis; });
  s = re(BEARER, true).replace(s, "$1 " + kEllipsis);
  s = re(URL, true).replace(s,
                   [](const Match& m) { return *m.group(1) + (m.group(2) ? "?" + kEllipsis : std::string()); });
  s = re(ASSIGN, true).replace(s, "$1" + kEllipsis);
  s = diag::detail::hide_emails(s);
  for (const std::string& home : diag::detail::home_variants()) s = base::replace_all(s, home, "~");

  // Given names: longest first, literally and in any letter case.
  std::vector<std::string> given;
  for (const std::string& raw : names) {
    const std::string name = base::strip(base::decode_utf8_lossy(raw));
    if (base::code_points(name) < 3) continue;
    if (std::find(given.begin(), given.end(), name) == given.end()) given.push_back(name);
  }
  std::stable_sort(given.begin(), given.end(),
                   [](const std::string& a, const std::string& b) { return base::code_points(a) > base::code_points(b); });
  if (const auto pattern = detail::names_pattern(given)) {
    s = pattern->replace(s, [&](const Match& m) {
      for (std::size_t i = 0; i < given.size(); ++i)
        if (m.group(i + 1)) return "name_" + detail::h(given[i]);
      return m.str();
    });
  }

  s = re(QUOTED_PATH).replace(s,
                   [](const Match& m) { return *m.group(1) + detail::hide_path(*m.group(2)) + *m.group(1); });
  s = re(BARE_PATH).replace(s, [](const Match& m) {
    return re(LOOKS_LIKE_PATH).search(m.str()) ? detail::hide_path(m.str()) : m.str();
  });

  s = diag::detail::hide_user_names(s);
  s = re(LONG_HEX).replace(s, "<hex>");
  s = re(LONG_B64).replace(s, [](const Match& m) {
    const std::string& run = m.str();
    const bool digit = run.find_first_of("0123456789") != std::string::npos;
    const bool letter = std::any_of(run.begin(), run.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
    return digit && letter ? std::string("<secret>") : run;
  });
  return s;
}

Json scrub_obj(const Json& value, const std::vector<std::string>& names) {
  if (value.is_string()) return scrub(value.get<std::string>(), names);
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(scrub_obj(item, names));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) {
      const std::string lower = base::to_lower(key);
      bool secret = false;
      for (const char* w : {"key", "secret", "token", "password", "config", "email"}) {
        secret = secret || lower.find(w) != std::string::npos;
      }
      if (secret && !SAFE_KEYS.contains(key)) continue;
      out[first(key, 60)] = scrub_obj(item, names);
    }
    return out;
  }
  return value;
}

// ---- the report record ----

Json providers() {
  try {
    const Json doc = diag::detail::stack_document();
    const Json& profile = doc.at("profiles").at(doc.at("active").get<std::string>());
    Json out = Json::object();
    for (const auto& [slot, value] : profile.items()) {
      Json ids = Json::array();
      for (const Json& entry : diag::detail::slot_entries(value)) {
        if (!diag::detail::switched_on(entry) || ids.size() >= 12) continue;
        ids.push_back(first(filtered(re(R"([^\w.-])"), entry["id"].get<std::string>()), 40));
      }
      if (!ids.empty()) out[first(slot, 40)] = ids;
    }
    return out;
  } catch (...) {
    return Json::object();
  }
}

std::string signature(std::string_view source, std::string_view error_type, std::string_view where,
                      std::string_view stack, std::string_view message) {
  const Regex& digits = re(R"(\d+)");
  std::vector<std::string> basis = {digits.replace(source, "N"), digits.replace(error_type, "N"),
                                    digits.replace(where, "N")};
  const std::vector<std::string> found = detail::frames(stack);
  if (!found.empty()) {
    basis.insert(basis.end(), found.begin(), found.end());
  } else {
    basis.push_back(first(re(R"(<[^>]+>|\d+)").replace(message, "N"), 120));
  }
  return base::sha256_hex(base::join(basis, "|")).substr(0, 16);
}

Json build(std::string_view source_in, const Fields& f) {
  std::vector<std::string> names = f.names;
  try {
    for (const fs::path& root : storage::project_roots()) {
      std::error_code ec;
      if (!fs::is_directory(root, ec)) continue;
      std::size_t taken = 0;
      for (const auto& entry : fs::directory_iterator(root)) {
        if (taken >= 300) break;
        if (entry.is_directory(ec)) {
          names.push_back(entry.path().filename().string());
          ++taken;
        }
      }
    }
  } catch (...) {
    // The names gathered so far stay.
  }
  const std::string source =
      std::find(std::begin(SOURCES), std::end(SOURCES), source_in) != std::end(SOURCES) ? std::string(source_in) : "engine";

  const std::string stack = base::last_code_points(scrub(f.stack, names), MAX_STACK);
  const std::string message = first(scrub(f.message, names), MAX_MESSAGE);
  const std::string where = first(scrub(f.where, names), 200);
  Json log = Json::array();
  const std::size_t skip = f.log.size() > LOG_LINES ? f.log.size() - LOG_LINES : 0;
  for (std::size_t i = skip; i < f.log.size(); ++i) log.push_back(first(scrub(f.log[i], names), 400));

  std::string app_version = env("KESTRIO_APP_VERSION");
  if (app_version.empty()) app_version = VERSION;

  Json r = Json::object();
  r["schema"] = SCHEMA;
  r["app"] = "Kestrio";
  r["app_version"] = first(filtered(re(R"([^\w.+-])"), base::decode_utf8_lossy(app_version)), 32);
  r["engine_version"] = VERSION;
  r["os"] = "Linux";
  r["os_version"] = first(filtered(re(R"([^\w.() -])"), base::decode_utf8_lossy(platform::kernel_names().release)), 40);
  r["arch"] = first(base::decode_utf8_lossy(platform::kernel_names().machine), 20);
  try {
    r["ram_gb"] = system::memory_gb();
  } catch (...) {
    r["ram_gb"] = nullptr;
  }
  r["source"] = source;
  r["where"] = where;
  r["job"] = first(filtered(re(R"([^\w.-])"), base::decode_utf8_lossy(f.job)), 40);
  r["step"] = first(scrub(f.step, names), 120);
  r["error_type"] = first(filtered(re(R"([^\w.:<>-])"), base::decode_utf8_lossy(f.error_type)), 80);
  r["message"] = message;
  r["stack"] = stack;
  r["log"] = log;
  r["providers"] = providers();
  r["report_id"] = first(filtered(re(R"([^0-9A-F])"), base::to_upper(base::decode_utf8_lossy(f.report_id))), 6);
  if (!f.extra.empty()) {
    Json extra = Json::object();
    for (const auto& [k, v] : f.extra) extra[base::decode_utf8_lossy(k)] = base::decode_utf8_lossy(v);
    r["extra"] = scrub_obj(extra, names);
  }
  r["signature"] = signature(source, r["error_type"].get<std::string>(), where, stack, message);
  return r;
}

// ---- settings ----

std::string crash_url() {
  const std::string url = env("KESTRIO_CRASH_URL");
  return url.empty() ? KESTRIO_CRASH_ENDPOINT : url;
}

Json settings() {
  const Json s = detail::read("settings.json", Json::object());
  const Stored stored = s.is_object() ? base::read_record(settings_spec(), s) : Stored{};
  Json out = Json::object();
  out["mode"] = stored.mode;
  out["asked"] = base::truthy(stored.asked);
  out["url"] = crash_url();
  return out;
}

namespace {

void store_mode(const std::string& mode) {
  detail::write("settings.json", base::write_record(settings_spec(), Stored{mode, true}));
}

std::vector<Item> only_settled(std::vector<Item> list) {
  std::erase_if(list, [](const Item& item) { return !settled(item); });
  return list;
}

}  // namespace

Json set_mode(std::string_view mode) {
  if (mode != "on" && mode != "off") throw base::ValueError("Crash reports are either on or off.");
  {
    std::lock_guard lock(lock_);
    store_mode(std::string(mode));
    if (mode == "off") store(only_settled(items()));
  }
  if (mode == "on") flush_in_background();
  return view();
}

// ---- capture ----

std::optional<std::string> capture(std::string_view source, std::exception_ptr err, const Fields& fields,
                                   std::optional<double> now) {
  try {
    if (settings()["mode"] == "off") return std::nullopt;
    Fields f = fields;
    if (err) {
      const base::ErrorDetails d = base::describe_error(err);
      if (f.stack.empty()) f.stack = d.traceback;
      if (f.error_type.empty()) f.error_type = d.type;
      if (f.message.empty()) f.message = d.message;
    }
    const Json report = build(source, f);
    const std::string sig = report["signature"].get<std::string>();
    const double t = now.value_or(base::unix_now());
    const std::string day = detail::today(t);
    {
      std::lock_guard lock(lock_);
      std::vector<Item> kept = items();
      std::erase_if(kept, [&](const Item& item) { return t - item.last >= KEEP_DAYS * 86400.0; });
      const auto same = std::find_if(kept.begin(), kept.end(), [&](const Item& item) {
        return item.signature == sig && item.day == day;
      });
      if (same != kept.end()) {
        same->count += 1;
        same->last = t;
        if (same->status == "sent") {
          same->status = "update";
          same->next_try = std::max(same->next_try, detail::next_day(t));
        }
      } else {
        const auto made_today = std::count_if(kept.begin(), kept.end(), [&](const Item& item) { return item.day == day; });
        if (static_cast<std::size_t>(made_today) >= MAX_NEW_PER_DAY) return sig;
        std::string compact = day;
        std::erase(compact, '-');
        Item item;
        item.id = sig + compact;
        item.signature = sig;
        item.day = day;
        item.first = t;
        item.last = t;
        item.count = 1;
        item.status = "pending";
        item.report = report;
        kept.push_back(std::move(item));
      }
      if (kept.size() > MAX_OUTBOX) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(MAX_OUTBOX));
      store(kept);
    }
    if (settings()["mode"] == "on") flush_in_background();
    return sig;
  } catch (...) {
    return std::nullopt;
  }
}

void from_job(const JobFacts& job, std::exception_ptr err, std::string_view report_id) {
  try {
    std::vector<std::string> names;
    try {
      if (!job.project.empty()) {
        const fs::path folder(job.project);
        names.push_back(folder.filename().string());
        try {
          const auto bytes = base::read_file(folder / "project.json");
          if (bytes) {
            const Json doc = base::json_parse(*bytes);
            names.push_back(doc.is_object() && doc.contains("name") && doc["name"].is_string()
                                ? doc["name"].get<std::string>()
                                : "");
          }
        } catch (...) {
          // An unreadable project.json costs only the project's own name.
        }
      }
      names.push_back(job.title);
    } catch (...) {
    }
    std::vector<std::string> kept;
    for (const std::string& n : names) {
      if (!n.empty() && !GENERIC.contains(base::to_lower(n))) kept.push_back(n);
    }
    Fields f;
    f.where = "job " + job.kind;
    f.job = job.kind;
    f.step = job.stage;
    f.log = job.lines;
    f.report_id = std::string(report_id);
    f.names = kept;
    capture("job", err, f);
  } catch (...) {
  }
}

std::optional<std::string> from_ui(const Json& body) {
  const Json b = body.is_object() ? body : Json::object();
  const std::string stack = first(member_text(b, "stack"), MAX_STACK);
  const std::string components = first(member_text(b, "component_stack"), 2000);
  Fields f;
  const std::string type = member_text(b, "type");
  f.error_type = first(type.empty() ? "Error" : type, 80);
  f.message = first(member_text(b, "message"), MAX_MESSAGE);
  f.stack = components.empty() ? stack : stack + "\n\nComponents:" + components;
  const std::string where = member_text(b, "where");
  f.where = first(where.empty() ? "window" : where, 80);
  f.step = first(member_text(b, "page"), 60);
  if (b.contains("log") && b["log"].is_array()) {
    for (const Json& line : b["log"]) f.log.push_back(base::decode_utf8_lossy(plain_text(line)));
  }
  if (f.log.size() > LOG_LINES) f.log.erase(f.log.begin(), f.log.end() - static_cast<std::ptrdiff_t>(LOG_LINES));
  return capture("ui", nullptr, f);
}

// ---- sending ----

namespace {

// One delivery to the crash endpoint: straight through the general HTTP client, without the
// provider network layer's retries or limits.
bool post_report(const Json& payload) {
  const std::string url = crash_url();
  const std::string lower = base::to_lower(url);
  if (!lower.starts_with("https://") && !lower.starts_with("http://")) {
    throw base::ValueError("refused: the crash report address is not a web address");
  }
  int status = 0;
  try {
    status = diag::detail::post_json(url, base::json_text(payload), "Kestrio/crash", 15);
  } catch (const base::http::ClientError&) {
    return false;
  }
  if (status >= 200 && status <= 299) return true;
  if (status >= 400 && status <= 499 && status != 429) throw base::ValueError("refused " + std::to_string(status));
  return false;
}

bool eligible(const Item& item, double now, const std::optional<std::string>& only, bool automatic) {
  if (settled(item)) return false;
  if (only) return item.id == *only;
  return (automatic || item.forced.value_or(false)) && item.next_try <= now;
}

Json flush_result(std::size_t sent) {
  Json out = Json::object();
  out["sent"] = sent;
  out["waiting"] = waiting_count();
  return out;
}

}  // namespace

Json flush(std::optional<double> now_in, const FlushOptions& options) {
  const double now = now_in.value_or(base::unix_now());
  // With nowhere to send them, reports wait in the outbox; they are not given up on.
  if (!options.post && crash_url().empty()) return flush_result(0);
  const Poster post = options.post ? options.post : Poster(post_report);
  std::unique_lock send(send_lock_, std::defer_lock);
  if (options.wait) {
    send.lock();
  } else if (!send.try_lock()) {
    return flush_result(0);
  }
  std::size_t sent = 0;
  std::vector<Item> picked;
  {
    std::lock_guard lock(lock_);
    const bool automatic = settings()["mode"] == "on";
    for (Item& item : items()) {
      if (eligible(item, now, options.only, automatic)) picked.push_back(std::move(item));
    }
  }
  for (const Item& item : picked) {
    {
      std::lock_guard lock(lock_);
      if (detail::sends(now).size() >= MAX_SENDS_PER_DAY) break;
    }
    bool ok = false;
    bool refused = false;
    try {
      ok = post(payload_of(item));
    } catch (const base::ValueError&) {
      ok = true;
      refused = true;
    }
    {
      std::lock_guard lock(lock_);
      std::vector<Item> list = items();
      for (Item& current : list) {
        if (current.id != item.id) continue;
        if (ok) {
          current.sent_count = item.count;
          if (refused) {
            current.status = "refused";
          } else if (current.count <= item.count) {
            current.status = "sent";
          } else {
            current.status = "update";
            current.next_try = std::max(current.next_try, detail::next_day(now));
          }
        } else {
          current.tries += 1;
          const double wait =
              std::min(21600.0, 300.0 * std::pow(2.0, static_cast<double>(std::min<std::int64_t>(current.tries - 1, 7))));
          current.next_try = now + wait;
        }
        store(list);
        break;
      }
      if (ok && !refused) {
        Json times = Json::array();
        for (double t : detail::sends(now)) times.push_back(t);
        times.push_back(now);
        detail::write("sends.json", times);
        ++sent;
      }
    }
    if (!ok && !options.only) break;
  }
  return flush_result(sent);
}

namespace {

std::mutex running_lock;
std::condition_variable running_changed;
int running = 0;

}  // namespace

void flush_in_background() {
  {
    std::lock_guard lock(running_lock);
    ++running;
  }
  try {
    base::start_daemon("crash-send", [] {
      safe([] { flush(std::nullopt, FlushOptions{.wait = false}); });
      std::lock_guard lock(running_lock);
      --running;
      running_changed.notify_all();
    });
  } catch (...) {
    std::lock_guard lock(running_lock);
    --running;
    throw;
  }
}

void detail::wait_idle() {
  std::unique_lock lock(running_lock);
  running_changed.wait(lock, [] { return running == 0; });
}

// ---- the question and the view ----

Json view() {
  const Json s = settings();
  const std::vector<Item> list = items();
  std::vector<const Item*> waiting;
  for (const Item& item : list) {
    if (!settled(item)) waiting.push_back(&item);
  }
  Json ask = nullptr;
  if (s["mode"] == "unset" && !waiting.empty()) {
    const Item& newest = *waiting.back();
    ask = Json::object();
    ask["id"] = newest.id;
    ask["count"] = newest.count;
    ask["summary"] = detail::summary(newest.report);
    ask["preview"] = payload_of(newest);
  }
  Json out = Json::object();
  out["mode"] = s["mode"];
  out["asked"] = s["asked"];
  out["waiting"] = waiting.size();
  out["ask"] = ask;
  out["sends_today"] = detail::sends(base::unix_now()).size();
  out["endpoint"] = s["url"];
  return out;
}

Json answer(std::string_view item_id, std::string_view choice) {
  if (choice != "always" && choice != "once" && choice != "never") {
    throw base::ValueError("Choose Always send, Just this once or Never.");
  }
  if (choice != "never" && crash_url().empty()) throw base::ValueError(diag::SENDING_NOT_SET_UP);
  if (choice == "always") {
    store_mode("on");
    flush_in_background();
  } else if (choice == "once") {
    {
      std::lock_guard lock(lock_);
      std::vector<Item> kept;
      for (Item& item : items()) {
        if (settled(item)) {
          kept.push_back(std::move(item));
        } else if (item.id == item_id) {
          item.forced = true;
          kept.push_back(std::move(item));
        }
      }
      store(kept);
      store_mode("off");
    }
    FlushOptions options;
    options.only = std::string(item_id);
    flush(std::nullopt, options);
  } else {
    set_mode("off");
  }
  return view();
}

Json sample() {
  Fields f;
  f.error_type = "KeyError";
  f.message = "'beat_7'";
  f.where = "job build";
  f.job = "build";
  f.step = "Matching footage";
  f.log = {"12:00:01 Planning shots", "12:00:04 Matching footage"};
  f.stack =
      "Traceback (most recent call last):\n"
      "  File \"engine/durvex/build.cpp\", line 1, in run\n"
      "KeyError: 'beat_7'";
  return build("job", f);
}

// ---- crash notes ----

namespace {

bool is_note_name(const std::string& name) {
  return re(R"((?:engine|shell)-\d+\.json|\d+-(?:engine|shell)\.json)").full_match(name);
}

std::vector<std::string> note_log(const Json& note) {
  std::vector<std::string> out;
  if (note.contains("log") && note["log"].is_array()) {
    for (const Json& line : note["log"]) out.push_back(base::decode_utf8_lossy(plain_text(line)));
  }
  if (out.size() > LOG_LINES) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(LOG_LINES));
  return out;
}

void capture_note(const Json& note) {
  const std::vector<std::string> log = note_log(note);
  Fields f;
  f.log = log;
  if (str(note, "kind") == "engine_exit") {
    const std::string status = first(member_text(note, "status"), 80);
    const auto [type, message] = detail::last_exception(log);
    f.error_type = type.empty() ? "EngineExited" : type;
    f.message = message.empty() ? "The engine stopped unexpectedly (" + status + ")." : message;
    f.stack = base::join(detail::traceback_lines(log), "\n");
    f.where = "engine process";
    f.extra = {{"exit", status}};
    capture("engine", nullptr, f);
  } else {
    f.error_type = "panic";
    f.message = first(member_text(note, "message"), MAX_MESSAGE);
    f.stack = first(member_text(note, "backtrace"), MAX_STACK);
    const std::string location = member_text(note, "location");
    f.where = first(location.empty() ? "shell" : location, 200);
    capture("shell", nullptr, f);
  }
}

}  // namespace

int ingest_shell(const fs::path& folder_in) {
  fs::path folder = folder_in;
  if (folder.empty()) folder = env("KESTRIO_SHELL_CRASHES");
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return 0;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (is_note_name(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  if (names.size() > 20) names.resize(20);
  int count = 0;
  for (const std::string& name : names) {
    const fs::path path = folder / name;
    Json note;
    try {
      const auto bytes = base::read_file(path);
      if (bytes && base::valid_utf8(*bytes)) note = base::json_parse(*bytes);
    } catch (...) {
    }
    fs::remove(path, ec);
    if (!note.is_object()) continue;
    capture_note(note);
    ++count;
  }
  // Notes past the first twenty go unread.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!is_note_name(entry.path().filename().string())) continue;
    if (!fs::remove(entry.path(), ec)) break;
  }
  return count;
}

// ---- start-up ----

void install() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  base::set_thread_crash_hook([](const std::string& thread_name, std::exception_ptr error) {
    if (error) {
      Fields f;
      f.where = first("thread " + thread_name, 80);
      capture("thread", error, f);
    }
    // What the thread layer does without a hook: one line on stderr.
    const base::ErrorDetails d = base::describe_error(error);
    std::fprintf(stderr, "thread %s failed: %s\n", thread_name.c_str(), d.message.c_str());
    std::fflush(stderr);
  });
  base::start_daemon("crash-reports", [] {
    safe([] { ingest_shell(); });
    while (true) {
      safe([] { flush(); });
      std::this_thread::sleep_for(std::chrono::seconds(600));
    }
  });
}

}  // namespace kestrio::core::crash
