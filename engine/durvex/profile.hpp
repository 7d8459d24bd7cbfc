#pragma once
// The channel profile's own store: the owner's description of what the channel is about and the
// profile steps the customer skipped, in profiles/<slug>.json of the data folder. The writer is
// told the description.
#include <string>

#include "base/json_text.hpp"

namespace kestrio::durvex::profile {

using base::Json;

// The profile steps, in the order every view shows them.
inline constexpr const char* STEPS[] = {"about", "footage", "brain", "voice", "look"};

// The stored profile {"about", "skipped"}: a fresh empty one when the file is missing or isn't a
// JSON object; "skipped" keeps only step ids.
Json load(const std::string& channel);
// "What this channel is about, in its owner's words: " and the stored description; "" without one.
std::string about_line(const std::string& channel);

}  // namespace kestrio::durvex::profile
