#include "core/picture.hpp"

#include <gif_lib.h>

#include <cstring>
#include <memory>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"

namespace kestrio::core::picture {

namespace {

std::uint32_t be16(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8) | static_cast<unsigned char>(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}
std::uint32_t le24(std::string_view b, std::size_t at) {
  return le16(b, at) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16);
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

using Size = std::pair<std::int64_t, std::int64_t>;

std::optional<Size> jpeg_size(std::string_view b) {
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (static_cast<unsigned char>(b[at]) != 0xFF) return std::nullopt;
    const auto marker = static_cast<unsigned char>(b[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    const std::uint32_t length = be16(b, at + 2);
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (at + 9 > b.size()) return std::nullopt;
      return Size{be16(b, at + 7), be16(b, at + 5)};
    }
    if (length < 2) return std::nullopt;
    at += 2 + length;
  }
  return std::nullopt;
}

// The first page's size in a TIFF's first directory (tags 256 and 257, SHORT or LONG values).
std::optional<Size> tiff_size(std::string_view b) {
  const bool little = b[0] == 'I';
  const auto u16 = [&](std::size_t at) { return little ? le16(b, at) : be16(b, at); };
  const auto u32 = [&](std::size_t at) { return little ? le32(b, at) : be32(b, at); };
  const std::size_t dir = u32(4);
  if (dir + 2 > b.size()) return std::nullopt;
  const std::size_t entries = u16(dir);
  std::int64_t width = -1;
  std::int64_t height = -1;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t at = dir + 2 + i * 12;
    if (at + 12 > b.size()) return std::nullopt;
    const std::uint32_t tag = u16(at);
    const std::uint32_t type = u16(at + 2);
    if (tag != 256 && tag != 257) continue;
    std::int64_t value = 0;
    if (type == 3) {
      value = u16(at + 8);
    } else if (type == 4) {
      value = u32(at + 8);
    } else {
      return std::nullopt;
    }
    (tag == 256 ? width : height) = value;
  }
  if (width < 0 || height < 0) return std::nullopt;
  return Size{width, height};
}

// The filter's support radius and weight at distance x.
double support(Filter f) { return f == Filter::bicubic ? 2.0 : 1.0; }
double weight(Filter f, double x) {
  x = std::fabs(x);
  if (f == Filter::bilinear) return x < 1.0 ? 1.0 - x : 0.0;
  constexpr double a = -0.5;
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

struct Taps {
  std::vector<int> first;
  std::vector<std::vector<double>> weights;
};

// For each output position along one axis: the first input index and the normalised weights.
Taps taps(int in, int out, Filter f) {
  Taps t;
  const double scale = static_cast<double>(in) / out;
  const double stretch = std::max(scale, 1.0);
  const double reach = support(f) * stretch;
  for (int i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * scale;
    const int lo = std::max(static_cast<int>(centre - reach + 0.5), 0);
    const int hi = std::min(static_cast<int>(centre + reach + 0.5), in);
    std::vector<double> w;
    double sum = 0;
    for (int x = lo; x < hi; ++x) {
      const double v = weight(f, (x - centre + 0.5) / stretch);
      w.push_back(v);
      sum += v;
    }
    if (sum != 0) {
      for (auto& v : w) v /= sum;
    }
    t.first.push_back(lo);
    t.weights.push_back(std::move(w));
  }
  return t;
}

unsigned char clamp8(double v) { return static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> declared_size(std::string_view b) {
  if (b.size() >= 24 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8) && b.substr(12, 4) == "IHDR") {
    return Size{be32(b, 16), be32(b, 20)};
  }
  if (b.size() >= 4 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8) {
    return jpeg_size(b);
  }
  if (b.size() >= 10 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) {
    return Size{le16(b, 6), le16(b, 8)};
  }
  if (b.size() >= 26 && b.substr(0, 2) == "BM") {
    const auto h = static_cast<std::int32_t>(le32(b, 22));
    return Size{static_cast<std::int32_t>(le32(b, 18)), h < 0 ? -static_cast<std::int64_t>(h) : h};
  }
  if (b.size() >= 8 && (b.substr(0, 4) == std::string_view("II*\0", 4) || b.substr(0, 4) == std::string_view("MM\0*", 4))) {
    return tiff_size(b);
  }
  if (b.size() >= 30 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") {
    const auto chunk = b.substr(12, 4);
    if (chunk == "VP8X") return Size{le24(b, 24) + 1, le24(b, 27) + 1};
    if (chunk == "VP8 ") return Size{le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
    if (chunk == "VP8L" && b.size() >= 25) {
      const std::uint32_t bits = le32(b, 21);
      return Size{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
  }
  return std::nullopt;
}

cv::Mat read_rgb(const std::filesystem::path& path, bool upright) {
  const std::string bytes = base::read_file_or_throw(path);
  // The decoder goes by the bytes, not the name, and would take whatever memory a header claims:
  // only formats whose header this module reads reach it, and only within MAX_PIXELS.
  const auto size = declared_size(bytes);
  if (!size) {
    throw PictureError(fmt::format("The file {} is not a picture that can be read.", path.filename().string()));
  }
  if (size->first <= 0 || size->second <= 0 || size->first * size->second > MAX_PIXELS) {
    throw PictureError(fmt::format("The picture {} is too large to read ({} x {} pixels).", path.filename().string(),
                                   size->first, size->second));
  }
  cv::Mat raw(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
  cv::Mat decoded;
  try {
    decoded = cv::imdecode(raw, cv::IMREAD_COLOR | (upright ? 0 : cv::IMREAD_IGNORE_ORIENTATION));
  } catch (const cv::Exception&) {
    decoded.release();
  }
  if (decoded.empty()) {
    throw PictureError(fmt::format("The file {} is not a picture that can be read.", path.filename().string()));
  }
  if (static_cast<std::int64_t>(decoded.cols) * decoded.rows > MAX_PIXELS) {
    throw PictureError(fmt::format("The picture {} is too large to read ({} x {} pixels).", path.filename().string(),
                                   decoded.cols, decoded.rows));
  }
  cv::Mat rgb;
  cv::cvtColor(decoded, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

cv::Mat resize(const cv::Mat& src, int width, int height, Filter filter) {
  CV_Assert(src.depth() == CV_8U && width > 0 && height > 0 && !src.empty());
  const int channels = src.channels();
  // Horizontal pass into doubles, then vertical into bytes.
  const Taps across = taps(src.cols, width, filter);
  std::vector<double> mid(static_cast<std::size_t>(src.rows) * width * channels);
  for (int y = 0; y < src.rows; ++y) {
    const unsigned char* row = src.ptr<unsigned char>(y);
    for (int x = 0; x < width; ++x) {
      const auto& w = across.weights[x];
      const int first = across.first[x];
      for (int c = 0; c < channels; ++c) {
        double v = 0;
        for (std::size_t k = 0; k < w.size(); ++k) v += w[k] * row[(first + static_cast<int>(k)) * channels + c];
        mid[(static_cast<std::size_t>(y) * width + x) * channels + c] = std::round(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  const Taps down = taps(src.rows, height, filter);
  cv::Mat out(height, width, CV_MAKETYPE(CV_8U, channels));
  for (int y = 0; y < height; ++y) {
    const auto& w = down.weights[y];
    const int first = down.first[y];
    unsigned char* row = out.ptr<unsigned char>(y);
    for (int x = 0; x < width * channels; ++x) {
      double v = 0;
      for (std::size_t k = 0; k < w.size(); ++k) {
        v += w[k] * mid[static_cast<std::size_t>(first + static_cast<int>(k)) * width * channels + x];
      }
      row[x] = clamp8(v);
    }
  }
  return out;
}

namespace {

// Reads a GIF from memory for giflib.
struct GifSource {
  std::string_view data;
  std::size_t at = 0;
};
int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(std::max(n, 0)), src->data.size() - src->at);
  std::memcpy(out, src->data.data() + src->at, take);
  src->at += take;
  return static_cast<int>(take);
}

}  // namespace

cv::Mat gif_first_frame(std::string_view data) {
  GifSource src{data};
  int err = 0;
  GifFileType* gif = DGifOpen(&src, gif_read, &err);
  if (!gif) return {};
  const std::unique_ptr<GifFileType, void (*)(GifFileType*)> hold(gif, [](GifFileType* g) {
    int e = 0;
    DGifCloseFile(g, &e);
  });
  int transparent = -1;
  GifRecordType type;
  while (DGifGetRecordType(gif, &type) == GIF_OK) {
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) != GIF_OK) return {};
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 0x01)) transparent = ext[4];
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) != GIF_OK) return {};
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) break;
    if (DGifGetImageDesc(gif) != GIF_OK) return {};
    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    const int cw = std::max(gif->SWidth, desc.Left + desc.Width);
    const int ch = std::max(gif->SHeight, desc.Top + desc.Height);
    if (!map || desc.Width <= 0 || desc.Height <= 0 ||
        static_cast<std::int64_t>(cw) * ch > core::picture::MAX_PIXELS) {
      return {};
    }
    std::vector<GifPixelType> pixels(static_cast<std::size_t>(desc.Width) * static_cast<std::size_t>(desc.Height));
    std::vector<int> rows;
    if (desc.Interlace) {
      const int offsets[] = {0, 4, 2, 1};
      const int steps[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = offsets[pass]; y < desc.Height; y += steps[pass]) rows.push_back(y);
      }
    } else {
      for (int y = 0; y < desc.Height; ++y) rows.push_back(y);
    }
    for (int y : rows) {
      if (DGifGetLine(gif, pixels.data() + static_cast<std::size_t>(y) * desc.Width, desc.Width) != GIF_OK) return {};
    }
    cv::Mat canvas(ch, cw, CV_8UC3, cv::Scalar(255, 255, 255));
    for (int y = 0; y < desc.Height; ++y) {
      auto* row = canvas.ptr<cv::Vec3b>(desc.Top + y);
      for (int x = 0; x < desc.Width; ++x) {
        const int index = pixels[static_cast<std::size_t>(y) * desc.Width + x];
        if (index == transparent || index >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[index];
        row[desc.Left + x] = cv::Vec3b(c.Blue, c.Green, c.Red);
      }
    }
    return canvas;
  }
  return {};
}


}  // namespace kestrio::core::picture

namespace kestrio::core::picture {

std::string phash(const std::filesystem::path& path) {
  try {
    const cv::Mat rgb = read_rgb(path, false);
    cv::Mat grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    cv::Mat small;
    resize(grey, 32, 32, Filter::bilinear).convertTo(small, CV_64F);
    cv::Mat coeffs;
    cv::dct(small, coeffs);
    std::vector<double> low;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) low.push_back(coeffs.at<double>(y, x));
    std::vector<double> rest(low.begin() + 1, low.end());
    std::nth_element(rest.begin(), rest.begin() + static_cast<long>(rest.size() / 2), rest.end());
    // 63 values: the middle one is the median.
    const double med = rest[rest.size() / 2];
    std::uint64_t bits = 0;
    for (double v : low) bits = (bits << 1) | (v > med ? 1u : 0u);
    return fmt::format("{:016x}", bits);
  } catch (const std::exception&) {
    return "";
  }
}

int hamming(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return 64;
  try {
    const auto x = std::stoull(std::string(a), nullptr, 16);
    const auto y = std::stoull(std::string(b), nullptr, 16);
    return __builtin_popcountll(x ^ y);
  } catch (const std::exception&) {
    return 64;
  }
}

}  // namespace kestrio::core::picture
