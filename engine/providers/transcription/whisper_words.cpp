// The word functions of the local transcription: whisper tokens merged into words, and the words'
// onsets snapped to the sound of the recording.
#include <sndfile.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "providers/transcription/whisper_cpp.hpp"

namespace kestrio::providers::transcription::whisper_cpp {

namespace {

// A text made only of characters that are not word characters: punctuation, symbols, dashes,
// quotes. Such a token never starts a word.
const base::Regex& punct() {
  static const base::Regex re("^[^\\w]+$");
  return re;
}

// Whisper tokens that are not text: timestamps, language and task markers.
bool special(const std::string& text) { return text.rfind("[_", 0) == 0 || text.rfind("<|", 0) == 0; }

// Unicode digits: numeric type decimal or digit.
bool is_digit(char32_t c) {
  const auto type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

bool currency(char32_t c) { return c == U'$' || c == U'\u20AC' || c == U'\u00A3' || c == U'\u00A5'; }

bool ends_sentence_mark(const std::string& w) {
  return !w.empty() && std::string_view(",.;:!?").find(w.back()) != std::string_view::npos;
}

char32_t first_char(const std::string& text) {
  const std::u32string cps = base::decode_utf8(text);
  return cps.empty() ? U'\0' : cps.front();
}

double number(const Json& v, const char* key) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  throw base::ValueError(std::string("Whisper's token ") + key + " is not a number.");
}

const Json& member(const Json& obj, const char* key) {
  if (!obj.is_object()) throw base::KeyError(key);
  auto it = obj.find(key);
  if (it == obj.end()) throw base::KeyError(key);
  return *it;
}

double round3(double v) { return base::round_half_even(v, 3); }

}  // namespace

std::vector<TokenWord> words_from_tokens(const Json& segments) {
  std::vector<TokenWord> words;
  if (!segments.is_array()) return words;
  for (const Json& segment : segments) {
    if (!segment.is_object()) continue;
    auto tokens = segment.find("tokens");
    if (tokens == segment.end() || !tokens->is_array()) continue;
    for (const Json& token : *tokens) {
      if (!token.is_object()) continue;
      auto text_it = token.find("text");
      const std::string text = text_it != token.end() && text_it->is_string() ? text_it->get<std::string>() : "";
      if (text.empty() || special(text)) continue;

      const Json& offsets = member(token, "offsets");
      const double lo = number(member(offsets, "from"), "start") / 1000;
      const double e = number(member(offsets, "to"), "end") / 1000;
      double dtw = -1;
      if (auto d = token.find("t_dtw"); d != token.end() && !d->is_null()) dtw = number(*d, "DTW time");
      double p = 1.0;
      if (auto pv = token.find("p"); pv != token.end()) p = number(*pv, "probability");

      const std::string bare = base::strip(text);
      bool fresh = false;
      if (!words.empty() && !bare.empty()) {
        const char32_t c = first_char(bare);
        fresh = currency(c) || (is_digit(c) && ends_sentence_mark(words.back().w));
      }
      const bool spaced = text[0] == ' ' || words.empty();
      if (fresh || (spaced && !punct().search(bare.empty() ? std::string(".") : bare))) {
        words.push_back(TokenWord{bare, lo, dtw >= 0 ? dtw / 100 : lo, e, p});
      } else if (!words.empty()) {
        TokenWord& last = words.back();
        last.w += bare;
        last.e = std::max(last.e, e);
        last.p = std::min(last.p, p);
      }
    }
  }
  return words;
}

Envelope envelope(const std::filesystem::path& wav16, double hop) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open(wav16.c_str(), SFM_READ, &info), sf_close);
  if (!file) {
    throw base::RuntimeError("Can't read the sound of " + wav16.filename().string() + ": " + sf_strerror(nullptr) +
                             ".");
  }
  const int channels = std::max(1, info.channels);
  Envelope env;
  env.hop = hop;
  const auto n = static_cast<std::size_t>(std::max(0.0, std::floor(info.samplerate * hop)));
  // Read one hop at a time: only the loudness of each hop is kept, never the recording itself
  // (three hours of sound would be gigabytes). A last hop cut short is left out.
  if (n > 0) {
    const auto width = static_cast<std::size_t>(channels);
    std::vector<float> block(n * width);
    const auto want = static_cast<sf_count_t>(n);
    while (sf_readf_float(file.get(), block.data(), want) == want) {
      double sq = 0;
      for (std::size_t j = 0; j < n; ++j) {
        double sum = 0;
        for (std::size_t c = 0; c < width; ++c) sum += block[j * width + c];
        const double s = sum / channels;
        sq += s * s;
      }
      env.rms.push_back(std::sqrt(sq / static_cast<double>(n)));
    }
  }
  if (env.rms.empty()) {
    env.rms = {0.0};
    env.thr = 1.0;
    return env;
  }
  const double floor = base::percentile(env.rms, 10);
  const double peak = base::percentile(env.rms, 99);
  env.thr = std::max({4.0 * floor, 0.03 * peak, 0.0001});
  return env;
}

