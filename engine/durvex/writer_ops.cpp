// The writing operations: generation, angles, draft improvement with its diff, passage rewrite,
// banned-phrase repair and fact check. Each asks the customer's model only through LLM::json with
// one of the answer records, and catches nothing: a failing model call reaches the caller, and an
// operation that failed has changed nothing.
#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "base/json_text.hpp"
#include "base/regex.hpp"
#include "base/seqmatch.hpp"
#include "base/text.hpp"
#include "durvex/hooks.hpp"
#include "durvex/writer.hpp"

namespace kestrio::durvex::writer {

using script::Beat;
using script::Script;
using styles::Style;

const char* const SYSTEM =
    "You write narration for faceless YouTube videos: voiceover over B-roll. Write for the ear: short, clear "
    "sentences, concrete details, natural rhythm, no headings read aloud, no stage directions, no emojis, no \"in this "
    "video\", no \"let's dive in\", no filler. Numbers and names must be easy to say. Never invent facts, quotes, dates "
    "or statistics.";

const char* const STAY_ON_TOPIC =
    "Stay on the topic exactly as the customer typed it: a how-to stays a how-to, a question gets answered. Ignore any "
    "source that only shares words with the topic (a song, film, book, band or product named after it); never build "
    "the video or its title around one. If the topic is a title that makes a promise (an experiment, a test, a "
    "challenge, a reveal, \"I did X to find Y\"), the video must deliver that promise: show the test and its result. "
    "An angle may narrow the focus but never swaps the premise for a different one (a title about installing Linux to "
    "see what Windows hides can't become a reading of Microsoft's documentation). When the promise needs something "
    "only the customer could have done (their own test, capture or trip), deliver it from what others actually did "
    "and found, named, and never invent a first-person result.";

const char* const NO_PADDING =
    "Never pad to reach the length. No general background about the wider category (storms in general for a video "
    "about one storm), no restating what was said, no 'zoom out' or 'step back' passages, no statistics about other "
    "times or places. If the sources hold less than the target length of real story on THIS topic, write less.";

const char* const KNOWLEDGE_NOTE = "AI knowledge, no source";

const std::vector<std::string>& SHORT_RULES() {
  static const std::vector<std::string> rules = {
      "This is a vertical short (YouTube Shorts, Reels, TikTok). The first sentence is the hook and lands in the first "
      "1-2 seconds: under 10 words, a surprising claim, a question or a bold promise. No greeting, no 'in this video'.",
      "One idea only, delivered fast: short sentences, no background detours, something new every sentence.",
      "End with a loop back to the hook or a one-line call to action (follow, comment, try it), not a summary.",
      "No section headings. Three to six short paragraphs.",
  };
  return rules;
}

const std::vector<std::pair<std::string, std::string>>& MODES() {
  static const std::vector<std::pair<std::string, std::string>> modes = {
      {"rewrite", "Rewrite this passage so it reads better aloud. Keep the facts and roughly the same length."},
      {"shorten", "Shorten this passage by about 40% without losing the key facts."},
      {"expand", "Expand this passage by about 50% with concrete, accurate detail."},
  };
  return modes;
}

namespace {

Research& installed() {
  static Research r;
  return r;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string sources_prompt(const std::vector<Source>& sources, long long budget) {
  const auto& as_prompt = research().as_prompt;
  if (!as_prompt) throw base::RuntimeError("Research sources can't be read on this installation.");
  return as_prompt(sources, budget);
}

void say(const base::LogFn& log, const std::string& line) {
  if (log) log(line);
}

llm::JsonAsk budget(long long max_tokens) {
  llm::JsonAsk ask;
  ask.max_tokens = max_tokens;
  return ask;
}

// Compact JSON with the characters written as they are: the draft shown back to the model.
std::string compact(const GenScript& g) {
  base::JsonStyle style;
  style.ascii = false;
  style.tight = true;
  return base::json_text(base::write_record(g), style);
}

std::vector<std::string> points_or_none(const std::optional<std::vector<std::string>>& points) {
  return points ? *points : std::vector<std::string>{};
}

}  // namespace

void set_research(Research r) { installed() = std::move(r); }
const Research& research() { return installed(); }

namespace detail {

std::string fix_banned(const std::string& text, const std::optional<Style>& style, const llm::LLM& llm) {
  const std::vector<std::string> hits = styles::banned_hits(text, style);
  if (hits.empty()) return text;
  std::vector<std::string> quoted;
  for (const std::string& h : hits) quoted.push_back("\"" + h + "\"");
  const std::string prompt = "Rewrite this script so it contains none of these phrases: " + join(quoted, "; ") +
                             ". Change only the sentences that contain them; keep everything else word for word, "
                             "including '# ' headings and [VISUAL: ...] notes.\n\n" +
                             text;
  return llm.json<Rewritten>(SYSTEM, prompt, budget(16000)).text;
}

std::string topic_brief(const std::string& topic) {
  const auto& read = research().read_topic;
  if (!read) return "";
  const auto [subject, brief] = read(topic);
  if (brief.empty()) return "";
  return "The topic asks about " + subject + ": " + brief +
         ". Answer that. At least three quarters of the script must be about it; background (why it was needed, "
         "where, who decided) gets a sentence or two at most. Prefer the sources' concrete specifics on it (names, "
         "numbers, methods, steps) over general history.";
}

std::vector<std::string> wishes(const std::optional<std::vector<std::string>>& points, const std::string& structure,
                                const std::string&) {
  std::vector<std::string> out;
  if (points && !points->empty()) {
    std::vector<std::string> lines;
    for (const std::string& p : *points) lines.push_back("- " + p);
    out.push_back(
        "The customer's key points. The video must cover every one of them, in this order unless the story clearly "
        "reads better another way, and stay within what they describe. Use the sources for the facts behind each "
        "point; if no source backs a point, cover it only in general terms and never invent specifics:\n" +
        join(lines, "\n"));
  }
  if (!structure.empty()) out.push_back("Script style: " + structure);
  return out;
}

std::string render_gen(const GenScript& g) {
  std::vector<std::string> sections;
  for (const GenSection& s : g.sections) {
    std::vector<std::string> paragraphs;
    for (const GenParagraph& p : s.paragraphs) paragraphs.push_back(base::strip(p.text));
    sections.push_back("# " + s.heading + "\n\n" + join(paragraphs, "\n\n"));
  }
  return join(sections, "\n\n");
}

long long gen_words(const GenScript& g) {
  static const base::Regex blanks(R"(\s+)");
  long long n = 0;
  for (const GenSection& s : g.sections) {
    for (const GenParagraph& p : s.paragraphs) {
      const std::string spoken = base::strip(script::VISUAL_RE().replace(p.text, ""));
      if (spoken.empty()) continue;
      n += static_cast<long long>(blanks.split(spoken).size());
    }
  }
  return n;
}

namespace {
std::string normalised(const std::string& text) {
  static const base::Regex non_word(R"(\W+)");
  return base::strip(base::to_lower(non_word.replace(text, " ")));
}
}  // namespace

void attach_citations(Script& sc, const GenScript& g, const std::set<std::string>& valid) {
  std::vector<std::pair<std::string, std::vector<std::string>>> paragraphs;
  for (const GenSection& s : g.sections) {
    for (const GenParagraph& p : s.paragraphs) {
      std::vector<std::string> ids;
      for (const std::string& id : p.citations) {
        if (valid.count(id)) ids.push_back(id);
      }
      paragraphs.emplace_back(normalised(script::clean_inline(script::VISUAL_RE().replace(p.text, ""))), std::move(ids));
    }
  }
  for (Beat& b : sc.beats) {
    const std::string text = normalised(b.text);
    b.citations.clear();
    if (text.empty()) continue;
    for (const auto& [comparable, ids] : paragraphs) {
      if (comparable.find(text) != std::string::npos) {
        b.citations = ids;
        break;
      }
    }
  }
}

std::vector<Source> sources_of(const Script& sc) {
  std::vector<Source> out;
  for (const Json& entry : sc.sources) out.push_back(base::read_record<Source>(entry, "sources"));
  return out;
}

}  // namespace detail

// ---- generation and angles ------------------------------------------------------------------------

Script generate(const std::string& topic, const llm::LLM& llm, const GenerateOptions& o) {
  const long long target = static_cast<long long>(o.minutes * o.wpm);
  const std::vector<Source> sources = o.sources ? *o.sources : std::vector<Source>{};
  std::set<std::string> valid;
  for (const Source& s : sources) valid.insert(s.id);
  const bool is_short = o.minutes <= SHORT_MINUTES;

  std::vector<std::string> pieces = {"Topic: " + topic, STAY_ON_TOPIC};
  const std::string length = is_short ? fmt::format("{} seconds", static_cast<long long>(base::round_half_even(o.minutes * 60)))
                                      : fmt::format("{:g} minutes", o.minutes);
  pieces.push_back(fmt::format("Target length: {} spoken words (about {}). Stay within 10% of it.", target, length));
  if (std::string brief = detail::topic_brief(topic); !brief.empty()) pieces.push_back(std::move(brief));
  if (is_short) {
    for (const std::string& rule : SHORT_RULES()) pieces.push_back(rule);
  } else {
    pieces.push_back(
        "Open with a hook in the first two sentences, then deliver on it. End with a satisfying payoff, not a summary "
        "of what was said.");
    pieces.push_back("Organize into sections with short headings (headings are for the editor; they are not read aloud).");
  }
  if (!is_short || !o.hook.empty()) pieces.push_back(hooks::brief(o.hook, is_short));
  if (o.angle) {
    std::string piece = "Tell it from this angle: " + o.angle->angle + "\nWorking title: " + o.angle->title +
                        "\nOpen with (adapt freely, keep the idea): " + o.angle->hook + "\nStory beats:";
    for (const std::string& beat : o.angle->story) piece += "\n- " + beat;
    piece += "\nStay on this angle; bring in general background only where the angle needs it.";
    pieces.push_back(std::move(piece));
  }
  if (!o.avoid.empty()) pieces.push_back(o.avoid);
  if (!o.tone.empty()) pieces.push_back("Tone: " + o.tone);
  if (!o.audience.empty()) pieces.push_back("Audience: " + o.audience);
  if (o.style) pieces.push_back(o.style->as_prompt());
  for (std::string& wish : detail::wishes(o.points, o.structure, o.hook)) pieces.push_back(std::move(wish));
  if (!sources.empty()) {
    pieces.push_back(NO_PADDING);
    pieces.push_back(
        "Use ONLY facts supported by the sources below and cite their ids on each paragraph. If the sources don't "
        "support a claim, leave it out.\n\n" +
        sources_prompt(sources, 60000));
  } else {
    pieces.push_back(
        "No research sources were provided: stick to well-established facts and avoid precise figures you can't be "
        "sure of. Leave citations empty.");
  }
  const std::string prompt = join(pieces, "\n\n");

  GenScript draft = llm.json<GenScript>(SYSTEM, prompt, budget(16000));
  for (int pass = 0; pass < 2; ++pass) {
    const long long n = detail::gen_words(draft);
    if (std::abs(static_cast<double>(n - target)) <= 0.12 * static_cast<double>(target)) break;
    say(o.log, fmt::format("Draft is {} words; adjusting toward {}.", n, target));
    std::string instruction = "Tighten it";
    if (n < target) {
      instruction = sources.empty() ? "Expand it with more concrete detail"
                                    : "Expand it with more concrete detail FROM THE SOURCES (names, numbers, scenes, "
                                      "what happened next). If the sources hold nothing more on the topic, return it "
                                      "at the length it is: a shorter true script beats a padded one";
    }
    const std::string request = prompt + fmt::format("\n\nHere is a draft that is {} words; it should be about {} words. ", n, target) +
                                instruction + " while keeping the structure, facts and citations.\n\nDRAFT:\n" + compact(draft);
    GenScript corrected = llm.json<GenScript>(SYSTEM, request, budget(16000));
    if (n < target && !sources.empty() &&
        static_cast<double>(detail::gen_words(corrected)) <= 1.05 * static_cast<double>(n)) {
      break;  // the sources hold nothing more: keep the shorter true draft
    }
    draft = std::move(corrected);
  }

  const std::string text = detail::fix_banned(detail::render_gen(draft), o.style, llm);
  script::ParseOptions parse_options;
  parse_options.title = draft.title;
  parse_options.wpm = o.wpm;
  Script sc = script::parse(text, parse_options);
  sc.style_id = o.style ? std::optional<std::string>(o.style->id) : std::nullopt;
  sc.sources.clear();
  for (const Source& s : sources) sc.sources.push_back(base::write_record(s));
  detail::attach_citations(sc, draft, valid);
  return sc;
}

std::vector<Angle> angles(const std::string& topic, const llm::LLM& llm, const AngleOptions& o) {
  std::vector<std::string> pieces = {
      "Topic: " + topic,
      "Propose " + std::to_string(o.n) +
          " genuinely different angles for a narrated YouTube video on this topic. Different means a different central "
          "question, structure and payoff, not the same story reworded. Mix kinds: a person's story, a single moment "
          "in detail, a mystery or misconception, a cause-and-effect chain, a comparison, a 'what happened next'. Skip "
          "the generic overview everyone has made.",
      "Every angle must be answerable with facts. Prefer angles the sources support; mark supported=false when it "
      "needs more research, and give the research queries that would settle it.",
      "Hooks: concrete and specific (a number, a scene, a contradiction), no questions like 'Have you ever wondered', "
      "no 'In this video'. Give the angles different hook types where the topic allows.",
      STAY_ON_TOPIC,
  };
  if (std::string brief = detail::topic_brief(topic); !brief.empty()) pieces.push_back(std::move(brief));
  if (!o.tone.empty()) pieces.push_back("Tone: " + o.tone);
  if (!o.audience.empty()) pieces.push_back("Audience: " + o.audience);
  if (!o.avoid.empty()) pieces.push_back(o.avoid);
  for (std::string& wish : detail::wishes(o.points, o.structure, o.hook)) pieces.push_back(std::move(wish));
  pieces.push_back(hooks::brief(o.hook, true));
  if (!points_or_none(o.points).empty()) {
    pieces.push_back("Every angle must keep all of the customer's key points; angles differ in how they tell them.");
  }
  if (o.sources && !o.sources->empty()) pieces.push_back("Sources:\n\n" + sources_prompt(*o.sources, 40000));
  AngleSet answer = llm.json<AngleSet>(SYSTEM, join(pieces, "\n\n"), budget(6000));
  if (o.n >= 0 && answer.angles.size() > static_cast<std::size_t>(o.n)) answer.angles.resize(static_cast<std::size_t>(o.n));
  return answer.angles;
}

// ---- improvement and the diff ---------------------------------------------------------------------

namespace {
std::vector<std::string> sentences_of(const std::string& text) {
  static const base::Regex breaks(R"(\n\s*\n)");
  std::vector<std::string> out;
  for (const std::string& paragraph : breaks.split(text)) {
    for (std::string& s : script::split_sentences(base::strip(paragraph))) out.push_back(std::move(s));
  }
  return out;
}

std::string joined(const std::vector<std::string>& list, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += " ";
    out += list[i];
  }
  return out;
}
}  // namespace

std::vector<DiffRow> side_by_side(const std::string& before, const std::string& after) {
  const std::vector<std::string> a = sentences_of(before);
  const std::vector<std::string> b = sentences_of(after);
  base::SequenceMatcher matcher(a, b, false);
  std::vector<DiffRow> rows;
  std::size_t i = 0, j = 0;
  for (const base::MatchingBlock& block : matcher.get_matching_blocks()) {
    if (i < block.a && j < block.b) {
      rows.push_back({"replace", joined(a, i, block.a), joined(b, j, block.b)});
    } else if (i < block.a) {
      rows.push_back({"delete", joined(a, i, block.a), ""});
    } else if (j < block.b) {
      rows.push_back({"insert", "", joined(b, j, block.b)});
    }
    if (block.size) rows.push_back({"equal", joined(a, block.a, block.a + block.size), joined(b, block.b, block.b + block.size)});
    i = block.a + block.size;
    j = block.b + block.size;
  }
  return rows;
}

Json diff_json(const std::vector<DiffRow>& diff) {
  Json out = Json::array();
  for (const DiffRow& row : diff) out.push_back(Json{{"op", row.op}, {"before", row.before}, {"after", row.after}});
  return out;
}

Improvement improve(const std::string& draft, const llm::LLM& llm, const std::optional<Style>& style,
                    std::optional<long long> target_words, double wpm) {
  std::vector<std::string> pieces = {
      "Improve this draft narration script. Keep the author's facts, voice and intent. Add a stronger hook if it lacks "
      "one, fix pacing, cut filler, make it sound natural when read aloud. If it is an outline, write it out as full "
      "narration.",
      "Keep any [VISUAL: ...] notes the author wrote, attached to the same sentences.",
  };
  if (target_words && *target_words != 0) pieces.push_back("Target length: about " + std::to_string(*target_words) + " words.");
  if (style) pieces.push_back(style->as_prompt());
  const std::string prompt = join(pieces, "\n\n") + "\n\nDRAFT:\n" + draft;
  Improved answer = llm.json<Improved>(SYSTEM, prompt, budget(16000));
  const std::string text = detail::fix_banned(answer.text, style, llm);
  script::ParseOptions parse_options;
  parse_options.wpm = wpm;
  return Improvement{script::parse(text, parse_options), std::move(answer.changes), side_by_side(draft, text)};
}

// ---- passage rewrite ------------------------------------------------------------------------------

Script& regenerate(Script& sc, const std::vector<std::string>& beat_ids, const llm::LLM& llm, const std::string& mode,
                   const std::string& instruction, const std::optional<Style>& style) {
  require_unlocked(sc);
  const std::set<std::string> chosen(beat_ids.begin(), beat_ids.end());
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < sc.beats.size(); ++i) {
    if (chosen.count(sc.beats[i].id)) at.push_back(i);
  }
  if (at.empty()) throw base::ValueError("Select at least one beat.");
  for (std::size_t k = 1; k < at.size(); ++k) {
    if (at[k] != at[k - 1] + 1) throw base::ValueError("Select beats that are next to each other.");
  }
  const std::size_t first = at.front(), last = at.back();
  std::vector<std::string> before, passage, after;
  for (std::size_t i = first >= 2 ? first - 2 : 0; i < first; ++i) before.push_back(sc.beats[i].text);
  for (std::size_t i = first; i <= last; ++i) passage.push_back(sc.beats[i].text);
  for (std::size_t i = last + 1; i < sc.beats.size() && i <= last + 2; ++i) after.push_back(sc.beats[i].text);

