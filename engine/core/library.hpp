#pragma once
// My Media: the customer's own footage, pictures and audio, used where they lie. What the engine
// knows about them lives in one SQLite database, library.db, in the media folder: media and watch
// folder rows, shot tags, which channels may use which files, and the subjects the customer
// confirmed or rejected. A Library is the way every part of the engine reads and writes it.
//
// There is no shared Library in the process: each user constructs one when it needs the store.
// Each owns one connection and one re-entrant lock; every statement runs under that lock with all
// of its rows fetched before the lock is let go. Other modules (subject memory, shot marks, the
// knowledgebase) keep tables of their own in the same file and create them through db().
#include "base/errors.hpp"
#include "base/json_text.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrio::base {
class CancelToken;
}
namespace kestrio::base::sqlite {
class Database;
class Row;
}  // namespace kestrio::base::sqlite

namespace kestrio::core::library {

// Version of the rights acknowledgement stored with each added file and watch folder, and the
// statement each version stands for.
inline constexpr int RIGHTS_VERSION = 1;
extern const std::map<int, std::string> RIGHTS_TEXT;

// File extensions (lower case, with the dot) of each media kind; no extension is in two sets.
extern const std::set<std::string, std::less<>> VIDEO_EXT;
extern const std::set<std::string, std::less<>> IMAGE_EXT;
extern const std::set<std::string, std::less<>> AUDIO_EXT;

// The largest file a link download accepts (20 GB).
inline constexpr std::int64_t MAX_DOWNLOAD = 21474836480;
// The longest file name a link download gets, in characters.
inline constexpr std::size_t MAX_NAME = 120;

// Registered domains of video and social platforms whose pages the engine never downloads from.
// None is a sub-domain of another, so at most one matches a host.
extern const std::set<std::string, std::less<>> PLATFORM_HOSTS;

// The tables and indexes of this module, each created only when missing; columns stand in the
// order that inserts by position rely on.
extern const std::string_view SCHEMA;

// Picture-search and indexing settings of My Media.
inline constexpr double FRAME_EVERY = 1.0;
inline constexpr int MAX_FRAMES = 600;
inline constexpr double NAME_BONUS = 0.05;
inline constexpr double NAME_BONUS_MAX = 0.1;
extern const std::set<std::string, std::less<>> NAME_STOP;
inline constexpr int MOMENTS_PER_VIDEO = 4;
inline constexpr int TAGGED_MOMENTS = 8;
inline constexpr double MOMENT_GAP = 20.0;
inline constexpr double MIN_VISUAL = 0.265;
inline constexpr double TAG_KEEP = 0.3;
inline constexpr int SHOTS_VERSION = 2;
// Files written to the library in one transaction while a folder is scanned.
inline constexpr std::size_t WRITE_BATCH = 500;

// Names of the still pictures the picture check leaves beside a video (searched case-insensitively
// in a file name); folder walks skip them.
inline constexpr std::string_view LEFT_BY_CHECK = R"(\.(?:mov|mp4|m4v|mkv|webm|avi)\.check\d+\.jpg$)";

// An import without the customer's confirmation that they own the media or may use it.
class RightsRequired : public base::PermissionError {
 public:
  RightsRequired();
  const char* kind() const noexcept override { return "RightsRequired"; }
};

// A link the link import refuses or can't finish downloading.
class LinkNotAllowed : public base::ValueError {
 public:
  using ValueError::ValueError;
  const char* kind() const noexcept override { return "LinkNotAllowed"; }
};

// ---- Identity helpers: no state, no database, the file is never looked at. ----

// "video", "image" or "audio" by the name's extension (case ignored), or nullopt.
std::optional<std::string> kind_of(const std::filesystem::path& path);

// 12 lower-case hex characters of the SHA-1 of the absolute, lexically normalised path (symbolic
// links not resolved, letter case kept). The key of media and watch folder rows.
std::string media_id(const std::filesystem::path& path);

// The PLATFORM_HOSTS entry the link's host is or lies under, or nullopt. Throws ValueError when the
// host part can't be parsed (unmatched brackets, a bracketed host that is no IP address).
std::optional<std::string> platform_host(std::string_view url);

// The normal form of a subject name: compatibility-decomposed, non-ASCII dropped, lower case, runs
// of anything but a-z and 0-9 turned into single blanks, trimmed. May be empty.
std::string subject_norm(std::string_view name);

// The shot list of a video from cut times and its duration: cuts strictly inside
// (0.3, duration - 0.3) rounded to 2 places and merged, slivers of 0.05 s or less dropped.
std::vector<std::array<double, 2>> shots_from(std::vector<double> cuts, double duration);

// One shot's tags as stored by save_shot_tags.
struct ShotTag {
  double start = 0;
  double end = 0;
  base::Json tags;
};

// The media files under `root` (its own files first, then each subfolder, in listing order),
// leaving out hidden entries, names of no media kind and the pictures the picture check leaves;
// links to folders inside the tree are not entered. Nothing for a root that is no folder.
std::vector<std::filesystem::path> walk(const std::filesystem::path& root, bool recursive);

// What indexing needs of the FFmpeg runner, which lives in a higher layer: the render layer
// installs these at start-up (render::install_library_tools). Until then indexing fails each item
// with "Media tools are not available.".
struct ProbeFacts {
  double duration = 0;
  int width = 0;
  int height = 0;
  bool has_audio = false;
};
struct MediaTools {
  std::function<ProbeFacts(const std::string& path)> probe;
  // Runs FFmpeg on the arguments (no program, output last) to the end.
  std::function<void(const std::vector<std::string>& args)> run;
};
void set_media_tools(MediaTools tools);

// The picture-search model: the CLIP matcher unless another is registered (tests register a
// stand-in; an Embedder without `ready` puts the CLIP matcher back). While `ready` answers false
// items are indexed without frame vectors and stay findable by `uncaptured`.
struct FrameVectors {
  std::vector<float> times;
  std::vector<float> values;  // times.size() rows of VECTOR_DIM unit-length floats
};
inline constexpr std::size_t VECTOR_DIM = 512;
struct Embedder {
  std::function<bool()> ready;
  // One row of VECTOR_DIM floats per picture, in order.
  std::function<std::vector<float>(const std::vector<std::string>& paths)> embed_images;
  // Frames sampled every `every` seconds, frame i timed (i + 0.5) * every.
  std::function<FrameVectors(const std::string& path, double every)> embed_video;
  // The phrase's text vector (unit length).
  std::function<std::vector<float>(const std::string& text)> embed_text;
};
void set_embedder(Embedder embedder);

// The words a transcription heard in one file: {"words": [{w, s, e, p}...], "language": ...}.
using Transcribe = std::function<base::Json(const std::string& path)>;

// The shot boundaries of a video from the cut detector; `cancel` (when given) stops it part-way.
std::vector<std::array<double, 2>> detect_shots(const std::string& path, double duration,
                                                const base::CancelToken* cancel = nullptr);

// The extension a download of this media type gets (".bin" for an unknown type).
std::string ext_for(const std::string& ctype);
// A download's file name: from Content-Disposition, else the link's last path segment, made
// safe, with the type's extension when it has no media extension, at most 120 characters (a
// longer name is cut before its media extension, which stays).
std::string download_filename(const std::string& url, const std::optional<std::string>& disposition,
                              const std::string& ctype);
// `p`, or the first free "name (i).ext" for i from 2 to 9999 (FileExistsError beyond).
std::filesystem::path unique_path(const std::filesystem::path& p);

// One clip of an item: where it starts and ends (seconds) and how well it matches.
struct Window {
  double start = 0;
  double end = 0;
  double score = 0;
  bool operator==(const Window&) const = default;
};
using Shots = std::vector<std::array<double, 2>>;
// The best stretch of `length` seconds inside one shot (never crossing a cut), scored 0.8 x the
// mean plus 0.2 x the peak of its frames' scores. Pictures and items without a duration get
// 0..length with their best frame score.
Window best_window(const std::vector<float>& times, const std::vector<float>& scores, const Shots& shots,
                   double duration, double length, const std::string& kind = "video");
// Up to `n` windows (at least one) from shots at least `gap` seconds apart, best first, each
// further one scoring at least 0.85 x the first.
std::vector<Window> best_windows(const std::vector<float>& times, const std::vector<float>& scores,
                                 const Shots& shots, double duration, double length,
                                 const std::string& kind = "video", int n = 1, double gap = MOMENT_GAP);

// Every stored frame vector of a library, grouped by item (ids ascending, rows in time order),
// kept in half precision; rows starts[k]..ends[k] belong to ids[k].
struct FrameMatrix {
  std::pair<std::int64_t, std::int64_t> ver{0, 0};  // row count and largest row id when built
  std::vector<std::string> ids;
  std::vector<std::int64_t> starts;
  std::vector<std::int64_t> ends;
  std::vector<float> ts;
  std::vector<std::uint16_t> vecs;  // rows x VECTOR_DIM
};

// Floats as IEEE half precision (rounded to nearest even), one 16-bit word each, and back.
std::vector<std::uint16_t> to_halves(const float* values, std::size_t count);
std::vector<float> from_halves(const std::uint16_t* halves, std::size_t count);

class Library {
 public:
  // Opens the store in `root`, or in the folder "media" of the data folder when absent: creates
  // the folder with thumbs/ and downloads/, opens library.db (WAL, synchronous NORMAL, busy
  // time-out 30 s), creates missing tables and brings older tables up to date.
  explicit Library(std::optional<std::filesystem::path> root = std::nullopt);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const std::filesystem::path& root() const noexcept { return root_; }
  base::sqlite::Database& db() noexcept { return *db_; }
  // The library's lock, the same one every statement takes.
  std::recursive_mutex& lock() noexcept;

