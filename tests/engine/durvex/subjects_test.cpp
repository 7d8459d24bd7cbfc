#include "durvex/subjects.hpp"

#include <gtest/gtest.h>

#include "base/hashing.hpp"
#include "core/project.hpp"
#include "durvex/script.hpp"
#include "durvex/subject_cards.hpp"
#include "support/temp_dir.hpp"

#include <opencv2/imgcodecs.hpp>

#include <filesystem>

namespace kestrio::durvex::subjects {
namespace {

Subject subject(const std::string& name, const std::string& type, std::vector<std::string> facts = {}) {
  Subject s;
  s.id = sid(name);
  s.subject_type = type;
  s.canonical_name = name;
  s.card_facts = std::move(facts);
  return s;
}

BeatSubject entry(const std::string& beat_id, const std::string& name) {
  BeatSubject b;
  b.beat_id = beat_id;
  b.subject = name;
  return b;
}

script::Beat line(const std::string& id, const std::string& text) {
  script::Beat b;
  b.id = id;
  b.text = text;
  return b;
}

TEST(SubjectId, FollowsTheLettersAndDigitsOfTheName) {
  const std::string seventy = std::string(59, 'a') + " bcdefghij";
  struct Case {
    std::string name, id;
  } cases[] = {
      {"1969 Chevrolet Camaro Z/28", "1969-chevrolet-camaro-z-28"},
      {"Kitty Hawk, North Carolina", "kitty-hawk-north-carolina"},
      {"Camaro Z/28", "camaro-z-28"},
      {"camaro z 28", "camaro-z-28"},
      {"camaro z28", "camaro-z28"},
      {"  --Mara Quell!! ", "mara-quell"},
      {"Café", "caf"},
      {"", "subject"},
      {"?!…", "subject"},
      // Cut after the ends are trimmed, so the id may end in "-".
      {seventy, std::string(59, 'a') + "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(sid(c.name), c.id) << c.name;
}

TEST(ScriptHash, CountsOnlyTheBeatsIdsAndTexts) {
  script::Script none;
  EXPECT_EQ(script_hash(none), base::sha1_hex("[]").substr(0, 12));
  script::Script sc;
  sc.title = "One";
  sc.beats = {line("b1", "A car."), line("b2", "Un café \"noir\".")};
  // Non-ASCII text is hashed in its escaped JSON form, so every machine gets the same hash.
  EXPECT_EQ(script_hash(sc),
            base::sha1_hex(R"([["b1", "A car."], ["b2", "Un caf\u00e9 \"noir\"."]])").substr(0, 12));
  script::Script retitled = sc;
  retitled.title = "Two";
  retitled.beats[0].section = "Intro";
  EXPECT_EQ(script_hash(retitled), script_hash(sc));
  script::Script edited = sc;
  edited.beats[0].text = "A cat.";
  EXPECT_NE(script_hash(edited), script_hash(sc));
  script::Script swapped = sc;
  std::swap(swapped.beats[0], swapped.beats[1]);
  EXPECT_NE(script_hash(swapped), script_hash(sc));
}

TEST(Registry, LooksUpSubjectsBeatsAndParents) {
  Registry reg;
  reg.subjects = {subject("Camaro Z/28", "vehicle"), subject("Engine bay", "part"), subject("camaro z 28", "vehicle")};
  reg.subjects[1].part_of = "Camaro Z/28";
  reg.beats = {entry("b1", "CAMARO z-28"), entry("b2", "Nobody"),
               entry("b1", "Engine bay"), entry("b3", "")};

  // Two subjects of one id: by_id keeps the later, for_beat finds the earlier.
  EXPECT_EQ(reg.by_id().at("camaro-z-28"), &reg.subjects[2]);
  auto [s1, e1] = reg.for_beat("b1");
  EXPECT_EQ(s1, &reg.subjects[0]);
  EXPECT_EQ(e1, &reg.beats[0]);
  auto [s2, e2] = reg.for_beat("b2");
  EXPECT_EQ(s2, nullptr);
  EXPECT_EQ(e2, &reg.beats[1]);
  const auto [s9, e9] = reg.for_beat("b9");
  EXPECT_EQ(s9, nullptr);
  EXPECT_EQ(e9, nullptr);
  EXPECT_EQ(reg.for_beat("b3").first, nullptr);  // an empty name finds only a subject "subject"

  EXPECT_EQ(parent(reg, &reg.subjects[1]), &reg.subjects[0]);
  reg.subjects[1].part_of = "camaro z/28";  // exact name only
  EXPECT_EQ(parent(reg, &reg.subjects[1]), nullptr);
  EXPECT_EQ(parent(reg, nullptr), nullptr);
}

TEST(Registry, SavesEveryFieldAndReadsBack) {
  testing::TempDir dir;
  const core::project::Project project(dir.path());
  EXPECT_FALSE(load(project).has_value());
  EXPECT_FALSE(std::filesystem::exists(path(project)));

  Registry reg;
  reg.subjects = {subject("Zoë Marsh", "person", {"Flew in 1931"})};
  reg.subjects[0].attributes = Json{{"role", "pilot"}, {"era", "1930s"}};
  reg.subjects[0].suggested_sources = {Json{{"name", "Archive"}, {"url", "https://example.org"}}};
  reg.beats = {entry("b1", "Zoë Marsh")};
  reg.script_hash = "0123456789ab";
  save(project, reg);
  EXPECT_FALSE(std::filesystem::exists(dir / "subjects.tmp"));
  const std::string text = testing::read_file(path(project));
  EXPECT_EQ(text.rfind("{\n \"subjects\": [\n  {\n   \"id\": \"zo-marsh\",", 0), 0u) << text;
  EXPECT_NE(text.find("\"canonical_name\": \"Zoë Marsh\""), std::string::npos);  // unescaped
  EXPECT_NE(text.find("\"must_show\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"edited\": false"), std::string::npos);
  EXPECT_NE(text.find("\"also\": []"), std::string::npos);
  EXPECT_EQ(load(project), reg);
  // Attributes keep their stored order, not the order of their keys.
  EXPECT_EQ(load(project)->subjects[0].attributes.begin().key(), "role");
}

TEST(Registry, ReadsSparseFilesAndRefusesBrokenOnes) {
  testing::TempDir dir;
  const core::project::Project project(dir.path());
  dir.write("subjects.json",
            R"({"subjects": [{"subject_type": "place", "canonical_name": "Kitty Hawk", "colour": "blue"}],
                "beats": [{"beat_id": "b1", "subject": "Kitty Hawk"}], "version": 3})");
  const auto reg = load(project);
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->subjects[0].part_of, "");
  EXPECT_FALSE(reg->subjects[0].edited);
  EXPECT_TRUE(reg->beats[0].also.empty());
  EXPECT_EQ(reg->script_hash, "");

