#pragma once
// Shared audio helpers of the providers: how a recording is sent to a transcription service, how
// a service's word list becomes the engine's word timings, the one transcription result shape,
// and the length of an audio file; and for the voice-over slot, the gate every answer of a voice
// service passes before its samples are used, and the way narration becomes one WAV file:
//
// - pcm16, from_wav and decode check what a service sent back and give 16-bit little-endian mono
//   PCM. Audio that is empty, too short, in a container where raw samples were expected, an error
//   text where sound should be, or a WAV that can't be used becomes a BadResponse whose sentence
//   starts with the service's name; nothing broken ever reaches the timeline.
// - chunks cuts narration into pieces a service takes in one request; speak_all has an adapter's
//   callback say them one after another; write_wav joins them with a short pause and writes one
//   16-bit mono WAV atomically, giving the slot's one result {path, duration, sample_rate}.
//
// They keep no state and take no lock; any thread may call them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  std::int64_t frames = 0;  // sample frames in the data chunk
};
// The header of a RIFF/WAVE file with integer PCM (format 1, or the extensible format with the PCM
// sub-format), as libsndfile reads it; none for anything else or a file that can't be opened.
std::optional<WavHeader> read_wav_header(const std::filesystem::path& path);

// ---- the voice-over slot ----

// The shortest sound accepted, in seconds (exactly 0.05 s passes).
inline constexpr double MIN_SECONDS = 0.05;

// Mono signed 16-bit little-endian samples with their rate in Hz.
struct Pcm {
  std::string samples;
  int rate = 0;
};

// True when the answer starts like a text message (a JSON error, a web page) rather than sound:
// its first byte is "{" or "<" and every one of its first 40 bytes is printable ASCII, tab, line
// feed or carriage return. A good recording may start with "{" by chance; only 40 bytes of plain
// text count.
bool is_text(std::string_view data);

// Raw 16-bit mono PCM at `rate` (> 0; std::invalid_argument otherwise), checked: fewer than 2 bytes
// is "<label> sent back no audio."; a container signature (RIFF, ID3v2.3/2.4, OggS, fLaC) or text
// is "<label> sent back audio in an unexpected format."; after a trailing odd byte is dropped,
// under MIN_SECONDS is "<label> sent back audio that is too short to use.". Returns the samples.
std::string pcm16(std::string_view data, int rate, const std::string& label);

// A RIFF/WAVE answer as mono PCM at its header's rate: 16-bit PCM (tag 1 or 65534), one or two
// channels (two are averaged, rounding down), 8000 to 192000 Hz. The first "data" chunk is the
// only one read; a size of 0 or 0xFFFFFFFF (streamed answers) or one past the end runs to the end.
// Chunk offsets are worked out in 64 bits, so no size can wrap them. The samples then pass pcm16.
Pcm from_wav(std::string_view data, const std::string& label);

// The usual entry: a WAV ("RIFF" first) through from_wav at its own rate, anything else through
// pcm16 at `rate`.
Pcm decode(std::string_view data, int rate, const std::string& label);

// The request's narration: its "text" when that is text, "" when missing or null. Any other
// value is base::ValueError "The narration must be text.".
std::string narration(const Json& request);

// The narration in pieces of at most max(200, limit) code points each, in order: white space
// collapsed to single spaces, sentences (ended by ".", "!", "?" or "…" before a space) packed
// together while they fit, an overlong sentence cut after its last ", " or "; " (when that lies
// past a third of the limit), else at its last space, else hard at the limit. Blank narration is
// ProviderError "Nothing to say.".
std::vector<std::string> chunks(std::string_view text, long long limit);

// Says one piece: one service request, the answer decoded.
using Speak = std::function<Pcm(const std::string& piece)>;

struct Spoken {
  std::vector<std::string> pieces;  // PCM, one per piece, in order
  int rate = 0;
};

// Calls `speak` once per piece of chunks(text, limit), one after another. A piece that comes back
// at another rate than the ones before is BadResponse "The voice service changed the audio format
// part-way through."; errors of `speak` pass through and no further piece is asked for.
Spoken speak_all(std::string_view text, long long limit, const Speak& speak);

// Joins the pieces with int(rate * gap) zero samples between consecutive ones and writes a
// canonical 44-byte-header 16-bit mono WAV at `out`: into a new private ".part" file in the same
// folder (made with its parents when missing), renamed over `out` when whole. Returns
// {"path", "duration" (rounded to 3 places), "sample_rate"}. No pieces is BadResponse "No audio
// came back." before anything touches the disk. A failed write leaves `out` as it was.
Json write_wav(const std::filesystem::path& out, const std::vector<std::string>& pieces, int rate, double gap = 0);

// The canonical 44-byte-header WAV bytes of 16-bit `samples` at `rate` (the file write_wav makes),
// `channels` interleaved.
std::string wav_bytes(std::string_view samples, int rate, int channels = 1);

}  // namespace kestrio::providers::audio
