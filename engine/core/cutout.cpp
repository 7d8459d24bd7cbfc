#include "core/cutout.hpp"

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/hashing.hpp"
#include "base/json_text.hpp"
#include "core/memguard.hpp"
#include "core/models.hpp"
#include "core/picture.hpp"
#include "core/stack.hpp"

namespace kestrio::core::cutout {

namespace fs = std::filesystem;

namespace {

std::mutex& load_lock() {
  static std::mutex m;
  return m;
}
// One inference at a time: a run of the real model takes gigabytes.
std::mutex& run_lock() {
  static std::mutex m;
  return m;
}
SessionPtr& shared() {
  static SessionPtr s;
  return s;
}
std::atomic<double>& used() {
  static std::atomic<double> u{0.0};
  return u;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string percent(double share) {
  return fmt::format("{}%", static_cast<long long>(base::round_half_even(share * 100.0)));
}

// The 8-bit mask M from a probability map (p x 255, clipped, truncated).
cv::Mat to_bytes(const cv::Mat& p) {
  cv::Mat scaled = p * 255.0;
  cv::Mat m(p.size(), CV_8UC1);
  for (int y = 0; y < p.rows; ++y) {
    const float* in = scaled.ptr<float>(y);
    unsigned char* out = m.ptr<unsigned char>(y);
    for (int x = 0; x < p.cols; ++x) out[x] = static_cast<unsigned char>(std::clamp(in[x], 0.0f, 255.0f));
  }
  return m;
}

// Writes a PNG to a temporary file of this writer's own beside `target`, then renames it over.
void write_png(const fs::path& target, const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  if (!cv::imencode(".png", image, bytes)) throw base::RuntimeError("The cut-out picture couldn't be written.");
  base::write_atomic(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                     base::unique_part_path(target));
}

std::string read_text(const fs::path& p) { return base::read_file_or_throw(p); }

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

bool available() { return models::installed(MODEL); }

Ort::SessionOptions lean_options(int threads) {
  Ort::SessionOptions options;
  options.DisableCpuMemArena();
  options.DisableMemPattern();
  options.SetIntraOpNumThreads(threads);
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  return options;
}

Ort::Env& ort_env() {
  static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "kestrio");
  return env;
}

fs::path cache_dir() {
  fs::path dir = stack::data_dir() / "cache" / "cutouts";
  fs::create_directories(dir);
  return dir;
}

std::string key(const fs::path& path) { return base::sha256_file(path, MODEL).substr(0, 24); }

namespace detail {

SessionPtr model(bool download) {
  {
    std::lock_guard lock(load_lock());
    if (shared()) {
      used().store(now_seconds());
      return shared();
    }
  }
  if (!memguard::room_for(NEEDS_GB)) return nullptr;
  if (!models::installed(MODEL)) {
    if (!download) return nullptr;
    // Fetched before the lock: the memory guard's unload takes that lock and must never wait on a
    // 224 MB download. Concurrent first users take turns inside ensure().
    models::ensure(MODEL);
  }
  std::lock_guard lock(load_lock());
  if (!shared()) {
    auto session = std::make_shared<Ort::Session>(ort_env(), models::path(MODEL).c_str(), lean_options());
    shared() = session;
    memguard::register_model("cut-out model", [] { return used().load(); }, [] { unload(); });
  }
  used().store(now_seconds());
  return shared();
}

void unload() {
  std::lock_guard lock(load_lock());
  shared().reset();
  used().store(0.0);
}

double last_used() { return used().load(); }

}  // namespace detail

cv::Mat mask(const cv::Mat& rgb, SessionPtr session) {
  if (!session) session = detail::model(true);
  if (!session) throw base::RuntimeError("The cut-out model can't be loaded now: the computer is short of memory.");
  const cv::Mat small = picture::resize(rgb, SIZE, SIZE, picture::Filter::bilinear);
  std::vector<float> input(static_cast<std::size_t>(3) * SIZE * SIZE);
  for (int y = 0; y < SIZE; ++y) {
    const unsigned char* row = small.ptr<unsigned char>(y);
    for (int x = 0; x < SIZE; ++x) {
      for (int c = 0; c < 3; ++c) {
        input[(static_cast<std::size_t>(c) * SIZE + y) * SIZE + x] =
            (static_cast<float>(row[x * 3 + c]) / 255.0f - MEAN[c]) / STD[c];
      }
    }
  }
  const std::array<std::int64_t, 4> shape{1, 3, SIZE, SIZE};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  auto tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), shape.size());
  Ort::AllocatorWithDefaultOptions allocator;
  cv::Mat logits(SIZE, SIZE, CV_32FC1);
  {
    std::lock_guard lock(run_lock());
    auto in_name = session->GetInputNameAllocated(0, allocator);
    auto out_name = session->GetOutputNameAllocated(0, allocator);
    const char* in = in_name.get();
    const char* out = out_name.get();
    auto outputs = session->Run(Ort::RunOptions{nullptr}, &in, &tensor, 1, &out, 1);
    // The model file decides what comes back; a wrong one must not make the copy read past it.
    const auto info = outputs[0].GetTensorTypeAndShapeInfo();
    const std::size_t count = info.GetElementCount();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || count != logits.total()) {
      throw base::RuntimeError(fmt::format("The cut-out model answered {} values instead of {} x {}.", count, SIZE, SIZE));
    }
    const float* data = outputs[0].GetTensorData<float>();
    std::copy(data, data + count, logits.ptr<float>(0));
  }
  cv::Mat m8(SIZE, SIZE, CV_8UC1);
  for (int y = 0; y < SIZE; ++y) {
    const float* l = logits.ptr<float>(y);
    unsigned char* o = m8.ptr<unsigned char>(y);
    for (int x = 0; x < SIZE; ++x) {
      const float p = 1.0f / (1.0f + std::exp(-l[x]));
      o[x] = static_cast<unsigned char>(std::clamp(p * 255.0f, 0.0f, 255.0f));
    }
  }
  const cv::Mat full = picture::resize(m8, rgb.cols, rgb.rows, picture::Filter::bilinear);
  cv::Mat p;
  full.convertTo(p, CV_32FC1, 1.0 / 255.0);
  return p;
}

