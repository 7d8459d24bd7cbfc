// The voice-over audio gate, narration pieces and the WAV writer.
#include "providers/audio.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "providers/net/errors.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"
#include "support/refusal.hpp"

namespace kestrio::providers::audio {
namespace {

namespace fs = std::filesystem;
using net::BadResponse;
using net::ProviderError;
using testing::TempDir;

std::string le(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

std::string chunk(std::string_view id, std::string_view body, std::optional<std::uint32_t> size = std::nullopt) {
  std::string out(id);
  out += le(size.value_or(static_cast<std::uint32_t>(body.size())), 4);
  out += body;
  if (!size && body.size() % 2) out.push_back('\0');
  return out;
}

std::string fmt_body(int tag, int channels, int rate, int bits) {
  return le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * bits / 8, 4) + le(channels * bits / 8, 2) +
         le(bits, 2);
}

std::string riff(const std::string& chunks) { return "RIFF" + le(4 + chunks.size(), 4) + "WAVE" + chunks; }

std::string mono_wav(std::string_view samples, int rate = 24000) {
  return riff(chunk("fmt ", fmt_body(1, 1, rate, 16)) + chunk("data", samples));
}

std::string samples_of(const std::vector<int>& values) {
  std::string out;
  for (int v : values) out += le(static_cast<std::uint16_t>(static_cast<std::int16_t>(v)), 2);
  return out;
}

using kestrio::testing::refusal;

TEST(AudioGate, RawPcmChecks) {
  const std::string json_error = R"({"detail": {"status": "quota_exceeded", "message": "You are out of credits."}})";
  std::string binary_after_brace = "{" + std::string(2399, 'a');
  binary_after_brace[20] = '\x01';
  const struct {
    std::string data;
    int rate;
    std::string want;  // "" means accepted
  } cases[] = {
      {"", 24000, "Cartesia sent back no audio."},
      {"\x01", 24000, "Cartesia sent back no audio."},
      {std::string(3, '\0'), 24000, "Cartesia sent back audio that is too short to use."},
      {std::string(2400, '\0'), 24000, ""},
      {std::string(2398, '\0'), 24000, "Cartesia sent back audio that is too short to use."},
      {std::string(2206, '\0'), 22050, ""},
      {std::string(2204, '\0'), 22050, "Cartesia sent back audio that is too short to use."},
      {std::string(800, '\0'), 8000, ""},
      {json_error, 100, "Cartesia sent back audio in an unexpected format."},
      {"<html><body>Service unavailable, try later</body></html>", 100, "Cartesia sent back audio in an unexpected format."},
      {"{ok}" + std::string(10, '\0'), 100, ""},  // a NUL among the first 40 bytes: not text
      {"{short text}", 100, "Cartesia sent back audio in an unexpected format."},
      {binary_after_brace, 24000, ""},
      {std::string("ID3\x03", 4) + std::string(4000, '\0'), 24000, "Cartesia sent back audio in an unexpected format."},
      {std::string("ID3\x04", 4) + std::string(4000, '\0'), 24000, "Cartesia sent back audio in an unexpected format."},
      {std::string("ID3\x02", 4) + std::string(4000, '\0'), 24000, ""},
      {"OggS" + std::string(4000, '\0'), 24000, "Cartesia sent back audio in an unexpected format."},
      {"fLaC" + std::string(4000, '\0'), 24000, "Cartesia sent back audio in an unexpected format."},
      {"\xFF\xFB\x90\x64" + std::string(4000, '\0'), 24000, ""},  // an MP3 frame without a tag is not detected
      {mono_wav(std::string(4800, '\0')), 24000, "Cartesia sent back audio in an unexpected format."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { pcm16(c.data, c.rate, "Cartesia"); }), c.want.empty() ? "(accepted)" : c.want)
        << c.data.substr(0, 12) << " (" << c.data.size() << " bytes)";
  }
  EXPECT_EQ(pcm16(std::string(2401, '\x02'), 24000, "X").size(), 2400u) << "a trailing odd byte is dropped";
  EXPECT_THROW(pcm16("", 1, "X"), BadResponse);
}

TEST(AudioGate, WavChunkWalk) {
  const std::string fmt = chunk("fmt ", fmt_body(1, 1, 24000, 16));
  const std::string samples(4800, '\x05');
  const std::string tail(200, '\x07');
  const struct {
    std::string name;
    std::string wav;
    std::size_t want_bytes;
  } cases[] = {
      {"plain", mono_wav(samples), 4800},
      {"streamed size", riff(fmt + chunk("data", samples + tail, 0xFFFFFFFFu)), 5000},
      {"zero size", riff(fmt + chunk("data", samples + tail, 0)), 5000},
      {"size past the end", riff(fmt + chunk("data", samples, 900000)), 4800},
      {"LIST after data", riff(fmt + chunk("data", samples) + chunk("LIST", "INFOISFT")), 4800},
      {"odd JUNK before fmt", riff(chunk("JUNK", "abc") + fmt + chunk("data", samples)), 4800},
      {"extensible header", riff(chunk("fmt ", fmt_body(65534, 1, 24000, 16) + std::string(24, '\x09')) + chunk("data", samples)), 4800},
  };
  for (const auto& c : cases) {
    const Pcm pcm = from_wav(c.wav, "Fish Audio");
    EXPECT_EQ(pcm.samples.size(), c.want_bytes) << c.name;
    EXPECT_EQ(pcm.rate, 24000) << c.name;
  }
  // A chunk size near 2^32 can't wrap the walk into reading the wrong bytes.
  EXPECT_EQ(refusal([&] { from_wav(riff(fmt + chunk("JUNK", "x", 0xFFFFFFFEu) + chunk("data", samples)), "F"); }),
            "F sent back a damaged WAV file.");
}

TEST(WavHeader, ReadsIntegerPcmOnly) {
  TempDir tmp;
  const std::string guid_tail("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  const auto extensible = [&](int code, int bits) {
    // cbSize 22, valid bits, channel mask, then the sub-format GUID whose first two bytes are the code.
    return fmt_body(65534, 1, 48000, bits) + le(22, 2) + le(bits, 2) + le(4, 4) + le(code, 2) + guid_tail;
  };
  const struct {
    std::string name;
    std::string bytes;
    std::optional<WavHeader> want;
  } cases[] = {
      {"mono 16-bit", mono_wav(std::string(32000, '\0'), 16000), WavHeader{16000, 1, 16, 16000}},
      {"extensible 24-bit", riff(chunk("fmt ", extensible(1, 24)) + chunk("data", std::string(300, '\0'))),
       WavHeader{48000, 1, 24, 100}},
      {"float samples", riff(chunk("fmt ", fmt_body(3, 1, 16000, 32)) + chunk("data", std::string(64, '\0'))),
       std::nullopt},
      {"extensible float", riff(chunk("fmt ", extensible(3, 32)) + chunk("data", std::string(64, '\0'))),
       std::nullopt},
      {"not a WAV", "plain text, not audio at all", std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path file = tmp.write(c.name + ".wav", c.bytes);
    const auto got = read_wav_header(file);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->sample_rate, c.want->sample_rate) << c.name;
    EXPECT_EQ(got->channels, c.want->channels) << c.name;
    EXPECT_EQ(got->bits, c.want->bits) << c.name;
    EXPECT_EQ(got->frames, c.want->frames) << c.name;
  }
  EXPECT_FALSE(read_wav_header(tmp / "missing.wav"));
}

TEST(AudioGate, DamagedAndUnusableWavs) {
  const std::string samples(4800, '\0');
  const std::string fmt = chunk("fmt ", fmt_body(1, 1, 24000, 16));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"RIFF", "Cartesia sent back something that isn't a WAV file."},
      {"RIFF" + le(4, 4) + "AVI ", "Cartesia sent back something that isn't a WAV file."},
      {std::string(100, '\0'), "Cartesia sent back something that isn't a WAV file."},
      {riff(""), "Cartesia sent back a damaged WAV file."},
      {riff(chunk("data", samples) + fmt), "Cartesia sent back a damaged WAV file."},
      {riff(fmt), "Cartesia sent back a damaged WAV file."},
      {riff(chunk("data", samples)), "Cartesia sent back a damaged WAV file."},
      {riff(chunk("fmt ", std::string(14, '\x01')) + chunk("data", samples)), "Cartesia sent back a damaged WAV file."},
      {riff(chunk("fmt ", fmt_body(1, 1, 24000, 8)) + chunk("data", samples)),
       "Cartesia sent back WAV audio in an unexpected format (8-bit, 1 ch)."},
      {riff(chunk("fmt ", fmt_body(1, 2, 24000, 24)) + chunk("data", samples)),
       "Cartesia sent back WAV audio in an unexpected format (24-bit, 2 ch)."},
      {riff(chunk("fmt ", fmt_body(3, 1, 24000, 32)) + chunk("data", samples)),
       "Cartesia sent back WAV audio in an unexpected format (32-bit, 1 ch)."},
      {riff(chunk("fmt ", fmt_body(3, 1, 24000, 16)) + chunk("data", samples)),
       "Cartesia sent back WAV audio in an unexpected format (16-bit, 1 ch)."},
      {riff(chunk("fmt ", fmt_body(1, 6, 24000, 16)) + chunk("data", samples)),
       "Cartesia sent back WAV audio in an unexpected format (16-bit, 6 ch)."},
      {riff(chunk("fmt ", fmt_body(1, 1, 7999, 16)) + chunk("data", samples)),
       "Cartesia sent back WAV audio in an unexpected format (16-bit, 1 ch)."},
      {riff(chunk("fmt ", fmt_body(1, 1, 192001, 16)) + chunk("data", samples)),
       "Cartesia sent back WAV audio in an unexpected format (16-bit, 1 ch)."},
      {riff(fmt + chunk("data", "OggS" + std::string(4800, '\0'))), "Cartesia sent back audio in an unexpected format."},
      {riff(chunk("fmt ", fmt_body(1, 2, 8000, 16)) + chunk("data", std::string(6, '\0'))),
       "Cartesia sent back audio that is too short to use."},
  };
  for (const auto& [wav, want] : cases) EXPECT_EQ(refusal([&] { from_wav(wav, "Cartesia"); }), want) << want;
}

