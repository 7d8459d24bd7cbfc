#include "durvex/build_stages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "core/library.hpp"
#include "core/project.hpp"
#include "core/spend.hpp"
#include "core/stack.hpp"
#include "durvex/brain.hpp"
#include "durvex/brandkit.hpp"
#include "durvex/build_captions.hpp"
#include "durvex/build_clean.hpp"
#include "durvex/build_export.hpp"
#include "durvex/build_footage.hpp"
#include "durvex/build_pace.hpp"
#include "durvex/build_picks.hpp"
#include "durvex/build_ready.hpp"
#include "durvex/build_reports.hpp"
#include "durvex/build_run.hpp"
#include "durvex/build_sound.hpp"
#include "durvex/build_texts.hpp"
#include "durvex/build_timeline.hpp"
#include "durvex/build_voice.hpp"
#include "durvex/channel.hpp"
#include "durvex/edits.hpp"
#include "durvex/llm.hpp"
#include "durvex/match_keys.hpp"
#include "durvex/match_search.hpp"
#include "durvex/memory.hpp"
#include "durvex/music.hpp"
#include "durvex/own_voice.hpp"
#include "durvex/service.hpp"
#include "durvex/shot_cards.hpp"
#include "durvex/shot_moments.hpp"
#include "durvex/shots_fill.hpp"
#include "durvex/shots_ledger.hpp"
#include "durvex/shots_planner.hpp"
#include "planner/shape.hpp"
#include "render/renderer.hpp"

namespace kestrio::durvex::build {

namespace fs = std::filesystem;
using core::project::Project;
using matcher::Pick;
using script::Script;

namespace {

std::string plural(long long n) { return n == 1 ? "" : "s"; }

// The build's state, passed from stage to stage; every stage is one method, run in order by run().
class BuildStages {
 public:
  BuildStages(BuildRun& run, const Script& given, const llm::LLM* llm) : r_(run), sc_(given), llm_(llm) {}

  Json run() {
    prepare();
    narrate();
    captions();
    choose_pictures();
    find();
    plan();
    clean_up();
    fill_and_save();
    r_.checkpoint();
    dress();
    return save_and_render();
  }

 private:
  // ---- Preparation: nothing here is paid for ----

  void prepare() {
    if (!sc_.locked) throw BuildError("Approve (lock) the script before building.");
    const std::size_t had = sc_.skipped.size();
    sc_ = script::without_cues(sc_);
    if (sc_.skipped.size() > had) {
      std::vector<std::string> fresh(sc_.skipped.begin() + static_cast<std::ptrdiff_t>(had), sc_.skipped.end());
      if (fresh.size() > 8) fresh.resize(8);
      r_.log("Not read aloud: " + base::join(fresh, ", "));
    }
    if (sc_.beats.empty()) throw BuildError("The script has no narration.");

    // Refused before the downloads and the first paid call: these builds need parts of the
    // product that this version doesn't have, and a build that ran on without them would spend
    // on narration only to fail or to make a different video than the one asked for.
    if (r_.o.accuracy != "loose") throw BuildError(ACCURACY_NOT_READY);
    try {
      chs_ = channel::load(channel_);
    } catch (const std::exception&) {
      chs_.reset();  // unreadable settings: a footage build
    }
    if (chs_ && chs_->pictures == "ai") throw BuildError(AI_CHANNEL_NOT_READY);

    const Ready ready = get_ready(r_.project, sc_, r_.o, r_.log, r_.cancel);
    own_ = ready.own;
    tr_ = core::stack::active_entries("transcription");
    if (!own_) vo_ = ready.vo.is_null() ? core::stack::active_entries("voiceover") : ready.vo;
    sources_ = core::stack::active_entries("stock_footage");

    service::save_script(r_.project, sc_);
    // A line re-voiced in the timeline editor is recorded with its new wording while the script
    // line still reads as it did when the edit was made.
    beats_ = edits::voiced_script(r_.project, sc_).beats;
  }

  // ---- Narration and captions ----

