#include "core/knowledge.hpp"

#include "base/sqlite.hpp"
#include "base/threads.hpp"
#include "core/library.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kestrio::core::knowledge {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::ScopedEnv;
using testing::TempDir;
using Strings = std::vector<std::string>;

class Memory : public ::testing::Test {
 protected:
  TempDir tmp_;
  ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
  Library lib_{tmp_ / "data" / "media"};  // the default library's folder, so both meet

  Strings list(const Json& rec, const char* key) { return rec[key].get<Strings>(); }
};

TEST_F(Memory, LearnStoresOneRecordPerNormalName) {
  auto rec = learn("1967 Ford Mustang Fastback", {.type = "vehicle"}, &lib_);
  EXPECT_EQ(rec["name"], "1967 Ford Mustang Fastback");
  EXPECT_EQ(rec["type"], "vehicle");
  EXPECT_EQ(rec["confirmed"], 0);
  EXPECT_EQ(rec["must_show"], Json::array());
  Strings keys;
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Strings{"name", "type", "updated", "attributes", "must_show", "must_not_show", "good_searches",
                           "weak_searches", "aliases", "videos", "confirmed", "rejected", "notes"}));
  EXPECT_TRUE(get("1967 ford mustang fastback.", &lib_));
  EXPECT_FALSE(get("1967 Ford Mustang", &lib_));

  rec = learn("1967 FORD Mustang fastback", {.confirmed = 1}, &lib_);
  EXPECT_EQ(rec["name"], "1967 Ford Mustang Fastback");
  EXPECT_EQ(rec["type"], "vehicle");
  EXPECT_EQ(rec["confirmed"], 1);

  learn("1967 Ford Mustang Fastback", {.attributes = {{"make", "Ford"}, {"year", "1967"}}}, &lib_);
  rec = learn("1967 Ford Mustang Fastback", {.attributes = {{"make", ""}, {"year", "1968"}, {"trim", nullptr}}}, &lib_);
  EXPECT_EQ(rec["attributes"], (Json{{"make", "Ford"}, {"year", "1968"}}));

  // Without lib, each call opens the default library: the same store.
  EXPECT_EQ(all_subjects().size(), 1u);
}

TEST_F(Memory, ANameWithoutLettersOrDigitsIsRefused) {
  EXPECT_THROW(learn(" -- ", {.confirmed = 1}, &lib_), base::ValueError);
  EXPECT_THROW(learn("東京", {}, &lib_), base::ValueError);
  EXPECT_TRUE(all_subjects(&lib_).empty());
}

TEST_F(Memory, ListsKeepTheirRulesAndCaps) {
  const std::string s = "Etna";
  Strings twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("item " + std::to_string(i));
  learn(s, {.must_show = twelve}, &lib_);
  auto rec = learn(s, {.must_show = {"thirteenth", "  ITEM 0 "}}, &lib_);
  EXPECT_EQ(list(rec, "must_show"), twelve);

  for (int i = 0; i < 9; ++i) learn(s, {.good_search = "search " + std::to_string(i)}, &lib_);
  rec = *get(s, &lib_);
  EXPECT_EQ(list(rec, "good_searches").size(), 8u);
  EXPECT_EQ(list(rec, "good_searches").front(), "search 8");
  EXPECT_EQ(list(rec, "good_searches").back(), "search 1");
  rec = learn(s, {.good_search = "SEARCH 2"}, &lib_);
  EXPECT_EQ(list(rec, "good_searches").front(), "SEARCH 2");
  EXPECT_EQ(list(rec, "good_searches").size(), 8u);

  rec = learn(s, {.weak_search = "search 3"}, &lib_);  // a good one: never weak
  EXPECT_TRUE(list(rec, "weak_searches").empty());
  learn(s, {.weak_search = "lava lamp"}, &lib_);
  rec = learn(s, {.good_search = "Lava Lamp"}, &lib_);
  EXPECT_TRUE(list(rec, "weak_searches").empty());
  for (int i = 0; i < 9; ++i) rec = learn(s, {.weak_search = "weak " + std::to_string(i)}, &lib_);
  EXPECT_EQ(list(rec, "weak_searches").size(), 8u);
  EXPECT_EQ(list(rec, "weak_searches").back(), "weak 7");

  for (int i = 0; i < 21; ++i) rec = learn(s, {.note = "note " + std::to_string(i)}, &lib_);
  EXPECT_EQ(list(rec, "notes").size(), 20u);
  EXPECT_EQ(list(rec, "notes").back(), "note 19");

  rec = learn(s, {.aliases = {"ETNA!", "Mongibello", "mongibello"}}, &lib_);
  EXPECT_EQ(list(rec, "aliases"), Strings{"Mongibello"});
}

