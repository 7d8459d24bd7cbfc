#include "core/clip.hpp"

#include <nlohmann/json.hpp>
#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <mutex>
#include <unordered_map>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/process.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "core/cutout.hpp"
#include "core/media_tools.hpp"
#include "core/memguard.hpp"
#include "core/models.hpp"
#include "core/picture.hpp"

namespace kestrio::core::clip {

namespace fs = std::filesystem;


namespace {

constexpr std::size_t kVideoGroup = 64;
// The pieces CLIP's tokenizer splits text into, used when a definition names no pattern of its own.
constexpr const char* kDefaultSplit =
    R"(<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+)";

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- module state: the two sessions, the shared stamp and the tokenizer ----

std::mutex& module_lock() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::shared_ptr<Ort::Session>>& sessions() {
  static std::map<std::string, std::shared_ptr<Ort::Session>> s;
  return s;
}
std::atomic<double>& used() {
  static std::atomic<double> u{0.0};
  return u;
}
std::unique_ptr<Tokenizer>& tok() {
  static std::unique_ptr<Tokenizer> t;
  return t;
}

// Runs `session` on one input and copies the first output, n x DIM floats.
template <typename T>
std::vector<float> run(Ort::Session& session, const char* input, std::vector<T>& values,
                       const std::vector<std::int64_t>& shape) {
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  auto tensor = Ort::Value::CreateTensor<T>(memory, values.data(), values.size(), shape.data(), shape.size());
  Ort::AllocatorWithDefaultOptions allocator;
  auto output_name = session.GetOutputNameAllocated(0, allocator);
  const char* output = output_name.get();
  auto outputs = session.Run(Ort::RunOptions{nullptr}, &input, &tensor, 1, &output, 1);
  const float* data = outputs[0].template GetTensorData<float>();
  const auto count = outputs[0].GetTensorTypeAndShapeInfo().GetElementCount();
  if (count != static_cast<std::size_t>(shape[0]) * DIM) {
    throw base::RuntimeError("The picture matcher gave an answer of the wrong shape.");
  }
  return std::vector<float>(data, data + count);
}

// GPT-2's printable stand-in for every byte, as UTF-8 text.
const std::array<std::string, 256>& byte_symbols() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    auto printable = [](int b) { return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF); };
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      const char32_t cp = printable(b) ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++);
      std::string s;
      if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
      } else {
        s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
      t[static_cast<std::size_t>(b)] = s;
    }
    return t;
  }();
  return table;
}

}  // namespace

// ---- tokenizer ----

struct Tokenizer::Impl {
  std::unordered_map<std::string, std::int64_t> vocab;
  std::unordered_map<std::string, int> ranks;  // "left right" -> merge rank
  std::unordered_map<std::string, std::int64_t> added;
  std::string suffix;
  std::optional<std::int64_t> unk;
  std::optional<base::Regex> split;
  base::Regex spaces{R"(\s+)"};
  bool wrap = true;  // the definition's processor puts SOT and EOT around the ids
  mutable std::mutex cache_lock;
  mutable std::unordered_map<std::string, std::vector<std::int64_t>> cache;

  std::vector<std::int64_t> word(const std::string& piece) const {
    if (auto it = added.find(piece); it != added.end()) return {it->second};
    {
      std::lock_guard lock(cache_lock);
      if (auto it = cache.find(piece); it != cache.end()) return it->second;
    }
    std::vector<std::string> parts;
    for (unsigned char b : piece) parts.push_back(byte_symbols()[b]);
    if (parts.empty()) return {};
    parts.back() += suffix;
    while (parts.size() > 1) {
      int best = -1;
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto it = ranks.find(parts[i] + " " + parts[i + 1]);
        if (it != ranks.end() && (best < 0 || it->second < best)) best = it->second;
      }
      if (best < 0) break;
      std::vector<std::string> merged;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i + 1 < parts.size()) {
          auto it = ranks.find(parts[i] + " " + parts[i + 1]);
          if (it != ranks.end() && it->second == best) {
            merged.push_back(parts[i] + parts[i + 1]);
            ++i;
            continue;
          }
        }
        merged.push_back(parts[i]);
      }
      parts = std::move(merged);
    }
    std::vector<std::int64_t> ids;
    for (const auto& p : parts) {
      if (auto it = vocab.find(p); it != vocab.end()) {
        ids.push_back(it->second);
      } else if (unk) {
        ids.push_back(*unk);
      }
    }
    std::lock_guard lock(cache_lock);
    if (cache.size() < 100000) cache.emplace(piece, ids);
    return ids;
  }
};

