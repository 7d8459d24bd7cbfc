// The timeline render against one plain encode. A 60 s 1080p30 timeline of 20 generated clips
// joined by 0.5 s crossfades, with burned captions, a voice track and music, is rendered into an
// empty work folder (cold), then again with every segment cached (warm); a plain FFmpeg encode of
// a 60 s 1080p30 source with the same final settings is the yardstick. Prints the times, the time
// each render spent per stage, and as its last line "ratio <cold render / plain encode>".
//
// Usage: build/dev/bench/bench_render [work folder]   (a temporary folder, removed afterwards, when none is given)
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "render/ffrun.hpp"
#include "render/renderer.hpp"
#include "render/timeline.hpp"

namespace fs = std::filesystem;
using namespace kestrio::render;

namespace {

constexpr int CLIPS = 20;
constexpr double CLIP = 3.0;  // seconds each clip adds to the timeline
constexpr double FADE = 0.5;
constexpr double TOTAL = CLIPS * CLIP;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void make_inputs(const fs::path& dir) {
  // Generated sources are cut quickly (their own encode is not what is measured).
  const std::vector<std::string> fast = {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "18", "-pix_fmt", "yuv420p"};
  for (int i = 0; i < CLIPS; ++i) {
    const fs::path p = dir / fmt::format("clip{:02}.mp4", i);
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     fmt::format("testsrc2=s=1920x1080:r=30:d={},hue=h={}", CLIP + FADE, i * 18)};
    args.insert(args.end(), fast.begin(), fast.end());
    args.push_back(p.string());
    ffrun::run(args);
  }
  ffrun::run({"-f", "lavfi", "-i", fmt::format("sine=f=220:d={}", TOTAL), "-ar", "48000", (dir / "voice.wav").string()});
  ffrun::run({"-f", "lavfi", "-i", fmt::format("sine=f=330:d={}", TOTAL), "-ar", "48000", (dir / "music.wav").string()});
  std::vector<std::string> plain = {"-f", "lavfi", "-i", fmt::format("testsrc2=s=1920x1080:r=30:d={}", TOTAL)};
  plain.insert(plain.end(), fast.begin(), fast.end());
  plain.push_back((dir / "plain_source.mp4").string());
  ffrun::run(plain);
}

Timeline timeline() {
  Timeline tl;
  tl.mode = "durvex";
  tl.canvas = Canvas{1920, 1080, 30};
  for (int i = 0; i < CLIPS; ++i) {
    VideoItem v;
    v.kind = "video";
    v.asset = fmt::format("clip{:02}.mp4", i);
    v.start = i == 0 ? 0 : i * CLIP - FADE;
    v.end = (i + 1) * CLIP;
    if (i > 0) {
      v.transition_in.type = "fade";
      v.transition_in.duration = FADE;
    }
    tl.tracks.video.push_back(v);
  }
  AudioItem voice;
  voice.asset = "voice.wav";
  voice.start = 0;
  voice.end = TOTAL;
  AudioItem music = voice;
  music.asset = "music.wav";
  music.gain_db = -18;
  tl.tracks.voice = {voice};
  tl.tracks.music = {music};
  static const char* words[] = {"every", "render", "should", "be", "quick", "enough"};
  for (int s = 0; s < static_cast<int>(TOTAL / 3); ++s) {
    CaptionItem cap;
    cap.start = s * 3.0;
    cap.end = s * 3.0 + 3.0;
    for (int w = 0; w < 6; ++w) cap.words.push_back({words[w], cap.start + w * 0.45, cap.start + w * 0.45 + 0.4});
    tl.tracks.captions.push_back(cap);
  }
  return validated(tl);
}

// One render, timed as a whole and per stage (a stage's time runs until the next stage reports).
double timed_render(const Timeline& tl, const renderer::Resolver& resolve, const fs::path& out, const fs::path& work,
                    const char* label) {
  std::map<std::string, double> first_seen;
  const auto start = std::chrono::steady_clock::now();
  renderer::RenderOptions opts;
  opts.on_progress = [&](const std::string& stage, double) { first_seen.try_emplace(stage, seconds_since(start)); };
  renderer::render(tl, resolve, out, work, opts);
  const double total = seconds_since(start);
  std::cout << fmt::format("{} render: {:.2f} s (", label, total);
  const char* sep = "";
  for (std::size_t i = 0; i < renderer::WEIGHTS.size(); ++i) {
    const std::string& stage = renderer::WEIGHTS[i].first;
    const double from = first_seen.count(stage) ? first_seen[stage] : 0;
    const double to = i + 1 < renderer::WEIGHTS.size() && first_seen.count(renderer::WEIGHTS[i + 1].first)
                          ? first_seen[renderer::WEIGHTS[i + 1].first]
                          : total;
    std::cout << fmt::format("{}{} {:.2f} s", sep, stage, std::max(0.0, to - from));
    sep = ", ";
  }
  std::cout << ")\n";
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const bool own = argc < 2;
  const fs::path dir =
      own ? fs::temp_directory_path() / fmt::format("kestrio-bench-render-{}", ::getpid()) : fs::path(argv[1]);
  // The folder holds a gigabyte or so of video; a run of our own never leaves it behind.
  struct Cleanup {
    bool own;
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      if (own) fs::remove_all(dir, ec);
    }
  } cleanup{own, dir};
  try {
    fs::create_directories(dir);
    ::setenv("PRAMBLE_DATA", (dir / "data").c_str(), 0);
    std::cout << "making inputs in " << dir.string() << "\n" << std::flush;
    make_inputs(dir);
    const auto resolve = [&](const std::string& asset) { return (dir / asset).string(); };
    const Timeline tl = timeline();
    fs::remove_all(dir / "work");

    const double cold = timed_render(tl, resolve, dir / "out.mp4", dir / "work", "cold");
    const double warm = timed_render(tl, resolve, dir / "out.mp4", dir / "work", "warm");
    fs::remove_all(dir / "work");

    std::vector<std::string> args = {"-i", (dir / "plain_source.mp4").string(), "-i", (dir / "music.wav").string(),
                                     "-map", "0:v", "-map", "1:a"};
    for (const auto& a : renderer::encoder_args("best", 1080)) args.push_back(a);
    for (const char* a : {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-c:a", "aac",
                          "-b:a", "192k", "-ar", "48000", "-movflags", "+faststart", "-shortest"})
      args.emplace_back(a);
    args.push_back((dir / "plain.mp4").string());
    const auto start = std::chrono::steady_clock::now();
    ffrun::run(args);
    const double plain = seconds_since(start);
    std::cout << fmt::format("plain encode: {:.2f} s\n", plain);
    std::cout << fmt::format("warm ratio {:.2f}\n", warm / plain);
    std::cout << fmt::format("ratio {:.2f}\n", cold / plain);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bench_render: " << e.what() << "\n";
    return 1;
  }
}
