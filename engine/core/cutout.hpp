#pragma once
// Cut-outs: the BiRefNet lite model lifts a photo's main subject off its background. One shared
// ONNX Runtime session is made on demand (only when there is memory for it, after a download when
// the caller allows one) and dropped again by the memory guard when idle. Every result is cached
// in <data folder>/cache/cutouts under the photo's content key: "<key>.png" (the cut-out),
// "<key>.mask.png" (the subject mask) and "<key>.none" (why the photo has no clear subject).
//
// Expected absences are results, not errors: a model that isn't installed or can't be loaded for
// lack of memory, or a photo without one clear subject, give an empty result.
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace Ort {
struct Env;
struct Session;
struct SessionOptions;
}  // namespace Ort
namespace cv {
class Mat;
}

namespace kestrio::core::cutout {

inline constexpr std::string_view MODEL = "birefnet-lite";
inline constexpr int SIZE = 1024;
inline constexpr std::array<float, 3> MEAN{0.485f, 0.456f, 0.406f};
inline constexpr std::array<float, 3> STD{0.229f, 0.224f, 0.225f};
inline constexpr double MIN_COVER = 0.03;
inline constexpr double MAX_COVER = 0.9;
inline constexpr double MIN_SURE = 0.75;
inline constexpr double MIN_SOLID = 0.38;
inline constexpr double NEEDS_GB = 9.0;

using SessionPtr = std::shared_ptr<Ort::Session>;

// The cut-out model is installed and verified. Loads and downloads nothing.
bool available();

// The options of every local model session: no CPU memory arena, no memory pattern, `threads`
// intra-op threads, every graph optimisation. Sessions use the CPU provider only.
Ort::SessionOptions lean_options(int threads = 4);
// The process's one ONNX Runtime environment.
Ort::Env& ort_env();

// <data folder>/cache/cutouts, created when missing.
std::filesystem::path cache_dir();
// The photo's content key: the first 24 hex characters of SHA-256 over MODEL's bytes then the
// file's bytes. A missing or unreadable file throws.
std::string key(const std::filesystem::path& path);

struct Judgement {
  bool ok = false;
  std::string reason;  // "" when ok
};

// The subject probability map (32-bit float, one per pixel of `rgb`, values k/255) of an 8-bit
// RGB photo. Without a session the shared one is taken, downloading the model when needed; when
// it can't be had (no room in memory), throws a base::RuntimeError.
cv::Mat mask(const cv::Mat& rgb, SessionPtr session = nullptr);
// Whether a probability map shows one clear subject, and the reason when it doesn't.
Judgement judge(const cv::Mat& p);
// The cached transparent cut-out "<key>.png" of the photo, computing it when missing. Empty when
// `path` is no regular file, the photo has no clear subject (its reason cached in "<key>.none"),
// or the model can't be had (not installed and `download` false, or no room in memory).
std::filesystem::path cut(const std::filesystem::path& path, bool download = true);
// The photo's 8-bit subject mask at its full size (cached as "<key>.mask.png"); an empty Mat when
// `path` is no regular file, the model isn't installed or can't be loaded, or there is no clear
// subject. Never downloads the model.
cv::Mat subject_mask(const std::filesystem::path& path);
// The cached reason why the photo has no cut-out, or "" (also for any file-system error).
std::string why_not(const std::filesystem::path& path);

namespace detail {
// The shared session: none when nothing is loaded and less than NEEDS_GB is available, or when
// the model isn't installed and `download` is false. A download runs before the module's lock is
// taken, so the memory guard's unload never waits on it.
SessionPtr model(bool download = true);
// Drops the shared session (the memory guard's unload function).
void unload();
// The last hand-out time, 0 while nothing is loaded.
double last_used();
}  // namespace detail

}  // namespace kestrio::core::cutout
