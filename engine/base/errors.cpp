#include "base/errors.hpp"

namespace kestrio::base {

std::string KeyError::quoted(const std::string& key) {
  const bool has_single = key.find('\'') != std::string::npos;
  const bool has_double = key.find('"') != std::string::npos;
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (char c : key) {
    if (c == q || c == '\\') out += '\\';
    out += c;
  }
  out += q;
  return out;
}

KeyError::KeyError(const std::string& key) : Error("Missing or unknown: " + quoted(key)), key_(key) {}

}  // namespace kestrio::base
