// The voice check against a channel brain on disk and a fake Claude over HTTPS: the measured
// numbers beside the channel's, the one scoring call and its flags, and the fix of flagged lines.
#include "durvex/voice_check.hpp"

#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "durvex/brain.hpp"
#include "support/refusal.hpp"
#include "writer_fixture.hpp"

namespace kestrio::durvex::writer::test {
namespace {

using script::Beat;
using script::Script;
using testing::refusal;

const std::string CHANNEL = "History Uncut";
const std::string CHECK = "How much does this script sound like the channel?";
const std::string FIX = "Rewrite this passage so it sounds like the channel.";

class VoiceCheck : public WriterLlm {
 protected:
  // A brain whose one reference measured `script`, with `guidelines`.
  void brain(const Json& script, const Json& guidelines = Json{{"voice", "Dry and quick"}}) {
    std::filesystem::create_directories(brain::folder(CHANNEL));
    const Json doc = {{"channel", CHANNEL},
                      {"refs", {{{"id", "a"}, {"name", "v"}, {"profile", {{"editing", {{"duration", 600}}}, {"script", script}}}}}},
                      {"guidelines", guidelines}};
    base::write_atomic(brain::folder(CHANNEL) / "brain.json", doc.dump());
  }
};

// A script of one line of `text` that runs `seconds`.
Script timed(const std::string& text, double seconds) {
  Script sc;
  sc.beats.push_back(Beat{"b1", text, "", std::nullopt, 0.0, {}, {}, seconds});
  return sc;
}

std::string words(int n, const std::string& end = ".") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += (i > 1 ? " w" : "w") + std::to_string(i);
  return out + end;
}

TEST(VoiceSentences, SplitAfterEndMarksOnly) {
  EXPECT_EQ(voice_check::sentences("One. Two?  Three! Wait\u2026 still three. \"Quoted.\" Next"),
            (std::vector<std::string>{"One.", "Two?", "Three!", "Wait\u2026 still three.", "\"Quoted.\" Next"}));
  EXPECT_TRUE(voice_check::sentences("  ").empty());
}

TEST_F(VoiceCheck, EachNumberIsJudgedAgainstTheChannelsWithItsOwnTolerance) {
  struct Case {
    const char* key;
    double channel;
    std::string text;
    double seconds;
    double script;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"sentence_words", 10.0, words(14), 60, 14.0, true},  // ratio 1.4 included
      {"sentence_words", 14.2, [] {
         std::string t;
         for (int i = 0; i < 10; ++i) t += words(i < 9 ? 20 : 19) + " ";
         return t;
       }(), 60, 19.9, false},  // 1.401...
      {"questions_per_min", 0.0, "Why? How?", 300, 0.4, true},  // within the floor of 0.5
      {"questions_per_min", 0.0, "Why? How? Who?", 300, 0.6, false},
      {"questions_per_min", 4.0, "Why?", 6, 4.0, true},  // six seconds count as a quarter minute
      {"you_per_min", 0.8, [] {
         std::string t;
         for (int i = 0; i < 18; ++i) t += "you ";
         return t;
       }(), 600, 1.8, true},  // a difference of exactly the floor
      {"you_per_min", 3.0, "You, your, you're, you'll, you've, you\u2019re; yours yourself youth.", 60, 6.0, true},
  };
  for (const Case& c : cases) {
    brain(Json{{c.key, c.channel}});
    const std::vector<Json> rows = voice_check::metrics(CHANNEL, timed(c.text, c.seconds));
    ASSERT_EQ(rows.size(), 1u) << c.key;
    EXPECT_EQ(rows[0]["key"], c.key);
    EXPECT_DOUBLE_EQ(rows[0]["script"].get<double>(), c.script) << c.key << " " << c.text;
    EXPECT_EQ(rows[0]["ok"], c.ok) << c.key << " " << c.text;
  }
  brain(Json{{"you_per_min", 1.0}});
  EXPECT_EQ(voice_check::metrics(CHANNEL, timed("you", 60))[0]["label"], "\u201cYou\u201d a minute");
  // A brain without measures or phrases gives no rows.
  brain(Json{{"opening", "Hi"}});
  EXPECT_TRUE(voice_check::metrics(CHANNEL, timed("Hi.", 10)).empty());
}

