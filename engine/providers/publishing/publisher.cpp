#include "providers/publishing/publisher.hpp"

#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace kestrio::providers::publishing {

const std::vector<std::string> PLATFORMS = {"tiktok", "youtube", "instagram"};

const std::string SHOP_NOTE =
    "TikTok Shop product links can't be attached through Blotato or TikTok's posting API: after the video is up, "
    "add the product to it in the TikTok app.";

std::string label(const std::string& platform) {
  if (platform == "tiktok") return "TikTok";
  if (platform == "youtube") return "YouTube";
  if (platform == "instagram") return "Instagram Reels";
  return platform;
}

int max_text(const std::string& platform) { return platform == "youtube" ? 5000 : 2200; }

std::optional<int> max_seconds(const std::string& platform) {
  if (platform == "tiktok") return 600;
  if (platform == "instagram") return 900;
  return std::nullopt;
}

int min_seconds(const std::string& platform) { return platform == "instagram" ? 3 : 0; }

namespace {

int to_int(const std::optional<std::string>& s) { return s && !s->empty() ? std::atoi(s->c_str()) : 0; }

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

}  // namespace

std::string scheduled_ok(const std::string& when, std::optional<double> now) {
  const std::string text = base::strip(when);
  if (text.empty()) return "";
  static const base::Regex iso(
      "(\\d{4})-(\\d{2})-(\\d{2})"
      "(?:[T ](\\d{2}):(\\d{2})(?::(\\d{2})(?:[.,](\\d{1,6}))?)?"
      "([Zz]|([+-])(\\d{2})(?::?(\\d{2}))?)?)?");
  const auto m = iso.full(text);
  const auto unreadable = [] { return BadRequest("That schedule time isn't a date and time Kestrio can read."); };
  if (!m) throw unreadable();
  const int year = to_int(m->group(1)), month = to_int(m->group(2)), day = to_int(m->group(3));
  const int hour = to_int(m->group(4)), minute = to_int(m->group(5)), second = to_int(m->group(6));
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    throw unreadable();
  }
  std::string fraction = m->group(7).value_or("");
  if (!m->group(8)) throw BadRequest("The schedule time needs a time zone.");
  int offset = 0;  // seconds east of UTC
  if (m->group(9)) {
    const int oh = to_int(m->group(10)), om = to_int(m->group(11));
    if (oh > 23 || om > 59) throw unreadable();
    offset = (oh * 3600 + om * 60) * (*m->group(9) == "-" ? -1 : 1);
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  fraction.resize(6, '0');
  const double at = static_cast<double>(timegm(&tm)) - offset + std::atoi(fraction.c_str()) / 1e6;
  const double ahead = at - now.value_or(base::unix_now());
  if (ahead < 300) throw BadRequest("Schedule at least five minutes ahead, or choose Post now.");
  if (ahead > 365 * 86400.0) throw BadRequest("Schedule within the next year.");

  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, month, day, hour, minute, second);
  if (fraction != "000000") out += "." + fraction;
  if (offset == 0) return out + "Z";
  const int a = std::abs(offset);
  return out + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
}

}  // namespace kestrio::providers::publishing
