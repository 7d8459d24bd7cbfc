#include "durvex/own_voice.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/hashing.hpp"
#include "base/paths.hpp"
#include "base/seqmatch.hpp"
#include "base/text.hpp"
#include "durvex/align.hpp"
#include "durvex/edits.hpp"
#include "providers/audio.hpp"
#include "providers/base/base.hpp"
#include "render/ffrun.hpp"

namespace kestrio::durvex::own_voice {
namespace fs = std::filesystem;

namespace {

// Matches kept for the most recently used word files, modification times and wordings.
constexpr std::size_t MATCH_CACHE = 16;

fs::path words_of(const fs::path& copy) {
  fs::path w = copy;
  w.replace_extension(".words.json");
  return w;
}

std::string text_at(const Json& map, const char* key) {
  if (!map.is_object()) return "";
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : "";
}

// The sentence for script lines the recording lacks, quoting the first three in script wording.
std::string missing_sentence(const std::vector<std::string>& lines) {
  const std::size_t n = lines.size();
  std::vector<std::string> quoted;
  for (std::size_t i = 0; i < n && i < 3; ++i) quoted.push_back("\"" + base::cut_code_points(lines[i], 80) + "\"");
  std::string list = base::join(quoted, "; ");
  if (n > 3) list += " and " + std::to_string(n - 3) + " more";
  return std::to_string(n) + " of the script's lines " + (n == 1 ? "is" : "are") + " not in your recording: " + list +
         ". Record the whole script and choose the new file, or take " + (n == 1 ? "that line" : "those lines") +
         " out of the script.";
}

}  // namespace

fs::path folder(const core::project::Project& project) { return project.dir() / "media" / "own_voice"; }

std::optional<Json> saved(const core::project::Project& project) {
  const auto data = project.load();
  if (!data.is_object()) return std::nullopt;
  const auto it = data.find("own_voice");
  if (it == data.end() || !it->is_object()) return std::nullopt;
  const fs::path name = fs::path(text_at(*it, "file")).filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(folder(project) / name, ec)) return std::nullopt;
  return *it;
}

bool active(const core::project::Project& project) { return saved(project).has_value(); }

void attach(const core::project::Project& project, const std::string& path, const Json& transcriber,
            const base::StageProgressFn& progress, const base::CancelToken* cancel) {
  const fs::path source = base::expand_user(path);
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(source, ec)) {
    throw OwnVoiceError("That file isn't there any more. Choose it again.");
  }
  render::ffrun::MediaInfo info;
  try {
    info = render::ffrun::media_info(render::ffrun::local_input(source.string()));
  } catch (const std::exception&) {
    info = {};
  }
  if (!info.has_audio) throw OwnVoiceError("That file has no sound Kestrio can read. Use an MP3, WAV or M4A recording.");
  const fs::path dir = folder(project);
  fs::create_directories(dir);
  if (progress) progress("copying", 0.05);

  // A private temporary name, so two attaches of one project never write into each other's copy.
  const fs::path fresh = render::ffrun::part_path(dir / "new.wav");
  render::ffrun::RunOptions run;
  run.duration = info.duration;
  if (cancel != nullptr) run.cancel = *cancel;
  try {
    render::ffrun::run({"-i", render::ffrun::local_input(source.string()), "-vn", "-ac", "1", "-ar",
                        std::to_string(RATE), "-c:a", "pcm_s16le", fresh.string()},
                       run);
  } catch (...) {
    fs::remove(fresh, ec);
    throw;
  }
  const std::string name = base::sha1_file(fresh).substr(0, 12) + ".wav";
  const fs::path copy = dir / name;
  fs::rename(fresh, copy);

  const fs::path words_file = words_of(copy);
  if (!fs::exists(words_file)) {
    if (progress) progress("listening", 0.2);
    const auto prov = providers::get(transcriber.at("id").get<std::string>());
    const Json result =
        prov->run(Json{{"audio", copy.string()}, {"language", "auto"}}, transcriber.value("config", Json::object()), {});
    const Json& words = result.at("words");
    if (!words.is_array() || words.empty()) throw OwnVoiceError("Kestrio couldn't hear any words in that recording.");
    base::write_atomic(words_file, base::json_text(words));
  }

  const std::lock_guard<std::recursive_mutex> hold(core::project::folder_lock(project.dir()));
  Json d = project.load();
  d["own_voice"] = Json{{"file", name},
                        {"name", source.filename().string()},
                        {"duration", base::round_half_even(info.duration, 1)}};
  project.save(d);
}