  std::string ask;
  for (const auto& [name, text] : MODES()) {
    if (name == mode) ask = text;
  }
  if (ask.empty()) ask = !instruction.empty() ? instruction : MODES().front().second;
  std::string prompt = ask + "\nReturn only the replacement narration for the PASSAGE; it must flow from BEFORE into AFTER.\n\nBEFORE: " +
                       join(before, " ") + "\n\nPASSAGE: " + join(passage, " ") + "\n\nAFTER: " + join(after, " ");
  if (style) prompt += "\n\n" + style->as_prompt();
  if (!sc.sources.empty()) {
    prompt += "\n\nOnly use facts supported by these sources:\n" + sources_prompt(detail::sources_of(sc), 30000);
  }
  const std::string text = detail::fix_banned(llm.json<Rewritten>(SYSTEM, prompt).text, style, llm);
  script::ParseOptions parse_options;
  parse_options.wpm = sc.wpm;
  std::vector<Beat> fresh = script::parse(text, parse_options).beats;
  // A blank answer would silently delete the chosen lines: refuse it and keep the script.
  if (fresh.empty()) throw base::ValueError("The AI gave back no narration for those lines. Try again.");

  std::set<std::string> taken;
  for (const Beat& b : sc.beats) taken.insert(b.id);
  std::set<std::string> cited;
  for (std::size_t i = first; i <= last; ++i) cited.insert(sc.beats[i].citations.begin(), sc.beats[i].citations.end());
  for (Beat& b : fresh) {
    b.section = sc.beats[first].section;
    b.citations.assign(cited.begin(), cited.end());
    while (taken.count(b.id)) b.id += "x";
    taken.insert(b.id);
  }
  std::vector<Beat> beats(sc.beats.begin(), sc.beats.begin() + static_cast<std::ptrdiff_t>(first));
  beats.insert(beats.end(), fresh.begin(), fresh.end());
  beats.insert(beats.end(), sc.beats.begin() + static_cast<std::ptrdiff_t>(last + 1), sc.beats.end());
  std::vector<Json> flags;
  for (const Json& f : sc.flags) {
    const auto it = f.find("beat_id");
    if (it != f.end() && it->is_string() && chosen.count(it->get<std::string>())) continue;
    flags.push_back(f);
  }
  sc.beats = std::move(beats);
  sc.flags = std::move(flags);
  return sc;
}

