#include "core/library.hpp"

#include "base/cancel.hpp"
#include "base/hashing.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/regex.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/url.hpp"
#include "core/clip.hpp"
#include "core/pagescan.hpp"
#include "core/cuts.hpp"
#include "core/shot_tags.hpp"
#include "core/stack.hpp"
#include "core/storage.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <system_error>

namespace kestrio::core::library {

namespace fs = std::filesystem;
using base::Json;
using base::sqlite::Database;
using base::sqlite::Params;
using base::sqlite::Row;
using base::sqlite::Transaction;
using base::sqlite::Value;

const std::map<int, std::string> RIGHTS_TEXT = {
    {1,
     "I own this media or have permission to use it. Short clips are not automatically fair use, and "
     "YouTube's Content ID can match clips only a few seconds long. I'm responsible for what I "
     "publish."},
};

const std::set<std::string, std::less<>> VIDEO_EXT = {".mp4", ".m4v", ".mov", ".mkv",
                                                      ".webm", ".avi", ".mts", ".m2ts"};
const std::set<std::string, std::less<>> IMAGE_EXT = {".jpg", ".jpeg", ".png", ".webp",
                                                      ".heic", ".tif", ".tiff", ".bmp"};
const std::set<std::string, std::less<>> AUDIO_EXT = {".mp3", ".wav", ".m4a", ".aac",
                                                      ".flac", ".ogg", ".aif", ".aiff"};

const std::set<std::string, std::less<>> PLATFORM_HOSTS = {
    "youtube.com",   "youtu.be",     "youtube-nocookie.com", "facebook.com",  "fb.watch",
    "x.com",         "twitter.com",  "reddit.com",           "redd.it",       "instagram.com",
    "threads.net",   "tiktok.com",   "twitch.tv",            "vimeo.com",     "dailymotion.com",
    "rumble.com",    "bitchute.com", "odysee.com",           "streamable.com", "pinterest.com",
    "bilibili.com",  "linkedin.com", "snapchat.com",         "loom.com",      "imdb.com",
    "kick.com",
};

const std::set<std::string, std::less<>> NAME_STOP = {
    "about",  "after",   "avenue", "before",  "clip",     "clips",  "county", "desktop", "documents",
    "downloads", "drive", "east",  "file",    "files",    "footage", "from",  "heic",    "home",
    "image",  "into",    "jpeg",   "lane",    "media",    "movies", "north",  "over",    "photo",
    "picture", "pictures", "road", "south",   "state",    "street", "that",   "their",   "there",
    "this",   "under",   "users",  "video",   "volumes",  "webp",   "west",   "with",
};

const std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS media(
  id TEXT PRIMARY KEY,
  path TEXT UNIQUE NOT NULL,
  kind TEXT NOT NULL,
  size INTEGER,
  mtime REAL,
  duration REAL,
  width INTEGER,
  height INTEGER,
  has_audio INTEGER,
  added REAL,
  rights_version INTEGER NOT NULL,
  rights_at REAL NOT NULL,
  source_url TEXT,
  folder_id TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  error TEXT,
  thumb TEXT,
  shots TEXT,
  transcript TEXT,
  language TEXT
);
CREATE TABLE IF NOT EXISTS folders(
  id TEXT PRIMARY KEY,
  path TEXT UNIQUE NOT NULL,
  recursive INTEGER NOT NULL,
  added REAL,
  rights_version INTEGER NOT NULL,
  rights_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS media_status ON media(status);
CREATE TABLE IF NOT EXISTS frames(
  media_id TEXT NOT NULL,
  t REAL NOT NULL,
  vec BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS frames_media ON frames(media_id);
CREATE TABLE IF NOT EXISTS subjects(
  media_id TEXT NOT NULL,
  name TEXT NOT NULL,
  norm TEXT NOT NULL,
  license TEXT,
  credit TEXT,
  page_url TEXT,
  confirmed REAL,
  PRIMARY KEY(media_id, norm)
);
CREATE INDEX IF NOT EXISTS subjects_norm ON subjects(norm);
CREATE TABLE IF NOT EXISTS rejected(
  norm TEXT NOT NULL,
  key TEXT NOT NULL,
  at REAL,
  PRIMARY KEY(norm, key)
);
CREATE TABLE IF NOT EXISTS shot_tags(
  media_id TEXT NOT NULL,
  start REAL NOT NULL,
  end REAL NOT NULL,
  tags TEXT NOT NULL,
  version INTEGER NOT NULL,
  at REAL,
  PRIMARY KEY(media_id, start)
);
CREATE TABLE IF NOT EXISTS channel_media(
  slug TEXT NOT NULL,
  media_id TEXT NOT NULL,
  PRIMARY KEY(slug, media_id)
);
CREATE TABLE IF NOT EXISTS channel_folders(
  slug TEXT NOT NULL,
  folder_id TEXT NOT NULL,
  PRIMARY KEY(slug, folder_id)
);
)sql";

namespace {

constexpr const char* kRightsSentence =
    "Confirm you own this media or have permission to use it before importing.";

// Columns that later versions added, appended to older tables in this order.
struct Added {
  const char* name;
  const char* type;
};
constexpr Added kMediaAdded[] = {{"shots_v", "INTEGER"}};
constexpr Added kSubjectsAdded[] = {
    {"license", "TEXT"}, {"credit", "TEXT"}, {"page_url", "TEXT"}, {"confirmed", "REAL"}};

template <std::size_t N>
void add_missing_columns(Database& db, std::string_view table, const Added (&cols)[N]) {
  const auto have = db.columns(table);
  for (const auto& c : cols)
    if (std::find(have.begin(), have.end(), c.name) == have.end())
      db.execute_script(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, c.name, c.type));
}

// The normal form of an absolute path ("." and ".." folded, repeated slashes joined): no
// symbolic link is looked at.
std::string normpath(const std::string& path) {
  std::size_t lead = 0;
  while (lead < path.size() && path[lead] == '/') ++lead;
  const std::string head = lead == 2 ? "//" : lead > 0 ? "/" : "";
  std::vector<std::string> parts;
  for (const auto& comp : base::split(path, "/")) {
    if (comp.empty() || comp == ".") continue;
    if (comp != ".." || (head.empty() && parts.empty()) || (!parts.empty() && parts.back() == ".."))
      parts.push_back(comp);
    else if (!parts.empty())
      parts.pop_back();
  }
  std::string out = head + base::join(parts, "/");
  return out.empty() ? "." : out;
}

// The absolute, lexically normalised form of a path, relative ones taken from the working folder.
std::string abs_path(const fs::path& path) {
  std::string s = path.string();
  if (s.empty() || s[0] != '/') s = fs::current_path().string() + "/" + s;
  return normpath(s);
}

// A path as the customer gave it: "~" expanded, then absolute and normalised.
std::string customer_path(const std::string& path) { return abs_path(base::expand_user(path)); }

// The text after the last "/".
std::string basename(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

struct FileStat {
  std::int64_t size;
  double mtime;
};

// Size and modification time (links followed).
std::optional<FileStat> stat_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStat{static_cast<std::int64_t>(st.st_size),
                  static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9};
}

// The truth of a stored value.
bool truth(const Value& v) {
  switch (v.type()) {
    case Value::Type::null: return false;
    case Value::Type::integer: return v.as_int() != 0;
    case Value::Type::real: return v.as_real() != 0.0;
    default: return !v.as_text().empty();
  }
}

Json plain_record(const Row& row) {
  Json out = Json::object();
  for (std::size_t i = 0; i < row.size(); ++i) out[row.names()[i]] = row[i].to_json();
  return out;
}

std::vector<Json> folder_records(Database& db, std::string_view sql, const Params& params = {}) {
  std::vector<Json> out;
  for (const auto& row : db.execute(sql, params).fetchall()) out.push_back(plain_record(row));
  return out;
}

std::set<std::string> id_set(Database& db, std::string_view sql, const Params& params = {}) {
  std::set<std::string> out;
  for (const auto& row : db.execute(sql, params).fetchall()) out.insert(row[0].as_text());
  return out;
}

// A media value read as the candidates read it: missing, empty or zero gives the fallback.
Json or_else(const Json& record, const char* key, Json fallback) {
  const auto it = record.find(key);
  if (it == record.end() || !base::truthy(*it)) return fallback;
  return *it;
}

std::string text_of(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The file name with one copy prefix (10 lower-case hex digits and "_") removed.
std::string copy_base(const std::string& path) {
  static const base::Regex prefix("^[0-9a-f]{10}_");
  return prefix.replace(basename(path), "", false);
}

void walk_into(const fs::path& dir, bool recursive, std::vector<fs::path>& out) {
  static const base::Regex left_by_check(LEFT_BY_CHECK, {.case_insensitive = true});
  std::vector<fs::path> subdirs;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    const std::string name = entry.path().filename().string();
    std::error_code kind_ec;
    if (entry.is_directory(kind_ec)) {
      // Hidden folders and links to folders are never entered.
      if (!name.starts_with(".") && !entry.is_symlink(kind_ec)) subdirs.push_back(entry.path());
      continue;
    }
    if (name.starts_with(".") || !kind_of(name) || left_by_check.search(name)) continue;
    out.push_back(entry.path());
  }
  if (!recursive) return;
  for (const auto& sub : subdirs) walk_into(sub, true, out);
}


// The installed CLIP picture matcher, used unless a test registers a stand-in.
Embedder clip_embedder() {
  return {
      .ready = [] { return clip::ready(); },
      .embed_images =
          [](const std::vector<std::string>& paths) {
            return clip::embed_image_files(std::vector<fs::path>(paths.begin(), paths.end())).values;
          },
      .embed_video =
          [](const std::string& path, double every) {
            auto v = clip::embed_video(path, every);
            return FrameVectors{std::move(v.times), std::move(v.vectors.values)};
          },
      .embed_text = [](const std::string& text) { return clip::embed_text_prompts(text); },
  };
}

std::mutex g_hooks_mutex;
MediaTools g_tools;
Embedder g_embedder = clip_embedder();

MediaTools current_tools() {
  std::lock_guard hold(g_hooks_mutex);
  return g_tools;
}

Embedder current_embedder() {
  std::lock_guard hold(g_hooks_mutex);
  return g_embedder;
}

// The columns indexing writes; set_columns takes no other name.
const std::set<std::string, std::less<>> kIndexColumns = {
    "status", "error", "duration", "width", "height", "has_audio", "thumb",
    "shots",  "shots_v", "transcript", "language", "path", "folder_id"};

Value column_value(const Json& v) {
  if (v.is_null()) return Value();
  if (v.is_string()) return Value(v.get<std::string>());
  if (v.is_boolean()) return Value(v.get<bool>());
  if (v.is_number_integer() || v.is_number_unsigned()) return Value(v.get<std::int64_t>());
  if (v.is_number_float()) return Value(v.get<double>());
  return Value(base::json_text(v));
}

Json shots_json(const std::vector<std::array<double, 2>>& shots) {
  Json out = Json::array();
  for (const auto& s : shots) out.push_back({s[0], s[1]});
  return out;
}

// A transcript word as the search compares it: lower case, ASCII punctuation trimmed off both ends.
std::string spoken_word(const std::string& w) {
  static constexpr std::string_view kEdge = ".,!?;:\"'";
  const std::string low = base::to_lower(w);
  const auto first = low.find_first_not_of(kEdge);
  if (first == std::string::npos) return "";
  const auto last = low.find_last_not_of(kEdge);
  return low.substr(first, last - first + 1);
}

std::string blob_of(const std::vector<float>& values, std::size_t row) {
  const auto halves = to_halves(values.data() + row * VECTOR_DIM, VECTOR_DIM);
  std::string out(VECTOR_DIM * 2, '\0');
  for (std::size_t i = 0; i < VECTOR_DIM; ++i) {
    out[2 * i] = static_cast<char>(halves[i] & 0xff);
    out[2 * i + 1] = static_cast<char>(halves[i] >> 8);
  }
  return out;
}

}  // namespace

RightsRequired::RightsRequired() : PermissionError(kRightsSentence) {}

// ---- Identity helpers ----

std::optional<std::string> kind_of(const fs::path& path) {
  std::string s = path.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  std::string name = basename(s);
  const auto first = name.find_first_not_of('.');
  if (first == std::string::npos) return std::nullopt;
  name = name.substr(first);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string ext = base::to_lower(name.substr(dot));
  if (VIDEO_EXT.contains(ext)) return "video";
  if (IMAGE_EXT.contains(ext)) return "image";
  if (AUDIO_EXT.contains(ext)) return "audio";
  return std::nullopt;
}

std::string media_id(const fs::path& path) { return base::sha1_hex(abs_path(path)).substr(0, 12); }

std::optional<std::string> platform_host(std::string_view url_in) {
  // Split the link leniently (leading spaces dropped, tabs and newlines removed), since that
  // decides which links count as a platform's.
  std::string url;
  std::size_t start = 0;
  while (start < url_in.size() && static_cast<unsigned char>(url_in[start]) <= 0x20) ++start;
  for (char c : url_in.substr(start))
    if (c != '\t' && c != '\r' && c != '\n') url += c;
  const auto colon = url.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    const bool scheme = std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (scheme) url = url.substr(colon + 1);
  }
  if (!url.starts_with("//")) return std::nullopt;
  const auto end = url.find_first_of("/?#", 2);
  const std::string netloc = url.substr(2, end == std::string::npos ? std::string::npos : end - 2);
  const bool open = netloc.find('[') != std::string::npos;
  const bool close = netloc.find(']') != std::string::npos;
  if (open != close) throw base::ValueError("That link's address is not valid.");
  std::string host = netloc.substr(netloc.rfind('@') == std::string::npos ? 0 : netloc.rfind('@') + 1);
  if (open) {
    const auto b = netloc.substr(netloc.find('[') + 1);
    const std::string bracketed = b.substr(0, b.find(']'));
    bool valid = false;
    if (bracketed.starts_with("v")) {
      valid = base::Regex(R"(\Av[a-fA-F0-9]+\..+\z)").search(bracketed);
    } else {
      in6_addr addr{};
      valid = inet_pton(AF_INET6, bracketed.substr(0, bracketed.find('%')).c_str(), &addr) == 1;
    }
    if (!valid) throw base::ValueError("That link's address is not valid.");
    if (host.find('[') != std::string::npos) {
      const auto hb = host.substr(host.find('[') + 1);
      host = hb.substr(0, hb.find(']'));
    } else {
      host = host.substr(0, host.find(':'));
    }
  } else {
    host = host.substr(0, host.find(':'));
  }
  host = base::to_lower(host);
  for (const auto& entry : PLATFORM_HOSTS)
    if (host == entry || host.ends_with("." + entry)) return entry;
  return std::nullopt;
}

