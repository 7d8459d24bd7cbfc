#include "durvex/voice_check.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/errors.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "durvex/brain.hpp"
#include "durvex/writer.hpp"

namespace kestrio::base {

using durvex::voice_check::VoiceLine;
using durvex::voice_check::VoiceRead;

template <>
const RecordSpec<VoiceLine>& record_spec<VoiceLine>() {
  static const auto spec =
      RecordSpec<VoiceLine>("VoiceLine")
          .ignore_unknown()
          .field("beat_id", &VoiceLine::beat_id, Rule().required())
          .field("issue", &VoiceLine::issue,
                 Rule().required().describe("What sounds unlike the channel, in one short sentence"))
          .field("fix", &VoiceLine::fix,
                 Rule().schema_default("").describe("How to make it sound like the channel, in one short sentence"));
  return spec;
}
template <>
const RecordSpec<VoiceRead>& record_spec<VoiceRead>() {
  static const auto spec =
      RecordSpec<VoiceRead>("VoiceRead")
          .ignore_unknown()
          .field("score", &VoiceRead::score,
                 Rule().required().describe("1-10: how much the whole script sounds like this channel"))
          .field("summary", &VoiceRead::summary,
                 Rule().required().describe("Two sentences: what already sounds like the channel, and what doesn't"))
          .field("lines", &VoiceRead::lines,
                 Rule().schema_default(Json::array()).describe("Up to 8 lines that sound least like it"));
  return spec;
}

}  // namespace kestrio::base

