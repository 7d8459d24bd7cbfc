#include "core/diag.hpp"

#include <sys/utsname.h>
#include <gnu/libc-version.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <mutex>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/hashing.hpp"
#include "base/json_text.hpp"
#include "base/paths.hpp"
#include "base/random.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "base/version.hpp"
#include "core/stack.hpp"

namespace kestrio::core::diag {
namespace fs = std::filesystem;
using base::Regex;

namespace {

const std::string kEllipsis = "\u2026";

// Secret query parameters, also as the end of a longer name ("x_api_key=").
const Regex& query_secret() {
  static const Regex re(R"re(((?:api[_-]?)?key|access_token|token|client_secret|secret|password|signature|sig)=([^&\s"']+))re",
                        {.case_insensitive = true});
  return re;
}
// The generic secret-key stem: the stem and six characters stay.
const Regex& stem_key() {
  static const Regex re(R"re((sk-[A-Za-z0-9_-]{6})[A-Za-z0-9_-]{10,})re");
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

std::string home_text() {
  try {
    return base::home_dir().string();
  } catch (...) {
    return "";
  }
}

// Text that JSON can carry: invalid bytes become U+FFFD.
std::string valid_text(std::string_view text) {
  return base::valid_utf8(text) ? std::string(text) : base::encode_utf8(base::decode_utf8(text));
}

std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The last `n` code points.
std::string tail(std::string_view text, std::size_t n) {
  const std::size_t total = base::code_points(text);
  if (total <= n) return std::string(text);
  std::size_t skip = total - n;
  std::size_t i = 0;
  while (skip > 0 && i < text.size()) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --skip;
  }
  return std::string(text.substr(i));
}

std::string cut(std::string_view text, std::size_t n) { return base::cut_code_points(text, n); }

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

void append_entry(const Json& entry) {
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

std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return base::json_text(v, {.ascii = false});
}

std::string uname_part(int which) {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  switch (which) {
    case 0: return u.sysname;
    case 1: return u.release;
    default: return u.machine;
  }
}

}  // namespace

namespace detail {

Json stack_document() {
  const fs::path path = stack::data_dir() / "stacks.json";
  const auto bytes = base::read_file(path);
  // With nothing saved yet there is one empty profile: nothing is switched on.
  if (!bytes) return Json{{"active", "Default"}, {"profiles", Json{{"Default", Json::object()}}}};
  return base::json_parse(*bytes);
}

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
  const std::string id = upper_ascii(base::to_hex(base::random_bytes(3)));
  base::ErrorDetails error;
  if (err) error = base::describe_error(err);

  Json context = Json::object();
  for (const auto& [key, value] : details.context) {
    if (contains_ci(key, {"key", "secret", "token", "password", "config"})) continue;
    context[valid_text(cut(key, 40))] = valid_text(cut(scrub(value), 200));
  }

  Json entry = Json::object();
  entry["id"] = id;
  entry["time"] = base::local_time("%Y-%m-%d %H:%M:%S", base::unix_now());
  entry["level"] = valid_text(details.level);
  entry["where"] = valid_text(cut(scrub(where), 200));
  entry["type"] = valid_text(error.type);
  entry["message"] = valid_text(cut(scrub(!details.message.empty() ? details.message : error.message), 1000));
  entry["context"] = context;
  entry["traceback"] = err ? valid_text(scrub(tail(error.traceback, 6000))) : "";
  append_entry(entry);

  if (details.level == "error") {
    const std::string line = "[Kestrio] report " + id + ": " + entry["where"].get<std::string>() + ": " +
                             entry["type"].get<std::string>() + ": " + entry["message"].get<std::string>() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return id;
}

std::vector<Json> recent(std::size_t n) {
  const fs::path current = log_file();
  std::vector<Json> all;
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
        all.push_back(base::json_parse(line));
      } catch (...) {
        // A line cut off mid-write, or one that isn't JSON, is skipped alone.
      }
    }
  }
  if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(n));
  return all;
}

std::optional<Json> find(std::string_view rid) {
  const std::string wanted = upper_ascii(base::strip(rid));
  if (wanted.empty()) return std::nullopt;
  const std::vector<Json> entries = recent(2000);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->is_object() && it->contains("id") && (*it)["id"] == wanted) return *it;
  }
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

std::string str_member(const Json& entry, const char* key) {
  if (!entry.is_object()) return "";
  const auto it = entry.find(key);
  return it == entry.end() ? "" : text_of(*it);
}

}  // namespace

std::string report(std::string_view rid, std::string_view message) {
  std::vector<std::string> lines;
  lines.push_back("Kestrio problem report");
  lines.push_back("Created: " + base::local_time("%Y-%m-%d %H:%M:%S", base::unix_now()));
  // The provider catalog is not loaded by this engine yet, so its version can't be named.
  lines.push_back(std::string("App: Kestrio ") + VERSION + ", provider catalog unknown");
  lines.push_back("System: " + uname_part(0) + " " + uname_part(1) + " (" + uname_part(2) + "), glibc " +
                  gnu_get_libc_version());
  lines.push_back("");
  if (!message.empty()) {
    lines.push_back("What the app showed:");
    lines.push_back("  " + cut(scrub(message), 1000));
    lines.push_back("");
  }
  if (!rid.empty()) {
    if (const auto entry = find(rid)) {
      lines.push_back("Report " + str_member(*entry, "id") + " (" + str_member(*entry, "time") + ", " +
                      str_member(*entry, "where") + ")");
      lines.push_back("  " + str_member(*entry, "type") + ": " + str_member(*entry, "message"));
      if (entry->contains("context") && (*entry)["context"].is_object()) {
        for (const auto& [key, value] : (*entry)["context"].items()) lines.push_back("  " + key + ": " + text_of(value));
      }
      const std::string tb = base::rstrip(str_member(*entry, "traceback"));
      if (!tb.empty()) {
        lines.push_back("");
        lines.push_back("Technical details:");
        lines.push_back(tb);
      }
      lines.push_back("");
    } else {
      lines.push_back("Report " + upper_ascii(std::string(rid)) +
                      " isn't in the log any more (it keeps the most recent problems).");
      lines.push_back("");
    }
  }
  lines.push_back("Providers switched on:");
  for (std::string& l : provider_lines()) lines.push_back(std::move(l));
  lines.push_back("");
  lines.push_back("Recent problems:");
  const std::vector<Json> problems = recent(15);
  if (problems.empty()) lines.push_back("  (none)");
  for (const Json& e : problems) {
    lines.push_back("  " + str_member(e, "time") + " " + str_member(e, "id") + " " + str_member(e, "where") + ": " +
                    str_member(e, "type") + " " + cut(str_member(e, "message"), 160));
  }
  return scrub(base::join(lines, "\n"));
}

}  // namespace kestrio::core::diag