TEST(AudioGate, StereoIsMixedDownRoundingTowardMinusInfinity) {
  const std::vector<int> frames = {-1, 0, 1, 0, -32768, -32768, 32767, 32767, 3, 4, -3, -4};
  std::string data = samples_of(frames);
  data += std::string(44100 * 4, '\0');  // long enough to pass at 44100 Hz
  const std::string wav = riff(chunk("fmt ", fmt_body(65534, 2, 44100, 16)) + chunk("data", data));
  const Pcm pcm = decode(wav, 24000, "X");
  EXPECT_EQ(pcm.rate, 44100) << "the header's rate wins over the rate asked for";
  ASSERT_EQ(pcm.samples.size(), (6 + 44100) * 2u);
  EXPECT_EQ(pcm.samples.substr(0, 12), samples_of({-1, 0, -32768, 32767, 3, -4}));
}

TEST(AudioGate, RealWavFromFfmpegDecodes) {
  TempDir dir;
  testing::make_test_audio(dir / "tone.wav", 0.5, 44100, 2);
  testing::make_test_audio(dir / "tone.sw", 0.5, 24000, 1);
  const Pcm wav = decode(testing::read_file(dir / "tone.wav"), 24000, "X");
  EXPECT_EQ(wav.rate, 44100);
  EXPECT_EQ(wav.samples.size(), 22050u * 2);
  const Pcm raw = decode(testing::read_file(dir / "tone.sw"), 24000, "X");
  EXPECT_EQ(raw.rate, 24000);
  EXPECT_EQ(raw.samples, testing::read_file(dir / "tone.sw"));
  testing::make_test_audio(dir / "tone.mp3", 0.5, 24000, 1);
  EXPECT_EQ(refusal([&] { decode(testing::read_file(dir / "tone.mp3"), 24000, "X"); }),
            "X sent back audio in an unexpected format.");
}

