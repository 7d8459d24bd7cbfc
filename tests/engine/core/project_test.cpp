#include "core/project.hpp"

#include "base/errors.hpp"
#include "base/threads.hpp"
#include "base/timefmt.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

namespace kestrio::core::project {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string slurp(const fs::path& p) { return testing::read_file(p); }

class ProjectTest : public ::testing::Test {
 protected:
  Project make(const std::string& name = "Demo", const std::string& mode = "durvex") {
    return Project::create(tmp_ / "projects" / name, name, mode);
  }
  // A candidate record as a source adapter hands it over.
  static Json candidate(const std::string& source, const Json& id, const Json& license = "cc-by") {
    return Json{{"source", source},       {"asset_id", id},        {"kind", "image"},
                {"url", "https://x/a.jpg"}, {"page_url", "https://x/p"}, {"license", license},
                {"author", "Ann"},         {"attribution", "Photo by Ann"}};
  }
  // Puts the given asset strings on the video track.
  static void place(const Project& p, const std::vector<Json>& items) {
    Json d = p.load();
    d["timeline"]["tracks"]["video"] = Json::array();
    for (const auto& item : items) d["timeline"]["tracks"]["video"].push_back(item);
    p.save(d);
  }

  TempDir tmp_;
};

TEST_F(ProjectTest, CreateWritesTheRecordTheLedgerAndMedia) {
  const double before = base::unix_now();
  const Project p = make("Demo", "shop");
  EXPECT_EQ(p.dir(), fs::canonical(tmp_ / "projects" / "Demo"));
  EXPECT_TRUE(fs::is_directory(p.dir() / "media"));
  EXPECT_TRUE(fs::is_empty(p.dir() / "media"));
  EXPECT_EQ(slurp(p.dir() / "ledger.json"), "{\n  \"assets\": {}\n}");

  const Json d = p.load();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "name", "created", "updated", "timeline"));
  EXPECT_THAT(d["id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(d["created"], d["updated"]);
  EXPECT_GE(d["created"].get<double>(), before);
  EXPECT_EQ(d["timeline"].dump(),
            R"({"schema":1,"mode":"shop","canvas":{"width":1920,"height":1080,"fps":30},)"
            R"("tracks":{"video":[],"overlay":[],"captions":[],"voice":[],"music":[]},"beats":[]})");
  // Two blanks per level, ", " never used, no newline at the end.
  const std::string text = slurp(p.dir() / "project.json");
  EXPECT_EQ(text.substr(0, 11), "{\n  \"id\": \"");
  EXPECT_THAT(text, HasSubstr("\"canvas\": {\n      \"width\": 1920,\n      \"height\": 1080,"));
  EXPECT_EQ(text.back(), '}');
  EXPECT_FALSE(fs::exists(p.dir() / "project.json.tmp"));
}

TEST_F(ProjectTest, OnlyExactlySixteenByNineIsWide) {
  const std::vector<std::pair<std::string, std::pair<int, int>>> cases = {
      {"16:9", {1920, 1080}}, {"9:16", {1080, 1920}}, {"1:1", {1080, 1920}}, {"", {1080, 1920}}, {"16:9 ", {1080, 1920}}};
  for (const auto& [aspect, size] : cases) {
    const Json t = new_timeline("durvex", aspect);
    EXPECT_EQ(t["canvas"]["width"], size.first) << aspect;
    EXPECT_EQ(t["canvas"]["height"], size.second) << aspect;
  }
}

TEST_F(ProjectTest, CreateRefusesUnknownModesAndExistingFolders) {
  try {
    Project::create(tmp_ / "x", "X", "vlog");
    FAIL() << "no error";
  } catch (const base::ValueError& e) {
    EXPECT_EQ(e.sentence(), "mode must be snarble, durvex or shop");
  }
  EXPECT_FALSE(fs::exists(tmp_ / "x"));

  fs::create_directories(tmp_ / "taken");
  EXPECT_THROW(Project::create(tmp_ / "taken", "T", "durvex"), base::FileExistsError);
  EXPECT_TRUE(fs::is_empty(tmp_ / "taken"));
  tmp_.write("file", "x");
  EXPECT_THROW(Project::create(tmp_ / "file", "F", "durvex"), base::FileExistsError);
  EXPECT_EQ(testing::read_file(tmp_ / "file"), "x");
}

TEST_F(ProjectTest, NonAsciiNamesAreEscapedAndReadBack) {
  const std::string name = "Caf\xC3\xA9 \xF0\x9F\x8E\xAC";  // "Café 🎬"
  const Project p = Project::create(tmp_ / "c", name, "snarble");
  const std::string text = slurp(p.dir() / "project.json");
  EXPECT_THAT(text, HasSubstr(R"("name": "Caf\u00e9 \ud83c\udfac")"));
  EXPECT_EQ(p.load()["name"], name);
}

TEST_F(ProjectTest, SaveStampsUpdatedInPlaceOrAtTheEnd) {
  const Project p = make();
  Json with = p.load();
  with["channel"] = "Mine";
  const double old = with["updated"].get<double>();
  p.save(with);
  std::vector<std::string> keys;
  const Json saved = p.load();
  for (const auto& [k, v] : saved.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "name", "created", "updated", "timeline", "channel"));
  EXPECT_GE(with["updated"].get<double>(), old) << "the caller's mapping is stamped too";

  Json without = Json{{"name", "N"}};
  p.save(without);
  EXPECT_EQ(p.load().begin().key(), "name");
  EXPECT_TRUE(p.load().contains("updated"));
}