Tokenizer::Tokenizer(const fs::path& file) : impl_(std::make_unique<Impl>()) {
  const auto def = nlohmann::json::parse(base::read_file_or_throw(file));
  const auto& model = def.at("model");
  for (const auto& [k, v] : model.at("vocab").items()) impl_->vocab.emplace(k, v.get<std::int64_t>());
  int rank = 0;
  for (const auto& m : model.at("merges")) {
    // Older definitions write a merge as "left right", newer ones as ["left", "right"].
    const std::string pair = m.is_array() ? m.at(0).get<std::string>() + " " + m.at(1).get<std::string>()
                                          : m.get<std::string>();
    impl_->ranks.emplace(pair, rank++);
  }
  if (model.contains("end_of_word_suffix") && model["end_of_word_suffix"].is_string()) {
    impl_->suffix = model["end_of_word_suffix"].get<std::string>();
  }
  if (model.contains("unk_token") && model["unk_token"].is_string()) {
    if (auto it = impl_->vocab.find(model["unk_token"].get<std::string>()); it != impl_->vocab.end()) impl_->unk = it->second;
  }
  if (def.contains("added_tokens")) {
    for (const auto& t : def["added_tokens"]) impl_->added.emplace(t.at("content").get<std::string>(), t.at("id").get<std::int64_t>());
  }
  std::string pattern = kDefaultSplit;
  std::function<void(const nlohmann::json&)> find_split = [&](const nlohmann::json& node) {
    if (!node.is_object()) return;
    if (node.value("type", "") == "Split" && node.contains("pattern") && node["pattern"].contains("Regex")) {
      pattern = node["pattern"]["Regex"].get<std::string>();
    }
    for (const char* list : {"pretokenizers", "pre_tokenizers"}) {
      if (node.contains(list)) {
        for (const auto& child : node[list]) find_split(child);
      }
    }
  };
  if (def.contains("pre_tokenizer")) find_split(def["pre_tokenizer"]);
  impl_->split.emplace(pattern);
  impl_->wrap = def.contains("post_processor") && !def["post_processor"].is_null();
}

Tokenizer::~Tokenizer() = default;

std::vector<std::int64_t> Tokenizer::encode(std::string_view text) const {
  // The normaliser CLIP's definition names: NFC, runs of white space as one space, lower case.
  const std::string normal = base::to_lower(impl_->spaces.replace(base::nfc(text), " "));
  std::vector<std::int64_t> ids;
  if (impl_->wrap) ids.push_back(SOT);
  for (const auto& m : impl_->split->find_all(normal)) {
    const auto w = impl_->word(m.str());
    ids.insert(ids.end(), w.begin(), w.end());
  }
  if (impl_->wrap) ids.push_back(EOT);
  return ids;
}

// ---- parts and sessions ----

bool ready() {
  for (const auto& id : PARTS) {
    if (!models::installed(id)) return false;
  }
  return true;
}

void ensure(const base::LogFn& log, const base::CancelToken* cancel) {
  std::vector<std::string> missing;
  std::int64_t total = 0;
  for (const auto& id : PARTS) {
    if (!models::installed(id)) {
      missing.push_back(id);
      total += models::model(id).size;
    }
  }
  std::int64_t done = 0;
  long long told = -10;
  const auto megabytes = static_cast<long long>(base::round_half_even(static_cast<double>(total) / 1e6));
  for (const auto& id : missing) {
    const std::int64_t base_bytes = done;
    models::ensure(
        id,
        [&](std::int64_t got, std::int64_t) {
          const long long pct = total == 0 ? 100 : (base_bytes + got) * 100 / total;
          if (pct >= told + 10) {
            told = pct - pct % 10;
            if (log) log(fmt::format("Downloading the picture matcher, first time only: {}% of {} MB", pct, megabytes));
          }
        },
        cancel);
    done += models::model(id).size;
  }
}

namespace detail {

std::shared_ptr<Ort::Session> session(const std::string& mid) {
  // A missing part is fetched before the lock, so the memory guard's unload never waits on it.
  if (!models::installed(mid)) models::ensure(mid);
  std::lock_guard lock(module_lock());
  auto& slot = sessions()[mid];
  if (!slot) {
    try {
      slot = std::make_shared<Ort::Session>(cutout::ort_env(), models::path(mid).c_str(), cutout::lean_options());
    } catch (...) {
      sessions().erase(mid);
      throw;
    }
    memguard::register_model("picture-search model", [] { return used().load(); }, [] { unload(); });
  }
  used().store(now_seconds());
  return slot;
}

const Tokenizer& tokenizer() {
  if (!models::installed("clip-b16-tokenizer")) models::ensure("clip-b16-tokenizer");
  std::lock_guard lock(module_lock());
  if (!tok()) tok() = std::make_unique<Tokenizer>(models::path("clip-b16-tokenizer"));
  return *tok();
}

void unload() {
  std::lock_guard lock(module_lock());
  sessions().clear();
  used().store(0.0);
}

double last_used() { return used().load(); }

}  // namespace detail

