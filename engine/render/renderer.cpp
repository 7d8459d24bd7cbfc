#include "render/renderer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/threads.hpp"
#include "core/media_tools.hpp"
#include "core/memguard.hpp"
#include "core/storage.hpp"
#include "core/system.hpp"
#include "render/assemble.hpp"
#include "render/captions.hpp"
#include "render/ffrun.hpp"
#include "render/segments.hpp"
#include "render/sfx.hpp"

namespace kestrio::render::renderer {

namespace fs = std::filesystem;

namespace {

long long rounded(double v) { return static_cast<long long>(base::round_half_even(v)); }

std::string shortest_rate(double v) {
  std::string s = base::float_text(v);
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

}  // namespace

std::optional<fs::path> shipped_fonts() {
  for (const fs::path& dir : core::media_tools::bin_dirs()) {
    std::error_code ec;
    if (fs::is_directory(dir / "fonts", ec)) return dir / "fonts";
  }
  return std::nullopt;
}

std::optional<std::string> fonts_dir(const fs::path& work, const std::vector<std::string>& extra) {
  const std::optional<fs::path> base_dir = shipped_fonts();
  if (extra.empty()) {
    if (!base_dir) return std::nullopt;
    return base_dir->generic_string();
  }
  const fs::path kit = work / "fonts_kit";
  fs::create_directories(kit);
  std::vector<fs::path> candidates;
  if (base_dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(*base_dir, ec)) candidates.push_back(e.path());
  }
  for (const auto& e : extra) candidates.emplace_back(e);
  for (const fs::path& font : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(font, ec)) continue;
    const fs::path entry = kit / font.filename();
    if (fs::exists(fs::symlink_status(entry, ec))) continue;
    fs::create_symlink(fs::canonical(font), entry, ec);
    if (ec) fs::copy_file(font, entry);
  }
  return "fonts_kit";
}

std::vector<std::string> x264_cap(int height) {
  const double rate = height <= 720 ? 7.5 : height <= 1080 ? 12 : height <= 1440 ? 24 : 45;
  return {"-maxrate", shortest_rate(rate) + "M", "-bufsize", shortest_rate(rate * 2) + "M"};
}

std::vector<std::string> encoder_args(const std::string& mode, int height) {
  if (mode == "fast") {
    if (const auto hw = core::system::hardware_h264()) {
      if (*hw == "h264_videotoolbox")
        return {"-c:v", "h264_videotoolbox", "-q:v", "65", "-allow_sw", "1", "-pix_fmt", "yuv420p"};
      if (*hw == "h264_nvenc") return {"-c:v", "h264_nvenc", "-preset", "p5", "-cq", "19", "-pix_fmt", "yuv420p"};
      return {"-c:v", *hw, "-pix_fmt", "yuv420p"};
    }
  }
  const bool light = core::system::small_machine() || core::memguard::pressure() != "ok";
  if (core::media_tools::encoders().count("libx264") && !(light && core::system::hardware_h264())) {
    std::vector<std::string> args = {"-c:v", "libx264", "-preset", "medium", "-crf", "18"};
    for (const auto& a : x264_cap(height)) args.push_back(a);
    for (const char* a : {"-pix_fmt", "yuv420p", "-profile:v", "high"}) args.emplace_back(a);
    return args;
  }
  std::vector<std::string> args = core::system::h264_args("final");
  if (std::find(args.begin(), args.end(), "libx264") != args.end()) {
    const auto cap = x264_cap(height);
    args.insert(args.end() - 2, cap.begin(), cap.end());
  }
  return args;
}

Progress::Progress(base::StageProgressFn cb) : cb_(std::move(cb)) {
  for (const auto& [stage, weight] : WEIGHTS) done_[stage] = 0.0;
}

void Progress::set(const std::string& stage, double frac) {
  if (!cb_) return;
  double total = 0;
  {
    std::lock_guard guard(lock_);
    done_[stage] = frac;
    for (const auto& [name, weight] : WEIGHTS) total += weight * done_[name];
  }
  cb_(stage, base::round_half_even(std::min(1.0, total), 4));
}

