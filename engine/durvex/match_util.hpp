#pragma once
// Reading candidate maps the way every matcher rule does: a missing, null or empty key counts as
// empty text, 0 or nothing.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

namespace kestrio::durvex::matcher::util {

using Json = base::Json;

// The value at `key` as text: a string as it is, a number or flag in its JSON form, "" for a
// missing or null key.
inline std::string text_at(const Json& c, const char* key) {
  if (!c.is_object()) return "";
  const auto it = c.find(key);
  if (it == c.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_float()) return base::float_text(it->get<double>());
  return it->dump();
}

// The value at `key` as a number: 0 for a missing, null, empty or unreadable value.
inline double num_at(const Json& c, const char* key) {
  if (!c.is_object()) return 0;
  const auto it = c.find(key);
  if (it == c.end() || it->is_null()) return 0;
  if (it->is_number()) return it->get<double>();
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_string()) {
    try {
      std::size_t used = 0;
      const double v = std::stod(it->get<std::string>(), &used);
      return used ? v : 0;
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

// The key is present and not null.
inline bool present(const Json& c, const char* key) {
  if (!c.is_object()) return false;
  const auto it = c.find(key);
  return it != c.end() && !it->is_null();
}

// The key is present and not empty (null, "", [], {} count as empty; 0 counts as set).
inline bool set_at(const Json& c, const char* key) {
  if (!present(c, key)) return false;
  const Json& v = c.at(key);
  // Json::empty() is false for every string, the empty one too.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// Seconds of the monotonic clock.
inline double mono() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace kestrio::durvex::matcher::util
