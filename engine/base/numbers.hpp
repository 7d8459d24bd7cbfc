#pragma once
// Numeric summaries with exact, documented rules, since reports compare with them, and whole
// numbers read from text.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrio::base {

// The linear percentile: the position (n - 1) * (q / 100) between the sorted values, interpolated
// between its two neighbours (computed from the upper neighbour when the weight is 0.5 or more, so
// the rounding is exact and repeatable). NaN when any value is NaN. An empty list or q outside [0, 100] is a
// programming error: std::invalid_argument.
double percentile(std::vector<double> values, double q);

// The median: the middle value, or the mean of the two middle
// values. NaN when any value is NaN; an empty list is std::invalid_argument.
double median(std::vector<double> values);

// A whole number written as text: blanks around it, an optional sign and decimal digits, with
// single "_" between digits where `underscores` allows them ("1_000"). nullopt for any other text
// and for a number outside the 64-bit range.
std::optional<std::int64_t> whole_number_text(std::string_view text, bool underscores = false);

}  // namespace kestrio::base
