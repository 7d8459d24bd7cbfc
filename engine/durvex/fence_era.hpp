#pragma once
// The time half of the footage fence: the years a piece of text names ("1967", "the 1960s",
// "334 BC", "19th century", "World War II", "present day"), read the same way wherever an era is
// compared: a beat's era, a model text, a shot's era tag.
#include <optional>
#include <string>
#include <utility>

namespace kestrio::durvex::fence {

// (first year, last year); years before the common era are negative. The present day is
// (2005, 2100). Nothing when the text names no time. A BC year beats every other reading, any plain
// year beats a decade, and only the first decade, century or war is read.
std::optional<std::pair<int, int>> era_range(const std::string& text);

}  // namespace kestrio::durvex::fence
