#pragma once
// The outside command-line programs the engine runs (FFmpeg, ffprobe, whisper.cpp's whisper-cli):
// where they are and what they can do. Every render, frame grab, probe and audio conversion takes
// its program path from ffmpeg(), ffprobe() or find_tool().
//
// Tools are looked for in the engine's own places first (a per-tool override, PRAMBLE_BIN, the
// data folder's tools/bin that the setup download fills, a bin folder beside the engine, a
// developer checkout's bin), then Homebrew's FFmpeg-full on a Mac, then PATH, then Homebrew's
// general folders. An FFmpeg counts only when its filter listing holds every NEEDED_FILTERS name,
// because the renderers rely on those.
//
// Answers are worked out once per engine process and kept until reset_caches() (called after the
// tools download installed new programs). Only answers are kept: a lookup that fails keeps nothing,
// and neither does a filter or encoder listing that could not be read, so the next call tries
// again. Safe on any thread; no probe runs under a lock.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "platform/system.hpp"

namespace kestrio::base {
class CancelToken;
}

namespace kestrio::core::media_tools {

inline constexpr bool IS_MAC = platform::IS_MAC;
inline constexpr bool IS_WIN = platform::IS_WIN;

// The audio filter that goes first in the -af chain wherever outside audio is decoded: follow the
// input's timestamps (fill and trim), act on gaps over 10 ms, start at time 0.
inline constexpr std::string_view AUDIO_IN = "aresample=async=1:min_hard_comp=0.01:first_pts=0";

// Subtitle burner, loudness normaliser, cross-fade, pan-and-zoom, side-chain compressor and
// Gaussian blur: an FFmpeg without all six can't render the engine's videos.
const std::set<std::string>& NEEDED_FILTERS();

// A needed outside program is missing or unusable. The sentence is for the customer; a message
// holding "is here" or "lacks" means the program is present but unusable, any other message that
// it is not installed (the first-run checks tell the two apart that way).
class MissingTool : public base::RuntimeError {
 public:
  using base::RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "MissingTool"; }
  bool expected() const noexcept override { return true; }
};

// The one rule for web inputs of FFmpeg and ffprobe: a web address may only lead to web
// protocols, so a served playlist or session file can't make the tool open local files or sockets.
// The protocols a web input may use, nested ones (a playlist's segments, TLS, keys) included.
inline constexpr std::string_view WEB_PROTOCOLS = "http,https,tcp,tls,crypto";
// True for text that begins with "http://" or "https://", exactly so.
bool is_web(std::string_view input);
// Every "-i" followed by a web input gets "-protocol_whitelist" WEB_PROTOCOLS in front of it and,
// with `user_agent` set and no "-user_agent" in the two places before that "-i", "-user_agent"
// and the product's user agent right before it.
std::vector<std::string> web_inputs(const std::vector<std::string>& args, bool user_agent = true);

// <data folder>/tools/bin, where the setup download installs the tools. The tools folder itself
// is not created here.
std::filesystem::path tools_bin_dir();

// The engine's own tool folders, in search order: PRAMBLE_BIN (when set and not empty),
// tools_bin_dir(), "bin" beside the engine executable, the shipped helper programs
// (base::shipped_path(LIBEXEC_DIR)), the developer checkout's "bin". Nothing is
// checked for existence.
std::vector<std::filesystem::path> bin_dirs();

// `tool` with ".exe" on Windows.
std::string exe(std::string_view tool);

// Every place to try for `tool`, in order, unchecked: its own variable (PRAMBLE_ + the name in
// capitals with "-" as "_"), each bin_dirs() folder, on a Mac Homebrew's ffmpeg-full folders, the
// first match on PATH, on a Mac Homebrew's general folders. The lookups themselves produce the
// places one at a time, so the PATH search only happens when the earlier places had nothing.
std::vector<std::string> candidates(std::string_view tool);

// Runs a probe command (program first) and returns its standard output, or "" after a failure,
// which is recorded for the program: "exit code N: <last 200 characters of stderr>" (only when the
// program printed nothing on stdout), "didn't answer within N seconds", or "couldn't start: ...".
// A successful run leaves an earlier record in place.
std::string run_probe(const std::vector<std::string>& cmd, int timeout_seconds = 30);

// The latest recorded probe failure of `program`, if any. Records are never removed.
std::optional<std::string> last_probe_error(const std::string& program);

// The filter and encoder names an FFmpeg lists (`-filters`, 120 s limit; `-encoders`, 30 s). A
// failed run gives an empty set.
std::set<std::string> list_filters(const std::string& ffmpeg);
std::set<std::string> list_encoders(const std::string& ffmpeg);
// The parsers behind them, on a listing's text.
std::set<std::string> parse_filters(std::string_view listing);
std::set<std::string> parse_encoders(std::string_view listing);

// The path of the first FFmpeg that lists every needed filter. Throws MissingTool: "FFmpeg is not
// installed.", "FFmpeg is here (...) but checking it failed: ...", or "FFmpeg was found but lacks
// caption/effects support (...). ...".
std::string ffmpeg();

// ffprobe beside ffmpeg(), else the first ffprobe found elsewhere. Throws ffmpeg()'s MissingTool,
// or MissingTool "ffprobe is not installed (it ships with FFmpeg).".
std::string ffprobe();

// The first candidate for `tool` that is an executable regular file; on a Mac with a Homebrew
// formula named, that formula's bin folders come last. Throws MissingTool "<tool> is not
// installed.".
std::string find_tool(const std::string& tool, const std::string& brew_formula = "");

// The encoders and filters of ffmpeg(); its MissingTool passes through.
std::set<std::string> encoders();
std::set<std::string> filters();