  void narrate() {
    if (own_) {
      r_.log("Using your own recording");
      try {
        voiced_ = recorded(r_.project, sc_, beats_);
      } catch (const own_voice::OwnVoiceError& e) {
        std::throw_with_nested(BuildError(e.sentence()));
      }
      r_.prog("voice", 1.0);
      return;
    }
    r_.log("Recording narration");
    r_.prog("voice", 0.0);
    const std::uint64_t seed = project_seed(r_.project);
    const auto speak = [&](const Json& entry) {
      VoiceRun run;
      run.progress = [&](double f) { r_.prog("voice", f); };
      run.cancel = r_.cancel;
      run.seed = seed;
      run.log = r_.log;
      return voice(r_.project, beats_, entry, run);
    };
    voiced_ = speak_with_backup(vo_, speak, r_.log, [&] { r_.prog("voice", 0.0); });
  }

  void captions() {
    r_.log("Timing captions");
    r_.prog("captions", 0.0);
    render::Timeline tl0;
    tl0.mode = "durvex";
    caption(r_.project, voiced_, tr_, tl0.mix, [&](double f) { r_.prog("captions", f); }, r_.log, r_.cancel);
    r_.prog("captions", 1.0);
  }

  // ---- Footage ----

  void choose_pictures() {
    r_.log("Finding footage");
    acc_ = matcher::Accuracy{.level = r_.o.accuracy,
                             .spec_cards = r_.o.spec_cards,
                             .prefer_my_clips = r_.o.prefer_my_clips,
                             .only_my_clips = r_.o.only_my_clips};
    if (!llm_) {
      try {
        own_llm_ = std::make_unique<llm::LLM>(llm::LLM::from_stack());
        llm_ = own_llm_.get();
      } catch (const std::exception&) {
        llm_ = nullptr;  // no model chosen: keyword searches and no picture check
      }
    }
  }

  void find() {
    m_ = std::make_unique<matcher::Matcher>(r_.project, sources_, r_.log, r_.cancel);
    m_->set_accuracy(acc_);
    channel_media();
    m_->prefer_video = r_.o.prefer_video;
    m_->vertical = r_.o.aspect == "9:16";

    const int kept = matcher::resume_count(r_.project.dir());
    if (kept > 0) {
      r_.log("Picking up where the last build stopped: " + std::to_string(kept) + " picture checks it already paid for are kept");
    }
    FootageOptions fo;
    fo.refind = r_.o.refind;
    fo.check = r_.o.check_shots;
    fo.log = r_.log;
    fo.progress = [&](double f) { r_.prog("footage", 0.6 * f); };
    picks_ = find_footage(r_.project, sc_, *m_, llm_, fo);
    lengths_ = beat_lengths(voiced_);
    niche_ = video_niche(r_.project, *m_);
    pace_ = cut_pace(r_.project, r_.o, niche_, r_.log);
    // Quoted research pages are not captured in this version: the record says so.
    source_pages_ = Json{{"on", false}, {"beats", 0}, {"captured", 0}, {"skipped", 0}, {"highlighted", 0}};
  }

  // The channel's own media: what its brain learned from and what the customer loaded for it.
  // Any failure leaves the channel's media empty and the build goes on with stock footage.
  void channel_media() {
    try {
      m_->channel_media = brain::media_ids(channel_);
      core::library::Library lib;
      const std::string slug = memory::slug(channel_);
      const std::set<std::string> loaded = lib.channel_ids(slug);
      m_->channel_media.insert(loaded.begin(), loaded.end());
      m_->other_media = lib.not_for_channel(slug);
      m_->loaded_media = loaded;
      m_->clip_cap = chs_ ? chs_->clip_seconds : 0.0;
    } catch (const std::exception&) {
      m_->channel_media.clear();
    }
  }

  // ---- Shot planning ----