TEST_F(ProjectTest, TildeFoldersLandUnderHome) {
  ScopedEnv home("HOME", (tmp_ / "home").string());
  const Project p("~/not/yet");
  EXPECT_TRUE(p.dir().is_absolute());
  EXPECT_EQ(p.dir(), tmp_.path() / "home" / "not" / "yet");
}

TEST_F(ProjectTest, LoadOfMissingOrBrokenFilesFails) {
  const Project missing(tmp_ / "none");
  EXPECT_THROW(missing.load(), base::RuntimeError);
  const Project p = make();
  tmp_.write("projects/Demo/project.json", "{broken");
  EXPECT_THROW(p.load(), base::ValueError);
}

TEST_F(ProjectTest, RecordKeepsOneEntryPerKeyAndItsFirstTime) {
  const Project p = make();
  EXPECT_EQ(p.record(candidate("pexels", 123), "media/a.mp4"), "pexels:123");
  const double added = p.ledger()["assets"]["pexels:123"]["added"].get<double>();
  Json second = candidate("pexels", 123);
  second["author"] = "Bob";
  second.erase("kind");
  EXPECT_EQ(p.record(second, ""), "pexels:123");

  const Json entry = p.ledger()["assets"]["pexels:123"];
  EXPECT_EQ(p.ledger()["assets"].size(), 1u);
  EXPECT_EQ(entry["added"].get<double>(), added);
  EXPECT_EQ(entry["author"], "Bob");
  EXPECT_TRUE(entry["kind"].is_null());
  EXPECT_EQ(entry["local_file"], "") << "a later whole-asset recording replaces the file even with \"\"";
  std::vector<std::string> keys;
  for (const auto& [k, v] : entry.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("source", "asset_id", "kind", "url", "page_url", "license", "author",
                                "attribution", "added", "local_file"));
}

TEST_F(ProjectTest, RecordingAgainKeepsAHandEditedEntrysPlacesAndOwnMembers) {
  const Project p = make();
  // An entry edited by hand: members out of order, one of its own, a mistyped time and pieces
  // that are no mapping.
  tmp_.write("projects/Demo/ledger.json",
             R"({"assets": {"s:1": {"local_file": "old.mp4", "note": "keep", "source": "s", "added": "yesterday",)"
             R"( "segments": [1], "asset_id": "1", "license": "cc-by"}}})");
  EXPECT_EQ(p.resolve("s:1"), "old.mp4");
  EXPECT_EQ(p.resolve("s:1@a"), "");
  p.record(candidate("s", "1"), "cache/a.mp4", "a");
  const Json entry = p.ledger()["assets"]["s:1"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : entry.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("local_file", "note", "source", "added", "segments", "asset_id", "license", "kind",
                                "url", "page_url", "author", "attribution"));
  EXPECT_EQ(entry["local_file"], "old.mp4");
  EXPECT_EQ(entry["note"], "keep");
  EXPECT_TRUE(entry["added"].is_number());
  EXPECT_EQ(entry["segments"].dump(), R"({"a":"cache/a.mp4"})");

  // A used entry lacking a member the credits need fails them (the source and id are needed for
  // an entry without attribution); the page list reads with defaults.
  for (const std::string gone : {"license", "attribution", "source", "asset_id"}) {
    Json led = p.ledger();
    if (gone == "source" || gone == "asset_id") led["assets"]["s:1"]["attribution"] = "";
    led["assets"]["s:1"].erase(gone);
    write_json(p.dir() / "ledger.json", led);
    place(p, {Json{{"asset", "s:1"}}});
    EXPECT_THROW(p.credit_lines(), base::KeyError) << gone;
    EXPECT_NO_THROW(p.web_pages_used()) << gone;
    p.record(candidate("s", "1"), "old.mp4");
  }
}

