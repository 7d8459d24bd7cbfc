#include "durvex/script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.hpp"

namespace kestrio::durvex::script {
namespace {

std::vector<std::string> texts(const Script& sc) {
  std::vector<std::string> out;
  for (const Beat& b : sc.beats) out.push_back(b.text);
  return out;
}

std::string words(int n, const std::string& word = "word") {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + word;
  return s;
}

TEST(ScriptRecord, LengthsIdsAndTotals) {
  EXPECT_DOUBLE_EQ(est_seconds("In 1969, 600 million people watched the landing.", 155), 4.26);
  EXPECT_DOUBLE_EQ(est_seconds("The war ended in 1945.", 155), 2.52);
  EXPECT_DOUBLE_EQ(est_seconds("", 155), 0.0);
  EXPECT_DOUBLE_EQ(est_seconds("word", 96), 0.62);

  std::map<std::string, int> seen;
  const std::string first = detail::beat_id("The End.", seen);
  EXPECT_EQ(first.size(), 10u);
  EXPECT_EQ(detail::beat_id("the   end.", seen), first + "-2");
  std::map<std::string, int> other;
  EXPECT_NE(detail::beat_id(" the end.", other), first);

  // Reading fills missing lengths at the script's pace, corrects a bad pace, keeps set lengths
  // and drops keys it doesn't know.
  const Script sc = Script::from_json(Json::parse(R"({"wpm": -20, "future": 1, "beats": [
      {"id": "a", "text": "In 1969, 600 million people watched the landing.", "pause_after": 0.75},
      {"id": "b", "text": "Kept.", "est_seconds": 4.26},
      {"id": "c", "text": "  "}]})"));
  EXPECT_EQ(sc.wpm, 155);
  EXPECT_DOUBLE_EQ(sc.beats[0].est_seconds, 4.26);
  EXPECT_DOUBLE_EQ(sc.beats[1].est_seconds, 4.26);
  EXPECT_DOUBLE_EQ(sc.beats[2].est_seconds, 0.0);
  EXPECT_DOUBLE_EQ(sc.runtime(), 9.3);
  EXPECT_FALSE(sc.to_json().contains("future"));
  EXPECT_EQ(sc.to_json().size(), 10u);
  EXPECT_THROW(Script::from_json(Json::parse(R"({"beats": [{"id": "a"}]})")), base::ValueError);
  EXPECT_THROW(Script::from_json(Json::parse(R"({"title": 5})")), base::ValueError);
}

TEST(Cues, PausesNotesAndVisuals) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"Hello [PAUSE] world", "Hello  [PAUSE 0.75s]  world"},
      {"[PAUSE 500ms]", " [PAUSE 0.5s] "},
      {"[pause: 2 seconds]", " [PAUSE 2s] "},
      {"[pause for 3 seconds]", " [PAUSE 3s] "},
      {"[2 second pause]", " [PAUSE 2s] "},
      {"[pause 20s]", " [PAUSE 10s] "},
      {"[pause 0]", " [PAUSE 0s] "},
      {"[a short pause]", " [PAUSE 0.4s] "},
      {"(short pause)", " [PAUSE 0.4s] "},
      {"[long-pause]", " [PAUSE 1.5s] "},
      {"[dramatic pause for emphasis]", " [PAUSE 1.5s] "},
      {"[pause...]", " [PAUSE 0.75s] "},
      {"**[pause]**", " [PAUSE 0.75s] "},
      {"*pause*", " [PAUSE 0.75s] "},
      {"_short pause_", " [PAUSE 0.4s] "},
      {"*beat*", "*beat*"},
      {"<break time=\"500ms\"/>", " [PAUSE 0.5s] "},
      {"<break/>", " [PAUSE 0.75s] "},
      {"<break data-x=\"1\"/>", "<break data-x=\"1\"/>"},
      {"[VISUAL: red car]", "[VISUAL: red car]"},
      {"[text](url)", "[text](url)"},
      {"[VISUAL:]", "[VISUAL:]"},
      {"(he laughs)", "(he laughs)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(read_cues(c.in).first, c.out);
  }
  const auto [text, cues] = read_cues("[whispers] Come closer. **[whispers]** (SFX: door slams) [2-second pause]");
  // Notes in square brackets are taken out before stage directions in round ones.
  EXPECT_EQ(cues, (std::vector<std::string>{"[whispers]", "[2-second pause]", "(SFX: door slams)"}));
  EXPECT_EQ(text.find('['), std::string::npos);
}