  // ---- Import (the least that loading media for a channel needs). ----

  // Throws RightsRequired unless the customer confirmed the rights.
  static void check_rights(bool rights_ack);
  // Records media files, and the media files in given folders, as "pending" items; a known file
  // keeps its row, and goes back to "pending" when its size or time changed or it was missing.
  // Returns the ids of every accepted file in order; other paths are skipped silently.
  std::vector<std::string> import_paths(const std::vector<std::string>& paths, bool rights_ack,
                                        const std::optional<std::string>& folder_id = std::nullopt,
                                        const std::optional<std::string>& source_url = std::nullopt);
  // Watches a folder (its row stored again when known) and scans it once. Returns {"id", "path",
  // "added", "changed", "missing"}. ValueError "Folder not found: <path>" when it is no folder.
  base::Json add_folder(const std::string& path, bool rights_ack, bool recursive = true);
  // Scans every watch folder, or only the one with id `only`: new and changed files are
  // imported, vanished items of the folder are marked "missing". Returns the three counts.
  base::Json scan_folders(const std::optional<std::string>& only = std::nullopt);
  // Stops watching a folder; its items stay as they are.
  void remove_folder(const std::string& fid);
  // Points the watch folder at `old_path` and every item under it at `new_path`, keeping their
  // ids; missing items become ready. Returns the number of items moved.
  int move_folder(const std::string& old_path, const std::string& new_path);
  // Points one item at another file of its kind (ValueError "Pick a file of the same type."
  // otherwise); its frames, subject tags, shot tags and channel rows follow it to the new id,
  // which is returned. Ready at once for a file of the same size when it was indexed before.
  std::string relink(const std::string& mid, const std::string& new_path);
  // Keeps uploaded content as uploads/<10 hex of its SHA-1>_<cleaned name> (written through a
  // ".part" name, never rewritten when present) and imports it. ValueError "That isn't a picture
  // or video file Kestrio can use." for any other name. Returns the item id.
  std::string import_bytes(const std::string& name, std::string_view data, bool rights_ack);
  // Downloads a link that points straight at a picture, video or audio file into downloads/ and
  // imports it with `source_page` (else the link) as its source. Every request, redirects
  // included, goes through the address guard (public internet addresses only); platform links,
  // links that can't be opened, web pages, types that are neither in the table nor named by a
  // media extension, files over 20 GB, cut-off and cancelled downloads are refused with
  // LinkNotAllowed, and no part file stays behind. Returns the item id.
  std::string import_url(const std::string& url, bool rights_ack,
                         const std::function<void(std::int64_t got, std::int64_t total)>& on_progress = {},
                         const base::CancelToken* cancel = nullptr, const std::string& referer = "",
                         const std::string& source_page = "");
  // import_bytes of the file at `src` under its own name; the file is read first.
  std::string import_file(const std::string& src, bool rights_ack);

