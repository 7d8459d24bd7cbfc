#include "providers/llm/images.hpp"

#include "core/picture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace kestrio::providers::llm::images {

namespace {

bool starts(std::string_view d, std::size_t at, std::string_view what) {
  return d.size() >= at + what.size() && d.substr(at, what.size()) == what;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  if (!in || std::filesystem::is_directory(path, ec)) {
    throw core::picture::PictureError("Kestrio can't read the picture " + path.filename().string() +
                                      ". Check that the file is still there.");
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    throw core::picture::PictureError("Kestrio can't read the picture " + path.filename().string() +
                                      ". Check that the file is still there.");
  }
  return data;
}

}  // namespace

std::string media_type(std::string_view data) {
  if (starts(data, 0, "\x89PNG")) return "image/png";
  if (starts(data, 8, "WEBP")) return "image/webp";
  if (starts(data, 0, "GIF8")) return "image/gif";
  return "image/jpeg";
}

std::string prepared(const std::filesystem::path& path) {
  std::string data = read_all(path);
  // Only pictures whose header declares their size are opened; anything else goes as it is and
  // the vendor judges it.
  const auto size = core::picture::declared_size(data);
  if (!size || size->first <= 0 || size->second <= 0) return data;
  const auto [w, h] = *size;
  if (w * h > core::picture::MAX_PIXELS) {
    throw core::picture::PictureError("The picture " + path.filename().string() +
                                      " has too many pixels to send to the AI. Use a smaller picture.");
  }
  const bool jpeg = starts(data, 0, "\xFF\xD8");
  const bool gif = starts(data, 0, "GIF8");
  const bool as_is_format = jpeg || starts(data, 0, "\x89PNG") || (starts(data, 0, "RIFF") && starts(data, 8, "WEBP"));
  if (std::max(w, h) <= MAX_SIDE && data.size() <= KEEP_BYTES && as_is_format) return data;
  try {
    cv::Mat img;
    if (gif) {
      img = core::picture::gif_first_frame(data);
    } else {
      int flags = cv::IMREAD_COLOR;
      if (jpeg) {
        // The decoder scales a JPEG down while decoding: the largest factor that keeps both sides
        // at least MAX_SIDE.
        for (const auto& [factor, flag] : {std::pair{8, cv::IMREAD_REDUCED_COLOR_8}, std::pair{4, cv::IMREAD_REDUCED_COLOR_4},
                                           std::pair{2, cv::IMREAD_REDUCED_COLOR_2}}) {
          if (w >= MAX_SIDE * factor && h >= MAX_SIDE * factor) {
            flags = flag;
            break;
          }
        }
      }
      const cv::Mat raw(1, static_cast<int>(data.size()), CV_8UC1, data.data());
      img = cv::imdecode(raw, flags);
    }
    if (img.empty()) return data;
    const int long_side = std::max(img.cols, img.rows);
    if (long_side > MAX_SIDE) {
      const double scale = static_cast<double>(MAX_SIDE) / long_side;
      int nw = MAX_SIDE;
      int nh = MAX_SIDE;
      if (img.cols >= img.rows) {
        nh = std::max(1, static_cast<int>(std::lround(img.rows * scale)));
      } else {
        nw = std::max(1, static_cast<int>(std::lround(img.cols * scale)));
      }
      cv::Mat small;
      cv::resize(img, small, cv::Size(nw, nh), 0, 0, cv::INTER_AREA);
      img = small;
    }
    std::vector<unsigned char> out;
    if (!cv::imencode(".jpg", img, out, {cv::IMWRITE_JPEG_QUALITY, 85})) return data;
    return std::string(out.begin(), out.end());
  } catch (const std::exception&) {
    // A damaged picture, or one the decoder chokes on: the vendor judges the bytes as they are.
    return data;
  }
}

}  // namespace kestrio::providers::llm::images