std::string words(std::size_t n, char c = 'a') { return std::string(n, c); }

TEST(AudioChunks, SplittingRules) {
  EXPECT_EQ(refusal([] { chunks(" \t\n\u00A0 ", 500); }), "Nothing to say.");
  EXPECT_EQ(refusal([] { chunks("", 500); }), "Nothing to say.");
  EXPECT_EQ(chunks("  Hello\n\nthere.\tHow  are you? ", 500), (std::vector<std::string>{"Hello there. How are you?"}));

  const std::string s99 = words(98) + ".";
  const std::string s100 = words(99) + ".";
  for (long long limit : {50LL, 0LL, -7LL, 200LL}) {
    EXPECT_EQ(chunks(s99 + " " + s100, limit).size(), 1u) << limit;
    EXPECT_EQ(chunks(s100 + " " + s100, limit), (std::vector<std::string>{s100, s100})) << limit;
  }

  // An overlong sentence: cut after a comma only past a third of the limit.
  const std::string at66 = words(66) + ", " + words(60) + " " + words(100) + " tail";
  const auto c66 = chunks(at66, 200);
  EXPECT_EQ(c66[0], words(66) + ", " + words(60)) << "cut at the last space within the limit";
  const std::string at67 = words(67) + ", " + words(60) + " " + words(100) + " tail";
  const auto c67 = chunks(at67, 200);
  EXPECT_EQ(c67[0].size(), 68u);
  EXPECT_EQ(c67[0].back(), ',');
  const auto both = chunks(words(80) + ", " + words(40) + "; " + words(100) + " tail", 200);
  EXPECT_EQ(both[0], words(80) + ", " + words(40) + ";") << "the later of comma and semicolon";

  EXPECT_EQ(chunks(words(250), 200), (std::vector<std::string>{words(200), words(50)}));

  const std::string longest = words(150) + " " + words(150) + ".";
  const auto lead = chunks("Start here. " + longest + " Next one.", 200);
  EXPECT_EQ(lead, (std::vector<std::string>{"Start here.", words(150), words(150) + ". Next one."}));

  const std::string s151 = words(150) + "\u2026";
  EXPECT_EQ(chunks(s151 + " " + s151, 200).size(), 2u);
  // A full stop before a closing quote ends no sentence: the whole is one overlong sentence, cut
  // after its comma (as two sentences it would have split at the quote).
  const std::string quoted = words(100) + ".\" " + words(20) + ", " + words(80) + ".";
  EXPECT_EQ(chunks(quoted, 200),
            (std::vector<std::string>{words(100) + ".\" " + words(20) + ",", words(80) + "."}));

  // Code points, not bytes: 200 two-byte letters are one piece.
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "\u00E9";
  EXPECT_EQ(chunks(accented, 200).size(), 1u);
  for (const auto& piece : chunks(words(30) + " " + words(400, 'b') + ", x. " + words(90), 200)) {
    EXPECT_FALSE(piece.empty());
    EXPECT_LE(piece.size(), 200u);
  }
}

