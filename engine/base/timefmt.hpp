#pragma once
// Clock readings and time text. Formatting always uses the C locale, whatever locale the process
// runs in, so stored and exchanged time text ("Mon", "Dec") never changes with the desktop's
// language. Fractions of a second are dropped toward the past.
#include <cstdint>
#include <string>

namespace kestrio::base {

// Seconds since the Unix epoch, with a fraction.
double unix_now();
// Milliseconds since the Unix epoch.
std::int64_t unix_ms();

// strftime(fmt) of the moment `unix_seconds` in the local time zone (the TZ variable when set,
// else the system's zone) or in UTC, always in the C locale.
std::string local_time(const char* fmt, double unix_seconds);
std::string utc_time(const char* fmt, double unix_seconds);

// ISO 8601 in UTC to the second with a "Z": "2026-12-17T18:59:46Z".
std::string iso_utc(double unix_seconds);

// The local calendar date "YYYY-MM-DD".
std::string local_date(double unix_seconds);

}  // namespace kestrio::base