TEST(Cues, WithoutCuesMovesPausesAndVisualsOutOfTheLines) {
  Script sc;
  sc.beats = {Beat{"a", "Plain line.", "", std::nullopt, 0.5, {}, {}, 1.0},
              Beat{"b", "[PAUSE 2s]", "", std::nullopt, 0, {}, {}, 0},
              Beat{"c", "A [pause 1s] b [pause 3s] c.", "", std::nullopt, 0, {}, {}, 0},
              Beat{"d", "[VISUAL: the dam at night] It took five years. (laughs)", "", std::nullopt, 0, {}, {}, 0},
              Beat{"e", "Один [pause] два.", "", std::nullopt, 0, {}, {}, 0}};
  const Script out = without_cues(sc);
  ASSERT_EQ(out.beats.size(), 4u);
  EXPECT_EQ(out.beats[0].text, "Plain line.");
  EXPECT_DOUBLE_EQ(out.beats[0].pause_after, 2);
  EXPECT_EQ(out.beats[1].text, "A b c.");
  EXPECT_DOUBLE_EQ(out.beats[1].pause_after, 3);
  EXPECT_EQ(out.beats[2].text, "It took five years.");
  EXPECT_EQ(out.beats[2].visual, "the dam at night");
  EXPECT_EQ(out.beats[2].id, "d");
  EXPECT_EQ(out.beats[3].text, "Один два.");
  EXPECT_DOUBLE_EQ(out.beats[3].pause_after, 0.75);
  EXPECT_EQ(out.skipped, std::vector<std::string>{"(laughs)"});
  EXPECT_EQ(sc.beats.size(), 5u);  // the argument is not changed
}

TEST(Parse, SentencesAndLongSentences) {
  const std::vector<std::pair<std::string, std::size_t>> counts = {
      {"Dr. Quill arrived. He sat.", 2}, {"J. R. Quill wrote it.", 1}, {"She moved to the U.S. In 1990 she left.", 1},
      {"It cost $5. Then it rose.", 2},  {"Wait... what?", 1},
  };
  for (const auto& [text, n] : counts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(split_sentences(text).size(), n);
  }
  EXPECT_EQ(split_sentences("\"Stop!\" She ran."), (std::vector<std::string>{"\"Stop!\"", "She ran."}));
  const auto p29 = split_long(words(29) + ".");
  ASSERT_EQ(p29.size(), 2u);
  EXPECT_EQ(p29[0], words(15));
  const auto p40 = split_long("one two three four, " + words(36) + ".");
  ASSERT_EQ(p40.size(), 2u);
  EXPECT_EQ(p40[0], "one two three four, " + words(16));
  EXPECT_EQ(clean_inline("**Bold** and [a link](page)"), "Bold and a link");
  EXPECT_EQ(clean_inline("my_var_name"), "myvarname");
}