void clear(const core::project::Project& project) {
  const std::lock_guard<std::recursive_mutex> hold(core::project::folder_lock(project.dir()));
  Json d = project.load();
  d.erase("own_voice");
  project.save(d);
}

std::vector<Match> match(const std::vector<std::string>& lines, const std::vector<Json>& heard) {
  std::vector<std::string> a;
  std::vector<std::size_t> owner;
  std::vector<std::size_t> counts(lines.size(), 0);
  for (std::size_t li = 0; li < lines.size(); ++li) {
    for (const std::string& piece : base::split_whitespace(lines[li])) {
      std::string w = align::norm(piece);
      if (w.empty()) continue;
      a.push_back(std::move(w));
      owner.push_back(li);
      ++counts[li];
    }
  }
  std::vector<std::string> b;
  b.reserve(heard.size());
  for (const Json& h : heard) b.push_back(align::norm(text_at(h, "w")));

  // Every heard word's line; none for words of no line.
  std::vector<std::optional<std::size_t>> belongs(b.size());
  std::vector<std::size_t> same(lines.size(), 0);
  std::vector<std::pair<long long, long long>> pairs = {{-1, -1}};
  base::SequenceMatcher sm(a, b, false);
  for (const base::MatchingBlock& m : sm.get_matching_blocks()) {
    for (std::size_t t = 0; t < m.size; ++t) {
      pairs.emplace_back(static_cast<long long>(m.a + t), static_cast<long long>(m.b + t));
      belongs[m.b + t] = owner[m.a + t];
      ++same[owner[m.a + t]];
    }
  }
  const auto na = static_cast<long long>(a.size());
  pairs.emplace_back(na, static_cast<long long>(b.size()));

  for (std::size_t k = 0; k + 1 < pairs.size(); ++k) {
    const auto [i1, j1] = pairs[k];
    const auto [i2, j2] = pairs[k + 1];
    long long e_lo = j1 + 1, e_hi = j2;  // extra heard words [e_lo, e_hi)
    if (e_hi <= e_lo) continue;
    const long long lost = i2 - i1 - 1;
    if (lost > 0) {
      if (i1 == -1) {
        e_lo = std::max(e_lo, e_hi - 2 * lost);
      } else if (i2 == na) {
        e_hi = std::min(e_hi, e_lo + 2 * lost);
      }
      const long long kept = e_hi - e_lo;
      for (long long q = 0; q < kept; ++q) {
        belongs[static_cast<std::size_t>(e_lo + q)] = owner[static_cast<std::size_t>(i1 + 1 + q * lost / kept)];
      }
    } else if (i1 >= 0 && i2 < na &&
               (owner[static_cast<std::size_t>(i1)] == owner[static_cast<std::size_t>(i2)] || e_hi - e_lo < ASIDE)) {
      for (long long q = e_lo; q < e_hi; ++q) belongs[static_cast<std::size_t>(q)] = owner[static_cast<std::size_t>(i2)];
    }
  }

  std::vector<std::vector<std::size_t>> mine(lines.size());
  for (std::size_t j = 0; j < belongs.size(); ++j) {
    if (belongs[j]) mine[*belongs[j]].push_back(j);
  }
  std::vector<Match> out;
  for (std::size_t li = 0; li < lines.size(); ++li) {
    const double n = static_cast<double>(std::max<std::size_t>(1, counts[li]));
    Match m;
    const double got = static_cast<double>(mine[li].size());
    if (!mine[li].empty() && got / n >= MISSING) {
      m.first = mine[li].front();
      m.last = mine[li].back();
    }
    m.heard = std::min(1.0, got / n);
    m.same = static_cast<double>(same[li]) / n;
    out.push_back(m);
  }
  return out;
}

