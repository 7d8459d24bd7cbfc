// The long-form service's writing jobs: story angles, writing a script, improving a pasted draft,
// rewriting chosen lines, the fact check and the check and fix of the channel's voice. Each opens the project in the request, submits one job
// on the quick lane and returns it; the job asks the customer's language model through the writer
// and files what it spends under the project.
//
// A job reads the script when it starts (the write job when it is requested) and saves at its end.
// It never overwrites a script the customer changed or approved meanwhile: a locked script refuses
// the result, and a changed one gets the result offered as the draft candidate to take or drop.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <set>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "core/jobs.hpp"
#include "core/project.hpp"
#include "core/spend.hpp"
#include "durvex/brain.hpp"
#include "durvex/llm.hpp"
#include "durvex/memory.hpp"
#include "durvex/profile.hpp"
#include "durvex/service.hpp"
#include "durvex/taste.hpp"
#include "durvex/voice_check.hpp"
#include "durvex/writer.hpp"

namespace kestrio::durvex::service {

namespace fs = std::filesystem;
using core::jobs::Job;
using core::project::Project;
using script::Script;

namespace {

using Hold = std::lock_guard<std::recursive_mutex>;

constexpr std::size_t MAX_POINTS = 20;
constexpr std::size_t MAX_SOURCES = 14;

std::vector<std::string> text_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& v : value) out.push_back(v.is_string() ? v.get<std::string>() : base::json_text(v));
  return out;
}

// The script as stored, to tell later whether the customer changed it; "" for none.
std::string snapshot(const std::optional<Script>& sc) { return sc ? base::json_text(sc->to_json()) : ""; }

void write_candidate(const Project& p, const Script& sc, const Json& changes, const Json& diff) {
  Json doc = Json::object();
  doc["script"] = sc.to_json();
  doc["changes"] = changes;
  doc["diff"] = diff;
  base::JsonStyle style;
  style.ascii = false;
  base::write_atomic(p.dir() / "script_candidate.json", base::json_text(doc, style));
}

// Saves the job's script unless the customer approved or changed the script since `before` was
// read: approved refuses with `locked_sentence`, changed offers the result as the candidate.
// True when it was saved as the project's script.
bool save_unless_changed(const Project& p, const Script& result, const std::string& before, Job& job,
                         const std::string& locked_sentence) {
  const Hold hold(core::project::folder_lock(p.dir()));
  const auto now = load_script(p);
  if (now && now->locked && snapshot(now) != before) throw writer::ScriptLocked(locked_sentence);
  if (snapshot(now) == before) {
    save_script(p, result);
    return true;
  }
  const std::string was = now ? now->spoken_text() : "";
  write_candidate(p, result, Json::array(), writer::diff_json(writer::side_by_side(was, result.spoken_text())));
  job.log("Your script changed while this ran: the new version waits as a draft to take or drop");
  return false;
}

// The sources research finds; none where no research is installed.
std::vector<writer::Source> gather(const std::string& topic, const std::vector<std::string>& urls,
                                   const std::vector<std::string>& queries, Job& job, bool links_only) {
  const auto& gather_fn = writer::research().gather;
  if (!gather_fn) return {};
  return gather_fn(topic, urls, queries, job.log_fn(), links_only);
}

std::string researching(const std::string& topic, const std::vector<std::string>& points) {
  return "Researching: " + topic + (points.empty() ? "" : fmt::format(" and your {} key points", points.size()));
}

// Fresh sources first, then the saved ones; one source per address (its title when it has none,
// ignoring case and trailing "/"), at most MAX_SOURCES, numbered again S1, S2, ...
std::vector<writer::Source> merged(std::vector<writer::Source> sources) {
  std::set<std::string> seen;
  std::vector<writer::Source> out;
  for (writer::Source& s : sources) {
    std::string key = s.url.empty() ? s.title : s.url;
    while (!key.empty() && key.back() == '/') key.pop_back();
    if (!seen.insert(base::to_lower(key)).second) continue;
    out.push_back(std::move(s));
    if (out.size() == MAX_SOURCES) break;
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i].id = "S" + std::to_string(i + 1);
  return out;
}

