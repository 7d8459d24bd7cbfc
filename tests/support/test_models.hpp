#pragma once
// Tiny stand-ins for the local model files, which are far too big to download for tests. Each kind
// is made once per test program, on first use, by a script of the repository, in a temporary
// folder that is removed when the program ends.
#include <filesystem>

namespace kestrio::testing {

// Made by scripts/make-test-models.py; the files carry the model store's file names. What each
// stand-in computes (so that tests can predict its answers) is told at the top of that script.
struct StandInModels {
  std::filesystem::path dir;        // holds the five files below and nothing else
  std::filesystem::path vision;     // clip-vit-b16-vision.onnx: "pixel_values" [n,3,224,224] -> [n,512]
  std::filesystem::path text;       // clip-vit-b16-text.onnx: "input_ids" int64 [n,77] -> [n,512]
  std::filesystem::path tokenizer;  // clip-vit-b16-tokenizer.json: CLIP-style BPE definition
  std::filesystem::path cutout;     // birefnet-lite.onnx: "input_image" [1,3,1024,1024] -> [1,1,1024,1024]
  std::filesystem::path cutout_wrong_size;  // birefnet-wrong-size.onnx: the same input -> [1,1,512,512]
};
const StandInModels& stand_in_models();

// A speech model in whisper.cpp's format (scripts/make-test-whisper-model.py): whisper-cli loads it
// and runs to exit status 0 with the engine's full command line, answering language "en" and an
// empty transcript.
const std::filesystem::path& stand_in_whisper_model();

// The whisper-cli that scripts/install-third-party.sh built for this checkout.
std::filesystem::path built_whisper_cli();

}  // namespace kestrio::testing