std::string subject_norm(std::string_view name) {
  std::string out;
  bool blank = false;
  for (char c : base::nfkd(name)) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) continue;  // combining marks and everything without an ASCII decomposition
    const char l = static_cast<char>(std::tolower(u));
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      if (blank && !out.empty()) out += ' ';
      blank = false;
      out += l;
    } else {
      blank = true;
    }
  }
  return out;
}

std::vector<std::array<double, 2>> shots_from(std::vector<double> cuts, double duration) {
  std::vector<double> inner;
  for (double c : cuts)
    if (c > 0.3 && c < duration - 0.3) inner.push_back(base::round_half_even(c, 2));
  std::sort(inner.begin(), inner.end());
  inner.erase(std::unique(inner.begin(), inner.end()), inner.end());
  std::vector<double> edges{0.0};
  edges.insert(edges.end(), inner.begin(), inner.end());
  edges.push_back(base::round_half_even(duration, 2));
  std::vector<std::array<double, 2>> out;
  for (std::size_t i = 0; i + 1 < edges.size(); ++i)
    if (edges[i + 1] - edges[i] > 0.05) out.push_back({edges[i], edges[i + 1]});
  return out;
}

std::vector<fs::path> walk(const fs::path& root, bool recursive) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (fs::is_directory(root, ec)) walk_into(root, recursive, out);
  return out;
}

// ---- Construction ----

Library::Library(std::optional<fs::path> root)
    : root_(root ? *root : core::stack::data_dir() / "media") {
  fs::create_directories(root_ / "thumbs");
  fs::create_directories(root_ / "downloads");
  db_ = std::make_unique<Database>(root_ / "library.db", 30000);
  try {
    db_->execute("PRAGMA journal_mode=WAL");
    db_->execute("PRAGMA synchronous=NORMAL");
  } catch (const base::sqlite::SqliteError& e) {
    // A busy or read-only file keeps the journal mode it has; a damaged file is no database.
    if (!e.operational()) throw;
  }
  db_->execute_script(SCHEMA);
  add_missing_columns(*db_, "media", kMediaAdded);
  add_missing_columns(*db_, "subjects", kSubjectsAdded);
}

Library::~Library() = default;

std::recursive_mutex& Library::lock() noexcept { return db_->lock(); }

// ---- Import ----

void Library::check_rights(bool rights_ack) {
  if (!rights_ack) throw RightsRequired();
}

std::vector<std::string> Library::import_paths(const std::vector<std::string>& paths, bool rights_ack,
                                               const std::optional<std::string>& folder_id,
                                               const std::optional<std::string>& source_url) {
  check_rights(rights_ack);
  std::vector<std::string> ids;
  for (const auto& entry : paths) {
    const std::string p = customer_path(entry);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      std::vector<std::string> found;
      for (const auto& f : walk(p, true)) found.push_back(f.string());
      const auto inner = import_paths(found, true, folder_id);
      ids.insert(ids.end(), inner.begin(), inner.end());
      continue;
    }
    const auto kind = kind_of(p);
    if (!kind || !fs::is_regular_file(p, ec)) continue;
    const auto st = stat_file(p);
    if (!st) throw std::system_error(errno, std::generic_category(), p);
    std::string mid = media_id(p);
    const double now = base::unix_now();
    std::lock_guard hold(lock());
    // An item moved with its folder keeps its id under the new path: update that row.
    if (const auto owner = db_->execute("SELECT id FROM media WHERE path=?", {p}).fetchone();
        owner && (*owner)[0].as_text() != mid) {
      mid = (*owner)[0].as_text();
      db_->execute(
          "UPDATE media SET status=CASE WHEN size IS NOT ? OR mtime IS NOT ? OR status='missing' THEN 'pending' "
          "ELSE status END, size=?, mtime=? WHERE id=?",
          {st->size, st->mtime, st->size, st->mtime, mid});
      ids.push_back(mid);
      continue;
    }
    db_->execute(
        "INSERT INTO media(id,path,kind,size,mtime,added,rights_version,rights_at,source_url,folder_id,status) "
        "VALUES(?,?,?,?,?,?,?,?,?,?, 'pending') ON CONFLICT(id) DO UPDATE SET status=CASE WHEN "
        "media.size!=excluded.size OR media.mtime!=excluded.mtime OR media.status='missing' THEN 'pending' "
        "ELSE media.status END, size=excluded.size, mtime=excluded.mtime",
        {mid, p, *kind, st->size, st->mtime, now, RIGHTS_VERSION, now, source_url, folder_id});
    ids.push_back(mid);
  }
  return ids;
}

struct Library::Added {
  std::vector<std::string> media;    // items that were not in the library before
  std::vector<std::string> folders;  // watch folders that were not watched before
  std::vector<fs::path> markers;     // folder markers written where there was none
  // The clip_folders entries this call replaced (nullopt: none), by folder id.
  std::map<std::string, std::optional<Json>> listed;
};