TEST_F(ProjectTest, PiecesOfOneSourceShareItsEntry) {
  const Project p = make();
  EXPECT_EQ(p.record(candidate("archive", "reel"), "cache/a.mp4", "a"), "archive:reel@a");
  EXPECT_EQ(p.record(candidate("archive", "reel"), "cache/b.mp4", "b"), "archive:reel@b");
  Json entry = p.ledger()["assets"]["archive:reel"];
  EXPECT_EQ(entry["segments"].dump(), R"({"a":"cache/a.mp4","b":"cache/b.mp4"})");
  EXPECT_EQ(entry["local_file"], "");
  p.record(candidate("archive", "reel"), "media/whole.mp4");
  entry = p.ledger()["assets"]["archive:reel"];
  EXPECT_EQ(entry["local_file"], "media/whole.mp4");
  EXPECT_EQ(entry["segments"].size(), 2u);
}

TEST_F(ProjectTest, RecordRefusesAssetsWithoutAUsableLicence) {
  const Project p = make();
  const std::vector<std::pair<Json, bool>> cases = {
      {"cc-by", true}, {"Unknown", true}, {"UNKNOWN", true}, {"unknown", false},
      {"disallowed", false}, {"", false}, {nullptr, false}};
  for (const auto& [license, ok] : cases) {
    const std::string id = "id" + license.dump();
    if (ok) {
      EXPECT_NO_THROW(p.record(candidate("s", id, license))) << license;
    } else {
      try {
        p.record(candidate("s", id, license));
        ADD_FAILURE() << "accepted " << license;
      } catch (const base::ValueError& e) {
        EXPECT_EQ(e.sentence(), "Refusing asset without a usable license: https://x/p");
      }
      EXPECT_FALSE(p.ledger()["assets"].contains("s:" + id));
    }
  }
  Json no_licence = candidate("s", "gone");
  no_licence.erase("license");
  EXPECT_THROW(p.record(no_licence), base::ValueError);
  Json no_source = candidate("s", "x");
  no_source.erase("source");
  EXPECT_THROW(p.record(no_source), base::KeyError);
}

TEST_F(ProjectTest, ConcurrentRecordingsOnOneFolderAreAllKept) {
  const Project p = make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.push_back(base::start_thread("rec", [&p, t] {
      for (int i = 0; i < 10; ++i) Project(p.dir()).record(candidate("s", t * 100 + i));
    }));
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(p.ledger()["assets"].size(), 40u);
}

TEST_F(ProjectTest, ResolveTurnsAssetStringsIntoFiles) {
  const Project p = make();
  const fs::path whole = tmp_.write("projects/Demo/media/whole.mp4", "x");
  const fs::path piece = tmp_.write("projects/Demo/cache/a.mp4", "x");
  p.record(candidate("s", "1"), whole.string());
  p.record(candidate("s", "1"), piece.string(), "a");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"s:1", whole.string()},       {"s:1@", whole.string()},
      {"s:1@a", piece.string()},     {"s:1@never", ""},
      {"@clip", "@clip"},            {"/some/file.mp4", "/some/file.mp4"},
      {"s:9", "s:9"}};
  for (const auto& [asset, want] : cases) EXPECT_EQ(p.resolve(asset), want) << asset;

  p.record(candidate("s", "x@y"), whole.string());
  EXPECT_EQ(p.resolve("s:x@y"), "s:x@y") << "split at the first @, so the key is not found";
}

TEST_F(ProjectTest, HereFindsFilesOfAMovedFolderButNeverOutsideIt) {
  const Project p = make();
  tmp_.write("projects/Demo/media/footage/a.mp4", "x");
  tmp_.write("projects/Demo/cache/b.jpg", "x");
  tmp_.write("projects/Demo/media/media2/c.jpg", "x");
  tmp_.write("projects/secret.txt", "x");
  tmp_.write("elsewhere/private.key", "x");
  // Links inside the folder that lead out of it, one for the folder and one for a file.
  fs::create_directory_symlink(tmp_ / "elsewhere", p.dir() / "media" / "out");
  fs::create_symlink(tmp_ / "elsewhere" / "private.key", p.dir() / "cache" / "key.jpg");
  const std::string home = p.dir().string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"/old/drive/Project A/media/footage/a.mp4", home + "/media/footage/a.mp4"},
      {"media/footage/a.mp4", home + "/media/footage/a.mp4"},
      {"/old/media/x/media/footage/a.mp4", home + "/media/footage/a.mp4"},  // the last "media"
      {"/old/cache/b.jpg", home + "/cache/b.jpg"},
      {"/old/media/cache/b.jpg", home + "/cache/b.jpg"},  // "media" tried first, then "cache"
      {"/old/media/nothing.jpg", "/old/media/nothing.jpg"},
      {"/old/media/../../secret.txt", "/old/media/../../secret.txt"},
      {"/old/media/out/private.key", "/old/media/out/private.key"},
      {"/old/cache/key.jpg", "/old/cache/key.jpg"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(p.here(path), want) << path;
}

