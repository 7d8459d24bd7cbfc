#include "providers/audio.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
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

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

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
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  unsigned char riff[12];
  if (!in.read(reinterpret_cast<char*>(riff), 12)) return std::nullopt;
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return std::nullopt;
  std::optional<WavHeader> fmt;
  for (;;) {
    unsigned char head[8];
    if (!in.read(reinterpret_cast<char*>(head), 8)) return std::nullopt;
    const std::uint32_t size = le32(head + 4);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (size < 16) return std::nullopt;
      std::vector<unsigned char> body(size);
      if (!in.read(reinterpret_cast<char*>(body.data()), size)) return std::nullopt;
      std::uint16_t format = le16(body.data());
      if (format == 0xFFFE) {  // WAVE_FORMAT_EXTENSIBLE: the sub-format GUID starts with the code
        if (size < 40) return std::nullopt;
        format = le16(body.data() + 24);
      }
      if (format != 1) return std::nullopt;
      WavHeader h;
      h.channels = le16(body.data() + 2);
      h.sample_rate = static_cast<int>(le32(body.data() + 4));
      h.bits = le16(body.data() + 14);
      if (h.channels <= 0 || h.sample_rate <= 0 || h.bits <= 0) return std::nullopt;
      fmt = h;
      if (size % 2) in.seekg(1, std::ios::cur);
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!fmt) return std::nullopt;
      const std::int64_t frame_bytes = static_cast<std::int64_t>(fmt->channels) * ((fmt->bits + 7) / 8);
      fmt->frames = static_cast<std::int64_t>(size) / frame_bytes;
      return fmt;
    } else {
      in.seekg(static_cast<std::streamoff>(size) + (size % 2), std::ios::cur);
      if (!in) return std::nullopt;
    }
  }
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

}  // namespace kestrio::providers::audio
