#include "core/knowledge.hpp"

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/paths.hpp"
#include "base/regex.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "core/library.hpp"
#include "core/stack.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace kestrio::core::knowledge {

namespace fs = std::filesystem;
using base::Json;
using library::subject_norm;

const std::string_view SCHEMA =
    "CREATE TABLE IF NOT EXISTS subject_memory(norm TEXT PRIMARY KEY, name TEXT NOT NULL, type TEXT, "
    "data TEXT NOT NULL, updated REAL)";

const Json EMPTY = {
    {"attributes", Json::object()},
    {"must_show", Json::array()},
    {"must_not_show", Json::array()},
    {"good_searches", Json::array()},
    {"weak_searches", Json::array()},
    {"aliases", Json::array()},
    {"videos", Json::array()},
    {"confirmed", 0},
    {"rejected", 0},
    {"notes", Json::array()},
};

namespace {

constexpr const char* kMyNotes = "## My notes";

// Where the owner's heading starts: only at the start of a line, so the same words inside a
// generated line (a review note quoting them) are not taken for it.
std::size_t my_notes_at(std::string_view text) {
  const std::string_view heading(kMyNotes);
  for (std::size_t at = text.find(heading); at != std::string_view::npos; at = text.find(heading, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return at;
  }
  return std::string_view::npos;
}

// The given library, or one of this call's own; the memory table is made sure of either way.
class Lib {
 public:
  explicit Lib(Library* given) {
    if (!given) {
      owned_ = std::make_unique<Library>();
      given = owned_.get();
    }
    lib_ = given;
    lib_->db().execute_script(SCHEMA);
  }
  Library& operator*() const { return *lib_; }
  Library* operator->() const { return lib_; }
  Library* get() const { return lib_; }

 private:
  std::unique_ptr<Library> owned_;
  Library* lib_ = nullptr;
};

std::string entry_text(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return base::json_text(v);
}

std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& v : list) out.push_back(entry_text(v));
  return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool same_ignoring_case(const std::string& a, const std::string& b) { return base::to_lower(a) == base::to_lower(b); }

// The record of one stored row; throws RuntimeError when its data can't be read.
Json record_of(const base::sqlite::Row& row) {
  const std::string name = row[0].is_null() ? "" : row[0].as_text();
  Json data;
  try {
    data = base::json_parse(row[2].is_null() ? "" : row[2].as_text());
  } catch (const base::ValueError&) {
    data = nullptr;
  }
  if (!data.is_object())
    throw base::RuntimeError(fmt::format("What Kestrio remembers about {} is damaged and can't be read.", name));
  Json rec = Json::object();
  rec["name"] = name;
  rec["type"] = row[1].to_json();
  rec["updated"] = row[3].to_json();
  for (const auto& [key, def] : EMPTY.items()) rec[key] = data.contains(key) ? data[key] : def;
  for (const auto& [key, value] : data.items())
    if (!rec.contains(key)) rec[key] = value;
  return rec;
}

std::optional<Json> get_in(Library& lib, const std::string& name) {
  auto row = lib.db()
                 .execute("SELECT name, type, data, updated FROM subject_memory WHERE norm=?", {subject_norm(name)})
                 .fetchone();
  if (!row) return std::nullopt;
  return record_of(*row);
}

std::string text_of(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<fs::path> note_dir() {
  const std::string folder = text_of(settings(), "folder");
  if (folder.empty()) return std::nullopt;
  const fs::path dir = fs::path(folder) / "Subjects";
  fs::create_directories(dir);
  return dir;
}

// The folders drives are mounted under, where a knowledge folder may lie besides the home folder.
const std::vector<fs::path>& drive_roots() {
  static const std::vector<fs::path> roots = {"/media", "/mnt", "/run/media", "/Volumes"};
  return roots;
}

}  // namespace

std::vector<std::string> uniq(const std::vector<std::string>& xs, std::size_t n) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const auto& x : xs) {
    std::string s = base::strip(x);
    if (s.empty()) continue;
    std::string low = base::to_lower(s);
    if (std::find(seen.begin(), seen.end(), low) != seen.end()) continue;
    seen.push_back(std::move(low));
    out.push_back(std::move(s));
  }
  if (out.size() > n) out.resize(n);
  return out;
}

