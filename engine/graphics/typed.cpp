#include "graphics/typed.hpp"

#include <cmath>
#include <cstdint>

#include "base/hashing.hpp"
#include "base/text.hpp"

namespace kestrio::graphics::typed {

namespace {

std::string text_field(const Json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

bool punctuation(char32_t c) {
  static const std::u32string set = U",.;:!?\u2014\u2013-";
  return set.find(c) != std::u32string::npos;
}

}  // namespace

TypedStyle style_for(const Json& art) {
  const std::string name = text_field(art, "name");
  std::string body;
  if (art.is_object()) {
    if (auto fonts = art.find("fonts"); fonts != art.end()) body = text_field(*fonts, "body");
  }
  if (body.empty()) body = FONT_REG;
  const std::uint32_t k = base::crc32(name);
  const std::string corner = (k / 3) % 2 == 0 ? "upper-left" : "upper-right";
  switch (k % 3) {
    case 0: return {FONT_REG, FONT_BOLD, FONT_REG, corner};
    case 1: return {body, body, body, corner};
    default: return {body, FONT_BOLD, body, corner};
  }
}

std::string clean(std::string_view s) {
  std::string out;
  bool pending_space = false;
  for (char32_t c : base::decode_utf8(s)) {
    if (base::is_unicode_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    base::append_utf8(out, c);
  }
  return out;
}

std::pair<std::string, std::string> text_of(const Typed& el) {
  std::string a = clean(el.text), b = clean(el.sub);
  if (el.look == "stamp") {
    a = base::to_upper(a);
    b = base::to_upper(b);
  }
  return {a, b};
}

std::vector<double> weights(std::string_view s) {
  const std::u32string letters = base::decode_utf8(s);
  std::vector<double> out;
  out.reserve(letters.size());
  for (std::size_t i = 0; i < letters.size(); ++i) {
    // A multiplicative hash of the position gives a fixed unevenness that reads as hands on keys.
    const std::uint64_t r = (static_cast<std::uint64_t>(i + 1) * 2654435761ULL) % 1000;
    double w = 0.85 + 0.3 * (static_cast<double>(r) / 1000.0);
    if (letters[i] == U' ') w = w * 1.35;
    if (i > 0 && punctuation(letters[i - 1])) w = w + 1.8;
    out.push_back(w);
  }
  return out;
}

std::vector<double> char_times(std::string_view s, double cps) {
  const std::vector<double> w = weights(s);
  if (w.empty()) return {};
  double sum = 0;
  for (double x : w) sum += x;
  const double n = static_cast<double>(w.size());
  const double k = (n / cps) / sum;
  std::vector<double> out;
  out.reserve(w.size());
  double t = 0;
  for (double x : w) {
    t = t + x * k;
    out.push_back(t);
  }
  // Pinned, so a line of n letters types in exactly n / cps seconds whatever its rhythm.
  out.back() = n / cps;
  return out;
}

Schedule schedule(const Typed& el) {
  const auto [a, b] = text_of(el);
  Schedule s;
  s.s0 = el.at + LEAD;
  s.d0 = static_cast<double>(base::code_points(a)) / el.cps;
  s.s1 = s.s0 + s.d0 + (b.empty() ? 0.0 : GAP);
  s.d1 = static_cast<double>(base::code_points(b)) / el.cps;
  return s;
}

double typing_end(const Typed& el) {
  const Schedule s = schedule(el);
  return s.d1 != 0 ? s.s1 + s.d1 : s.s0 + s.d0;
}

std::optional<std::pair<double, double>> typing_span(const Json& layer) {
  Typed el;
  try {
    el = typed_from(layer);
  } catch (const base::ValueError&) {
    return std::nullopt;
  }
  const double s0 = schedule(el).s0;
  return std::make_pair(s0, typing_end(el) - s0);
}

std::size_t count(const std::vector<double>& times, double t) {
  std::size_t n = 0;
  for (double x : times) {
    if (x > t + 1e-9) break;
    ++n;
  }
  return n;
}

std::pair<std::size_t, std::size_t> shown(const Typed& el, double t) {
  const auto [a, b] = text_of(el);
  const Schedule s = schedule(el);
  return {count(char_times(a, el.cps), t - s.s0), count(char_times(b, el.cps), t - s.s1)};
}

std::optional<std::pair<double, double>> fit(std::string_view text, std::string_view sub, double at, double dur,
                                             double cps) {
  const std::string a = clean(text), b = clean(sub);
  const double n = static_cast<double>(base::code_points(a) + base::code_points(b));
  const double gap = b.empty() ? 0.0 : GAP;
  auto room = [&](double x) { return dur - HOLD - LEAD - gap - x; };
  if (n == 0 || dur <= 0) return std::nullopt;
  const double r = room(at);
  if (n / cps <= r) return std::make_pair(base::round_half_even(at, 3), cps);
  if (r > 0 && n / r <= MAX_CPS) return std::make_pair(base::round_half_even(at, 3), base::round_half_even(n / r + 0.05, 2));
  const double latest = room(0) - n / MAX_CPS;
  if (latest < 0) return std::nullopt;
  return std::make_pair(std::floor(std::min(at, latest) * 1000.0) / 1000.0, MAX_CPS);
}

}  // namespace kestrio::graphics::typed