// ---- fact check -----------------------------------------------------------------------------------

namespace {

using Judge = std::function<std::vector<Claim>(const std::string& beat_lines)>;

std::vector<Json> run_checks(Script& sc, int batch, const base::LogFn& per_batch_log, const Judge& judge,
                             const std::function<Json(const Claim&)>& finding) {
  std::set<std::string> beat_ids;
  for (const Beat& b : sc.beats) beat_ids.insert(b.id);
  const std::size_t step = static_cast<std::size_t>(std::max(1, batch));
  const std::size_t total = sc.beats.size();
  std::vector<Json> findings;
  for (std::size_t from = 0; from < total; from += step) {
    const std::size_t to = std::min(total, from + step);
    if (per_batch_log) per_batch_log(fmt::format("Checking beats {}-{} of {}", from + 1, to, total));
    std::vector<std::string> lines;
    for (std::size_t i = from; i < to; ++i) lines.push_back("[" + sc.beats[i].id + "] " + sc.beats[i].text);
    for (const Claim& c : judge(join(lines, "\n"))) {
      if (beat_ids.count(c.beat_id)) findings.push_back(finding(c));
    }
  }
  std::vector<Json> flags = findings;
  for (const Json& f : sc.flags) {
    const auto it = f.find("type");
    if (it != f.end() && *it == "style") flags.push_back(f);
  }
  sc.flags = std::move(flags);
  return findings;
}

}  // namespace

