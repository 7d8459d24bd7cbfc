#pragma once
// What Accuracy Mode's picture checks see for a line: the order in which its candidates are shown
// to the vision model, six to a check, and the text they are judged against.
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

namespace kestrio::durvex::matcher {

using Json = base::Json;

// The line's candidates (best first) in check order. Each of the customer's own videos offers one
// moment (a video of the channel's brain three) before any other moment of it, which waits at the
// end; a check holds at most OWN_PER_CHECK own moments while other candidates wait; struck own
// videos and films go last; the best of the footage loaded for the channel is in the first check.
// `tagged` holds cand_key values of library items tagged as the subject (those are no own moments);
// `struck`, `channel` and `loaded` hold video keys (the text of "asset_id").
std::vector<Json> check_order(const std::vector<Json>& ranked, const std::set<std::string>& tagged = {},
                              const std::set<std::string>& struck = {}, const std::set<std::string>& channel = {},
                              const std::set<std::string>& loaded = {});

// The text a line's pictures are judged against: the subject's description (describe() of the
// subject and the beat's subject), the planned picture, what is wrong here, and a note for a line
// whose subject is an idea, a general kind of thing or a food.
std::string line_check(const std::string& description, const std::string& subject_type, const std::string& idea = "",
                       const std::vector<std::string>& queries = {}, const std::vector<std::string>& avoid = {},
                       bool plan = true);

// The one or two words the line's first three searches share (at least two of them), as the
// line's setting; "" when none is shared.
std::string shared_setting(const std::vector<std::string>& queries);

}  // namespace kestrio::durvex::matcher