  void plan() {
    const std::string racing = m_->learn_racing(picks_);
    if (!racing.empty()) {
      r_.log("Your approved shots are " + racing + ": shots of other kinds of racing stay out, except under lines that talk about them");
    }
    if (m_->video_era) {
      r_.log(fmt::format("Your approved shots are from {} to {}: footage decades later stays out", m_->video_era->first,
                         m_->video_era->second));
    }
    const Json shape = channel_shape(r_.project);
    const double length = voiced_.empty() ? 0.0 : voiced_.back().start + voiced_.back().duration;
    if (shape.is_object() && shape.contains("curve") && !shape["curve"].empty()) {
      r_.log("Pacing follows the channel's videos: " + planner::shape::describe(Json{{"curve", shape["curve"]}}));
    }
    const std::size_t n = voiced_.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (r_.cancel) r_.cancel->check();
      const Voiced& v = voiced_[i];
      const double end = i + 1 < n ? voiced_[i + 1].start : v.start + v.duration + TAIL;
      avoid_.now = v.start;
      const double x = length > 0 ? v.start / length : 0.0;
      const planner::niche_pace::Pace line_pace = paced_at(pace_, planner::shape::pace_factor(shape, x));
      shots_.push_back(plan_shots(*m_, picks_.at(i), end - v.start, line_pace.max, &avoid_, &line_pace,
                                  name_card_maker(r_.project, r_.o, v.beat.text)));
      r_.prog("footage", 0.6 + 0.4 * static_cast<double>(i + 1) / static_cast<double>(n));
    }
    if (const int kids = drop_children(shots_, picks_); kids > 0) {
      r_.log(fmt::format("No children: took out {} shot{} that showed one", kids, plural(kids)));
    }
  }

  // ---- Clean-up, gap filling and the saved picks ----

  void clean_up() {
    marks_.clear();
    for (const auto& beat : shots_) {
      std::vector<bool> marks;
      for (const Shot& s : beat) marks.push_back(s.kind == "color" || s.gap);
      marks_.push_back(std::move(marks));
    }
    log_people_and_fences(picks_, shots_, *m_, r_.log);
  }

  void fill_and_save() {
    fill_holes();
    // Shots left with no length go, and their hole marks with them.
    for (std::size_t b = 0; b < shots_.size(); ++b) {
      std::vector<Shot> kept;
      std::vector<bool> marks;
      for (std::size_t k = 0; k < shots_[b].size(); ++k) {
        if (shots_[b][k].duration > 1e-6) {
          kept.push_back(std::move(shots_[b][k]));
          marks.push_back(marks_[b][k]);
        }
      }
      shots_[b] = std::move(kept);
      marks_[b] = std::move(marks);
    }
    if (const int n = cap_loaded(shots_, *m_, &marks_); n > 0) {
      r_.log(fmt::format("Your loaded videos: {} long piece{} cut to {} s or less", n, plural(n),
                         static_cast<long long>(m_->clip_cap)));
    }
    r_.log(reuse_report(shots_));
    for (std::size_t b = 0; b < picks_.size() && b < shots_.size(); ++b) {
      std::vector<Json> records;
      for (std::size_t k = 0; k < shots_[b].size(); ++k) records.push_back(shot_record(shots_[b][k], marks_[b][k]));
      picks_[b].shots = std::move(records);
    }
    save_picks(r_.project, picks_);
  }

  // Holes the planner left take the shot before playing on, unused footage of the lines around,
  // the customer's own tagged shots, or earlier footage again. Drawn fact cards are not offered:
  // the renderer can't draw graphic shots yet.
  void fill_holes() {
    std::vector<std::vector<Json>> pool;
    for (const Pick& p : picks_) {
      std::vector<Json> options;
      std::vector<Json> all;
      if (p.candidate.is_object()) all.push_back(p.candidate);
      all.insert(all.end(), p.alternates.begin(), p.alternates.end());
      for (const Json& c : all) {
        if (!c.is_object() || !m_->usable(c, p)) continue;
        const Json check = c.contains("check") && c["check"].is_object() ? c["check"] : Json::object();
        const std::string verdict = base::plain_text(check.value("verdict", Json("")));
        if (verdict == "fits" || verdict == "right") options.push_back(c);
      }
      pool.push_back(std::move(options));
    }
    const int n = fill_gaps(shots_, &avoid_, &pool, [&](const Json& c, double need) { return m_->fetch_clip(c, need); },
                            more_for(*m_, picks_), fits_for(*m_, picks_));
    if (n > 0) r_.log(fill_note(n, avoid_.fill_stats));
  }

