#pragma once
// Speech to text on this computer with whisper.cpp's whisper-cli: the "whisper_cpp" adapter of the
// transcription slot (free, the default), and the word functions behind it.
//
// A call converts the recording to a 16 kHz mono 16-bit WAV, runs whisper-cli for its full JSON
// output (token texts and times, DTW token times), merges the sub-word tokens into words
// (words_from_tokens) and snaps each word onto the sound of that WAV (envelope, voiced_runs,
// refine). The result is the slot's {"language", "text", "words"} with word records
// {"w", "s", "e", "p"}.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/json_text.hpp"
#include "providers/base/base.hpp"

namespace kestrio::providers::transcription::whisper_cpp {

using Json = base::Json;

// The speech models this adapter accepts, in card order, with the DTW alignment preset of
// whisper-cli that suits each. The ids are the model store's.
struct Model {
  std::string id;
  std::string label;
  std::string dtw;
};
const std::vector<Model>& MODELS();
const Model* find_model(const std::string& id);

// The model to use for these settings: the config's "model" when set, else the model store's
// default speech model; a turbo model that isn't downloaded gives way to the other turbo model
// when that one is. Downloads nothing. An id MODELS doesn't know comes back as it is.
std::string pick_model(const Json& config);

// The path of whisper-cli; media_tools::MissingTool "whisper-cli is not installed." when none.
std::string whisper_bin();

// The longest whisper-cli may run on a recording of `seconds`: ten minutes plus six times the
// recording, so a slow computer finishes and a stuck program still ends.
double listen_limit(double seconds);

// Runs whisper-cli (`cmd`, program first) to its end. Lines matching "progress = N%" go to
// `on_progress` as N / 100 (at most 1.0); the last 20 other lines are kept for the failure
// message. Throws base::Cancelled when `cancel` is set (the program is killed at once),
// ProviderError "Whisper failed: <last 800 characters of those lines>" on a non-zero exit, and
// ProviderError "Speech-to-text took longer than <n> minutes and was stopped. ..." after `timeout`
// seconds.
void listen(const std::vector<std::string>& cmd, const base::CancelToken* cancel, const base::ProgressFn& on_progress,
            double timeout);

// The whisper-cli command line of one call.
struct Command {
  std::string bin, model_path, wav, out_base, language, dtw, prompt;
  int threads = 4;
  bool timing_only = false;
};
std::vector<std::string> command_line(const Command& c);
// Threads for whisper-cli: the count of processors the engine may use (4 when unknown) kept
// within 1..8.
int thread_count(unsigned hardware_concurrency);

// ---- words ----

// A word merged from whisper tokens: its text, the first token's start offset ("lo", seconds), its
// DTW time ("hi", seconds; "lo" when it has none), the latest token end ("e") and the lowest token
// probability ("p").
struct TokenWord {
  std::string w;
  double lo = 0, hi = 0, e = 0, p = 1.0;
};

// Merges the tokens of whisper-cli's "transcription" segments into words (one pass over all
// segments' tokens; a segment boundary does not end a word). Special tokens ("[_..." and "<|...")
// and empty ones are skipped. A token that would start a word but lacks "offsets" (or its "from"
// or "to") throws base::KeyError; a "p" that is not a number throws base::ValueError.
std::vector<TokenWord> words_from_tokens(const Json& segments);

// The frame RMS of a sound file (channels averaged, frames of `hop` seconds, a partial last frame
// dropped), the voiced threshold (the largest of 4 x the 10th percentile, 0.03 x the 99th
// percentile and 0.0001) and `hop`. Shorter than one frame: ({0.0}, 1.0, hop). A file that can't be
// read as sound throws base::RuntimeError.
struct Envelope {
  std::vector<double> rms;
  double thr = 1.0;
  double hop = 0.01;
};
Envelope envelope(const std::filesystem::path& wav16, double hop = 0.01);

// A stretch of sound, (start, end) in seconds.
using VoicedRun = std::pair<double, double>;

// The voiced runs of an envelope: frames above `thr`, gaps of at most `merge_gap` bridged, blips
// absorbed.
std::vector<VoicedRun> voiced_runs(const std::vector<double>& rms, double thr, double hop, double merge_gap = 0.04);

// The words snapped to the sound: each onset is the first run start in the word's window, else
// (connected speech) the quietest frame of it; each end the last sound before the next onset.
// One output record {"w", "s", "e", "p"} per input word, in order, numbers rounded to 3 places.
Json refine(const std::vector<TokenWord>& words, const std::vector<double>& rms, double thr, double hop);

namespace detail {
// The progress callback of a first-use download: logs line(pct, size) on its first call and then
// once per new multiple of 10 %, pct being the whole percentage of got over size (100 for size 0).
std::function<void(std::int64_t got, std::int64_t size)> download_log(
    base::LogFn log, std::function<std::string(int pct, std::int64_t size)> line);
// "Downloading the captions tool, first time only: <pct>% of <size in whole MB> MB".
std::string tool_line(int pct, std::int64_t size);
// "Downloading the speech-to-text tool, first time only: <pct>% of <size in GB, one decimal> GB".
std::string model_line(int pct, std::int64_t size);

// Joins runs shorter than `blip` to the next run (when it starts under 0.08 s after) or else to the
// previous one (when the blip starts under 0.15 s after it ends).
std::vector<VoicedRun> absorb_blips(std::vector<VoicedRun> runs, double blip = 0.05);
}  // namespace detail

// ---- the adapter ----

class WhisperCpp : public Provider {
 public:
  static const ProviderInfo& INFO();
  const ProviderInfo& info() const override { return INFO(); }
  TestResult test(const Json& config) override;
  Json run(const Json& request, const Json& config, const RunContext& context) override;

  // Makes sure whisper-cli is there: when it is missing and a ready-made tool build exists for
  // this computer, installs it (with a log line per 10 %). A download that fails while `cancel` is
  // set becomes base::Cancelled; without a build, the MissingTool stands.
  static void tool(const base::CancelToken* cancel, const base::LogFn& log);
  // Makes sure the model is there (downloading it once, with a log line per 10 %) and returns its
  // file. A download that fails while `cancel` is set becomes base::Cancelled.
  static std::filesystem::path model(const std::string& mid, const base::CancelToken* cancel, const base::LogFn& log);
};

}  // namespace kestrio::providers::transcription::whisper_cpp
