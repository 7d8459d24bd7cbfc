#pragma once
// Numeric summaries that must match the values numpy gives, since reports compare with them.
#include <vector>

namespace kestrio::base {

// numpy.percentile(values, q) with the default "linear" method: the position (n - 1) * (q / 100)
// between the sorted values, interpolated the way numpy does it (from the upper neighbour when
// the weight is 0.5 or more). NaN when any value is NaN. An empty list or q outside [0, 100] is a
// programming error: std::invalid_argument.
double percentile(std::vector<double> values, double q);

// numpy.median (and Python's statistics.median): the middle value, or the mean of the two middle
// values. NaN when any value is NaN; an empty list is std::invalid_argument.
double median(std::vector<double> values);

}  // namespace kestrio::base
