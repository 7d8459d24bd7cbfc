#pragma once
// The voice-over slot's audio helpers: the gate every answer of a voice service passes before its
// samples are used, and the way narration becomes one WAV file.
//
// - pcm16, from_wav and decode check what a service sent back and give 16-bit little-endian mono
//   PCM. Audio that is empty, too short, in a container where raw samples were expected, an error
//   text where sound should be, or a WAV that can't be used becomes a BadResponse whose sentence
//   starts with the service's name; nothing broken ever reaches the timeline.
// - chunks cuts narration into pieces a service takes in one request; speak_all has an adapter's
//   callback say them one after another; write_wav joins them with a short pause and writes one
//   16-bit mono WAV atomically, giving the slot's one result {path, duration, sample_rate}.
//
// Nothing here keeps state or takes a lock; any thread may call at any time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"

namespace kestrio::providers::audio {

using Json = base::Json;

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

// The canonical WAV bytes of mono 16-bit `samples` at `rate` (the file write_wav makes).
std::string wav_bytes(std::string_view samples, int rate);

}  // namespace kestrio::providers::audio
