// Sound-effect files: an asset id names one sound, whose WAV file is made in the data folder the
// first time anyone asks for it and shared by every project from then on.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "core/stack.hpp"
#include "providers/audio.hpp"
#include "render/ffrun.hpp"
#include "render/sfx.hpp"

namespace kestrio::render::sfx {

namespace fs = std::filesystem;

namespace {

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of a digit string, saturated: any value this large is refused anyway.
int value_of(std::string_view s) {
  long long v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
    if (v > 1000000) return 1000000;
  }
  return static_cast<int>(v);
}

bool in(const std::vector<std::string>& table, std::string_view v) {
  return std::find(table.begin(), table.end(), v) != table.end();
}

}  // namespace

bool is_sfx(std::string_view asset) { return asset.substr(0, 4) == PREFIX; }

fs::path folder() { return core::stack::data_dir() / "sfx" / ("v" + std::to_string(VERSION)); }

std::string path_for(std::string_view asset) {
  std::string_view rest = asset;
  if (rest.substr(0, 4) == PREFIX) rest.remove_prefix(4);
  const auto slash = rest.find('/');
  const std::string_view set = rest.substr(0, slash);
  const std::string_view after = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  const auto tilde = after.find('~');
  const std::string_view name = after.substr(0, tilde);
  const std::string_view tone = tilde == std::string_view::npos ? std::string_view{} : after.substr(tilde + 1);
  const auto underscore = name.rfind('_');
  const std::string_view kind = underscore == std::string_view::npos ? std::string_view{} : name.substr(0, underscore);
  const std::string_view variant = underscore == std::string_view::npos ? name : name.substr(underscore + 1);

  // Exact table entries and digits only: no id can name a file outside the set folders.
  const bool ok = in(SETS, set) && in(KINDS, kind) && digits(variant) && value_of(variant) < VARIANTS &&
                  (tone.empty() || (digits(tone) && value_of(tone) < TONES));
  if (!ok) throw base::ValueError("unknown sound effect '" + std::string(asset) + "'");

  const bool plain = tone.empty() || tone == "0";
  const std::string file = std::string(kind) + "_" + std::string(variant) + (plain ? "" : "~" + std::string(tone)) + ".wav";
  const fs::path path = folder() / std::string(set) / file;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return path.string();
  fs::create_directories(path.parent_path());
  write_wav(path, synth(std::string(set), std::string(kind), value_of(variant), tone.empty() ? 0 : value_of(tone)));
  return path.string();
}

void write_wav(const fs::path& path, const Sound& samples) {
  std::string data;
  data.reserve(samples.size() * 4);
  auto put = [&data](double v) {
    // Clamped, scaled to 32767 and truncated toward zero: full scale is +-32767.
    const auto s = static_cast<std::int16_t>(std::clamp(v, -1.0, 1.0) * 32767.0);
    const auto u = static_cast<std::uint16_t>(s);
    data += static_cast<char>(u & 0xFF);
    data += static_cast<char>(u >> 8);
  };
  for (const auto& f : samples) {
    put(f[0]);
    put(f[1]);
  }
  // A part name of this call's own: two jobs making the same missing sound each write their own
  // file and rename it over the final name, and the samples are identical.
  base::write_atomic(path, providers::audio::wav_bytes(data, RATE, 2), ffrun::part_path(path));
}

double length(const std::string& kind, int tone) {
  static const std::vector<std::pair<std::string, double>> table = {
      {"whoosh", 0.8}, {"swipe", 0.38}, {"pop", 0.12}, {"tick", 0.035}, {"riser", 1.8}, {"typing", TYPING_LEN}};
  for (const auto& [k, seconds] : table) {
    if (k != kind) continue;
    if (k == "whoosh" || k == "swipe") return base::round_half_even(seconds * tone_of(tone).t_len, 3);
    return seconds;
  }
  throw base::KeyError(kind);
}

}  // namespace kestrio::render::sfx
