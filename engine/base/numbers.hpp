#pragma once
// Numeric summaries with exact, documented rules, since reports compare with them.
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

}  // namespace kestrio::base