std::vector<audio::Src> sfx_srcs(const Timeline& tl) {
  std::vector<audio::Src> out;
  for (const AudioItem& item : tl.tracks.sfx) {
    if (!sfx::is_sfx(item.asset)) continue;
    out.push_back(audio::Src{sfx::path_for(item.asset), item.start, item.duration(), item.source_in, item.gain_db,
                             item.fade_in, item.fade_out});
  }
  return out;
}

std::string resolve_asset(const Resolver& resolve, const std::string& asset) {
  const std::string p = resolve ? resolve(asset) : std::string();
  std::error_code ec;
  if (p.empty() || !fs::is_regular_file(p, ec))
    throw ffrun::RenderError("Missing media for '" + asset + "' (looked for " + (p.empty() ? "None" : p) +
                             "). Relink it in the project.");
  return p;
}

Timeline& clear_caption_band(Timeline& tl) {
  if (!tl.caption_style.enabled || !tl.caption_style.burn || tl.tracks.captions.empty()) return tl;
  std::vector<std::pair<double, double>> spans;
  for (const auto& c : tl.tracks.captions)
    if (!c.words.empty()) spans.emplace_back(c.start, c.end);
  for (VideoItem& v : tl.tracks.video) {
    if (!v.graphic.is_object() || v.graphic.empty() || base::truthy(v.graphic.value("captions", Json(false)))) continue;
    const bool shown = std::any_of(spans.begin(), spans.end(), [&](const auto& s) { return s.first < v.end && s.second > v.start; });
    if (shown) v.graphic["captions"] = true;
  }
  return tl;
}

std::vector<Entry> plan_segments(const Timeline& tl, int total_f, const Resolver& resolve) {
  const int fps = tl.canvas.fps;
  std::vector<Entry> plan;
  long long cursor = 0;
  auto black = [&](long long a, long long b) {
    VideoItem gap;
    gap.id = "gap" + std::to_string(a);
    gap.kind = "color";
    gap.start = static_cast<double>(a) / fps;
    gap.end = static_cast<double>(b) / fps;
    plan.push_back(Entry{gap, "", static_cast<int>(b - a), 0});
  };
  for (const VideoItem& it : tl.tracks.video) {
    const long long s_f = rounded(it.start * fps), e_f = rounded(it.end * fps);
    int fade = 0;
    if (it.transition_in.type == "fade" && !plan.empty()) {
      fade = static_cast<int>(cursor - s_f);
    } else if (s_f > cursor) {
      black(cursor, s_f);
    }
    const std::string source = it.kind == "color" || it.kind == "graphic" ? "" : resolve_asset(resolve, it.asset);
    plan.push_back(Entry{it, source, static_cast<int>(e_f - s_f), fade});
    cursor = e_f;
  }
  if (cursor < total_f) black(cursor, total_f);
  return plan;
}