  // ---- Indexing ----

  // Probes the item, makes its thumbnail, its shots (from `cuts` when given and not empty) and
  // frame vectors, and its transcript when `transcribe` is given and it has speech; "ready" with
  // all of it, or "error" with the first 500 characters of the failure (nothing collected is
  // kept). A gone file makes it "missing". KeyError with the id for an unknown item. Cancelling
  // `cancel` stops the item part-way (its cut detection at once): it goes back to "pending" and
  // Cancelled is thrown.
  base::Json index(const std::string& mid, const Transcribe& transcribe = {},
                   const std::optional<std::vector<double>>& cuts = std::nullopt,
                   const base::CancelToken* cancel = nullptr);
  // Indexes every "pending" item, newest first, until `cancel` is set; returns how many it took.
  int index_pending(const Transcribe& transcribe = {}, const std::function<void(const base::Json&)>& on_item = {},
                    const base::CancelToken* cancel = nullptr);
  // Items an engine stopped in the middle of indexing go back to "pending"; returns how many.
  int requeue_interrupted();
  // Ready pictures and videos without frame vectors whose file still exists.
  std::vector<base::Json> uncaptured();
  // Reads the frame vectors of one item; true when it has any afterwards.
  bool capture(const base::Json& record);
  // Ready videos whose shots came from an older detector (or none), file present.
  std::vector<base::Json> stale_shots();
  // Finds a video's shots again, carrying shot tags over to new shots starting within TAG_KEEP;
  // true when the shots changed. False, writing nothing, for an unknown id, a non-video or a gone
  // file.
  bool redo_shots(const std::string& mid, const base::CancelToken* cancel = nullptr);

