// The script writer with a fake language model: the exact prompts, the answer records it asks
// for, length correction, banned-phrase repair, angles, the diff, passage rewrite and fact check.
#include "durvex/writer.hpp"

#include <gtest/gtest.h>

#include "base/json_text.hpp"
#include "durvex/hooks.hpp"
#include "support/refusal.hpp"
#include "writer_fixture.hpp"

namespace kestrio::durvex::writer::test {
namespace {

using script::Script;
using testing::refusal;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) return out;
    at = nl + 1;
  }
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<Source> three_sources() {
  return {{"S1", "One", "https://one.example", "first", "web"},
          {"S2", "Two", "", "second", "web"},
          {"S3", "Three", "https://three.example", "third", "web"}};
}

TEST(HookBrief, ChoosesATypeTheCustomersWordsOrAllSeven) {
  const auto full = lines_of(hooks::brief("Paradox"));
  ASSERT_EQ(full.size(), 4u + 1 + 7 + 1 + 7);
  EXPECT_EQ(full[0], "Open with the Paradox hook.");
  EXPECT_EQ(full[1].rfind("Use for: underdogs", 0), 0u);
  EXPECT_EQ(full[4], "");
  EXPECT_EQ(full[5], "The 45-second engine (runs right after the opener):");
  EXPECT_EQ(full[13], "Hook rules:");
  EXPECT_EQ(hooks::brief("  Scene Drop \n", true).rfind("Open with the Scene Drop hook.\nUse for: one dramatic", 0), 0u);
  for (const std::string own : {"myth-bust", "Myth Bust"}) {
    EXPECT_EQ(hooks::brief(" " + own, true), "Hook (the first one or two sentences): " + own);
  }
  const std::string seven = hooks::brief(" \t", true);
  EXPECT_EQ(seven.rfind("Open with one of these seven hook types.\n\nBroken Rule\nUse for:", 0), 0u);
  EXPECT_EQ(seven.substr(seven.size() - std::string(hooks::PICK).size()), hooks::PICK);
  EXPECT_EQ(seven.find(hooks::ENGINE), std::string::npos);
  EXPECT_EQ(count_of(seven, "\n\n"), 8u);
  EXPECT_EQ(hooks::brief(""), seven + "\n\n" + hooks::ENGINE + "\n\n" + hooks::RULES);
}

TEST_F(WriterLlm, AnswerRecordsTellTheModelTheirFieldsDefaultsAndDescriptions) {
  const Json gen = llm::record_schema<GenScript>();
  const Json paragraph = gen["properties"]["sections"]["items"]["properties"]["paragraphs"]["items"];
  EXPECT_EQ(paragraph["required"], Json::array({"text"}));
  EXPECT_EQ(paragraph["properties"]["citations"]["default"], Json::array());
  EXPECT_EQ(paragraph["properties"]["citations"]["description"], "Source ids (S1, S2...) that support facts in this paragraph");
  const Json claim = llm::record_schema<Claims>()["properties"]["claims"]["items"];
  EXPECT_EQ(claim["properties"]["verdict"]["enum"], Json::array({"supported", "unsupported", "contradicted", "unverifiable"}));
  EXPECT_EQ(claim["properties"]["note"]["default"], "");
  EXPECT_EQ(claim["required"], Json::array({"beat_id", "claim", "verdict"}));
  const Claims read = base::read_record<Claims>(J(R"({"claims": [{"beat_id": "b", "claim": "c", "verdict": "supported", "extra": 1}]})"));
  EXPECT_TRUE(read.claims[0].source_ids.empty());
  EXPECT_EQ(read.claims[0].note, "");
  const Json angle = llm::record_schema<AngleSet>()["properties"]["angles"]["items"];
  EXPECT_EQ(angle["required"].size(), 7u);
}

