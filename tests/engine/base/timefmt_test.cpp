#include "base/timefmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>

namespace kestrio::base {
namespace {

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Expected texts are strftime's in the C locale.
TEST(TimeFormat, UtcAndLocalText) {
  EXPECT_EQ(utc_time("%a %d %b %Y %H:%M:%S", 1700000000), "Tue 14 Nov 2023 22:13:20");
  EXPECT_EQ(utc_time("%A %B %p", 1700000000), "Tuesday November PM");
  EXPECT_EQ(utc_time("%Y-%m-%d %H:%M:%S", 0), "1970-01-01 00:00:00");
  // Fractions go toward the past, also before the epoch.
  EXPECT_EQ(utc_time("%Y-%m-%d %H:%M:%S", -0.5), "1969-12-31 23:59:59");
  EXPECT_EQ(iso_utc(1797533986.9), "2026-12-17T18:59:46Z");
  EXPECT_EQ(utc_time("", 0), "");
  EXPECT_EQ(utc_time("%%", 0), "%");
  // Longer than any first guess at the buffer size.
  const std::string wide(300, 'x');
  EXPECT_EQ(utc_time((wide + "%Y").c_str(), 0), wide + "1970");
  EXPECT_THROW(utc_time("%Y", std::nan("")), std::invalid_argument);
  EXPECT_THROW(utc_time("%Y", 1e300), std::invalid_argument);
}

TEST(TimeFormat, LocalTextFollowsTz) {
  {
    ScopedTz tz("Asia/Kolkata");
    EXPECT_EQ(local_time("%Y-%m-%d %H:%M %Z", 1700000000), "2023-11-15 03:43 IST");
    EXPECT_EQ(local_date(1700000000), "2023-11-15");
  }
  {
    ScopedTz tz("America/New_York");
    EXPECT_EQ(local_time("%Y-%m-%d %H:%M %Z", 1700000000), "2023-11-14 17:13 EST");
    EXPECT_EQ(local_date(1700000000), "2023-11-14");
  }
}

TEST(TimeFormat, ClocksAgree) {
  const double now = unix_now();
  const std::int64_t ms = unix_ms();
  EXPECT_GT(now, 1.7e9);
  EXPECT_NEAR(static_cast<double>(ms) / 1000.0, now, 5.0);
}

}  // namespace
}  // namespace kestrio::base
