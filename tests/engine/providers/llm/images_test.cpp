#include "providers/llm/images.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/picture.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::providers::llm::images {
namespace {

std::string encoded(int w, int h, const std::string& ext, int channels = 3, std::vector<int> params = {}) {
  // A smooth gradient: small when compressed, like a real picture rather than noise.
  cv::Mat img(h, w, channels == 4 ? CV_8UC4 : CV_8UC3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto v = cv::Scalar((x * 255) / w, (y * 255) / h, 128, 200);
      if (channels == 4) {
        img.at<cv::Vec4b>(y, x) = cv::Vec4b(v[0], v[1], v[2], v[3]);
      } else {
        img.at<cv::Vec3b>(y, x) = cv::Vec3b(v[0], v[1], v[2]);
      }
    }
  }
  std::vector<unsigned char> out;
  EXPECT_TRUE(cv::imencode(ext, img, out, params));
  return std::string(out.begin(), out.end());
}

cv::Size decoded_size(const std::string& bytes) {
  const cv::Mat raw(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
  const cv::Mat img = cv::imdecode(raw, cv::IMREAD_UNCHANGED);
  return img.size();
}

// A GIF of w x h with one global colour table, written by hand (giflib's encoder is not needed
// for a test picture): every pixel is colour 1, with LZW codes that never grow past 3 bits.
std::string tiny_gif(int w, int h, int frames = 1) {
  std::string g = "GIF89a";
  g += static_cast<char>(w & 0xFF);
  g += static_cast<char>(w >> 8);
  g += static_cast<char>(h & 0xFF);
  g += static_cast<char>(h >> 8);
  g += std::string("\x80\x00\x00", 3);                     // global table of 2 colours
  g += std::string("\x00\x00\x00\xFF\x00\x00", 6);         // black, red
  for (int f = 0; f < frames; ++f) {
    g += std::string("\x2C\x00\x00\x00\x00", 5);
    g += static_cast<char>(w & 0xFF);
    g += static_cast<char>(w >> 8);
    g += static_cast<char>(h & 0xFF);
    g += static_cast<char>(h >> 8);
    g += '\x00';
    g += '\x02';  // minimum code size
    // Codes of 3 bits: a clear code (4) before every pixel keeps the table from growing.
    std::string data;
    unsigned bits = 0;
    int nbits = 0;
    const auto put = [&](unsigned code) {
      bits |= code << nbits;
      nbits += 3;
      while (nbits >= 8) {
        data += static_cast<char>(bits & 0xFF);
        bits >>= 8;
        nbits -= 8;
      }
    };
    for (long i = 0; i < static_cast<long>(w) * h; ++i) {
      put(4);
      put(1);
    }
    put(5);  // end of information
    if (nbits > 0) data += static_cast<char>(bits & 0xFF);
    for (std::size_t at = 0; at < data.size(); at += 255) {
      const std::string block = data.substr(at, 255);
      g += static_cast<char>(block.size());
      g += block;
    }
    g += '\x00';
  }
  g += ';';
  return g;
}

TEST(LlmImages, MediaTypeFromTheFirstBytes) {
  struct Case {
    std::string data;
    std::string type;
  };
  const Case cases[] = {
      {"\x89PNG\r\n", "image/png"},      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {"GIF87a....", "image/gif"},       {"GIF89a....", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"}, {"abc", "image/jpeg"},
      {"", "image/jpeg"},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type(c.data), c.type) << c.data;
}

TEST(LlmImages, SmallPicturesInSentFormatsGoAsTheyAre) {
  testing::TempDir dir;
  const std::string png = encoded(1200, 800, ".png");
  ASSERT_LT(png.size(), KEEP_BYTES);
  EXPECT_EQ(prepared(dir.write("a.png", png)), png);
  EXPECT_EQ(media_type(prepared(dir.write("a.png", png))), "image/png");
  // A side of exactly MAX_SIDE still passes.
  const std::string jpg = encoded(1568, 1000, ".jpg", 3, {cv::IMWRITE_JPEG_QUALITY, 50});
  EXPECT_EQ(prepared(dir.write("b.jpg", jpg)), jpg);
  // A text file named like a picture and an empty file are sent unchanged.
  EXPECT_EQ(prepared(dir.write("c.png", "not a picture")), "not a picture");
  EXPECT_EQ(prepared(dir.write("d.jpg", "")), "");
}

TEST(LlmImages, LargePicturesAreShrunkToJpeg) {
  testing::TempDir dir;
  struct Case {
    int w, h;
    std::string ext;
    int channels;
    cv::Size expected;
  };
  const Case cases[] = {
      {1600, 900, ".png", 3, {1568, 882}},
      {1569, 1000, ".png", 3, {1568, 999}},
      {4000, 6000, ".jpg", 3, {1045, 1568}},
      {3300, 3200, ".jpg", 3, {1568, 1520}},  // decoded at half size first
      {2000, 1000, ".png", 4, {1568, 784}},   // transparency dropped
      {300, 200, ".bmp", 3, {300, 200}},      // not a sent format: re-encoded, not enlarged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::string out = prepared(dir.write("p" + c.ext, encoded(c.w, c.h, c.ext, c.channels)));
    EXPECT_EQ(out.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(media_type(out), "image/jpeg");
    EXPECT_EQ(decoded_size(out), c.expected);
    const cv::Mat img = cv::imdecode(cv::Mat(1, static_cast<int>(out.size()), CV_8UC1, const_cast<char*>(out.data())),
                                     cv::IMREAD_UNCHANGED);
    EXPECT_EQ(img.channels(), 3);
  }
}

TEST(LlmImages, AFileOverTheByteLimitIsReencodedAtItsSize) {
  testing::TempDir dir;
  std::string big = encoded(1568, 1000, ".jpg", 3, {cv::IMWRITE_JPEG_QUALITY, 90});
  ASSERT_LT(big.size(), KEEP_BYTES);
  big += std::string(KEEP_BYTES + 1 - big.size(), '\0');  // one byte over, as trailing padding
  const std::string out = prepared(dir.write("big.jpg", big));
  EXPECT_NE(out, big);
  EXPECT_EQ(decoded_size(out), cv::Size(1568, 1000));
}

TEST(LlmImages, AGifBecomesAJpegOfItsFirstFrame) {
  testing::TempDir dir;
  const std::string out = prepared(dir.write("a.gif", tiny_gif(30, 20, 3)));
  ASSERT_EQ(media_type(out), "image/jpeg");
  const cv::Mat img = cv::imdecode(cv::Mat(1, static_cast<int>(out.size()), CV_8UC1, const_cast<char*>(out.data())),
                                   cv::IMREAD_COLOR);
  ASSERT_EQ(img.size(), cv::Size(30, 20));
  const cv::Vec3b px = img.at<cv::Vec3b>(10, 15);  // red, as BGR
  EXPECT_GT(px[2], 200);
  EXPECT_LT(px[0], 60);
}

TEST(LlmImages, UnreadableAndOversizedPicturesAreRefusedWithASentence) {
  testing::TempDir dir;
  try {
    prepared(dir / "missing.png");
    FAIL();
  } catch (const core::picture::PictureError& e) {
    EXPECT_STREQ(e.what(), "Kestrio can't read the picture missing.png. Check that the file is still there.");
  }
  // A PNG header claiming 20000 x 20000 pixels is refused before anything is decoded.
  std::string png = encoded(10, 10, ".png");
  const char side[4] = {0, 0, 0x4E, 0x20};
  png.replace(16, 4, side, 4);
  png.replace(20, 4, side, 4);
  try {
    prepared(dir.write("huge.png", png));
    FAIL();
  } catch (const core::picture::PictureError& e) {
    EXPECT_STREQ(e.what(), "The picture huge.png has too many pixels to send to the AI. Use a smaller picture.");
  }
}

}  // namespace
}  // namespace kestrio::providers::llm::images
