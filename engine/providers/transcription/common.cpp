#include "providers/transcription/common.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/errors.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "core/catalog.hpp"
#include "providers/audio.hpp"

namespace kestrio::providers::transcription::detail {

std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string language(const Json& request, const Json& config) {
  if (auto v = text_of(request, "language"); !v.empty()) return v;
  if (auto v = text_of(config, "language"); !v.empty()) return v;
  return "auto";
}

std::string audio_path(const Json& request) {
  if (!request.is_object() || !request.contains("audio") || !request["audio"].is_string()) {
    throw base::KeyError("audio");
  }
  return request["audio"].get<std::string>();
}

std::string model(const std::string& pid, const Json& config, const std::string& fallback) {
  const std::string chosen = core::catalog::resolve_model(pid, text_of(config, "model"));
  return chosen.empty() ? fallback : chosen;
}

std::vector<std::string> terms(const Json& prompt) {
  std::vector<std::string> out;
  if (!prompt.is_string()) return out;
  static const base::Regex separators("[,\\n]+");
  for (const std::string& piece : separators.split(prompt.get_ref<const std::string&>())) {
    std::string t = base::strip(piece);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::optional<double> seconds(const std::string& path) {
  try {
    return audio::duration(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const base::ValueError&) {
    return std::nullopt;
  }
}

}  // namespace kestrio::providers::transcription::detail