TEST_F(WriterLlm, GenerateAsksOnceWhenTheDraftIsNearTheTargetAndCitesEachBeat) {
  // 1100 words for a target of 1240 (within 12%): final at once.
  std::vector<Json> first, second;
  first.push_back(words_paragraph(20, "alpha", {"S1", "S9"}));
  for (int i = 0; i < 54; ++i) second.push_back(words_paragraph(20, "p" + std::to_string(i) + "w", {"S2"}));
  answer("Topic: ", gen_answer("The Dam", {{"Start", first}, {"Middle", second}}));
  GenerateOptions o;
  o.sources = three_sources();
  o.tone = "calm";
  o.avoid = "Don't repeat the flood video.";
  std::vector<std::string> logged;
  o.log = [&](const std::string& line) { logged.push_back(line); };
  const Script sc = generate("How the dam was built", llm, o);

  const auto calls = asked();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(calls[0].system, SYSTEM);
  EXPECT_EQ(calls[0].max_tokens, 16000 + 16000);  // the adapter adds thinking room of the same size
  const std::string& prompt = calls[0].prompt;
  EXPECT_EQ(prompt.rfind("Topic: How the dam was built\n\n" + std::string(STAY_ON_TOPIC) +
                             "\n\nTarget length: 1240 spoken words (about 8 minutes). Stay within 10% of it.\n\nOpen with a hook",
                         0),
            0u);
  EXPECT_NE(prompt.find("\n\nOpen with one of these seven hook types."), std::string::npos);
  EXPECT_LT(prompt.find("Don't repeat the flood video."), prompt.find("Tone: calm"));
  EXPECT_TRUE(prompt.ends_with("leave it out.\n\n<60000> S1 S2 S3"));
  EXPECT_NE(prompt.find(std::string(NO_PADDING) + "\n\nUse ONLY facts"), std::string::npos);

  EXPECT_EQ(sc.title, "The Dam");
  EXPECT_FALSE(sc.style_id);
  ASSERT_EQ(sc.sources.size(), 3u);
  EXPECT_EQ(sc.sources[1], J(R"({"id": "S2", "title": "Two", "url": "", "text": "second", "provider": "web"})"));
  ASSERT_GE(sc.beats.size(), 2u);
  EXPECT_EQ(sc.beats[0].section, "Start");
  EXPECT_EQ(sc.beats[0].citations, std::vector<std::string>{"S1"});  // S9 is no source
  EXPECT_EQ(sc.beats.back().citations, std::vector<std::string>{"S2"});
  for (const auto& b : sc.beats) EXPECT_LE(script::parse(b.text).words(), 37);
}

