#include "support/test_models.hpp"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::testing {
namespace {

namespace fs = std::filesystem;

void run_script(const std::string& script, const fs::path& out) {
  const fs::path path = fs::path(KESTRIO_SOURCE_DIR) / "scripts" / script;
  base::ProcessOptions options;
  options.timeout = std::chrono::seconds(120);
  auto result = base::run_process({KESTRIO_PYTHON, path.string(), out.string()}, options);
  if (result.timed_out || result.exit_code != 0) {
    throw std::runtime_error(fmt::format("{} failed (exit {}): {}", script, result.exit_code, result.err));
  }
}

}  // namespace

const StandInModels& stand_in_models() {
  static const TempDir dir("kestrio-models");
  static const StandInModels models = [] {
    run_script("make-test-models.py", dir.path());
    return StandInModels{dir.path(), dir / "clip-vit-b16-vision.onnx", dir / "clip-vit-b16-text.onnx",
                         dir / "clip-vit-b16-tokenizer.json", dir / "birefnet-lite.onnx",
                         dir / "birefnet-wrong-size.onnx"};
  }();
  return models;
}

const fs::path& stand_in_whisper_model() {
  static const TempDir dir("kestrio-whisper-model");
  static const fs::path model = [] {
    auto path = dir / "ggml-test.bin";
    run_script("make-test-whisper-model.py", path);
    return path;
  }();
  return model;
}

fs::path built_whisper_cli() { return KESTRIO_WHISPER_CLI; }

}  // namespace kestrio::testing