std::optional<Json> get(const std::string& name, Library* lib) {
  Lib l(lib);
  return get_in(*l, name);
}

std::vector<Json> all_subjects(Library* lib) {
  Lib l(lib);
  std::vector<Json> out;
  const auto rows =
      l->db().execute("SELECT name, type, data, updated FROM subject_memory ORDER BY updated DESC").fetchall();
  for (const auto& row : rows) {
    try {
      out.push_back(record_of(row));
    } catch (const base::RuntimeError& e) {
      std::fprintf(stderr, "subject memory: skipped a record: %s\n", e.what());
    }
  }
  return out;
}

Json learn(const std::string& name, const Lesson& lesson, Library* lib) {
  const std::string norm = subject_norm(name);
  if (norm.empty()) throw base::ValueError("Name the subject with at least one letter or digit.");
  Lib l(lib);
  {
    // Read, merge and write under one write transaction, so two learns of one subject (on this
    // library or another connection) never lose each other's counts.
    base::sqlite::Transaction tx(l->db());
    Json rec = get_in(*l, name).value_or(Json());
    if (rec.is_null()) {
      rec = Json::object();
      rec["name"] = base::strip(name);
      rec["type"] = lesson.type;
      for (const auto& [key, def] : EMPTY.items()) rec[key] = def;
    }
    if (!lesson.type.empty())
      rec["type"] = lesson.type;
    else if (!rec["type"].is_string() || rec["type"].get<std::string>().empty())
      rec["type"] = "";

    Json attrs = rec["attributes"].is_object() ? rec["attributes"] : Json::object();
    if (lesson.attributes.is_object())
      for (const auto& [key, value] : lesson.attributes.items())
        if (base::truthy(value)) attrs[key] = value;
    rec["attributes"] = attrs;

    rec["must_show"] = uniq(concat(strings(rec["must_show"]), lesson.must_show), 12);
    rec["must_not_show"] = uniq(concat(strings(rec["must_not_show"]), lesson.must_not_show), 12);

    if (!lesson.good_search.empty()) {
      rec["good_searches"] = uniq(concat({lesson.good_search}, strings(rec["good_searches"])), 8);
      std::vector<std::string> weak;
      for (auto& w : strings(rec["weak_searches"]))
        if (!same_ignoring_case(w, lesson.good_search)) weak.push_back(w);
      rec["weak_searches"] = weak;
    }
    if (!lesson.weak_search.empty()) {
      const auto good = strings(rec["good_searches"]);
      const bool is_good = std::any_of(good.begin(), good.end(),
                                       [&](const std::string& g) { return same_ignoring_case(g, lesson.weak_search); });
      if (!is_good) rec["weak_searches"] = uniq(concat(strings(rec["weak_searches"]), {lesson.weak_search}), 8);
    }
    if (!lesson.video.empty()) rec["videos"] = uniq(concat(strings(rec["videos"]), {lesson.video}), 50);
    if (!lesson.note.empty()) rec["notes"] = uniq(concat(strings(rec["notes"]), {lesson.note}), 20);
    if (!lesson.aliases.empty()) {
      const std::string own = subject_norm(text_of(rec, "name"));
      std::vector<std::string> fresh;
      for (const auto& a : lesson.aliases)
        if (subject_norm(a) != own) fresh.push_back(a);
      rec["aliases"] = uniq(concat(strings(rec["aliases"]), fresh), 20);
    }
    auto count = [](const Json& v) { return v.is_number() ? v.get<std::int64_t>() : std::int64_t{0}; };
    rec["confirmed"] = count(rec["confirmed"]) + lesson.confirmed;
    rec["rejected"] = count(rec["rejected"]) + lesson.rejected;

    Json data = Json::object();
    for (const auto& [key, def] : EMPTY.items()) data[key] = rec[key];
    l->db().execute(
        "INSERT INTO subject_memory(norm, name, type, data, updated) VALUES(?,?,?,?,?) ON CONFLICT(norm) DO UPDATE "
        "SET name=excluded.name, type=excluded.type, data=excluded.data, updated=excluded.updated",
        {norm, text_of(rec, "name"), text_of(rec, "type"), base::json_text(data), base::unix_now()});
    tx.commit();
  }
  try {
    export_one(name, l.get());
  } catch (...) {
    // The memory is written; a note that can't be written now is written again by the next learn.
  }
  return *get_in(*l, name);
}

