// Narration lines: their cache names, the silence test and recording one line.
#include "durvex/build_voice.hpp"

#include "base/hashing.hpp"
#include "base/json_text.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "core/spend.hpp"
#include "core/stack.hpp"
#include "durvex/build_settings.hpp"
#include "durvex/memory.hpp"
#include "durvex/own_voice.hpp"
#include "durvex/pronounce.hpp"
#include "durvex/service.hpp"
#include "providers/net/errors.hpp"
#include "render/ffrun.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

std::string spoken(const core::project::Project& project, const std::string& text) {
  try {
    return pronounce::spoken(text, memory::resolve(service::channel_of(project)));
  } catch (const std::exception&) {
    return text;
  }
}

fs::path voice_path(const core::project::Project& project, const std::string& beat_id, const std::string& text,
                    const Json& entry) {
  const Json parts = Json::array({spoken(project, text), entry.value("id", std::string()), public_config(entry)});
  base::JsonStyle style;
  style.sort_keys = true;
  const std::string key = base::sha1_hex(base::json_text(parts, style)).substr(0, 12);
  return project.dir() / "media" / "voice" / (beat_id + "_" + key + ".wav");
}

std::optional<double> loudness(const fs::path& path) {
  static const base::Regex integrated(R"(I:\s+(-?[\d.]+) LUFS)");
  const std::string err = render::ffrun::capture({"-i", path.string(), "-af", "ebur128", "-f", "null", "-"});
  const auto all = integrated.find_all(err);
  if (all.empty()) return std::nullopt;
  double lufs = 0;
  try {
    lufs = std::stod(*all.back().group(1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!(lufs > -70.0)) return std::nullopt;
  return lufs;
}

void level_own(std::vector<Voiced>& out, const std::map<std::string, std::string>& own) {
  std::vector<const Voiced*> reference;
  for (const Voiced& v : out)
    if (!own.count(v.beat.id)) reference.push_back(&v);
  const std::size_t k = std::max<std::size_t>(1, reference.size() / 6);
  std::vector<double> readings;
  for (std::size_t i = 0, taken = 0; i < reference.size() && taken < 6; i += k, ++taken)
    if (const auto l = loudness(reference[i]->path)) readings.push_back(*l);
  if (readings.empty()) return;
  std::sort(readings.begin(), readings.end());
  const int target = static_cast<int>(base::round_half_even(readings[readings.size() / 2]));

  for (Voiced& v : out) {
    if (!own.count(v.beat.id)) continue;
    const fs::path clip(v.path);
    const fs::path levelled = clip.parent_path() / (clip.stem().string() + "_lv" + std::to_string(target) + ".wav");
    if (!fs::exists(levelled)) {
      const auto l = loudness(clip);
      if (!l) continue;
      const double gain = std::clamp(static_cast<double>(target) - *l, -20.0, 20.0);
      char filter[96];
      std::snprintf(filter, sizeof filter, "volume=%.2fdB,alimiter=limit=0.89:level=false", gain);
      const fs::path part = render::ffrun::part_path(levelled);
      render::ffrun::RunOptions run;
      run.duration = v.duration;
      try {
        render::ffrun::run({"-i", clip.string(), "-af", filter, "-ar", "48000", part.string()}, run);
        render::ffrun::finish(part, levelled);
      } catch (...) {
        std::error_code ec;
        fs::remove(part, ec);
        throw;
      }
    }
    v.path = levelled.string();
  }
}

std::vector<Voiced> recorded(const core::project::Project& project, const script::Script& sc,
                             const std::vector<script::Beat>& beats) {
  const auto files = own_voice::voice(project, sc, beats);
  std::vector<Voiced> out;
  double t = 0.0;
  for (std::size_t i = 0; i < beats.size() && i < files.size(); ++i) {
    Voiced v;
    v.beat = beats[i];
    v.path = files[i].first;
    v.duration = files[i].second;
    v.start = base::round_half_even(t, 3);
    t += files[i].second;
    out.push_back(std::move(v));
  }
  return out;
}

bool silent(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return true;
  if (const auto peak = peak16(path)) return *peak < 33;
  try {
    return !loudness(path).has_value();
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

bool ends_sentence(const std::string& text) {
  std::string t = base::rstrip(text);
  static const std::string closers[] = {"\"", "\u201D", "'", ")"};
  for (bool cut = true; cut;) {
    cut = false;
    for (const std::string& c : closers)
      if (t.ends_with(c)) {
        t.resize(t.size() - c.size());
        cut = true;
      }
  }
  return !t.empty() && (t.back() == '.' || t.back() == '?' || t.back() == '!');
}

namespace {

std::string display_name(const std::string& id) {
  try {
    const std::string name = providers::get(id)->info().display_name;
    return name.empty() ? id : name;
  } catch (const std::exception&) {
    return id;
  }
}

}  // namespace

std::vector<Voiced> voice(const core::project::Project& project, const std::vector<script::Beat>& beats,
                          const Json& entry, const VoiceRun& run) {
  const std::unique_ptr<providers::Provider> prov = providers::get(entry.at("id").get<std::string>());
  const std::map<std::string, std::string>& own = run.own;
  const std::string name = prov->info().display_name.empty() ? entry.at("id").get<std::string>() : prov->info().display_name;
  fs::create_directories(project.dir() / "media" / "voice");
  std::vector<Voiced> out;
  const std::size_t n = beats.size();
  for (std::size_t i = 0; i < n; ++i) {
    const script::Beat& beat = beats[i];
    if (run.cancel != nullptr && run.cancel->cancelled()) throw base::Cancelled();
    if (const auto mine = own.find(beat.id); mine != own.end()) {
      Voiced v;
      v.beat = beat;
      v.path = mine->second;
      v.duration = render::ffrun::media_info(v.path).duration;
      out.push_back(std::move(v));
      if (run.progress) run.progress(static_cast<double>(i + 1) / static_cast<double>(n));
      continue;
    }
    if (run.log && !fs::exists(voice_path(project, beat.id, beat.text, entry)))
      run.log("Recording line " + std::to_string(i + 1) + " of " + std::to_string(n) + " with " + name);
    fs::path path;
    try {
      path = voice_line(project, beat.id, beat.text, entry, prov.get(), run.cancel);
    } catch (const providers::net::Cancelled& e) {
      throw base::Cancelled(e.sentence());
    }
    Voiced v;
    v.beat = beat;
    v.path = path.string();
    v.duration = render::ffrun::media_info(v.path).duration;
    out.push_back(std::move(v));
    if (run.progress) run.progress(static_cast<double>(i + 1) / static_cast<double>(n));
  }

  if (!own.empty()) {
    try {
      level_own(out, own);
    } catch (const render::ffrun::RenderError& e) {
      if (run.log) run.log("Presenter: couldn't match the loudness of your clips (" + e.sentence() + ")");
    }
  }

  Pacing p{BEAT_GAP, 0.0, 0.0};
  if (run.seed) p = pacing(*run.seed);
  double t = 0.0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].start = base::round_half_even(t, 3);
    double extra = 0.0;
    if (i + 1 < out.size() && out[i + 1].beat.section != out[i].beat.section) {
      extra = p.chapter;
    } else if (ends_sentence(out[i].beat.text)) {
      extra = p.stop;
    }
    t += out[i].duration + out[i].beat.pause_after + p.gap + extra;
  }
  return out;
}

std::vector<Voiced> speak_with_backup(const Json& vo, const std::function<std::vector<Voiced>(const Json&)>& speak,
                                      const base::LogFn& log, const std::function<void()>& restart) {
  Json bk;
  std::string why;
  try {
    return speak(vo);
  } catch (const providers::net::Cancelled&) {
    throw;
  } catch (const providers::net::ProviderError& e) {
    const std::string main_id = vo.at("id").get<std::string>();
    bk = core::stack::voice_backup(main_id);
    if (bk.is_null()) throw;
    why = display_name(main_id) + " stopped partway (" + e.sentence() +
          "). Recording the whole narration again with your backup voice, " +
          display_name(bk.at("id").get<std::string>()) + ", so the voice stays the same all the way through.";
  }
  if (log) log(why);
  if (restart) restart();
  return speak(bk);
}

double narration_end(const std::vector<Voiced>& voiced) {
  double end = 0.0;
  for (const Voiced& v : voiced) end = std::max(end, v.start + v.duration);
  return end;
}

}  // namespace kestrio::durvex::build
