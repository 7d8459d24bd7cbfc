#include "durvex/build_texts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "core/project.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::build {
namespace {

using testing::TempDir;

Script script_of(const std::string& title, const std::vector<std::pair<std::string, std::string>>& beats) {
  Script sc;
  sc.title = title;
  int n = 0;
  for (const auto& [section, text] : beats) {
    script::Beat b;
    b.id = "b" + std::to_string(++n);
    b.section = section;
    b.text = text;
    sc.beats.push_back(b);
  }
  return sc;
}

// A project whose timeline starts each beat at the given seconds and shows `credits` ledger assets
// (each credited "Maker <i>" with a page), plus a map graphic when asked.
struct Fixture {
  TempDir tmp{"kestrio-texts"};
  Project project = Project::create(tmp / "p", "P", "durvex");

  void timeline(const std::vector<double>& starts, int credits = 0, bool map = false,
                const std::string& maker = "Maker") {
    Json beats = Json::array();
    for (std::size_t i = 0; i < starts.size(); ++i) beats.push_back({{"id", "b" + std::to_string(i + 1)}, {"start", starts[i]}});
    Json video = Json::array();
    for (int i = 0; i < credits; ++i) {
      const std::string key = project.record({{"source", "pexels"},
                                              {"asset_id", std::to_string(1000 + i)},
                                              {"license", "Pexels License"},
                                              {"attribution", maker + " " + std::to_string(1000 + i)},
                                              {"page_url", "https://www.pexels.com/video/" + std::to_string(1000 + i) + "/"}});
      video.push_back({{"asset", key}});
    }
    if (map) video.push_back({{"graphic", {{"layers", Json::array({{{"type", "map"}}})}}}});
    Json d = project.load();
    d["timeline"]["beats"] = beats;
    d["timeline"]["tracks"]["video"] = video;
    project.save(d);
  }
};

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ExportName, KeepsLettersOfAnyScriptAndFallsBackToVideo) {
  struct Case {
    const char* title;
    const char* name;
  } cases[] = {
      {"What's <this>?", "Whats this"},
      {"???", "video"},
      {"", "video"},
      {"  Über Straße — 東京 2024 ", "Über Straße  東京 2024"},
      {"fine-name_ok", "fine-name_ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(export_name(script_of(c.title, {})), c.name) << c.title;
}

TEST(Clock, CutsSecondsAndAddsHoursFromOneHour) {
  EXPECT_EQ(clock(0), "0:00");
  EXPECT_EQ(clock(65.9), "1:05");
  EXPECT_EQ(clock(600), "10:00");
  EXPECT_EQ(clock(725), "12:05");
  EXPECT_EQ(clock(3725.4), "1:02:05");
}

TEST(Chapters, DropShortOnesAndNeedThreeFromZero) {
  struct Case {
    std::vector<std::string> sections;
    std::vector<double> starts;
    std::vector<std::string> lines;
  } cases[] = {
      {{"A", "B", "C", "D"}, {0, 20, 25, 60}, {"0:00 A", "0:25 C", "1:00 D"}},
      {{"A", "B", "C", "D"}, {0, 8, 30, 60}, {}},
      {{"A", "B"}, {0, 100}, {}},
      {{"A", "B", "C"}, {5, 100, 200}, {"0:00 A", "1:40 B", "3:20 C"}},
      {{"A", "A", "", "A", "B", "C"}, {0, 20, 40, 60, 80, 100}, {"0:00 A", "1:20 B", "1:40 C"}},
      {{"A", "B", "A", "C"}, {0, 30, 60, 90}, {"0:00 A", "0:30 B", "1:00 A", "1:30 C"}},
      {{"A", "B", "C"}, {0, 10, 20}, {"0:00 A", "0:10 B", "0:20 C"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::vector<std::pair<std::string, std::string>> beats;
    for (const auto& s : c.sections) beats.push_back({s, "Words."});
    f.timeline(c.starts);
    EXPECT_EQ(chapters(f.project, script_of("T", beats)), c.lines) << ::testing::PrintToString(c.starts);
  }
}

TEST(Description, OpensWithTheVideosOwnWordsThenSourcesCreditsAndMaps) {
  Fixture f;
  f.timeline({0, 20, 40}, 2, true, "<Maker>");
  Script sc = script_of("Title", {{"A", "The flood came at night. Nobody was ready."}, {"B", "Then the town rose."}, {"C", "x"}});
  sc.sources = {{{"title", "A <b> page"}, {"url", "https://a.example/1"}}, {{"title", "No link"}, {"url", ""}}};
  const std::string d = description(f.project, sc);
  EXPECT_EQ(d,
            "The flood came at night. Nobody was ready. Then the town rose. x\n\n"
            "Chapters:\n0:00 A\n0:20 B\n0:40 C\n\n"
            "Sources:\n- A \u2039b\u203A page: https://a.example/1\n\n"
            "Footage credits:\n"
            "- \u2039Maker\u203A 1000 \u2014 https://www.pexels.com/video/1000/\n"
            "- \u2039Maker\u203A 1001 \u2014 https://www.pexels.com/video/1001/\n\n"
            "Map data: Natural Earth (public domain). Place names: GeoNames, CC BY 4.0.\n");
  const auto path = f.tmp / "credits.txt";
  std::ofstream(path) << "old";
  full_credits(f.project, path, d);
  EXPECT_FALSE(std::filesystem::exists(path)) << "credits that fit leave no pinned-comment file";
}

TEST(Description, OpeningStopsAtTheFirstSentenceThatPassesFortyFiveWords) {
  Fixture f;
  f.timeline({});
  std::string long_one;
  for (int i = 0; i < 50; ++i) long_one += "word ";
  long_one += "end.";
  EXPECT_EQ(description(f.project, script_of("T", {{"", long_one + " Short one."}})), long_one + "\n");
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "word ";
  forty = base::strip(forty) + ".";
  EXPECT_EQ(description(f.project, script_of("T", {{"", forty + " Six more words in this one. Ok."}})), forty + "\n")
      << "a later sentence that would fit is not tried";
  EXPECT_EQ(description(f.project, script_of("Only title", {})), "Only title\n");
}

TEST(Description, CreditsFallBackToNoLinksThenAreCutWithTheNoteAndPinnedParts) {
  Fixture f;
  f.timeline({}, 30);
  Script sc = script_of("T", {{"", "Hello."}});
  // 30 credits with links run near 1,900 characters; without links about 500.
  const std::string linked = description(f.project, sc, 5000);
  EXPECT_NE(linked.find("https://www.pexels.com/video/1029/"), std::string::npos);

  const std::string plain = description(f.project, sc, 800);
  EXPECT_EQ(plain.find("https://"), std::string::npos);
  EXPECT_NE(plain.find("- Maker 1029\n"), std::string::npos);
  EXPECT_EQ(plain.find(FULL_CREDITS_NOTE), std::string::npos);

  const std::string cut = description(f.project, sc, 300);
  EXPECT_LE(base::code_points(cut), 300u);
  const auto note = cut.find("\u2026and ");
  ASSERT_NE(note, std::string::npos);
  int shown = 0;
  for (std::size_t at = cut.find("- Maker"); at != std::string::npos; at = cut.find("- Maker", at + 1)) ++shown;
  EXPECT_EQ(cut.substr(note), "\u2026and " + std::to_string(30 - shown) + " more. " + FULL_CREDITS_NOTE + "\n");
  EXPECT_GT(shown, 0);

  const auto path = f.tmp / "full.txt";
  full_credits(f.project, path, cut);
  const std::string pinned = read(path);
  EXPECT_EQ(pinned.rfind("Paste this as a pinned comment on the video.\n\nFootage credits:\n- Maker 1000 \u2014 https://", 0), 0u);
  EXPECT_NE(pinned.find("1029/\n"), std::string::npos);
}

TEST(FullCredits, SplitsLongCreditsIntoCommentParts) {
  Fixture f;
  // 160 lines of some 165 characters: roughly 26,000 characters, three parts.
  f.timeline({}, 160, false, std::string(120, 'M'));
  const auto path = f.tmp / "full.txt";
  full_credits(f.project, path, std::string("x ") + FULL_CREDITS_NOTE);
  const std::string text = read(path);
  EXPECT_EQ(text.rfind("Paste this as a pinned comment on the video (3 comments: YouTube allows 10,000 characters in one).\n\n", 0), 0u);
  std::size_t parts = 0, from = 0;
  std::vector<std::string> pieces;
  const std::string sep = "\n\n----------\n\n";
  const std::string body = text.substr(text.find("\n\n") + 2);
  for (std::size_t at; (at = body.find(sep, from)) != std::string::npos; from = at + sep.size()) pieces.push_back(body.substr(from, at - from));
  pieces.push_back(body.substr(from));
  parts = pieces.size();
  ASSERT_EQ(parts, 3u);
  EXPECT_EQ(pieces[1].rfind("Footage credits (continued):\n", 0), 0u);
  for (const auto& p : pieces) EXPECT_LE(base::code_points(p), 9801u);
}

}  // namespace
}  // namespace kestrio::durvex::build
