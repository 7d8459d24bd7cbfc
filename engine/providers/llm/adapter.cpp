#include "providers/llm/adapter.hpp"

#include <cmath>
#include <cstdlib>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "core/catalog.hpp"

namespace kestrio::providers::llm {

Json LlmProvider::run(const Json& request, const Json& config, const RunContext&) {
  std::optional<Usage> used;
  return answer(request, config, used);
}

std::string request_system(const Json& request) {
  auto it = request.find("system");
  return (it != request.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

std::string request_prompt(const Json& request) {
  auto it = request.find("prompt");
  if (it == request.end()) throw base::KeyError("prompt");
  return it->is_string() ? it->get<std::string>() : base::json_text(*it);
}

long long request_max_tokens(const Json& request) {
  auto it = request.find("max_tokens");
  if (it == request.end() || it->is_null()) return 4000;
  if (it->is_number()) return static_cast<long long>(it->get<double>());
  if (it->is_string()) return std::atoll(it->get<std::string>().c_str());
  return 4000;
}

std::vector<std::string> request_list(const Json& request, const char* key) {
  std::vector<std::string> out;
  auto it = request.find(key);
  if (it == request.end() || !it->is_array()) return out;
  for (const Json& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

long long setting_int(const std::string& pid, const std::string& name, long long fallback) {
  const Json absent = "\x01 absent";
  const Json v = core::catalog::setting(pid, name, absent);
  if (v == absent) return fallback;
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    const std::string t = base::strip(v.get<std::string>());
    return t.empty() ? 0 : std::atoll(t.c_str());
  }
  return 0;
}

}  // namespace kestrio::providers::llm
