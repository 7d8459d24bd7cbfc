#pragma once
// Claude through the Anthropic Messages API (the adapter registers itself as "claude"). Beside the
// adapter: the process-wide tally of the tokens Claude answers used, per model actually sent.
#include <map>
#include <string>
#include <utility>

namespace kestrio::providers::llm::claude {

// The Messages API's address; the catalog's endpoint "messages" takes its place when set.
inline constexpr const char* API = "https://api.anthropic.com/v1/messages";

// A copy of the tally: model id -> (input tokens, output tokens). Empty when the engine starts,
// never saved, only grows.
std::map<std::string, std::pair<long long, long long>> usage();

}  // namespace kestrio::providers::llm::claude
