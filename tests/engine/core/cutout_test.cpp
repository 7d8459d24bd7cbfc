#include "core/cutout.hpp"

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/hashing.hpp"
#include "core/memguard.hpp"
#include "core/models.hpp"
#include "engine/core/stand_ins.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_models.hpp"

namespace kestrio::core::cutout {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A photo on black with a white block of `bw` x `bh` in its middle (none when 0).
fs::path photo(const TempDir& dir, const std::string& name, int w, int h, int bw, int bh) {
  cv::Mat bgr(h, w, CV_8UC3, cv::Scalar(0, 0, 0));
  if (bw > 0) bgr(cv::Rect((w - bw) / 2, (h - bh) / 2, bw, bh)).setTo(cv::Scalar(255, 255, 255));
  // Colour under the transparent part must survive: tint the background a little.
  bgr.forEach<cv::Vec3b>([](cv::Vec3b& px, const int*) {
    if (px[0] == 0) px = cv::Vec3b(0, 0, 20);
  });
  const fs::path p = dir / name;
  cv::imwrite(p.string(), bgr);
  return p;
}

class Cutout : public ::testing::Test {
 protected:
  void TearDown() override {
    detail::unload();
    models::detail::replace_records({});
  }
  TempDir data_;
  TempDir photos_{"kestrio-photos"};
  ScopedEnv env_{"PRAMBLE_DATA", data_.path().string()};
  // Room for the model whatever this machine has (the share is not clamped).
  ScopedEnv memory_{"PRAMBLE_MEMORY_AVAILABLE", "1000"};
};

TEST_F(Cutout, CentredBrightBlockIsCutOutWithAlpha) {
  testing_models::install_stand_ins({"birefnet-lite"});
  ASSERT_TRUE(available());
  const auto p = photo(photos_, "block.png", 400, 300, 160, 120);
  const fs::path out = cut(p, false);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out, cache_dir() / (key(p) + ".png"));
  cv::Mat rgba = cv::imread(out.string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(rgba.channels(), 4);
  // Cropped to the block plus a margin of 2% of 400 = 8 pixels (edges soften a pixel or two).
  EXPECT_NEAR(rgba.cols, 160 + 16, 4);
  EXPECT_NEAR(rgba.rows, 120 + 16, 4);
  const auto centre = rgba.at<cv::Vec4b>(rgba.rows / 2, rgba.cols / 2);
  EXPECT_GT(centre[3], 230);
  const auto corner = rgba.at<cv::Vec4b>(0, 0);
  EXPECT_LT(corner[3], 25);
  EXPECT_EQ(corner[2], 20);  // the photo's colour is kept under transparent pixels
  EXPECT_EQ(why_not(p), "");

  // A copy under another name finds the cached entry even without the model.
  fs::copy_file(p, photos_ / "copy.png");
  models::detail::replace_records({});
  detail::unload();
  ASSERT_FALSE(available());
  EXPECT_EQ(cut(photos_ / "copy.png", false), out);
  EXPECT_TRUE(subject_mask(photos_ / "copy.png").empty());  // masks need the model installed
}

TEST_F(Cutout, AnAnswerOfTheWrongSizeIsRefusedNotCopied) {
  const auto session = std::make_shared<Ort::Session>(ort_env(), testing::stand_in_models().cutout_wrong_size.c_str(),
                                                      lean_options());
  const cv::Mat rgb(64, 64, CV_8UC3, cv::Scalar(200, 200, 200));
  try {
    mask(rgb, session);
    FAIL() << "no error";
  } catch (const base::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "The cut-out model answered 262144 values instead of 1024 x 1024.");
  }
}

TEST_F(Cutout, NearEmptyPhotoIsRejectedAndRemembered) {
  testing_models::install_stand_ins({"birefnet-lite"});
  const auto p = photo(photos_, "dark.png", 320, 240, 0, 0);
  EXPECT_TRUE(cut(p).empty());
  const fs::path none = cache_dir() / (key(p) + ".none");
  ASSERT_TRUE(fs::exists(none));
  EXPECT_EQ(testing::read_file(none), "no clear subject (only 0% of the photo)");
  EXPECT_EQ(why_not(p), "no clear subject (only 0% of the photo)");
  // Rejected is final: no model is loaded for it again.
  detail::unload();
  EXPECT_TRUE(cut(p).empty());
  EXPECT_TRUE(subject_mask(p).empty());
  EXPECT_EQ(detail::last_used(), 0.0);
}

TEST_F(Cutout, SubjectMaskHasThePhotosSize) {
  testing_models::install_stand_ins({"birefnet-lite"});
  const auto p = photo(photos_, "wide.png", 300, 100, 100, 60);
  cv::Mat m = subject_mask(p);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.type(), CV_8UC1);
  EXPECT_EQ(m.cols, 300);
  EXPECT_EQ(m.rows, 100);
  EXPECT_GT(m.at<unsigned char>(50, 150), 230);
  EXPECT_LT(m.at<unsigned char>(5, 5), 26);
  EXPECT_TRUE(fs::exists(cache_dir() / (key(p) + ".mask.png")));
  EXPECT_EQ(cv::countNonZero(subject_mask(p) != m), 0);  // served from the cache
}