  // ---- Music, the timeline and the sound ----

  void dress() {
    const double total = narration_end(voiced_) + TAIL;
    const std::uint64_t seed = project_seed(r_.project);
    std::optional<std::string> music;
    if (r_.o.music) {
      music = brandkit::music_source(r_.project, *r_.o.music).string();
    } else {
      if (r_.o.music_folder) {
        music = brandkit::folder_track(brandkit::music_source(r_.project, *r_.o.music_folder).string(),
                                       static_cast<long long>(seed));
        if (!music) r_.log("The brand kit's music folder has no tracks; this video is voice-only");
      }
      if (!music && r_.o.music_auto) music = music::choose(r_.project, sc_.title, total, static_cast<long long>(seed), r_.log);
    }

    const auto resolve = [&](const std::string& asset) { return r_.project.resolve(asset); };
    if (const int n = mark_still_clips(shots_, resolve); n > 0) {
      r_.log("Clips that barely move: " + std::to_string(n) + " get a slow push-in, like a photo");
    }
    if (const int n = split_long_stills(shots_); n > 0) {
      r_.log("Long-held photos: " + std::to_string(n) + " play as two moves, wide then closer");
    }
    tl_ = timeline(voiced_, shots_, r_.o, music, total, seed);
    if (r_.o.music_gain_db) tl_.mix.music_gain_db = *r_.o.music_gain_db;
    if (r_.o.graphics) {
      if (!llm_) throw BuildError(GRAPHICS_NEED_LLM);
      // The graphics planner and its drawing aren't in this version: the build says so in the
      // planner's own failure line and goes on with footage.
      r_.log("Couldn't plan the graphics (on-screen graphics can't be drawn in this version yet); this build uses footage only");
    }
    tl_ = sound_effects(r_.project, tl_, r_.o, niche_, r_.log);
  }

  // ---- Plan save, render and export ----

  Json save_and_render() {
    const Json timeline_map = tl_.dump();
    {
      const std::lock_guard<std::recursive_mutex> hold(core::project::folder_lock(r_.project.dir()));
      Json data = r_.project.load();
      data["timeline"] = timeline_map;
      data["timeline_edited"] = false;
      // The plan counts as rendered only once its export exists: until then "Render my video"
      // can render it, also after a render that failed or was cancelled.
      data["planned"] = true;
      data["rendered_sig"] = "";
      data["build_options"] = r_.o.saved();
      r_.project.save(data);
    }
    std::vector<std::string> assets;
    for (const Json& item : timeline_map["tracks"]["video"]) {
      const std::string a = base::plain_text(item.value("asset", Json()));
      if (!a.empty()) assets.push_back(a);
    }
    memory::record_assets(channel_, r_.project.dir().string(), assets);

    if (r_.o.stop_before_render) {
      r_.prog("render", 1.0);
      r_.log("Planned, not rendered: check the timeline and the shots, then click Render my video");
      return Json{{"planned", true},
                  {"video", nullptr},
                  {"srt", nullptr},
                  {"duration", base::round_half_even(tl_.duration(), 3)},
                  {"flagged_beats", flagged_beats(picks_)},
                  {"gaps", gap_beats(picks_)},
                  {"errors", m_->errors},
                  {"source_pages", source_pages_},
                  {"review_flags", 0}};
    }

    r_.checkpoint();
    r_.log("Rendering");
    const fs::path out = r_.project.dir() / "exports" / (export_name(sc_) + ".mp4");
    const render::renderer::RenderResult res = render_export(r_.project, tl_, out, r_.o.encode, channel_,
                                                             [&](double f) { r_.prog("render", f); }, r_.log, r_.cancel);
    mark_rendered(r_.project, timeline_map);

    Json result = Json{{"video", res.video.string()},
                       {"srt", res.srt ? Json(res.srt->string()) : Json(nullptr)},
                       {"duration", res.duration},
                       {"flagged_beats", flagged_beats(picks_)},
                       {"gaps", gap_beats(picks_)},
                       {"errors", m_->errors},
                       {"source_pages", source_pages_}};
    const Json after = after_export(r_.project, sc_, res.video, r_.log);
    for (const auto& [k, v] : after.items()) result[k] = v;
    return result;
  }

