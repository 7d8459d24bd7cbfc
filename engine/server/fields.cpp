#include "server/fields.hpp"

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "base/json_text.hpp"

namespace kestrio::server {

const Json& required_value(const Json& body, const char* key) {
  if (!body.is_object()) throw base::KeyError(key);
  const auto it = body.find(key);
  if (it == body.end()) throw base::KeyError(key);
  return *it;
}

std::string required_text(const Json& body, const char* key) {
  const Json& value = required_value(body, key);
  if (!value.is_string()) throw base::KeyError(key);
  return value.get<std::string>();
}

std::string required_query(const Query& query, const char* key) {
  const auto it = query.find(key);
  if (it == query.end()) throw base::KeyError(key);
  return it->second;
}

std::string text_or(const Json& body, const char* key, const std::string& fallback) {
  if (!body.is_object()) return fallback;
  const auto it = body.find(key);
  if (it == body.end()) return fallback;
  if (it->is_null()) return "";
  if (!it->is_string()) throw base::ValueError(std::string(key) + " must be text.");
  return it->get<std::string>();
}

bool flag(const Json& body, const char* key) {
  if (!body.is_object()) return false;
  const auto it = body.find(key);
  return it != body.end() && base::truthy(*it);
}

}  // namespace kestrio::server