TEST_F(Cutout, PathsThatAreNoFileGiveNothing) {
  testing_models::install_stand_ins({"birefnet-lite"});
  EXPECT_TRUE(cut(photos_.path()).empty());
  EXPECT_TRUE(cut(photos_ / "missing.png").empty());
  EXPECT_TRUE(subject_mask(photos_ / "missing.png").empty());
  EXPECT_EQ(why_not(photos_ / "missing.png"), "");
  EXPECT_TRUE(fs::is_empty(cache_dir()));
}

TEST_F(Cutout, ModelNeedsRoomAndMayNotDownload) {
  // Not installed and no download allowed: nothing, and no request anywhere.
  EXPECT_EQ(detail::model(false), nullptr);
  testing_models::install_stand_ins({"birefnet-lite"});
  {
    ScopedEnv low("PRAMBLE_MEMORY_AVAILABLE", "0.0001");
    EXPECT_EQ(detail::model(), nullptr);
  }
  auto first = detail::model(false);
  ASSERT_NE(first, nullptr);
  {
    // Loaded: handed out whatever the memory.
    ScopedEnv low("PRAMBLE_MEMORY_AVAILABLE", "0.0001");
    EXPECT_EQ(detail::model(false), first);
  }
  EXPECT_GT(detail::last_used(), 0.0);
  auto names = memguard::detail::registered();
  EXPECT_EQ(std::count(names.begin(), names.end(), "cut-out model"), 1);
  detail::unload();
  EXPECT_EQ(detail::last_used(), 0.0);
  auto second = detail::model(false);
  EXPECT_NE(second, first);  // a new session; the first stays usable by whoever holds it
  names = memguard::detail::registered();
  EXPECT_EQ(std::count(names.begin(), names.end(), "cut-out model"), 1);
}

TEST_F(Cutout, TwoThreadsShareOneSession) {
  testing_models::install_stand_ins({"birefnet-lite"});
  SessionPtr a, b;
  std::thread t1([&] { a = detail::model(); });
  std::thread t2([&] { b = detail::model(); });
  t1.join();
  t2.join();
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(a, b);
}

TEST_F(Cutout, JudgeNamesWhyAPhotoHasNoClearSubject) {
  const int w = 100, h = 100;
  auto map = [&](auto fill) {
    cv::Mat p(h, w, CV_32FC1, cv::Scalar(0));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) p.at<float>(y, x) = fill(x, y);
    return p;
  };
  struct Case {
    const char* name;
    cv::Mat p;
    Judgement expected;
  };
  const Case cases[] = {
      {"2.4% at 1", map([](int x, int y) { return y * 100 + x < 240 ? 1.0f : 0.0f; }),
       {false, "no clear subject (only 2% of the photo)"}},
      {"95% at 1", map([](int x, int y) { return y * 100 + x < 9500 ? 1.0f : 0.0f; }),
       {false, "the subject fills the photo (95%), nothing to lift off"}},
      {"exactly 3%", map([](int, int y) { return y < 3 ? 1.0f : 0.0f; }), {true, ""}},
      {"unsure ring", map([](int, int y) { return y < 30 ? 1.0f : (y < 60 ? 0.6f : 0.0f); }),
       {false, "the edge is unsure (50% certain)"}},
      {"two corner blocks", map([](int x, int y) { return (x < 10 && y < 100 ? 1.0f : 0.0f) + (x >= 90 ? 1.0f : 0.0f); }),
       {false, "no single solid subject (it fills 20% of its box)"}},
      {"centred quarter", map([](int x, int y) { return x >= 25 && x < 75 && y >= 25 && y < 75 ? 1.0f : 0.0f; }),
       {true, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Judgement j = judge(c.p);
    EXPECT_EQ(j.ok, c.expected.ok);
    EXPECT_EQ(j.reason, c.expected.reason);
  }
}

TEST_F(Cutout, KeyFollowsTheBytesNotTheName) {
  const auto a = photos_.write("a/one.jpg", "same bytes");
  const auto b = photos_.write("b/two.png", "same bytes");
  const auto c = photos_.write("c.png", "same bytez");
  const auto empty = photos_.write("empty", "");
  EXPECT_EQ(key(a), key(b));
  EXPECT_NE(key(a), key(c));
  EXPECT_EQ(key(a).size(), 24u);
  EXPECT_EQ(key(empty), base::sha256_hex("birefnet-lite").substr(0, 24));
  EXPECT_ANY_THROW(key(photos_ / "missing"));
}

TEST_F(Cutout, CacheFolderIsMadeOnFirstUse) {
  EXPECT_EQ(cache_dir(), data_.path() / "cache" / "cutouts");
  EXPECT_TRUE(fs::is_directory(cache_dir()));
}

}  // namespace
}  // namespace kestrio::core::cutout