// Forgets every kept tool answer (ffmpeg, ffprobe, find_tool, encoders, filters and the encoder
// test results), not the probe failure records. Never fails.
void reset_caches();

// ---- The ready-made tool builds ---------------------------------------------------------------
//
// Computers that lack the tools get a ready-made build. Which one comes first from the maker's
// download list, latest.json next to the archives, accepted only with its minisign signature
// (the list's address + ".sig", base64 text) made with the app's update key; when the list can't
// be had, doesn't verify or has no usable entry for this computer, the built-in PACKAGES are used.
// Every failure of the list is silent. Entries are keyed "<platform>-<machine>" of the computer
// the engine runs on (e.g. "linux-x86_64", "darwin-arm64").

// One zip of a build: its address (HTTPS, or plain HTTP to this computer only), exact byte size
// and lower-case SHA-256.
struct Part {
  std::string url;
  std::int64_t size = 0;
  std::string sha256;
  bool operator==(const Part&) const = default;
};

// One build of the tools: its version and its zips in download order.
struct Package {
  std::string version;
  std::vector<Part> parts;
  // The bytes the whole build downloads.
  std::int64_t size() const;
  bool operator==(const Package&) const = default;
};

// The maker's tools folder (ends in "/tools/") and the app's update public key (base64 text of a
// minisign public-key file). Both are set by the release build (KESTRIO_TOOLS_URL and
// KESTRIO_UPDATE_KEY); a build without them trusts no download list.
std::string TOOLS_URL();
std::string LIST_URL();
std::string SIGNING_KEY();

// The built-in builds by (platform, machine). An entry counts only when it has parts and every
// part has a size and a digest.
const std::map<std::pair<std::string, std::string>, Package>& PACKAGES();

// This computer's platform and machine in lower case ("linux", "x86_64"), and the list key
// "<platform>-<machine>".
std::pair<std::string, std::string> platform_machine();
std::string platform_key();

// One GET of `url` (User-Agent "Kestrio/0.1", Cache-Control "no-cache", 15 s, no retries),
// returning at most `limit` bytes of the body (a longer body is cut, not refused). Throws
// FetchFailed for a network failure or an HTTP error status.
class FetchFailed : public base::RuntimeError {
 public:
  using base::RuntimeError::RuntimeError;
};
std::string fetch(const std::string& url, std::size_t limit = 1048576);

// The verified download list (a JSON object), or none when PRAMBLE_TOOLS_LIST is "off", the list
// or its signature can't be fetched, the signature fails or the list is no JSON object. A
// non-empty list is kept 10 minutes, anything else 1 minute, per address (PRAMBLE_TOOLS_LIST, else
// LIST_URL()).
std::optional<nlohmann::ordered_json> published();

// The validated entry `key` of a list, relative part addresses resolved against `base`; none when
// the entry is missing or anything in it is wrong (one bad part refuses the whole build).
std::optional<Package> from_list(const nlohmann::ordered_json& listing, const std::string& key,
                                 const std::string& base);

// The build to download here: the signed list's entry for platform_key() when there is one, else
// the built-in entry for this platform and machine, else none.
std::optional<Package> package();

// ---- Installing the ready-made build ------------------------------------------------------------
//
// The build goes into <data folder>/tools: bin/ (the executables), VERSION, licenses/ and SOURCES
// files. Every zip must match its size and SHA-256 before anything is unpacked; the new tools are
// gathered in bin.new/ and replace bin/ only once all of TOOLS are there. One install runs at a time.

// The executables a complete install holds.
inline const std::array<std::string, 3> TOOLS{"ffmpeg", "ffprobe", "whisper-cli"};

// <data folder>/tools, the parent of tools_bin_dir(). Not created here.
std::filesystem::path root();
// VERSION's text (stripped) when every TOOLS file is in tools_bin_dir(); none otherwise.
std::optional<std::string> installed_version();
// Which tools this computer still needs, in this order: "ffmpeg" (with ffprobe), "whisper".
// Errors of the lookups other than MissingTool pass.
std::vector<std::string> missing();
// {"ok", "missing", "available", "size", "version"}.
nlohmann::ordered_json status();
// Installs the build when something is missing: true when it did, false when nothing was missing.
// Progress is (bytes so far over every zip, Package::size). Throws models::ModelError ("no
// ready-made download", incomplete build, the downloader's own), models::DownloadFailed, or the
// file system's and the zip reader's errors.
bool ensure(const std::function<void(std::int64_t done, std::int64_t total)>& on_progress = {},
            const base::CancelToken* cancel = nullptr);
// Copies the wanted members of one zip: "bin/..." flattened into `new_bin` with execute bits,
// "licenses/..." and "SOURCES..." under `r` with their paths; folders, absolute paths and any ".."
// component are skipped. Throws base::RuntimeError when the zip can't be read.
void unpack(const std::filesystem::path& zip, const std::filesystem::path& new_bin, const std::filesystem::path& r);

namespace detail {
// ensure() with the list's key and clock reading given.
bool ensure(const std::string& key, double now_seconds,
            const std::function<void(std::int64_t done, std::int64_t total)>& on_progress,
            const base::CancelToken* cancel);
// published() and package() with the key and clock reading given.
std::optional<nlohmann::ordered_json> published(const std::string& key, double now_seconds);
std::optional<Package> package(const std::string& key, double now_seconds);
void forget_published();

// The kept encoder-test results, owned here so that reset_caches() clears them with the rest.
std::optional<bool> cached_encoder_test(const std::string& encoder);
void store_encoder_test(const std::string& encoder, bool works);
}  // namespace detail

}  // namespace kestrio::core::media_tools
