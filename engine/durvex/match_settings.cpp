#include "durvex/match_settings.hpp"

namespace kestrio::durvex::matcher {

namespace {

using base::Regex;

const Regex::Flags ANY_CASE{.case_insensitive = true};

}  // namespace

#define KESTRIO_PATTERN(name, text, flags) \
  const Regex& name() {                    \
    static const Regex rx(text, flags);    \
    return rx;                             \
  }

const std::map<std::string, std::map<std::string, double>> SOURCE_WEIGHT = {
    {"broll",
     {{"pexels", 0.03},
      {"pixabay", 0.02},
      {"coverr", 0.03},
      {"wikimedia", -0.02},
      {"nasa", -0.01},
      {"internet_archive", -0.03},
      {"loc", -0.04},
      {"nara", -0.03},
      {"europeana", -0.03},
      {"smithsonian", -0.03},
      {"openverse", -0.01},
      {"met", -0.04},
      {"artic", -0.04},
      {"cleveland", -0.04},
      {"wellcome", -0.02}}},
    {"specific",
     {{"wikimedia", 0.02},
      {"loc", 0.01},
      {"internet_archive", 0.01},
      {"nasa", 0.01},
      {"nara", 0.01},
      {"smithsonian", 0.01},
      {"europeana", 0.01}}},
    {"historical",
     {{"wikimedia", 0.01},
      {"loc", 0.01},
      {"internet_archive", 0.01},
      {"nasa", 0.01},
      {"nara", 0.01},
      {"met", 0.01},
      {"artic", 0.01},
      {"cleveland", 0.01}}},
};

double source_weight(const std::string& row, const std::string& source) {
  auto r = SOURCE_WEIGHT.find(row);
  if (r == SOURCE_WEIGHT.end()) return 0.0;
  auto w = r->second.find(source);
  return w == r->second.end() ? 0.0 : w->second;
}

const std::set<std::string> ARCHIVES = {"europeana", "internet_archive", "loc", "nara", "smithsonian"};
const std::vector<std::string> PRIORITY = {"my_media", "wikimedia", "internet_archive", "nasa", "loc"};
const std::vector<std::string> WAIT_FOR = {"my_media", "pexels", "pixabay", "wikimedia",
                                           "internet_archive", "coverr", "nasa"};

const std::vector<std::string> STAND_IN_TYPES = {"concept", "generic"};
const std::vector<std::string> ONE_THING = {"person", "place", "product", "event"};
const std::vector<std::string> AGAIN_TYPES = {"place", "event", "product", "generic", "concept", "food"};
const std::vector<std::string> BROLL_TYPES = {"place", "event", "product", "vehicle", "part"};

const std::vector<EraBand> SHOT_ERAS = {{"1940s-50s", 1940, 1959}, {"1960s", 1960, 1969}, {"1970s", 1970, 1979},
                                        {"1980s", 1980, 1989},     {"1990s", 1990, 1999}, {"2000s", 2000, 2009},
                                        {"2010s-now", 2010, 2100}};

const std::set<std::string> STOP = {
    "a",     "about", "after", "again", "all",   "also",   "an",     "and",   "any",   "are",  "as",    "at",
    "be",    "been",  "before", "being", "but",  "by",     "can",    "could", "each",  "even", "every", "for",
    "from",  "he",    "her",   "here",  "his",   "how",    "i",      "in",    "into",  "is",   "it",    "its",
    "just",  "like",  "me",    "more",  "most",  "my",     "no",     "not",   "of",    "on",   "one",   "only",
    "or",    "our",   "over",  "she",   "should", "so",    "some",   "still", "such",  "than", "that",  "the",
    "their", "them",  "then",  "there", "these", "they",   "this",   "those", "three", "to",   "two",   "under",
    "very",  "was",   "we",    "were",  "what",  "when",   "where",  "which", "while", "who",  "whom",  "why",
    "will",  "with",  "would", "you",   "your"};

const std::vector<std::pair<std::string, std::string>> RACING_WORDS = {
    {"drag racing", R"(drag ?(?:rac|strip|ster|car)|quarter[- ]mile|top fuel|funny car|pro stock|nhra|dragster)"},
    {"formula 1", R"(formula (?:1|one)|\bf1\b|grand prix)"},
    {"indycar/open-wheel", R"(\bindy|open[- ]wheel|\busac\b|\bcart\b)"},
    {"sports car/road racing", R"(le mans|sebring|daytona 24|road (?:rac|course)|sports car|trans[- ]am|can[- ]am)"},
    {"nascar/stock car", R"(nascar|stock car|daytona 500|winston cup|grand national|superspeedway)"},
};

KESTRIO_PATTERN(CARTOON_WORDS,
                R"(\b(anime|manga|cartoon|cartoons|green ?screen|chroma ?key|clip ?art|emoji|emoticon|icon|icons|kawaii|chibi|diagram|pie chart|infographic|flowchart|logo|logos)\b)",
                ANY_CASE)
KESTRIO_PATTERN(GRAPHIC_WORDS,
                R"(\b(diagram|schematic|logo|logos|icon|icons|chart|graph|plot|map|illustration|drawing|scheme|schema|blueprint|infographic|flowchart|flow chart|symbol|clip ?art|vector|emblem|coat of arms|flag|seal|wordmark|cartoon|sketch|engraving|lithograph|patent|figure|fig\.|table|scan|scanned|page|manuscript|newspaper|poster|screenshot|screen ?shot|render|rendering|3d model|animation frame|pattern|texture|heatmap)\b)",
                ANY_CASE)
KESTRIO_PATTERN(EXACTING, R"(Subject: .*\((?:vehicle|part|weapon|animal|person)\))", {})
KESTRIO_PATTERN(NUMBERED, R"(\b([A-Za-z][A-Za-z-]+)\s+(\d+[A-Za-z]?)\b)", {})
KESTRIO_PATTERN(NAME, R"(\b([A-Z][a-z]+(?:\s+[A-Z][a-z]+)+)\b)", {})

namespace detail {

const std::set<std::string> BADGE_SKIP = {"and",   "auto",    "automobile", "car",    "carriage", "cars",
                                          "co",    "company", "deluxe",     "inc",    "ltd",      "model",
                                          "motor", "motors",  "special",    "the",    "works"};

const std::string FIGURES = R"((?:figures?|totals?|numbers?|counts?|tall(?:y|ies)|data|case counts?|statistics|stats))";

KESTRIO_PATTERN(ON_WRONG_LIST,
                R"(\b(?:listed as wrong|lists? (?:it |this )?as wrong|named as wrong|on the wrong list|ai[- ]generated)\b)",
                ANY_CASE)
KESTRIO_PATTERN(FAKE,
                R"(\b(?:3d render|cgi render|digital render|not real footage|is (?:a|an) (?:render|illustration|drawing|cartoon))\b)",
                ANY_CASE)
KESTRIO_PATTERN(NOT_FAKE,
                R"(\bnot (?:a |an )?(?:3d |cgi |digital )?(?:render|ai[- ]generated|illustration|drawing|cartoon)\b|\b(?:not|isn't|is not|nothing|none)(?: of it)? (?:on|from|in) the wrong list\b|\bnot (?:listed|named) as wrong\b)",
                ANY_CASE)
KESTRIO_PATTERN(SYMBOL,
                R"(\b(?:flags?|abstract (?:motion )?background|motion background|calendars?|clocks?|countdown|hourglass(?:es)?)\b)",
                ANY_CASE)
KESTRIO_PATTERN(NOT_PERSON,
                R"(\b(?:is not|isn't|is no|not|cannot be|can't be|couldn't be|could not be)\s+(?:him|her|them|the same person|the person|this person|the subject|the right person)\b|\b(?:a |an )?(?:different|another|wrong|unrelated|other) (?:person|man|woman|individual|doctor|official)\b|\bsomeone else\b|\bnot (?:the )?(?:named|stated) (?:person|man|woman)\b)",
                ANY_CASE)
KESTRIO_PATTERN(NO_SIGN,
                R"(\b(?:nothing|no sign|no hint|no reason|no evidence|doesn't|does not|don't|do not|never)\b[^.;]{0,25}$)",
                ANY_CASE)
KESTRIO_PATTERN(UNCONFIRMED,
                R"(\b(?:can(?:'|no)?t (?:be )?conf|cannot (?:be )?conf|not (?:be )?(?:confirmed|identified|identifiable)|unidentified|can(?:'|no)?t (?:be )?identif|cannot (?:be )?identif)|\bnothing\b[^.]{0,80}?\b(?:says|ties|identifies|shows|confirms)\b[^.]{0,30}?\b(?:she|he|it|they|this) (?:is|are)\b)",
                ANY_CASE)
KESTRIO_PATTERN(OTHER_FIGURES,
                R"(\bnot (?:the |a |an )?(?:line's |stated |same )?[\d][\d,.]*\b[^.;]{0,60}?\b)" + FIGURES +
                    R"(\b|\b)" + FIGURES + R"( (?:don't|do not|doesn't|does not|didn't|did not) match\b|\b(?:different|older|earlier|outdated|other|mismatched) )" +
                    FIGURES + R"(\b|\b)" + FIGURES +
                    R"( (?:differ|are different|are older|are from (?:an )?(?:earlier|older))\b|\bnot the (?:line's|stated|narrated|same) )" +
                    FIGURES + R"(\b)",
                ANY_CASE)
KESTRIO_PATTERN(PROP,
                R"(\b(?:type ?writers?|sharpeners?|sharpening|pencils?|ballpoint|fountain pen|handwriting|notepad|quill)\b)",
                ANY_CASE)
KESTRIO_PATTERN(WRITES, R"(\b(?:writing|to write|writer|author|manuscript)\b)", ANY_CASE)
KESTRIO_PATTERN(PAPER, R"(\b(?:pens?|paper|notebook|journal|book|desk|pages?)\b)", ANY_CASE)
KESTRIO_PATTERN(SCREEN, R"(\b(?:laptop|computer|smartphone|phone|tablet)\b)", ANY_CASE)
KESTRIO_PATTERN(ABOUT_WRITING,
                R"(\b(?:type ?writers?|pens?|pencils?|notebooks?|handwr\w+|diar(?:y|ies)|letters?|novel\w*|poe(?:t|m)\w*|essays?|homework|exams?|sign(?:ed|ature)|calligraphy)\b)",
                ANY_CASE)
KESTRIO_PATTERN(WRITING_VIDEO,
                R"(\b(?:type ?writers?|typists?|pens?|pencils?|notebooks?|handwriting|calligraphy|stationery)\b)",
                ANY_CASE)
KESTRIO_PATTERN(BOTH, R"([A-Z][\w.]+ (?:and|&|with) [A-Z])", {})
KESTRIO_PATTERN(MAKE, R"(\b(?:make|brand|manufacturer|maker)\s*:\s*([^;\n]+))", ANY_CASE)
KESTRIO_PATTERN(AI_TAG,
                R"(\b(?:ai[\s_-]?generated|generated (?:by|with) ai|ai[\s_-]?art|ai[\s_-]?image|midjourney|stable[\s_-]?diffusion|dall[\s·_-]?e|text[\s_-]?to[\s_-]?image|neural art)\b)",
                ANY_CASE)
KESTRIO_PATTERN(RENDER_TAG,
                R"(\b(?:3d|3d[\s_-]?(?:render(?:ing)?|animation|model|illustration)|3danimation|cgi|render(?:ed|ing)?|illustration|digital[\s_-]?art|artist'?s?[\s_-]?(?:concept|impression|rendering)|concept[\s_-]?art|false[\s_-]?colou?r(?:ed)?|topograph(?:y|ic) map)\b)",
                ANY_CASE)

const std::vector<base::Regex>& racing_patterns() {
  static const std::vector<base::Regex> patterns = [] {
    std::vector<base::Regex> out;
    for (const auto& [kind, text] : RACING_WORDS) out.emplace_back(text);
    return out;
  }();
  return patterns;
}

}  // namespace detail

#undef KESTRIO_PATTERN

}  // namespace kestrio::durvex::matcher
