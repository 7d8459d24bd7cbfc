// ONNX Runtime as linked from the npm package, proven on the stand-in models the later model code is
// tested with: each loads through the C++ API and answers in the shape the engine relies on.
#include <onnxruntime_cxx_api.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/test_models.hpp"

namespace kestrio {
namespace {

namespace fs = std::filesystem;
using testing::stand_in_models;

Ort::Env& env() {
  static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "kestrio-test");
  return env;
}

Ort::Session open(const fs::path& model) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  return Ort::Session(env(), model.c_str(), options);
}

// Runs `session` on one input and gives the first output's shape and numbers.
template <typename T>
std::pair<std::vector<int64_t>, std::vector<float>> run(Ort::Session& session, const char* input,
                                                        std::vector<T> values, std::vector<int64_t> shape) {
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  auto tensor = Ort::Value::CreateTensor<T>(memory, values.data(), values.size(), shape.data(), shape.size());
  Ort::AllocatorWithDefaultOptions allocator;
  auto output_name = session.GetOutputNameAllocated(0, allocator);
  const char* output = output_name.get();
  std::vector<Ort::Value> outputs = session.Run(Ort::RunOptions{nullptr}, &input, &tensor, 1, &output, 1);
  auto info = outputs[0].GetTensorTypeAndShapeInfo();
  const float* data = outputs[0].GetTensorData<float>();
  return {info.GetShape(), std::vector<float>(data, data + info.GetElementCount())};
}

// A picture of one colour, normalised the way the picture matcher feeds its model.
std::vector<float> plain_picture(std::array<float, 3> rgb, int side) {
  constexpr std::array<float, 3> mean{0.48145466f, 0.4578275f, 0.40821073f};
  constexpr std::array<float, 3> std{0.26862954f, 0.26130258f, 0.27577711f};
  std::vector<float> pixels;
  for (int c = 0; c < 3; ++c) pixels.insert(pixels.end(), std::size_t(side) * side, (rgb[c] - mean[c]) / std[c]);
  return pixels;
}

TEST(OnnxRuntime, EachStandInLoadsWithTheRealModelsNames) {
  struct Case {
    fs::path model;
    std::string input;
    std::string output;
  };
  const auto& m = stand_in_models();
  const Case cases[] = {
      {m.vision, "pixel_values", "image_embeds"},
      {m.text, "input_ids", "text_embeds"},
      {m.cutout, "input_image", "output_image"},
  };
  Ort::AllocatorWithDefaultOptions allocator;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model.filename().string());
    auto session = open(c.model);
    ASSERT_EQ(session.GetInputCount(), 1u);
    EXPECT_EQ(session.GetInputNameAllocated(0, allocator).get(), c.input);
    EXPECT_EQ(session.GetOutputNameAllocated(0, allocator).get(), c.output);
  }
}

TEST(OnnxRuntime, VisionStandInGivesOneRowOf512PerPicture) {
  auto session = open(stand_in_models().vision);
  auto pixels = plain_picture({1, 0, 0}, 224);
  auto blue = plain_picture({0, 0, 1}, 224);
  pixels.insert(pixels.end(), blue.begin(), blue.end());
  auto [shape, values] = run(session, "pixel_values", pixels, {2, 3, 224, 224});
  ASSERT_EQ(shape, (std::vector<int64_t>{2, 512}));
  std::vector<float> red_row(values.begin(), values.begin() + 512), blue_row(values.begin() + 512, values.end());
  EXPECT_NE(red_row, blue_row);
  for (float v : values) ASSERT_TRUE(std::isfinite(v));
}

// The stand-ins promise that a colour word's text vector lies nearest to a picture of that colour;
// the picture matcher's ranking tests build on this.
TEST(OnnxRuntime, TextStandInPointsAtThePictureOfItsColour) {
  const auto& m = stand_in_models();
  auto vocab = nlohmann::json::parse(testing::read_file(m.tokenizer))["model"]["vocab"];
  constexpr int64_t kSot = 49406, kEot = 49407;
  std::vector<int64_t> ids;
  for (const char* word : {"red</w>", "blue</w>"}) {
    std::vector<int64_t> row(77, kEot);
    row[0] = kSot;
    row[1] = vocab.at(word).get<int64_t>();
    ids.insert(ids.end(), row.begin(), row.end());
  }
  auto text_session = open(m.text);
  auto [text_shape, texts] = run(text_session, "input_ids", ids, {2, 77});
  ASSERT_EQ(text_shape, (std::vector<int64_t>{2, 512}));

  auto vision_session = open(m.vision);
  auto pixels = plain_picture({0.9f, 0.1f, 0.1f}, 224);
  auto blue = plain_picture({0.1f, 0.1f, 0.9f}, 224);
  pixels.insert(pixels.end(), blue.begin(), blue.end());
  auto [picture_shape, pictures] = run(vision_session, "pixel_values", pixels, {2, 3, 224, 224});
  ASSERT_EQ(picture_shape, (std::vector<int64_t>{2, 512}));

  auto cosine = [](const float* a, const float* b) {
    double ab = std::inner_product(a, a + 512, b, 0.0);
    double aa = std::inner_product(a, a + 512, a, 0.0), bb = std::inner_product(b, b + 512, b, 0.0);
    return ab / std::sqrt(aa * bb);
  };
  const float* red_text = texts.data();
  const float* blue_text = texts.data() + 512;
  const float* red_picture = pictures.data();
  const float* blue_picture = pictures.data() + 512;
  EXPECT_GT(cosine(red_text, red_picture), cosine(red_text, blue_picture));
  EXPECT_GT(cosine(blue_text, blue_picture), cosine(blue_text, red_picture));
}

TEST(OnnxRuntime, CutoutStandInScoresBrightPixelsAsSubject) {
  auto session = open(stand_in_models().cutout);
  constexpr int kSide = 1024;
  constexpr std::array<float, 3> mean{0.485f, 0.456f, 0.406f}, std{0.229f, 0.224f, 0.225f};
  std::vector<float> pixels(std::size_t(3) * kSide * kSide);
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        bool block = x >= 384 && x < 640 && y >= 384 && y < 640;
        pixels[(std::size_t(c) * kSide + y) * kSide + x] = ((block ? 1.0f : 0.0f) - mean[c]) / std[c];
      }
    }
  }
  auto [shape, logits] = run(session, "input_image", pixels, {1, 3, kSide, kSide});
  ASSERT_EQ(shape, (std::vector<int64_t>{1, 1, kSide, kSide}));
  EXPECT_GT(logits[std::size_t(512) * kSide + 512], 0.0f);  // centre of the block
  EXPECT_LT(logits[0], 0.0f);                               // dark corner
}

}  // namespace
}  // namespace kestrio
