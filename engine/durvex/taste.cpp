#include "durvex/taste.hpp"

#include <nlohmann/json.hpp>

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

}  // namespace kestrio::durvex::taste