  for (const std::string broken : {
           "",
           "[]",
           R"({"subjects": [{"subject_type": "Place", "canonical_name": "Kitty Hawk"}]})",
           R"({"subjects": [{"subject_type": "place"}]})",
           R"({"subjects": [{"subject_type": "place", "canonical_name": 7}]})",
           R"({"subjects": [{"subject_type": "place", "canonical_name": "x", "attributes": {"year": 1903}}]})",
           R"({"beats": [{"beat_id": "b1"}]})",
           "{\"script_hash\": \"\xff\"}",
       }) {
    dir.write("subjects.json", broken);
    EXPECT_ANY_THROW(load(project)) << broken;
    EXPECT_EQ(testing::read_file(path(project)), broken);
  }
}

TEST(Describe, GivesWhatACorrectShotShows) {
  Subject tractor = subject("Farm tractor", "generic");
  EXPECT_EQ(describe(tractor),
            "Subject: Farm tractor (generic)\nThis is a general kind of thing, not one named item: any real footage of "
            "this kind of scene is exact (people at work, the place, the equipment, close-ups). Judge the kind of "
            "scene, not the exact model of equipment.");
  Subject bay = subject("Engine bay", "part");
  bay.attributes = Json{{"engine", "302 V8"}, {"trim", ""}, {"year", "1969"}};
  bay.part_of = "Camaro Z/28";
  bay.must_show = {"the engine"};
  bay.must_not_show = {"a boat engine", "a truck"};
  BeatSubject beat = entry("b1", "Engine bay");
  beat.must_show = {"the air cleaner"};
  EXPECT_EQ(describe(bay, &beat),
            "Subject: Engine bay (part)\n"
            "Key attributes: engine: 302 V8; year: 1969\n"
            "It is part of: Camaro Z/28. Show it on or as part of Camaro Z/28 (or that kind of thing); the same kind "
            "of part on something else (another kind of vehicle, a boat, a machine) is WRONG.\n"
            "A correct shot shows: the engine; the air cleaner\n"
            "Common mistakes (these are WRONG): a boat engine; a truck");
  EXPECT_EQ(describe(subject("Camaro", "vehicle")), "Subject: Camaro (vehicle)");
}

TEST(ShownFacts, PrintWhoAPersonIsAndTheScriptsFactsOfAThing) {
  Subject engine = subject("Engine", "part", {"302 cu in V8", "302 cu in V8 engine", "Built 1967-1969",
                                              "Built 1967 to 1969", "built 1967 TO 1969!"});
  EXPECT_EQ(shown_facts(engine), (std::vector<std::string>{"302 cu in V8 engine", "Built 1967 to 1969"}));
  EXPECT_EQ(shown_facts(subject("Engine", "part"), "It roars."), std::vector<std::string>{"It roars."});
  EXPECT_TRUE(shown_facts(subject("Engine", "part")).empty());

  Subject senator = subject("Ada Brook", "person",
                            {"Former senator ", "Two doses about 97 percent effective", "Brook called it a cure",
                             "Ms BROOK won in 1990", "Brooks family", "brook again"});
  senator.attributes = Json{{"role", " former senator"}};
  EXPECT_EQ(shown_facts(senator, "A line about doses."),
            (std::vector<std::string>{"Former senator", "Brook called it a cure", "Ms BROOK won in 1990", "Brooks family"}));
  Subject nobody = subject("Ada Brook", "person", {"Two doses about 97 percent effective"});
  EXPECT_TRUE(shown_facts(nobody, "A line.").empty());
}

// A project folder with its ledger, for the cards.
class Cards : public ::testing::Test {
 protected:
  testing::TempDir dir{"kestrio-cards"};
  core::project::Project project = core::project::Project::create(dir / "p", "Cards", "durvex");