TEST_F(Memory, ConcurrentLearnsOfOneSubjectLoseNothing) {
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.push_back(base::start_thread("learn", [&, t] {
      try {
        // Half on the shared library, half on a connection of their own.
        learn("Mount Etna", {.video = "v" + std::to_string(t), .confirmed = 1}, t % 2 ? &lib_ : nullptr);
      } catch (const std::exception& e) {
        errors[static_cast<std::size_t>(t)] = e.what();
      }
    }));
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  const auto rec = *get("Mount Etna", &lib_);
  EXPECT_EQ(rec["confirmed"], kThreads);
  EXPECT_EQ(rec["videos"].size(), static_cast<std::size_t>(kThreads));
}

TEST_F(Memory, RelevantFindsWholeWordNamesAndAliases) {
  learn("Mount Etna", {}, &lib_);
  learn("Ford Mustang", {.aliases = {"Pony Car"}}, &lib_);
  learn("A", {}, &lib_);
  lib_.db().execute("INSERT INTO subject_memory VALUES('', '...', '', '{\"aliases\": [\"!!\"]}', 0)");

  auto names = [&](const std::string& text, std::size_t limit = 40) {
    Strings out;
    for (const auto& r : relevant(text, &lib_, limit)) out.push_back(r["name"]);
    return out;
  };
  EXPECT_EQ(names("Climbing MOUNT ETNA's slopes."), Strings{"Mount Etna"});
  EXPECT_EQ(names("the pony-car era"), Strings{"Ford Mustang"});
  EXPECT_TRUE(names("Ford Mustangs everywhere").empty());
  EXPECT_TRUE(names("").empty());
  EXPECT_EQ(names("a mount etna and a pony car", 2), (Strings{"A", "Ford Mustang"}));  // newest first
}

TEST_F(Memory, ADamagedRecordIsSkippedNotFatal) {
  learn("Mount Etna", {}, &lib_);
  lib_.db().execute("INSERT INTO subject_memory VALUES('broken', 'Broken', '', '{not json', 99)");
  lib_.db().execute("INSERT INTO subject_memory VALUES('list', 'List', '', '[1]', 98)");
  const auto all = all_subjects(&lib_);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["name"], "Mount Etna");
  EXPECT_EQ(relevant("mount etna", &lib_).size(), 1u);
  EXPECT_THROW(get("broken", &lib_), base::RuntimeError);
  EXPECT_THROW(learn("Broken", {.confirmed = 1}, &lib_), base::RuntimeError);
  EXPECT_EQ(lib_.db().execute("SELECT data FROM subject_memory WHERE norm='broken'").fetchone()->values()[0].as_text(),
            "{not json");

  // Stored data lacking keys reads with the defaults; unknown keys come back from get.
  lib_.db().execute("INSERT INTO subject_memory VALUES('old', 'Old', 'place', '{\"x\": 1}', 1)");
  const auto old = *get("old", &lib_);
  EXPECT_EQ(old["notes"], Json::array());
  EXPECT_EQ(old["x"], 1);
  EXPECT_FALSE(learn("old", {}, &lib_).contains("x"));
}

struct Subject {
  std::string canonical_name;
  bool edited = false;
  Json attributes = Json::object();
  Strings must_show, must_not_show, search_queries;
};

TEST_F(Memory, ApplyStartsAFreshSubjectFromMemory) {
  learn("Mount Etna", {.attributes = {{"country", "Italy"}, {"kind", "volcano"}},
                       .must_show = {"crater"},
                       .good_search = "etna eruption"},
        &lib_);
  learn("Mount Etna", {.weak_search = "etna cheese"}, &lib_);

  Subject fresh{"mount etna", false, {{"kind", "stratovolcano"}}, {"smoke", "Crater"}, {}, {}};
  fresh.search_queries = {"Etna Cheese", "etna aerial", "a", "b", "c", "d", "e"};
  apply(fresh, &lib_);
  EXPECT_EQ(fresh.attributes, (Json{{"country", "Italy"}, {"kind", "stratovolcano"}}));
  EXPECT_EQ(fresh.must_show, (Strings{"smoke", "Crater"}));
  EXPECT_EQ(fresh.search_queries, (Strings{"etna eruption", "etna aerial", "a", "b", "c", "d"}));

  Subject edited{"Mount Etna", true, Json::object(), {}, {}, {"x"}};
  apply(edited, &lib_);
  EXPECT_EQ(edited.search_queries, Strings{"x"});
  Subject unknown{"Vesuvius", false, Json::object(), {}, {}, {"x"}};
  apply(unknown, &lib_);
  EXPECT_EQ(unknown.search_queries, Strings{"x"});
}

