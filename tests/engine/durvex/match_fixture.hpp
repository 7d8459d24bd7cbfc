#pragma once
// What the footage matcher tests share: the footage sources' fake service over HTTPS (test CA),
// the stand-in CLIP model installed in the test's data folder, a project folder, and pictures of
// one colour each (the stand-in model places a picture by its average colour, and the words "red",
// "green" and "blue" of a text on the same axes).
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clip.hpp"
#include "core/models.hpp"
#include "durvex/match_search.hpp"
#include "engine/core/stand_ins.hpp"
#include "engine/providers/stock_footage/fixture.hpp"

namespace kestrio::durvex::matcher {

using providers::stock_footage::FakeAnswer;
using providers::stock_footage::FakeRequest;

class MatcherTest : public providers::stock_footage::StockFootageTest {
 protected:
  void SetUp() override {
    StockFootageTest::SetUp();
    core::testing_models::install_stand_ins({core::clip::PARTS.begin(), core::clip::PARTS.end()});
  }
  void TearDown() override {
    core::clip::detail::unload();
    core::models::detail::replace_records({});
    StockFootageTest::TearDown();
  }

  // A JPEG of one colour, given as B, G, R.
  static std::string jpeg(cv::Scalar bgr, int w = 64, int h = 48) {
    std::vector<uchar> out;
    cv::imencode(".jpg", cv::Mat(h, w, CV_8UC3, bgr), out);
    return std::string(out.begin(), out.end());
  }

  // A matcher for the test's project with these stack entries; its log lines land in `lines`.
  std::unique_ptr<Matcher> matcher(const Json& sources, const base::CancelToken* cancel = nullptr) {
    return std::make_unique<Matcher>(core::project::Project(project_dir), sources,
                                     [this](const std::string& line) {
                                       std::lock_guard hold(lines_lock);
                                       lines.push_back(line);
                                     },
                                     cancel);
  }
  std::vector<std::string> logged() {
    std::lock_guard hold(lines_lock);
    return lines;
  }

  std::filesystem::path project_dir = dir / "project";
  std::mutex lines_lock;
  std::vector<std::string> lines;
};

inline Json entry(const std::string& id, const Json& config = Json::object()) {
  return Json{{"id", id}, {"config", config}};
}

}  // namespace kestrio::durvex::matcher