Json Library::add_folder(const std::string& path, bool rights_ack, bool recursive) {
  check_rights(rights_ack);
  return add_folder(path, recursive, nullptr, {});
}

Json Library::add_folder(const std::string& path, bool recursive, Added* added,
                         const std::function<void(std::int64_t, std::int64_t)>& progress) {
  const std::string p = customer_path(path);
  std::error_code ec;
  if (!fs::is_directory(p, ec)) throw base::ValueError("Folder not found: " + p);
  const std::string fid = media_id(p);
  const double now = base::unix_now();
  {
    std::lock_guard hold(lock());
    const bool known = db_->execute("SELECT 1 FROM folders WHERE id=?", {fid}).fetchone().has_value();
    db_->execute(
        "INSERT OR REPLACE INTO folders(id,path,recursive,added,rights_version,rights_at) VALUES(?,?,?,?,?,?)",
        {fid, p, recursive ? 1 : 0, now, RIGHTS_VERSION, now});
    if (added && !known) added->folders.push_back(fid);
  }
  try {
    register_clip_folder(fid, p, added);
  } catch (const std::exception&) {
    // A read-only drive or an unwritable settings file leaves the folder watched all the same.
  }
  Json counts = scan_folder(fid, p, recursive, added, progress);
  Json out = {{"id", fid}, {"path", p}};
  for (const auto& [k, v] : counts.items()) out[k] = v;
  return out;
}

void Library::register_clip_folder(const std::string& fid, const std::string& p, Added* added) {
  // Only the app's own library marks folders and lists them in the settings; a library opened
  // elsewhere (tools, tests) leaves both alone.
  std::error_code ec;
  const auto own = fs::weakly_canonical(stack::data_dir() / "media", ec);
  if (ec || fs::weakly_canonical(root_, ec) != own || ec) return;
  const fs::path marker = fs::path(p) / storage::MARKER;
  if (!fs::exists(marker, ec)) {
    storage::mark_folder(p, fid, "clips");
    if (added && fs::exists(marker, ec)) added->markers.push_back(marker);
  }
  Json known = Json::array();
  std::optional<Json> before;
  const Json s = storage::settings();
  if (s.contains("clip_folders") && s["clip_folders"].is_array())
    for (const auto& e : s["clip_folders"]) {
      if (e.is_object() && e.value("id", Json()) == fid)
        before = e;
      else
        known.push_back(e);
    }
  known.push_back({{"id", fid}, {"path", p}});
  storage::save_settings({{"clip_folders", known}});
  if (added && !added->listed.contains(fid)) added->listed[fid] = before;
}

void Library::take_back(const Added& added) noexcept {
  try {
    Transaction tx(*db_);
    std::vector<Params> media, folders;
    for (const auto& id : added.media) media.push_back(Params{Value(id)});
    for (const auto& id : added.folders) folders.push_back(Params{Value(id)});
    db_->execute_many("DELETE FROM media WHERE id=?", media);
    db_->execute_many("DELETE FROM folders WHERE id=?", folders);
    tx.commit();
  } catch (const std::exception&) {
    // What could not be taken back stays; a later scan sees it as any other library item.
  }
  for (const auto& marker : added.markers) {
    std::error_code ec;
    fs::remove(marker, ec);
  }
  if (added.listed.empty()) return;
  try {
    Json kept = Json::array();
    const Json s = storage::settings();
    if (s.contains("clip_folders") && s["clip_folders"].is_array())
      for (const auto& e : s["clip_folders"])
        if (!(e.is_object() && e.contains("id") && e["id"].is_string() &&
              added.listed.contains(e["id"].get<std::string>())))
          kept.push_back(e);
    for (const auto& [fid, entry] : added.listed)
      if (entry) kept.push_back(*entry);
    storage::save_settings({{"clip_folders", kept}});
  } catch (const std::exception&) {
    // An unwritable settings file keeps the entry; the folder is simply listed.
  }
}

void Library::remove_folder(const std::string& fid) { db_->execute("DELETE FROM folders WHERE id=?", {fid}); }

int Library::move_folder(const std::string& old_path, const std::string& new_path) {
  const std::string old_p = customer_path(old_path);
  const std::string new_p = customer_path(new_path);
  const std::string prefix = old_p == "/" ? "/" : old_p + "/";
  Transaction tx(*db_);
  db_->execute("UPDATE folders SET path=? WHERE path=?", {new_p, old_p});
  // Compared byte for byte: Linux paths differ by letter case, and nothing in the path is a pattern.
  const auto rows = db_->execute("SELECT id, path, status FROM media WHERE substr(path, 1, ?)=?",
                                 {static_cast<std::int64_t>(prefix.size()), prefix})
                        .fetchall();
  int n = 0;
  for (const auto& row : rows) {
    const std::string rest = row[1].as_text().substr(old_p.size());
    db_->execute("UPDATE media SET path=?, status=CASE WHEN status='missing' THEN 'ready' ELSE status END WHERE id=?",
                 {(new_p == "/" ? "" : new_p) + rest, row[0].as_text()});
    ++n;
  }
  tx.commit();
  return n;
}

std::string Library::relink(const std::string& mid, const std::string& new_path) {
  const auto old = get(mid);
  if (!old) throw base::KeyError(mid);
  const std::string p = customer_path(new_path);
  std::error_code ec;
  if (kind_of(p) != text_of(*old, "kind") || !fs::is_regular_file(p, ec))
    throw base::ValueError("Pick a file of the same type.");
  const auto st = stat_file(p);
  if (!st) throw std::system_error(errno, std::generic_category(), p);
  const bool same = (*old)["size"] == st->size;
  const std::string status = text_of(*old, "status");
  const bool ready = same && (status == "ready" || status == "missing") && !text_of(*old, "thumb").empty();
  const std::string new_id = media_id(p);
  Transaction tx(*db_);
  db_->execute("UPDATE media SET id=?, path=?, size=?, mtime=?, status=? WHERE id=?",
               {new_id, p, st->size, st->mtime, ready ? "ready" : "pending", mid});
  if (new_id != mid) {
    // What other tables know of the item follows it to its new id.
    for (const char* sql : {"UPDATE frames SET media_id=? WHERE media_id=?",
                            "UPDATE OR REPLACE subjects SET media_id=? WHERE media_id=?",
                            "UPDATE OR REPLACE shot_tags SET media_id=? WHERE media_id=?",
                            "UPDATE OR REPLACE channel_media SET media_id=? WHERE media_id=?"})
      db_->execute(sql, {new_id, mid});
  }
  tx.commit();
  return new_id;
}

Json Library::scan_folders(const std::optional<std::string>& only) {
  std::int64_t added = 0, changed = 0, missing = 0;
  for (const auto& folder : folders()) {
    const std::string fid = folder["id"].get<std::string>();
    if (only && !only->empty() && fid != *only) continue;
    const Json counts = scan_folder(fid, folder["path"].get<std::string>(),
                                    folder["recursive"].get<std::int64_t>() != 0, nullptr, {});
    added += counts["added"].get<std::int64_t>();
    changed += counts["changed"].get<std::int64_t>();
    missing += counts["missing"].get<std::int64_t>();
  }
  return {{"added", added}, {"changed", changed}, {"missing", missing}};
}

Json Library::scan_folder(const std::string& fid, const std::string& path, bool recursive, Added* added_items,
                          const std::function<void(std::int64_t, std::int64_t)>& progress) {
  std::int64_t added = 0, changed = 0, missing = 0;
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return {{"added", 0}, {"changed", 0}, {"missing", 0}};  // not plugged in
  // Walked and compared with no transaction open: a large or slow drive takes seconds here, and
  // no other reader or writer of the library waits on it.
  std::set<std::string> seen;
  std::vector<std::string> todo;
  std::vector<bool> fresh;
  for (const auto& file : walk(path, recursive)) {
    const std::string fp = file.string();
    std::string mid = media_id(fp);
    auto before = get(mid);
    if (!before)
      if (const auto row = db_->execute("SELECT * FROM media WHERE path=?", {fp}).fetchone()) {
        before = row_record(*row);
        mid = (*before)["id"].get<std::string>();
      }
    seen.insert(mid);
    const auto st = stat_file(fp);
    if (!st) continue;
    if (before && (*before)["size"] == st->size && (*before)["mtime"] == st->mtime &&
        (*before)["status"] != "missing")
      continue;
    todo.push_back(fp);
    fresh.push_back(!before);
    ++(before ? changed : added);
  }
  // Written in short batches, each one transaction: another connection's write waits for one
  // batch at most, and `progress` runs between batches with none open.
  const auto total = static_cast<std::int64_t>(todo.size());
  for (std::size_t i = 0; i < todo.size(); i += WRITE_BATCH) {
    const std::size_t end = std::min(todo.size(), i + WRITE_BATCH);
    std::vector<std::string> batch(todo.begin() + static_cast<std::ptrdiff_t>(i),
                                   todo.begin() + static_cast<std::ptrdiff_t>(end));
    {
      Transaction tx(*db_);
      import_paths(batch, true, fid);
      tx.commit();
    }
    // A file the library had no row for, by id or path, is stored under its own id.
    if (added_items)
      for (std::size_t k = i; k < end; ++k)
        if (fresh[k]) added_items->media.push_back(media_id(todo[k]));
    if (progress) progress(static_cast<std::int64_t>(end), total);
  }
  const auto items =
      db_->execute("SELECT id, path FROM media WHERE folder_id=? AND status!='missing'", {fid}).fetchall();
  std::vector<Params> gone;
  for (const auto& item : items) {
    const std::string mid = item[0].as_text();
    if (seen.contains(mid) || exists(item[1].is_null() ? "" : item[1].as_text())) continue;
    gone.push_back(Params{Value(mid)});
    ++missing;
  }
  db_->execute_many("UPDATE media SET status='missing' WHERE id=?", gone);
  return {{"added", added}, {"changed", changed}, {"missing", missing}};
}

