#include "durvex/edits.hpp"

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/hashing.hpp"

namespace kestrio::durvex::edits {

std::string signature(const base::Json& timeline) {
  base::JsonStyle style;
  style.sort_keys = true;
  return base::sha1_hex(base::json_text(timeline, style)).substr(0, 16);
}

base::Json load(const core::project::Project& project) {
  base::Json file = base::Json::object();
  try {
    if (const auto text = base::read_file(project.dir() / "edits.json")) file = base::json_parse(*text);
  } catch (const base::ValueError&) {
    file = base::Json::object();
  }
  if (!file.is_object()) file = base::Json::object();
  base::Json doc = base::Json::object();
  doc["version"] = VERSION;
  for (const char* key : {"ops", "redo", "conflicts"}) {
    const auto it = file.find(key);
    doc[key] = it != file.end() && base::truthy(*it) ? *it : base::Json::array();
  }
  doc["updated"] = file.contains("updated") ? file["updated"] : base::Json(0);
  return doc;
}

}  // namespace kestrio::durvex::edits
