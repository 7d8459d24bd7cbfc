#pragma once
// Reading photos for the local models, and the antialiased resampling they are scaled with.
//
// A photo's pixel size is read from its header before anything is decoded, and one above
// MAX_PIXELS is refused: a small file can claim a gigantic picture (a decompression bomb) and the
// decoder would take that much memory before noticing anything. The decoder picks its codec by
// the bytes, so only the formats whose header is read here are ever handed to it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.hpp"

namespace cv {
class Mat;
}

namespace kestrio::core::picture {

// The most pixels a photo may have (width times height): 16384 x 12288 and a little more.
inline constexpr std::int64_t MAX_PIXELS = 200'000'000;

// A file that is not a picture this engine can read, or one too big to decode safely.
class PictureError : public base::ValueError {
 public:
  using base::ValueError::ValueError;
  const char* kind() const noexcept override { return "PictureError"; }
};

// The pixel size a picture file's header declares (PNG, JPEG, GIF, BMP, WebP, TIFF), or none for
// another format or a header that can't be read.
std::optional<std::pair<std::int64_t, std::int64_t>> declared_size(std::string_view bytes);

// The photo at `path` decoded to 8-bit RGB (three channels in R, G, B order; an alpha channel is
// dropped; grey and palette pictures are expanded). With `upright`, a JPEG's EXIF orientation is
// applied; without it the grid is the one stored in the file. Throws PictureError for a file that
// is over MAX_PIXELS, is in a format declared_size() doesn't read, or can't be decoded;
// base::RuntimeError when it can't be read.
cv::Mat read_rgb(const std::filesystem::path& path, bool upright);

// The first frame of a GIF (from its bytes) on its canvas, white where the frame leaves it bare or
// transparent, as 8-bit BGR; empty when the GIF can't be read or claims more than MAX_PIXELS.
cv::Mat gif_first_frame(std::string_view data);

enum class Filter { bilinear, bicubic };

// `src` (8-bit, 1 to 4 channels) resampled to `width` x `height` the way common picture libraries
// do it: a separable filter whose support widens with the scale when shrinking (antialiased),
// weights normalised per output pixel, results rounded and clamped to 0..255.
cv::Mat resize(const cv::Mat& src, int width, int height, Filter filter);

// The 64-bit perceptual hash of a picture as 16 hex digits: the picture in grey shrunk to 32 x 32,
// its 2-D DCT, and of the top-left 8 x 8 coefficients (row by row, first bit highest) each bit 1
// when the coefficient is above the median of those coefficients without the first. "" when the
// picture won't open. Two scans or copies of one photo differ in few bits.
std::string phash(const std::filesystem::path& path);
// The number of bits in which two such hashes differ; 64 when either is empty or not hex.
int hamming(std::string_view a, std::string_view b);

}  // namespace kestrio::core::picture