// ---- Media records and shot tags ----

Json Library::row_record(const Row& row) {
  Json out = plain_record(row);
  for (const char* key : {"shots", "transcript"}) {
    const bool present = row.has(key) && !row[key].is_null() && !row[key].as_text().empty();
    out[key] = present ? base::json_parse(row[key].as_text()) : Json(nullptr);
  }
  out["has_audio"] = row.has("has_audio") && truth(row["has_audio"]);
  return out;
}

std::optional<Json> Library::get(const std::string& mid) {
  auto row = db_->execute("SELECT * FROM media WHERE id=?", {mid}).fetchone();
  if (!row) return std::nullopt;
  return row_record(*row);
}

std::vector<Json> Library::list(const std::string& status, const std::string& kind) {
  std::string sql = "SELECT * FROM media WHERE 1=1";
  Params params;
  if (!status.empty()) {
    sql += " AND status=?";
    params.emplace_back(status);
  }
  if (!kind.empty()) {
    sql += " AND kind=?";
    params.emplace_back(kind);
  }
  sql += " ORDER BY added DESC";
  std::vector<Json> out;
  for (const auto& row : db_->execute(sql, params).fetchall()) out.push_back(row_record(row));
  return out;
}

std::vector<Json> Library::folders() { return folder_records(*db_, "SELECT * FROM folders ORDER BY added"); }

std::map<double, Json> Library::shot_tags(const std::string& mid, int version) {
  std::map<double, Json> out;
  for (const auto& row :
       db_->execute("SELECT start, tags FROM shot_tags WHERE media_id=? AND version>=?", {mid, version}).fetchall())
    out[base::round_half_even(row[0].as_real(), 3)] = base::json_parse(row[1].as_text());
  return out;
}

void Library::save_shot_tags(const std::string& mid, const std::vector<ShotTag>& rows, int version) {
  std::lock_guard hold(lock());
  std::vector<Params> seq;
  for (const auto& r : rows)
    seq.push_back({mid, base::round_half_even(r.start, 3), base::round_half_even(r.end, 3), base::json_text(r.tags),
                   version, base::unix_now()});
  if (seq.empty()) return;
  db_->execute_many("INSERT OR REPLACE INTO shot_tags(media_id,start,end,tags,version,at) VALUES (?,?,?,?,?,?)", seq);
}

// ---- Channel media ----

std::vector<std::string> Library::add_to_channel(const std::string& slug, const std::vector<std::string>& paths,
                                                 bool rights_ack,
                                                 const std::function<void(std::int64_t, std::int64_t)>& progress) {
  check_rights(rights_ack);
  // What every channel could use before this call, read at its start.
  std::set<std::string> unassigned, unclaimed;
  {
    std::lock_guard hold(lock());
    const auto named = channel_ids();
    for (const auto& id : id_set(*db_, "SELECT id FROM media"))
      if (!named.contains(id)) unassigned.insert(id);
    unclaimed = id_set(*db_, "SELECT id FROM folders WHERE id NOT IN (SELECT folder_id FROM channel_folders)");
  }

  // The files and folders go into the library first, folders in batches with no transaction held
  // over a whole scan; the channel's own rows follow in one short transaction. A failure anywhere
  // takes back what this call added, so the tables never hold a half-loaded channel.
  Added added;
  try {
    std::vector<std::string> result, folder_ids;
    for (const auto& path : paths) {
      const std::string p = customer_path(path);
      std::error_code ec;
      if (fs::is_directory(p, ec)) {
        folder_ids.push_back(add_folder(p, true, &added, progress)["id"].get<std::string>());
        continue;
      }
      const bool known = get(media_id(p)) || db_->execute("SELECT 1 FROM media WHERE path=?", {p}).fetchone();
      const auto ids = import_paths({p}, true);
      if (!known) added.media.insert(added.media.end(), ids.begin(), ids.end());
      result.insert(result.end(), ids.begin(), ids.end());
    }
    Transaction tx(*db_);
    for (const auto& f : folder_ids) {
      db_->execute("DELETE FROM channel_folders WHERE slug=? AND folder_id=?", {"-" + slug, f});
      std::vector<Params> rows{{slug, f}};
      if (unclaimed.contains(f)) rows.push_back({"*", f});
      db_->execute_many("INSERT OR IGNORE INTO channel_folders VALUES(?,?)", rows);
    }
    load_for_channel(slug, result);
    std::vector<Params> keep;
    for (const auto& id : channel_ids(slug))
      if (unassigned.contains(id)) keep.push_back(Params{Value(id)});
    db_->execute_many("INSERT OR IGNORE INTO channel_media VALUES('*',?)", keep);
    tx.commit();
    return result;
  } catch (...) {
    take_back(added);
    throw;
  }
}

void Library::load_for_channel(const std::string& slug, const std::vector<std::string>& ids) {
  std::lock_guard hold(lock());
  std::vector<Params> markers, loaded;
  for (const auto& id : ids) {
    markers.push_back({"-" + slug, id});
    loaded.push_back({slug, id});
  }
  db_->execute_many("DELETE FROM channel_media WHERE slug=? AND media_id=?", markers);
  db_->execute_many("INSERT OR IGNORE INTO channel_media VALUES(?,?)", loaded);
}

std::set<std::string> Library::channel_ids(const std::optional<std::string>& slug) {
  const std::string filter = slug ? " WHERE slug=?" : "";
  Params params;
  if (slug) params.emplace_back(*slug);
  auto out = id_set(*db_, "SELECT media_id FROM channel_media" + filter, params);
  const auto folders =
      db_->execute("SELECT DISTINCT f.path FROM folders f JOIN channel_folders c ON c.folder_id=f.id" + filter,
                   params)
          .fetchall();
  for (const auto& row : folders) {
    std::string folder = row[0].as_text();
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    const std::string root_path = folder + "/";
    const auto n = static_cast<std::int64_t>(base::code_points(root_path));
    for (const auto& id : id_set(*db_, "SELECT id FROM media WHERE substr(path,1,?)=?", {n, root_path}))
      out.insert(id);
  }
  return out;
}

std::set<std::string> Library::not_for_channel(const std::string& slug) {
  const auto all = channel_ids();
  const auto every = channel_ids(std::string("*"));
  const auto removed = channel_ids("-" + slug);
  const auto own = channel_ids(slug);
  std::set<std::string> out;
  for (const auto& id : all)
    if (!every.contains(id)) out.insert(id);
  out.insert(removed.begin(), removed.end());
  for (const auto& id : own) out.erase(id);
  return out;
}

std::set<std::string> Library::channel_files(const std::string& slug) {
  return id_set(*db_, "SELECT media_id FROM channel_media WHERE slug=?", {slug});
}

std::vector<Json> Library::channel_folders(const std::string& slug) {
  return folder_records(*db_,
                        "SELECT f.* FROM folders f JOIN channel_folders c ON c.folder_id=f.id WHERE c.slug=? "
                        "ORDER BY f.added",
                        {slug});
}

void Library::remove_from_channel(const std::string& slug, const std::string& media, const std::string& folder) {
  // The two tables and their statements are fixed here; nothing of the caller's goes into SQL text.
  struct Table {
    const std::string* value;
    const char* remove;
    const char* mark;
  };
  const Table tables[] = {
      {&media, "DELETE FROM channel_media WHERE slug=? AND media_id=?", "INSERT OR IGNORE INTO channel_media VALUES(?,?)"},
      {&folder, "DELETE FROM channel_folders WHERE slug=? AND folder_id=?",
       "INSERT OR IGNORE INTO channel_folders VALUES(?,?)"},
  };
  for (const auto& t : tables) {
    if (t.value->empty()) continue;
    std::lock_guard hold(lock());
    if (db_->execute(t.remove, {slug, *t.value}).rowcount > 0) db_->execute(t.mark, {"-" + slug, *t.value});
  }
}

// ---- Subject tags and rejections ----

std::map<std::string, std::vector<std::string>> Library::names(const std::optional<std::set<std::string>>& ids) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& row : db_->execute("SELECT media_id, name FROM subjects ORDER BY name").fetchall()) {
    const std::string mid = row[0].as_text();
    if (ids && !ids->contains(mid)) continue;
    out[mid].push_back(row[1].as_text());
  }
  return out;
}

void Library::tag(const std::string& mid, const std::string& name, const std::string& license,
                  const std::string& credit, const std::string& page_url) {
  const std::string n = subject_norm(name);
  if (n.empty()) throw base::ValueError("Name what the file shows.");
  std::lock_guard hold(lock());
  db_->execute(
      "INSERT INTO subjects(media_id,name,norm,license,credit,page_url,confirmed) VALUES(?,?,?,?,?,?,?) "
      "ON CONFLICT(media_id,norm) DO UPDATE SET confirmed=excluded.confirmed",
      {mid, base::strip(name), n, license, credit, page_url, base::unix_now()});
}

void Library::untag(const std::string& mid, const std::string& name) {
  std::lock_guard hold(lock());
  db_->execute("DELETE FROM subjects WHERE media_id=? AND norm=?", {mid, subject_norm(name)});
}

void Library::reject(const std::string& name, const std::string& key) {
  std::lock_guard hold(lock());
  db_->execute("INSERT OR IGNORE INTO rejected(norm,key,at) VALUES(?,?,?)", {subject_norm(name), key, base::unix_now()});
}

std::set<std::string> Library::rejected(const std::string& name) {
  return id_set(*db_, "SELECT key FROM rejected WHERE norm=?", {subject_norm(name)});
}

Json Library::licence_of(const std::string& mid) {
  const auto row = db_->execute(
                          "SELECT license, credit, page_url FROM subjects WHERE media_id=? AND license IS NOT NULL "
                          "AND license!='' ORDER BY confirmed DESC LIMIT 1",
                          {mid})
                       .fetchone();
  if (!row) return Json::object();
  auto text = [](const Value& v) { return v.is_null() ? std::string() : v.as_text(); };
  return {{"license", (*row)[0].to_json()}, {"credit", text((*row)[1])}, {"page_url", text((*row)[2])}};
}

