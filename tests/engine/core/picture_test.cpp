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

// A small uncompressed grey TIFF whose header claims `side` x `side` pixels but holds few bytes.
std::string claiming_tiff(std::uint32_t side) {
  std::string b("II*\0", 4);
  const auto u16 = [&](std::uint32_t v) { b.push_back(static_cast<char>(v & 0xFF)); b.push_back(static_cast<char>(v >> 8)); };
  const auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
  u32(8);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> tags = {
      {256, side}, {257, side}, {258, 8}, {259, 1}, {262, 1}, {273, 8 + 2 + 12 * 9 + 4}, {277, 1}, {278, side},
      {279, side * side}};
  u16(static_cast<std::uint32_t>(tags.size()));
  for (const auto& [tag, value] : tags) {
    u16(tag);
    u16(4);  // LONG
    u32(1);
    u32(value);
  }
  u32(0);
  return b + std::string(390 * 1024, '\0');
}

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

TEST(Picture, EveryFormatClaimingTooManyPixelsIsRefusedBeforeDecoding) {
  TempDir dir;
  // A TIFF, whose header the engine reads itself.
  EXPECT_EQ(declared_size(claiming_tiff(20000)), std::make_pair(std::int64_t{20000}, std::int64_t{20000}));
  try {
    read_rgb(dir.write("bomb.tif", claiming_tiff(20000)), true);
    FAIL() << "no error";
  } catch (const PictureError& e) {
    EXPECT_STREQ(e.what(), "The picture bomb.tif is too large to read (20000 x 20000 pixels).");
  }
  // A format whose header isn't read here (a PPM under a picture's name) never reaches the
  // decoder, which would take the memory its header claims.
  const std::string ppm = "P6\n20000 20000\n255\n" + std::string(1024, '\0');
  try {
    read_rgb(dir.write("bomb.jpeg", ppm), true);
    FAIL() << "no error";
  } catch (const PictureError& e) {
    EXPECT_STREQ(e.what(), "The file bomb.jpeg is not a picture that can be read.");
  }
  // A small TIFF still reads.
  const cv::Mat m(3, 5, CV_8UC3, cv::Scalar(1, 2, 3));
  EXPECT_EQ(declared_size(encoded(".tiff", m)), std::make_pair(std::int64_t{5}, std::int64_t{3}));
  EXPECT_EQ(read_rgb(dir.write("small.tiff", encoded(".tiff", m)), false).cols, 5);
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