std::vector<Match> matched(const core::project::Project& project, const Json& record,
                           const std::vector<std::string>& lines) {
  using Key = std::tuple<std::string, long long, std::vector<std::string>>;
  static std::mutex lock;
  static std::list<std::pair<Key, std::vector<Match>>> cache;  // most recently used first

  const fs::path file = words_of(folder(project) / fs::path(text_at(record, "file")).filename());
  const long long mtime = fs::last_write_time(file).time_since_epoch().count();
  Key key{file.string(), mtime, lines};
  {
    const std::lock_guard<std::mutex> hold(lock);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->first == key) {
        cache.splice(cache.begin(), cache, it);
        return cache.front().second;
      }
    }
  }
  const Json words = base::json_parse(base::read_file_or_throw(file));
  if (!words.is_array()) throw base::ValueError("The recording's word file is not a list.");
  std::vector<Match> out = match(lines, words.get<std::vector<Json>>());
  const std::lock_guard<std::mutex> hold(lock);
  cache.emplace_front(std::move(key), out);
  if (cache.size() > MATCH_CACHE) cache.pop_back();
  return out;
}

Json view(const core::project::Project& project, const std::optional<script::Script>& sc) {
  const auto record = saved(project);
  if (!record) return nullptr;
  std::vector<std::string> texts;
  if (sc) {
    for (const script::Beat& b : sc->beats) texts.push_back(b.text);
  }
  Json missing = Json::array(), different = Json::array();
  if (!texts.empty()) {
    const std::vector<Match> ms = matched(project, *record, texts);
    for (std::size_t i = 0; i < texts.size() && i < ms.size(); ++i) {
      if (!ms[i].first) {
        missing.push_back(texts[i]);
      } else if (ms[i].same < DIFFERENT) {
        different.push_back(texts[i]);
      }
    }
  }
  return Json{{"name", record->value("name", Json(""))},
              {"duration", record->value("duration", Json(0))},
              {"lines", texts.size()},
              {"missing", missing},
              {"different", different}};
}

std::optional<std::string> edited(const core::project::Project& project, const std::string& beat_id,
                                  const std::string& text) {
  const Json doc = edits::load(project);
  const Json& ops = doc["ops"];
  if (!ops.is_array()) return std::nullopt;
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    if (text_at(*it, "op") != "voice" || !it->contains("beat") || (*it)["beat"] != beat_id) continue;
    const std::string asset = text_at(*it, "asset");
    std::error_code ec;
    if (it->value("text", Json(nullptr)) == text && !asset.empty() && fs::is_regular_file(asset, ec)) return asset;
    return std::nullopt;
  }
  return std::nullopt;
}

double quiet(const std::vector<std::int16_t>& x, double lo, double hi, int edge) {
  constexpr long long hop = RATE / 100;
  const long long a = std::max(0LL, static_cast<long long>(lo * RATE));
  const long long b = std::min(static_cast<long long>(x.size()), static_cast<long long>(hi * RATE));
  const long long n = b > a ? (b - a) / hop : 0;
  if (n < 3) return (lo + hi) / 2;
  std::vector<double> raw(static_cast<std::size_t>(n));
  for (long long f = 0; f < n; ++f) {
    double sum = 0;
    for (long long s = 0; s < hop; ++s) sum += std::abs(static_cast<float>(x[static_cast<std::size_t>(a + f * hop + s)]));
    raw[static_cast<std::size_t>(f)] = sum / static_cast<double>(hop);
  }
  std::vector<double> level(raw.size());
  for (std::size_t f = 0; f < raw.size(); ++f) {
    const double before = f > 0 ? raw[f - 1] : 0.0;
    const double after = f + 1 < raw.size() ? raw[f + 1] : 0.0;
    level[f] = (before + raw[f] + after) / 3.0;
  }
  level.front() = level.back() = std::numeric_limits<double>::infinity();
  long long k = std::min_element(level.begin(), level.end()) - level.begin();
  const double still = 2 * level[static_cast<std::size_t>(k)] + 30;
  if (edge != 0) {
    while (k + edge > 0 && k + edge < n - 1 && level[static_cast<std::size_t>(k + edge)] <= still) k += edge;
  }
  return (static_cast<double>(a) + (static_cast<double>(k) + 0.5) * static_cast<double>(hop)) / RATE;
}