// ---- vectors ----

Vectors norm(Vectors v) {
  for (std::size_t r = 0; r < v.rows(); ++r) {
    float* row = v.values.data() + r * DIM;
    float sum = 0;
    for (int i = 0; i < DIM; ++i) sum += row[i] * row[i];
    const float length = std::max(std::sqrt(sum), 1e-8f);
    for (int i = 0; i < DIM; ++i) row[i] /= length;
  }
  return v;
}

std::vector<std::int64_t> tokenize(const std::vector<std::string>& texts) {
  const Tokenizer& t = detail::tokenizer();
  std::vector<std::int64_t> out(texts.size() * CONTEXT, EOT);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto ids = t.encode(base::strip(base::to_lower(texts[i])));
    if (!ids.empty() && ids.front() == SOT) ids.erase(ids.begin());
    if (!ids.empty() && ids.back() == EOT) ids.pop_back();
    if (ids.size() > CONTEXT - 2) ids.resize(CONTEXT - 2);
    std::int64_t* row = out.data() + i * CONTEXT;
    row[0] = SOT;
    std::copy(ids.begin(), ids.end(), row + 1);
    row[ids.size() + 1] = EOT;
  }
  return out;
}

Vectors embed_texts(const std::vector<std::string>& texts) {
  Vectors out;
  if (texts.empty()) return out;
  auto s = detail::session("clip-b16-text");
  for (std::size_t at = 0; at < texts.size(); at += BATCH) {
    const std::vector<std::string> chunk(texts.begin() + static_cast<std::ptrdiff_t>(at),
                                         texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), at + BATCH)));
    auto ids = tokenize(chunk);
    auto rows = run(*s, "input_ids", ids, {static_cast<std::int64_t>(chunk.size()), CONTEXT});
    out.values.insert(out.values.end(), rows.begin(), rows.end());
  }
  return norm(std::move(out));
}

std::vector<float> embed_text_prompts(std::string_view text) {
  std::string t = base::strip(text);
  while (!t.empty() && t.back() == '.') t.pop_back();
  const Vectors m = embed_texts({t, "a photo of " + t, "a video frame showing " + t, "footage of " + t});
  Vectors mean;
  mean.values.assign(DIM, 0.0f);
  for (std::size_t r = 0; r < m.rows(); ++r) {
    for (int i = 0; i < DIM; ++i) mean.values[static_cast<std::size_t>(i)] += m.row(r)[i];
  }
  for (auto& v : mean.values) v /= static_cast<float>(m.rows());
  return norm(std::move(mean)).values;
}

Picture load_image(const fs::path& path) {
  const cv::Mat rgb = picture::read_rgb(path, true);
  const double s = static_cast<double>(SIZE) / std::min(rgb.cols, rgb.rows);
  const int w = std::max(SIZE, static_cast<int>(base::round_half_even(rgb.cols * s)));
  const int h = std::max(SIZE, static_cast<int>(base::round_half_even(rgb.rows * s)));
  const cv::Mat resized = picture::resize(rgb, w, h, picture::Filter::bicubic);
  const int left = (w - SIZE) / 2, top = (h - SIZE) / 2;
  const cv::Mat crop = resized(cv::Rect(left, top, SIZE, SIZE)).clone();
  return Picture(crop.datastart, crop.dataend);
}

std::vector<float> prep(const Picture& rgb) {
  if (rgb.size() != PICTURE_BYTES) throw base::ValueError("A picture for the matcher must be 224 x 224 RGB.");
  std::vector<float> out(PICTURE_BYTES);
  const std::size_t plane = static_cast<std::size_t>(SIZE) * SIZE;
  for (std::size_t px = 0; px < plane; ++px) {
    for (std::size_t c = 0; c < 3; ++c) {
      out[c * plane + px] = (static_cast<float>(rgb[px * 3 + c]) / 255.0f - MEAN[c]) / STD[c];
    }
  }
  return out;
}

Vectors embed_rgb(const std::vector<Picture>& frames) {
  Vectors out;
  if (frames.empty()) return out;
  auto s = detail::session("clip-b16-vision");
  for (std::size_t at = 0; at < frames.size(); at += BATCH) {
    const std::size_t n = std::min(frames.size(), at + BATCH) - at;
    std::vector<float> input;
    input.reserve(n * PICTURE_BYTES);
    for (std::size_t i = 0; i < n; ++i) {
      auto p = prep(frames[at + i]);
      input.insert(input.end(), p.begin(), p.end());
    }
    auto rows = run(*s, "pixel_values", input, {static_cast<std::int64_t>(n), 3, SIZE, SIZE});
    out.values.insert(out.values.end(), rows.begin(), rows.end());
  }
  return norm(std::move(out));
}

