#include "durvex/taste.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/atomic_file.hpp"
#include "core/stack.hpp"
#include "durvex/memory.hpp"

namespace kestrio::durvex::taste {

Json load(const std::string& channel) {
  Json out = Json::object();
  for (const char* key : {"never", "swaps", "declined", "script", "gone", "read"}) out[key] = Json::array();
  const auto doc = base::read_json_file(core::stack::data_dir() / "taste" / (memory::slug(channel) + ".json"));
  if (!doc || !doc->is_object()) return out;
  for (auto& [key, list] : out.items()) {
    const auto it = doc->find(key);
    if (it != doc->end() && it->is_array()) list = *it;
  }
  return out;
}

void wrote(const core::project::Project& project, const std::vector<script::Beat>& beats) {
  Json texts = Json::array();
  for (const script::Beat& b : beats) texts.push_back(b.text);
  base::write_atomic(project.dir() / FIRST, base::json_text(texts));
}

std::string for_writer(const std::string& channel) {
  const Json habits = load(channel)["script"];
  if (habits.empty()) return "";
  std::string out = "How this customer likes their scripts (learned from their own changes; follow these):";
  for (const Json& h : habits) {
    const Json text = h.is_object() ? h.value("text", Json("")) : Json("");
    out += "\n- " + (text.is_string() ? text.get<std::string>() : base::json_text(text));
  }
  return out;
}

namespace {

// A project file's JSON: an empty object when there is no such file; a file that doesn't parse is
// an error of the project, which the caller turns into the empty taste.
Json project_file(const core::project::Project& project, const char* name) {
  const auto path = project.dir() / name;
  if (!std::filesystem::is_regular_file(path)) return Json::object();
  auto doc = base::read_json_file(path);
  if (!doc) throw base::ValueError(std::string(name) + " can't be read.");
  return *doc;
}

}  // namespace

Taste for_video(const core::project::Project* project, const std::vector<std::string>& main) {
  if (!project) return Taste();
  try {
    const Json record = project->load();
    const std::string named = base::plain_text(record.value("channel", Json("")));
    const std::string channel = named.empty() ? memory::DEFAULT : named;
    const Json sc = project_file(*project, "script.json");
    std::vector<std::string> subjects = main;
    if (subjects.empty()) {
      const Json plan = project_file(*project, "footage_plan.json");
      const Json look = plan.is_object() ? plan.value("look", Json::object()) : Json::object();
      if (look.is_object() && look.contains("main") && look["main"].is_array())
        for (const Json& m : look["main"]) subjects.push_back(m.get<std::string>());
    }
    std::vector<std::string> never;
    const Json record_of_taste = load(channel);
    for (const Json& item : record_of_taste["never"]) never.push_back(item.at("name").get<std::string>());
    const std::string title =
        base::plain_text(sc.value("title", Json(""))) + " " + base::plain_text(record.value("name", Json("")));
    std::vector<std::string> lines;
    if (sc.contains("beats") && sc["beats"].is_array())
      for (const Json& b : sc["beats"]) lines.push_back(base::plain_text(b.value("text", Json(""))));
    return Taste(never, title, lines, subjects);
  } catch (const std::exception&) {
    return Taste();
  }
}

}  // namespace kestrio::durvex::taste
