// The per-channel pronunciation store and the spoken form of a narration line.
#include "durvex/pronounce.hpp"

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "core/stack.hpp"
#include "durvex/memory.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

namespace kestrio::durvex::pronounce {

namespace fs = std::filesystem;
using base::Json;
using base::Match;
using base::Regex;

namespace {

const std::array<const char*, 20> ONES = {"zero",    "one",     "two",       "three",    "four",
                                          "five",    "six",     "seven",     "eight",    "nine",
                                          "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                          "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
const std::array<const char*, 10> TENS = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};

const Regex& year_re() {
  static const Regex re(
      "(?i)\\b(in|since|by|from|until|till|to|of|fiscal|year|around|circa|before|after|early|late|mid|the|and|or|"
      "between|during|through|january|february|march|april|may|june|july|august|september|october|november|"
      "december)(\\s+|-)(1[1-9]\\d\\d|20\\d\\d)(s)?(?![\\d,.]\\d)\\b");
  return re;
}

const Regex& decimal_re() {
  static const Regex re("(?<![\\d.,$£€])(\\d+)\\.(\\d{1,3})(?![\\d.])");
  return re;
}

const Regex& word_re() {
  static const Regex re("\\b([^\\W\\d_][\\w-]*?)(['’]s)?\\b");
  return re;
}

// One lock for every save of the process, so two picks saved at once both stay.
std::mutex& save_lock() {
  static std::mutex m;
  return m;
}

// Digits of other scripts also match \d; those numbers are left as written.
bool ascii_digits(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : base::json_text(v); }

// The store as written: one member a line, indented by one blank, non-ASCII kept as it is.
std::string store_text(const Store& store) {
  base::JsonStyle style;
  style.ascii = false;
  std::string out = "{";
  for (std::size_t i = 0; i < store.size(); ++i) {
    out += i == 0 ? "\n " : ",\n ";
    out += base::json_text(Json(store[i].first), style) + ": " + base::json_text(Json(store[i].second), style);
  }
  out += store.empty() ? "}" : "\n}";
  return out;
}

}  // namespace

fs::path path(const std::string& channel) {
  const fs::path folder = core::stack::data_dir() / "channels";
  fs::create_directories(folder);
  return folder / (memory::slug(channel) + ".pronounce.json");
}

std::string key(const std::string& word) {
  static const Regex possessive("['’]s$");
  const std::string low = base::to_lower(base::strip(word));
  const auto m = possessive.find(low);
  return m ? low.substr(0, m->start()) : low;
}

Store saved(const std::string& channel) {
  Store out;
  try {
    const auto bytes = base::read_file(path(channel));
    if (!bytes || !base::valid_utf8(*bytes)) return out;
    const Json doc = base::json_parse(*bytes);
    if (!doc.is_object()) return out;
    for (const auto& [k, v] : doc.items()) out.emplace_back(k, text_of(v));
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

Store save(const std::string& channel, const std::string& word, const std::string& say) {
  const std::lock_guard<std::mutex> hold(save_lock());
  Store store = saved(channel);
  std::string spelling = base::join(base::split_whitespace(say), " ");
  if (spelling.empty()) spelling = word;
  const std::string k = key(word);
  bool found = false;
  for (auto& [stored, value] : store) {
    if (stored == k) {
      value = spelling;
      found = true;
    }
  }
  if (!found) store.emplace_back(k, spelling);
  const fs::path target = path(channel);
  fs::path tmp = target;
  tmp.replace_extension(".tmp");
  base::write_atomic(target, store_text(store), tmp);
  return store;
}

std::string two(int n) {
  if (n < 20) return ONES[static_cast<std::size_t>(n)];
  std::string out = TENS[static_cast<std::size_t>(n / 10)];
  if (n % 10 != 0) out += std::string("-") + ONES[static_cast<std::size_t>(n % 10)];
  return out;
}

std::string year_words(int y, bool plural) {
  const int hi = y / 100;
  const int lo = y % 100;
  std::string out;
  if (y >= 2000 && y <= 2009) {
    out = "two thousand";
    if (lo != 0) out += std::string(" ") + ONES[static_cast<std::size_t>(lo)];
  } else if (lo == 0) {
    out = two(hi) + " hundred";
  } else if (lo < 10) {
    out = two(hi) + " oh " + ONES[static_cast<std::size_t>(lo)];
  } else {
    out = two(hi) + " " + two(lo);
  }
  if (plural) {
    if (out.back() == 'y') {
      out.back() = 'i';
      out += "es";
    } else if (out.back() == 'x') {
      out += "es";
    } else {
      out += "s";
    }
  }
  return out;
}

std::string years_spoken(const std::string& text) {
  return year_re().replace(text, [](const Match& m) {
    if (!ascii_digits(*m.group(3))) return m.str();
    return *m.group(1) + *m.group(2) + year_words(std::stoi(*m.group(3)), m.group(4).has_value());
  });
}

std::string decimals_spoken(const std::string& text) {
  return decimal_re().replace(text, [](const Match& m) {
    if (!ascii_digits(*m.group(2))) return m.str();
    std::string out = *m.group(1) + " point";
    for (char d : *m.group(2)) out += std::string(" ") + ONES[static_cast<std::size_t>(d - '0')];
    return out;
  });
}

std::string spoken(const std::string& text, const std::string& channel) {
  const std::string numbers = decimals_spoken(years_spoken(text));
  if (channel.empty()) return numbers;
  std::map<std::string, std::string> respelled;
  for (const auto& [k, spelling] : saved(channel))
    if (base::to_lower(spelling) != k) respelled[k] = spelling;
  if (respelled.empty()) return numbers;
  return word_re().replace(numbers, [&respelled](const Match& m) {
    const auto it = respelled.find(base::to_lower(*m.group(1)));
    if (it == respelled.end() || it->second.empty()) return m.str();
    return it->second + m.group(2).value_or("");
  });
}

}  // namespace kestrio::durvex::pronounce
