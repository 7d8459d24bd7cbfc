#include "providers/transcription/whisper_cpp.hpp"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/charset.hpp"
#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/process.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "core/media_tools.hpp"
#include "core/models.hpp"
#include "providers/audio.hpp"
#include "providers/media.hpp"

namespace kestrio::providers::transcription::whisper_cpp {

namespace fs = std::filesystem;
namespace models = core::models;

namespace {

// Output lines kept for a failure message, and how much of them the message shows.
constexpr std::size_t kTailLines = 20;
constexpr std::size_t kFailureChars = 800;

const base::Regex& progress_re() {
  static const base::Regex re("progress\\s*=\\s*([0-9]+)%");
  return re;
}

std::string text_or_empty(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The request's value when non-empty, else the config's when non-empty, else "auto".
std::string language_of(const Json& request, const Json& config) {
  if (auto v = text_or_empty(request, "language"); !v.empty()) return v;
  if (auto v = text_or_empty(config, "language"); !v.empty()) return v;
  return "auto";
}

std::string other_turbo(const std::string& id) {
  if (id == models::WHISPER_FULL) return std::string(models::WHISPER_LIGHT);
  if (id == models::WHISPER_LIGHT) return std::string(models::WHISPER_FULL);
  return "";
}

// whisper-cli's JSON file as text. Token texts can end inside a multi-byte character (whisper
// splits text into byte-level pieces), so bytes that are not UTF-8 become U+FFFD instead of making
// the whole transcript unreadable.
Json read_output(const fs::path& file) {
  const auto bytes = base::read_file(file);
  if (!bytes) throw ProviderError("Whisper finished without writing its transcript. Try again.");
  const std::string text = base::decode_utf8_lossy(*bytes);
  Json out;
  try {
    out = base::json_parse(text);
  } catch (const base::Error&) {
    throw ProviderError("Whisper wrote a transcript Kestrio can't read. Try again.");
  }
  if (!out.is_object()) throw ProviderError("Whisper wrote a transcript Kestrio can't read. Try again.");
  return out;
}

// The processors this thread may run on (its affinity, which whisper-cli inherits), else the
// machine's count; 0 when neither can be told.
unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

const std::vector<Model>& MODELS() {
  static const std::vector<Model> table = {
      {"whisper-large-v3-turbo", "Large v3 turbo (best)", "large.v3.turbo"},
      {"whisper-large-v3-turbo-q5", "Large v3 turbo, compressed (less memory)", "large.v3.turbo"},
      {"whisper-small-en", "Small, English only (fastest)", "small.en"},
  };
  return table;
}

const Model* find_model(const std::string& id) {
  for (const Model& m : MODELS()) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

std::string pick_model(const Json& config) {
  std::string mid = text_or_empty(config, "model");
  if (mid.empty()) mid = models::default_whisper();
  // A small machine must not fetch 1.6 GB in the middle of a build when the other turbo model is
  // already here, and a large one need not fetch the compressed copy of the model it has.
  if (const std::string other = other_turbo(mid); !other.empty() && !models::installed(mid) && models::installed(other)) {
    return other;
  }
  return mid;
}

std::string whisper_bin() { return core::media_tools::find_tool("whisper-cli", "whisper.cpp"); }

double listen_limit(double seconds) { return 600 + 6 * std::max(0.0, seconds); }

int thread_count(unsigned hardware_concurrency) {
  const int n = hardware_concurrency == 0 ? 4 : static_cast<int>(std::min(hardware_concurrency, 1024u));
  return std::clamp(n, 1, 8);
}

std::vector<std::string> command_line(const Command& c) {
  std::vector<std::string> cmd{c.bin, "-m", c.model_path, "-f", c.wav, "-ojf", "-of", c.out_base, "-np", "-pp",
                               "-l", c.language, "-t", std::to_string(c.threads), "-dtw", c.dtw, "-nfa"};
  if (!c.prompt.empty()) {
    cmd.push_back("--prompt");
    cmd.push_back(c.prompt);
  }
  if (c.timing_only) {
    for (const char* a : {"-bs", "1", "-bo", "1", "-nf"}) cmd.push_back(a);
  }
  return cmd;
}

void listen(const std::vector<std::string>& cmd, const base::CancelToken* cancel, const base::ProgressFn& on_progress,
            double timeout) {
  std::deque<std::string> tail;
  const auto on_line = [&](const std::string& raw) {
    const std::string line = base::decode_utf8_lossy(raw);
    if (auto m = progress_re().find(line)) {
      const double pct = std::stod(*m->group(1));
      if (on_progress) on_progress(std::min(1.0, pct / 100));
      return;
    }
    tail.push_back(line + "\n");
    if (tail.size() > kTailLines) tail.pop_front();
  };
  base::ProcessOptions options;
  if (cancel) options.cancel = *cancel;
  options.timeout = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
  // A long transcription is killed outright on cancel; it has nothing worth saving.
  options.kill_grace = std::chrono::milliseconds(0);
  options.on_stdout_line = on_line;
  options.on_stderr_line = on_line;
  options.max_output_bytes = 64 * 1024;
  const base::ProcessResult result = base::run_process(cmd, options);
  if (cancel && cancel->cancelled()) throw base::Cancelled();
  if (result.timed_out) {
    const auto minutes = static_cast<long long>(std::ceil(timeout / 60));
    throw ProviderError(fmt::format(
        "Speech-to-text took longer than {} minute{} and was stopped. Try a smaller model in Settings.", minutes,
        minutes == 1 ? "" : "s"));
  }
  if (result.exit_code != 0) {
    std::string joined;
    for (const auto& line : tail) joined += line;
    const std::u32string cps = base::decode_utf8(joined);
    const std::string end =
        cps.size() > kFailureChars ? base::encode_utf8(cps.substr(cps.size() - kFailureChars)) : joined;
    throw ProviderError("Whisper failed: " + base::strip(end));
  }
}

const ProviderInfo& WhisperCpp::INFO() {
  static const ProviderInfo info = [] {
    ProviderInfo i;
    i.id = "whisper_cpp";
    i.slot = "transcription";
    i.display_name = "Whisper (local, free)";
    i.signup_url = "https://github.com/ggml-org/whisper.cpp";
    i.free = true;
    i.local = true;
    i.reports_progress = true;
    std::vector<std::string> options{""};
    Json labels = Json::object();
    labels[""] = "Automatic (best for this computer)";
    for (const Model& m : MODELS()) {
      options.push_back(m.id);
      labels[m.id] = m.label;
    }
    i.fields = {
        Field("model", "Model", "select", false, "", options,
              "Automatic uses the compressed turbo model on 8 GB machines (about 1 GB of memory) and the full one "
              "otherwise.",
              "", labels),
        Field("language", "Language", "text", false, "auto", {}, "'auto' or a code like 'en'."),
    };
    return i;
  }();
  return info;
}

namespace detail {

std::function<void(std::int64_t, std::int64_t)> download_log(base::LogFn log,
                                                             std::function<std::string(int, std::int64_t)> line) {
  auto remembered = std::make_shared<int>(-10);
  return [log = std::move(log), line = std::move(line), remembered](std::int64_t got, std::int64_t size) {
    const int pct = size > 0 ? static_cast<int>(100.0 * static_cast<double>(got) / static_cast<double>(size)) : 100;
    if (pct < *remembered + 10) return;
    *remembered = pct - pct % 10;
    if (log) log(line(pct, size));
  };
}

std::string tool_line(int pct, std::int64_t size) {
  return fmt::format("Downloading the captions tool, first time only: {}% of {} MB", pct,
                     static_cast<long long>(base::round_half_even(static_cast<double>(size) / 1e6)));
}

std::string model_line(int pct, std::int64_t size) {
  return fmt::format("Downloading the speech-to-text tool, first time only: {}% of {} GB", pct,
                     base::float_text(base::round_half_even(static_cast<double>(size) / 1e9, 1)));
}

}  // namespace detail

void WhisperCpp::tool(const base::CancelToken* cancel, const base::LogFn& log) {
  try {
    whisper_bin();
    return;
  } catch (const core::media_tools::MissingTool&) {
    if (!core::media_tools::package()) throw;
  }
  try {
    core::media_tools::ensure(detail::download_log(log, detail::tool_line), cancel);
  } catch (const models::ModelError&) {
    if (cancel && cancel->cancelled()) throw base::Cancelled();
    throw;
  }
}

fs::path WhisperCpp::model(const std::string& mid, const base::CancelToken* cancel, const base::LogFn& log) {
  try {
    return models::ensure(mid, detail::download_log(log, detail::model_line), cancel);
  } catch (const models::ModelError&) {
    if (cancel && cancel->cancelled()) throw base::Cancelled();
    throw;
  }
}

TestResult WhisperCpp::test(const Json& config) {
  try {
    whisper_bin();
  } catch (const core::media_tools::MissingTool& e) {
    if (core::media_tools::package()) return TestResult{false, "Downloads when needed (or click Download now).", true};
    return TestResult{false, e.sentence()};
  }
  if (!models::installed(pick_model(config))) {
    return TestResult{false, "Downloads when needed (or click Download now).", true};
  }
  return TestResult{true, "Speech-to-text is ready."};
}

Json WhisperCpp::run(const Json& request, const Json& config, const RunContext& context) {
  const base::CancelToken* cancel = context.cancel;
  const std::string mid = pick_model(config);
  const Model* m = find_model(mid);
  if (!m) throw ProviderError("Unknown Whisper model " + mid);
  tool(cancel, context.log);
  const fs::path model_path = model(mid, cancel, context.log);
  const std::string lang = language_of(request, config);

  if (!request.is_object() || !request.contains("audio") || !request["audio"].is_string()) {
    throw base::KeyError("audio");
  }
  const fs::path audio = request["audio"].get<std::string>();
  // Only an existing file on this computer goes to FFmpeg: never an address, a protocol or an
  // option, whatever the text of the request.
  std::error_code ec;
  if (!fs::is_regular_file(audio, ec)) throw ProviderError("Audio file not found: " + audio.filename().string());

  audio::TempFolder tmp("kestrio-stt-");
  const fs::path wav = tmp.path() / "in.wav";
  media::run({"-i", media::input_arg(audio.string()), "-vn", "-af", std::string(core::media_tools::AUDIO_IN), "-ac",
              "1", "-ar", "16000", "-c:a", "pcm_s16le", wav.string()},
             cancel);
  double seconds = 0;
  if (auto h = audio::read_wav_header(wav)) seconds = static_cast<double>(h->frames) / h->sample_rate;

  Command c;
  c.bin = whisper_bin();
  c.model_path = model_path.string();
  c.wav = wav.string();
  c.out_base = (tmp.path() / "out").string();
  c.language = lang;
  c.threads = thread_count(processors());
  c.dtw = m->dtw;
  c.prompt = text_or_empty(request, "prompt");
  c.timing_only = request.contains("timing_only") && base::truthy(request["timing_only"]);
  listen(command_line(c), cancel, context.on_progress, listen_limit(seconds));

  const Json out = read_output(tmp.path() / "out.json");
  Json segments = out.contains("transcription") ? out["transcription"] : Json::array();
  if (!segments.is_array()) throw ProviderError("Whisper wrote a transcript Kestrio can't read. Try again.");

  std::vector<TokenWord> merged;
  try {
    merged = words_from_tokens(segments);
  } catch (const base::KeyError&) {
    throw ProviderError("Whisper wrote a transcript Kestrio can't read. Try again.");
  } catch (const base::ValueError&) {
    throw ProviderError("Whisper wrote a transcript Kestrio can't read. Try again.");
  }
  const Envelope env = envelope(wav);
  Json words = refine(merged, env.rms, env.thr, env.hop);

  std::vector<std::string> texts;
  for (const Json& seg : segments) texts.push_back(base::strip(text_or_empty(seg, "text")));
  std::string language = out.contains("result") ? text_or_empty(out["result"], "language") : "";
  if (language.empty()) language = lang;
  Json result = Json::object();
  result["language"] = language;
  result["text"] = base::strip(base::join(texts, " "));
  result["words"] = std::move(words);
  return result;
}

KESTRIO_PROVIDER(WhisperCpp)

}  // namespace kestrio::providers::transcription::whisper_cpp