TEST_F(ProjectTest, CreditsCountOnlyAssetsStillOnTheTimeline) {
  const Project p = make();
  const fs::path photo = tmp_.write("projects/Demo/media/photo.jpg", "x");
  fs::create_symlink(photo, tmp_ / "link.jpg");

  Json gone = candidate("pexels", 1);
  gone["attribution"] = "Replaced shot";
  p.record(gone);
  Json reel = candidate("archive", "reel");
  reel["attribution"] = "\"\"Old reel\"\"  by Unknown author, Wikimedia Commons, CC BY-SA 4.0";
  p.record(reel, "cache/a.mp4", "a");
  p.record(reel, "cache/b.mp4", "b");
  Json bare = candidate("pexels", 123);
  bare["attribution"] = "";
  bare["page_url"] = nullptr;
  p.record(bare);
  Json pictured = candidate("flickr", "p1");
  pictured["attribution"] = "Bridge";
  p.record(pictured, photo.string());
  for (const char* lic : {"user-supplied", "ai-generated", "generated", "web-page"}) {
    Json own = candidate(lic, "z", lic);
    own["page_url"] = "https://site/page";
    own["attribution"] = std::string("From ") + lic;
    p.record(own);
  }
  Json web2 = candidate("web", "w2", "web-page");
  web2["page_url"] = "https://site/page";
  p.record(web2);
  Json pageless = candidate("web", "w3", "web-page");
  pageless["page_url"] = "";
  p.record(pageless);

  Json graphic = Json::object();
  graphic["layers"] = Json::array({Json{{"asset", (tmp_ / "link.jpg").string()}}});
  place(p, {Json{{"asset", "archive:reel@a"}}, Json{{"asset", "archive:reel@b"}}, Json{{"asset", "pexels:123"}},
            Json{{"asset", "@clip"}, {"graphic", graphic}},
            Json{{"asset", "user-supplied:z"}}, Json{{"asset", "ai-generated:z"}}, Json{{"asset", "generated:z"}},
            Json{{"asset", "web-page:z"}}, Json{{"asset", "web:w2"}}, Json{{"asset", "web:w3"}}});

  EXPECT_THAT(p.credit_lines(false), ElementsAre("- \"Old reel\", Wikimedia Commons, CC BY-SA 4.0", "- Bridge",
                                                 "- pexels asset 123"));
  EXPECT_THAT(p.credit_lines(true),
              ElementsAre("- \"Old reel\", Wikimedia Commons, CC BY-SA 4.0 \xE2\x80\x94 https://x/p",
                          "- Bridge \xE2\x80\x94 https://x/p", "- pexels asset 123"));
  EXPECT_EQ(p.credits(), "Footage credits:\n" + [&] {
    const auto l = p.credit_lines(true);
    return l[0] + "\n" + l[1] + "\n" + l[2];
  }());

  const auto pages = p.web_pages_used();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].page, "https://site/page");
  EXPECT_EQ(pages[0].title, "From web-page");
  EXPECT_EQ(pages[0].shots, 2);
}

TEST_F(ProjectTest, NothingCreditedGivesNoHeading) {
  const Project p = make();
  EXPECT_EQ(p.credits(), "");
  EXPECT_TRUE(p.web_pages_used().empty());
}

TEST_F(ProjectTest, CleanCreditTidiesOldAdapterTexts) {
  const std::string t100(100, 't');
  const std::string words = std::string(95, 'w') + " next words here";  // 111 characters
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"  plain \t credit\n", "plain credit"},
      {"\"\"Sunset\"\"  by Unknown author, Wikimedia Commons, CC BY-SA 4.0",
       "\"Sunset\", Wikimedia Commons, CC BY-SA 4.0"},
      {"Lake BY author not provided (Flickr), CC BY 2.0", "Lake, CC BY 2.0"},
      {"\"Old map, 1820 by Anonymous", "\"Old map, 1820\""},
      {"\"" + t100 + "\", Source", "\"" + t100 + "\", Source"},
      {"\"" + std::string(120, 'x') + "\" rest", "\"" + std::string(100, 'x') + "\xE2\x80\xA6\" rest"},
      {"\"" + words + "\"", "\"" + std::string(95, 'w') + "\xE2\x80\xA6\""},
      {"\"" + std::string(97, 'a') + ", b" + std::string(20, 'c') + "\"",
       "\"" + std::string(97, 'a') + "\xE2\x80\xA6\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_credit(in), want) << in;
}

}  // namespace
}  // namespace kestrio::core::project