TEST_F(VoiceCheck, SignaturePhrasesCountWholeRunsOfTwoWordsOrMore) {
  brain(Json{{"wpm", 150}},
        Json{{"phrases", {"Here's the thing", "Mind you.", "mind you", "wow", "and so...", "and so\u2026", "big dam"}}});
  const Script sc = timed("Here's the thing: mind you, it works. Wow. And so on. Big, dam.", 30);
  const Json row = voice_check::metrics(CHANNEL, sc).at(0);
  EXPECT_EQ(row, (Json{{"key", "phrases"}, {"label", "Signature phrases used"}, {"channel", "1\u20133"}, {"script", 3}, {"ok", true}}));
  // 2000 words allow up to five.
  const Json long_row = voice_check::metrics(CHANNEL, timed(words(2000) + " mind you", 600)).at(0);
  EXPECT_EQ(long_row["channel"], "1\u20135");
  EXPECT_EQ(long_row["script"], 2);
  const Json none = voice_check::metrics(CHANNEL, timed("Nothing of theirs.", 5)).at(0);
  EXPECT_EQ(none["ok"], false);
}

Script three_lines() {
  Script sc = script::parse("The dam rose fast.\n\nIt holds a lake.\n\nWorkers came from far away.");
  sc.flags = {Json{{"beat_id", sc.beats[1].id}, {"type", "fact"}, {"verdict", "supported"}},
              Json{{"beat_id", sc.beats[0].id}, {"type", "style"}, {"claim", "old"}}};
  return sc;
}

TEST_F(VoiceCheck, OneCallScoresTheScriptAndFlagsAtMostEightKnownLines) {
  Script sc = three_lines();
  EXPECT_FALSE(voice_check::check(CHANNEL, sc, llm));  // no brain yet: nothing to check against
  EXPECT_EQ(sc.flags.size(), 2u);
  EXPECT_TRUE(asked().empty());

  brain(Json{{"sentence_words", 2.0}, {"questions_per_min", 3.0}, {"you_per_min", 0.0}});
  Json lines = Json::array({{{"beat_id", "nope"}, {"issue", "x"}}});
  for (int i = 0; i < 9; ++i) lines.push_back({{"beat_id", sc.beats[i % 3].id}, {"issue", "Too formal " + std::to_string(i)}});
  lines[1]["fix"] = std::string(400, 'f');
  // The first answer doesn't fit the record: the facade asks once more with the problem. The third
  // answer is for the check further down.
  answer(CHECK, std::vector<std::string>{R"({"summary": "no score"})",
                                         Json{{"score", 11}, {"summary", std::string(700, 's')}, {"lines", lines}}.dump(),
                                         Json{{"score", 0}, {"summary", "Fine."}}.dump()});
  const auto v = voice_check::check(CHANNEL, sc, llm);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["score"], 10);
  EXPECT_EQ((*v)["summary"].get<std::string>().size(), 600u);
  EXPECT_EQ((*v)["flagged"], 8);
  EXPECT_EQ((*v)["channel"], CHANNEL);
  EXPECT_EQ((*v)["metrics"].size(), 3u);
  EXPECT_EQ(sc.voice, *v);
  ASSERT_EQ(sc.flags.size(), 9u);
  EXPECT_EQ(sc.flags[0]["type"], "fact");  // other flags kept ahead; the old style flag replaced
  EXPECT_EQ(sc.flags[1], (Json{{"beat_id", sc.beats[0].id}, {"claim", "Too formal 0"}, {"verdict", "sounds off"},
                               {"note", std::string(300, 'f')}, {"source_ids", Json::array()}, {"type", "style"}}));
  EXPECT_EQ(sc.flags[8]["claim"], "Too formal 7");

  ASSERT_EQ(asked().size(), 2u);
  const Asked a = asked()[0];
  EXPECT_EQ(a.system, "You are an editor who knows exactly how one YouTube channel's narration sounds.");
  EXPECT_EQ(a.prompt, brain::writing_style(CHANNEL)->as_prompt() +
                          "\n\nNumbers where the script differs from the channel: Words per sentence: script 4.3, channel 2.0"
                          "; Questions a minute: script 0.0, channel 3.0"
                          ".\n\nSCRIPT (each line starts with its id):\n[" +
                          sc.beats[0].id + "] The dam rose fast.\n[" + sc.beats[1].id + "] It holds a lake.\n[" +
                          sc.beats[2].id + "] Workers came from far away.\n\n" + CHECK +
                          " Judge the voice, tone, the opening against how the channel opens, the structure and the "
                          "rhythm, not the facts or the topic. Flag only lines that clearly sound unlike the channel (up "
                          "to 8; none is fine), with a fix in the channel's voice. A fix changes how a line is said, never "
                          "what it claims: no new facts, numbers, list positions, teasers or promises, and never a line "
                          "taken from the channel's other videos.");
  EXPECT_NE(a.schema.find("1-10: how much the whole script sounds like this channel"), std::string::npos);

  // An answer that flags nothing still clears the style flags, and a score of 0 is 1.
  sc.flags.insert(sc.flags.begin(), Json{{"beat_id", "gone"}});
  EXPECT_EQ((*voice_check::check(CHANNEL, sc, llm))["score"], 1);
  EXPECT_EQ(sc.flags.size(), 2u);
  EXPECT_EQ(sc.flags[1]["type"], "fact");
  EXPECT_EQ(sc.voice["flagged"], 0);
}