// ---- Notes ----

TEST(NoteFilename, KeepsNamesFileSystemsAccept) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Mount Etna", "Mount Etna"},
      {"Ford: Mustang", "Ford  Mustang"},
      {"a/\\b??c", "a b c"},
      {" [[#^]] ", "subject"},
      {std::string(150, 'x'), std::string(100, 'x')},
      {"Café", "Café"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(note_filename(name), want) << name;
}

TEST(Note, ABareSubjectHasTheAlwaysPresentSections) {
  const Json rec = {{"name", "Mount Etna"}, {"type", ""}, {"aliases", Json::array()}, {"confirmed", 0},
                    {"rejected", 0}};
  const std::string text = note(rec, {});
  const std::string head =
      "---\ntype: \"subject\"\naliases: []\nconfirmed: 0\nrejected: 0\ntags: [\"pramble/subject\", \"pramble/subject\"]\n"
      "---\n# Mount Etna\n\n## A correct shot shows\n- (nothing yet)\n\n## Never show\n- (nothing yet)\n\n"
      "## Searches that found the right media\n- (nothing yet)\n\n_Updated by Kestrio ";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_THAT(text.substr(head.size()), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}_\n"));
}

TEST(Note, OptionalSectionsAndMediaLines) {
  const Json rec = {{"name", "Ætna"},
                    {"type", "lieu"},
                    {"aliases", Json::array({"Mongibello", "Étna"})},
                    {"confirmed", 2},
                    {"rejected", 1},
                    {"attributes", {{"country", "Italy"}}},
                    {"must_show", Json::array({"crater"})},
                    {"weak_searches", Json::array({"etna cheese"})},
                    {"notes", Json::array({"wrong year"})},
                    {"videos", Json::array({"Volcanoes"})}};
  const std::vector<Json> media = {
      {{"title", "Ætna (a.jpg)"}, {"license", "cc-by"}, {"page_url", "https://p/1"}, {"local_path", "/m/a.jpg"}},
      {{"title", ""}, {"license", "user-supplied"}, {"page_url", ""}, {"local_path", "/m/b.mp4"}},
  };
  const std::string text = note(rec, media);
  EXPECT_THAT(text, ::testing::HasSubstr("type: \"lieu\"\naliases: [\"Mongibello\", \"\\u00c9tna\"]\nconfirmed: 2\n"
                                         "rejected: 1\ntags: [\"pramble/subject\", \"pramble/lieu\"]\n---\n# Ætna\n\n"
                                         "## What identifies it\n- **country**: Italy\n\n## A correct shot shows\n"
                                         "- crater\n\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("## Searches that only found wrong media\n- etna cheese\n\n"
                                         "## Confirmed media (in Kestrio's library)\n"
                                         "- Ætna (a.jpg) · cc-by · [source](https://p/1) · `/m/a.jpg`\n"
                                         "- b.mp4 · user-supplied · `/m/b.mp4`\n\n"
                                         "## Notes from reviews\n- wrong year\n\n## Used in\n- Volcanoes\n\n"
                                         "_Updated by Kestrio "));
}

class Notes : public Memory {
 protected:
  fs::path vault_ = tmp_ / "home" / "Vault";
  void SetUp() override { fs::create_directories(vault_); }
  fs::path note_path(const std::string& name) { return vault_ / "Subjects" / (name + ".md"); }
};

TEST_F(Notes, SettingTheFolderChecksItAndWritesEveryNote) {
  EXPECT_EQ(settings(), (Json{{"folder", ""}}));
  EXPECT_FALSE(fs::exists(tmp_ / "data" / "knowledge.json"));
  learn("Mount Etna", {}, &lib_);
  EXPECT_EQ(export_all(&lib_), 0);
  EXPECT_FALSE(fs::exists(vault_ / "Subjects"));

  tmp_.write("home/file.txt", "x");
  const std::string refused = "That folder doesn't exist. Pick an existing folder (an Obsidian vault works).";
  for (const auto& bad : {(tmp_ / "home" / "none").string(), (tmp_ / "home" / "file.txt").string()}) {
    try {
      set_folder(bad);
      FAIL() << bad;
    } catch (const base::ValueError& e) {
      EXPECT_EQ(e.sentence(), refused);
    }
  }
  fs::create_directories(tmp_ / "elsewhere");
  EXPECT_THROW(set_folder((tmp_ / "elsewhere").string()), base::ValueError);  // outside the home folder
  EXPECT_EQ(settings()["folder"], "");

  EXPECT_EQ(set_folder("  ~/Vault/../Vault  "), (Json{{"folder", vault_.string()}}));
  EXPECT_EQ(testing::read_file(tmp_ / "data" / "knowledge.json"), "{\"folder\": \"" + vault_.string() + "\"}");
  EXPECT_TRUE(fs::exists(note_path("Mount Etna")));

  EXPECT_EQ(set_folder("   "), (Json{{"folder", ""}}));
  EXPECT_TRUE(fs::exists(note_path("Mount Etna")));  // nothing is deleted
  EXPECT_FALSE(export_one("Mount Etna", &lib_));
}