std::vector<std::string> Library::subjects_of(const std::string& mid) {
  std::vector<std::string> out;
  for (const auto& row : db_->execute("SELECT name FROM subjects WHERE media_id=? ORDER BY name", {mid}).fetchall())
    out.push_back(row[0].as_text());
  return out;
}

std::set<std::string> Library::all_subjects_of(const std::string& mid) {
  const auto m = get(mid);
  if (!m) return {};
  const std::string base_name = copy_base(text_of(*m, "path"));
  std::set<std::string> out;
  for (auto& n : subjects_of(mid)) out.insert(n);
  Value size;
  if ((*m)["size"].is_number_integer()) size = (*m)["size"].get<std::int64_t>();
  else if ((*m)["size"].is_number()) size = (*m)["size"].get<double>();
  for (const auto& row : db_->execute("SELECT id, path FROM media WHERE size=?", {size}).fetchall()) {
    const std::string path = row[1].is_null() ? "" : row[1].as_text();
    if (copy_base(path) != base_name) continue;
    for (auto& n : subjects_of(row[0].as_text())) out.insert(n);
  }
  return out;
}

std::vector<Json> Library::tagged(const std::string& name) {
  const auto rows = db_->execute(
                           "SELECT m.*, s.license AS tag_license, s.credit AS tag_credit, s.page_url AS tag_page "
                           "FROM media m JOIN subjects s ON s.media_id=m.id WHERE s.norm=? AND m.status!='missing' "
                           "ORDER BY m.added DESC",
                           {subject_norm(name)})
                        .fetchall();
  std::vector<Json> out;
  for (const auto& row : rows) {
    if (!exists(row["path"].is_null() ? "" : row["path"].as_text())) continue;
    out.push_back(row_record(row));
  }
  return out;
}

// ---- Subject candidates ----

namespace {

// The keys both kinds of candidate share, up to `local_path`, in their order.
Json candidate_head(const Json& m, const std::string& name, const std::string& kind, const Json& license,
                    const Json& attribution, const Json& page_url, double duration) {
  const std::string path = text_of(m, "path");
  Json c = Json::object();
  c["source"] = "my_media";
  c["asset_id"] = m["id"];
  c["kind"] = kind;
  c["url"] = "";
  c["license"] = license;
  c["author"] = "";
  c["attribution"] = attribution;
  c["page_url"] = page_url;
  c["width"] = or_else(m, "width", 0);
  c["height"] = or_else(m, "height", 0);
  c["duration"] = duration;
  c["preview_url"] = or_else(m, "thumb", "");
  c["title"] = name + " (" + basename(path) + ")";
  c["local_path"] = path;
  c["score"] = 1.0;
  return c;
}

}  // namespace

std::vector<Json> Library::subject_candidates(const std::string& name) {
  std::vector<Json> out;
  for (const auto& m : tagged(name)) {
    const std::string kind = text_of(m, "kind");
    if (kind != "image" && kind != "video") continue;
    const Json dur = or_else(m, "duration", 0.0);
    const double duration = dur.get<double>();
    Json c = candidate_head(m, name, kind, or_else(m, "tag_license", "user-supplied"),
                            or_else(m, "tag_credit", "Your media (tagged by you)"), or_else(m, "tag_page", ""),
                            duration);
    c["tagged"] = name;
    c["match"] = {{"level", "exact"}, {"reason", "You confirmed this is " + name}};
    if (kind == "video") {
      c["clip_start"] = 0.0;
      c["clip_end"] = duration != 0.0 ? Json(duration) : Json(nullptr);
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Json> Library::named_candidates(const std::string& name) {
  static const base::Regex word_run("[a-z]{4,}");
  std::vector<std::string> words;
  for (const auto& m : word_run.find_all(base::to_lower(name))) {
    const std::string w = m.str();
    if (NAME_STOP.contains(w) || std::find(words.begin(), words.end(), w) != words.end()) continue;
    words.push_back(w);
  }
  if (words.empty()) return {};
  const std::size_t needed = std::min<std::size_t>(2, words.size());
  std::vector<base::Regex> patterns;
  for (const auto& w : words) patterns.emplace_back("\\b" + w);  // a-z only: nothing to escape

  const auto rows = db_->execute("SELECT * FROM media WHERE status='ready' AND kind='image'").fetchall();
  std::vector<Json> out;
  for (const auto& row : rows) {
    const std::string path = row["path"].is_null() ? "" : row["path"].as_text();
    const std::string lower = base::to_lower(path);
    std::size_t hits = 0;
    for (const auto& p : patterns) hits += p.search(lower) ? 1 : 0;
    if (hits < needed || !exists(path)) continue;
    const Json m = row_record(row);
    Json c = candidate_head(m, name, "image", "user-supplied", "Your media", "", 0.0);
    c["named"] = name;
    c["match"] = {{"level", "exact"}, {"reason", "Your photo, named for " + name}};
    out.push_back(std::move(c));
  }
  return out;
}

// ---- Hooks, shot detection and half floats ----

void set_media_tools(MediaTools tools) {
  std::lock_guard hold(g_hooks_mutex);
  g_tools = std::move(tools);
}

void set_embedder(Embedder embedder) {
  std::lock_guard hold(g_hooks_mutex);
  g_embedder = embedder.ready ? std::move(embedder) : clip_embedder();
}

std::vector<std::array<double, 2>> detect_shots(const std::string& path, double duration,
                                                const base::CancelToken* cancel) {
  return shots_from(cuts::detect(path, cancel ? *cancel : base::CancelToken(), cuts::time_limit(duration)), duration);
}

std::vector<std::uint16_t> to_halves(const float* values, std::size_t count) {
  std::vector<std::uint16_t> out(count);
  if (count == 0) return out;
  const cv::Mat in(1, static_cast<int>(count), CV_32F, const_cast<float*>(values));
  cv::Mat halves(1, static_cast<int>(count), CV_16F, out.data());
  in.convertTo(halves, CV_16F);
  return out;
}

std::vector<float> from_halves(const std::uint16_t* halves, std::size_t count) {
  std::vector<float> out(count);
  if (count == 0) return out;
  const cv::Mat in(1, static_cast<int>(count), CV_16F, const_cast<std::uint16_t*>(halves));
  cv::Mat floats(1, static_cast<int>(count), CV_32F, out.data());
  in.convertTo(floats, CV_32F);
  return out;
}

// ---- Uploads ----

namespace {

// The name an upload is stored under (after its content hash): only word characters, dots,
// hyphens and spaces. Refuses what is no picture or video.
std::string upload_name(const std::string& name) {
  static const base::Regex unsafe(R"([^\w.\- ])");
  std::string clean = base::strip(unsafe.replace(basename(name), "_"));
  if (clean.empty()) clean = "upload";
  const auto kind = kind_of(clean);
  if (kind != "image" && kind != "video")
    throw base::ValueError("That isn't a picture or video file Kestrio can use.");
  return clean;
}

}  // namespace

std::string Library::import_bytes(const std::string& name, std::string_view data, bool rights_ack) {
  check_rights(rights_ack);
  const std::string clean = upload_name(name);
  const fs::path dir = root_ / "uploads";
  fs::create_directories(dir);
  const fs::path p = dir / (base::sha1_hex(data).substr(0, 10) + "_" + clean);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(p, ec))) {
    fs::path part = p;
    part += ".part";
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
      out.close();
      if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), part.string());
    }
    fs::rename(part, p);
  }
  return import_paths({p.string()}, true).at(0);
}

std::string Library::import_file(const std::string& src, bool rights_ack) {
  // Streamed: a media file may be many gigabytes, so it is hashed and copied in pieces, never
  // held in memory whole. The stored name is the same as an upload of the same bytes gets.
  std::error_code ec;
  std::string digest;
  try {
    if (fs::is_directory(src, ec)) throw std::system_error(EISDIR, std::generic_category());
    digest = base::sha1_file(src);
  } catch (const std::exception&) {
    throw base::ValueError("Couldn't read " + basename(src) +
                           ". Check that the file is still there and that Kestrio may open it.");
  }
  check_rights(rights_ack);
  const std::string clean = upload_name(src);
  const fs::path dir = root_ / "uploads";
  fs::create_directories(dir);
  const fs::path p = dir / (digest.substr(0, 10) + "_" + clean);
  if (!fs::exists(fs::symlink_status(p, ec))) {
    fs::path part = p;
    part += ".part";
    try {
      fs::copy_file(src, part, fs::copy_options::overwrite_existing);
    } catch (const fs::filesystem_error&) {
      fs::remove(part, ec);
      throw base::ValueError("Couldn't read " + basename(src) +
                             ". Check that the file is still there and that Kestrio may open it.");
    }
    fs::rename(part, p);
  }
  return import_paths({p.string()}, true).at(0);
}

// ---- Indexing ----

void Library::set_columns(const std::string& mid, const Json& columns) {
  std::string sql = "UPDATE media SET ";
  Params params;
  bool first = true;
  for (const auto& [key, value] : columns.items()) {
    if (!kIndexColumns.contains(key)) throw base::ValueError("Unknown media column: " + key);
    sql += (first ? "" : ", ") + key + "=?";
    first = false;
    params.push_back(column_value(value));
  }
  if (first) return;
  sql += " WHERE id=?";
  params.emplace_back(mid);
  std::lock_guard hold(lock());
  db_->execute(sql, params);
}

