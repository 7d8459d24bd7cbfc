#pragma once
// Shared audio helpers of the providers: how a recording is sent to a transcription service, how
// a service's word list becomes the engine's word timings, the one transcription result shape,
// and the length of an audio file. They keep no state; any thread may call them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/cancel.hpp"
#include "base/json_text.hpp"

namespace kestrio::providers::audio {

using Json = base::Json;

// A 16 kHz mono WAV shorter than this many frames (120 s) is uploaded as it is.
inline constexpr std::int64_t UPLOAD_WAV_FRAMES = 1920000;

struct Upload {
  std::string data;
  std::string content_type;  // "audio/wav" or "audio/flac"
};

// The recording as an upload body: a 16 kHz mono PCM WAV under 120 s as read ("audio/wav"),
// anything else (a video too) converted by FFmpeg to 16 kHz mono FLAC in a temporary folder that
// never outlives the call ("audio/flac"). A path that is not an existing regular file throws
// ProviderError "Audio file not found: <file name>"; FFmpeg's errors pass through.
Upload upload_audio(const std::filesystem::path& path, const base::CancelToken* cancel = nullptr);

// Which keys of a service's word rows hold what, and what turns its times into seconds.
struct WordKeys {
  std::string text_key;
  std::string start_key;
  std::string end_key;
  std::string conf_key = "confidence";
  double scale = 1.0;
};

// A service's word list as word records {"w", "s", "e", "p"} sorted by start (stable). Rows that
// are not objects, have no non-blank text, lack numeric finite times, start below 0, end before
// the start or last over 30 s are left out; "e" is at least "s" + 0.02; "p" is the confidence
// clamped to 0..1, 1.0 when missing; times and "p" rounded to 3 places. Anything but a list gives
// an empty list. Never throws for what a service sends.
Json words(const Json& rows, const WordKeys& keys);

// The transcription result {"language", "text", "words"}. Non-blank `text` with no words throws
// BadResponse "<label> sent back text without word timings, which captions need."; a `text` that
// is not a non-blank string becomes the words joined by spaces; "language" is "" unless
// `language` is a non-empty string.
Json transcript(const Json& language, const Json& text, const Json& word_list, const std::string& label);

// The length of an audio file in seconds: a PCM WAV from its header, anything else (and a WAV the
// header reader can't read) from the media probe, whose error for an unreadable file passes on.
double duration(const std::filesystem::path& path);

// A new private folder (mode 0700) under the system's temporary folder, removed with everything in
// it when the object goes, however the call that made it ends.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// What the header of a PCM WAV file says.
struct WavHeader {
  int sample_rate = 0;
  int channels = 0;
  int bits = 0;
  std::int64_t frames = 0;  // the data chunk's stated length over the frame size
};
// The header of a RIFF/WAVE file with integer PCM (format 1, or the extensible format with the PCM
// sub-format); none for anything else, a file that can't be opened or a header that ends early.
std::optional<WavHeader> read_wav_header(const std::filesystem::path& path);

}  // namespace kestrio::providers::audio