std::vector<Json> relevant(const std::string& text, Library* lib, std::size_t limit) {
  const std::string haystack = " " + subject_norm(text) + " ";
  std::vector<Json> out;
  for (const auto& rec : all_subjects(lib)) {
    if (out.size() >= limit) break;
    std::vector<std::string> names{text_of(rec, "name")};
    for (auto& a : strings(rec["aliases"])) names.push_back(a);
    const bool hit = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      const std::string norm = subject_norm(n);
      return !norm.empty() && haystack.find(" " + norm + " ") != std::string::npos;
    });
    if (hit) out.push_back(rec);
  }
  return out;
}

namespace detail {

void apply_fields(const SubjectFields& s, Library* lib) {
  const auto rec = get(s.canonical_name, lib);
  if (!rec || s.edited) return;
  Json attrs = (*rec)["attributes"].is_object() ? (*rec)["attributes"] : Json::object();
  if (s.attributes.is_object())
    for (const auto& [key, value] : s.attributes.items()) attrs[key] = value;
  s.attributes = attrs;
  s.must_show = uniq(concat(s.must_show, strings((*rec)["must_show"])), 12);
  s.must_not_show = uniq(concat(s.must_not_show, strings((*rec)["must_not_show"])), 12);
  std::vector<std::string> weak;
  for (auto& w : strings((*rec)["weak_searches"])) weak.push_back(base::to_lower(w));
  std::vector<std::string> queries = strings((*rec)["good_searches"]);
  for (const auto& q : s.search_queries)
    if (std::find(weak.begin(), weak.end(), base::to_lower(q)) == weak.end()) queries.push_back(q);
  s.search_queries = uniq(queries, 6);
}

}  // namespace detail

// ---- Subject notes ----

Json settings() {
  const auto text = base::read_file(core::stack::data_dir() / "knowledge.json");
  if (!text) return {{"folder", ""}};
  return base::json_parse(*text);
}

Json set_folder(const std::string& folder) {
  std::string value = base::strip(folder);
  if (!value.empty()) {
    const fs::path p = base::expand_user(value);
    std::error_code ec;
    if (!fs::is_directory(p, ec))
      throw base::ValueError("That folder doesn't exist. Pick an existing folder (an Obsidian vault works).");
    const fs::path resolved = base::resolve_path(p);
    // Notes are written into this folder from then on, so it has to be one of the customer's own
    // places, never a system folder.
    bool allowed = base::is_within(resolved, base::home_dir());
    for (const auto& root : drive_roots()) allowed = allowed || (base::is_within(resolved, root) && resolved != root);
    if (!allowed) throw base::ValueError("Pick a folder in your home folder or on an attached drive.");
    value = resolved.string();
  }
  const fs::path data = core::stack::data_dir();
  base::write_atomic(data / "knowledge.json", base::json_text(Json{{"folder", value}}));
  if (!value.empty()) export_all();
  return settings();
}