fs::path Library::make_thumb(const std::string& path, const std::string& mid, const std::string& kind,
                             double duration) {
  const fs::path out = root_ / "thumbs" / (mid + ".jpg");
  std::vector<std::string> args;
  if (kind != "image") {
    const double seek = std::min(std::max(0.1 * duration, 0.0), std::max(duration - 0.1, 0.0));
    args = {"-ss", fmt::format("{:.2f}", seek)};
  }
  for (const char* a : {"-i"}) args.emplace_back(a);
  args.push_back(path);
  for (const char* a : {"-frames:v", "1", "-vf", "scale=480:-2", "-q:v", "4"}) args.emplace_back(a);
  args.push_back(out.string());
  const auto tools = current_tools();
  if (!tools.run) throw base::RuntimeError("Media tools are not available.");
  tools.run(args);
  return out;
}

void Library::embed(const std::string& mid, const std::string& path, const std::string& kind, double duration) {
  if (kind != "video" && kind != "image") return;
  const auto model = current_embedder();
  if (!model.ready || !model.ready()) return;
  std::vector<float> times;
  std::vector<float> values;
  if (kind == "image") {
    if (!model.embed_images) return;
    values = model.embed_images({path});
    times.assign(values.size() / VECTOR_DIM, 0.0f);
  } else {
    if (!model.embed_video) return;
    const double every = std::max(FRAME_EVERY, std::max(duration, 0.0) / MAX_FRAMES);
    auto fv = model.embed_video(path, every);
    times = std::move(fv.times);
    values = std::move(fv.values);
  }
  const std::size_t rows = std::min(times.size(), values.size() / VECTOR_DIM);
  std::vector<Params> seq;
  for (std::size_t i = 0; i < rows; ++i)
    seq.push_back({mid, static_cast<double>(times[i]), base::sqlite::Blob{blob_of(values, i)}});
  Transaction tx(*db_);
  db_->execute("DELETE FROM frames WHERE media_id=?", {mid});
  if (!seq.empty()) db_->execute_many("INSERT INTO frames(media_id,t,vec) VALUES(?,?,?)", seq);
  tx.commit();
}

Json Library::index(const std::string& mid, const Transcribe& transcribe, const std::optional<std::vector<double>>& cuts,
                    const base::CancelToken* cancel) {
  const auto item = get(mid);
  if (!item) throw base::KeyError(mid);
  const std::string path = text_of(*item, "path");
  const std::string kind = text_of(*item, "kind");
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    set_columns(mid, {{"status", "missing"}});
    return *get(mid);
  }
  set_columns(mid, {{"status", "indexing"}, {"error", nullptr}});
  try {
    const auto tools = current_tools();
    if (!tools.probe) throw base::RuntimeError("Media tools are not available.");
    const ProbeFacts info = tools.probe(path);
    Json cols = {{"status", "ready"},
                 {"duration", info.duration},
                 {"width", info.width},
                 {"height", info.height},
                 {"has_audio", info.has_audio ? 1 : 0}};
    if (kind == "video" || kind == "image") cols["thumb"] = make_thumb(path, mid, kind, info.duration).string();
    if (kind == "video" && info.duration > 0) {
      cols["shots"] = shots_json(cuts && !cuts->empty() ? shots_from(*cuts, info.duration)
                                                        : detect_shots(path, info.duration, cancel));
      cols["shots_v"] = SHOTS_VERSION;
    }
    if (cancel) cancel->check();
    embed(mid, path, kind, info.duration);
    if (cancel) cancel->check();
    if (transcribe && info.has_audio && (kind == "video" || kind == "audio") && info.duration >= 1) {
      const Json heard = transcribe(path);
      const auto words = heard.find("words");
      const auto language = heard.find("language");
      cols["transcript"] = words != heard.end() && !words->is_null() ? *words : Json::array();
      cols["language"] = language != heard.end() ? *language : Json(nullptr);
    }
    set_columns(mid, cols);
  } catch (const base::Cancelled&) {
    // Nothing collected is kept; the item waits for the next run.
    set_columns(mid, {{"status", "pending"}});
    throw;
  } catch (const std::exception& e) {
    set_columns(mid, {{"status", "error"}, {"error", base::cut_code_points(e.what(), 500)}});
  }
  return *get(mid);
}

int Library::index_pending(const Transcribe& transcribe, const std::function<void(const Json&)>& on_item,
                           const base::CancelToken* cancel) {
  int count = 0;
  for (const auto& item : list("pending")) {
    if (cancel && cancel->cancelled()) break;
    Json done;
    try {
      done = index(item["id"].get<std::string>(), transcribe, std::nullopt, cancel);
    } catch (const base::Cancelled&) {
      break;
    }
    ++count;
    if (on_item) on_item(done);
  }
  return count;
}

int Library::requeue_interrupted() {
  return static_cast<int>(db_->execute("UPDATE media SET status='pending' WHERE status='indexing'").rowcount);
}

std::vector<Json> Library::uncaptured() {
  std::vector<Json> out;
  for (const auto& row : db_->execute("SELECT * FROM media WHERE status='ready' AND kind IN ('video','image') "
                                      "AND id NOT IN (SELECT media_id FROM frames)")
                             .fetchall()) {
    Json r = row_record(row);
    if (exists(text_of(r, "path"))) out.push_back(std::move(r));
  }
  return out;
}

bool Library::capture(const Json& record) {
  const std::string mid = text_of(record, "id");
  const auto d = record.find("duration");
  embed(mid, text_of(record, "path"), text_of(record, "kind"),
        d != record.end() && d->is_number() ? d->get<double>() : 0.0);
  return db_->execute("SELECT 1 FROM frames WHERE media_id=? LIMIT 1", {mid}).fetchone().has_value();
}

std::vector<Json> Library::stale_shots() {
  std::vector<Json> out;
  for (const auto& row : db_->execute("SELECT * FROM media WHERE status='ready' AND kind='video' AND "
                                      "(shots_v IS NULL OR shots_v<?)",
                                      {SHOTS_VERSION})
                             .fetchall()) {
    Json r = row_record(row);
    if (exists(text_of(r, "path"))) out.push_back(std::move(r));
  }
  return out;
}

bool Library::redo_shots(const std::string& mid, const base::CancelToken* cancel) {
  const auto item = get(mid);
  if (!item || text_of(*item, "kind") != "video") return false;
  const std::string path = text_of(*item, "path");
  if (!exists(path)) return false;
  const auto d = item->find("duration");
  const double duration = d != item->end() && d->is_number() ? d->get<double>() : 0.0;
  const auto fresh = detect_shots(path, duration, cancel);
  std::vector<std::array<double, 2>> now, before;
  for (const auto& s : fresh) now.push_back({base::round_half_even(s[0], 3), base::round_half_even(s[1], 3)});
  const auto stored = item->find("shots");
  if (stored != item->end() && stored->is_array())
    for (const auto& s : *stored)
      before.push_back({base::round_half_even(s.at(0).get<double>(), 3), base::round_half_even(s.at(1).get<double>(), 3)});
  const bool changed = now != before;
  if (changed) {
    Transaction tx(*db_);
    const auto old = db_->execute("SELECT start, tags, version FROM shot_tags WHERE media_id=?", {mid}).fetchall();
    std::vector<Params> keep;
    for (const auto& shot : fresh) {
      const Row* nearest = nullptr;
      double best = 0;
      for (const auto& row : old) {
        const double dist = std::fabs(row[0].as_real() - shot[0]);
        if (!nearest || dist < best) {
          nearest = &row;
          best = dist;
        }
      }
      if (nearest && best <= TAG_KEEP)
        keep.push_back({mid, base::round_half_even(shot[0], 3), base::round_half_even(shot[1], 3),
                        base::json_text(base::json_parse((*nearest)[1].as_text())), (*nearest)[2].as_int(),
                        base::unix_now()});
    }
    db_->execute("DELETE FROM shot_tags WHERE media_id=?", {mid});
    if (!keep.empty())
      db_->execute_many("INSERT OR REPLACE INTO shot_tags(media_id,start,end,tags,version,at) VALUES(?,?,?,?,?,?)",
                        keep);
    tx.commit();
  }
  Json cols = {{"shots_v", SHOTS_VERSION}};
  if (changed) cols["shots"] = shots_json(fresh);
  set_columns(mid, cols);
  return changed;
}

// ---- Search ----

std::vector<Json> Library::search_transcripts(const std::string& text, int limit) {
  static const base::Regex word(R"(\w+)");
  std::vector<std::string> words;
  for (const auto& m : word.find_all(base::to_lower(text)))
    if (base::code_points(m.str()) > 2) words.push_back(m.str());
  std::vector<Json> hits;
  if (words.empty()) return hits;
  for (const auto& item : list("ready")) {
    const Json& transcript = item["transcript"];
    if (!transcript.is_array() || transcript.empty()) continue;
    std::vector<std::string> spoken;
    for (const auto& rec : transcript)
      spoken.push_back(spoken_word(rec.is_object() && rec.contains("w") && rec["w"].is_string()
                                       ? rec["w"].get<std::string>()
                                       : std::string()));
    const std::size_t span = words.size() + 4;
    for (std::size_t i = 0; i < spoken.size(); ++i) {
      const auto end = spoken.begin() + static_cast<std::ptrdiff_t>(std::min(spoken.size(), i + span));
      const auto begin = spoken.begin() + static_cast<std::ptrdiff_t>(i);
      const bool all = std::all_of(words.begin(), words.end(),
                                   [&](const std::string& w) { return std::find(begin, end, w) != end; });
      if (!all) continue;
      const Json& s = transcript[i]["s"];
      hits.push_back({{"media_id", item["id"]}, {"start", s}, {"text", base::join(std::vector<std::string>(begin, end), " ")}});
      break;
    }
    if (static_cast<int>(hits.size()) >= limit) break;
  }
  return hits;
}

// ---- Best window ----

