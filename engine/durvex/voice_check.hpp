#pragma once
// Does a script sound like its channel? The voice check holds a long-form script against what the
// channel brain learned of the channel's narration: first four numbers measured at no cost (words
// per sentence, questions and "you" a minute, signature phrases used), each beside the channel's,
// then one call to the customer's language model that scores the whole script and flags the lines
// that sound least like the channel. The flags go into the script's flag list as "style" flags,
// beside the fact check's. The fix rewrites only the flagged lines, one at a time, in the
// channel's voice. Nothing here saves the script: the caller loads it, passes it in and saves it.
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/json_text.hpp"
#include "base/record.hpp"
#include "durvex/llm.hpp"
#include "durvex/script.hpp"

namespace kestrio::durvex::voice_check {

using base::Json;

// The verdict of every style flag.
inline constexpr const char* VERDICT = "sounds off";

// One line the model flags.
struct VoiceLine {
  std::string beat_id;
  std::string issue;
  std::string fix;
};
// The model's whole answer.
struct VoiceRead {
  int score = 0;
  std::string summary;
  std::vector<VoiceLine> lines;
};

// The sentences of a text: split at white space that follows ".", "?" or "!".
std::vector<std::string> sentences(const std::string& text);
// The script's numbers beside the channel's: [{key, label, channel, script, ok}], in the order
// sentence_words, questions_per_min, you_per_min, phrases; a number the brain doesn't have gets no
// row, and "phrases" comes only when the guidelines list signature phrases.
std::vector<Json> metrics(const std::string& channel, const script::Script& sc);
// Scores the script against the channel brain and flags the lines that sound off: replaces the
// script's style flags, stores the result in its `voice` ({score, summary, metrics, flagged,
// checked, channel}) and returns it. Nothing, and nothing changed, when the brain gives no writing
// style or the script has no beats. The model's errors pass out.
std::optional<Json> check(const std::string& channel, script::Script& sc, const llm::LLM& llm);
// Rewrites the flagged lines (only those of `beat_ids` when given) in the channel's voice, one at
// a time; returns how many. A line whose rewrite fails with a ValueError is logged and skipped;
// any other failure (a locked script, the model) ends the fix.
int fix(const std::string& channel, script::Script& sc, const llm::LLM& llm,
        const std::optional<std::vector<std::string>>& beat_ids = std::nullopt, const base::LogFn& log = nullptr);

}  // namespace kestrio::durvex::voice_check

namespace kestrio::base {
template <>
const RecordSpec<durvex::voice_check::VoiceLine>& record_spec<durvex::voice_check::VoiceLine>();
template <>
const RecordSpec<durvex::voice_check::VoiceRead>& record_spec<durvex::voice_check::VoiceRead>();
}  // namespace kestrio::base
