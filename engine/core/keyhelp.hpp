#pragma once
// Help with API keys for customers who have never made one: a step-by-step guide per service
// (GUIDES), and the checks behind the key box. A pasted key is cleaned (labels, quotes and white
// space go), refused when it is empty, far too short or plainly another service's key, saved,
// tested, and a failed test is turned into one plain next step with the page to do it on.
//
// Nothing here raises for a bad key: every outcome the customer can cause is a result with a
// sentence. The tables are built once and only read, so any thread may use them.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"

namespace kestrio::core::keyhelp {

using Json = base::Json;

// The two step texts many guides share.
inline constexpr std::string_view OPEN = "Click Open the key page.";
inline constexpr std::string_view PASTE =
    "Copy the key and paste it in the box here. It is only shown once, so paste it straight away.";

// Provider id -> guide {title, minutes, cost, open, keys, billing?, signup?, steps}: the 45 guides
// in table order, then the seven ids that share a parent's guide.
const Json& guides();
// The guide of one provider, or nullptr when it has none. Shared ids give the parent's record.
const Json* guide(std::string_view provider);

// The paste with a leading label ("Bearer", "API key:", "token=" ...), surrounding quotes and
// brackets and every white-space character removed. A label word glued to what follows (as in
// "key-abc", which is how some services' keys begin) is kept.
std::string clean(std::string_view value);
// The key family ("claude", "perplexity", "openai", "gemini", "elevenlabs", "pixabay") whose key
// shape matches the whole key, first match in that order.
std::optional<std::string> sniff(std::string_view key);
// {kind: "format"|"wrong_box", message, fix?, belongs?} or null.
Json shape_problem(std::string_view provider, std::string_view key);
// The advice for a failed test: {kind, fix, link?, link_label?}.
Json explain(std::string_view provider, std::string_view message);

// How the check saves and tests a key: the engine's own key and test handlers, called in process
// with a request body.
struct KeyService {
  std::function<void(const Json& body)> save;  // body {provider, field, value}
  std::function<Json(const Json& body)> test;  // body {id}; answers {ok, message, ...}
};

// Cleans, checks, saves and tests a pasted key and answers one of the check results. Only a
// failure to save reaches the caller; a test that throws counts as a failed test.
Json check(const std::string& provider, const std::string& field, const std::string& value, const KeyService& keys);

}  // namespace kestrio::core::keyhelp