  static cv::Vec3b at(const cv::Mat& m, int x, int y) { return m.at<cv::Vec3b>(y, x); }
};

TEST_F(Cards, ADrawnCardIsReusedUnderItsContentKey) {
  Subject car = subject("Camaro Z/28", "vehicle", {"Built 1967 to 1969"});
  const auto [key, file] = card(project, car, 640, 360, "The car.");
  const std::string digits = card_key("Camaro Z/28", {"Built 1967 to 1969"}, 640, 360, default_palette(),
                                      default_fonts(), "bar");
  EXPECT_EQ(key, "pramble:card-" + digits);
  EXPECT_EQ(std::filesystem::path(file), project.dir() / "media" / "cards" / ("card_" + digits + ".png"));
  const cv::Mat pic = cv::imread(file);
  EXPECT_EQ(pic.cols, 640);
  EXPECT_EQ(pic.rows, 360);
  const Json entry = project.ledger()["assets"][key];
  EXPECT_EQ(entry["license"], "generated");
  EXPECT_EQ(entry["local_file"], file);

  // The same inputs draw nothing; a lost file is drawn again under the same name; any change of
  // what the card shows gives a new key.
  const auto written = std::filesystem::last_write_time(file);
  EXPECT_EQ(card(project, car, 640, 360, "The car."), std::make_pair(key, file));
  EXPECT_EQ(std::filesystem::last_write_time(file), written);
  std::filesystem::remove(file);
  EXPECT_EQ(card(project, car, 640, 360, "The car."), std::make_pair(key, file));
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_NE(card(project, car, 1920, 1080).first, key);
  Subject other = car;
  other.card_facts = {"Built 1967 to 1970"};
  EXPECT_NE(card(project, other, 640, 360).first, key);
  dir.write("p/video_look.json", R"({"card_layout": "rule"})");
  EXPECT_NE(card(project, car, 640, 360, "The car.").first, key);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "p" / "media" / "cards") == false);
  for (const auto& f : std::filesystem::directory_iterator(dir / "p" / "media" / "cards"))
    EXPECT_EQ(f.path().string().find(".part"), std::string::npos);
}