  // ---- Search ----

  // Ready items (newest first) whose transcript holds every word of `text` longer than 2
  // characters within a window of that many words plus 4: {"media_id", "start", "text"}, one per
  // item, at most `limit`.
  std::vector<base::Json> search_transcripts(const std::string& text, int limit = 50);
  // Moments of ready items whose pictures match the phrase, best first, at most `limit`:
  // {"media_id", "start", "end", "score"[, "shot"]}. Empty without the picture-search model.
  std::vector<base::Json> search_visual(const std::string& text, int limit = 20, double clip_len = 5.0,
                                        double min_score = 0.0);
  // The frame matrix, rebuilt only when the frames table changed.
  std::shared_ptr<const FrameMatrix> frame_matrix();
  // Per item of `ids`: a bonus of NAME_BONUS per distinctive phrase word in its path or
  // customer-given names (at most NAME_BONUS_MAX); nullopt when every bonus is 0.
  std::optional<std::vector<float>> name_bonus(const std::string& text, const std::vector<std::string>& ids);
  // The best-matching indexed frame of one item within [s0 - 0.01, s1]: (score, time).
  std::optional<std::pair<double, double>> span_score(const std::string& mid, double s0, double s1,
                                                      const std::vector<float>& q);

  // ---- Media records and shot tags. ----

  // The media record of one id, or nullopt.
  std::optional<base::Json> get(const std::string& mid);
  // Media records matching the filters (empty means no filter), newest import first.
  std::vector<base::Json> list(const std::string& status = "", const std::string& kind = "");
  // Folder records, oldest first, `recursive` as the stored 1 or 0.
  std::vector<base::Json> folders();
  // The media record of one stored row: every column in order, shots and transcript decoded
  // from JSON (null for NULL or empty text), has_audio as a boolean.
  static base::Json row_record(const base::sqlite::Row& row);
  // Start (rounded to 3 places) -> tags of one video, from rows of tagger `version` or later.
  std::map<double, base::Json> shot_tags(const std::string& mid, int version = 0);
  // Stores one row per shot (start and end rounded to 3 places), replacing the row of the same
  // video and rounded start.
  void save_shot_tags(const std::string& mid, const std::vector<ShotTag>& rows, int version);

  // ---- Channel media. ----