Vectors embed_image_files(const std::vector<fs::path>& paths) {
  std::vector<Picture> pictures;
  pictures.reserve(paths.size());
  for (const auto& p : paths) pictures.push_back(load_image(p));
  return embed_rgb(pictures);
}

// ---- video ----

std::vector<std::string> video_frames_command(const std::string& ffmpeg, const std::string& path, double every,
                                              double start, std::optional<double> duration) {
  const std::string filter = fmt::format(
      "fps=1/{},scale={}:{}:force_original_aspect_ratio=increase:flags=bicubic,crop={}:{}", base::float_text(every),
      SIZE, SIZE, SIZE, SIZE);
  std::vector<std::string> cmd = {ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin"};
  if (start > 0) cmd.insert(cmd.end(), {"-ss", fmt::format("{:.3f}", start)});
  cmd.insert(cmd.end(), {"-i", path});
  if (duration && *duration != 0) cmd.insert(cmd.end(), {"-t", fmt::format("{:.3f}", *duration)});
  cmd.insert(cmd.end(), {"-an", "-vf", filter, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  return media_tools::web_inputs(cmd);
}

namespace {
// Thrown out of the output callback to end FFmpeg once the consumer wants no more frames.
struct StopReading {};
}  // namespace

void video_frames(const std::string& path, double every, double start, std::optional<double> duration,
                  const std::function<bool(double, Picture&&)>& on_frame, const base::CancelToken* cancel) {
  const auto cmd = video_frames_command(media_tools::ffmpeg(), path, every, start, duration);
  base::ProcessOptions options;
  options.max_output_bytes = 65536;  // FFmpeg's own messages are not used
  options.kill_grace = std::chrono::milliseconds(500);
  if (cancel) options.cancel = *cancel;
  Picture pending;
  pending.reserve(PICTURE_BYTES);
  std::size_t index = 0;
  std::exception_ptr consumer_error;
  options.on_stdout_bytes = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t take = std::min(PICTURE_BYTES - pending.size(), bytes.size());
      pending.insert(pending.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes.remove_prefix(take);
      if (pending.size() == PICTURE_BYTES) {
        const double t = start + (static_cast<double>(index) + 0.5) * every;
        ++index;
        Picture frame = std::move(pending);
        pending = Picture();
        pending.reserve(PICTURE_BYTES);
        bool more = false;
        try {
          more = on_frame(t, std::move(frame));
        } catch (...) {
          consumer_error = std::current_exception();
          throw StopReading{};
        }
        if (!more) throw StopReading{};
      }
    }
  };
  try {
    base::run_process(cmd, options);
  } catch (const StopReading&) {
  } catch (const base::Cancelled&) {
    // The caller looks at its own cancel token.
  }
  if (consumer_error) std::rethrow_exception(consumer_error);
}

VideoVectors embed_video(const std::string& path, double every, double start, std::optional<double> duration,
                         const base::CancelToken* cancel) {
  VideoVectors out;
  std::vector<Picture> group;
  video_frames(
      path, every, start, duration,
      [&](double t, Picture&& picture) {
        if (cancel && cancel->cancelled()) return false;
        out.times.push_back(static_cast<float>(t));
        group.push_back(std::move(picture));
        if (group.size() == kVideoGroup) {
          auto v = embed_rgb(group);
          out.vectors.values.insert(out.vectors.values.end(), v.values.begin(), v.values.end());
          group.clear();
        }
        return true;
      },
      cancel);
  if (!group.empty()) {
    auto v = embed_rgb(group);
    out.vectors.values.insert(out.vectors.values.end(), v.values.begin(), v.values.end());
  }
  return out;
}

std::vector<float> similarity(const std::vector<float>& query, const Vectors& vecs) {
  if (query.size() != static_cast<std::size_t>(DIM)) throw base::ValueError("The query vector has the wrong size.");
  std::vector<float> scores(vecs.rows());
  if (scores.empty()) return scores;
  const cv::Mat rows(static_cast<int>(vecs.rows()), DIM, CV_32F, const_cast<float*>(vecs.values.data()));
  const cv::Mat q(DIM, 1, CV_32F, const_cast<float*>(query.data()));
  cv::Mat out(static_cast<int>(scores.size()), 1, CV_32F, scores.data());
  cv::gemm(rows, q, 1.0, cv::noArray(), 0.0, out);
  return scores;
}

}  // namespace kestrio::core::clip