Window best_window(const std::vector<float>& times, const std::vector<float>& scores, const Shots& shots,
                   double duration, double length, const std::string& kind) {
  const std::size_t nf = std::min(times.size(), scores.size());
  if (kind == "image" || duration <= 0) {
    double top = 0.0;
    if (nf > 0) top = *std::max_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(nf));
    return {0.0, length, top};
  }
  Window best{0.0, std::min(length, duration), -1.0};
  for (const auto& [a, b] : shots) {
    const double len = std::min(length, b - a);
    if (len < std::min(1.5, length)) continue;
    for (int k = 0;; ++k) {
      const double st = a + k * 0.5;
      if (!(st < b - len + 0.000001)) break;
      double sum = 0, top = 0;
      std::size_t count = 0;
      for (std::size_t i = 0; i < nf; ++i) {
        if (times[i] < st || times[i] >= st + len) continue;
        const double v = scores[i];
        top = count == 0 ? v : std::max(top, v);
        sum += v;
        ++count;
      }
      if (count == 0) continue;
      const double score = 0.8 * (sum / static_cast<double>(count)) + 0.2 * top;
      if (score > best.score)
        best = {base::round_half_even(st, 2), base::round_half_even(st + len, 2), score};
    }
  }
  if (best.score < 0 && nf > 0) {
    std::size_t top = 0;
    for (std::size_t i = 1; i < nf; ++i)
      if (scores[i] > scores[top]) top = i;
    const double t = times[top];
    double a = 0.0, b = duration;
    for (const auto& [sa, sb] : shots)
      if (sa <= t && t < sb) {
        a = sa;
        b = sb;
        break;
      }
    best = {a, std::min(b, a + length), static_cast<double>(scores[top])};
  }
  return best;
}

std::vector<Window> best_windows(const std::vector<float>& times, const std::vector<float>& scores,
                                 const Shots& shots, double duration, double length, const std::string& kind, int n,
                                 double gap) {
  std::vector<Window> out{best_window(times, scores, shots, duration, length, kind)};
  while (static_cast<int>(out.size()) < n && kind == "video") {
    Shots left;
    for (const auto& sh : shots) {
      const bool clear = std::all_of(out.begin(), out.end(), [&](const Window& w) {
        return sh[1] <= w.start - gap || sh[0] >= w.end + gap;
      });
      if (clear) left.push_back(sh);
    }
    if (left.empty()) break;
    const Window w = best_window(times, scores, left, duration, length, kind);
    if (w.score <= 0 || w.score < 0.85 * out.front().score) break;
    out.push_back(w);
  }
  return out;
}

// ---- Frame matrix and visual search ----

std::shared_ptr<const FrameMatrix> Library::frame_matrix() {
  std::lock_guard hold(lock());
  const auto key = db_->execute("SELECT COUNT(*), COALESCE(MAX(rowid), 0) FROM frames").fetchone();
  const std::pair<std::int64_t, std::int64_t> ver{(*key)[0].as_int(), (*key)[1].as_int()};
  if (fmat_ && fmat_->ver == ver) return fmat_;
  auto m = std::make_shared<FrameMatrix>();
  m->ver = ver;
  const auto rows = db_->execute("SELECT media_id, t, vec FROM frames ORDER BY media_id, t").fetchall();
  m->ts.reserve(rows.size());
  m->vecs.reserve(rows.size() * VECTOR_DIM);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string mid = rows[i][0].as_text();
    if (m->ids.empty() || m->ids.back() != mid) {
      if (!m->ids.empty()) m->ends.push_back(static_cast<std::int64_t>(i));
      m->ids.push_back(mid);
      m->starts.push_back(static_cast<std::int64_t>(i));
    }
    m->ts.push_back(static_cast<float>(rows[i][1].as_real()));
    const std::string& blob = rows[i][2].as_text();
    for (std::size_t j = 0; j < VECTOR_DIM; ++j) {
      const std::size_t at = 2 * j;
      const auto lo = at < blob.size() ? static_cast<unsigned char>(blob[at]) : 0u;
      const auto hi = at + 1 < blob.size() ? static_cast<unsigned char>(blob[at + 1]) : 0u;
      m->vecs.push_back(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
  }
  if (!rows.empty()) m->ends.push_back(static_cast<std::int64_t>(rows.size()));
  fmat_ = std::move(m);
  return fmat_;
}

std::optional<std::vector<float>> Library::name_bonus(const std::string& text, const std::vector<std::string>& ids) {
  static const base::Regex letters("[a-z]{4,}");
  static const base::Regex joiners(R"([_\-.]+)");
  std::set<std::string> words;
  for (const auto& m : letters.find_all(base::to_lower(text)))
    if (!NAME_STOP.contains(m.str())) words.insert(m.str());
  if (words.empty()) return std::nullopt;
  std::map<std::string, std::string> paths;
  // Looked up in batches, well under the database's limit on bound parameters.
  for (std::size_t i = 0; i < ids.size(); i += 500) {
    const std::size_t end = std::min(ids.size(), i + 500);
    Params params(ids.begin() + static_cast<std::ptrdiff_t>(i), ids.begin() + static_cast<std::ptrdiff_t>(end));
    std::string marks;
    for (std::size_t k = i; k < end; ++k) marks += k == i ? "?" : ",?";
    for (const auto& row : db_->execute("SELECT id, path FROM media WHERE id IN (" + marks + ")", params).fetchall())
      paths[row[0].as_text()] = row[1].is_null() ? "" : base::to_lower(row[1].as_text());
  }
  std::set<std::string> present;
  for (const auto& [id, path] : paths) present.insert(id);
  const auto said = names(present);
  std::vector<base::Regex> finders;
  for (const auto& w : words) finders.emplace_back("\\b" + w);
  std::vector<float> out(ids.size(), 0.0f);
  bool any = false;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    std::vector<std::string> parts;
    const auto p = paths.find(ids[k]);
    parts.push_back(p == paths.end() ? "" : p->second);
    if (const auto n = said.find(ids[k]); n != said.end()) parts.insert(parts.end(), n->second.begin(), n->second.end());
    const std::string hay = joiners.replace(base::to_lower(base::join(parts, " ")), " ");
    int hits = 0;
    for (const auto& f : finders) hits += f.search(hay) ? 1 : 0;
    out[k] = static_cast<float>(std::min(NAME_BONUS_MAX, NAME_BONUS * hits));
    any = any || out[k] != 0.0f;
  }
  if (!any) return std::nullopt;
  return out;
}

std::vector<Json> Library::search_visual(const std::string& text, int limit, double clip_len, double min_score) {
  const auto model = current_embedder();
  if (!model.ready || !model.ready() || !model.embed_text) return {};
  const std::vector<float> q = model.embed_text(text);
  if (q.size() != VECTOR_DIM) throw base::RuntimeError("The picture-search model gave a vector of the wrong size.");
  const auto m = frame_matrix();
  if (m->ids.empty()) return {};

  const std::size_t rows = m->ts.size();
  std::vector<float> scores;
  scores.reserve(rows);
  constexpr std::size_t kBlock = 65536;  // rows made whole floats at a time
  for (std::size_t b = 0; b < rows; b += kBlock) {
    const std::size_t e = std::min(rows, b + kBlock);
    const clip::Vectors block{from_halves(m->vecs.data() + b * VECTOR_DIM, (e - b) * VECTOR_DIM)};
    const auto part = clip::similarity(q, block);
    scores.insert(scores.end(), part.begin(), part.end());
  }
  if (const auto bonus = name_bonus(text, m->ids))
    for (std::size_t k = 0; k < m->ids.size(); ++k)
      for (auto r = m->starts[k]; r < m->ends[k]; ++r) scores[static_cast<std::size_t>(r)] += (*bonus)[k];

  std::vector<std::pair<float, std::size_t>> peaks;
  for (std::size_t k = 0; k < m->ids.size(); ++k) {
    float top = scores[static_cast<std::size_t>(m->starts[k])];
    for (auto r = m->starts[k]; r < m->ends[k]; ++r) top = std::max(top, scores[static_cast<std::size_t>(r)]);
    peaks.emplace_back(top, k);
  }
  std::stable_sort(peaks.begin(), peaks.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  std::vector<Json> out;
  for (const auto& [peak, k] : peaks) {
    if (peak < min_score) break;
    const std::string& id = m->ids[k];
    const auto row = get(id);
    if (!row || text_of(*row, "status") != "ready" || !exists(text_of(*row, "path"))) continue;
    const std::string kind = text_of(*row, "kind");
    const Json& dj = (*row)["duration"];
    const double duration = dj.is_number() ? dj.get<double>() : 0.0;
    Shots shots;
    if ((*row)["shots"].is_array() && !(*row)["shots"].empty())
      for (const auto& sh : (*row)["shots"]) shots.push_back({sh.at(0).get<double>(), sh.at(1).get<double>()});
    else
      shots.push_back({0.0, duration});
    int n = 1;
    if (kind == "video") n = std::clamp(static_cast<int>(std::floor(duration / 60)), 1, MOMENTS_PER_VIDEO);
    std::map<double, Json> tags;
    Json about;
    if (kind == "video") tags = shot_tags(id);
    if (kind == "image") {
      const auto all = shot_tags(id);
      if (const auto it = all.find(0.0); it != all.end()) about = it->second;
    }
    if (!tags.empty()) {
      Shots usable;
      for (const auto& sh : shots) {
        const auto it = tags.find(base::round_half_even(sh[0], 3));
        if (it == tags.end() || shot_tags::bad(it->second).empty()) usable.push_back(sh);
      }
      shots = std::move(usable);
      n = std::clamp(static_cast<int>(std::floor(duration / 40)), 1, TAGGED_MOMENTS);
      if (shots.empty()) continue;
    }
    const auto b = static_cast<std::size_t>(m->starts[k]);
    const auto e = static_cast<std::size_t>(m->ends[k]);
    const std::vector<float> ts(m->ts.begin() + static_cast<std::ptrdiff_t>(b), m->ts.begin() + static_cast<std::ptrdiff_t>(e));
    const std::vector<float> sc(scores.begin() + static_cast<std::ptrdiff_t>(b), scores.begin() + static_cast<std::ptrdiff_t>(e));
    for (const auto& w : best_windows(ts, sc, shots, duration, clip_len, kind, n)) {
      const std::array<double, 2>* holder = nullptr;
      for (const auto& sh : shots)
        if (sh[0] - 0.05 <= w.start && w.start < sh[1]) {
          holder = &sh;
          break;
        }
      Json tag = about;
      if (holder && !tags.empty()) {
        const auto it = tags.find(base::round_half_even((*holder)[0], 3));
        tag = it == tags.end() ? Json() : it->second;
      }
      Json hit = {{"media_id", id}, {"start", w.start}, {"end", w.end}, {"score", w.score}};
      if (!tag.is_null() && !tag.empty()) hit["shot"] = tag;
      out.push_back(std::move(hit));
    }
    if (out.size() >= 3 * static_cast<std::size_t>(std::max(limit, 0))) break;
  }
  std::vector<Json> kept;
  for (auto& h : out)
    if (h["score"].get<double>() >= min_score) kept.push_back(std::move(h));
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Json& a, const Json& b) { return a["score"].get<double>() > b["score"].get<double>(); });
  if (kept.size() > static_cast<std::size_t>(std::max(limit, 0))) kept.resize(static_cast<std::size_t>(std::max(limit, 0)));
  return kept;
}