  // Loads files and whole folders for a channel; returns the ids of the file paths given. Media
  // every channel could use before stays available to every channel. Folders are walked outside
  // any transaction and their files written in short batches (WRITE_BATCH files each), so other
  // readers and writers of the library go on meanwhile; `progress` (when given) hears the files
  // written so far and the total of the folder being added after each batch, with no transaction
  // open. All or nothing: a failure part-way takes back what the call added (items, watch
  // folders, a folder's marker and its place in the clip_folders setting) and loads nothing.
  std::vector<std::string> add_to_channel(const std::string& slug, const std::vector<std::string>& paths,
                                          bool rights_ack,
                                          const std::function<void(std::int64_t done, std::int64_t total)>& progress = {});
  // Loads files already in My Media for a channel, lifting earlier removals.
  void load_for_channel(const std::string& slug, const std::vector<std::string>& ids);
  // Media a video on this channel may never use.
  std::set<std::string> not_for_channel(const std::string& slug);
  // Media loaded for one slug value (files and folder contents); every named media id when absent.
  std::set<std::string> channel_ids(const std::optional<std::string>& slug = std::nullopt);
  // Media of the slug value's own rows, without folder contents.
  std::set<std::string> channel_files(const std::string& slug);
  // Folder records loaded for the slug value, oldest first.
  std::vector<base::Json> channel_folders(const std::string& slug);
  // The channel stops using one file and/or one folder; a removal marker keeps it out.
  void remove_from_channel(const std::string& slug, const std::string& media = "", const std::string& folder = "");

  // ---- Subject tags and rejections. ----

  // Media id -> tag display names (byte order); only the given ids when `ids` is set.
  std::map<std::string, std::vector<std::string>> names(const std::optional<std::set<std::string>>& ids = std::nullopt);
  // The customer says the file shows the subject. ValueError "Name what the file shows." for a
  // name whose normal form is empty. A second confirmation only moves `confirmed`.
  void tag(const std::string& mid, const std::string& name, const std::string& license = "user-supplied",
           const std::string& credit = "", const std::string& page_url = "");
  void untag(const std::string& mid, const std::string& name);
  // The footage with this footage key does not show the subject (kept for good).
  void reject(const std::string& name, const std::string& key);
  std::set<std::string> rejected(const std::string& name);
  // {"license", "credit", "page_url"} of the file's most recent licensed tag, or an empty object.
  base::Json licence_of(const std::string& mid);
  std::vector<std::string> subjects_of(const std::string& mid);
  // The names of the file and of its copies (same size, same name behind a copy prefix).
  std::set<std::string> all_subjects_of(const std::string& mid);
  // Media records tagged with the subject, present on disk and not missing, newest first, each
  // with tag_license, tag_credit and tag_page.
  std::vector<base::Json> tagged(const std::string& name);

  // ---- Subject candidates. ----

  // Footage candidates of the files tagged with the subject (pictures and videos).
  std::vector<base::Json> subject_candidates(const std::string& name);
  // Footage candidates of ready photos whose path carries the subject's distinctive words.
  std::vector<base::Json> named_candidates(const std::string& name);

 private:
  // What a call added, so that a failure later in the call can take it back.
  struct Added;
  // Marks a folder of the app's own library and lists it in the clip_folders setting.
  void register_clip_folder(const std::string& fid, const std::string& path, Added* added = nullptr);
  base::Json add_folder(const std::string& path, bool recursive, Added* added,
                        const std::function<void(std::int64_t, std::int64_t)>& progress);
  // Scans one watch folder: walked and compared with no transaction open, then written in batches.
  base::Json scan_folder(const std::string& fid, const std::string& path, bool recursive, Added* added,
                         const std::function<void(std::int64_t, std::int64_t)>& progress);
  // Takes back what `added` lists; never throws.
  void take_back(const Added& added) noexcept;
  // Writes the named columns of one item in one update; shots and transcript as JSON text.
  void set_columns(const std::string& mid, const base::Json& columns);
  std::filesystem::path make_thumb(const std::string& path, const std::string& mid, const std::string& kind,
                                   double duration);
  void embed(const std::string& mid, const std::string& path, const std::string& kind, double duration);

  std::filesystem::path root_;
  std::unique_ptr<base::sqlite::Database> db_;
  std::shared_ptr<const FrameMatrix> fmat_;
};

}  // namespace kestrio::core::library
