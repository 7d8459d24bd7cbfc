#include "durvex/shot_looks.hpp"

#include "base/regex.hpp"
#include "base/text.hpp"
#include "core/picture.hpp"
#include "durvex/build_settings.hpp"
#include "durvex/shot_record.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>
#include <unordered_map>

namespace kestrio::durvex::build {

namespace {

constexpr std::size_t THUMBS = 512;
constexpr int THUMB_W = 96;
constexpr std::array<double, 7> SCALES = {0.7, 0.8, 0.9, 1.0, 1.12, 1.25, 1.4};

int round_even(double v) { return static_cast<int>(base::round_half_even(v)); }

bool plain(const std::string& w) {
  return std::find(PLAIN_TAGS.begin(), PLAIN_TAGS.end(), w) != PLAIN_TAGS.end();
}

// The least-recently-used thumbnail cache, shared by every build of the process.
struct ThumbCache {
  std::mutex lock;
  std::list<std::pair<std::string, std::shared_ptr<const cv::Mat>>> order;  // most recent first
  std::unordered_map<std::string, decltype(order)::iterator> at;
};
ThumbCache& thumbs() {
  static ThumbCache cache;
  return cache;
}

cv::Mat make_thumb(const std::string& path) {
  const cv::Mat rgb = core::picture::read_rgb(path, false);
  cv::Mat grey;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  const double h = static_cast<double>(static_cast<long long>(THUMB_W) * grey.rows) / grey.cols;
  return core::picture::resize(grey, THUMB_W, std::max(8, round_even(h)), core::picture::Filter::bilinear);
}

// The best correlation of the middle of `x` found anywhere inside `y`, stopping at SAME_PHOTO.
bool middle_found(const cv::Mat& x, const cv::Mat& y) {
  const int w = x.cols;
  const int h = x.rows;
  const cv::Mat mid = x(cv::Range(round_even(0.2 * h), round_even(0.8 * h)), cv::Range(round_even(0.2 * w), round_even(0.8 * w)));
  cv::Mat big;
  y.convertTo(big, CV_64F);
  cv::Mat sum, sq;
  cv::integral(big, sum, sq, CV_64F, CV_64F);
  for (double s : SCALES) {
    const int tw = std::max(6, round_even(s * mid.cols));
    const int th = std::max(6, round_even(s * mid.rows));
    if (th > big.rows || tw > big.cols) continue;
    cv::Mat t;
    core::picture::resize(mid.clone(), tw, th, core::picture::Filter::bicubic).convertTo(t, CV_64F);
    cv::Scalar mean, dev;
    cv::meanStdDev(t, mean, dev);
    if (dev[0] < 4.0) continue;
    t -= mean[0];
    const double t_norm = std::sqrt(t.dot(t));
    const double n = static_cast<double>(tw) * th;
    cv::Mat big32, t32, num;
    big.convertTo(big32, CV_32F);
    t.convertTo(t32, CV_32F);
    cv::matchTemplate(big32, t32, num, cv::TM_CCORR);
    for (int i = 0; i < num.rows; ++i) {
      for (int j = 0; j < num.cols; ++j) {
        const double ws = sum.at<double>(i + th, j + tw) - sum.at<double>(i, j + tw) - sum.at<double>(i + th, j) +
                          sum.at<double>(i, j);
        const double wq = sq.at<double>(i + th, j + tw) - sq.at<double>(i, j + tw) - sq.at<double>(i + th, j) +
                          sq.at<double>(i, j);
        const double var = std::max(0.0, wq - ws * ws / n);
        const double score = static_cast<double>(num.at<float>(i, j)) / (std::sqrt(var) * t_norm + 0.000001);
        if (score >= SAME_PHOTO) return true;
      }
    }
  }
  return false;
}

}  // namespace

std::string stem(const std::string& w) {
  const std::string word = base::to_lower(base::strip(w));
  if (base::code_points(word) > 4) {
    for (const std::string_view end : {"ing", "es", "s", "e"}) {
      if (word.size() >= end.size() && word.compare(word.size() - end.size(), end.size(), end) == 0)
        return word.substr(0, word.size() - end.size());
    }
  }
  return word;
}

std::set<std::string> motif(const Json& c) {
  static const base::Regex non_word{R"([^\w]+)"};
  const std::string title = text_of(c, "title");
  std::vector<std::string> pieces = title.find(',') != std::string::npos ? base::split(title, ",") : non_word.split(title);
  std::set<std::string> out;
  int kept = 0;
  for (const auto& piece : pieces) {
    if (base::strip(piece).empty()) continue;
    if (++kept > 6) break;
    const std::string word = base::to_lower(base::strip(piece));
    if (plain(word)) continue;
    const std::string s = stem(word);
    if (base::code_points(s) > 2) out.insert(s);
  }
  return out;
}

std::shared_ptr<const cv::Mat> thumb(const std::string& path) {
  auto& cache = thumbs();
  {
    std::lock_guard<std::mutex> hold(cache.lock);
    if (auto it = cache.at.find(path); it != cache.at.end()) {
      cache.order.splice(cache.order.begin(), cache.order, it->second);
      return it->second->second;
    }
  }
  auto made = std::make_shared<const cv::Mat>(make_thumb(path));
  std::lock_guard<std::mutex> hold(cache.lock);
  if (auto it = cache.at.find(path); it != cache.at.end()) return it->second->second;
  cache.order.emplace_front(path, made);
  cache.at[path] = cache.order.begin();
  if (cache.order.size() > THUMBS) {
    cache.at.erase(cache.order.back().first);
    cache.order.pop_back();
  }
  return made;
}

bool same_photo(const std::string& a, const std::string& b) {
  try {
    if (a.empty() || b.empty()) return false;
    const auto ta = thumb(a);
    const auto tb = thumb(b);
    return middle_found(*ta, *tb) || middle_found(*tb, *ta);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kestrio::durvex::build
