#pragma once
// A project folder: project.json (the project record with its render timeline), the licence
// ledger ledger.json, and the credits made from the two. Every video of every mode lives in one
// such folder. Nothing is cached: every operation reads the files from disk again, so a change
// made by one part is seen by the next call at once.
//
// Folder layout: project.json, ledger.json, media/ (made empty by create), cache/ and exports/
// (made by the parts that first write there).
#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrio::core::project {

using Json = nlohmann::ordered_json;

inline constexpr int SCHEMA_VERSION = 1;
// The tracks of a new timeline, in their order.
inline constexpr std::array<std::string_view, 5> TRACKS = {"video", "overlay", "captions", "voice", "music"};

// Writes `data` as project files are written (two blanks per level, ASCII-escaped, keys in the
// mapping's order, no newline at the end) through `<path>.tmp` and a rename, so a reader never
// sees a half-written file.
void write_json(const std::filesystem::path& path, const Json& data);

// Checks a timeline about to be saved and throws (a ValueError naming the field) when it breaks a
// rule. The timeline's rules live in the render layer, which installs its check at start-up
// (render::install_timeline_check); until one is installed, saves are not checked.
using TimelineCheck = std::function<void(const Json& timeline)>;
void set_timeline_check(TimelineCheck check);

// One lock per project folder (by its path as given; Project::dir() is resolved), shared by every
// writer of that folder's files (project.json, the ledger, the script): a read-change-write held
// under it is never interleaved with another. It may be taken again by the thread that holds it.
std::recursive_mutex& folder_lock(const std::filesystem::path& dir);

// The timeline of a new project: schema, mode, canvas (1920x1080 only for exactly "16:9", else
// 1080x1920, 30 fps), the five empty tracks and empty beats. The mode is not checked here.
Json new_timeline(const std::string& mode, const std::string& aspect = "16:9");

// Tidies one stored credit text: white space collapsed, doubled quotes undone, "by Unknown
// author" and the like removed, an unclosed opening quote closed, an over-long quoted title cut.
std::string clean_credit(const std::string& line);

// One entry of the licence ledger, keyed "<source>:<asset_id>". The candidate's own values are kept
// as it gave them (an id may be a number). Entries written by hand or by an older release read
// leniently: a member of the wrong type reads as its default. `source`, `asset_id`, `license` and
// `attribution`, which recording always writes, are empty when absent or null, so that the
// credits can refuse such an entry.
struct LedgerEntry {
  std::optional<Json> source;
  std::optional<Json> asset_id;
  Json kind = nullptr;      // "image", "video", "audio" or null
  Json url = nullptr;       // the media's own address at the source, or null
  Json page_url = nullptr;  // the page that shows the media and its licence, or null
  std::optional<Json> license;
  Json author = "";
  std::optional<Json> attribution;
  std::optional<double> added;      // when the key was first recorded
  std::optional<Json> segments;     // an object: segment label -> local file of that piece
  std::optional<std::string> local_file;  // the whole asset's file; "" when only pieces were recorded

  // The file of the piece `label`, or "" when it was never recorded.
  std::string piece(const std::string& label) const;
  // Every recorded piece that names a file, in order: (label, file).
  std::vector<std::pair<std::string, std::string>> pieces() const;
};

// A ledger value as text when it is text; "" for anything else, absent included.
std::string ledger_text(const std::optional<Json>& value);

// One web page whose pictures or clips are in the video.
struct WebPage {
  std::string page;   // the page's address
  std::string title;  // the attribution of the first used entry from that page, or ""
  int shots = 0;      // how many used ledger entries come from that page
};

class Project {
 public:
  // Opens a project folder: `dir` is absolute, "~" expanded, links resolved. Touches nothing on
  // disk; the folder need not exist.
  explicit Project(const std::filesystem::path& folder);

  // Makes a new project folder (with missing parents), media/, project.json and an empty ledger.
  // Throws ValueError "mode must be snarble, durvex or shop" before touching anything, and
  // FileExistsError when the folder is already there (nothing is written into it then).
  static Project create(const std::filesystem::path& folder, const std::string& name,
                        const std::string& mode, const std::string& aspect = "16:9");

  const std::filesystem::path& dir() const { return dir_; }

  // The parsed project.json. A missing file throws RuntimeError; one that does not parse,
  // ValueError.
  Json load() const;
  // Stamps `updated` into `data` (appended when it had none) and writes it as project.json. A
  // `timeline` in it is checked first (see set_timeline_check); one that breaks a rule is refused
  // with the check's error and nothing is written.
  void save(Json& data) const;

  // The parsed ledger.json ({"assets": {...}}); failures as load().
  Json ledger() const;
  // The ledger's entries in their order, each read through the entry's declaration; an entry that
  // is no object is left out. KeyError "assets" when the ledger has none; other failures as load().
  std::vector<std::pair<std::string, LedgerEntry>> entries() const;
  // Logs one asset used by the project and returns its ledger key ("<source>:<asset_id>"), or the
  // key, "@" and `segment` for a piece cut from a long source. Refuses a candidate whose licence
  // is missing, null, "", "unknown" or "disallowed" with ValueError "Refusing asset without a
  // usable license: <page_url>", and one without source or asset_id with KeyError; the ledger is
  // untouched then. Recordings on one folder take turns.
  std::string record(const Json& candidate, const std::string& local_file = "",
                     const std::optional<std::string>& segment = std::nullopt) const;
  // A local file for an asset string: a ledger key gives its file, "<key>@<label>" that piece's
  // file ("" when never recorded), anything else comes back unchanged.
  std::string resolve(const std::string& asset) const;
  // A recorded path, or the same place inside this folder's media/ or cache/ when the folder was
  // moved since. A path whose tail would lead out of the folder is never rewritten.
  std::string here(const std::string& path) const;

  // The ledger entries still on the timeline (directly, or as a picture of a planned graphic),
  // in ledger order.
  std::vector<std::pair<std::string, LedgerEntry>> used_assets() const;
  // The web pages whose pictures or clips are in the video, in the order first met.
  std::vector<WebPage> web_pages_used() const;
  // One sorted, distinct "- <credit>[ — <page>]" line per credited asset on the timeline.
  std::vector<std::string> credit_lines(bool links = true) const;
  // "Footage credits:" and the lines, or "" when nothing is credited.
  std::string credits() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace kestrio::core::project