std::vector<Json> detail::fact_check_from_knowledge(Script& sc, const llm::LLM& llm, int batch, const base::LogFn& log) {
  say(log, "No research sources: checking claims with " + llm.name() + "'s own knowledge (no citations)");
  const Judge judge = [&llm](const std::string& beat_lines) {
    const std::string prompt =
        "List every checkable factual claim in these narration beats (names, dates, numbers, causes, quotes, "
        "superlatives, steps in a method) and judge each from well-established knowledge.\n"
        "supported = you are confident it is correct and widely documented; contradicted = you are confident it is "
        "wrong (say what is right in the note); unverifiable = opinion, too specific or too recent to be sure, or you "
        "are not certain. When in doubt, say unverifiable.\n"
        "Use the beat ids in brackets.\n\nBEATS:\n" +
        beat_lines;
    return llm.json<Claims>("You are a careful, sceptical fact-checker for narration. Never guess.", prompt, budget(12000)).claims;
  };
  return run_checks(sc, batch, nullptr, judge, [](const Claim& c) {
    std::string note = base::strip(std::string(KNOWLEDGE_NOTE) + ": " + c.note);
    while (!note.empty() && note.back() == ':') note.pop_back();
    return Json{{"beat_id", c.beat_id},
                {"claim", c.claim},
                {"verdict", c.verdict == "unsupported" ? "unverifiable" : c.verdict},
                {"source_ids", Json::array()},
                {"note", note},
                {"type", "fact"},
                {"method", "ai_knowledge"}};
  });
}

