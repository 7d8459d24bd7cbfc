// Narration lines: their cache names, the silence test and recording one line.
#include "durvex/build_voice.hpp"

#include "base/hashing.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "core/spend.hpp"
#include "providers/net/errors.hpp"
#include "render/audio.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

namespace kestrio::durvex::build {

namespace fs = std::filesystem;

namespace {

std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// The largest absolute sample of a 16-bit integer PCM WAV (0 for no samples), or nothing when the
// file is not one or ends early.
std::optional<std::int32_t> peak16(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return std::nullopt;
  bool pcm16 = false;
  bool have_fmt = false;
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::string id = b.substr(at, 4);
    const std::uint64_t size = le32(b, at + 4);
    const std::uint64_t body = at + 8;
    if (id == "fmt ") {
      if (body + 16 > b.size()) return std::nullopt;
      const std::uint16_t tag = le16(b, body);
      pcm16 = (tag == 1 || tag == 0xFFFE) && le16(b, body + 14) == 16;
      have_fmt = true;
    } else if (id == "data") {
      if (!have_fmt || !pcm16 || body + size > b.size()) return std::nullopt;
      std::int32_t peak = 0;
      for (std::uint64_t i = body; i + 1 < body + size; i += 2) {
        const auto s = static_cast<std::int16_t>(le16(b, static_cast<std::size_t>(i)));
        peak = std::max(peak, std::abs(static_cast<std::int32_t>(s)));
      }
      return peak;
    }
    at = static_cast<std::size_t>(body + size + (size & 1));
  }
  return std::nullopt;
}

}  // namespace

Json public_config(const Json& entry) {
  const std::string id = entry.value("id", std::string());
  const providers::Registered* found = providers::discover().find(id);
  if (found == nullptr) throw base::KeyError(id);
  std::set<std::string> secret;
  for (const providers::Field& f : found->info.fields)
    if (f.type == "secret") secret.insert(f.key);
  Json out = Json::object();
  const auto config = entry.find("config");
  if (config != entry.end() && config->is_object())
    for (const auto& [key, value] : config->items())
      if (!secret.count(key)) out[key] = value;
  return out;
}

std::string spoken(const core::project::Project&, const std::string& text) { return text; }

fs::path voice_path(const core::project::Project& project, const std::string& beat_id, const std::string& text,
                    const Json& entry) {
  const Json parts = Json::array({spoken(project, text), entry.value("id", std::string()), public_config(entry)});
  base::JsonStyle style;
  style.sort_keys = true;
  const std::string key = base::sha1_hex(base::json_text(parts, style)).substr(0, 12);
  return project.dir() / "media" / "voice" / (beat_id + "_" + key + ".wav");
}

bool silent(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return true;
  if (const auto peak = peak16(path)) return *peak < 33;
  try {
    return !render::audio::measure(path.string(), render::Mix{}).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

fs::path voice_line(const core::project::Project& project, const std::string& beat_id, const std::string& text,
                    const Json& entry, providers::Provider* prov, const base::CancelToken* cancel) {
  const fs::path path = voice_path(project, beat_id, text, entry);
  std::error_code ec;
  if (fs::exists(path, ec) && silent(path)) fs::remove(path, ec);
  if (fs::exists(path, ec)) return path;
  fs::create_directories(path.parent_path());

  std::unique_ptr<providers::Provider> made;
  if (prov == nullptr) {
    made = providers::get(entry.at("id").get<std::string>());
    prov = made.get();
  }
  const std::string say = spoken(project, text);
  const Json request{{"text", say}, {"out", path.string()}};
  const Json config = entry.value("config", Json::object());
  providers::RunContext context;
  context.cancel = cancel;
  try {
    prov->run(request, config, context);
  } catch (const providers::net::BadResponse&) {
    prov->run(request, config, context);
  }
  if (silent(path)) {
    fs::remove(path, ec);
    throw providers::net::ProviderError("The voice came back silent for the line \"" +
                                        base::cut_code_points(text, 60) + "\"");
  }
  try {
    // The cost of what was actually sent: the spoken form.
    core::spend::Paid paid;
    paid.kind = "voice";
    core::spend::record(entry.at("id").get<std::string>(), prov->estimate_cost(Json{{"text", say}}, config), paid);
  } catch (...) {
    // A recording that was made is never lost to a bookkeeping failure.
  }
  return path;
}

double narration_end(const std::vector<Voiced>& voiced) {
  double end = 0.0;
  for (const Voiced& v : voiced) end = std::max(end, v.start + v.duration);
  return end;
}

}  // namespace kestrio::durvex::build
