// How fast the footage matcher ranks candidates: a 40-beat script with 30 candidates a beat, each
// with its own preview picture already in the project (so the figure is CLIP embedding plus the
// score rules, not the network), ranked with the stand-in CLIP model, which has the real model's
// inputs and outputs (224 x 224 pictures in, 512 floats out; 77 tokens in, 512 floats out).
// Prints the cold pass (every preview embedded) and the warm pass (the matcher's vector cache),
// and as its last line "candidates ranked per second <cold figure>".
//
// Usage: build/dev/bench/bench_match_rank [work folder]   (a temporary folder, removed afterwards, when none is given)
#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/random.hpp"
#include "core/clip.hpp"
#include "core/models.hpp"
#include "durvex/match_search.hpp"
#include "engine/core/stand_ins.hpp"

namespace fs = std::filesystem;
using namespace kestrio;
using durvex::matcher::Json;

namespace {

constexpr int BEATS = 40;
constexpr int PER_BEAT = 30;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool temporary = argc < 2;
  const fs::path work = temporary ? fs::temp_directory_path() / fmt::format("kestrio-bench-match-{}", ::getpid()) : fs::path(argv[1]);
  fs::create_directories(work / "data");
  ::setenv("PRAMBLE_DATA", (work / "data").c_str(), 1);
  core::testing_models::install_stand_ins({core::clip::PARTS.begin(), core::clip::PARTS.end()});

  base::SeededRandom rng(40);
  std::vector<std::vector<Json>> beats(BEATS);
  for (int b = 0; b < BEATS; ++b) {
    for (int i = 0; i < PER_BEAT; ++i) {
      const fs::path p = work / fmt::format("p{:02}_{:02}.jpg", b, i);
      const cv::Scalar bgr(static_cast<double>(rng.randrange(256)), static_cast<double>(rng.randrange(256)),
                           static_cast<double>(rng.randrange(256)));
      cv::imwrite(p.string(), cv::Mat(360, 640, CV_8UC3, bgr));
      beats[b].push_back(Json{{"source", "my_media"}, {"asset_id", fmt::format("{}-{}", b, i)}, {"kind", i % 3 ? "video" : "image"},
                              {"preview_url", p.string()}, {"local_path", p.string()}, {"width", 1920}, {"height", 1080},
                              {"title", fmt::format("harbour boats at dawn {}", i)}});
    }
  }
  const std::vector<std::string> lines = {"red boats in the harbour", "a green hill above the sea", "blue water at dawn"};
  std::vector<durvex::matcher::Vector> vecs;
  for (int b = 0; b < BEATS; ++b) vecs.push_back(core::clip::embed_text_prompts(lines[b % lines.size()]));

  durvex::matcher::Matcher m(core::project::Project(work / "project"), Json::array());
  const auto pass = [&](const char* name) {
    const auto t = std::chrono::steady_clock::now();
    std::size_t ranked = 0;
    for (int b = 0; b < BEATS; ++b) ranked += m.rank(vecs[b], beats[b], nullptr, std::nullopt, lines[b % lines.size()]).size();
    const double s = seconds_since(t);
    const double rate = BEATS * PER_BEAT / s;
    std::cout << fmt::format("{}: {} beats, {} candidates ({} kept) in {:.2f} s: {:.0f} candidates/s\n", name, BEATS,
                             BEATS * PER_BEAT, ranked, s, rate);
    return rate;
  };
  const double cold = pass("cold");
  pass("warm");
  std::cout << fmt::format("candidates ranked per second {:.0f}\n", cold);

  core::clip::detail::unload();
  core::models::detail::replace_records({});
  if (temporary) fs::remove_all(work);
  return 0;
}
