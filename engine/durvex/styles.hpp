#pragma once
// The customer's saved writing styles, one store for the whole engine: styles.json in the data
// folder. A style becomes a block of the writer's prompts (as_prompt) and names the phrases a
// written text must not contain (banned_hits).
#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"

namespace kestrio::durvex::styles {

struct Style {
  std::string id;  // ten lower-case hex digits given at the first save; empty: never saved
  std::string name;
  std::string voice;
  std::string tone;
  std::string audience;
  std::string hook_formula;
  std::vector<std::string> banned_phrases;
  std::string notes;

  // "Channel style: <name>", then one "<label>: <value>" line per non-empty field and last the
  // banned phrases, each in double quotes, joined by "; ".
  std::string as_prompt() const;
};

// Every stored style in stored order; none when there is no store (reading creates nothing).
// A store that isn't JSON or holds an invalid style fails with a ValueError.
std::vector<Style> all_styles();
// The first stored style with that id; nothing for an empty id (the store is then not read).
std::optional<Style> get(const std::optional<std::string>& style_id);
// Drops every stored style with the same id, gives the style a new id when it has none, appends
// it and writes the store through styles.tmp; returns the style as stored.
Style save(const Style& style);
// Rewrites the store without the styles of that id (also when none had it).
void remove(const std::string& style_id);
// The style's banned phrases that occur in the text (lower-cased, plain substrings), as stored.
std::vector<std::string> banned_hits(const std::string& text, const std::optional<Style>& style);

}  // namespace kestrio::durvex::styles

namespace kestrio::base {
template <>
const RecordSpec<durvex::styles::Style>& record_spec<durvex::styles::Style>();
}  // namespace kestrio::base