std::vector<std::pair<std::string, double>> voice(const core::project::Project& project, const script::Script& sc,
                                                  const std::vector<script::Beat>& beats) {
  const auto record = saved(project);
  if (!record) throw base::RuntimeError("This project has no own recording attached.");
  const fs::path copy = folder(project) / fs::path(text_at(*record, "file")).filename();
  const Json heard = base::json_parse(base::read_file_or_throw(words_of(copy)));
  std::vector<std::string> texts;
  for (const script::Beat& b : sc.beats) texts.push_back(b.text);
  const std::vector<Match> ms = matched(project, *record, texts);

  std::map<std::string, std::optional<std::string>> revoiced;
  for (std::size_t i = 0; i < beats.size() && i < sc.beats.size(); ++i) {
    if (beats[i].text != sc.beats[i].text) revoiced[beats[i].id] = edited(project, beats[i].id, beats[i].text);
  }
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < sc.beats.size(); ++i) {
    const auto it = revoiced.find(sc.beats[i].id);
    if (!ms[i].first && (it == revoiced.end() || !it->second)) missing.push_back(sc.beats[i].text);
  }
  if (!missing.empty()) throw OwnVoiceError(missing_sentence(missing));

  const providers::audio::Pcm pcm = providers::audio::from_wav(base::read_file_or_throw(copy), "your recording");
  std::vector<std::int16_t> x(pcm.samples.size() / 2);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const auto lo = static_cast<unsigned char>(pcm.samples[2 * i]);
    const auto hi = static_cast<unsigned char>(pcm.samples[2 * i + 1]);
    x[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  const double end = static_cast<double>(x.size()) / RATE;
  const auto s_of = [&heard](std::size_t i) { return heard.at(i).at("s").get<double>(); };
  const auto e_of = [&heard](std::size_t i) { return heard.at(i).at("e").get<double>(); };

  std::vector<std::size_t> there;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (ms[i].first) there.push_back(i);
  }
  std::map<std::size_t, std::pair<double, double>> cuts;  // by line index
  double start = there.empty() ? 0.0 : std::max(0.0, s_of(*ms[there.front()].first) - LEAD);
  for (std::size_t t = 0; t < there.size(); ++t) {
    const Match& m = ms[there[t]];
    const double last = e_of(*m.last);
    double stop = 0, after = 0;
    if (t + 1 == there.size()) {
      stop = after = std::min(end, last + TAIL);
    } else {
      const Match& nxt = ms[there[t + 1]];
      if (*nxt.first == *m.last + 1) {
        stop = after = quiet(x, last - 0.06, std::max(last, s_of(*nxt.first)) + 0.06);
      } else {
        const double out_s = s_of(*m.last + 1);
        const double out_e = e_of(*nxt.first - 1);
        const double begin = s_of(*nxt.first);
        stop = quiet(x, last - 0.06, std::min(std::max(last, out_s) + 0.06, last + TAIL), 1);
        after = quiet(x, std::max(std::min(out_e, begin) - 0.06, begin - TAIL), begin + 0.06, -1);
      }
    }
    cuts[there[t]] = {start, std::max(stop, start + 0.05)};
    start = after;
  }

  const fs::path voice_dir = project.dir() / "media" / "voice";
  fs::create_directories(voice_dir);
  const std::string stem = copy.stem().string();
  std::vector<std::pair<std::string, double>> out;
  for (std::size_t i = 0; i < beats.size(); ++i) {
    const auto rv = revoiced.find(beats[i].id);
    if (rv != revoiced.end() && rv->second) {
      out.emplace_back(*rv->second, render::ffrun::media_info(render::ffrun::local_input(*rv->second)).duration);
      continue;
    }
    const auto [from, to] = cuts.at(i);
    const auto first = static_cast<long long>(from * RATE);
    const auto stop = static_cast<long long>(to * RATE);
    const fs::path file = voice_dir / (beats[i].id + "_own_" + stem + "_" + std::to_string(first) + "_" +
                                       std::to_string(stop) + ".wav");
    if (!fs::exists(file)) {
      const auto lo = static_cast<std::size_t>(std::min<long long>(first, static_cast<long long>(x.size())));
      const auto hi = static_cast<std::size_t>(std::min<long long>(stop, static_cast<long long>(x.size())));
      fs::path tmp = file;
      tmp.replace_extension(".tmp");
      base::write_atomic(file, providers::audio::wav_bytes(std::string_view(pcm.samples).substr(2 * lo, 2 * (hi - lo)), RATE),
                         tmp);
    }
    out.emplace_back(file.string(), static_cast<double>(stop - first) / RATE);
  }
  return out;
}

}  // namespace kestrio::durvex::own_voice