TEST_F(WriterLlm, AShortHasTheShortRulesAndNoHookBriefWithoutAHook) {
  answer("Topic: ", gen_answer("Quick", {{"Only", {words_paragraph(232, "w")}}}));
  GenerateOptions o;
  o.minutes = 1.5;
  const Script sc = generate("Bees", llm, o);
  const std::string prompt = asked().at(0).prompt;
  EXPECT_NE(prompt.find("Target length: 232 spoken words (about 90 seconds)."), std::string::npos);
  EXPECT_NE(prompt.find(SHORT_RULES()[0] + "\n\n" + SHORT_RULES()[1]), std::string::npos);
  EXPECT_EQ(prompt.find("Organize into sections"), std::string::npos);
  EXPECT_EQ(prompt.find("hook type"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("\n\nNo research sources were provided: stick to well-established facts and avoid precise "
                               "figures you can't be sure of. Leave citations empty."));
  EXPECT_TRUE(sc.sources.empty());
  for (const auto& b : sc.beats) EXPECT_TRUE(b.citations.empty());

  o.minutes = 1.6;
  o.hook = "Paradox";
  generate("Bees", llm, o);
  const std::string longer = asked().at(1).prompt;
  EXPECT_NE(longer.find("Target length: 248 spoken words (about 1.6 minutes)."), std::string::npos);
  EXPECT_NE(longer.find("Open with the Paradox hook."), std::string::npos);
  EXPECT_NE(longer.find("Hook rules:"), std::string::npos);
}

TEST_F(WriterLlm, LengthCorrectionStopsWhenTheSourcesHoldNothingMore) {
  // A 1000-word draft for 1240 with sources; the expansion reaches only 1040 words: dropped.
  std::vector<Json> thousand(50, words_paragraph(20, "a")), more(52, words_paragraph(20, "b"));
  answer("DRAFT:", gen_answer("Longer", {{"S", more}}));
  answer("Topic: ", gen_answer("Draft", {{"S", thousand}}));
  GenerateOptions o;
  o.sources = three_sources();
  std::vector<std::string> logged;
  o.log = [&](const std::string& line) { logged.push_back(line); };
  const Script sc = generate("Storms", llm, o);
  const auto calls = asked();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(logged, std::vector<std::string>{"Draft is 1000 words; adjusting toward 1240."});
  EXPECT_EQ(calls[1].prompt.rfind(calls[0].prompt + "\n\nHere is a draft that is 1000 words; it should be about 1240 words. "
                                  "Expand it with more concrete detail FROM THE SOURCES",
                                  0),
            0u);
  EXPECT_NE(calls[1].prompt.find("while keeping the structure, facts and citations.\n\nDRAFT:\n{\"title\":\"Draft\",\"sections\":[{\"heading\":\"S\",\"paragraphs\":[{\"text\":\"a1 "),
            std::string::npos);
  EXPECT_EQ(sc.title, "Draft");
  EXPECT_EQ(sc.words(), 1000);
}

TEST_F(WriterLlm, WithoutSourcesBothCorrectionsAreTakenWhateverTheirLength) {
  answer("DRAFT:", std::vector<std::string>{gen_answer("Two", {{"S", std::vector<Json>(100, words_paragraph(20, "b"))}}).dump(),
                                             gen_answer("Three", {{"S", std::vector<Json>(10, words_paragraph(20, "c"))}}).dump()});
  answer("Topic: ", gen_answer("One", {{"S", std::vector<Json>(50, words_paragraph(20, "a"))}}));
  std::vector<std::string> logged;
  GenerateOptions o;
  o.log = [&](const std::string& line) { logged.push_back(line); };
  const Script sc = generate("Storms", llm, o);
  const auto calls = asked();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(calls[1].prompt.find("1240 words. Expand it with more concrete detail while keeping"), std::string::npos);
  EXPECT_NE(calls[2].prompt.find("Here is a draft that is 2000 words; it should be about 1240 words. Tighten it while"),
            std::string::npos);
  EXPECT_EQ(logged.size(), 2u);
  EXPECT_EQ(sc.title, "Three");  // final even though it is out of tolerance
}

TEST_F(WriterLlm, BannedPhrasesAreRepairedOnlyWhenTheyOccur) {
  styles::Style style;
  style.id = "";
  style.name = "House";
  style.banned_phrases = {"Game Changer", "buckle up", "at the end of the day"};
  EXPECT_EQ(detail::fix_banned("Nothing to see.", style, llm), "Nothing to see.");
  EXPECT_EQ(detail::fix_banned("A game changer!", std::nullopt, llm), "A game changer!");
  EXPECT_TRUE(asked().empty());

  answer("Rewrite this script so it contains none", Json{{"text", "Still a game changer. "}});
  const std::string text = "# One\n\nA game changer. Buckle up. At the end of the day, fine.";
  EXPECT_EQ(detail::fix_banned(text, style, llm), "Still a game changer. ");
  const auto calls = asked();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].prompt,
            "Rewrite this script so it contains none of these phrases: \"Game Changer\"; \"buckle up\"; \"at the end of "
            "the day\". Change only the sentences that contain them; keep everything else word for word, including '# ' "
            "headings and [VISUAL: ...] notes.\n\n" +
                text);

  // Generation runs the repair on its rendered text and keeps the style's id, empty as it is.
  answer("Topic: ", gen_answer("T", {{"H", {Json{{"text", "It was a game changer."}}}}}));
  GenerateOptions o;
  o.style = style;
  o.minutes = 0.1;
  const Script sc = generate("X", llm, o);
  EXPECT_TRUE(asked().back().prompt.ends_with("\n\n# H\n\nIt was a game changer."));
  ASSERT_TRUE(sc.style_id);
  EXPECT_EQ(*sc.style_id, "");
  EXPECT_EQ(sc.beats.at(0).text, "Still a game changer.");
}

