#pragma once
// The picture matcher: CLIP ViT-B/16 run on the CPU through ONNX Runtime. Text, still pictures and
// video frames become vectors of 512 floats of unit length in one space, compared by their dot
// product. The two model sessions load on first use, are marked used on every hand-out and are
// dropped by the memory guard ("picture-search model") when idle; the tokenizer stays loaded.
//
// ready() tells whether the three files are installed; ensure() fetches the missing ones with
// progress lines. Nothing here downloads while holding the module lock the memory guard needs.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"

namespace Ort {
struct Session;
}

namespace kestrio::core::clip {

inline constexpr int SIZE = 224;
inline constexpr std::array<float, 3> MEAN{0.48145466f, 0.4578275f, 0.40821073f};
inline constexpr std::array<float, 3> STD{0.26862954f, 0.26130258f, 0.27577711f};
inline constexpr int CONTEXT = 77;
inline constexpr std::int64_t SOT = 49406;
inline constexpr std::int64_t EOT = 49407;
inline constexpr std::size_t BATCH = 16;
inline constexpr int DIM = 512;
inline const std::array<std::string, 3> PARTS{"clip-b16-vision", "clip-b16-text", "clip-b16-tokenizer"};

// n rows of DIM floats, row-major. Empty means 0 rows.
struct Vectors {
  std::vector<float> values;
  std::size_t rows() const { return values.size() / DIM; }
  const float* row(std::size_t i) const { return values.data() + i * DIM; }
};

// One 224 x 224 RGB picture: rows top to bottom, R G B interleaved (one rgb24 frame, 150528 bytes).
using Picture = std::vector<std::uint8_t>;
inline constexpr std::size_t PICTURE_BYTES = static_cast<std::size_t>(SIZE) * SIZE * 3;

// Every part installed. Loads and downloads nothing.
bool ready();
// Fetches the missing parts in PARTS order, logging "Downloading the picture matcher, first time
// only: N% of M MB" at each further ten percent over all of them. The download's error passes.
void ensure(const base::LogFn& log = {}, const base::CancelToken* cancel = nullptr);

// A CLIP byte-level BPE tokenizer read from a tokenizer definition in the `tokenizers` JSON format.
class Tokenizer {
 public:
  explicit Tokenizer(const std::filesystem::path& file);
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;
  // The ids of `text`, with the start and end tokens around them as the definition's processor adds.
  std::vector<std::int64_t> encode(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Rows scaled to unit length (a row's length floored at 1e-8, so zeros stay zeros).
Vectors norm(Vectors v);
// len(texts) rows of CONTEXT ids: SOT, at most 75 ids of the lower-cased, stripped text, EOT, then
// EOT padding.
std::vector<std::int64_t> tokenize(const std::vector<std::string>& texts);
Vectors embed_texts(const std::vector<std::string>& texts);
// The unit mean of the text and three caption-style prompts ("a photo of ...", "a video frame
// showing ...", "footage of ..."), trailing full stops removed first.
std::vector<float> embed_text_prompts(std::string_view text);

// The picture upright (EXIF orientation), its short side scaled to 224 with antialiased bicubic
// resampling (sizes rounded half to even), centre-cropped to 224 x 224. Pictures over the decoder's
// pixel cap are refused before decoding.
Picture load_image(const std::filesystem::path& path);
// 3 x 224 x 224 floats, channels first, (byte / 255 - MEAN) / STD.
std::vector<float> prep(const Picture& rgb);
Vectors embed_rgb(const std::vector<Picture>& frames);
// Every picture read before the first model run; the first that fails ends the call.
Vectors embed_image_files(const std::vector<std::filesystem::path>& paths);

// The FFmpeg command that samples one 224 x 224 frame per `every` seconds as raw rgb24. A web
// input follows FFmpeg's one web-input rule (media_tools::web_inputs).
std::vector<std::string> video_frames_command(const std::string& ffmpeg, const std::string& path, double every,
                                              double start, std::optional<double> duration);
// Reads the sampled frames in order, handing each with its time (start + (i + 0.5) x every) to
// `on_frame`; returning false stops. FFmpeg is always killed and waited for before this returns.
// A video FFmpeg can't read just gives no frames; a missing FFmpeg throws MissingTool.
void video_frames(const std::string& path, double every, double start, std::optional<double> duration,
                  const std::function<bool(double time, Picture&& picture)>& on_frame,
                  const base::CancelToken* cancel = nullptr);

struct VideoVectors {
  std::vector<float> times;
  Vectors vectors;
};
// The vectors of a video's sampled frames, embedded 64 at a time. A cancel is no error: the frames
// received before it are returned.
VideoVectors embed_video(const std::string& path, double every = 1.0, double start = 0,
                         std::optional<double> duration = std::nullopt, const base::CancelToken* cancel = nullptr);

// One score per row of `vecs`: its dot product with `query`.
std::vector<float> similarity(const std::vector<float>& query, const Vectors& vecs);

namespace detail {
// The session of "clip-b16-vision" or "clip-b16-text", made on first use (a missing part is fetched
// first, outside the module lock); every call marks the matcher used.
std::shared_ptr<Ort::Session> session(const std::string& mid);
const Tokenizer& tokenizer();
// Drops both sessions (the memory guard's unload); the tokenizer stays.
void unload();
double last_used();
}  // namespace detail

}  // namespace kestrio::core::clip