std::string note_filename(std::string_view name) {
  static const base::Regex refused(R"([\\/:*?"<>|#^\[\]]+)");
  std::string out = base::cut_code_points(base::strip(refused.replace(name, " ")), 100);
  return out.empty() ? "subject" : out;
}

std::string note(const Json& s, const std::vector<Json>& media) {
  std::vector<std::string> lines;
  const auto bullets = [](const std::vector<std::string>& xs) {
    if (xs.empty()) return std::string("- (nothing yet)");
    std::vector<std::string> out;
    for (const auto& x : xs) out.push_back("- " + x);
    return base::join(out, "\n");
  };
  const auto list = [&](const char* key) {
    const auto it = s.find(key);
    return it == s.end() ? std::vector<std::string>() : strings(*it);
  };
  std::string type = text_of(s, "type");
  if (type.empty()) type = "subject";
  const auto count = [&](const char* key) {
    const auto it = s.find(key);
    return it != s.end() && it->is_number() ? *it : Json(0);
  };
  lines.push_back("---");
  lines.push_back("type: " + base::json_text(type));
  lines.push_back("aliases: " + base::json_text(list("aliases")));
  lines.push_back("confirmed: " + base::json_text(count("confirmed")));
  lines.push_back("rejected: " + base::json_text(count("rejected")));
  lines.push_back("tags: " + base::json_text(Json::array({"pramble/subject", "pramble/" + type})));
  lines.push_back("---");
  lines.push_back("# " + text_of(s, "name"));
  lines.push_back("");
  const auto attrs = s.find("attributes");
  if (attrs != s.end() && attrs->is_object() && !attrs->empty()) {
    lines.push_back("## What identifies it");
    for (const auto& [key, value] : attrs->items()) lines.push_back("- **" + key + "**: " + entry_text(value));
    lines.push_back("");
  }
  const auto section = [&](const char* heading, const std::vector<std::string>& xs, bool always) {
    if (!always && xs.empty()) return;
    lines.push_back(heading);
    lines.push_back(bullets(xs));
    lines.push_back("");
  };
  section("## A correct shot shows", list("must_show"), true);
  section("## Never show", list("must_not_show"), true);
  section("## Searches that found the right media", list("good_searches"), true);
  section("## Searches that only found wrong media", list("weak_searches"), false);
  if (!media.empty()) {
    lines.push_back("## Confirmed media (in Kestrio's library)");
    for (const auto& m : media) {
      const std::string local = text_of(m, "local_path");
      std::string title = text_of(m, "title");
      if (title.empty()) title = fs::path(local).filename().string();
      std::string line = "- " + title + " \u00b7 " + text_of(m, "license");
      const std::string page = text_of(m, "page_url");
      if (!page.empty()) line += " \u00b7 [source](" + page + ")";
      line += " \u00b7 `" + local + "`";
      lines.push_back(line);
    }
    lines.push_back("");
  }
  section("## Notes from reviews", list("notes"), false);
  section("## Used in", list("videos"), false);
  lines.push_back("_Updated by Kestrio " + base::local_time("%Y-%m-%d %H:%M", base::unix_now()) + "_");
  return base::join(lines, "\n") + "\n";
}

void write_note(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::string kept = std::string(kMyNotes) + "\n(Anything you write under this heading is kept.)\n";
  const auto old = base::read_file(path);
  if (old) {
    const auto at = my_notes_at(*old);
    if (at != std::string::npos) kept = base::rstrip(old->substr(at)) + "\n";
  }
  const auto own = my_notes_at(text);
  const std::string body = own == std::string::npos ? text : text.substr(0, own);
  const std::string content = base::rstrip(body) + "\n\n" + kept;
  if (old && *old == content) return;
  base::write_atomic(path, content, base::unique_part_path(path));
}

std::optional<fs::path> export_one(const std::string& name, Library* lib) {
  const auto dir = note_dir();
  if (!dir) return std::nullopt;
  Lib l(lib);
  const auto rec = get_in(*l, name);
  if (!rec) return std::nullopt;
  const std::string stored = text_of(*rec, "name");
  const fs::path path = *dir / (note_filename(stored) + ".md");
  write_note(path, note(*rec, l->subject_candidates(stored)));
  return path;
}

int export_all(Library* lib) {
  if (!note_dir()) return 0;
  Lib l(lib);
  int written = 0;
  for (const auto& rec : all_subjects(l.get()))
    if (export_one(text_of(rec, "name"), l.get())) ++written;
  return written;
}

}  // namespace kestrio::core::knowledge
