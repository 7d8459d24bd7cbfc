#include "core/picture.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kestrio::core::picture {
namespace {

using testing::TempDir;

std::string encoded(const std::string& ext, const cv::Mat& bgr) {
  std::vector<unsigned char> bytes;
  cv::imencode(ext, bgr, bytes);
  return std::string(bytes.begin(), bytes.end());
}

TEST(Picture, HeadersDeclareTheirSize) {
  const cv::Mat m(30, 40, CV_8UC3, cv::Scalar(1, 2, 3));
  for (const char* ext : {".png", ".jpg", ".bmp", ".webp"}) {
    SCOPED_TRACE(ext);
    auto size = declared_size(encoded(ext, m));
    ASSERT_TRUE(size);
    EXPECT_EQ(size->first, 40);
    EXPECT_EQ(size->second, 30);
  }
  EXPECT_FALSE(declared_size("not a picture"));
}

TEST(Picture, HugeDeclaredSizeIsRefusedBeforeDecoding) {
  TempDir dir;
  std::string png = encoded(".png", cv::Mat(2, 2, CV_8UC3, cv::Scalar(0)));
  // Claim 100000 x 100000 pixels in the header (the checksum no longer matches, which a decoder
  // would only find once it had started).
  const std::string huge("\x00\x01\x86\xa0", 4);
  png.replace(16, 4, huge.data(), 4);
  png.replace(20, 4, huge.data(), 4);
  const auto bomb = dir.write("bomb.png", png);
  try {
    read_rgb(bomb, true);
    FAIL() << "no error";
  } catch (const PictureError& e) {
    EXPECT_STREQ(e.what(), "The picture bomb.png is too large to read (100000 x 100000 pixels).");
  }
  EXPECT_THROW(read_rgb(dir.write("text.png", "hello"), true), PictureError);
}

TEST(Picture, ReadGivesRgbWithoutAlpha) {
  TempDir dir;
  cv::Mat bgra(4, 4, CV_8UC4, cv::Scalar(10, 20, 30, 0));
  const auto p = dir / "a.png";
  cv::imwrite(p.string(), bgra);
  cv::Mat rgb = read_rgb(p, false);
  ASSERT_EQ(rgb.type(), CV_8UC3);
  EXPECT_EQ(rgb.at<cv::Vec3b>(0, 0), cv::Vec3b(30, 20, 10));
}

TEST(Picture, ShrinkingIsAntialiased) {
  // One-pixel stripes of black and white shrunk by 4 average to grey; a plain picture stays plain.
  cv::Mat stripes(8, 64, CV_8UC1);
  for (int x = 0; x < 64; ++x) stripes.col(x).setTo(x % 2 ? 255 : 0);
  for (auto f : {Filter::bilinear, Filter::bicubic}) {
    cv::Mat small = resize(stripes, 16, 8, f);
    ASSERT_EQ(small.cols, 16);
    for (int x = 2; x < 14; ++x) EXPECT_NEAR(small.at<unsigned char>(4, x), 128, 3);
    cv::Mat plain(5, 7, CV_8UC3, cv::Scalar(9, 99, 199));
    cv::Mat big = resize(plain, 13, 11, f);
    EXPECT_EQ(cv::countNonZero(big.reshape(1) != cv::Mat(11, 13, CV_8UC3, cv::Scalar(9, 99, 199)).reshape(1)), 0);
  }
}

}  // namespace
}  // namespace kestrio::core::picture
