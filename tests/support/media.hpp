#pragma once
// Small media files made on the spot with ffmpeg's built-in sources (lavfi), so tests need no
// sample files. The container follows the file's extension.
#include <filesystem>
#include <string>
#include <vector>

namespace kestrio::testing {

// A moving test picture, with a 440 Hz tone when `with_audio`.
void make_test_video(const std::filesystem::path& path, double seconds = 1.0, int width = 320,
                     int height = 240, int fps = 25, bool with_audio = true);
// A mono 16-bit WAV sine tone.
void make_test_tone(const std::filesystem::path& path, double seconds = 1.0, double frequency = 440.0,
                    int sample_rate = 48000);
// A sine tone with `channels` channels in the container and coding its extension implies: ".mp3"
// (MP3 with an ID3 tag), ".wav" (16-bit PCM), ".sw" (raw 16-bit little-endian PCM, no header)...
void make_test_audio(const std::filesystem::path& path, double seconds = 1.0, int sample_rate = 48000,
                     int channels = 1);
// Any file ffmpeg makes from `args` (inputs, filters and output options; the output path last is
// added here), for media with known cut points, freezes or lengths.
void make_media(const std::filesystem::path& path, const std::vector<std::string>& args);
// A still test picture (PNG).
void make_test_image(const std::filesystem::path& path, int width = 64, int height = 64);

}  // namespace kestrio::testing