TEST_F(WriterLlm, AnglesAreCutToNAndAMalformedAnswerIsAskedAgain) {
  Json angle = {{"title", "T"}, {"angle", "A"}, {"hook", "H"}, {"why_different", "W"}, {"story", {"s"}}, {"research", {"q"}}, {"supported", false}};
  Json seven = {{"angles", Json::array()}};
  for (int i = 0; i < 7; ++i) {
    angle["title"] = "T" + std::to_string(i);
    seven["angles"].push_back(angle);
  }
  Json broken = seven;
  broken["angles"][2].erase("supported");
  answer("Propose 3 genuinely different angles", std::vector<std::string>{broken.dump(), seven.dump()});
  AngleOptions o;
  o.n = 3;
  o.points = std::vector<std::string>{"first point", "second point"};
  o.tone = "warm";
  o.avoid = "Covered already: dams.";
  const std::vector<Angle> got = angles("Dams", llm, o);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].title, "T2");
  const auto calls = asked();
  ASSERT_EQ(calls.size(), 2u);  // the corrective retry
  EXPECT_EQ(calls[1].prompt, calls[0].prompt);
  const std::string& p = calls[0].prompt;
  EXPECT_EQ(calls[0].max_tokens, 6000 + 4000);
  EXPECT_EQ(p.rfind("Topic: Dams\n\nPropose 3 genuinely different angles", 0), 0u);
  EXPECT_LT(p.find("Tone: warm"), p.find("Covered already: dams."));
  EXPECT_LT(p.find("- first point\n- second point"), p.find("Open with one of these seven hook types."));
  EXPECT_TRUE(p.ends_with(std::string(hooks::PICK) +
                          "\n\nEvery angle must keep all of the customer's key points; angles differ in how they tell them."));
  EXPECT_EQ(p.find("Sources:"), std::string::npos);
  EXPECT_NE(p.find("Prefer angles the sources support"), std::string::npos);

  AngleOptions with_sources;
  with_sources.sources = three_sources();
  answer("Propose 5", Json{{"angles", Json::array({angle, angle})}});
  EXPECT_EQ(angles("Dams", llm, with_sources).size(), 2u);
  EXPECT_TRUE(asked().back().prompt.ends_with("\n\nSources:\n\n<40000> S1 S2 S3"));
}