namespace detail {

std::vector<VoicedRun> absorb_blips(std::vector<VoicedRun> runs, double blip) {
  std::size_t i = 0;
  while (i < runs.size()) {
    const auto [a, b] = runs[i];
    if (b - a < blip && runs.size() > 1) {
      // A burst right before more sound is the start of the next word (a plosive).
      if (i + 1 < runs.size() && runs[i + 1].first - b < 0.08) {
        runs[i + 1].first = a;
        runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      // Otherwise it is the tail of the word before.
      if (i > 0 && a - runs[i - 1].second < 0.15) {
        runs[i - 1].second = b;
        runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
    }
    ++i;
  }
  return runs;
}

}  // namespace detail

std::vector<VoicedRun> voiced_runs(const std::vector<double>& rms, double thr, double hop, double merge_gap) {
  std::vector<VoicedRun> runs;
  bool open = false;
  VoicedRun current{0, 0};
  for (std::size_t k = 0; k < rms.size(); ++k) {
    if (!(rms[k] > thr)) continue;
    const double t = static_cast<double>(k) * hop;
    if (open && t - current.second <= merge_gap) {
      current.second = t + hop;
    } else {
      if (open) runs.push_back(current);
      current = {t, t + hop};
      open = true;
    }
  }
  if (open) runs.push_back(current);
  return detail::absorb_blips(std::move(runs));
}

Json refine(const std::vector<TokenWord>& words, const std::vector<double>& rms, double thr, double hop) {
  const std::vector<VoicedRun> runs = voiced_runs(rms, thr, hop);

  // Onsets: the first stretch of sound that begins between the early token offset and the late
  // DTW time; in connected speech the quietest frame there.
  std::vector<double> onsets;
  onsets.reserve(words.size());
  double prev = -1.0, prev_mid = -1.0;
  for (const TokenWord& w : words) {
    const double lo = std::min(w.lo, w.hi);
    const double hi = std::max(w.lo, w.hi);
    const double floor = std::max({prev + 0.08, lo - 0.12, prev_mid + 0.01});
    std::optional<double> onset;
    for (const VoicedRun& r : runs) {
      if (floor <= r.first && r.first <= hi + 0.05) {
        onset = r.first;
        break;
      }
    }
    if (!onset) {
      const auto a = static_cast<long long>(std::max(floor, lo) / hop);
      const auto b = static_cast<long long>(hi / hop);
      const long long first = std::max<long long>(a, 0);
      const long long last = std::min<long long>(b, static_cast<long long>(rms.size()) - 1);
      if (b > a && first <= last) {
        long long best = first;
        for (long long k = first + 1; k <= last; ++k) {
          if (rms[static_cast<std::size_t>(k)] < rms[static_cast<std::size_t>(best)]) best = k;
        }
        onset = static_cast<double>(best) * hop;
      } else {
        onset = std::max(lo, prev + 0.08);
      }
    }
    onsets.push_back(*onset);
    prev = *onset;
    prev_mid = hi;
  }

  // Ends: the last sound before the next word's onset, at least 0.08 s after the onset.
  Json out = Json::array();
  for (std::size_t i = 0; i < words.size(); ++i) {
    const double s = onsets[i];
    const bool last = i + 1 == words.size();
    const double next = last ? std::max(words[i].e, s) + 0.6 : onsets[i + 1];
    std::optional<double> e;
    for (const VoicedRun& r : runs) {
      if ((s <= r.first && r.first < next) || (r.first < s && s < r.second)) {
        const double end = std::min(r.second, next);
        e = e ? std::max(*e, end) : end;
      }
    }
    double end = e ? *e : std::min(next, std::max(words[i].e, s + 0.08));
    end = last ? std::max(end, s + 0.08) : std::min(std::max(end, s + 0.08), next);
    out.push_back(Json{{"w", words[i].w}, {"s", round3(s)}, {"e", round3(end)}, {"p", round3(words[i].p)}});
  }
  return out;
}

}  // namespace kestrio::providers::transcription::whisper_cpp
