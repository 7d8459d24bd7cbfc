#include "durvex/edits.hpp"

#include <map>

#include "base/hashing.hpp"

namespace kestrio::durvex::edits {

namespace {

base::Json list_or_empty(const base::Json& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_array() ? *it : base::Json::array();
}

}  // namespace

std::string signature(const base::Json& timeline) {
  base::JsonStyle style;
  style.sort_keys = true;
  return base::sha1_hex(base::json_text(timeline, style)).substr(0, 16);
}

base::Json load(const core::project::Project& p) {
  base::Json file = base::read_json_file(p.dir() / "edits.json").value_or(base::Json::object());
  if (!file.is_object()) file = base::Json::object();
  const auto updated = file.find("updated");
  return base::Json{{"version", VERSION},
                    {"ops", list_or_empty(file, "ops")},
                    {"redo", list_or_empty(file, "redo")},
                    {"conflicts", list_or_empty(file, "conflicts")},
                    {"updated", updated != file.end() && updated->is_number() ? *updated : base::Json(0)}};
}

script::Script voiced_script(const core::project::Project& p, const script::Script& sc) {
  // The latest re-voice of each line; a later one replaces an earlier one.
  std::map<std::string, const base::Json*> latest;
  const base::Json doc = load(p);
  for (const auto& op : doc["ops"]) {
    if (!op.is_object() || op.value("op", base::Json()) != "voice") continue;
    const auto beat = op.find("beat");
    if (beat == op.end() || !beat->is_string()) continue;
    latest[beat->get<std::string>()] = &op;
  }
  if (latest.empty()) return sc;
  script::Script out = sc;
  for (auto& b : out.beats) {
    const auto it = latest.find(b.id);
    if (it == latest.end()) continue;
    const base::Json& op = *it->second;
    const auto from = op.find("from");
    const auto text = op.find("text");
    // A line changed in the script after the re-voice goes back to the script's wording.
    if (from == op.end() || !from->is_string() || text == op.end() || !text->is_string()) continue;
    if (from->get<std::string>() == b.text) b.text = text->get<std::string>();
  }
  return out;
}

}  // namespace kestrio::durvex::edits