TEST(SideBySide, SentenceRowsFollowTheGestaltMatcher) {
  struct Case {
    const char* name;
    std::string before, after;
    std::vector<std::vector<std::string>> rows;
  };
  const Case cases[] = {
      {"equal texts", "One. Two.", "One. Two.", {{"equal", "One. Two.", "One. Two."}}},
      {"a paragraph break is no change", "One. Two.", "One.\n \t\nTwo.", {{"equal", "One. Two.", "One. Two."}}},
      {"blank texts", "", " \n\n ", {}},
      {"empty draft", "", "New one. New two.", {{"insert", "", "New one. New two."}}},
      {"empty result", "Old.", "", {{"delete", "Old.", ""}}},
      {"middle reworded", "A one. B two. C three.", "A one. B changed. C three.",
       {{"equal", "A one.", "A one."}, {"replace", "B two.", "B changed."}, {"equal", "C three.", "C three."}}},
      {"case and punctuation count", "Hello there.", "hello there!", {{"replace", "Hello there.", "hello there!"}}},
      {"a repeat matches first", "X here. Y here. X here.", "X here.", {{"equal", "X here.", "X here."}, {"delete", "Y here. X here.", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> got;
    for (const DiffRow& r : side_by_side(c.before, c.after)) got.push_back({r.op, r.before, r.after});
    EXPECT_EQ(got, c.rows);
  }
}

TEST_F(WriterLlm, ImproveGivesTheParsedScriptTheChangesAndTheDiff) {
  answer("Improve this draft", Json{{"text", "# Intro\n\nA strong open. Second line stays."},
                                    {"changes", {"Stronger hook"}}});
  styles::Style style;
  style.name = "Mine";
  style.tone = "dry";
  const std::string draft = "\n\nWeak open. Second line stays.\n";
  const Improvement r = improve(draft, llm, style, 1200);
  const std::string p = asked().at(0).prompt;
  EXPECT_EQ(p, std::string("Improve this draft narration script. Keep the author's facts, voice and intent. Add a stronger "
                           "hook if it lacks one, fix pacing, cut filler, make it sound natural when read aloud. If it is "
                           "an outline, write it out as full narration.\n\nKeep any [VISUAL: ...] notes the author wrote, "
                           "attached to the same sentences.\n\nTarget length: about 1200 words.\n\n") +
                   style.as_prompt() + "\n\nDRAFT:\n" + draft);
  EXPECT_EQ(r.changes, std::vector<std::string>{"Stronger hook"});
  ASSERT_FALSE(r.script.beats.empty());
  EXPECT_EQ(r.script.beats[0].section, "Intro");
  ASSERT_EQ(r.diff.size(), 2u);
  EXPECT_EQ(r.diff[0].op, "replace");
  EXPECT_EQ(r.diff[0].before, "Weak open.");
  EXPECT_EQ(r.diff[0].after, "# Intro A strong open.");
  EXPECT_EQ(r.diff[1].op, "equal");
  EXPECT_EQ(r.diff[1].after, "Second line stays.");

  improve("Draft.", llm, std::nullopt, 0);
  EXPECT_EQ(asked().back().prompt.find("Target length"), std::string::npos);
}

Script five_beats() {
  Script sc = script::parse(
      "First beat is here.\n\nSecond beat is here.\n\nThird beat is here.\n\nFourth beat is here.\n\nFifth beat is here.");
  sc.beats[1].citations = {"S10", "S2"};
  sc.beats[2].citations = {"S2", "S1"};
  sc.flags = {Json{{"beat_id", sc.beats[1].id}, {"type", "fact"}}, Json{{"beat_id", sc.beats[3].id}, {"type", "style"}},
              Json{{"type", "note"}}};
  return sc;
}

TEST_F(WriterLlm, RewriteReplacesOnlyTheChosenRunAndKeepsIdsUnique) {
  answer("Return only the replacement narration", Json{{"text", "Second beat is here.\n\nA new line.\n\nA new line."}});
  Script sc = five_beats();
  const std::string third = sc.beats[2].id, fourth = sc.beats[3].id, second = sc.beats[1].id;
  regenerate(sc, {third, "nope", second}, llm, "shorten", "ignored");
  const std::string p = asked().at(0).prompt;
  EXPECT_EQ(p,
            "Shorten this passage by about 40% without losing the key facts.\nReturn only the replacement narration for the "
            "PASSAGE; it must flow from BEFORE into AFTER.\n\nBEFORE: First beat is here.\n\nPASSAGE: Second beat is here. "
            "Third beat is here.\n\nAFTER: Fourth beat is here. Fifth beat is here.");
  ASSERT_EQ(sc.beats.size(), 6u);
  EXPECT_EQ(sc.beats[1].id, second + "x");  // same text, never the replaced beat's id
  EXPECT_EQ(sc.beats[4].id, fourth);
  EXPECT_NE(sc.beats[2].id, sc.beats[3].id);
  EXPECT_EQ(sc.beats[2].citations, (std::vector<std::string>{"S1", "S10", "S2"}));
  ASSERT_EQ(sc.flags.size(), 2u);
  EXPECT_EQ(sc.flags[0]["type"], "style");
}

TEST_F(WriterLlm, RewriteRefusesBeforeAskingAndKeepsTheScript) {
  Script sc = five_beats();
  const Json before = sc.to_json();
  EXPECT_EQ(refusal([&] { regenerate(sc, {}, llm); }), "Select at least one beat.");
  EXPECT_EQ(refusal([&] { regenerate(sc, {"unknown"}, llm); }), "Select at least one beat.");
  EXPECT_EQ(refusal([&] { regenerate(sc, {sc.beats[0].id, sc.beats[2].id}, llm); }), "Select beats that are next to each other.");
  answer("PASSAGE: First beat", Json{{"text", "  "}});
  EXPECT_EQ(refusal([&] { regenerate(sc, {sc.beats[0].id}, llm); }), "The AI gave back no narration for those lines. Try again.");
  EXPECT_EQ(asked().at(0).prompt.rfind("Rewrite this passage so it reads better aloud.", 0), 0u);
  EXPECT_NE(asked().at(0).prompt.find("BEFORE: \n\nPASSAGE: First beat is here."), std::string::npos);
  sc.locked = true;
  EXPECT_EQ(refusal([&] { regenerate(sc, {sc.beats[4].id}, llm, "custom", "Make it rhyme"); }),
            "The script is locked for building. Unlock it to make changes.");
  EXPECT_EQ(asked().size(), 1u);
  sc.locked = false;
  EXPECT_EQ(sc.to_json(), before);

  answer("Make it rhyme", Json{{"text", "Rhymes."}});
  sc.sources = {J(R"({"id": "S1", "title": "One", "url": "", "text": "t", "provider": "web"})")};
  regenerate(sc, {sc.beats[4].id}, llm, "custom", "Make it rhyme");
  EXPECT_TRUE(asked().back().prompt.ends_with("\n\nAFTER: \n\nOnly use facts supported by these sources:\n<30000> S1"));
  EXPECT_EQ(asked().back().max_tokens, 8000 + 8000);
}

TEST_F(WriterLlm, CitedFactCheckBatchesBeatsAndKeepsStyleFlags) {
  std::string text;
  for (int i = 1; i <= 31; ++i) text += "Beat number " + std::to_string(i) + " says a thing.\n\n";
  Script sc = script::parse(text);
  ASSERT_EQ(sc.beats.size(), 31u);
  sc.sources = {J(R"({"id": "S1", "title": "One", "url": "", "text": "t", "provider": "web"})")};
  sc.flags = {Json{{"beat_id", sc.beats[0].id}, {"type", "fact"}}, Json{{"beat_id", "b"}, {"type", "style"}}};
  answer("careful fact-checker for documentary",
         Json{{"claims", {{{"beat_id", sc.beats[0].id}, {"claim", "c1"}, {"verdict", "supported"}, {"source_ids", {"S1", "S7", "S1"}}},
                          {{"beat_id", "gone"}, {"claim", "c2"}, {"verdict", "contradicted"}}}}});
  std::vector<std::string> logged;
  const auto found = fact_check(sc, llm, std::nullopt, 30, [&](const std::string& l) { logged.push_back(l); });
  EXPECT_EQ(logged, (std::vector<std::string>{"Checking beats 1-30 of 31", "Checking beats 31-31 of 31"}));
  const auto calls = asked();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].prompt,
            "List every checkable factual claim in these narration beats (names, dates, numbers, causes, quotes, "
            "superlatives) and judge each against the SOURCES only, not your own knowledge.\nsupported = a source states "
            "it; contradicted = a source says otherwise; unsupported = sources cover the topic but not this claim; "
            "unverifiable = opinion or not covered at all.\nUse the beat ids in brackets.\n\nBEATS:\n[" +
                sc.beats[30].id + "] Beat number 31 says a thing.\n\nSOURCES:\n<60000> S1");
  ASSERT_EQ(found.size(), 2u);  // one claim per batch answer; the unknown beat is dropped
  EXPECT_EQ(found[0], (Json{{"beat_id", sc.beats[0].id}, {"claim", "c1"}, {"verdict", "supported"}, {"source_ids", {"S1", "S1"}},
                            {"note", ""}, {"type", "fact"}}));
  ASSERT_EQ(sc.flags.size(), 3u);
  EXPECT_EQ(sc.flags[2]["type"], "style");
}

TEST_F(WriterLlm, WithoutSourcesTheModelsOwnKnowledgeIsMarked) {
  Script sc = script::parse("The tower is 330 metres tall.\n\nIt opened in 1889.");
  sc.locked = true;
  answer("sceptical fact-checker",
         Json{{"claims", {{{"beat_id", sc.beats[0].id}, {"claim", "330 m"}, {"verdict", "unsupported"}, {"note", "About right::"}},
                          {{"beat_id", sc.beats[1].id}, {"claim", "1889"}, {"verdict", "supported"}, {"source_ids", {"S1"}}}}}});
  std::vector<std::string> logged;
  const auto found = fact_check(sc, llm, std::vector<Source>{}, 30, [&](const std::string& l) { logged.push_back(l); });
  EXPECT_EQ(logged, std::vector<std::string>{"No research sources: checking claims with Claude (Anthropic)'s own knowledge (no citations)"});
  EXPECT_TRUE(asked().at(0).prompt.ends_with("It opened in 1889."));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["verdict"], "unverifiable");
  EXPECT_EQ(found[0]["note"], "AI knowledge, no source: About right");
  EXPECT_EQ(found[1]["note"], "AI knowledge, no source");
  EXPECT_EQ(found[1]["source_ids"], Json::array());
  EXPECT_EQ(found[1]["method"], "ai_knowledge");
  EXPECT_EQ(sc.flags.size(), 2u);

  Script none;
  EXPECT_TRUE(fact_check(none, llm).empty());
  EXPECT_EQ(asked().size(), 1u);
}

}  // namespace
}  // namespace kestrio::durvex::writer::test
