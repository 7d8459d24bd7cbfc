#include "durvex/build_footage.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "core/clip.hpp"
#include "durvex/build.hpp"
#include "durvex/build_picks.hpp"
#include "durvex/channel.hpp"
#include "durvex/service.hpp"
#include "durvex/llm.hpp"
#include "durvex/match_keys.hpp"
#include "durvex/match_queries.hpp"
#include "durvex/memory.hpp"

namespace kestrio::durvex::build {

namespace {

using matcher::Pick;

// The channel history looks at most this many of the channel's recent videos.
constexpr std::size_t HISTORY_VIDEOS = 20;

std::string counted(std::size_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

matcher::Accuracy accuracy_of(const matcher::Matcher& m) {
  if (m.accuracy) return *m.accuracy;
  matcher::Accuracy loose;
  loose.level = "loose";
  return loose;
}

}  // namespace

std::string base_mode(const matcher::Matcher& m) {
  const matcher::Accuracy acc = accuracy_of(m);
  std::string mode = acc.level;
  if (acc.only_my_clips) mode += "/mine";
  if (!m.pages_sig.empty()) mode += "/pages:" + m.pages_sig;
  return mode;
}

std::vector<Pick> find_footage(const core::project::Project& project, const script::Script& sc, matcher::Matcher& m,
                               const llm::LLM* llm, const FootageOptions& options) {
  const auto log = [&options](const std::string& line) {
    if (options.log) options.log(line);
  };
  const auto progress = [&options](double f) {
    if (options.progress) options.progress(f);
  };
  const matcher::Accuracy acc = accuracy_of(m);
  if (acc.on()) {
    throw BuildError("Accuracy Mode isn't available in this version yet; set the footage accuracy to loose to build "
                     "this video.");
  }

  core::clip::ensure(log, m.cancel);
  std::map<std::string, Pick> old;
  for (Pick& p : load_picks(project)) {
    std::string id = p.beat_id;
    old.insert_or_assign(std::move(id), std::move(p));
  }
  const std::string mode = base_mode(m);

  // The footage director does not plan here, so no beat carries its mark and the searches come from
  // the language model's search ideas, or the lines' words without one.
  std::optional<llm::LLM> stacked;
  if (llm == nullptr && !acc.only_my_clips) {
    try {
      stacked.emplace(llm::LLM::from_stack());
      llm = &*stacked;
    } catch (const std::exception& e) {
      log(std::string("No language model (") + e.what() + "); using keyword searches");
    }
  }
  m.set_story(sc.beats, nullptr);

  std::set<std::string> keep;
  if (!options.refind) {
    for (const script::Beat& b : sc.beats) {
      const auto it = old.find(b.id);
      if (it == old.end() || it->second.text != b.text) continue;
      if (mode_key(it->second.mode.empty() ? "loose" : it->second.mode) != mode_key(mode)) continue;
      keep.insert(b.id);
    }
  }
  std::map<std::string, std::string> words;
  std::vector<script::Beat> todo;
  for (const script::Beat& b : sc.beats) {
    words.emplace(b.id, b.text);
    if (!keep.count(b.id)) todo.push_back(b);
  }

  std::map<std::string, Pick> fresh;
  if (todo.empty()) {
    log("Reusing footage picks from the last build");
  } else {
    if (!keep.empty()) log("Finding footage for " + counted(todo.size(), "new or changed beat"));
    std::vector<std::string> before;
    for (const std::string& id : keep) {
      const Json& c = old.at(id).candidate;
      if (c.is_object()) before.push_back(matcher::asset_key(c));
    }
    const std::string channel = service::channel_of(project);
    const std::map<std::string, long long> history = memory::footage_history(channel, project.dir().string());
    if (!history.empty()) {
      const std::size_t videos = memory::load(channel).at("videos").size();
      log("Steering away from footage used in this channel's last " +
          std::to_string(std::min(HISTORY_VIDEOS, videos)) + " videos");
    }

    const std::map<std::string, matcher::BeatQueries> plans = matcher::make_queries(todo, llm, sc.title, 25, log);
    matcher::Matcher::MatchOptions match;
    match.topic = sc.title;
    match.used_before = std::move(before);
    match.history = history;
    match.seed = project_seed(project);
    match.on_beat = [&progress](std::size_t i, std::size_t n, const Pick&) {
      progress(0.7 * static_cast<double>(i) / static_cast<double>(n));
    };
    for (Pick& p : m.match(todo, plans, match)) {
      p.mode = mode;
      const auto was = old.find(p.beat_id);
      const auto now = words.find(p.beat_id);
      if (was != old.end() && !was->second.pinned.empty() && now != words.end() && was->second.text == now->second) {
        p.pinned = was->second.pinned;
      }
      std::string id = p.beat_id;
      fresh.insert_or_assign(std::move(id), std::move(p));
    }
    if (m.cancel != nullptr && m.cancel->cancelled()) throw base::Cancelled();

    if (options.check && llm != nullptr && !llm->sees()) {
      log(llm->name() + " can't look at images, so shots weren't checked against the narration");
    }
    if (m.kb && m.kb_excluded != 0) {
      log("Knowledgebase: left out " + counted(static_cast<std::size_t>(m.kb_excluded.load()), "option") +
          " (your verdicts, or outside the " + (m.kb_niche.empty() ? std::string("video") : m.kb_niche) +
          "'s niche)");
    }
  }

  progress(1.0);
  std::vector<Pick> out;
  out.reserve(sc.beats.size());
  for (const script::Beat& b : sc.beats) {
    if (keep.count(b.id)) {
      out.push_back(old.at(b.id));
    } else if (const auto it = fresh.find(b.id); it != fresh.end()) {
      out.push_back(it->second);
    }
  }
  return out;
}

}  // namespace kestrio::durvex::build
