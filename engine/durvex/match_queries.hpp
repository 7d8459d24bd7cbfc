#pragma once
// A beat of narration turned into what the footage sources and the picture ranking use: short
// stock-footage searches (from the customer's language model, with keyword searches wherever it
// gives nothing usable) and the CLIP vector of what the beat's footage should look like.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "durvex/match_records.hpp"
#include "durvex/script.hpp"

namespace kestrio::durvex::llm {
class LLM;
}

namespace kestrio::durvex::matcher {

// The answer to one batch of the search-writing question.
struct QueryPlan {
  std::vector<BeatQueries> beats;
};

// The log line written when a batch falls back to keyword searches, followed by the error's text.
inline constexpr const char* KEYWORD_FALLBACK = "Search ideas fell back to keywords: ";

// At most n searches for one line: its first two proper names, then its longest content words in
// pairs; never empty (the first 40 characters of the line when nothing else is there).
std::vector<std::string> keyword_queries(const std::string& text, int n = 3);

// Two to four searches per beat, asked of `llm` in batches of `batch` beats (none: keyword searches
// for every beat). A batch whose question fails with LLMError is logged once and falls back to
// keyword searches; so does any beat the answer leaves out. Every beat gets an entry.
std::map<std::string, BeatQueries> make_queries(const std::vector<script::Beat>& beats, const llm::LLM* llm,
                                                const std::string& topic = "", int batch = 25,
                                                const base::LogFn& log = nullptr);

// One text's CLIP vector (unit length).
using TextEmbed = std::function<std::vector<float>(const std::string& text)>;
// The CLIP text embedding of a beat or search with the caption-style prompts.
std::vector<float> clip_text(const std::string& text);

// The unit vector of what a beat's footage should look like: its searches and its forced shot (or
// else the director's idea, counted twice), with the line's own words and the video's look mixed in.
std::vector<float> beat_vector(const script::Beat& beat, const std::vector<std::string>& queries,
                               const std::string& idea, const std::string& look, const TextEmbed& embed = clip_text);

}  // namespace kestrio::durvex::matcher

namespace kestrio::base {
template <>
const RecordSpec<durvex::matcher::QueryPlan>& record_spec<durvex::matcher::QueryPlan>();
}  // namespace kestrio::base
