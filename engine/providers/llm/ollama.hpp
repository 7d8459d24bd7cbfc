#pragma once
// A free model on the customer's own computer, inside the Ollama app (the adapter registers
// itself as "ollama"). Beside the chat answer: whether the app is running with the model there
// (state) and having the app download the model with progress (pull), for first-run setup.
#include <cstdint>
#include <functional>
#include <string>

#include "base/json_text.hpp"

namespace kestrio::base {
class CancelToken;
}

namespace kestrio::providers::llm::ollama {

using Json = base::Json;

inline constexpr const char* DEFAULT_HOST = "http://localhost:11434";
inline constexpr const char* DEFAULT_MODEL = "llama3.1";
// The most bytes of one download's progress stream, and of one line of it.
inline constexpr std::uint64_t PULL_BYTES = 256ull * 1024 * 1024;
inline constexpr std::size_t PULL_LINE_BYTES = 1024 * 1024;

// The app's address without trailing slashes.
std::string host(const Json& config);
// The model name in use, without surrounding white space.
std::string model(const Json& config);
// {"running", "installed", "model"}; never fails because of the app.
Json state(const Json& config);
// Has the app download the model: "success" or "cancelled" (the token was set when a line
// arrived). `on_progress` gets the fraction done and the bytes of the layers announced so far.
// ProviderError when the app can't be reached, reports an error or ends the answer early;
// LLMError when the connection breaks during the download.
std::string pull(const Json& config, const std::function<void(double fraction, long long total)>& on_progress = {},
                 const base::CancelToken* cancel = nullptr);

}  // namespace kestrio::providers::llm::ollama
