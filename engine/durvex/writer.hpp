#pragma once
// The script writer's shared base: the script lock. Approving (locking) the script is what lets a
// build start; a locked script refuses changes until it is unlocked. The writing operations that
// work with the customer's language model build on this module.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "base/record.hpp"
#include "durvex/llm.hpp"
#include "durvex/script.hpp"
#include "durvex/styles.hpp"

namespace kestrio::durvex::writer {

using Json = base::Json;

// A change to an approved script. An expected failure: a request is answered 400 with the
// sentence, a job fails with it and gets no report number.
class ScriptLocked : public base::RuntimeError {
 public:
  using base::RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "ScriptLocked"; }
  bool expected() const noexcept override { return true; }
};

// ScriptLocked "The script is locked for building. Unlock it to make changes." for a locked script.
void require_unlocked(const script::Script& sc);
// Approves the script for building; ValueError "The script has no narration." without beats.
script::Script& lock(script::Script& sc);
// Takes the approval back.
script::Script& unlock(script::Script& sc);

// ---- Answer records ------------------------------------------------------------------------------

struct GenParagraph {
  std::string text;
  std::vector<std::string> citations;
};
struct GenSection {
  std::string heading;
  std::vector<GenParagraph> paragraphs;
};
struct GenScript {
  std::string title;
  std::vector<GenSection> sections;
};
struct Angle {
  std::string title;
  std::string angle;
  std::string hook;
  std::string why_different;
  std::vector<std::string> story;
  std::vector<std::string> research;
  bool supported = false;
};
struct AngleSet {
  std::vector<Angle> angles;
};
struct Improved {
  std::string text;
  std::vector<std::string> changes;
};
struct Rewritten {
  std::string text;
};
struct Claim {
  std::string beat_id;
  std::string claim;
  std::string verdict;
  std::vector<std::string> source_ids;
  std::string note;
};
struct Claims {
  std::vector<Claim> claims;
};

// ---- Research ------------------------------------------------------------------------------------

// One research source a script rests on; beats cite it by id ("S1", "S2", ...).
struct Source {
  std::string id;
  std::string title;
  std::string url;
  std::string text;
  std::string provider;
};

// What the writer and its jobs take from topic research. The research module installs it; until
// then there are no sources, topics get no brief, and a script is written from the model's own
// well-established knowledge.
struct Research {
  // The sources as one prompt text within a character budget.
  std::function<std::string(const std::vector<Source>& sources, long long budget_chars)> as_prompt;
  // What a typed topic asks: its subject and the brief a script on it must be mostly about ("" when
  // nothing in particular).
  std::function<std::pair<std::string, std::string>(const std::string& topic)> read_topic;
  // Sources found for a topic, the customer's links and extra queries.
  std::function<std::vector<Source>(const std::string& topic, const std::vector<std::string>& urls,
                                    const std::vector<std::string>& queries, const base::LogFn& log, bool links_only)>
      gather;
};
void set_research(Research research);
const Research& research();

// ---- Texts and numbers shared by the operations --------------------------------------------------

extern const char* const SYSTEM;
extern const char* const STAY_ON_TOPIC;
extern const char* const NO_PADDING;
extern const char* const KNOWLEDGE_NOTE;
// A requested length of at most this many minutes is a vertical short.
inline constexpr double SHORT_MINUTES = 1.5;
const std::vector<std::string>& SHORT_RULES();
// The fixed instruction of each named rewrite mode ("custom" has none).
const std::vector<std::pair<std::string, std::string>>& MODES();

// ---- Operations ----------------------------------------------------------------------------------

struct GenerateOptions {
  double minutes = 8.0;
  std::string tone;
  std::string audience;
  std::optional<styles::Style> style;
  std::optional<std::vector<Source>> sources;
  double wpm = script::WPM;
  std::optional<Angle> angle;
  std::string avoid;
  base::LogFn log;
  std::optional<std::vector<std::string>> points;
  std::string structure;
  std::string hook;
};
// A cited script of about `minutes` from the topic: one draft, at most two length corrections,
// banned phrases repaired, parsed into beats that cite their paragraph's sources.
script::Script generate(const std::string& topic, const llm::LLM& llm, const GenerateOptions& o = {});

struct AngleOptions {
  std::optional<std::vector<Source>> sources;
  std::string avoid;
  std::string tone;
  std::string audience;
  int n = 5;
  std::optional<std::vector<std::string>> points;
  std::string structure;
  std::string hook;
};
// Up to `n` distinct ways into the topic, in the model's order.
std::vector<Angle> angles(const std::string& topic, const llm::LLM& llm, const AngleOptions& o = {});

// One row of a sentence-level side-by-side diff.
struct DiffRow {
  std::string op;  // "equal", "replace", "insert" or "delete"
  std::string before;
  std::string after;
};
struct Improvement {
  script::Script script;
  std::vector<std::string> changes;
  std::vector<DiffRow> diff;
};
// The draft improved by the model, parsed, with the model's changes and the diff against the draft.
Improvement improve(const std::string& draft, const llm::LLM& llm, const std::optional<styles::Style>& style = std::nullopt,
                    std::optional<long long> target_words = std::nullopt, double wpm = script::WPM);
// The sentence-level difference of two texts (paragraph breaks alone are no change).
std::vector<DiffRow> side_by_side(const std::string& before, const std::string& after);
Json diff_json(const std::vector<DiffRow>& diff);

// Replaces the run of adjacent beats named by `beat_ids` with the model's new narration, in place.
script::Script& regenerate(script::Script& sc, const std::vector<std::string>& beat_ids, const llm::LLM& llm,
                           const std::string& mode = "rewrite", const std::string& instruction = "",
                           const std::optional<styles::Style>& style = std::nullopt);

// Judges every checkable claim of the script (against the sources, or the model's own knowledge
// when there are none) and stores the findings as the script's "fact" flags; returns them.
std::vector<Json> fact_check(script::Script& sc, const llm::LLM& llm,
                             const std::optional<std::vector<Source>>& sources = std::nullopt, int batch = 30,
                             const base::LogFn& log = nullptr);

namespace detail {
std::string fix_banned(const std::string& text, const std::optional<styles::Style>& style, const llm::LLM& llm);
std::string topic_brief(const std::string& topic);
std::vector<std::string> wishes(const std::optional<std::vector<std::string>>& points, const std::string& structure = "",
                                const std::string& hook = "");
std::string render_gen(const GenScript& g);
long long gen_words(const GenScript& g);
void attach_citations(script::Script& sc, const GenScript& g, const std::set<std::string>& valid);
std::vector<Json> fact_check_from_knowledge(script::Script& sc, const llm::LLM& llm, int batch, const base::LogFn& log);
std::vector<Source> sources_of(const script::Script& sc);
}  // namespace detail

}  // namespace kestrio::durvex::writer

namespace kestrio::base {
#define KESTRIO_WRITER_RECORD(T) \
  template <>                    \
  const RecordSpec<durvex::writer::T>& record_spec<durvex::writer::T>();
KESTRIO_WRITER_RECORD(GenParagraph)
KESTRIO_WRITER_RECORD(GenSection)
KESTRIO_WRITER_RECORD(GenScript)
KESTRIO_WRITER_RECORD(Angle)
KESTRIO_WRITER_RECORD(AngleSet)
KESTRIO_WRITER_RECORD(Improved)
KESTRIO_WRITER_RECORD(Rewritten)
KESTRIO_WRITER_RECORD(Claim)
KESTRIO_WRITER_RECORD(Claims)
KESTRIO_WRITER_RECORD(Source)
#undef KESTRIO_WRITER_RECORD
}  // namespace kestrio::base