 public:
  // Renders `tl` to `out` with the channel's brand kit and keeps where the timeline starts in the
  // export. The renderer replaces `out` only with a complete export.
  static render::renderer::RenderResult render_export(const Project& project, render::Timeline tl, const fs::path& out,
                                                      const std::string& encode, const std::string& channel,
                                                      const base::ProgressFn& progress, const base::LogFn& log,
                                                      const base::CancelToken* cancel) {
    render::renderer::RenderOptions ro;
    ro.encode = encode;
    if (progress) ro.on_progress = [progress](const std::string&, double f) { progress(f); };
    if (cancel) ro.cancel = *cancel;
    const brandkit::KitRender kit = brandkit::prepare(channel, tl, log);
    ro.finish = kit.finish;
    ro.fonts = kit.fonts;
    const auto resolve = [&project](const std::string& asset) { return project.resolve(asset); };
    auto res = render::renderer::render(tl, resolve, out, project.dir() / "cache" / "render", ro);
    brandkit::record_offset(project, res.offset);
    return res;
  }

  // The export of `timeline_map` exists: the plan is rendered, and unedited since when the saved
  // timeline is still the one rendered (an edit saved during the render stays an edit).
  static void mark_rendered(const Project& project, const Json& timeline_map) {
    const std::lock_guard<std::recursive_mutex> hold(core::project::folder_lock(project.dir()));
    Json data = project.load();
    data["planned"] = false;
    const std::string sig = edits::signature(timeline_map);
    if (data.contains("timeline") && edits::signature(data["timeline"]) == sig) {
      data["rendered_sig"] = sig;
      data["timeline_edited"] = false;
    }
    project.save(data);
  }

 private:
  BuildRun& r_;
  Script sc_;
  const llm::LLM* llm_;
  std::unique_ptr<llm::LLM> own_llm_;
  const std::string channel_ = service::channel_of(r_.project);
  std::optional<channel::ChannelSettings> chs_;

  bool own_ = false;
  Json tr_ = nullptr;
  Json vo_ = nullptr;
  Json sources_ = Json::array();
  std::vector<script::Beat> beats_;
  std::vector<Voiced> voiced_;

  matcher::Accuracy acc_;
  std::unique_ptr<matcher::Matcher> m_;
  std::vector<Pick> picks_;
  std::vector<double> lengths_;
  std::string niche_;
  planner::niche_pace::Pace pace_;
  Json source_pages_ = Json::object();

  std::vector<std::vector<Shot>> shots_;
  std::vector<std::vector<bool>> marks_;
  Uses avoid_;
  render::Timeline tl_;
};

}  // namespace

namespace {

// The project's latest export: the newest MP4 in exports/, else the script's export name.
fs::path latest_export(const Project& project) {
  const fs::path dir = project.dir() / "exports";
  std::optional<fs::path> best;
  fs::file_time_type when{};
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec) || e.path().extension() != ".mp4") continue;
    const auto t = e.last_write_time(ec);
    if (!best || t > when) {
      best = e.path();
      when = t;
    }
  }
  if (best) return *best;
  const std::optional<Script> sc = service::load_script(project);
  return dir / ((sc ? export_name(*sc) : std::string("video")) + ".mp4");
}

// The saved timeline, refused when the project was never built.
Json saved_timeline(const Json& data) {
  const auto it = data.find("timeline");
  if (it == data.end() || !it->is_object() || it->value("tracks", Json::object()).value("video", Json::array()).empty()) {
    throw BuildError("Build the video first.");
  }
  return *it;
}

// The encoder the plan's saved options chose, "best" when they chose none.
std::string saved_encode(const Json& data) {
  const auto it = data.find("build_options");
  if (it == data.end() || !it->is_object()) return "best";
  const auto e = it->find("encode");
  return e != it->end() && e->is_string() && !e->get<std::string>().empty() ? e->get<std::string>() : "best";
}

}  // namespace

