// Caption word alignment: the script's words matched to the heard words block by block.
#include "durvex/align.hpp"

#include "base/errors.hpp"
#include "base/regex.hpp"
#include "base/seqmatch.hpp"
#include "base/text.hpp"

#include <algorithm>

namespace kestrio::durvex::align {

namespace {

double heard_time(const Json& h, const char* key) {
  const auto it = h.find(key);
  if (it == h.end()) throw base::KeyError(key);
  return it->get<double>();
}

std::string heard_word(const Json& h) {
  const auto it = h.find("w");
  if (it == h.end()) throw base::KeyError("w");
  return it->get<std::string>();
}

}  // namespace

std::string norm(const std::string& w) {
  static const base::Regex not_word(R"([^\p{L}\p{N}_])");
  return not_word.replace(base::to_lower(w), "");
}

std::vector<render::Word> spread(const std::vector<std::string>& words, double s, double e) {
  std::vector<double> weights;
  double total = 0;
  for (const std::string& w : words) {
    weights.push_back(static_cast<double>(std::max<std::size_t>(2, base::code_points(norm(w)))));
    total += weights.back();
  }
  std::vector<render::Word> out;
  double t = s;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const double next = t + (e - s) * weights[i] / total;
    out.push_back({words[i], t, next});
    t = next;
  }
  return out;
}

std::vector<render::Word> align(const std::vector<std::string>& script_words, const std::vector<Json>& heard,
                                double start, std::optional<double> end) {
  if (script_words.empty()) return {};
  const double stop = end ? *end
                      : !heard.empty() ? heard_time(heard.back(), "e")
                                       : start + 0.4 * static_cast<double>(script_words.size());
  if (heard.empty()) return spread(script_words, start, stop);

  std::vector<std::string> a;
  std::vector<std::string> b;
  for (const std::string& w : script_words) a.push_back(norm(w));
  for (const Json& h : heard) b.push_back(norm(heard_word(h)));

  std::vector<std::optional<render::Word>> slots(script_words.size());
  base::SequenceMatcher matcher(a, b, false);
  std::size_t i = 0;
  std::size_t j = 0;
  for (const base::MatchingBlock& block : matcher.get_matching_blocks()) {
    if (i < block.a && j < block.b) {  // replace: the script words share the heard stretch's span
      const std::vector<std::string> words(script_words.begin() + static_cast<std::ptrdiff_t>(i),
                                           script_words.begin() + static_cast<std::ptrdiff_t>(block.a));
      const auto shared = spread(words, heard_time(heard[j], "s"), heard_time(heard[block.b - 1], "e"));
      for (std::size_t k = 0; k < shared.size(); ++k) slots[i + k] = shared[k];
    }
    for (std::size_t k = 0; k < block.size; ++k)
      slots[block.a + k] =
          render::Word{script_words[block.a + k], heard_time(heard[block.b + k], "s"), heard_time(heard[block.b + k], "e")};
    i = block.a + block.size;
    j = block.b + block.size;
  }

  // Missed script words share the gap between their neighbours.
  std::vector<render::Word> out(script_words.size());
  for (std::size_t k = 0; k < slots.size(); ++k)
    if (slots[k]) out[k] = *slots[k];
  for (std::size_t r = 0; r < slots.size();) {
    if (slots[r]) {
      ++r;
      continue;
    }
    std::size_t q = r;
    while (q < slots.size() && !slots[q]) ++q;
    const double n = static_cast<double>(q - r);
    double lo = r == 0 ? start : slots[r - 1]->e;
    const double hi = q == slots.size() ? stop : slots[q]->s;
    if (hi - lo < 0.08 * n) lo = std::max(start, hi - 0.15 * n);
    const std::vector<std::string> words(script_words.begin() + static_cast<std::ptrdiff_t>(r),
                                         script_words.begin() + static_cast<std::ptrdiff_t>(q));
    const auto shared = spread(words, lo, std::max(hi, lo + 0.05 * n));
    for (std::size_t k = 0; k < shared.size(); ++k) out[r + k] = shared[k];
    r = q;
  }

  double t = start;
  for (render::Word& w : out) {
    w.s = base::round_half_even(std::max(t, std::min(w.s, stop)), 3);
    w.e = base::round_half_even(std::max(w.s + 0.04, std::min(w.e, stop)), 3);
    t = w.s;
  }
  return out;
}

}  // namespace kestrio::durvex::align