namespace kestrio::durvex::voice_check {

using script::Beat;
using script::Script;

namespace {

constexpr const char* SYSTEM = "You are an editor who knows exactly how one YouTube channel's narration sounds.";
constexpr const char* ASK =
    "How much does this script sound like the channel? Judge the voice, tone, the opening against how the channel "
    "opens, the structure and the rhythm, not the facts or the topic. Flag only lines that clearly sound unlike the "
    "channel (up to 8; none is fine), with a fix in the channel's voice. A fix changes how a line is said, never what "
    "it claims: no new facts, numbers, list positions, teasers or promises, and never a line taken from the channel's "
    "other videos.";
constexpr std::size_t MAX_FLAGS = 8;

// Everything that is not a word character, the straight apostrophe or the space.
const base::Regex& NOT_WORDS() {
  static const base::Regex re("[^\\w' ]+");
  return re;
}

std::string searchable(const std::string& text) { return NOT_WORDS().replace(base::to_lower(text), " "); }

// How many of the channel's signature phrases of two words or more the script uses, each once.
long long phrases_used(const std::string& text, const std::vector<std::string>& phrases) {
  const std::string hay = " " + searchable(text) + " ";
  long long used = 0;
  for (const std::string& phrase : phrases) {
    const std::string end = base::rstrip(phrase);
    if (end.ends_with("\u2026") || end.ends_with("...")) continue;
    const std::string p = base::strip(searchable(phrase));
    if (base::split_whitespace(p).size() < 2) continue;
    if (hay.find(" " + p + " ") != std::string::npos) ++used;
  }
  return used;
}

// A metric value as the model is told it: numbers in their shortest form, text as it is.
std::string shown(const Json& v) { return v.is_string() ? v.get<std::string>() : base::json_text(v); }

bool is_style(const Json& flag) { return flag.is_object() && flag.value("type", Json(nullptr)) == "style"; }

}  // namespace

std::vector<std::string> sentences(const std::string& text) {
  static const base::Regex at("(?<=[.?!])\\s+");
  std::vector<std::string> out;
  for (std::string& piece : at.split(text)) {
    if (!base::strip(piece).empty()) out.push_back(std::move(piece));
  }
  return out;
}

std::vector<Json> metrics(const std::string& channel, const Script& sc) {
  static const base::Regex you("\\byou(r|'re|'ll)?\\b", base::RegexFlags{.case_insensitive = true});
  const Json ours_profile = brain::writing_profile(brain::load(channel));
  const Json theirs = ours_profile.value("script", Json::object());
  std::vector<std::string> texts;
  for (const Beat& b : sc.beats) texts.push_back(b.text);
  const std::string text = base::join(texts, " ");
  const double minutes = std::max(sc.runtime() / 60, 0.25);
  const std::size_t n_sentences = sentences(text).size();
  const std::size_t words = base::split_whitespace(text).size();

  std::vector<Json> rows;
  const auto row = [&](const char* key, const char* label, double ours, double lo = 0.7, double hi = 1.4, double floor = 0) {
    const auto it = theirs.find(key);
    if (it == theirs.end() || it->is_null()) return;
    const double t = it->get<double>();
    const bool ok = std::abs(ours - t) <= floor || (t > 0 && ours / t >= lo && ours / t <= hi);
    rows.push_back(Json{{"key", key}, {"label", label}, {"channel", *it}, {"script", ours}, {"ok", ok}});
  };
  row("sentence_words", "Words per sentence",
      base::round_half_even(static_cast<double>(words) / static_cast<double>(std::max<std::size_t>(n_sentences, 1)), 1));
  row("questions_per_min", "Questions a minute",
      base::round_half_even(static_cast<double>(std::count(text.begin(), text.end(), '?')) / minutes, 2), 0.5, 2.0, 0.5);
  row("you_per_min", "\u201cYou\u201d a minute",
      base::round_half_even(static_cast<double>(you.find_all(text).size()) / minutes, 2), 0.5, 2.0, 1.0);

  std::vector<std::string> phrases;
  const Json listed = brain::guidelines(channel).value("phrases", Json::array());
  if (listed.is_array()) {
    for (const Json& p : listed) {
      if (p.is_string()) phrases.push_back(p.get<std::string>());
    }
  }
  if (!phrases.empty()) {
    const long long used = phrases_used(text, phrases);
    const long long most = std::max<long long>(3, static_cast<long long>(words / 350));
    rows.push_back(Json{{"key", "phrases"},
                        {"label", "Signature phrases used"},
                        {"channel", "1\u2013" + std::to_string(most)},
                        {"script", used},
                        {"ok", used >= 1 && used <= most}});
  }
  return rows;
}

std::optional<Json> check(const std::string& channel, Script& sc, const llm::LLM& llm) {
  const auto style = brain::writing_style(channel);
  if (!style || sc.beats.empty()) return std::nullopt;
  const std::vector<Json> rows = metrics(channel, sc);
  std::vector<std::string> lines, off;
  for (const Beat& b : sc.beats) lines.push_back("[" + b.id + "] " + b.text);
  for (const Json& r : rows) {
    if (!r["ok"].get<bool>()) {
      off.push_back(r["label"].get<std::string>() + ": script " + shown(r["script"]) + ", channel " + shown(r["channel"]));
    }
  }
  const std::string prompt = style->as_prompt() + "\n\nNumbers where the script differs from the channel: " +
                             (off.empty() ? std::string("none") : base::join(off, "; ")) +
                             ".\n\nSCRIPT (each line starts with its id):\n" + base::join(lines, "\n") + "\n\n" + ASK;
  llm::JsonAsk ask;
  ask.max_tokens = 2500;
  const VoiceRead read = llm.json<VoiceRead>(SYSTEM, prompt, ask);

  std::set<std::string> ids;
  for (const Beat& b : sc.beats) ids.insert(b.id);
  std::vector<Json> flags;
  for (const Json& f : sc.flags) {
    if (!is_style(f)) flags.push_back(f);
  }
  std::size_t flagged = 0;
  for (const VoiceLine& line : read.lines) {
    if (flagged == MAX_FLAGS) break;
    if (!ids.count(line.beat_id)) continue;
    flags.push_back(Json{{"beat_id", line.beat_id},
                         {"claim", base::cut_code_points(line.issue, 300)},
                         {"verdict", VERDICT},
                         {"note", base::cut_code_points(line.fix, 300)},
                         {"source_ids", Json::array()},
                         {"type", "style"}});
    ++flagged;
  }
  sc.flags = std::move(flags);
  Json result = {{"score", std::max(1, std::min(10, read.score))},
                 {"summary", base::cut_code_points(read.summary, 600)},
                 {"metrics", rows},
                 {"flagged", flagged},
                 {"checked", base::unix_now()},
                 {"channel", channel}};
  sc.voice = result;
  return result;
}

int fix(const std::string& channel, Script& sc, const llm::LLM& llm, const std::optional<std::vector<std::string>>& beat_ids,
        const base::LogFn& log) {
  const auto style = brain::writing_style(channel);
  std::vector<Json> todo;
  for (const Json& f : sc.flags) {
    if (!is_style(f)) continue;
    const Json id = f.value("beat_id", Json(nullptr));
    if (beat_ids && (!id.is_string() || std::find(beat_ids->begin(), beat_ids->end(), id.get<std::string>()) == beat_ids->end())) {
      continue;
    }
    todo.push_back(f);
  }
  int fixed = 0;
  for (const Json& f : todo) {
    const Json id = f.value("beat_id", Json(nullptr));
    if (!id.is_string()) continue;
    const auto beat = std::find_if(sc.beats.begin(), sc.beats.end(), [&](const Beat& b) { return b.id == id.get<std::string>(); });
    if (beat == sc.beats.end()) continue;
    const long long words = static_cast<long long>(base::split_whitespace(beat->text).size());
    const long long cap = std::max(words + 8, static_cast<long long>(base::round_half_even(1.3 * static_cast<double>(words))));
    const Json note = f.value("note", Json(""));
    const std::string instruction =
        "Rewrite this passage so it sounds like the channel. The problem: " + shown(f.value("claim", Json(""))) +
        " Suggested fix: " + (note.is_null() ? std::string() : shown(note)) +
        "\nRules: change only how it is said. Keep every fact and number it has, and add none: no new facts, figures, "
        "prices, dates, list positions ('number three'), teasers or promises about later in the video. Don't repeat "
        "what BEFORE or AFTER already say. Don't reuse sentences from the channel's other videos. About " +
        std::to_string(words) + " words (at most " + std::to_string(cap) + ").";
    try {
      writer::regenerate(sc, {id.get<std::string>()}, llm, "custom", instruction, style);
      ++fixed;
    } catch (const base::ValueError& e) {
      if (log) log(std::string("Couldn't rewrite a line: ") + e.what());
    }
  }
  return fixed;
}

}  // namespace kestrio::durvex::voice_check