std::optional<std::pair<double, double>> Library::span_score(const std::string& mid, double s0, double s1,
                                                             const std::vector<float>& q) {
  const auto m = frame_matrix();
  const auto it = std::lower_bound(m->ids.begin(), m->ids.end(), mid);
  if (it == m->ids.end() || *it != mid || q.size() != VECTOR_DIM) return std::nullopt;
  const auto k = static_cast<std::size_t>(it - m->ids.begin());
  const auto b = static_cast<std::size_t>(m->starts[k]);
  const auto e = static_cast<std::size_t>(m->ends[k]);
  const auto scores =
      clip::similarity(q, clip::Vectors{from_halves(m->vecs.data() + b * VECTOR_DIM, (e - b) * VECTOR_DIM)});
  std::optional<std::pair<double, double>> best;
  for (std::size_t row = b; row < e; ++row) {
    const double t = m->ts[row];
    if (t < s0 - 0.01 || t > s1) continue;
    const float dot = scores[row - b];
    if (!best || dot > best->first) best = std::make_pair(static_cast<double>(dot), t);
  }
  return best;
}

// ---- Link downloads ----

std::string ext_for(const std::string& ctype) {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"video/mp4", ".mp4"},   {"video/quicktime", ".mov"}, {"video/webm", ".webm"}, {"video/x-matroska", ".mkv"},
      {"image/jpeg", ".jpg"},  {"image/png", ".png"},       {"image/webp", ".webp"}, {"audio/mpeg", ".mp3"},
      {"audio/wav", ".wav"},   {"audio/x-wav", ".wav"},     {"audio/mp4", ".m4a"},
  };
  const auto it = table.find(ctype);
  return it == table.end() ? ".bin" : it->second;
}

std::string download_filename(const std::string& url, const std::optional<std::string>& disposition,
                              const std::string& ctype) {
  static const base::Regex in_disposition(R"re(filename\*?=(?:UTF-8'')?"?([^";]+)"?)re");
  static const base::Regex unsafe(R"([^\w.\- ]+)");
  std::string name;
  if (disposition && !disposition->empty())
    if (const auto m = in_disposition.find(*disposition)) name = base::percent_decode(*m->group(1));
  if (name.empty()) {
    std::string path = url;
    if (const auto scheme = path.find("://"); scheme != std::string::npos) {
      path = path.substr(scheme + 3);
      const auto slash = path.find('/');
      path = slash == std::string::npos ? "" : path.substr(slash);
    }
    path = path.substr(0, path.find_first_of("?#"));
    name = base::percent_decode(basename(path));
    if (name.empty()) name = "download";
  }
  name = unsafe.replace(name, "_");
  const auto first = name.find_first_not_of(" .");
  name = first == std::string::npos ? "" : name.substr(first, name.find_last_not_of(" .") - first + 1);
  if (name.empty()) name = "download";
  if (!kind_of(name)) name += ext_for(ctype);
  if (base::code_points(name) <= MAX_NAME) return name;
  // A long name is cut before its extension, so the file keeps its type.
  const std::string ext = name.substr(name.rfind('.'));
  if (!kind_of(name) || base::code_points(ext) >= MAX_NAME) return base::cut_code_points(name, MAX_NAME);
  return base::cut_code_points(name.substr(0, name.size() - ext.size()), MAX_NAME - base::code_points(ext)) + ext;
}

fs::path unique_path(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(p, ec))) return p;
  const std::string stem = p.stem().string();
  const std::string ext = p.extension().string();
  for (int i = 2; i <= 9999; ++i) {
    const fs::path c = p.parent_path() / fmt::format("{} ({}){}", stem, i, ext);
    if (!fs::exists(fs::symlink_status(c, ec))) return c;
  }
  throw base::FileExistsError("File exists: " + p.string());
}

std::string Library::import_url(const std::string& url, bool rights_ack,
                                 const std::function<void(std::int64_t, std::int64_t)>& on_progress,
                                 const base::CancelToken* cancel, const std::string& referer,
                                 const std::string& source_page) {
  check_rights(rights_ack);
  const std::string low = base::to_lower(url);
  if (!low.starts_with("http://") && !low.starts_with("https://"))
    throw LinkNotAllowed("Paste a web link that starts with http:// or https://.");
  if (const auto host = platform_host(url))
    throw LinkNotAllowed("Kestrio doesn't download from " + *host +
                         ". If you have the rights to this video, download the file yourself and drop it into a watch "
                         "folder or import it from your computer.");
  pagescan::OpenOptions options;
  options.headers.emplace_back("User-Agent", std::string(base::http::USER_AGENT));
  const std::string ref_low = base::to_lower(referer);
  if (ref_low.starts_with("http://") || ref_low.starts_with("https://")) options.headers.emplace_back("Referer", referer);
  options.timeout = 30;

  const fs::path downloads = root_ / "downloads";
  std::string ctype;
  std::int64_t total = 0, got = 0;
  fs::path dest, part;
  std::ofstream out;
  options.read_body_if = [&](int, const base::http::HeaderList& headers) {
    std::optional<std::string> disposition;
    std::string type, length;
    for (const auto& [k, v] : headers) {
      const std::string name = base::to_lower(k);
      if (name == "content-type") type = v;
      if (name == "content-length") length = v;
      if (name == "content-disposition") disposition = v;
    }
    ctype = base::to_lower(base::strip(type.substr(0, type.find(';'))));
    if (!ctype.starts_with("video/") && !ctype.starts_with("image/") && !ctype.starts_with("audio/"))
      throw LinkNotAllowed(
          "That link opens a web page, not a media file. Kestrio only downloads links that point straight at a "
          "video, image or audio file. Download the file yourself and import it instead.");
    const std::string len = base::strip(length);
    if (!len.empty()) {
      if (!std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; }) || len.size() > 18)
        throw LinkNotAllowed("The download was cut off. Try again.");
      total = std::stoll(len);
    }
    if (total > MAX_DOWNLOAD) throw LinkNotAllowed("That file is larger than 20 GB.");
    // A media type without an extension of its own is taken when the link's name carries one
    // My Media accepts (clip.avi as video/x-msvideo); with neither, the file could never become
    // an item, so it is refused before anything is written.
    const std::string name = download_filename(url, disposition, ctype);
    if (!kind_of(name)) throw LinkNotAllowed("That link's file type can't be used in Kestrio.");
    dest = unique_path(downloads / name);
    part = downloads / (dest.filename().string() + ".part");
    out.open(part, std::ios::binary | std::ios::trunc);
    if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), part.string());
    return true;
  };
  options.sink = [&](std::string_view bytes) {
    if (cancel && cancel->cancelled()) throw LinkNotAllowed("Download cancelled.");
    got += static_cast<std::int64_t>(bytes.size());
    if (got > MAX_DOWNLOAD) throw LinkNotAllowed("That file is larger than 20 GB.");
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), part.string());
    if (on_progress) on_progress(got, total);
  };
  // A part file never outlives a failed download, whatever the failure.
  const auto drop_part = [&] {
    if (out.is_open()) out.close();
    std::error_code ec;
    if (!part.empty()) fs::remove(part, ec);
  };
  try {
    try {
      pagescan::guarded_open(base::safe_url(url), options);
    } catch (const pagescan::HttpStatusError& e) {
      const std::string_view phrase = base::http::reason_phrase(e.status);
      throw LinkNotAllowed("Couldn't open that link: " + (phrase.empty() ? std::string(e.what()) : std::string(phrase)));
    } catch (const pagescan::Unreachable& e) {
      throw LinkNotAllowed(std::string("Couldn't open that link: ") + e.what());
    } catch (const base::http::ClientError& e) {
      // Once the body has begun, a broken exchange is a cut-off download; before, the link
      // couldn't be opened (refused, unreachable, timed out).
      if (!part.empty()) throw LinkNotAllowed("The download was cut off. Try again.");
      throw LinkNotAllowed(std::string("Couldn't open that link: ") + e.what());
    }
    if (part.empty()) throw LinkNotAllowed("The download was cut off. Try again.");  // no body was read
    out.close();
    if (!out) throw std::system_error(EIO, std::generic_category(), part.string());
    if (total != 0 && got != total) throw LinkNotAllowed("The download was cut off. Try again.");
    fs::rename(part, dest);
  } catch (...) {
    drop_part();
    throw;
  }
  const std::string source = source_page.empty() ? url : source_page;
  const auto ids = import_paths({dest.string()}, true, std::nullopt, source);
  if (ids.empty()) throw LinkNotAllowed("That link's file type can't be used in Kestrio.");
  return ids.front();
}

}  // namespace kestrio::core::library
