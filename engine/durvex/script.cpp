#include "durvex/script.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>

#include "base/hashing.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"

namespace kestrio::base {

using durvex::script::Beat;
using durvex::script::Script;

template <>
const RecordSpec<Beat>& record_spec<Beat>() {
  static const auto spec = RecordSpec<Beat>("Beat")
                               .field("id", &Beat::id, Rule().required())
                               .field("text", &Beat::text, Rule().required())
                               .field("section", &Beat::section)
                               .field("visual", &Beat::visual)
                               .field("pause_after", &Beat::pause_after)
                               .field("queries", &Beat::queries)
                               .field("citations", &Beat::citations)
                               .field("est_seconds", &Beat::est_seconds)
                               .ignore_unknown();
  return spec;
}

template <>
const RecordSpec<Script>& record_spec<Script>() {
  static const auto spec =
      RecordSpec<Script>("Script")
          .field("title", &Script::title)
          .field("source", &Script::source)
          .field("beats", &Script::beats)
          .field("locked", &Script::locked)
          .field("sources", &Script::sources, Rule().items(Rule().object()))
          .field("flags", &Script::flags, Rule().items(Rule().object()))
          .field("style_id", &Script::style_id)
          .field("wpm", &Script::wpm)
          .field("skipped", &Script::skipped)
          .field("voice", &Script::voice, Rule().object())
          .ignore_unknown()
          // A script saved without lengths (by hand, or before they were kept) still shows its
          // running time: missing lengths are filled at the script's pace on every read.
          .rule([](Script& sc) -> std::optional<std::string> {
            if (sc.wpm <= 0) sc.wpm = durvex::script::WPM;
            for (Beat& b : sc.beats) {
              if (b.est_seconds <= 0 && !base::strip(b.text).empty()) {
                b.est_seconds = durvex::script::est_seconds(b.text, sc.wpm);
              }
            }
            return std::nullopt;
          });
  return spec;
}

}  // namespace kestrio::base

namespace kestrio::durvex::script {

namespace {

using base::Match;
using base::Regex;

Regex::Flags nocase() {
  Regex::Flags f;
  f.case_insensitive = true;
  return f;
}

std::size_t word_count(const std::string& text) { return base::split_whitespace(text).size(); }

const Regex& numbers_re() {
  static const Regex re(R"(\d[\d,.]*)");
  return re;
}

const Regex& spaces_re() {
  static const Regex re(R"(\s+)");
  return re;
}

const Regex& space_before_punct_re() {
  static const Regex re(R"(\s+([,.;:!?]))");
  return re;
}

// ---- cue patterns ----

const std::string kSecs = R"(\d+(?:\.\d+)?\s*(?:ms|milliseconds?|s|secs?|seconds?)?)";

std::string pause_piece(const std::string& size, const std::string& len) {
  return R"((?:(?:a\s+)?(?:(?P<)" + size + R"(>short|brief|quick|small|slight|tiny|medium|long|longer|big|dramatic|)" +
         kSecs + R"()[\s-]+)?(?:pause|beat|silence)(?:\s+for\s+(?:effect|emphasis)|[\s:]+(?:for\s+)?(?P<)" + len +
         ">" + kSecs + R"())?))";
}

const Regex& cue_pause() {
  static const Regex re(R"((?P<m>[*_]{0,3})(?:\[\s*)" + pause_piece("size", "len") + R"(\s*[.…]*\]|\(\s*)" +
                            pause_piece("size2", "len2") + R"(\s*\))(?P=m))",
                        nocase());
  return re;
}

const Regex& cue_star() {
  static const Regex re(R"(([*_]{1,3})((?:short |brief |long |dramatic )?pause)\1)", nocase());
  return re;
}

const Regex& cue_break() {
  static const Regex re(
      R"re(<break(?:\s+(?:time\s*=\s*["']?([\d.]+)\s*(ms|s)["']?|[a-z]+\s*=\s*["'][^"']*["']))*\s*/?>)re", nocase());
  return re;
}

const Regex& cue_note() {
  static const Regex re(R"(([*_]{0,3})\[(?!\s*(?:visual\s*:|pause\s[\d.]+s\]))[^\[\]\n]+\](?!\()\1)", nocase());
  return re;
}