TEST(AudioChunks, SpeakAllKeepsOneRate) {
  const std::string text = words(150) + ". " + words(150) + ".";
  std::vector<std::string> asked;
  const Spoken ok = speak_all(text, 200, [&](const std::string& piece) {
    asked.push_back(piece);
    return Pcm{std::string(4, '\x01'), 24000};
  });
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(ok.pieces.size(), 2u);
  EXPECT_EQ(ok.rate, 24000);

  int calls = 0;
  EXPECT_EQ(refusal([&] {
              speak_all(text, 200, [&](const std::string&) { return Pcm{"ab", ++calls == 1 ? 24000 : 22050}; });
            }),
            "The voice service changed the audio format part-way through.");
  calls = 0;
  EXPECT_THROW(speak_all(text + " " + text, 200,
                         [&](const std::string&) -> Pcm {
                           ++calls;
                           throw net::QuotaExceeded("Cartesia: out of credits or quota.");
                         }),
               net::QuotaExceeded);
  EXPECT_EQ(calls, 1) << "no further piece after a failure";
  calls = 0;
  EXPECT_THROW(speak_all("  ", 200, [&](const std::string&) { ++calls; return Pcm{}; }), ProviderError);
  EXPECT_EQ(calls, 0);
}

TEST(AudioWav, WritesOneCanonicalFile) {
  TempDir dir;
  const fs::path out = dir / "new" / "deeper" / "voice.wav";
  EXPECT_EQ(refusal([&] { write_wav(out, {}, 24000, 0.12); }), "No audio came back.");
  EXPECT_FALSE(fs::exists(dir / "new"));

  const std::string second(48000, '\x01');
  const Json r = write_wav(out, {second, second, second}, 24000, 0.12);
  EXPECT_EQ(r, (Json{{"path", out.string()}, {"duration", 3.24}, {"sample_rate", 24000}}));
  const std::string file = testing::read_file(out);
  ASSERT_EQ(file.size(), 155564u);
  EXPECT_EQ(file.substr(0, 44), "RIFF" + le(36 + 155520, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
                                    le(24000, 4) + le(48000, 4) + le(2, 2) + le(16, 2) + "data" + le(155520, 4));
  EXPECT_EQ(file.substr(44 + 48000, 5760), std::string(5760, '\0')) << "2880 samples of silence";
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Pcm back = from_wav(file, "X");
  EXPECT_EQ(back.samples.size(), 155520u);

  // One piece: no pause; an existing file is replaced whole; no part file is left.
  const Json one = write_wav(out, {second}, 44100, 0.12);
  EXPECT_EQ(testing::read_file(out).size(), 44u + 48000);
  EXPECT_DOUBLE_EQ(one["duration"].get<double>(), 0.544);
  for (const auto& e : fs::directory_iterator(out.parent_path())) EXPECT_EQ(e.path().filename(), "voice.wav");
}

TEST(AudioWav, FailedRenameLeavesTheTargetAndAPartFile) {
  TempDir dir;
  const fs::path out = dir / "busy";
  fs::create_directories(out / "inside");
  EXPECT_ANY_THROW(write_wav(out, {std::string(4800, '\x01')}, 24000));
  EXPECT_TRUE(fs::is_directory(out / "inside"));
  int parts = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) parts += e.path().extension() == ".part";
  EXPECT_EQ(parts, 1);
}

}  // namespace
}  // namespace kestrio::providers::audio
