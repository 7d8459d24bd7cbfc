#include "core/shot_tags.hpp"

#include <nlohmann/json.hpp>

namespace kestrio::core::shot_tags {

std::string bad(const base::Json& tags) {
  if (!tags.is_object() || tags.empty()) return "";
  const auto set = [&](const char* key) { return tags.contains(key) && base::truthy(tags[key]); };
  if (set("editor_text")) return "text from an old edit";
  if (set("watermark")) return "a watermark";
  if (set("graphic")) return "a graphic, not footage";
  if (tags.contains("usable") && tags["usable"].is_boolean() && !tags["usable"].get<bool>())
    return "a blank or blurred frame";
  return "";
}

}  // namespace kestrio::core::shot_tags