const Regex& cue_round() {
  static const Regex re(
      R"(([*_]{0,3})\((?:(?:sfx|sound effect|music|b-?roll|cut to)\s*:[^()\n]+|(?:laughs?|laughing|laughter|chuckles?|sighs?|gasps?|whispers?|whispering)(?: softly| quietly)?)\)\1)",
      nocase());
  return re;
}

std::string pause_marker(double seconds) { return " [PAUSE " + seconds_text(seconds) + "s] "; }

std::string strip_marks(const std::string& s) {
  const std::size_t a = s.find_first_not_of("*_");
  if (a == std::string::npos) return "";
  const std::size_t b = s.find_last_not_of("*_");
  return s.substr(a, b - a + 1);
}

std::optional<std::string> nonempty(const std::optional<std::string>& g) {
  return g && !g->empty() ? g : std::nullopt;
}

// ---- parsing patterns ----

const std::array<const char*, 41> kAbbrev = {
    "approx", "apr", "aug", "capt", "co",  "col", "corp", "dec", "dr",  "est", "etc", "feb", "fig", "ft",
    "gen",    "gov", "inc", "jan",  "jr",  "jul", "jun",  "lt",  "ltd", "mar", "mr",  "mrs", "ms",  "mt",
    "no",     "nov", "oct", "prof", "rep", "sen", "sep",  "sept", "sgt", "sr", "st",  "vol", "vs"};

const Regex& end_re() {
  static const Regex re(R"re(([.!?…]+["'”’)\]]*)(\s+)(?=["'“‘(\[]?[A-Z0-9]))re");
  return re;
}

const Regex& md_link() {
  static const Regex re(R"(\[([^\]]+)\]\((?:[^)]+)\))");
  return re;
}

const Regex& md_emph() {
  static const Regex re(R"((\*\*|__|\*|_|~~|`)(?=\S)(.+?)(?<=\S)\1)");
  return re;
}

struct Unit {
  std::string text;
  std::string section;
  std::optional<std::string> visual;
  double pause = 0;
  int paragraph = 0;
};

double marker_seconds(const Match& m) {
  const auto& g = m.group(1);
  return g ? std::strtod(g->c_str(), nullptr) : 0.75;
}

}  // namespace

// ---- record ---------------------------------------------------------------------------------------

int Script::words() const {
  std::size_t n = 0;
  for (const Beat& b : beats) n += word_count(b.text);
  return static_cast<int>(n);
}

double Script::runtime() const {
  double total = 0;
  for (const Beat& b : beats) total += b.est_seconds + b.pause_after;
  return base::round_half_even(total, 1);
}

std::string Script::spoken_text() const {
  std::vector<std::string> texts;
  for (const Beat& b : beats) texts.push_back(b.text);
  return base::join(texts, "\n\n");
}

Script Script::from_json(const Json& value) { return base::read_record<Script>(value, ""); }

Json Script::to_json() const { return base::write_record(*this); }

double est_seconds(const std::string& text, double wpm) {
  const double words = static_cast<double>(word_count(text));
  const double numbers = static_cast<double>(numbers_re().find_all(text).size());
  return base::round_half_even((1.5 * numbers + words) / wpm * 60, 2);
}

std::string seconds_text(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", seconds);
  return buf;
}