std::string popup_graph(const std::vector<PopupItem>& popups, const Canvas& c, int fps, std::vector<std::string>& inputs,
                        const std::function<std::string(const std::string&)>& resolve_path) {
  const int W = c.width, H = c.height;
  const long long m = rounded(0.035 * std::min(W, H));
  std::vector<const PopupItem*> order;
  for (const auto& p : popups) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [](const PopupItem* a, const PopupItem* b) { return a->start < b->start; });
  std::vector<std::string> chains;
  std::string cur = "0:v";
  for (std::size_t k = 0; k < order.size(); ++k) {
    const PopupItem& p = *order[k];
    const double d = std::max(0.2, p.end - p.start);
    const auto n = std::count(inputs.begin(), inputs.end(), "-i");
    const std::string path = resolve_path(p.asset);
    if (p.kind == "image") {
      for (const std::string& a : {std::string("-loop"), std::string("1"), std::string("-framerate"), std::to_string(fps),
                                   std::string("-t"), fmt::format("{:.3f}", d), std::string("-i"), path})
        inputs.push_back(a);
    } else {
      for (const std::string& a : {std::string("-ss"), fmt::format("{:.3f}", p.source_in), std::string("-t"),
                                   fmt::format("{:.3f}", d), std::string("-i"), path})
        inputs.push_back(a);
    }
    const double fade = std::min(POPUP_FADE, d / 3);
    std::string sizing, x, y;
    if (p.place == "full") {
      sizing = fmt::format("scale={0}:{1}:force_original_aspect_ratio=increase:flags=lanczos,crop={0}:{1}", W, H);
      x = y = "0";
    } else {
      const long long w = std::max(32LL, (rounded(W * p.size) / 2) * 2);
      const long long b = std::max(2LL, rounded(W * POPUP_BORDER));
      sizing = fmt::format("scale={}:-2:flags=lanczos,pad=iw+{}:ih+{}:{}:{}:color=0xF2F2F2", w, 2 * b, 2 * b, b, b);
      x = p.place.find("left") != std::string::npos ? std::to_string(m) : fmt::format("main_w-overlay_w-{}", m);
      y = p.place.find("top") != std::string::npos ? std::to_string(m) : fmt::format("main_h-overlay_h-{}", m);
    }
    chains.push_back(fmt::format(
        "[{}:v]{},fps={},format=rgba,trim=duration={:.3f},setpts=PTS-STARTPTS,fade=t=in:st=0:d={:.3f}:alpha=1,"
        "fade=t=out:st={:.3f}:d={:.3f}:alpha=1,setpts=PTS+{:.3f}/TB[p{}]",
        n, sizing, fps, d, fade, d - fade, fade, p.start, k));
    chains.push_back(fmt::format("[{}][p{}]overlay=x={}:y={}:eof_action=pass:format=auto[o{}]", cur, k, x, y, k));
    cur = "o" + std::to_string(k);
  }
  chains.push_back("[" + cur + "]null[pp]");
  std::string graph;
  for (std::size_t i = 0; i < chains.size(); ++i) graph += (i ? ";" : "") + chains[i];
  return graph;
}

fs::path with_popups(const fs::path& picture, const Timeline& tl, const Resolver& resolve, const fs::path& work,
                     const base::CancelToken& cancel) {
  const fs::path out = work / ("popups_" + picture.stem().string() + ".mp4");
  std::vector<std::string> args = {"-i", picture.string()};
  const int fps = tl.canvas.fps;
  const std::string graph = popup_graph(tl.tracks.popup, tl.canvas, fps, args,
                                        [&](const std::string& asset) { return resolve_asset(resolve, asset); });
  const long long total = rounded(tl.duration() * fps);
  for (const std::string& a : {std::string("-filter_complex"), graph + ";[pp]format=yuv420p[v]", std::string("-map"),
                               std::string("[v]"), std::string("-frames:v"), std::to_string(total), std::string("-r"),
                               std::to_string(fps)})
    args.push_back(a);
  for (const auto& a : segments::intermediate()) args.push_back(a);
  args.push_back(fs::absolute(out).string());
  ffrun::RunOptions run;
  run.duration = tl.duration();
  run.cwd = work;
  run.cancel = cancel;
  ffrun::run(args, run);
  return out;
}

