#pragma once
// Sound files written sample by sample for the transcription tests.
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kestrio::testing {

// A 16-bit PCM WAV of `frames` frames: quiet hiss, with a 440 Hz tone at half scale in each of
// the `bursts` (start, length) in seconds.
inline void write_sound(const std::filesystem::path& path, long long frames, int rate = 16000, int channels = 1,
                        const std::vector<std::pair<double, double>>& bursts = {}) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error("can't write " + path.string());
  std::vector<float> samples(static_cast<std::size_t>(frames) * channels);
  for (long long i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0.001 * std::sin(static_cast<double>(i) * 1.3);
    for (auto [onset, length] : bursts) {
      if (t >= onset && t < onset + length) v = 0.5 * std::sin(2 * M_PI * 440 * t);
    }
    for (int c = 0; c < channels; ++c) samples[static_cast<std::size_t>(i * channels + c)] = static_cast<float>(v);
  }
  sf_writef_float(f, samples.data(), frames);
  sf_close(f);
}

// The rate, channel count and frame count of a sound file libsndfile can read.
struct SoundInfo {
  int rate = 0, channels = 0;
  long long frames = 0;
};
inline SoundInfo sound_info(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) throw std::runtime_error("can't read " + path.string());
  sf_close(f);
  return {info.samplerate, info.channels, static_cast<long long>(info.frames)};
}

}  // namespace kestrio::testing