TEST_F(Notes, NotesFollowLearningAndKeepTheOwnersSection) {
  set_folder(vault_.string());
  const auto pic = tmp_.write("home/etna.jpg", "x").string();
  lib_.import_paths({pic}, true);
  lib_.tag(library::media_id(pic), "Mount Etna");
  learn("Mount Etna", {.must_show = {"crater"}}, &lib_);
  const auto path = note_path("Mount Etna");
  auto text = testing::read_file(path);
  EXPECT_THAT(text, ::testing::HasSubstr("- crater\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("- Mount Etna (etna.jpg) · user-supplied · `" + pic + "`\n"));
  EXPECT_THAT(text, ::testing::EndsWith("_\n\n## My notes\n(Anything you write under this heading is kept.)\n"));

  // The owner writes under the heading; every later rewrite keeps it.
  std::ofstream(path, std::ios::app) << "Climbed it in 2019.\n\n\n";
  learn("mount etna", {.must_show = {"lava"}}, &lib_);
  text = testing::read_file(path);
  EXPECT_THAT(text, ::testing::HasSubstr("- lava\n"));
  EXPECT_THAT(text, ::testing::EndsWith("_\n\n## My notes\n(Anything you write under this heading is kept.)\n"
                                        "Climbed it in 2019.\n"));
  EXPECT_EQ(export_all(&lib_), 1);
  EXPECT_THAT(testing::read_file(path), ::testing::EndsWith("Climbed it in 2019.\n"));

  EXPECT_FALSE(export_one("Vesuvius", &lib_));
  fs::remove_all(vault_);  // a removed knowledge folder is made again
  EXPECT_EQ(export_one("MOUNT ETNA", &lib_), path);
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(Notes, ALearnWhoseNoteFailsStillStoresTheRecord) {
  set_folder(vault_.string());
  fs::remove_all(vault_ / "Subjects");
  tmp_.write("home/Vault/Subjects", "a file where the notes folder should be");
  const auto rec = learn("Mount Etna", {.confirmed = 1}, &lib_);
  EXPECT_EQ(rec["confirmed"], 1);
  EXPECT_EQ((*get("Mount Etna", &lib_))["confirmed"], 1);
}

TEST_F(Notes, WriteNoteCutsTheGivenTextAtItsOwnSection) {
  const auto path = vault_ / "x" / "n.md";
  write_note(path, "# A\n\n## My notes\nfrom the app\n");
  EXPECT_EQ(testing::read_file(path), "# A\n\n## My notes\n(Anything you write under this heading is kept.)\n");
  const auto before = fs::last_write_time(path);
  write_note(path, "# A\n");  // same content: not written again
  EXPECT_EQ(fs::last_write_time(path), before);
  for (const auto& e : fs::directory_iterator(path.parent_path())) EXPECT_EQ(e.path().filename(), "n.md");
}

TEST_F(Notes, TheOwnersHeadingCountsOnlyAtALineStart) {
  const auto path = vault_ / "x" / "n.md";
  const std::string generated = "# A\nReview: keep it under ## My notes, he said\n\n## Used in\n- Video\n\n_footer_\n";
  write_note(path, generated);
  EXPECT_EQ(testing::read_file(path),
            "# A\nReview: keep it under ## My notes, he said\n\n## Used in\n- Video\n\n_footer_\n\n"
            "## My notes\n(Anything you write under this heading is kept.)\n");
  // The owner's section is found after a line that quotes the heading.
  tmp_.write("home/Vault/x/n.md", "# A\nsee ## My notes\n\n## My notes\nmine\n");
  write_note(path, "# B\n");
  EXPECT_EQ(testing::read_file(path), "# B\n\n## My notes\nmine\n");
}

}  // namespace
}  // namespace kestrio::core::knowledge