bool is_style(const Json& flag) { return flag.is_object() && flag.value("type", Json(nullptr)) == "style"; }

// Puts the flags a check found onto the script as it is now: the flags of `now` that `keep` picks,
// then the found ones on lines that still read as they did when checked, so edits made meanwhile
// are kept. `also` then carries the check's other results over.
void store_check(const Project& p, const Script& checked_from, const std::vector<Json>& found,
                 const std::function<bool(const Json&)>& keep, const std::function<void(Script&)>& also) {
  const Hold hold(core::project::folder_lock(p.dir()));
  auto current = load_script(p);
  if (!current) throw base::ValueError("The script was cleared while it was being checked.");
  Script& now = *current;
  std::map<std::string, std::string> checked;
  for (const auto& b : checked_from.beats) checked[b.id] = b.text;
  std::vector<Json> flags;
  for (const Json& f : now.flags) {
    if (keep(f)) flags.push_back(f);
  }
  for (const Json& f : found) {
    const std::string id = f["beat_id"].get<std::string>();
    for (const auto& b : now.beats) {
      if (b.id == id && checked[id] == b.text) flags.push_back(f);
    }
  }
  now.flags = std::move(flags);
  also(now);
  save_script(p, now);
}

// One voice check with its log lines; nothing when the brain has nothing to check against or the
// check failed (its reason logged).
std::optional<Json> check_voice(Script& sc, const llm::LLM& llm, const std::string& channel, const base::LogFn& log) {
  std::optional<Json> v;
  try {
    v = voice_check::check(channel, sc, llm);
  } catch (const std::exception& e) {
    log("Couldn't check it against the channel brain: " + base::cut_code_points(e.what(), 160));
    return std::nullopt;
  }
  if (v) {
    const long long flagged = (*v)["flagged"].get<long long>();
    log(fmt::format("Sounds like {}: {}/10{}", channel, (*v)["score"].get<long long>(),
                    flagged != 0 ? fmt::format(", {} lines to look at", flagged) : ""));
  }
  return v;
}

// Stores a voice check made on `checked_from`: its style flags replace the earlier ones, and the
// script keeps its other flags and takes the new voice result.
void store_voice(const Project& p, const Script& checked, const Script& checked_from) {
  std::vector<Json> found;
  for (const Json& f : checked.flags) {
    if (is_style(f)) found.push_back(f);
  }
  store_check(p, checked_from, found, [](const Json& f) { return !is_style(f); },
              [&](Script& now) { now.voice = checked.voice; });
}

}  // namespace

std::shared_ptr<Job> submit(const Project& p, const std::string& kind, const std::string& title,
                            std::function<Json(Job&)> work) {
  const std::string dir = p.dir().string();
  return core::jobs::QUEUE.submit(
      kind, title,
      [dir, work = std::move(work)](Job& job) -> Json {
        const core::spend::ForProject spending(dir);
        return work(job);
      },
      "quick", dir);
}

