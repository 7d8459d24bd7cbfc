#include "base/numbers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace kestrio::base {
namespace {

// Sorts the values; false when one is NaN (the summary is then NaN).
bool sort_numbers(std::vector<double>& values) {
  if (std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); })) return false;
  std::sort(values.begin(), values.end());
  return true;
}

}  // namespace

double percentile(std::vector<double> values, double q) {
  if (values.empty()) throw std::invalid_argument("percentile of no values");
  const double quantile = q / 100.0;
  if (!(quantile >= 0.0 && quantile <= 1.0)) throw std::invalid_argument("percentile must be in [0, 100]");
  if (!sort_numbers(values)) return std::numeric_limits<double>::quiet_NaN();

  const auto n = static_cast<double>(values.size());
  const double virtual_index = (n - 1) * quantile;
  // The two neighbours: floor and floor + 1, both pinned to the last value at or past the end; the
  // weight is measured from the pinned lower index (-1 stands for the last one).
  double previous = std::floor(virtual_index);
  std::size_t lo = static_cast<std::size_t>(previous), hi = lo + 1;
  if (virtual_index >= n - 1) {
    previous = -1;
    lo = hi = values.size() - 1;
  }
  const double gamma = virtual_index - previous;
  const double a = values[lo], b = values[hi];
  const double diff = b - a;
  return gamma >= 0.5 ? b - diff * (1 - gamma) : a + diff * gamma;
}

double median(std::vector<double> values) {
  if (values.empty()) throw std::invalid_argument("median of no values");
  if (!sort_numbers(values)) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t mid = values.size() / 2;
  if (values.size() % 2) return values[mid];
  return (values[mid - 1] + values[mid]) / 2;
}

}  // namespace kestrio::base
