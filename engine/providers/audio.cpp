#include "providers/audio.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "core/media_tools.hpp"
#include "providers/media.hpp"
#include "providers/net/errors.hpp"
#include "providers/net/net.hpp"

namespace kestrio::providers::audio {

namespace fs = std::filesystem;

namespace {

// A JSON number that is not a boolean (nlohmann keeps the two apart already).
bool plain_number(const Json& v) { return v.is_number(); }

bool non_blank_text(const Json& v) {
  return v.is_string() && !base::strip(v.get_ref<const std::string&>()).empty();
}

struct Row {
  std::string w;
  double s, e, p;
};

}  // namespace

TempFolder::TempFolder(const std::string& prefix) {
  std::error_code ec;
  fs::path base_dir = fs::temp_directory_path(ec);
  if (ec) base_dir = "/tmp";
  std::string pattern = (base_dir / (prefix + "XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    throw std::system_error(errno, std::generic_category(), "Couldn't make a temporary folder");
  }
  path_ = buf.data();
}

TempFolder::~TempFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::optional<WavHeader> read_wav_header(const fs::path& path) {
  SF_INFO info{};
  const std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open(path.c_str(), SFM_READ, &info), sf_close);
  if (!file) return std::nullopt;
  const int container = info.format & SF_FORMAT_TYPEMASK;
  if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) return std::nullopt;
  int bits = 0;
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8: bits = 8; break;
    case SF_FORMAT_PCM_16: bits = 16; break;
    case SF_FORMAT_PCM_24: bits = 24; break;
    case SF_FORMAT_PCM_32: bits = 32; break;
    default: return std::nullopt;  // floats, compressed and other encodings
  }
  if (info.channels <= 0 || info.samplerate <= 0) return std::nullopt;
  return WavHeader{info.samplerate, info.channels, bits, static_cast<std::int64_t>(info.frames)};
}

Upload upload_audio(const fs::path& path, const base::CancelToken* cancel) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    throw net::ProviderError("Audio file not found: " + path.filename().string());
  }
  if (auto h = read_wav_header(path); h && h->sample_rate == 16000 && h->channels == 1 && h->frames < UPLOAD_WAV_FRAMES) {
    return {base::read_file_or_throw(path), "audio/wav"};
  }
  TempFolder tmp("kestrio-upload-");
  const fs::path out = tmp.path() / "a.flac";
  media::run({"-i", media::input_arg(path.string()), "-vn", "-af", std::string(core::media_tools::AUDIO_IN), "-ac",
              "1", "-ar", "16000", "-c:a", "flac", out.string()},
             cancel);
  return {base::read_file_or_throw(out), "audio/flac"};
}

Json words(const Json& rows, const WordKeys& keys) {
  const std::function<std::optional<Row>(const Json&)> make = [&keys](const Json& row) -> std::optional<Row> {
    if (!row.is_object()) return std::nullopt;
    auto text = row.find(keys.text_key);
    if (text == row.end() || !non_blank_text(*text)) return std::nullopt;
    auto start = row.find(keys.start_key);
    auto end = row.find(keys.end_key);
    if (start == row.end() || end == row.end() || !plain_number(*start) || !plain_number(*end)) return std::nullopt;
    const double s = start->get<double>() * keys.scale;
    const double e = end->get<double>() * keys.scale;
    if (!std::isfinite(s) || !std::isfinite(e) || s < 0 || e < s || e - s > 30) return std::nullopt;
    double p = 1.0;
    auto conf = row.find(keys.conf_key);
    if (conf != row.end() && plain_number(*conf) && std::isfinite(conf->get<double>())) {
      p = std::clamp(conf->get<double>(), 0.0, 1.0);
    }
    return Row{base::strip(text->get_ref<const std::string&>()), base::round_half_even(s, 3),
               base::round_half_even(std::max(e, s + 0.02), 3), base::round_half_even(p, 3)};
  };
  auto kept = net::collect<Row>(rows, make).items;
  std::stable_sort(kept.begin(), kept.end(), [](const Row& a, const Row& b) { return a.s < b.s; });
  Json out = Json::array();
  for (const Row& r : kept) out.push_back(Json{{"w", r.w}, {"s", r.s}, {"e", r.e}, {"p", r.p}});
  return out;
}

Json transcript(const Json& language, const Json& text, const Json& word_list, const std::string& label) {
  const bool no_words = !word_list.is_array() || word_list.empty();
  if (no_words && non_blank_text(text)) {
    throw net::BadResponse(label + " sent back text without word timings, which captions need.");
  }
  std::string joined;
  if (non_blank_text(text)) {
    joined = text.get<std::string>();
  } else if (word_list.is_array()) {
    std::vector<std::string> parts;
    for (const Json& w : word_list) parts.push_back(w.value("w", ""));
    joined = base::join(parts, " ");
  }
  Json out = Json::object();
  out["language"] = language.is_string() ? language.get<std::string>() : "";
  out["text"] = base::strip(joined);
  out["words"] = word_list.is_array() ? word_list : Json::array();
  return out;
}

