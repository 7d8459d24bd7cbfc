#include "render/photomove.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <system_error>
#include <vector>

#include "base/json_text.hpp"
#include "base/process.hpp"
#include "core/cutout.hpp"
#include "core/media_tools.hpp"
#include "core/picture.hpp"
#include "render/segments.hpp"

namespace kestrio::render::photomove {

namespace fs = std::filesystem;

namespace {

double progress(const Motion& m, double prog) { return m.ease ? ease(prog) : std::clamp(prog, 0.0, 1.0); }

int nearest(double v) { return static_cast<int>(base::round_half_even(v)); }

// A Gaussian blur whose standard deviation is `sigma` pixels.
cv::Mat blurred(const cv::Mat& im, int sigma) {
  cv::Mat out;
  cv::GaussianBlur(im, out, cv::Size(), sigma, sigma, cv::BORDER_REFLECT);
  return out;
}

// The region `b` of `im` resampled (bicubic) to exactly w x h; fractions of a pixel count.
void crop_to(const cv::Mat& im, const Box& b, int w, int h, cv::Mat& out) {
  const double sx = w / (b[2] - b[0]);
  const double sy = h / (b[3] - b[1]);
  const cv::Matx23d to(sx, 0, -b[0] * sx + 0.5 * sx - 0.5, 0, sy, -b[1] * sy + 0.5 * sy - 0.5);
  cv::warpAffine(im, out, to, cv::Size(w, h), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
}

}  // namespace

double ease(double p) {
  const double x = std::clamp(p, 0.0, 1.0);
  return x * x * (3 - 2 * x);
}

double depth(const Motion& m) {
  const double size =
      std::fabs(m.end_zoom - m.start_zoom) + std::fabs(m.end_x - m.start_x) + std::fabs(m.end_y - m.start_y);
  return std::min(DEPTH_MAX, base::round_half_even(DEPTH_MIN + 0.3 * size, 4));
}

Box box(const Motion& m, double prog, int w, int h) {
  const double e = progress(m, prog);
  const double zoom = m.start_zoom + (m.end_zoom - m.start_zoom) * e;
  const double cx = m.start_x + (m.end_x - m.start_x) * e;
  const double cy = m.start_y + (m.end_y - m.start_y) * e;
  const double cw = w / zoom, ch = h / zoom;
  const double x0 = std::min(std::max(cx * w - cw / 2, 0.0), w - cw);
  const double y0 = std::min(std::max(cy * h - ch / 2, 0.0), h - ch);
  return {x0, y0, x0 + cw, y0 + ch};
}

Box subject_box(const Motion& m, double prog, const Box& back, std::pair<double, double> centre,
                std::pair<double, double> half) {
  const double e = progress(m, prog);
  const double d = depth(m);
  const double grow = m.end_zoom >= m.start_zoom ? 1 + d * e : 1 + d * (1 - e);
  const auto [cx, cy] = centre;
  const double nx0 = cx - (cx - back[0]) / grow;
  const double ny0 = cy - (cy - back[1]) / grow;
  const double bw = (back[2] - back[0]) / grow, bh = (back[3] - back[1]) / grow;
  const double room = (grow - 1) * DRIFT / grow;
  const auto sign = [](double a, double b) { return b > a ? 1.0 : (b < a ? -1.0 : 0.0); };
  const double dx = sign(m.start_x, m.end_x) * half.first * room * e;
  const double dy = sign(m.start_y, m.end_y) * half.second * room * e;
  return {nx0 + dx, ny0 + dy, nx0 + dx + bw, ny0 + dy + bh};
}

cv::Mat cover(const cv::Mat& im, int w, int h) {
  const double s = std::max(static_cast<double>(w) / im.cols, static_cast<double>(h) / im.rows);
  const int nw = std::max(w, nearest(im.cols * s));
  const int nh = std::max(h, nearest(im.rows * s));
  cv::Mat scaled;
  cv::resize(im, scaled, cv::Size(nw, nh), 0, 0, cv::INTER_LANCZOS4);
  return scaled(cv::Rect((nw - w) / 2, (nh - h) / 2, w, h)).clone();
}

std::optional<Layers> layers(const std::string& src, int w, int h) {
  cv::Mat mask;
  try {
    mask = core::cutout::subject_mask(src);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (mask.empty()) return std::nullopt;
  if (mask.channels() != 1) cv::cvtColor(mask, mask, mask.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
  if (mask.depth() != CV_8U) mask.convertTo(mask, CV_8U);

  // The grid as stored, like the mask (which has the photo's own size).
  const cv::Mat still = cover(core::picture::read_rgb(segments::opaque(src), false), w, h);
  const cv::Mat m = cover(mask, w, h);
  const cv::Mat soft = blurred(m, std::max(1, w / 700));
  cv::Mat grown;
  cv::dilate(m, grown, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(9, 9)));
  grown = blurred(grown, std::max(2, w / 110));
  const cv::Mat hazy = blurred(still, std::max(6, w / 40));

  Layers out;
  out.filled = cv::Mat(h, w, CV_8UC3);
  out.fg = cv::Mat(h, w, CV_8UC4);
  for (int y = 0; y < h; ++y) {
    const auto* s = still.ptr<cv::Vec3b>(y);
    const auto* b = hazy.ptr<cv::Vec3b>(y);
    const auto* g = grown.ptr<uchar>(y);
    const auto* a = soft.ptr<uchar>(y);
    auto* f = out.filled.ptr<cv::Vec3b>(y);
    auto* o = out.fg.ptr<cv::Vec4b>(y);
    for (int x = 0; x < w; ++x) {
      for (int ch = 0; ch < 3; ++ch) {
        f[x][ch] = static_cast<uchar>((b[x][ch] * g[x] + s[x][ch] * (255 - g[x]) + 127) / 255);
        o[x][ch] = s[x][ch];
      }
      o[x][3] = a[x];
    }
  }
  cv::Mat solid;
  cv::threshold(m, solid, 127, 255, cv::THRESH_BINARY);
  std::vector<cv::Point> on;
  cv::findNonZero(solid, on);
  if (on.empty()) return std::nullopt;
  const cv::Rect r = cv::boundingRect(on);
  const double left = r.x, top = r.y, right = r.x + r.width, bottom = r.y + r.height;
  out.centre = {(left + right) / 2, (top + bottom) / 2};
  out.half = {(right - left) / 2, (bottom - top) / 2};
  return out;
}

bool can_move(const VideoItem& item) {
  return item.kind == "image" && item.motion.type == "kenburns" && item.motion.depth && item.fit == "cover";
}

std::optional<fs::path> render(const VideoItem& item, const Canvas& c, const std::string& src, const fs::path& out,
                               int frames, const ffrun::RunOptions& run) {
  if (!can_move(item) || src.empty()) return std::nullopt;
  const Motion& m = item.motion;
  const double deepest = std::max(m.start_zoom, m.end_zoom) * (1 + depth(m));
  const cv::Mat photo = core::picture::read_rgb(src, false);
  const double room = std::max(
      1.0, std::min(static_cast<double>(photo.cols) / c.width, static_cast<double>(photo.rows) / c.height));
  const double k = std::min(OVERSIZE_MAX, std::max(1.0, std::min(deepest, room)));
  const int w = nearest(c.width * k), h = nearest(c.height * k);
  const std::optional<Layers> got = layers(src, w, h);
  if (!got) return std::nullopt;

  // The subject's colour is premultiplied by its alpha once, so that resampling never bleeds the
  // hidden background's colour into the subject's soft edge.
  cv::Mat fg_pm(h, w, CV_8UC4);
  got->fg.forEach<cv::Vec4b>([&](const cv::Vec4b& px, const int* at) {
    auto& o = fg_pm.at<cv::Vec4b>(at[0], at[1]);
    for (int ch = 0; ch < 3; ++ch) o[ch] = static_cast<uchar>((px[ch] * px[3] + 127) / 255);
    o[3] = px[3];
  });

  const fs::path part = ffrun::part_path(out);
  std::vector<std::string> argv = {core::media_tools::ffmpeg(), "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt",
                                   "rgb24", "-s", fmt::format("{}x{}", c.width, c.height), "-r",
                                   std::to_string(c.fps), "-i", "-", "-vf", "setsar=1,format=yuv420p"};
  for (const auto& a : segments::intermediate()) argv.push_back(a);
  for (const auto& a : {std::string("-frames:v"), std::to_string(frames), std::string("-r"), std::to_string(c.fps),
                        part.string()})
    argv.push_back(a);

  base::ProcessOptions options;
  options.cancel = run.cancel;
  cv::Mat frame, subject;
  int i = 0;
  options.stdin_feed = [&](std::string& next) {
    if (i >= frames) return false;
    if (run.cancel.cancelled()) throw base::Cancelled("Cancelled.");
    const double p = static_cast<double>(i) / std::max(1, frames - 1);
    const Box bx = box(m, p, w, h);
    crop_to(got->filled, bx, c.width, c.height, frame);
    crop_to(fg_pm, subject_box(m, p, bx, got->centre, got->half), c.width, c.height, subject);
    next.resize(static_cast<std::size_t>(c.width) * c.height * 3);
    auto* o = reinterpret_cast<uchar*>(next.data());
    for (int y = 0; y < c.height; ++y) {
      const auto* f = frame.ptr<cv::Vec3b>(y);
      const auto* s = subject.ptr<cv::Vec4b>(y);
      for (int x = 0; x < c.width; ++x, o += 3) {
        const int keep = 255 - s[x][3];
        for (int ch = 0; ch < 3; ++ch) o[ch] = static_cast<uchar>(std::min(255, s[x][ch] + (f[x][ch] * keep + 127) / 255));
      }
    }
    if (run.on_progress && i % 15 == 0) run.on_progress(static_cast<double>(i) / frames);
    ++i;
    return true;
  };
  try {
    const base::ProcessResult r = base::run_process(argv, options);
    if (r.exit_code != 0) {
      const std::string& err = r.err;
      throw base::RuntimeError("encoding the moving photo failed: " +
                               (err.size() > 400 ? err.substr(err.size() - 400) : err));
    }
  } catch (...) {
    std::error_code ec;
    fs::remove(part, ec);
    throw;
  }
  ffrun::finish(part, out);
  if (run.on_progress) run.on_progress(1.0);
  return out;
}

}  // namespace kestrio::render::photomove