Judgement judge(const cv::Mat& p) {
  const double all = static_cast<double>(p.total());
  std::int64_t fg = 0, loose = 0, sure = 0;
  int left = p.cols, right = -1, top = p.rows, bottom = -1;
  for (int y = 0; y < p.rows; ++y) {
    const float* row = p.ptr<float>(y);
    for (int x = 0; x < p.cols; ++x) {
      const float v = row[x];
      if (v > 0.5f) {
        ++fg;
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
      if (v > 0.1f) {
        ++loose;
        if (v > 0.9f) ++sure;
      }
    }
  }
  const double cover = all > 0 ? static_cast<double>(fg) / all : 0.0;
  if (cover < MIN_COVER) return {false, "no clear subject (only " + percent(cover) + " of the photo)"};
  if (cover > MAX_COVER) return {false, "the subject fills the photo (" + percent(cover) + "), nothing to lift off"};
  const double certain = loose > 0 ? static_cast<double>(sure) / static_cast<double>(loose) : 0.0;
  if (certain < MIN_SURE) return {false, "the edge is unsure (" + percent(certain) + " certain)"};
  const double box = static_cast<double>(right - left + 1) * static_cast<double>(bottom - top + 1);
  const double solid = static_cast<double>(fg) / box;
  if (solid < MIN_SOLID) return {false, "no single solid subject (it fills " + percent(solid) + " of its box)"};
  return {true, ""};
}

namespace {

struct Subject {
  cv::Mat rgb;  // the photo
  cv::Mat p;    // its subject probabilities
};

// The photo at `path` and its subject probabilities; nullopt when no model is at hand (fetched
// first when `download`) or when the photo has no clear subject, which `miss` then records.
std::optional<Subject> find_subject(const fs::path& path, const fs::path& miss, bool download) {
  SessionPtr session = detail::model(download);
  if (!session) return std::nullopt;
  Subject s;
  s.rgb = picture::read_rgb(path, false);
  s.p = mask(s.rgb, session);
  const Judgement j = judge(s.p);
  if (!j.ok) {
    base::write_atomic(miss, j.reason, base::unique_part_path(miss));
    return std::nullopt;
  }
  return s;
}

}  // namespace

fs::path cut(const fs::path& path, bool download) {
  if (!regular_file(path)) return {};
  const std::string k = key(path);
  const fs::path dir = cache_dir();
  const fs::path out = dir / (k + ".png");
  const fs::path miss = dir / (k + ".none");
  if (fs::exists(out)) return out;
  if (fs::exists(miss)) return {};
  const std::optional<Subject> found = find_subject(path, miss, download);
  if (!found) return {};
  const cv::Mat& rgb = found->rgb;
  cv::Mat alpha = to_bytes(found->p);
  cv::GaussianBlur(alpha, alpha, cv::Size(0, 0), 0.6, 0.6, cv::BORDER_REFLECT);
  // OpenCV writes colour pictures in B, G, R order.
  cv::Mat bgra;
  cv::cvtColor(rgb, bgra, cv::COLOR_RGB2BGRA);
  cv::Mat channels[4];
  cv::split(bgra, channels);
  channels[3] = alpha;
  cv::merge(channels, 4, bgra);
  cv::Mat strong = alpha > 24;
  cv::Rect box = cv::boundingRect(strong);
  if (box.area() > 0) {
    const int pad = static_cast<int>(0.02 * std::max(rgb.cols, rgb.rows));
    const int l = std::max(0, box.x - pad), t = std::max(0, box.y - pad);
    const int r = std::min(rgb.cols, box.x + box.width + pad), b = std::min(rgb.rows, box.y + box.height + pad);
    bgra = bgra(cv::Rect(l, t, r - l, b - t)).clone();
  }
  write_png(out, bgra);
  return out;
}

cv::Mat subject_mask(const fs::path& path) {
  if (!regular_file(path) || !available()) return {};
  const std::string k = key(path);
  const fs::path dir = cache_dir();
  const fs::path out = dir / (k + ".mask.png");
  const fs::path miss = dir / (k + ".none");
  if (fs::exists(out)) {
    cv::Mat cached = cv::imread(out.string(), cv::IMREAD_GRAYSCALE);
    if (!cached.empty()) return cached;
  }
  if (fs::exists(miss)) return {};
  const std::optional<Subject> found = find_subject(path, miss, false);
  if (!found) return {};
  cv::Mat m = to_bytes(found->p);
  write_png(out, m);
  return m;
}

std::string why_not(const fs::path& path) {
  try {
    const fs::path miss = cache_dir() / (key(path) + ".none");
    if (!fs::exists(miss)) return "";
    return read_text(miss);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace kestrio::core::cutout
