#include "core/models.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/cancel.hpp"
#include "base/hashing.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"
#include "core/stack.hpp"
#include "core/system.hpp"

namespace kestrio::core::models {

namespace fs = std::filesystem;

namespace {
const std::string kHub = "https://huggingface.co/";
const std::string kRaw = "https://raw.githubusercontent.com/";
}  // namespace

// The Whisper files follow the moving branch; their registry sizes (and digests, once known) pin
// the content. The others are pinned to a revision where one is known here; the rest still use the
// repository's main branch until a release pins them, and their sizes reject anything else.
const std::string HF = kHub + "ggerganov/whisper.cpp/resolve/main/";
const std::string CLIP = kHub + "Xenova/clip-vit-base-patch16/resolve/main/";
const std::string BIREFNET = kHub + "onnx-community/BiRefNet_lite-ONNX/resolve/main/";
const std::string KOKORO = kHub + "onnx-community/Kokoro-82M-v1.0-ONNX/resolve/1939ad2a8e416c0acfeecc08a694d14ef25f2231/";
const std::string MISAKI = kRaw + "hexgrad/misaki/main/misaki/data/";
const std::string NLTK_DATA = kRaw + "nltk/nltk_data/gh-pages/packages/";
const std::string G2P_EN = kRaw + "Kyubyong/g2p/master/g2p_en/";

namespace {

constexpr std::int64_t kPiece = 1048576;
constexpr int kAttempts = 6;
constexpr std::int64_t kVoiceSize = 522240;

std::vector<Model> built_in() {
  std::vector<Model> r = {
      {"whisper-large-v3-turbo", "ggml-large-v3-turbo.bin", HF + "ggml-large-v3-turbo.bin", 1624555275, "",
       "Whisper large-v3 turbo (best)", "whisper"},
      {"whisper-large-v3-turbo-q5", "ggml-large-v3-turbo-q5_0.bin", HF + "ggml-large-v3-turbo-q5_0.bin", 574041195, "",
       "Whisper large-v3 turbo, compressed (faster, low RAM)", "whisper"},
      {"whisper-small-en", "ggml-small.en.bin", HF + "ggml-small.en.bin", 487614201, "",
       "Whisper small, English (older computers)", "whisper"},
      {"clip-b16-vision", "clip-vit-b16-vision.onnx", CLIP + "onnx/vision_model.onnx", 345060583, "",
       "CLIP ViT-B/16 image model", "clip"},
      {"clip-b16-text", "clip-vit-b16-text.onnx", CLIP + "onnx/text_model.onnx", 254058553, "",
       "CLIP ViT-B/16 text model", "clip"},
      {"clip-b16-tokenizer", "clip-vit-b16-tokenizer.json", CLIP + "tokenizer.json", 2224081, "", "CLIP tokenizer",
       "clip"},
      {"birefnet-lite", "birefnet-lite.onnx", BIREFNET + "onnx/model.onnx", 224005088, "",
       "Cut-out model (BiRefNet lite, MIT)", "cutout"},
      {"kokoro", "kokoro-82m-v1.0-fp16.onnx", KOKORO + "onnx/model_fp16.onnx", 163234740, "",
       "Kokoro voice model (Apache-2.0)", "kokoro"},
      {"kokoro-small", "kokoro-82m-v1.0-q8.onnx", KOKORO + "onnx/model_quantized.onnx", 92361116, "",
       "Kokoro voice model, compressed", "kokoro"},
      {"kokoro-vocab", "kokoro-tokenizer.json", KOKORO + "tokenizer.json", 3497, "", "Kokoro sound list", "kokoro"},
      {"kokoro-us_gold", "misaki-us_gold.json", MISAKI + "us_gold.json", 3000469, "", "Word list, American", "kokoro"},
      {"kokoro-us_silver", "misaki-us_silver.json", MISAKI + "us_silver.json", 3099517, "",
       "Word list, American (more)", "kokoro"},
      {"kokoro-gb_gold", "misaki-gb_gold.json", MISAKI + "gb_gold.json", 2838552, "", "Word list, British", "kokoro"},
      {"kokoro-gb_silver", "misaki-gb_silver.json", MISAKI + "gb_silver.json", 3663898, "",
       "Word list, British (more)", "kokoro"},
      {"kokoro-tagger", "nltk-averaged_perceptron_tagger_eng.zip",
       NLTK_DATA + "taggers/averaged_perceptron_tagger_eng.zip", 1539115, "", "Word tagger (MIT)", "kokoro"},
      {"kokoro-cmudict", "cmudict.zip", NLTK_DATA + "corpora/cmudict.zip", 896069, "", "CMU Pronouncing Dictionary",
       "kokoro"},
      {"kokoro-spell", "g2p_en-checkpoint20.npz", G2P_EN + "checkpoint20.npz", 3342298, "",
       "Name reader (g2p_en, Apache-2.0)", "kokoro"},
  };
  for (const auto& [voice, digest] : KOKORO_VOICES()) {
    r.push_back({"kokoro-voice-" + voice, "kokoro-voice-" + voice + ".bin", KOKORO + "voices/" + voice + ".bin",
                 kVoiceSize, digest, "Kokoro voice " + voice, "kokoro-voice"});
  }
  return r;
}

std::vector<Model>& registry() {
  static std::vector<Model> r = built_in();
  return r;
}

// The pause between attempts, swappable by tests.
std::function<void(double)>& sleeper() {
  static std::function<void(double)> s;
  return s;
}

void pause(double seconds) {
  if (sleeper()) {
    sleeper()(seconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// One mutex per key (a destination path or a model id), kept for the life of the process: there
// are only a few dozen files, so the table stays small.
std::mutex& turn_for(const std::string& key) {
  static std::mutex table_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard lock(table_lock);
  auto& slot = table[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::int64_t size_or(const fs::path& p, std::int64_t missing) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) {
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("can't examine the file", p, ec);
    return missing;
  }
  return static_cast<std::int64_t>(fs::file_size(p));
}

// An open partial file that takes body pieces, writing each whole piece of 1 MiB as it fills.
class PartWriter {
 public:
  PartWriter(const fs::path& part, bool append, std::int64_t have, std::int64_t size, const ByteProgress& progress,
             const base::CancelToken* cancel)
      : part_(part), have_(have), size_(size), progress_(progress), cancel_(cancel) {
    file_ = std::fopen(part.c_str(), append ? "ab" : "wb");
    if (!file_) throw std::system_error(errno, std::generic_category(), "can't open " + part.string());
  }
  ~PartWriter() {
    if (file_) std::fclose(file_);
  }
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  void add(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto room = static_cast<std::size_t>(kPiece) - buffer_.size();
      const auto take = std::min(room, bytes.size());
      buffer_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (buffer_.size() == static_cast<std::size_t>(kPiece)) flush();
    }
  }
  // Writes what is held and closes the file; the bytes received so far are a sound prefix.
  void finish() {
    flush();
    if (file_) {
      const bool ok = std::fclose(file_) == 0;
      file_ = nullptr;
      if (!ok) throw std::system_error(errno, std::generic_category(), "can't write " + part_.string());
    }
  }

 private:
  void flush() {
    if (buffer_.empty()) return;
    if (cancel_ && cancel_->cancelled()) throw ModelError("Download cancelled.");
    if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
      throw std::system_error(errno, std::generic_category(), "can't write " + part_.string());
    }
    have_ += static_cast<std::int64_t>(buffer_.size());
    buffer_.clear();
    if (progress_) progress_(have_, size_);
  }

  fs::path part_;
  std::FILE* file_ = nullptr;
  std::string buffer_;
  std::int64_t have_;
  std::int64_t size_;
  const ByteProgress& progress_;
  const base::CancelToken* cancel_;
};

// What one failed attempt means.
struct Failure {
  bool retry;
  int status;
  std::string reason;
};

std::string failure_sentence(const std::string& label, const Failure& f) {
  if (f.status > 0) return fmt::format("{}: the download server answered HTTP {}. Try again later.", label, f.status);
  return fmt::format("{}: the download failed ({}). Check the internet connection and try again.", label, f.reason);
}

// The first byte of a partial answer, from its "Content-Range: bytes <first>-<last>/<size>"; -1
// when the header is missing or reads otherwise.
std::int64_t range_start(const base::http::HeaderList& headers) {
  std::string value;
  for (const auto& [name, v] : headers) {
    if (base::to_lower(name) == "content-range") value = base::strip(v);
  }
  if (!value.starts_with("bytes ")) return -1;
  const std::string first = value.substr(6, value.find('-') == std::string::npos ? 0 : value.find('-') - 6);
  if (first.empty() || first.size() > 18 || first.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(first);
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& KOKORO_VOICES() {
  // The voice digests are pinned with the release; none is known here, so they are checked by size.
  static const std::vector<std::pair<std::string, std::string>> voices = [] {
    std::vector<std::pair<std::string, std::string>> v;
    for (const char* name : {"af_alloy", "af_aoede", "af_bella",   "af_heart", "af_jessica", "af_kore",  "af_nicole",
                             "af_nova",  "af_river", "af_sarah",   "af_sky",   "am_adam",    "am_echo",  "am_eric",
                             "am_fenrir", "am_liam", "am_michael", "am_onyx",  "am_puck",    "bf_alice", "bf_emma",
                             "bf_isabella", "bf_lily", "bm_daniel", "bm_fable", "bm_george", "bm_lewis"}) {
      v.emplace_back(name, "");
    }
    return v;
  }();
  return voices;
}

const std::vector<std::pair<std::string, std::string>>& PLAIN() {
  static const std::vector<std::pair<std::string, std::string>> plain = {
      {"whisper", "Speech-to-text (for captions)"},
      {"clip", "Picture matcher (finds footage)"},
      {"cutout", "Cut-out tool (lifts a subject off its background)"},
      {"kokoro", "Free voice (Kokoro)"},
      {"kokoro-voice", "Free voice (Kokoro): a voice"},
  };
  return plain;
}

const std::vector<Model>& REGISTRY() { return registry(); }

const Model& model(std::string_view id) {
  for (const auto& m : registry()) {
    if (m.id == id) return m;
  }
  throw base::KeyError(std::string(id));
}

fs::path models_dir() {
  fs::path dir = stack::data_dir() / "models";
  fs::create_directories(dir);
  return dir;
}

fs::path path(std::string_view id) {
  const Model& m = model(id);
  return models_dir() / m.file;
}

fs::path verified_marker(const fs::path& p) {
  fs::path marker = p;
  marker += ".ok";
  return marker;
}

bool installed(std::string_view id) {
  const Model& m = model(id);
  const fs::path p = path(id);
  if (size_or(p, -1) != m.size) return false;
  std::error_code ec;
  const bool marked = fs::exists(verified_marker(p), ec);
  if (ec) throw fs::filesystem_error("can't examine the marker", verified_marker(p), ec);
  return marked;
}

nlohmann::ordered_json status() {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& m : registry()) {
    const bool have = installed(m.id);
    if (m.group == "kokoro-voice" && !have) continue;
    std::string plain = m.label;
    for (const auto& [group, name] : PLAIN()) {
      if (group == m.group) plain = name;
    }
    nlohmann::ordered_json row;
    row["id"] = m.id;
    row["label"] = m.label;
    row["plain"] = plain;
    row["group"] = m.group;
    row["size"] = m.size;
    row["installed"] = have;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string default_whisper() {
  const bool small = system::small_machine();
  const std::string first(small ? WHISPER_LIGHT : WHISPER_FULL);
  const std::string second(small ? WHISPER_FULL : WHISPER_LIGHT);
  if (installed(first)) return first;
  if (installed(second)) return second;
  return first;
}

fs::path ensure(std::string_view id, const ByteProgress& on_progress, const base::CancelToken* cancel) {
  const Model m = model(id);
  const fs::path p = path(id);
  if (installed(id)) return p;
  std::lock_guard turn(turn_for("model:" + m.id));
  if (installed(id)) return p;  // another caller fetched it meanwhile
  download(m.url, p, m.size, m.sha256, m.label, on_progress, cancel);
  base::write_atomic(verified_marker(p), m.sha256.empty() ? base::sha256_file(p) : m.sha256);
  return p;
}

fs::path download(const std::string& url, const fs::path& dest, std::int64_t size, const std::string& sha256,
                  const std::string& label, const ByteProgress& on_progress, const base::CancelToken* cancel) {
  std::lock_guard turn(turn_for(dest.string()));
  fs::path part = dest;
  part += ".part";

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::int64_t have = size_or(part, 0);
    if (have > size) {
      fs::remove(part);
      have = 0;
    }
    if (have == size) break;

    std::optional<PartWriter> writer;
    base::http::ClientRequest request;
    request.url = url;
    request.headers = {{"User-Agent", "Kestrio/0.1"}};
    if (have > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", have));
    request.connect_timeout = std::chrono::seconds(60);
    request.idle_timeout = std::chrono::seconds(60);
    request.max_redirects = 10;
    request.cancel = cancel;
    bool wrong_range = false;
    request.read_body_if = [&](int status, const base::http::HeaderList& headers) {
      // A server that ignores the range sends the whole file: start over.
      if (have > 0 && status != 206) have = 0;
      // A part that does not start where ours ends would splice the file: start over from zero.
      if (have > 0 && range_start(headers) != have) {
        wrong_range = true;
        return false;
      }
      writer.emplace(part, have > 0, have, size, on_progress, cancel);
      return true;
    };
    request.sink = [&](std::string_view bytes) { writer->add(bytes); };

    Failure failure{false, 0, ""};
    try {
      base::http::ClientResponse answer = base::http::send(request);
      if (wrong_range) {
        fs::remove(part);
        --attempt;  // the next send asks for the whole file, which no wrong range can follow
        continue;
      }
      if (answer.status >= 200 && answer.status < 300) {
        if (!writer) writer.emplace(part, have > 0 && answer.status == 206, have, size, on_progress, cancel);
        writer->finish();
        break;
      }
      failure = {answer.status >= 500, answer.status, ""};
    } catch (const base::http::ClientError& e) {
      if (e.kind() == base::http::ClientError::Kind::cancelled) {
        if (writer) writer->finish();
        throw ModelError("Download cancelled.");
      }
      failure = {true, 0, e.what()};
    } catch (const std::system_error& e) {
      failure = {true, 0, e.what()};
    }
    // Keep what arrived before the failure: the next attempt resumes after it.
    if (writer) {
      try {
        writer->finish();
      } catch (const ModelError&) {
        throw;
      } catch (const std::system_error&) {
      }
    }
    if (!failure.retry || attempt == kAttempts - 1) throw DownloadFailed(failure_sentence(label, failure), failure.status);
    pause(2.0 * static_cast<double>(1 << attempt));
  }

  const std::int64_t got = size_or(part, -1);
  if (got < 0) throw ModelError(label + ": download didn't start. Check the internet connection and try again.");
  if (got != size) {
    throw ModelError(fmt::format("{}: download incomplete ({} of {} bytes). Try again.", label, got, size));
  }
  if (!sha256.empty() && base::sha256_file(part) != sha256) {
    fs::remove(part);
    throw ModelError(label + ": checksum mismatch, the download was corrupted. Try again.");
  }
  fs::rename(part, dest);
  return dest;
}

namespace detail {

void set_sleep(std::function<void(double)> sleep) { sleeper() = std::move(sleep); }

void replace_records(const std::vector<Model>& records) {
  auto fresh = built_in();
  for (const auto& r : records) {
    for (auto& m : fresh) {
      if (m.id == r.id) m = r;
    }
  }
  registry() = std::move(fresh);
}

}  // namespace detail

}  // namespace kestrio::core::models