std::vector<double> beat_lengths(const std::vector<Voiced>& voiced) {
  std::vector<double> out;
  for (std::size_t i = 0; i < voiced.size(); ++i) {
    out.push_back(i + 1 < voiced.size() ? voiced[i + 1].start - voiced[i].start : voiced[i].duration + TAIL);
  }
  return out;
}

Json shot_record(const Shot& s, bool filled) {
  return Json{{"cand", s.cand},
              {"asset", s.asset},
              {"kind", s.kind},
              {"duration", base::round_half_even(s.duration, 3)},
              {"filled", filled},
              {"match", s.match},
              {"gap", s.gap}};
}

std::vector<std::string> flagged_beats(const std::vector<Pick>& picks) {
  std::vector<std::string> out;
  for (const Pick& p : picks) {
    if (p.low_confidence) out.push_back(p.beat_id);
  }
  return out;
}

std::vector<std::string> gap_beats(const std::vector<Pick>& picks) {
  std::vector<std::string> out;
  for (const Pick& p : picks) {
    if (p.gap) out.push_back(p.beat_id);
  }
  return out;
}

Json build(const Project& project, const Script& sc, const std::optional<BuildOptions>& o, const llm::LLM* llm,
           const Progress& on_progress, const base::LogFn& log, const base::CancelToken* cancel) {
  const BuildOptions options = o ? *o : BuildOptions{};
  Json result = run_build(project, options, on_progress, log, cancel, [&](BuildRun& run) {
    return BuildStages(run, sc, llm).run();
  });
  // A finished build, planned or rendered, checks afresh next time.
  matcher::clear_resume(project.dir());
  return result;
}

Json render_planned(const Project& project, const base::ProgressFn& on_progress, const base::LogFn& log,
                    const base::CancelToken* cancel) {
  const base::LogFn say = log ? log : [](const std::string&) {};
  const Json data = project.load();
  if (!data.value("planned", false)) throw BuildError("This video isn't waiting to be rendered. Build it first.");
  const std::optional<Script> sc = service::load_script(project);
  if (!sc) throw BuildError("The script is missing. Build the video again.");
  const std::string encode = saved_encode(data);
  say("Rendering");
  const fs::path out = project.dir() / "exports" / (export_name(*sc) + ".mp4");
  const Json timeline_map = saved_timeline(data);
  const render::Timeline tl = render::load_timeline(timeline_map);
  const auto res = BuildStages::render_export(project, tl, out, encode, service::channel_of(project), on_progress, say, cancel);
  BuildStages::mark_rendered(project, timeline_map);

  const std::vector<Pick> picks = load_picks(project);
  const Json after = after_export(project, *sc, res.video, say);
  double spent = 0.0;
  if (const Json again = project.load(); again.contains("planned_spent") && again["planned_spent"].is_number()) {
    spent = again["planned_spent"].get<double>();
  }
  Json result = Json{{"video", res.video.string()},
                     {"srt", res.srt ? Json(res.srt->string()) : Json(nullptr)},
                     {"duration", res.duration},
                     {"spent", spent},
                     {"flagged_beats", flagged_beats(picks)},
                     {"gaps", gap_beats(picks)}};
  for (const auto& [k, v] : after.items()) result[k] = v;
  say("Estimated AI and voice cost of this build: about $" + core::spend::dollars(spent) +
      " (estimate only; rendering adds nothing)");
  return result;
}

Json render_saved(const Project& project, const base::ProgressFn& on_progress, const base::CancelToken* cancel) {
  const Json data = project.load();
  const Json timeline_map = saved_timeline(data);
  const std::string encode = saved_encode(data);
  const render::Timeline tl = render::load_timeline(timeline_map);
  const auto res = BuildStages::render_export(project, tl, latest_export(project), encode, service::channel_of(project),
                                         on_progress, [](const std::string&) {}, cancel);
  BuildStages::mark_rendered(project, timeline_map);
  return Json{{"video", res.video.string()}, {"duration", res.duration}, {"srt", res.srt ? Json(res.srt->string()) : Json(nullptr)}};
}

}  // namespace kestrio::durvex::build