std::vector<Json> fact_check(Script& sc, const llm::LLM& llm, const std::optional<std::vector<Source>>& given, int batch,
                             const base::LogFn& log) {
  const std::vector<Source> sources = given ? *given : detail::sources_of(sc);
  if (sources.empty()) return detail::fact_check_from_knowledge(sc, llm, batch, log);
  std::set<std::string> source_ids;
  for (const Source& s : sources) source_ids.insert(s.id);
  const std::string block = sources_prompt(sources, 60000);
  const Judge judge = [&llm, &block](const std::string& beat_lines) {
    const std::string prompt =
        "List every checkable factual claim in these narration beats (names, dates, numbers, causes, quotes, "
        "superlatives) and judge each against the SOURCES only, not your own knowledge.\n"
        "supported = a source states it; contradicted = a source says otherwise; unsupported = sources cover the topic "
        "but not this claim; unverifiable = opinion or not covered at all.\n"
        "Use the beat ids in brackets.\n\nBEATS:\n" +
        beat_lines + "\n\nSOURCES:\n" + block;
    return llm.json<Claims>("You are a careful fact-checker for documentary narration.", prompt, budget(12000)).claims;
  };
  return run_checks(sc, batch, log ? log : base::LogFn([](const std::string&) {}), judge, [&source_ids](const Claim& c) {
    Json ids = Json::array();
    for (const std::string& id : c.source_ids) {
      if (source_ids.count(id)) ids.push_back(id);
    }
    return Json{{"beat_id", c.beat_id}, {"claim", c.claim}, {"verdict", c.verdict}, {"source_ids", ids}, {"note", c.note}, {"type", "fact"}};
  });
}

}  // namespace kestrio::durvex::writer