namespace detail {

std::string beat_id(const std::string& text, std::map<std::string, int>& seen) {
  const std::string norm = spaces_re().replace(base::to_lower(text), " ");
  const std::string base_id = base::sha1_hex(norm).substr(0, 10);
  const int n = ++seen[base_id];
  return n == 1 ? base_id : base_id + "-" + std::to_string(n);
}

double pause_seconds(const std::optional<std::string>& size, const std::optional<std::string>& length) {
  static const Regex lead(R"(([\d.]+)\s*(m?))", nocase());
  for (const auto* part : {&length, &size}) {
    if (!*part) continue;
    const auto m = lead.match_at_start(**part);
    if (!m) continue;
    // A run such as "1..2" reads as no number: the size word decides then.
    const std::string& run = *m->group(1);
    char* end = nullptr;
    const double v = std::strtod(run.c_str(), &end);
    if (run.empty() || end != run.c_str() + run.size()) continue;
    const bool ms = !m->group(2)->empty();
    return std::min(10.0, ms ? v / 1000 : v);
  }
  const std::string word = size ? base::to_lower(*size) : "";
  static const std::set<std::string> shorts = {"short", "brief", "quick", "small", "slight", "tiny"};
  static const std::set<std::string> longs = {"long", "longer", "big", "dramatic"};
  if (shorts.count(word)) return 0.4;
  if (longs.count(word)) return 1.5;
  return 0.75;
}

std::pair<std::string, std::string> title_line(const std::string& text) {
  // A first line, a blank line (blanks and tabs allowed) and more text ending in something
  // visible. Walked by hand: a pattern would backtrack over a whole script written on one line.
  std::string t = base::replace_all(text, "\r\n", "\n");
  t.erase(0, std::min(t.find_first_not_of('\n'), t.size()));
  const std::size_t nl1 = t.find('\n');
  if (nl1 == std::string::npos || nl1 == 0) return {text, ""};
  std::size_t at = nl1 + 1;
  while (at < t.size() && (t[at] == ' ' || t[at] == '\t')) ++at;
  if (at >= t.size() || t[at] != '\n') return {text, ""};
  std::string rest = base::rstrip(t.substr(at + 1));
  if (rest.empty()) return {text, ""};
  const std::string first = base::strip(t.substr(0, nl1));
  static const Regex ends(R"re([.!?…:;,"”’)]$)re");
  if (first.empty() || first[0] == '#' || first[0] == '[' || first[0] == '<' || VISUAL_RE().search(first) ||
      static_cast<int>(word_count(first)) > TITLE_WORDS || ends.search(first)) {
    return {text, ""};
  }
  return {std::move(rest), clean_inline(first)};
}

}  // namespace detail

// ---- cues -----------------------------------------------------------------------------------------

const Regex& VISUAL_RE() {
  static const Regex re(R"(\[\s*visual\s*:\s*([^\]]+)\])", nocase());
  return re;
}

const Regex& PAUSE_RE() {
  static const Regex re(R"(\[\s*pause(?:\s+(\d+(?:\.\d+)?)\s*s?)?\s*\])", nocase());
  return re;
}

std::pair<std::string, std::vector<std::string>> read_cues(const std::string& text) {
  std::vector<std::string> cues;
  const auto drop = [&cues](const Match& m) {
    const std::string cue = strip_marks(m.str());
    if (std::find(cues.begin(), cues.end(), cue) == cues.end()) cues.push_back(cue);
    return std::string(" ");
  };
  std::string t = cue_pause().replace(text, [](const Match& m) {
    const auto size = nonempty(m.named("size")) ? m.named("size") : m.named("size2");
    const auto len = nonempty(m.named("len")) ? m.named("len") : m.named("len2");
    return pause_marker(detail::pause_seconds(nonempty(size), nonempty(len)));
  });
  t = cue_star().replace(t, [](const Match& m) {
    const auto words = base::split_whitespace(*m.group(2));
    return pause_marker(detail::pause_seconds(words.front(), std::nullopt));
  });
  t = cue_break().replace(t, [](const Match& m) {
    const std::string length = m.group(1).value_or("0.75") + m.group(2).value_or("s");
    return pause_marker(detail::pause_seconds(std::nullopt, length));
  });
  t = cue_note().replace(t, drop);
  t = cue_round().replace(t, drop);
  return {t, cues};
}

