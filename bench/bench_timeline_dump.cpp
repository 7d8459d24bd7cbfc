// Timeline::dump() of a 10,000-item timeline: the stored form a save writes, checked on the way.
#include "render/timeline.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

int main() {
  using namespace kestrio::render;
  using Clock = std::chrono::steady_clock;
  Timeline t;
  t.mode = "durvex";
  for (int i = 0; i < 10000; ++i) {
    VideoItem v;
    v.id = "v" + std::to_string(i);
    v.start = i * 2.0;
    v.end = v.start + 2.0;
    v.kind = "video";
    v.asset = "pexels:" + std::to_string(i);
    t.tracks.video.push_back(v);
  }
  t = validated(t);
  std::vector<double> ms;
  std::size_t size = 0;
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    const Json out = t.dump();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    size = out["tracks"]["video"].size();
  }
  std::sort(ms.begin(), ms.end());
  std::printf("Timeline::dump() of %zu video items: median %.1f ms, best %.1f ms (%zu runs)\n", size,
              ms[ms.size() / 2], ms.front(), ms.size());
  return 0;
}