double duration(const fs::path& path) {
  if (auto h = read_wav_header(path)) return static_cast<double>(h->frames) / h->sample_rate;
  return media::duration(path.string());
}

// ---- the voice-over slot ----

namespace {

using net::BadResponse;
using net::ProviderError;

constexpr std::uint64_t kPlaceholder = 0xFFFFFFFFu;  // the size streaming services write for "unknown"
constexpr std::size_t kTextWindow = 40;

std::uint32_t le32(std::string_view d, std::uint64_t at) {
  const auto b = [&](std::uint64_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + i])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

std::uint16_t le16(std::string_view d, std::uint64_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8);
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

bool starts_with(std::string_view data, std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; }

bool container(std::string_view data) {
  return starts_with(data, "RIFF") || starts_with(data, std::string_view("ID3\x03", 4)) ||
         starts_with(data, std::string_view("ID3\x04", 4)) || starts_with(data, "OggS") || starts_with(data, "fLaC");
}

BadResponse refused(const std::string& label, const std::string& sentence) { return BadResponse(label + sentence); }

struct Format {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
};

bool sentence_end(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026'; }

// The last start of `needle` lying wholly inside s[0, end), or -1.
long long rfind_before(const std::u32string& s, std::u32string_view needle, std::size_t end) {
  const std::u32string_view head = std::u32string_view(s).substr(0, std::min(end, s.size()));
  const std::size_t at = head.rfind(needle);
  return at == std::u32string_view::npos ? -1 : static_cast<long long>(at);
}

std::u32string strip32(std::u32string_view s) {
  std::size_t a = 0;
  std::size_t b = s.size();
  while (a < b && base::is_unicode_space(s[a])) ++a;
  while (b > a && base::is_unicode_space(s[b - 1])) --b;
  return std::u32string(s.substr(a, b - a));
}

std::atomic<unsigned long long> part_counter{0};

// A new file beside `out`, created exclusively and private to its owner.
std::pair<fs::path, int> open_part(const fs::path& out) {
  for (;;) {
    const fs::path part = out.parent_path() / (out.filename().string() + "." + std::to_string(::getpid()) + "-" +
                                               std::to_string(part_counter.fetch_add(1)) + ".part");
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return {part, fd};
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "Couldn't write " + part.string());
  }
}

void write_all(int fd, std::string_view bytes, const fs::path& part) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "Couldn't write " + part.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

bool is_text(std::string_view data) {
  const std::string_view head = data.substr(0, kTextWindow);
  if (head.empty() || (head[0] != '{' && head[0] != '<')) return false;
  for (const char ch : head) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= 32 && c <= 126) || c == 9 || c == 10 || c == 13)) return false;
  }
  return true;
}

std::string pcm16(std::string_view data, int rate, const std::string& label) {
  if (rate <= 0) throw std::invalid_argument("pcm16: the sample rate must be positive");
  if (data.size() < 2) throw refused(label, " sent back no audio.");
  if (container(data) || is_text(data)) throw refused(label, " sent back audio in an unexpected format.");
  const std::string_view whole = data.substr(0, data.size() - data.size() % 2);
  if (static_cast<double>(whole.size() / 2) / rate < MIN_SECONDS) {
    throw refused(label, " sent back audio that is too short to use.");
  }
  return std::string(whole);
}

Pcm from_wav(std::string_view data, const std::string& label) {
  if (!starts_with(data, "RIFF") || data.size() < 12 || data.substr(8, 4) != "WAVE") {
    throw refused(label, " sent back something that isn't a WAV file.");
  }
  const std::uint64_t length = data.size();
  std::uint64_t pos = 12;
  std::optional<Format> format;
  std::optional<std::string_view> samples;
  while (pos + 8 <= length) {
    const std::string_view id = data.substr(pos, 4);
    const std::uint64_t size = le32(data, pos + 4);
    const std::uint64_t body_at = pos + 8;
    const std::uint64_t body_len = size == kPlaceholder ? length - body_at : std::min(size, length - body_at);
    if (id == "fmt " && body_len >= 16) {
      format = Format{le16(data, body_at), le16(data, body_at + 2), le32(data, body_at + 4), le16(data, body_at + 14)};
    } else if (id == "data") {
      if (size == 0 || size == kPlaceholder || body_at + size > length) {
        samples = data.substr(body_at);
      } else {
        samples = data.substr(body_at, size);
      }
      break;
    }
    pos += 8 + size + (size % 2);
  }
  if (!format || !samples) throw refused(label, " sent back a damaged WAV file.");
  const Format f = *format;
  if ((f.tag != 1 && f.tag != 65534) || f.bits != 16 || (f.channels != 1 && f.channels != 2) || f.rate < 8000 ||
      f.rate > 192000) {
    throw refused(label, " sent back WAV audio in an unexpected format (" + std::to_string(f.bits) + "-bit, " +
                             std::to_string(f.channels) + " ch).");
  }
  const std::size_t frame = 2u * f.channels;
  const std::string_view frames = samples->substr(0, samples->size() - samples->size() % frame);
  std::string mono;
  if (f.channels == 1) {
    mono.assign(frames);
  } else {
    mono.reserve(frames.size() / 2);
    for (std::size_t at = 0; at < frames.size(); at += 4) {
      const int left = static_cast<std::int16_t>(le16(frames, at));
      const int right = static_cast<std::int16_t>(le16(frames, at + 2));
      const int sum = left + right;
      // Floor division: (-1 + 0) / 2 is -1, as the mix rounds toward minus infinity.
      const int mixed = sum >= 0 ? sum / 2 : -((-sum + 1) / 2);
      put16(mono, static_cast<std::uint16_t>(static_cast<std::int16_t>(mixed)));
    }
  }
  const int rate = static_cast<int>(f.rate);
  return Pcm{pcm16(mono, rate, label), rate};
}