FinishGraph finish_graph(const std::optional<Finish>& fin, const Canvas& c, int fps, const std::string& body_v,
                         double body_total, std::vector<std::string>& inputs, const ClipInfo& clip_info) {
  const ClipInfo measure = clip_info ? clip_info : [](const std::string& p) { return ffrun::media_info(p); };
  const int W = c.width, H = c.height;
  std::vector<std::string> chains;
  std::string v = body_v;
  auto count_inputs = [&] { return std::count(inputs.begin(), inputs.end(), "-i"); };
  auto joined = [&] {
    std::string g;
    for (std::size_t i = 0; i < chains.size(); ++i) g += (i ? ";" : "") + chains[i];
    return g;
  };
  if (fin && fin->logo && !fin->logo->empty()) {
    const auto n = count_inputs();
    for (const std::string& a : {std::string("-loop"), std::string("1"), std::string("-i"), *fin->logo}) inputs.push_back(a);
    const long long lw = std::max(2LL, 2 * (rounded(W * fin->logo_size) / 2));
    const long long m = rounded(0.035 * std::min(W, H));
    const std::string x = fin->corner.find("left") != std::string::npos ? std::to_string(m) : fmt::format("main_w-overlay_w-{}", m);
    const std::string y = fin->corner.find("top") != std::string::npos ? std::to_string(m) : fmt::format("main_h-overlay_h-{}", m);
    chains.push_back(fmt::format("[{}:v]format=rgba,scale={}:-1:flags=lanczos,colorchannelmixer=aa={:.3f}[lg]", n, lw,
                                 fin->logo_opacity));
    chains.push_back(fmt::format("[{}][lg]overlay=x={}:y={}:format=auto:shortest=1[lgo]", v, x, y));
    v = "lgo";
  }
  if (!fin || (!fin->intro && !fin->outro)) return FinishGraph{joined(), "1:a", body_total, 0};

  const std::string norm = fmt::format(
      "scale={0}:{1}:force_original_aspect_ratio=decrease:flags=lanczos,pad={0}:{1}:(ow-iw)/2:(oh-ih)/2:color=black,"
      "setsar=1,fps={2},format=yuv420p,settb=AVTB,setpts=PTS-STARTPTS",
      W, H, fps);
  const std::string afmt =
      "aresample=48000,aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo,asetpts=PTS-STARTPTS";
  const long long total_f = rounded(body_total * fps);
  chains.push_back(fmt::format("[{}]trim=end_frame={},setsar=1,fps={},format=yuv420p,settb=AVTB[bv]", v, total_f, fps));
  chains.push_back(fmt::format("[1:a]{},atrim=duration={:.4f}[ba]", afmt, body_total));

  struct Part {
    std::string v, a;
    double d, fade;
  };
  auto clip = [&](const std::string& path, const std::string& tag) {
    const auto n = count_inputs();
    inputs.push_back("-i");
    inputs.push_back(path);
    const ffrun::MediaInfo info = measure(path);
    const double d = static_cast<double>(rounded(info.duration * fps)) / fps;
    chains.push_back(fmt::format("[{}:v]{},trim=duration={:.4f}[{}v]", n, norm, d, tag));
    if (info.has_audio) {
      chains.push_back(fmt::format("[{}:a]{},apad,atrim=duration={:.4f}[{}a]", n, afmt, d, tag));
    } else {
      chains.push_back(fmt::format("anullsrc=channel_layout=stereo:sample_rate=48000,atrim=duration={:.4f},{}[{}a]", d,
                                   afmt, tag));
    }
    return std::make_pair(tag + "v", std::make_pair(tag + "a", d));
  };
  std::vector<Part> seq;
  if (fin->intro) {
    const auto r = clip(*fin->intro, "in");
    seq.push_back({r.first, r.second.first, r.second.second, fin->intro_fade});
  }
  seq.push_back({"bv", "ba", body_total, 0});
  if (fin->outro) {
    const auto r = clip(*fin->outro, "out");
    seq.push_back({r.first, r.second.first, r.second.second, fin->outro_fade});
  }
  std::string cv = seq[0].v, ca = seq[0].a;
  double dur = seq[0].d, offset = 0;
  for (std::size_t i = 1; i < seq.size(); ++i) {
    const Part& next = seq[i];
    const double wanted = (i == 1 && fin->intro) ? fin->intro_fade : next.fade;
    const double fade = static_cast<double>(rounded(std::min({wanted, dur / 2, next.d / 2}) * fps)) / fps;
    if (fade > 0) {
      chains.push_back(fmt::format("[{}][{}]xfade=transition=fade:duration={:.4f}:offset={:.4f}[j{}v]", cv, next.v, fade,
                                   dur - fade, i));
      chains.push_back(fmt::format("[{}][{}]acrossfade=d={:.4f}[j{}a]", ca, next.a, fade, i));
    } else {
      chains.push_back(fmt::format("[{}][{}][{}][{}]concat=n=2:v=1:a=1[j{}v][j{}a]", cv, ca, next.v, next.a, i, i));
    }
    if (next.v == "bv") offset = dur - fade;
    dur = dur + next.d - fade;
    cv = "j" + std::to_string(i) + "v";
    ca = "j" + std::to_string(i) + "a";
  }
  chains.push_back("[" + cv + "]null[fv]");
  return FinishGraph{joined(), "[" + ca + "]", base::round_half_even(dur, 4), base::round_half_even(offset, 4)};
}