TEST_F(Cards, LayoutsPlaceTheirAccentShapes) {
  // An empty name and no facts: the block is the gap alone, centred.
  const Subject blank = subject("", "concept");
  const cv::Vec3b bg(0x12, 0x0D, 0x0B), accent(0xC5, 0xD1, 0x4F);  // blue, green, red
  struct Case {
    Json look;  // video_look.json, or null for none
    std::vector<std::pair<int, int>> lit, dark;
  } cases[] = {
      // "bar": the bar from (120, 520) to (136, 560), corners included.
      {nullptr, {{120, 520}, {136, 560}, {128, 540}}, {{119, 540}, {137, 540}, {128, 519}, {128, 561}}},
      {Json{{"palette", "x"}}, {{120, 520}, {136, 560}}, {{137, 540}}},
      // "rule": 64 more above, so the block starts at 488; the rule from (120, 488) to (260, 500).
      {Json{{"card_layout", "rule"}}, {{120, 488}, {260, 500}}, {{261, 494}, {120, 501}, {128, 540}}},
      // Any other layout draws no accent.
      {Json{{"card_layout", nullptr}}, {}, {{120, 520}, {128, 540}, {960, 540}}},
  };
  for (const auto& c : cases) {
    if (c.look.is_null()) {
      std::filesystem::remove(project.dir() / "video_look.json");
    } else {
      dir.write("p/video_look.json", c.look.dump());
    }
    const cv::Mat pic = cv::imread(card(project, blank, 1920, 1080).second);
    for (const auto& [x, y] : c.lit) EXPECT_EQ(at(pic, x, y), accent) << c.look.dump() << " " << x << "," << y;
    for (const auto& [x, y] : c.dark) EXPECT_EQ(at(pic, x, y), bg) << c.look.dump() << " " << x << "," << y;
  }
  dir.write("p/video_look.json", R"({"card_layout": "centre"})");
  // "centre": the short rule under the (absent) name, dropped 14 more: from (900, 550) to (1020, 560).
  const cv::Mat pic = cv::imread(card(project, blank, 1920, 1080).second);
  EXPECT_EQ(at(pic, 900, 550), accent);
  EXPECT_EQ(at(pic, 1020, 560), accent);
  EXPECT_EQ(at(pic, 899, 555), bg);
  EXPECT_EQ(at(pic, 960, 549), bg);
}

TEST_F(Cards, TheNameAndFactsAreDrawnInsideTheBlock) {
  Subject car = subject("Camaro", "vehicle", {"Built 1967 to 1969"});
  const cv::Mat pic = cv::imread(card(project, car, 1920, 1080).second);
  // One name line and one fact line: the block is 242 high and starts at 419; the text starts at
  // x 176, right of the bar.
  auto lit_between = [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y)
      for (int x = 176; x < 1800; ++x)
        if (pic.at<cv::Vec3b>(y, x)[0] > 0x80) return true;
    return false;
  };
  EXPECT_TRUE(lit_between(419, 539));   // the name
  EXPECT_TRUE(lit_between(579, 661));   // the fact
  EXPECT_FALSE(lit_between(0, 400));    // nothing above the block
  EXPECT_FALSE(lit_between(700, 1080));  // nothing below it
}

}  // namespace
}  // namespace kestrio::durvex::subjects
