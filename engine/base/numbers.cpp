#include "base/numbers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/text.hpp"

namespace kestrio::base {
namespace {

// Sorts the values; false when one is NaN (the summary is then NaN).
bool sort_numbers(std::vector<double>& values) {
  if (std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); })) return false;
  std::sort(values.begin(), values.end());
  return true;
}

}  // namespace

std::optional<std::int64_t> whole_number_text(std::string_view text, bool underscores) {
  const std::string t = strip(text);
  std::size_t i = 0;
  const bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) ++i;
  if (i >= t.size()) return std::nullopt;
  // Counted toward the negative end, which holds one more value than the positive one.
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool last_digit = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '_' && underscores && last_digit && i + 1 < t.size()) {
      last_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (lowest + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
    last_digit = true;
  }
  if (!last_digit) return std::nullopt;
  if (negative) return value;
  if (value == lowest) return std::nullopt;
  return -value;
}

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
