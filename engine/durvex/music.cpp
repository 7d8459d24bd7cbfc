#include "durvex/music.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "core/stack.hpp"
#include "durvex/channel.hpp"
#include "planner/niche_styles.hpp"
#include "providers/base/base.hpp"

namespace kestrio::durvex::music {

using base::Json;

namespace {

// "<name>: <text>" of the style guide the project's channel's niche names; "" when anything on
// the way is missing or fails.
std::string channel_guide(const core::project::Project& project) {
  try {
    const Json data = project.load();
    const auto it = data.find("channel");
    const std::string name = it != data.end() && it->is_string() ? it->get<std::string>() : "";
    if (name.empty()) return "";
    const channel::ChannelSettings settings = channel::load(name);
    if (!settings.niche) return "";
    const auto guide = planner::niche_styles::resolve(*settings.niche);
    if (!guide) return "";
    return *guide + ": " + base::plain_text(planner::niche_styles::guides().at(*guide));
  } catch (const std::exception&) {
    return "";
  }
}

// The first `n` code points of `text`.
std::string first(const std::string& text, std::size_t n) {
  const std::u32string cps = base::decode_utf8(text);
  return cps.size() <= n ? text : base::encode_utf8(cps.substr(0, n));
}

// A member a track must carry, as text; KeyError when it's missing.
std::string need(const Json& track, const char* key) {
  if (!track.is_object() || !track.contains(key)) throw base::KeyError(key);
  return base::plain_text(track.at(key));
}

std::string text_or_empty(const Json& track, const char* key) {
  if (!track.is_object()) return "";
  const auto it = track.find(key);
  return it == track.end() || it->is_null() ? "" : base::plain_text(*it);
}

}  // namespace

Mood mood(const core::project::Project& project, const std::string& title) {
  const std::string guide = channel_guide(project);
  Mood m;
  m.prompt = "Instrumental background music to sit quietly under a narrated video";
  if (!title.empty()) m.prompt += " titled " + base::quoted_text(title);
  m.prompt += ". ";
  if (!guide.empty()) m.prompt += "Style of the channel: " + guide + " ";
  m.prompt += "No vocals, steady, unobtrusive, loops cleanly.";
  const std::string lower = base::to_lower(guide + " " + title);
  std::string word;
  for (const char c : lower) {
    if (c >= 'a' && c <= 'z') {
      word += c;
    } else if (!word.empty()) {
      m.words.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) m.words.push_back(word);
  return m;
}

std::optional<std::string> choose(const core::project::Project& project, const std::string& title,
                                  double seconds, long long seed, const base::LogFn& log) {
  const auto say = [&log](const std::string& line) {
    if (log) log(line);
  };
  Json entries = Json::array();
  try {
    entries = core::stack::active_entries("music", false);
  } catch (const std::exception&) {
    entries = Json::array();
  }
  if (!entries.is_array() || entries.empty()) {
    say("No music service is set up in Settings; this video is voice-only");
    return std::nullopt;
  }
  const Mood m = mood(project, title);
  Json request = Json::object();
  request["prompt"] = m.prompt;
  request["mood"] = m.words;
  request["seconds"] = seconds;
  request["seed"] = seed;
  request["dest_dir"] = (project.dir() / "media" / "music").string();
  for (const Json& entry : entries) {
    const std::string id = text_or_empty(entry, "id");
    if (providers::discover().find(id) == nullptr) continue;
    const std::unique_ptr<providers::Provider> prov = providers::get(id);
    const std::string name = prov->info().display_name;
    Json track;
    try {
      const Json config = entry.contains("config") ? entry.at("config") : Json::object();
      track =
          prov->run(request, config, providers::RunContext{.cancel = nullptr, .on_progress = {}, .log = log});
    } catch (const std::exception& e) {
      say("Music from " + name + " didn't work (" + e.what() + "); trying the next");
      continue;
    }
    const std::string path = need(track, "path");
    const std::string track_title = need(track, "title");
    const std::string asset_id = first(track_title, 80);
    Json cand = Json::object();
    cand["source"] = need(track, "source");
    cand["asset_id"] = asset_id.empty() ? "track" : asset_id;
    cand["kind"] = "audio";
    cand["url"] = "";
    cand["page_url"] = text_or_empty(track, "page_url");
    cand["license"] = need(track, "license");
    cand["attribution"] = text_or_empty(track, "attribution");
    cand["author"] = "";
    const std::string key = project.record(cand, path);
    std::string line = "Music: " + first(track_title, 60) + " (" + name + ")";
    const std::string note = text_or_empty(track, "note");
    if (!note.empty()) line += ". " + note;
    say(line);
    return key;
  }
  say("No music service could make a track; this video is voice-only");
  return std::nullopt;
}

}  // namespace kestrio::durvex::music