TEST_F(VoiceCheck, FixRewritesEachFlaggedLineOnceWithinItsCap) {
  brain(Json{{"wpm", 150}});
  Script sc = script::parse("One two three four five six seven eight nine ten.\n\nIt holds a lake.\n\nLast line here.");
  const std::string first = sc.beats[0].id, second = sc.beats[1].id, third = sc.beats[2].id;
  const auto flag = [](const std::string& id, const std::string& claim, Json note = "") {
    return Json{{"beat_id", id}, {"claim", claim}, {"verdict", "sounds off"}, {"note", note}, {"type", "style"}};
  };
  sc.flags = {flag(first, "Stiff.", "Loosen it."), Json{{"beat_id", second}, {"type", "fact"}}, flag(first, "Again."),
              flag(third, "Flat.", nullptr)};
  EXPECT_EQ(voice_check::fix(CHANNEL, sc, llm, std::vector<std::string>{}), 0);
  EXPECT_EQ(voice_check::fix(CHANNEL, sc, llm, std::vector<std::string>{second}), 0);
  EXPECT_TRUE(asked().empty());

  answer("The problem: Stiff.", Json{{"text", "A looser first line."}});
  answer("The problem: Flat.", Json{{"text", " "}});  // a blank rewrite is refused: logged, skipped
  std::vector<std::string> logged;
  const int n = voice_check::fix(CHANNEL, sc, llm, std::nullopt, [&](const std::string& l) { logged.push_back(l); });
  EXPECT_EQ(n, 1);  // the second flag on the first line finds it replaced
  EXPECT_EQ(logged, std::vector<std::string>{"Couldn't rewrite a line: The AI gave back no narration for those lines. Try again."});
  EXPECT_EQ(sc.beats[0].text, "A looser first line.");
  ASSERT_EQ(asked().size(), 2u);
  EXPECT_EQ(asked()[0].prompt.rfind(FIX + " The problem: Stiff. Suggested fix: Loosen it.\nRules: change only how it is "
                                          "said. Keep every fact and number it has, and add none: no new facts, figures, "
                                          "prices, dates, list positions ('number three'), teasers or promises about later "
                                          "in the video. Don't repeat what BEFORE or AFTER already say. Don't reuse "
                                          "sentences from the channel's other videos. About 10 words (at most 18).\n",
                                    0),
            0u);
  EXPECT_NE(asked()[0].prompt.find("Channel style: History Uncut (from the channel brain)"), std::string::npos);
  EXPECT_NE(asked()[1].prompt.find("Suggested fix: \nRules"), std::string::npos);
  EXPECT_NE(asked()[1].prompt.find("About 3 words (at most 11)."), std::string::npos);

  // A locked script fails at the first line that still exists, with nothing rewritten.
  sc.locked = true;
  const Json before = sc.to_json();
  EXPECT_EQ(refusal([&] { voice_check::fix(CHANNEL, sc, llm); }), "The script is locked for building. Unlock it to make changes.");
  EXPECT_EQ(sc.to_json(), before);
}

}  // namespace
}  // namespace kestrio::durvex::writer::test