namespace {

// Renders every entry on a pool of workers, started and collected in plan order. When an awaited
// entry has failed, entries not started yet are dropped, those rendering finish, and its error is
// raised.
std::vector<fs::path> segment_stage(const std::vector<Entry>& plan, const Canvas& c, const fs::path& work,
                                    Progress& prog, const base::CancelToken& cancel, int workers) {
  const std::size_t n = plan.size();
  const int n_workers = workers > 0 ? workers : std::max(1, core::storage::speed_profile().workers);
  double weight_sum = 0;
  for (const Entry& e : plan) weight_sum += e.frames;
  std::vector<double> done(n, 0.0);

  std::mutex m;
  std::condition_variable gate, finished;
  int active = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::vector<fs::path> paths(n);
  std::vector<std::exception_ptr> errors(n);
  std::vector<bool> ended(n, false);

  auto one = [&](std::size_t i) {
    const Entry& e = plan[i];
    core::memguard::wait_for_room({}, &cancel);
    {
      std::unique_lock lock(m);
      while (active >= core::memguard::workers(n_workers)) gate.wait_for(lock, std::chrono::seconds(2));
      ++active;
    }
    try {
      ffrun::RunOptions run;
      run.cancel = cancel;
      run.on_progress = [&, i](double f) {
        done[i] = f;
        double x = 0;
        for (std::size_t k = 0; k < n; ++k) x += done[k] * plan[k].frames;
        prog.set("segments", weight_sum > 0 ? x / weight_sum : 1.0);
      };
      paths[i] = segments::render(e.item, c, e.source, work, run);
    } catch (...) {
      errors[i] = std::current_exception();
    }
    std::lock_guard lock(m);
    --active;
    ended[i] = true;
    gate.notify_all();
    finished.notify_all();
  };

  std::vector<std::thread> pool;
  for (int w = 0; w < std::min<int>(n_workers, static_cast<int>(n)); ++w) {
    pool.push_back(base::start_thread("segments", [&] {
      while (!stop) {
        const std::size_t i = next++;
        if (i >= n) return;
        one(i);
      }
    }));
  }
  std::exception_ptr failure;
  for (std::size_t i = 0; i < n && !failure; ++i) {
    std::unique_lock lock(m);
    finished.wait(lock, [&] { return ended[i]; });
    if (errors[i]) {
      failure = errors[i];
      stop = true;
    }
  }
  stop = true;
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  prog.set("segments", 1.0);
  return paths;
}

}  // namespace