Script without_cues(const Script& sc) {
  std::vector<Beat> kept;
  std::vector<std::string> skipped = sc.skipped;
  for (const Beat& beat : sc.beats) {
    auto [text, cues] = read_cues(beat.text);
    std::vector<double> pauses;
    for (const Match& m : PAUSE_RE().find_all(text)) pauses.push_back(marker_seconds(m));
    const auto visual = VISUAL_RE().find(text);
    if (cues.empty() && pauses.empty() && !visual) {
      kept.push_back(beat);
      continue;
    }
    std::string rest = PAUSE_RE().replace(text, " ");
    rest = VISUAL_RE().replace(rest, " ");
    rest = tidy_spaces(rest);
    for (const std::string& cue : cues) {
      if (std::find(skipped.begin(), skipped.end(), cue) == skipped.end()) skipped.push_back(cue);
    }
    static const Regex word(R"(\w)");
    const double longest = pauses.empty() ? 0.0 : *std::max_element(pauses.begin(), pauses.end());
    if (!word.search(rest)) {
      if (!kept.empty() && !pauses.empty()) kept.back().pause_after = std::max(kept.back().pause_after, longest);
      continue;
    }
    Beat b = beat;
    b.text = rest;
    if (!(beat.visual && !beat.visual->empty())) {
      std::string shot = visual ? base::strip(*visual->group(1)) : "";
      b.visual = shot.empty() ? std::nullopt : std::optional<std::string>(shot);
    }
    b.pause_after = std::max({beat.pause_after, longest, 0.0});
    b.est_seconds = est_seconds(rest, sc.wpm);
    kept.push_back(std::move(b));
  }
  Script out = sc;
  out.beats = std::move(kept);
  out.skipped = std::move(skipped);
  return out;
}

// ---- parsing --------------------------------------------------------------------------------------

std::string clean_inline(const std::string& s) {
  std::string t = md_link().replace(s, "$1");
  t = md_emph().replace(t, "$2");
  t = md_emph().replace(t, "$2");
  static const Regex blanks(R"([ \t]+)");
  return base::strip(blanks.replace(t, " "));
}

std::string tidy_spaces(const std::string& s) {
  return base::strip(space_before_punct_re().replace(spaces_re().replace(s, " "), "$1"));
}

