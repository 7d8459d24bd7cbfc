#pragma once
// The local model files: the fixed registry of every file a local model needs (where it comes
// from, its exact size and digest, where it lives), whether each is installed, which speech model
// suits this computer, and the resumable, verified download that brings a file in.
//
// A file counts as installed only once its size and SHA-256 matched the registry at download time:
// the download writes the marker "<file>.ok" beside it as the last step, and installed() then only
// looks at the size on disk and the marker, never at the content again.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"

namespace kestrio::base {
class CancelToken;
}

namespace kestrio::core::models {

// One downloadable file. `sha256` is 64 lower-case hex characters, or "" when no digest is known
// (the digest check is then skipped and the marker holds the digest computed at download).
struct Model {
  std::string id;
  std::string file;  // its name in the models folder; every file shares one flat folder
  std::string url;
  std::int64_t size = 0;
  std::string sha256;
  std::string label;  // shown to the customer; download messages begin with it
  std::string group;  // "whisper", "clip", "cutout", "kokoro" or "kokoro-voice"
  bool operator==(const Model&) const = default;
};

// A local model can't be had; the sentence is for the customer.
class ModelError : public base::RuntimeError {
 public:
  using base::RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "ModelError"; }
  bool expected() const noexcept override { return true; }
};

// The download server refused the file (an HTTP error status, `status()`), or the connection kept
// failing (`status()` 0). Raised at once for a status below 500, else after the last attempt.
class DownloadFailed : public base::RuntimeError {
 public:
  DownloadFailed(const std::string& sentence, int status) : base::RuntimeError(sentence), status_(status) {}
  int status() const noexcept { return status_; }
  const char* kind() const noexcept override { return "DownloadFailed"; }
  bool expected() const noexcept override { return true; }

 private:
  int status_;
};

// The source folders every registry address starts with.
extern const std::string HF;         // ggml Whisper files, the moving main branch (sizes pin them)
extern const std::string CLIP;       // CLIP ViT-B/16 ONNX export
extern const std::string BIREFNET;   // BiRefNet lite ONNX export
extern const std::string KOKORO;     // Kokoro-82M v1.0 ONNX
extern const std::string MISAKI;     // misaki word lists
extern const std::string NLTK_DATA;  // NLTK tagger and CMU dictionary
extern const std::string G2P_EN;     // g2p_en spelling model

inline constexpr std::string_view WHISPER_FULL = "whisper-large-v3-turbo";
inline constexpr std::string_view WHISPER_LIGHT = "whisper-large-v3-turbo-q5";

// Every record in registry order: the 17 fixed files, then one per Kokoro voice (44 in all).
const std::vector<Model>& REGISTRY();
// The record of `id`; KeyError for an id that is not in the registry.
const Model& model(std::string_view id);
// Kokoro voice name -> that voice file's SHA-256 ("" where unknown), in registry order.
const std::vector<std::pair<std::string, std::string>>& KOKORO_VOICES();
// The plain name of each group, shown in setup beside a file's own label.
const std::vector<std::pair<std::string, std::string>>& PLAIN();

// <data folder>/models, created with its parents on every call.
std::filesystem::path models_dir();
// models_dir() / the record's file (which need not exist). KeyError for an unknown id.
std::filesystem::path path(std::string_view id);
// The marker beside the file at `p`: its name with ".ok" appended.
std::filesystem::path verified_marker(const std::filesystem::path& p);
// The file exists with the registry's size and its marker exists. Reads no content.
bool installed(std::string_view id);
// One row per record in registry order, skipping Kokoro voices that are not installed:
// {"id", "label", "plain", "group", "size", "installed"}.
nlohmann::ordered_json status();
// The speech model to use when the customer chose none: on a small machine the light turbo model
// before the full one, else the reverse; the first of those installed, else the first.
std::string default_whisper();

// Bytes in the partial file so far and the expected total.
using ByteProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// Makes the registry file `id` present and verified and returns its path: at once when installed
// (no network), else download() with the record's fields, then the marker. KeyError for an unknown
// id. Two callers of one id take turns, and the second finds the file installed.
std::filesystem::path ensure(std::string_view id, const ByteProgress& on_progress = {},
                             const base::CancelToken* cancel = nullptr);

// Fetches `url` into "<dest>.part" (resuming what an earlier call left there with a Range request),
// checks its size and, when `sha256` is not empty, its digest, and renames it to `dest`. Up to six
// attempts with pauses of 2, 4, 8, 16 and 32 s; an HTTP status below 500 fails at once. The folder
// of `dest` must exist. Throws ModelError (cancelled, didn't start, incomplete, checksum mismatch,
// each beginning with `label` except the cancel) or DownloadFailed. Downloads of one destination
// in this process take turns.
std::filesystem::path download(const std::string& url, const std::filesystem::path& dest, std::int64_t size,
                               const std::string& sha256, const std::string& label,
                               const ByteProgress& on_progress = {}, const base::CancelToken* cancel = nullptr);

namespace detail {
// The pause between attempts; a test swaps it for one that only records. Empty restores the real one.
void set_sleep(std::function<void(double seconds)> sleep);
// Replaces the records with the same ids for tests (stand-in files served by a fake, with their own
// sizes). Call only while no other thread reads the registry. Empty restores the built-in registry.
void replace_records(const std::vector<Model>& records);
}  // namespace detail

}  // namespace kestrio::core::models
