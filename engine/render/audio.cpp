#include "render/audio.hpp"

#include <fmt/format.h>

#include <cmath>
#include <system_error>

#include "base/hashing.hpp"
#include "base/regex.hpp"

namespace kestrio::render::audio {

namespace fs = std::filesystem;

namespace {

std::string f4(double v) { return fmt::format("{:.4f}", v); }
std::string f3(double v) { return fmt::format("{:.3f}", v); }
// The shortest text that reads back as the same number; whole numbers keep ".0" (-6.0).
std::string shortest(double v) { return base::float_text(v); }

double speed_of(const Src& s) { return s.speed == 0 ? 1.0 : s.speed; }

// The mix's key: every setting, the length and every source with its file's size and whole-second
// modification time, so any change gives a new mix. A missing source file fails here, before any
// FFmpeg run.
std::string key_of(const std::vector<const std::vector<Src>*>& groups, const Mix& mix, double total) {
  Json src = Json::array();
  for (const auto* group : groups) {
    for (const Src& s : *group) {
      const auto size = fs::file_size(s.path);
      const auto mtime = std::chrono::duration_cast<std::chrono::seconds>(
                             fs::last_write_time(s.path).time_since_epoch())
                             .count();
      src.push_back(Json::array({base::write_record(s), size, static_cast<long long>(mtime)}));
    }
  }
  Json key = Json::object();
  key["v"] = 5;
  key["mix"] = base::write_record(mix);
  key["t"] = base::round_half_even(total, 4);
  key["src"] = std::move(src);
  return base::sha1_hex(base::json_text(key, {.sort_keys = true})).substr(0, 20);
}

}  // namespace

std::string chain(int i, const Src& s, const std::string& label) {
  const double speed = speed_of(s);
  std::vector<std::string> f;
  f.push_back(fmt::format("aresample={}:async=1:min_hard_comp=0.01:first_pts=0", RATE));
  f.push_back("aformat=sample_fmts=fltp:channel_layouts=stereo");
  f.push_back("atrim=start=" + f4(s.source_in) + ":duration=" + f4(s.duration * speed));
  f.push_back("asetpts=PTS-STARTPTS");
  if (std::fabs(speed - 1.0) > 0.000001) {
    f.push_back(fmt::format("atempo={:g}", speed));
    f.push_back("atrim=duration=" + f4(s.duration));
  }
  if (s.fade_in > 0) f.push_back("afade=t=in:d=" + f3(s.fade_in));
  if (s.fade_out > 0) f.push_back("afade=t=out:st=" + f3(std::max(0.0, s.duration - s.fade_out)) + ":d=" + f3(s.fade_out));
  if (s.gain_db != 0) f.push_back("volume=" + shortest(s.gain_db) + "dB");
  const auto delay = static_cast<long long>(base::round_half_even(s.start * 1000));
  if (delay != 0) f.push_back(fmt::format("adelay={}:all=1", delay));
  std::string out = fmt::format("[{}:a]", i);
  for (std::size_t k = 0; k < f.size(); ++k) out += (k ? "," : "") + f[k];
  return out + "[" + label + "]";
}

void bus(std::vector<std::string>& chains, const std::vector<std::string>& labels, const std::string& name) {
  if (labels.size() == 1) {
    chains.push_back("[" + labels[0] + "]anull[" + name + "]");
    return;
  }
  std::string s;
  for (const auto& l : labels) s += "[" + l + "]";
  chains.push_back(s + fmt::format("amix=inputs={}:normalize=0:duration=longest[{}]", labels.size(), name));
}

std::vector<std::string> premix_command(const std::vector<Src>& voice, const std::vector<Src>& music,
                                        const std::vector<Src>& clips, const Mix& mix, double total,
                                        const std::string& out, const std::string& duck_expr,
                                        const std::vector<Src>& sfx, const std::string& sfx_duck) {
  const std::vector<std::pair<std::string, const std::vector<Src>*>> groups = {
      {"voice", &voice}, {"music", &music}, {"clips", &clips}, {"sfx", &sfx}};
  std::vector<std::string> inputs, chains;
  std::vector<std::pair<std::string, std::string>> ends;  // group -> its current end label
  int n = 0;
  for (const auto& [name, sources] : groups) {
    std::vector<std::string> labels;
    for (const Src& s : *sources) {
      if (s.loop) {
        inputs.push_back("-stream_loop");
        inputs.push_back("-1");
      }
      inputs.push_back("-i");
      inputs.push_back(s.path);
      const std::string label = name.substr(0, 2) + std::to_string(n);
      chains.push_back(chain(n, s, label));
      labels.push_back(label);
      ++n;
    }
    if (!labels.empty()) {
      bus(chains, labels, name);
      ends.emplace_back(name, name);
    }
  }
  if (ends.empty())
    return {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", f4(total), "-c:a", "pcm_s24le", out};

  for (auto& [group, label] : ends) {
    if (group == "music") {
      chains.push_back("[music]volume=" + shortest(mix.music_gain_db) + "dB[musicg]");
      label = "musicg";
      if (!duck_expr.empty()) {
        chains.push_back("[musicg]volume='" + duck_expr + "':eval=frame[musicd]");
        label = "musicd";
      }
    } else if (group == "sfx") {
      chains.push_back("[sfx]volume=" + shortest(mix.sfx_gain_db) + "dB[sfxg]");
      label = "sfxg";
      if (!sfx_duck.empty()) {
        chains.push_back("[sfxg]volume='" + sfx_duck + "':eval=frame[sfxd]");
        label = "sfxd";
      }
    }
  }
  if (ends.size() > 1) {
    std::string s;
    for (const auto& e : ends) s += "[" + e.second + "]";
    chains.push_back(s + fmt::format("amix=inputs={}:normalize=0:duration=longest[mixed]", ends.size()));
  } else {
    chains.push_back("[" + ends[0].second + "]anull[mixed]");
  }
  chains.push_back("[mixed]apad,atrim=duration=" + f4(total) + "[out]");

  std::string graph;
  for (std::size_t k = 0; k < chains.size(); ++k) graph += (k ? ";" : "") + chains[k];
  std::vector<std::string> args = inputs;
  for (const char* a : {"-filter_complex"}) args.push_back(a);
  args.push_back(graph);
  for (const std::string& a : {std::string("-map"), std::string("[out]"), std::string("-ar"), std::string("48000"),
                               std::string("-t"), f4(total), std::string("-c:a"), std::string("pcm_s24le"), out})
    args.push_back(a);
  return args;
}

std::vector<Interval> speech_intervals(const std::string& voice_wav, double total) {
  const std::string err =
      ffrun::capture({"-i", voice_wav, "-af", "silencedetect=noise=-45dB:d=0.25", "-f", "null", "-"});
  static const base::Regex start_re(R"(silence_start: (-?[\d.]+))");
  static const base::Regex end_re(R"(silence_end: (-?[\d.]+))");
  std::vector<double> starts, ends;
  for (const auto& m : start_re.find_all(err)) starts.push_back(base::json_parse(*m.group(1)).get<double>());
  for (const auto& m : end_re.find_all(err)) ends.push_back(base::json_parse(*m.group(1)).get<double>());

  std::vector<Interval> speech;
  double t = 0;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const double s = starts[k];
    const double e = k < ends.size() ? ends[k] : total;
    if (s > t + 0.05) speech.emplace_back(t, s);
    t = std::max(t, e);
  }
  if (t < total - 0.05) speech.emplace_back(t, total);

  std::vector<Interval> joined;
  for (const auto& span : speech) {
    if (!joined.empty() && span.first - joined.back().second < SPEECH_GAP) {
      joined.back().second = span.second;
    } else {
      joined.push_back(span);
    }
  }
  return joined;
}

std::string duck_expression(const std::vector<Interval>& intervals, double db) {
  if (intervals.empty() || db <= 0) return "";
  std::string terms;
  for (const auto& [s, e] : intervals) {
    if (!terms.empty()) terms += "+";
    terms += "clip((t-" + f3(s - DUCK_ATTACK) + ")/" + shortest(DUCK_ATTACK) + ",0,1)*clip((" + f3(e + DUCK_RELEASE) +
             "-t)/" + shortest(DUCK_RELEASE) + ",0,1)";
  }
  return "pow(10,-" + shortest(db) + "*min(1," + terms + ")/20)";
}

std::optional<Json> measure(const std::string& path, const Mix& mix) {
  const std::string err = ffrun::capture({"-i", path, "-af",
                                          "loudnorm=I=" + shortest(mix.target_lufs) + ":TP=" + shortest(mix.true_peak) +
                                              ":LRA=11:print_format=json",
                                          "-f", "null", "-"});
  static const base::Regex block(R"(\{[^{}]*"input_i"[^{}]*\})");
  const auto m = block.find(err);
  if (!m) return std::nullopt;
  Json report = base::json_parse(*m->group(0));
  const Json& input = report["input_i"];
  double value;
  if (input.is_string()) {
    const std::string text = input.get<std::string>();
    if (text == "-inf" || text == "inf") return std::nullopt;
    value = base::json_parse(text).get<double>();
  } else if (input.is_number()) {
    value = input.get<double>();
  } else {
    return std::nullopt;
  }
  if (value < -70) return std::nullopt;
  return report;
}

fs::path mix_audio(const std::vector<Src>& voice, const std::vector<Src>& music, const std::vector<Src>& clips,
                   const Mix& mix, double total, const fs::path& work, const std::vector<Src>& sfx,
                   const ffrun::RunOptions& run, const std::function<void(const std::string&)>& log) {
  const std::string key = key_of({&voice, &music, &clips, &sfx}, mix, total);
  const fs::path result = work / ("audio_" + key + ".wav");
  std::error_code ec;
  if (fs::exists(result, ec)) return result;

  ffrun::RunOptions opts = run;
  opts.duration = total;
  const bool duck_music = mix.duck && !music.empty() && mix.duck_amount_db > 0;
  const bool duck_sfx = !sfx.empty() && mix.sfx_duck_db > 0;
  std::string music_expr, sfx_expr;
  std::vector<Src> voice_group = voice;
  if (!voice.empty() && (duck_music || duck_sfx)) {
    // The narration alone, once: its own gains, fades and delays apply here, and its speech
    // decides where the music and effects dip.
    const fs::path voice_only = work / ("voice_" + key + ".wav");
    ffrun::run(premix_command(voice, {}, {}, mix, total, voice_only.string()), opts);
    const auto speech = speech_intervals(voice_only.string(), total);
    if (duck_music) music_expr = duck_expression(speech, mix.duck_amount_db);
    if (duck_sfx) sfx_expr = duck_expression(speech, mix.sfx_duck_db);
    voice_group = {Src{voice_only.string(), 0, total}};
  }

  const fs::path premix = work / ("premix_" + key + ".wav");
  ffrun::run(premix_command(voice_group, music, clips, mix, total, premix.string(), music_expr, sfx, sfx_expr), opts);

  const fs::path part = work / ("audio_" + key + ".part.wav");
  const auto report = measure(premix.string(), mix);
  if (!report) {
    // Silence, or a track too short or quiet to measure: levelling it would amplify noise (or
    // divide by nothing), so the premix stands as it is.
    if (log) log("The mix is silent or too quiet to measure, so its level is left as mixed.");
    fs::rename(premix, part);
  } else {
    const Json& input = (*report)["input_i"];
    const double measured = input.is_string() ? base::json_parse(input.get<std::string>()).get<double>() : input.get<double>();
    const double gain = mix.target_lufs - measured;
    const double ceiling = std::pow(10.0, mix.true_peak / 20.0);
    ffrun::run({"-i", premix.string(), "-af",
                "volume=" + f3(gain) + "dB,alimiter=limit=" + fmt::format("{:.5f}", ceiling) +
                    ":attack=5:release=60:level=false:latency=true,aresample=" + std::to_string(RATE),
                "-t", f4(total), "-c:a", "pcm_s24le", part.string()},
               opts);
    fs::remove(premix, ec);
  }
  fs::rename(part, result);
  return result;
}

}  // namespace kestrio::render::audio

namespace kestrio::base {

template <>
const RecordSpec<render::audio::Src>& record_spec<render::audio::Src>() {
  using render::audio::Src;
  static const auto spec = RecordSpec<Src>("Src")
                               .field("path", &Src::path, Rule().required())
                               .field("start", &Src::start, Rule().required())
                               .field("duration", &Src::duration, Rule().required())
                               .field("source_in", &Src::source_in)
                               .field("gain_db", &Src::gain_db)
                               .field("fade_in", &Src::fade_in)
                               .field("fade_out", &Src::fade_out)
                               .field("loop", &Src::loop)
                               .field("speed", &Src::speed);
  return spec;
}

}  // namespace kestrio::base