TEST(Parse, BeatsTitlesSectionsPausesAndVisuals) {
  const std::string six = "One two three four five six.";
  EXPECT_EQ(parse(six + "\n\n" + six + "\n\n" + six).beats.size(), 3u);
  EXPECT_EQ(parse(six + " " + six + " " + six).beats.size(), 1u);
  const std::string twelve = "Twelve " + words(10) + " end.";
  const Script twelves = parse(twelve + " " + twelve + " " + twelve);
  ASSERT_EQ(twelves.beats.size(), 2u);
  EXPECT_EQ(twelves.beats[0].text, twelve + " " + twelve);

  const Script titled = parse("Why Bridges Sing in the Wind\n\n# The Wind\nIt blows. [VISUAL: a bridge] It sings.\n\n"
                              "[VISUAL: cables]\nThey hum.");
  EXPECT_EQ(titled.title, "Why Bridges Sing in the Wind");
  EXPECT_EQ(titled.source.rfind("# The Wind", 0), 0u);
  EXPECT_EQ(texts(titled), (std::vector<std::string>{"It blows.", "It sings.", "They hum."}));
  EXPECT_EQ(titled.beats[0].section, "The Wind");
  EXPECT_EQ(titled.beats[1].visual, "a bridge");
  EXPECT_EQ(titled.beats[2].visual, "cables");
  EXPECT_EQ(titled.beats[2].section, "The Wind");

  for (const std::string& not_title : std::vector<std::string>{"Why Bridges Sing.\n\nBody text here.", "#Title\n\nBody text here.",
                                        words(13) + "\n\nBody text here."}) {
    SCOPED_TRACE(not_title);
    EXPECT_EQ(parse(not_title).title, "");
  }
  ParseOptions own;
  own.title = "Given";
  const Script given = parse("Why Bridges Sing in the Wind\n\nThey sing.", own);
  EXPECT_EQ(given.title, "Given");
  EXPECT_EQ(texts(given), std::vector<std::string>{"They sing."});

  const Script paused = parse("One. [PAUSE 2s] Two.");
  ASSERT_EQ(paused.beats.size(), 2u);
  EXPECT_DOUBLE_EQ(paused.beats[0].pause_after, 2);
  EXPECT_DOUBLE_EQ(paused.beats[1].pause_after, 0);
  EXPECT_DOUBLE_EQ(parse("A [PAUSE 1s] b [PAUSE 3s] c.").beats.at(0).pause_after, 1);
  EXPECT_EQ(texts(parse("1984. That year changed everything.")),
            std::vector<std::string>{"That year changed everything."});
  const Script blank_visual = parse("Before it. [VISUAL: ] After it.");
  ASSERT_EQ(blank_visual.beats.size(), 2u);
  EXPECT_FALSE(blank_visual.beats[1].visual.has_value());
}

TEST(Import, HtmlPagesThroughTheParser) {
  EXPECT_EQ(html_to_text("<h2>Part <b>one</b></h2><p>Hello&nbsp;world</p>"), "\n# Part one\nHello\u00A0world\n\n");
  EXPECT_EQ(html_to_text("<style>p{}</style><script>x()</script><p>a<br>b<BR />c</p>"), "a\nb\nc\n\n");
  EXPECT_EQ(html_to_text("<ul><li>One</li><li>Two</li></ul>"), "One\n\nTwo\n\n");
  // Escaped markup stays text; a bare "<" that opens no tag is kept too.
  EXPECT_EQ(html_to_text("<p>&lt;b&gt; and x < y</p>"), "<b> and x < y\n\n");
}

TEST(Import, SuffixesAndEmptyText) {
  EXPECT_EQ(suffix_of("my_story.final.DOCX"), ".docx");
  EXPECT_EQ(suffix_of("script"), "");
  EXPECT_EQ(suffix_of("../dir.txt/evil"), "");
  EXPECT_TRUE(importable_suffix(".markdown"));
  EXPECT_FALSE(importable_suffix(".pdf"));
  try {
    read_file("/nowhere/script.pdf");
    ADD_FAILURE();
  } catch (const base::ValueError& e) {
    EXPECT_STREQ(e.what(), "Can't import .pdf files. Use .txt, .md, .docx or a Google Doc export.");
  }
  for (const std::optional<std::string>& blank : {std::optional<std::string>("  \n "), std::optional<std::string>()}) {
    try {
      import_script(blank, std::nullopt);
      ADD_FAILURE();
    } catch (const base::ValueError& e) {
      EXPECT_STREQ(e.what(), "The script is empty.");
    }
  }
}

}  // namespace
}  // namespace kestrio::durvex::script