std::vector<std::string> split_sentences(const std::string& text) {
  static const Regex trailing(R"re(["'”’)\]]+$)re");
  static const Regex last_word(R"(([A-Za-z]+)\.$)");
  static const Regex initials(R"(\b(?:[A-Z]\.){2,}$)");
  std::vector<std::string> out;
  std::size_t start = 0;
  for (const Match& m : end_re().find_all(text)) {
    const std::string candidate = text.substr(start, m.end(1) - start);
    const std::string bare = trailing.replace(candidate, "");
    const auto lw = last_word.find(bare);
    const std::string word = lw ? base::to_lower(*lw->group(1)) : "";
    const bool abbrev = std::find(kAbbrev.begin(), kAbbrev.end(), word) != kAbbrev.end();
    const bool initial = word.size() == 1 && m.group(1)->front() == '.';
    if (abbrev || initial || initials.search(candidate)) continue;
    std::string sentence = base::strip(candidate);
    if (!sentence.empty()) out.push_back(std::move(sentence));
    start = m.end();
  }
  std::string rest = base::strip(text.substr(std::min(start, text.size())));
  if (!rest.empty()) out.push_back(std::move(rest));
  return out;
}

std::vector<std::string> split_long(const std::string& sentence, int max_words) {
  const auto max_n = static_cast<std::size_t>(max_words);
  if (word_count(sentence) <= max_n) return {sentence};
  static const Regex clause_gap(R"((?<=[,;:—–])\s+)");
  std::vector<std::string> groups;
  std::string group;
  for (const std::string& clause : clause_gap.split(sentence)) {
    const std::string candidate = base::strip(group + " " + clause);
    if (!group.empty() && word_count(candidate) > max_n && word_count(group) >= static_cast<std::size_t>(CLAUSE_MIN)) {
      groups.push_back(group);
      group = clause;
    } else {
      group = candidate;
    }
  }
  if (!group.empty()) groups.push_back(group);
  std::vector<std::string> pieces;
  for (const std::string& g : groups) {
    const auto words = base::split_whitespace(g);
    if (words.size() <= max_n) {
      pieces.push_back(g);
      continue;
    }
    const std::size_t n = (words.size() + max_n - 1) / max_n;
    const std::size_t size = (words.size() + n - 1) / n;
    for (std::size_t i = 0; i < words.size(); i += size) {
      const std::vector<std::string> part(words.begin() + static_cast<std::ptrdiff_t>(i),
                                          words.begin() + static_cast<std::ptrdiff_t>(std::min(i + size, words.size())));
      pieces.push_back(base::join(part, " "));
    }
  }
  return pieces;
}

Script parse(const std::string& input, const ParseOptions& options) {
  auto [source, top] = detail::title_line(input);
  const std::string title = options.title.empty() ? top : options.title;
  auto [text, skipped] = read_cues(source);

  static const Regex paragraph_gap(R"(\n\s*\n)");
  static const Regex heading(R"(^#{1,6}\s+(.*)$)");
  static const Regex list_marker(R"(^\s*(?:[-*•]|\d+[.)])\s+)");

  std::string section;
  std::vector<Unit> units;
  std::optional<std::string> waiting;
  int para = 0;
  for (const std::string& block : paragraph_gap.split(base::replace_all(text, "\r\n", "\n"))) {
    ++para;
    for (const std::string& raw : base::split(block, "\n")) {
      std::string line = base::strip(raw);
      if (line.empty()) continue;
      if (const auto h = heading.match_at_start(line)) {
        section = clean_inline(*h->group(1));
        ++para;
        continue;
      }
      if (const auto v = VISUAL_RE().full(line)) {
        waiting = base::strip(*v->group(1));
        ++para;
        continue;
      }
      line = list_marker.replace(line, "", false);
      for (const std::string& sentence : split_sentences(line)) {
        const auto vis = VISUAL_RE().find(sentence);
        std::optional<std::string> visual = vis ? std::optional<std::string>(base::strip(*vis->group(1))) : waiting;
        waiting.reset();
        const auto pm = PAUSE_RE().find(sentence);
        double pause = pm ? marker_seconds(*pm) : 0.0;
        const auto bare = [](const std::string& s) { return PAUSE_RE().replace(VISUAL_RE().replace(s, ""), ""); };
        const std::string spoken = space_before_punct_re().replace(clean_inline(bare(sentence)), "$1");
        if (pm && !spoken.empty() && !units.empty() && base::strip(bare(sentence.substr(0, pm->start()))).empty()) {
          units.back().pause = std::max(units.back().pause, pause);
          pause = 0;
        }
        if (spoken.empty()) {
          if (pause > 0 && !units.empty()) units.back().pause = std::max(units.back().pause, pause);
          if (vis) waiting = visual;
          continue;
        }
        const auto pieces = split_long(spoken, options.max_words);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          units.push_back(Unit{pieces[i], section, i == 0 ? visual : std::nullopt,
                               i + 1 == pieces.size() ? pause : 0.0, para});
        }
      }
    }
  }

  Script sc;
  sc.title = title;
  sc.source = source;
  sc.wpm = options.wpm;
  sc.skipped = skipped;
  std::map<std::string, int> seen;
  std::vector<const Unit*> cur;
  const auto flush = [&] {
    if (cur.empty()) return;
    std::vector<std::string> texts;
    for (const Unit* u : cur) texts.push_back(u->text);
    Beat b;
    b.text = base::join(texts, " ");
    b.id = detail::beat_id(b.text, seen);
    b.section = cur.front()->section;
    for (const Unit* u : cur) {
      if (u->visual && !u->visual->empty()) {
        b.visual = u->visual;
        break;
      }
    }
    b.pause_after = cur.back()->pause;
    b.est_seconds = est_seconds(b.text, options.wpm);
    sc.beats.push_back(std::move(b));
    cur.clear();
  };
  for (const Unit& u : units) {
    std::size_t n_cur = 0;
    for (const Unit* c : cur) n_cur += word_count(c->text);
    const std::size_t n_u = word_count(u.text);
    const bool boundary = !cur.empty() && (u.paragraph != cur.back()->paragraph || u.section != cur.back()->section ||
                                           u.visual.has_value() || cur.back()->pause > 0);
    const bool full = !cur.empty() && n_cur >= static_cast<std::size_t>(options.min_words) &&
                      n_cur + n_u > static_cast<std::size_t>(options.max_words);
    if (boundary || full) flush();
    cur.push_back(&u);
  }
  flush();
  return sc;
}

}  // namespace kestrio::durvex::script
