#pragma once
// Gemini through the Gemini API's generateContent (the adapter registers itself as "gemini").
// Beside the adapter: the process-wide memory of models that just failed busy, so later calls ask
// the other catalog models first instead of waiting on a busy one again.
#include <functional>
#include <string>

namespace kestrio::providers::net {
class ProviderError;
}

namespace kestrio::providers::llm::gemini {

// The API's default base address; the catalog's endpoint "base" takes its place when set.
inline constexpr const char* API = "https://generativelanguage.googleapis.com/v1beta";
// Seconds a model counts as busy after it failed busy.
inline constexpr double BUSY_FOR = 300.0;

// True when the error was made from an HTTP answer with status 500 or above.
bool is_busy(const net::ProviderError& e);

// The monotonic clock the busy memory reads (seconds); tests replace it (null: the real clock).
void set_clock(std::function<double()> clock);
// Until when `model` counts as busy (0 when never marked).
double busy_until(const std::string& model);
// Forgets every busy mark (for tests).
void forget_busy();

}  // namespace kestrio::providers::llm::gemini