RenderResult render(const Timeline& original, const Resolver& resolve, const fs::path& out, const fs::path& work,
                    const RenderOptions& options) {
  // The render's own copy, checked again by every rule of the timeline model.
  Timeline tl = load_timeline(original.dump());
  clear_caption_band(tl);
  const Canvas c = tl.canvas;
  const int fps = c.fps;
  const long long total_f = rounded(tl.duration() * fps);
  if (total_f <= 0) throw ffrun::RenderError("The timeline is empty.");

  fs::create_directories(work);
  if (out.has_parent_path()) fs::create_directories(out.parent_path());
  Progress prog(options.on_progress);

  // Segments.
  const std::vector<Entry> plan = plan_segments(tl, static_cast<int>(total_f), resolve);
  const std::vector<fs::path> paths = segment_stage(plan, c, work, prog, options.cancel, options.workers);

  // Assembly.
  std::vector<assemble::Piece> pieces;
  for (std::size_t i = 0; i < plan.size(); ++i)
    pieces.push_back({paths[i], plan[i].frames, plan[i].fade, plan[i].item.transition_in.style});
  ffrun::RunOptions asm_run;
  asm_run.cancel = options.cancel;
  asm_run.on_progress = [&](double f) { prog.set("assemble", f); };
  fs::path picture = assemble::assemble(pieces, work, fps, asm_run);
  // Pop-ups lie under the captions, the text overlays and the logo of the final encode.
  if (!tl.tracks.popup.empty()) picture = with_popups(picture, tl, resolve, work, options.cancel);
  const double got = ffrun::media_info(picture.string()).duration;
  const double total = static_cast<double>(total_f) / fps;
  if (got < total - 0.5) {
    std::error_code ec;
    if (picture.filename().string().rfind("asm_", 0) == 0) fs::remove(picture, ec);
    throw base::RuntimeError(fmt::format(
        "Joining the shots made a {:.1f} s picture for a {:.1f} s video. Nothing was exported; render again, and "
        "report this if it repeats.",
        got, total));
  }
  prog.set("assemble", 1.0);

  // Sound.
  auto srcs = [&](const std::vector<AudioItem>& items) {
    std::vector<audio::Src> out_srcs;
    for (const AudioItem& it : items)
      out_srcs.push_back(audio::Src{resolve_asset(resolve, it.asset), it.start, it.duration(), it.source_in, it.gain_db,
                                    it.fade_in, it.fade_out, it.loop});
    return out_srcs;
  };
  std::vector<audio::Src> clip_audio;
  for (const Entry& e : plan) {
    if (!e.item.keep_audio || e.source.empty()) continue;
    if (!ffrun::media_info(e.source).has_audio) continue;
    clip_audio.push_back(audio::Src{e.source, e.item.start, e.item.duration(), e.item.source_in, e.item.audio_gain_db,
                                    0.05, 0.05, e.item.loop, e.item.kind == "video" ? e.item.speed : 1.0});
  }
  ffrun::RunOptions mix_run;
  mix_run.cancel = options.cancel;
  mix_run.on_progress = [&](double f) { prog.set("audio", f); };
  const fs::path mixed = audio::mix_audio(srcs(tl.tracks.voice), srcs(tl.tracks.music), clip_audio, tl.mix, total,
                                          work, sfx_srcs(tl), mix_run);
  prog.set("audio", 1.0);

  // Final stage: captions.
  const std::string stem = out.stem().string();
  std::string vf = "null";
  if (tl.caption_style.burn) {
    const std::string ass_name = "captions_" + stem + ".ass";
    if (captions::build_ass(work / ass_name, c, tl.caption_style, tl.tracks.captions, tl.tracks.overlay)) {
      std::vector<std::string> font_list = options.fonts;
      if (!tl.caption_style.font_file.empty()) font_list.push_back(tl.caption_style.font_file);
      const auto fdir = fonts_dir(work, font_list);
      vf = "ass=" + ffrun::filter_value(ass_name) + (fdir ? ":fontsdir=" + ffrun::filter_value(*fdir) : "");
    }
  }
  const fs::path body = work / ("body_" + stem + ".mp4");
  std::vector<std::string> inputs;
  std::string fc, a_out = "1:a";
  double export_s = total, offset = 0;
  base::ProgressFn final_prog = [&](double f) { prog.set("final", f); };
  const std::optional<Finish>& finish = options.finish;
  if (finish && (finish->intro || finish->outro)) {
    // Captions and the logo go on the body alone, in a first pass; the intro and outro join after.
    std::optional<Finish> lg;
    if (finish->logo) {
      lg = Finish{};
      lg->logo = finish->logo;
      lg->corner = finish->corner;
      lg->logo_size = finish->logo_size;
      lg->logo_opacity = finish->logo_opacity;
    }
    std::vector<std::string> b_in = {"-i", fs::absolute(picture).string()};
    const std::string g1 = lg ? finish_graph(lg, c, fps, "cap", total, b_in).graph : "";
    std::vector<std::string> body_args = b_in;
    body_args.push_back("-filter_complex");
    body_args.push_back("[0:v]" + vf + "[cap];" + (g1.empty() ? "" : g1 + ";") +
                        (lg ? "[lgo]format=yuv420p[v]" : "[cap]format=yuv420p[v]"));
    for (const std::string& a : {std::string("-map"), std::string("[v]"), std::string("-frames:v"), std::to_string(total_f),
                                 std::string("-r"), std::to_string(fps)})
      body_args.push_back(a);
    for (const auto& a : segments::intermediate()) body_args.push_back(a);
    body_args.push_back(fs::absolute(body).string());
    ffrun::RunOptions body_run;
    body_run.duration = total;
    body_run.cwd = work;
    body_run.cancel = options.cancel;
    body_run.on_progress = [&](double f) { prog.set("final", 0.5 * f); };
    ffrun::run(body_args, body_run);
    inputs = {"-i", fs::absolute(body).string(), "-i", fs::absolute(mixed).string()};
    Finish joins;
    joins.intro = finish->intro;
    joins.intro_fade = finish->intro_fade;
    joins.outro = finish->outro;
    joins.outro_fade = finish->outro_fade;
    const FinishGraph fg = finish_graph(joins, c, fps, "0:v", total, inputs);
    fc = fg.graph + ";[fv]format=yuv420p,";
    a_out = fg.audio;
    export_s = fg.duration;
    offset = fg.offset;
    final_prog = [&](double f) { prog.set("final", 0.5 + 0.5 * f); };
  } else if (finish && finish->logo) {
    inputs = {"-i", fs::absolute(picture).string(), "-i", fs::absolute(mixed).string()};
    const FinishGraph fg = finish_graph(finish, c, fps, "cap", total, inputs);
    fc = "[0:v]" + vf + "[cap];" + fg.graph + ";[lgo]format=yuv420p,";
  } else {
    inputs = {"-i", fs::absolute(picture).string(), "-i", fs::absolute(mixed).string()};
    fc = "[0:v]" + vf + ",format=yuv420p,";
  }
  const long long export_f = rounded(export_s * fps);
  const fs::path tmp = out.parent_path() / (stem + ".part" + out.extension().string());
  std::vector<std::string> args = inputs;
  for (const std::string& a :
       {std::string("-filter_complex"),
        fc + "setparams=range=tv:colorspace=bt709:color_primaries=bt709:color_trc=bt709[v]", std::string("-map"),
        std::string("[v]"), std::string("-map"), a_out, std::string("-frames:v"), std::to_string(export_f),
        std::string("-r"), std::to_string(fps)})
    args.push_back(a);
  for (const auto& a : encoder_args(options.encode, std::min(c.width, c.height))) args.push_back(a);
  for (const char* a : {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-c:a", "aac",
                        "-b:a", "192k", "-ar", "48000", "-movflags", "+faststart", "-shortest"})
    args.emplace_back(a);
  args.push_back(fs::absolute(tmp).string());
  ffrun::RunOptions final_run;
  final_run.duration = export_s;
  final_run.cwd = work;
  final_run.cancel = options.cancel;
  final_run.on_progress = final_prog;
  ffrun::run(args, final_run);
  fs::rename(tmp, out);
  std::error_code body_ec;
  fs::remove(body, body_ec);

  // The sidecar is written only once the export exists, and an old one never outlives captions.
  std::optional<fs::path> srt;
  fs::path srt_path = out;
  srt_path.replace_extension(".srt");
  std::error_code ec;
  if (!tl.tracks.captions.empty() && captions::build_srt(srt_path, tl.tracks.captions, 7, offset)) {
    srt = srt_path;
  } else {
    fs::remove(srt_path, ec);
  }
  prog.set("final", 1.0);
  return RenderResult{out, srt, static_cast<double>(export_f) / fps, export_f, offset};
}

}  // namespace kestrio::render::renderer