std::optional<styles::Style> style_for(const std::optional<std::string>& style_id, const std::string& channel) {
  if (style_id && !style_id->empty()) return styles::get(style_id);
  if (channel.empty()) return std::nullopt;
  // The brain only lends its style: a brain that can't be read means writing without one.
  try {
    return brain::writing_style(channel);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string for_writer(const std::string& channel, const Project& p) {
  std::vector<std::string> parts;
  for (std::string part : {memory::as_prompt(memory::avoid(channel, p.dir().string())), profile::about_line(channel),
                           taste::for_writer(channel)}) {
    if (!part.empty()) parts.push_back(std::move(part));
  }
  return base::join(parts, "\n\n");
}

std::vector<std::string> clean_points(const Json& points) {
  std::vector<std::string> out;
  for (const std::string& point : text_list(points)) {
    std::string p = base::strip(point);
    if (p.empty()) continue;
    out.push_back(std::move(p));
    if (out.size() == MAX_POINTS) break;
  }
  return out;
}

std::shared_ptr<Job> job_angles(const std::string& path, const std::string& topic_in, const std::string& tone,
                                const std::string& audience, const Json& urls_in, int n, const Json& points_in,
                                const std::string& structure, const std::string& hook, bool links_only) {
  const Project p = open_project(path);
  const std::string topic = base::strip(topic_in);
  if (topic.empty()) throw base::ValueError("Enter a topic.");
  const std::vector<std::string> points = clean_points(points_in);
  const std::vector<std::string> urls = text_list(urls_in);
  return submit(p, "angles", "Angles: " + topic, [=](Job& job) -> Json {
    const llm::LLM llm = llm::LLM::from_stack();
    job.progress("research", 0.05);
    std::vector<writer::Source> sources;
    if (writer::research().gather) {
      job.log(researching(topic, points));
      sources = gather(topic, urls, points, job, links_only);
      job.log(fmt::format("{} sources; finding angles", sources.size()));
    }
    job.progress("angles", 0.5);
    writer::AngleOptions o;
    o.sources = sources;
    o.avoid = memory::as_prompt(memory::avoid(channel_of(p), p.dir().string()));
    o.tone = tone;
    o.audience = audience;
    o.n = n;
    o.points = points;
    o.structure = structure;
    o.hook = hook;
    const std::vector<writer::Angle> found = writer::angles(topic, llm, o);
    Json doc = Json::object();
    doc["topic"] = topic;
    doc["tone"] = tone;
    doc["audience"] = audience;
    doc["urls"] = urls;
    doc["points"] = points;
    doc["structure"] = structure;
    doc["hook"] = hook;
    doc["links_only"] = links_only;
    doc["sources"] = Json::array();
    for (const auto& s : sources) doc["sources"].push_back(base::write_record(s));
    doc["angles"] = Json::array();
    for (const auto& a : found) doc["angles"].push_back(base::write_record(a));
    base::JsonStyle style;
    style.indent = 1;
    base::write_atomic(p.dir() / "angles.json", base::json_text(doc, style));
    job.log(fmt::format("{} angles", found.size()));
    return Json{{"angles", found.size()}};
  });
}

std::shared_ptr<Job> job_generate(const std::string& path, const std::string& topic, double minutes,
                                  const std::string& tone, const std::string& audience,
                                  const std::optional<std::string>& style_id, const Json& urls_in, const Json& angle_in,
                                  const Json& points_in, const std::string& structure, const std::string& hook,
                                  bool links_only) {
  const Project p = open_project(path);
  const std::vector<std::string> points = clean_points(points_in);
  const auto current = load_script(p);
  if (current && current->locked) throw writer::ScriptLocked("Unlock the script before writing a new one.");
  std::optional<writer::Angle> angle;
  if (!angle_in.is_null() && !(angle_in.is_object() && angle_in.empty())) {
    angle = base::read_record<writer::Angle>(angle_in, "angle");
  }
  // The sources the angles job found, read once now.
  const std::optional<Json> saved = [&]() -> std::optional<Json> {
    const auto text = base::read_file(p.dir() / "angles.json");
    if (!text) return std::nullopt;
    return base::json_parse(*text);
  }();
  const std::string before = snapshot(current);
  const std::vector<std::string> urls = text_list(urls_in);
  return submit(p, "generate", "Write: " + topic, [=](Job& job) -> Json {
    const llm::LLM llm = llm::LLM::from_stack();
    const std::string channel = channel_of(p);
    job.progress("research", 0.05);
    std::vector<writer::Source> sources;
    if (writer::research().gather) {
      std::vector<std::string> queries;
      if (angle) {
        job.log("Researching the angle: " + angle->angle);
        queries = angle->research;
      } else {
        job.log(researching(topic, points));
      }
      queries.insert(queries.end(), points.begin(), points.end());
      sources = gather(topic, urls, queries, job, links_only);
      if (saved && saved->is_object() && base::to_lower(saved->value("topic", "")) == base::to_lower(topic) &&
          base::truthy(saved->value("links_only", Json(false))) == links_only) {
        for (const Json& s : saved->value("sources", Json::array())) sources.push_back(base::read_record<writer::Source>(s, "sources"));
      }
      sources = merged(std::move(sources));
      job.log(fmt::format("{} sources", sources.size()));
    }
    job.progress("writing", 0.35);
    writer::GenerateOptions o;
    o.minutes = minutes;
    o.tone = tone;
    o.audience = audience;
    o.style = style_for(style_id, channel);
    o.sources = sources;
    o.angle = angle;
    o.avoid = for_writer(channel, p);
    o.log = job.log_fn();
    o.points = points;
    o.structure = structure;
    o.hook = hook;
    Script sc = writer::generate(topic, llm, o);
    if (job.cancel().cancelled()) return nullptr;
    // A chosen style is the customer's own voice for this script: nothing to hold it against.
    if (!style_id || style_id->empty()) check_voice(sc, llm, channel, job.log_fn());
    if (save_unless_changed(p, sc, before, job, "Unlock the script before writing a new one.")) {
      // Only a script that became the project's is the channel's: a candidate may still be dropped.
      taste::wrote(p, sc.beats);
      std::vector<std::string> narration;
      for (const auto& b : sc.beats) narration.push_back(b.text);
      memory::record_script(channel, p.dir().string(), topic, sc.title, angle ? angle->angle : "", narration);
    }
    const double runtime = sc.runtime();
    job.log(fmt::format("Script ready: {} words, about {:.1f} min", sc.words(), runtime / 60));
    if (runtime < minutes * 60 * 0.8 && minutes > writer::SHORT_MINUTES) {
      job.log(fmt::format(
          "Shorter than the {:g} minutes asked: the research holds about {} minutes of real story, so it wasn't "
          "padded out. Add key points or source links for a longer video.",
          minutes, static_cast<long long>(base::round_half_even(runtime / 60))));
    }
    return Json{{"words", sc.words()}, {"runtime", runtime}};
  });
}

std::shared_ptr<Job> job_improve(const std::string& path, const std::string& draft,
                                 const std::optional<std::string>& style_id, std::optional<long long> target_words) {
  const Project p = open_project(path);
  return submit(p, "improve", "Improve draft", [=](Job& job) -> Json {
    job.progress("improving", 0.2);
    const writer::Improvement r = writer::improve(draft, llm::LLM::from_stack(), style_for(style_id, channel_of(p)), target_words);
    if (job.cancel().cancelled()) return nullptr;
    write_candidate(p, r.script, r.changes, writer::diff_json(r.diff));
    return Json{{"changes", r.changes}};
  });
}

std::shared_ptr<Job> job_rewrite(const std::string& path, const std::vector<std::string>& beat_ids,
                                 const std::string& mode, const std::string& instruction) {
  const Project p = open_project(path);
  return submit(p, "rewrite", "Rewrite (" + mode + ")", [=](Job& job) -> Json {
    auto sc = load_script(p);
    if (!sc) throw base::ValueError("Write or import a script first.");
    const std::string before = snapshot(sc);
    job.progress("rewriting", 0.2);
    writer::regenerate(*sc, beat_ids, llm::LLM::from_stack(), mode, instruction, style_for(sc->style_id, channel_of(p)));
    if (job.cancel().cancelled()) return nullptr;
    save_unless_changed(p, *sc, before, job, "The script is locked for building. Unlock it to make changes.");
    return Json{{"beats", sc->beats.size()}};
  });
}

std::shared_ptr<Job> job_fact_check(const std::string& path, const std::string& topic) {
  const Project p = open_project(path);
  return submit(p, "factcheck", "Fact-check", [=](Job& job) -> Json {
    auto sc = load_script(p);
    if (!sc) throw base::ValueError("Write or import a script first.");
    if (sc->sources.empty() && writer::research().gather) {
      job.progress("research", 0.1);
      job.log("No sources yet: researching the topic first");
      std::string query = !topic.empty() ? topic : sc->title;
      if (query.empty() && !sc->beats.empty()) query = base::cut_code_points(sc->beats.front().text, 80);
      if (!query.empty()) {
        for (const auto& s : gather(query, {}, {}, job, false)) sc->sources.push_back(base::write_record(s));
      }
    }
    job.progress("checking", 0.4);
    const llm::LLM llm = llm::LLM::from_stack();
    job.log("Checking claims with " + llm.name() + " (the AI chosen in Settings)");
    const Script checked_from = *sc;
    const std::vector<Json> findings = writer::fact_check(*sc, llm, std::nullopt, 30, job.log_fn());
    if (job.cancel().cancelled()) return nullptr;
    // Findings only add flags: the style flags of the script as it is now stay ahead of them.
    store_check(p, checked_from, findings, is_style, [&](Script& now) {
      if (now.sources.empty()) now.sources = sc->sources;
    });
    std::size_t bad = 0;
    for (const Json& f : findings) bad += f["verdict"] != "supported";
    job.log(fmt::format("{} claims checked, {} need a look", findings.size(), bad));
    return Json{{"claims", findings.size()}, {"issues", bad}};
  });
}

std::shared_ptr<Job> job_voice_check(const std::string& path) {
  const Project p = open_project(path);
  if (!load_script(p)) throw base::ValueError("Write or import a script first.");
  return submit(p, "analyse", "Sounds like you?", [=](Job& job) -> Json {
    auto sc = load_script(p);
    if (!sc) throw base::ValueError("Write or import a script first.");
    const Script checked_from = *sc;
    job.progress("checking", 0.3);
    const std::string channel = channel_of(p);
    const auto v = check_voice(*sc, llm::LLM::from_stack(), channel, job.log_fn());
    if (!v) {
      throw base::ValueError("The " + channel +
                             " channel brain hasn't learned how it writes yet: add a reference video with speech in Channels.");
    }
    if (job.cancel().cancelled()) return nullptr;
    store_voice(p, *sc, checked_from);
    return *v;
  });
}

std::shared_ptr<Job> job_voice_fix(const std::string& path, const std::optional<std::vector<std::string>>& beat_ids) {
  const Project p = open_project(path);
  return submit(p, "rewrite", "Fix lines in your voice", [=](Job& job) -> Json {
    auto sc = load_script(p);
    if (!sc) throw base::ValueError("Write or import a script first.");
    const std::string before = snapshot(sc);
    const llm::LLM llm = llm::LLM::from_stack();
    const std::string channel = channel_of(p);
    job.progress("rewriting", 0.2);
    const int n = voice_check::fix(channel, *sc, llm, beat_ids, job.log_fn());
    job.log(fmt::format("Rewrote {} line{} in {}'s voice", n, n == 1 ? "" : "s", channel));
    if (job.cancel().cancelled()) return nullptr;
    if (!save_unless_changed(p, *sc, before, job, "The script is locked for building. Unlock it to make changes.")) {
      // The rewrite waits as the candidate; checking it again waits until it is taken.
      return Json{{"fixed", n}, {"voice", sc->voice}};
    }
    job.progress("checking", 0.8);
    const Script fixed = *sc;
    if (check_voice(*sc, llm, channel, job.log_fn()) && !job.cancel().cancelled()) store_voice(p, *sc, fixed);
    return Json{{"fixed", n}, {"voice", sc->voice}};
  });
}

}  // namespace kestrio::durvex::service
