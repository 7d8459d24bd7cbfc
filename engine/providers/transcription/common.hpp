#pragma once
// What the transcription adapters share: reading the request and the settings the same way.
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.hpp"

namespace kestrio::providers::transcription::detail {

using Json = base::Json;

// obj[key] when it is a string, else "".
std::string text_of(const Json& obj, const char* key);
// The request's "language" when non-empty, else the config's when non-empty, else "auto".
std::string language(const Json& request, const Json& config);
// The request's "audio" path; KeyError 'audio' when it is missing or not text.
std::string audio_path(const Json& request);
// The model to call: the catalog's resolution of the config's "model", else `fallback`.
std::string model(const std::string& pid, const Json& config, const std::string& fallback);
// A vocabulary hint split at runs of commas and line feeds, blank pieces dropped, each trimmed.
// Nothing for a hint that is not a string.
std::vector<std::string> terms(const Json& prompt);
// The audio's length in seconds, or none when reading it fails with a file-system or value error
// (the media probe's own error passes).
std::optional<double> seconds(const std::string& path);

}  // namespace kestrio::providers::transcription::detail
