#include "base/timefmt.hpp"

#include <locale.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrio::base {
namespace {

locale_t c_locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (!l) throw std::runtime_error("newlocale(C) failed");
    return l;
  }();
  return loc;
}

time_t whole_seconds(double unix_seconds) {
  // Far beyond any calendar year the conversion fails anyway; the bound keeps the cast defined.
  if (!std::isfinite(unix_seconds) || std::fabs(unix_seconds) > 1e17) {
    throw std::invalid_argument("time: seconds out of range");
  }
  return static_cast<time_t>(std::floor(unix_seconds));
}

std::string format(const char* fmt, const struct tm& tm) {
  if (!*fmt) return {};
  // strftime returns 0 both when the buffer is too small and when the text is empty, so grow a
  // few times and then accept an empty result.
  std::vector<char> buffer(128);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::size_t n = strftime_l(buffer.data(), buffer.size(), fmt, &tm, c_locale());
    if (n > 0) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 4);
  }
  return {};
}

struct tm local_tm(double unix_seconds) {
  const time_t t = whole_seconds(unix_seconds);
  struct tm tm {};
  tzset();  // localtime_r need not look at TZ again by itself
  if (!localtime_r(&t, &tm)) throw std::invalid_argument("time: out of range");
  return tm;
}

struct tm utc_tm(double unix_seconds) {
  const time_t t = whole_seconds(unix_seconds);
  struct tm tm {};
  if (!gmtime_r(&t, &tm)) throw std::invalid_argument("time: out of range");
  return tm;
}

}  // namespace

double unix_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count();
}

std::int64_t unix_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

std::string local_time(const char* fmt, double unix_seconds) { return format(fmt, local_tm(unix_seconds)); }

std::string utc_time(const char* fmt, double unix_seconds) { return format(fmt, utc_tm(unix_seconds)); }

std::string iso_utc(double unix_seconds) { return utc_time("%Y-%m-%dT%H:%M:%SZ", unix_seconds); }

std::string local_date(double unix_seconds) { return local_time("%Y-%m-%d", unix_seconds); }

}  // namespace kestrio::base