Pcm decode(std::string_view data, int rate, const std::string& label) {
  if (starts_with(data, "RIFF")) return from_wav(data, label);
  return Pcm{pcm16(data, rate, label), rate};
}

std::string narration(const Json& request) {
  if (!request.is_object()) return "";
  const auto it = request.find("text");
  if (it == request.end() || it->is_null()) return "";
  if (!it->is_string()) throw base::ValueError("The narration must be text.");
  return it->get<std::string>();
}

std::vector<std::string> chunks(std::string_view text, long long limit) {
  const std::string normal = base::join(base::split_whitespace(text), " ");
  if (normal.empty()) throw ProviderError("Nothing to say.");
  const std::size_t L = static_cast<std::size_t>(std::max<long long>(200, limit));
  const std::u32string all = base::decode_utf8(normal);

  // Sentences: split at each space right after an end mark (spaces are single after normalising).
  std::vector<std::u32string> sentences;
  std::size_t start = 0;
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i] == U' ' && sentence_end(all[i - 1])) {
      sentences.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  sentences.push_back(all.substr(start));

  std::vector<std::u32string> pieces;
  std::u32string current;
  for (std::u32string s : sentences) {
    while (s.size() > L) {
      long long cut = std::max(rfind_before(s, U", ", L), rfind_before(s, U"; ", L));
      if (cut > static_cast<long long>(L / 3)) {
        cut += 1;  // the comma or semicolon stays with the first part
      } else {
        cut = rfind_before(s, U" ", L);
        if (cut <= 0) cut = static_cast<long long>(L);
      }
      if (!current.empty()) {
        pieces.push_back(std::move(current));
        current.clear();
      }
      const auto at = static_cast<std::size_t>(cut);
      pieces.push_back(strip32(std::u32string_view(s).substr(0, at)));
      s = strip32(std::u32string_view(s).substr(at));
    }
    if (!current.empty() && current.size() + 1 + s.size() > L) {
      pieces.push_back(std::move(current));
      current = std::move(s);
    } else if (current.empty()) {
      current = std::move(s);
    } else {
      current += U' ';
      current += s;
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));

  std::vector<std::string> out;
  for (const std::u32string& p : pieces) {
    if (!p.empty()) out.push_back(base::encode_utf8(p));
  }
  return out;
}

Spoken speak_all(std::string_view text, long long limit, const Speak& speak) {
  Spoken out;
  for (const std::string& piece : chunks(text, limit)) {
    Pcm pcm = speak(piece);
    if (out.rate != 0 && pcm.rate != out.rate) {
      throw BadResponse("The voice service changed the audio format part-way through.");
    }
    out.rate = pcm.rate;
    out.pieces.push_back(std::move(pcm.samples));
  }
  return out;
}

std::string wav_bytes(std::string_view samples, int rate, int channels) {
  const auto data_len = static_cast<std::uint32_t>(samples.size());
  const auto block = static_cast<std::uint32_t>(channels) * 2;
  std::string out;
  out.reserve(44 + samples.size());
  out += "RIFF";
  put32(out, 36 + data_len);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(channels));
  put32(out, static_cast<std::uint32_t>(rate));
  put32(out, static_cast<std::uint32_t>(rate) * block);
  put16(out, static_cast<std::uint16_t>(block));
  put16(out, 16);
  out += "data";
  put32(out, data_len);
  out += samples;
  return out;
}

Json write_wav(const fs::path& out, const std::vector<std::string>& pieces, int rate, double gap) {
  if (pieces.empty()) throw BadResponse("No audio came back.");
  const auto pause_samples = static_cast<std::size_t>(static_cast<long long>(static_cast<double>(rate) * gap));
  const std::string pause(pause_samples * 2, '\0');
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += pause;
    joined += pieces[i];
  }
  // The WAV header counts the data in 32 bits.
  if (joined.size() > 0xFFFFFFFFu - 36) throw BadResponse("The narration is too long for one WAV file.");

  const fs::path folder = out.parent_path();
  if (!folder.empty()) fs::create_directories(folder);
  auto [part, fd] = open_part(out);
  write_all(fd, wav_bytes(joined, rate), part);
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "Couldn't write " + part.string());
  base::commit_part(part, out);

  Json result = Json::object();
  result["path"] = out.string();
  result["duration"] = base::round_half_even(static_cast<double>(joined.size() / 2) / rate, 3);
  result["sample_rate"] = rate;
  return result;
}

}  // namespace kestrio::providers::audio
