#include "core/library.hpp"

#include "base/hashing.hpp"
#include "base/sqlite.hpp"
#include "base/threads.hpp"
#include "core/storage.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestrio::core::library {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::sqlite::Database;
using testing::ScopedEnv;
using testing::TempDir;
using Ids = std::set<std::string>;

// ---- Identity helpers ----

TEST(KindOf, ByExtensionOnly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Clip.MOV", "video"},   {"photo.JPEG", "image"}, {"voice.M4A", "audio"}, {"x/.hidden.mp4", "video"},
      {".mp4", std::nullopt},  {"clip", std::nullopt},  {"clip.", std::nullopt}, {"archive.tar.gz", std::nullopt},
      {"my.folder/clip", std::nullopt}, {"/a/b.mp4/", "video"}, {"a.M2TS", "video"}, {"a.aiff", "audio"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(kind_of(path), want) << path;
}

TEST(MediaId, LexicalAbsolutePathCaseKept) {
  const std::string plain = media_id("/Volumes/Clips/a.mov");
  EXPECT_EQ(plain, base::sha1_hex("/Volumes/Clips/a.mov").substr(0, 12));
  for (const char* same : {"/Volumes/./Clips/a.mov", "/Volumes/x/../Clips/a.mov", "/Volumes//Clips/a.mov",
                           "/../Volumes/Clips/a.mov", "/Volumes/Clips/a.mov/"})
    EXPECT_EQ(media_id(same), plain) << same;
  EXPECT_NE(media_id("/volumes/clips/a.mov"), plain);
  EXPECT_NE(media_id("//Volumes/Clips/a.mov"), plain);  // exactly two leading separators stay
  EXPECT_EQ(media_id("rel/a.mov"), media_id(fs::current_path() / "rel/a.mov"));
  EXPECT_THAT(media_id("x"), ::testing::MatchesRegex("[0-9a-f]{12}"));

  TempDir tmp;  // a link keeps its own path's id
  const auto target = tmp.write("real.mp4", "x");
  fs::create_symlink(target, tmp / "link.mp4");
  EXPECT_EQ(media_id(tmp / "link.mp4"), base::sha1_hex((tmp / "link.mp4").string()).substr(0, 12));
}

TEST(PlatformHost, RegisteredDomainsAndTheirSubdomains) {
  EXPECT_EQ(PLATFORM_HOSTS.size(), 26u);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://youtube.com/watch?v=1", "youtube.com"},
      {"https://www.YouTube.com/watch", "youtube.com"},
      {"https://m.a.b.tiktok.com/x", "tiktok.com"},
      {"https://user:pw@vimeo.com:8443/1", "vimeo.com"},
      {"ftp://youtu.be/x", "youtu.be"},
      {"https://notyoutube.com/x", std::nullopt},
      {"https://youtube.com.evil.example/x", std::nullopt},
      {"youtube.com/watch", std::nullopt},
      {"https://example.com/youtube.com", std::nullopt},
      {"http://[::1]:80/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(platform_host(url), want) << url;
  EXPECT_THROW(platform_host("http://[::1/x"), base::ValueError);
  EXPECT_THROW(platform_host("http://[youtube.com]/x"), base::ValueError);
}

TEST(SubjectNorm, FoldsSpellingsToOneKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Mount Etna", "mount etna"},
      {"mount  etna", "mount etna"},
      {"Mount Etna.", "mount etna"},
      {"Café_Noir", "cafe noir"},
      {"Mt. St. Helens (1980)", "mt st helens 1980"},
      {"Rock 'n' roll", "rock n roll"},
      {"\uFF25\uFF54\uFF4E\uFF41", "etna"},
      {"\uFB01sh", "fish"},
      {"\u00BD Moon", "12 moon"},
      {"Straße", "strae"},
      {"Ørsted", "rsted"},
      {"Æther", "ther"},
      {"Łódź", "odz"},
      {"東京", ""},
      {" - -- ", ""},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(subject_norm(name), want) << name;
    EXPECT_EQ(subject_norm(want), want);
  }
}

TEST(ShotsFrom, CutsBecomeShots) {
  using Shots = std::vector<std::array<double, 2>>;
  EXPECT_EQ(shots_from({5.004, 5.0, 0.2, 12.349, 12.37, 29.9}, 30.0),
            (Shots{{0, 5.0}, {5.0, 12.35}, {12.37, 30.0}}));
  EXPECT_EQ(shots_from({}, 0.04), Shots{});
  EXPECT_EQ(shots_from({}, 0.5), (Shots{{0, 0.5}}));
  EXPECT_EQ(shots_from({0.3, 9.7}, 10.0), (Shots{{0, 10.0}}));
  EXPECT_EQ(shots_from({0.301}, 10.0), (Shots{{0, 0.3}, {0.3, 10.0}}));
}

// ---- The store ----

class Lib : public ::testing::Test {
 protected:
  TempDir tmp_;
  ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
  Library lib_{tmp_ / "media"};

  // A media file on disk.
  std::string file(const std::string& rel, std::string_view content = "x") const {
    return tmp_.write("files/" + rel, content).string();
  }
  // A media row written directly, for the query tests.
  void row(const std::string& id, const std::string& path, const std::string& kind, double added,
           const std::string& status = "ready", std::optional<std::int64_t> size = 1) {
    lib_.db().execute(
        "INSERT INTO media(id,path,kind,size,added,rights_version,rights_at,status) VALUES(?,?,?,?,?,1,0,?)",
        {id, path, kind, size, added, status});
  }
  Ids rows_of(const char* table) {
    Ids out;
    for (const auto& r : lib_.db().execute(std::string("SELECT * FROM ") + table).fetchall())
      out.insert(r[0].as_text() + "|" + r[1].as_text());
    return out;
  }
};

TEST_F(Lib, AFreshFolderGetsTheWholeSchemaInWalMode) {
  EXPECT_TRUE(fs::is_directory(tmp_ / "media" / "thumbs"));
  EXPECT_TRUE(fs::is_directory(tmp_ / "media" / "downloads"));
  EXPECT_TRUE(fs::exists(tmp_ / "media" / "library.db"));
  EXPECT_EQ(lib_.db().execute("PRAGMA journal_mode").fetchone()->values()[0].as_text(), "wal");
  const auto media = lib_.db().columns("media");
  ASSERT_EQ(media.size(), 21u);
  EXPECT_EQ(media.front(), "id");
  EXPECT_EQ(media.back(), "shots_v");
  EXPECT_EQ(lib_.db().columns("subjects"),
            (std::vector<std::string>{"media_id", "name", "norm", "license", "credit", "page_url", "confirmed"}));
  Ids tables;
  for (const auto& r : lib_.db().execute("SELECT name FROM sqlite_master").fetchall()) tables.insert(r[0].as_text());
  for (const char* t : {"media", "folders", "frames", "subjects", "rejected", "shot_tags", "channel_media",
                        "channel_folders", "media_status", "frames_media", "subjects_norm"})
    EXPECT_TRUE(tables.contains(t)) << t;

  // A second object on the same folder changes nothing and works beside the first.
  row("a", "/a.mp4", "video", 1);
  Library again(tmp_ / "media");
  EXPECT_EQ(again.db().columns("media"), media);
  EXPECT_TRUE(again.get("a"));
}

TEST_F(Lib, TheDefaultFolderIsMediaInTheDataFolder) {
  Library def;
  EXPECT_EQ(def.root(), tmp_ / "data" / "media");
  EXPECT_TRUE(fs::exists(tmp_ / "data" / "media" / "library.db"));
}

TEST(LibraryMigration, OlderTablesGainTheirMissingColumnsInOrder) {
  TempDir tmp;
  fs::create_directories(tmp / "m");
  {
    Database old(tmp / "m" / "library.db");
    old.execute_script(
        "CREATE TABLE media(id TEXT PRIMARY KEY, path TEXT UNIQUE NOT NULL, kind TEXT NOT NULL, size INTEGER, "
        "mtime REAL, duration REAL, width INTEGER, height INTEGER, has_audio INTEGER, added REAL, rights_version "
        "INTEGER NOT NULL, rights_at REAL NOT NULL, source_url TEXT, folder_id TEXT, status TEXT NOT NULL DEFAULT "
        "'pending', error TEXT, thumb TEXT, shots TEXT, transcript TEXT, language TEXT);"
        "CREATE TABLE subjects(media_id TEXT NOT NULL, name TEXT NOT NULL, norm TEXT NOT NULL, license TEXT, "
        "page_url TEXT, PRIMARY KEY(media_id, norm));"
        "INSERT INTO subjects VALUES('m1','Etna','etna','cc-by','p');");
  }
  Library lib(tmp / "m");
  EXPECT_EQ(lib.db().columns("subjects"),
            (std::vector<std::string>{"media_id", "name", "norm", "license", "page_url", "credit", "confirmed"}));
  EXPECT_EQ(lib.db().columns("media").back(), "shots_v");
  const auto r = lib.db().execute("SELECT * FROM subjects").fetchone();
  EXPECT_TRUE((*r)["credit"].is_null());
  EXPECT_EQ(lib.licence_of("m1"), (Json{{"license", "cc-by"}, {"credit", ""}, {"page_url", "p"}}));
}

TEST(LibraryOpen, ADamagedFileIsAnError) {
  TempDir tmp;
  tmp.write("bad/library.db", std::string(4096, 'x'));
  EXPECT_THROW(Library(tmp / "bad"), base::sqlite::SqliteError);
}

TEST_F(Lib, MediaRecordsConvertStoredValues) {
  EXPECT_FALSE(lib_.get("nope"));
  row("a", "/a.mp4", "video", 1);
  lib_.db().execute("UPDATE media SET shots='', transcript='[{\"w\": \"hi\", \"s\": 0, \"e\": 1}]' WHERE id='a'");
  row("b", "/b.mp4", "video", 2, "pending");
  lib_.db().execute("UPDATE media SET shots='[]', has_audio=1 WHERE id='b'");
  row("c", "/c.jpg", "image", 3);

  const auto a = *lib_.get("a");
  EXPECT_EQ(a["has_audio"], false);
  EXPECT_TRUE(a["shots"].is_null());
  EXPECT_EQ(a["transcript"][0]["w"], "hi");
  EXPECT_EQ(a["kind"], "video");
  const auto b = *lib_.get("b");
  EXPECT_EQ(b["shots"], Json::array());
  EXPECT_EQ(b["has_audio"], true);

  auto ids = [](const std::vector<Json>& recs) {
    std::vector<std::string> out;
    for (const auto& r : recs) out.push_back(r["id"].get<std::string>());
    return out;
  };
  EXPECT_EQ(ids(lib_.list()), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(ids(lib_.list("", "")), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(ids(lib_.list("ready", "video")), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(lib_.list("error").empty());

  lib_.db().execute("INSERT INTO folders VALUES('f','/f',1,5,1,5)");
  const auto folders = lib_.folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0]["recursive"], 1);
}

TEST_F(Lib, ShotTagsKeyOnTheRoundedStartAndFilterByVersion) {
  lib_.save_shot_tags("v", {{12.3456, 14.0, {{"kind", "wide"}}}}, 2);
  auto tags = lib_.shot_tags("v");
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags.begin()->first, 12.346);
  lib_.save_shot_tags("v", {{12.3459, 15.0, {{"kind", "close"}}}, {20.0, 21.0, {{"kind", "b"}}}}, 3);
  lib_.save_shot_tags("v", {{30.0, 31.0, Json::object()}}, 4);
  lib_.save_shot_tags("v", {}, 9);
  tags = lib_.shot_tags("v");
  EXPECT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[12.346]["kind"], "close");
  EXPECT_EQ(lib_.shot_tags("v", 4).size(), 1u);
  EXPECT_EQ(lib_.shot_tags("v", 3).size(), 3u);
  EXPECT_TRUE(lib_.shot_tags("other").empty());
}

// ---- Import ----

TEST_F(Lib, ImportRecordsFilesAndFoldersUnderTheRightsAcknowledgement) {
  const auto a = file("a.mp4");
  EXPECT_THROW(lib_.import_paths({a}, false), RightsRequired);
  EXPECT_TRUE(lib_.list().empty());

  file("dir/b.jpg");
  file("dir/notes.txt");
  file("dir/.hidden.jpg");
  file("dir/clip.mp4.check3.jpg");
  file("dir/clip.mts.check1.jpg");  // only the six check extensions count
  file("dir/.cache/c.jpg");
  file("dir/sub/d.wav");
  const auto ids = lib_.import_paths({a, (tmp_ / "files/dir").string(), a, (tmp_ / "nothing.mp4").string()}, true,
                                     std::nullopt, "https://example.com/a");
  std::vector<std::string> names;
  for (const auto& id : ids) names.push_back(fs::path((*lib_.get(id))["path"].get<std::string>()).filename());
  EXPECT_THAT(names, ::testing::ElementsAre("a.mp4", ::testing::_, ::testing::_, ::testing::_, "a.mp4"));
  EXPECT_THAT(std::set<std::string>(names.begin() + 1, names.end() - 1),
              ::testing::ElementsAre("b.jpg", "clip.mts.check1.jpg", "d.wav"));
  EXPECT_EQ(names[3], "d.wav");  // a folder's own files come before its subfolders
  EXPECT_EQ((*lib_.get(ids[0]))["source_url"], "https://example.com/a");
  EXPECT_TRUE((*lib_.get(ids[1]))["source_url"].is_null());

  // A known file keeps its status until it changes or went missing.
  lib_.db().execute("UPDATE media SET status='ready' WHERE id=?", {ids[0]});
  lib_.import_paths({a}, true);
  EXPECT_EQ((*lib_.get(ids[0]))["status"], "ready");
  tmp_.write("files/a.mp4", "longer");
  lib_.import_paths({a}, true);
  EXPECT_EQ((*lib_.get(ids[0]))["status"], "pending");
}

TEST_F(Lib, WatchFoldersFindNewChangedAndMissingFiles) {
  EXPECT_THROW(lib_.add_folder((tmp_ / "files").string(), false), RightsRequired);
  EXPECT_THROW(lib_.add_folder((tmp_ / "none").string(), true), base::ValueError);
  const auto a = file("a.mp4");
  file("b.mp4");
  auto res = lib_.add_folder((tmp_ / "files").string() + "/", true);
  EXPECT_EQ(res["path"], (tmp_ / "files").string());
  EXPECT_EQ(res["added"], 2);
  const std::string fid = res["id"];
  EXPECT_EQ((*lib_.get(media_id(a)))["folder_id"], fid);

  fs::remove(a);
  file("b.mp4", "changed");
  file("c.mp4");
  res = lib_.scan_folders();
  EXPECT_EQ(res, (Json{{"added", 1}, {"changed", 1}, {"missing", 1}}));
  EXPECT_EQ((*lib_.get(media_id(a)))["status"], "missing");
  file("a.mp4");
  EXPECT_EQ(lib_.scan_folders(fid)["changed"], 1);
  EXPECT_EQ((*lib_.get(media_id(a)))["status"], "pending");
}

// ---- Channel media ----

class Channels : public Lib {
 protected:
  std::string known_;  // a file in My Media that no channel names
  void SetUp() override { known_ = lib_.import_paths({file("known.mp4")}, true).at(0); }
};

TEST_F(Channels, NothingAssignedMeansEveryChannelMayUseEverything) {
  EXPECT_TRUE(lib_.not_for_channel("news").empty());
  EXPECT_TRUE(lib_.channel_ids("news").empty());
  EXPECT_TRUE(lib_.channel_ids().empty());
}

TEST_F(Channels, LoadingKnownAndNewFiles) {
  EXPECT_THROW(lib_.add_to_channel("news", {file("x.mp4")}, false), RightsRequired);
  EXPECT_TRUE(rows_of("channel_media").empty());

  const auto fresh = file("fresh.mp4");
  const auto ids = lib_.add_to_channel("news", {file("known.mp4"), fresh, (tmp_ / "gone.mp4").string()}, true);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], known_);
  const std::string f = ids[1];
  EXPECT_EQ(rows_of("channel_media"), (Ids{"news|" + known_, "*|" + known_, "news|" + f}));
  EXPECT_EQ(lib_.not_for_channel("sport"), Ids{f});
  EXPECT_TRUE(lib_.not_for_channel("news").empty());
  EXPECT_EQ(lib_.channel_files("news"), (Ids{known_, f}));

  // Removing a file loaded only for news keeps it from both channels; loading it again lifts
  // the marker, but it was named before, so it stays out of sport's reach.
  lib_.remove_from_channel("news", f);
  EXPECT_EQ(lib_.not_for_channel("news"), Ids{f});
  EXPECT_EQ(lib_.not_for_channel("sport"), Ids{f});
  lib_.add_to_channel("news", {fresh}, true);
  EXPECT_EQ(rows_of("channel_media"), (Ids{"news|" + known_, "*|" + known_, "news|" + f}));
  EXPECT_EQ(lib_.not_for_channel("sport"), Ids{f});

  // A file kept for all and removed from news is news's no more, but sport's still.
  lib_.remove_from_channel("news", known_);
  EXPECT_TRUE(lib_.not_for_channel("news").contains(known_));
  EXPECT_FALSE(lib_.not_for_channel("sport").contains(known_));

  // Nothing to remove changes nothing.
  const auto before = rows_of("channel_media");
  lib_.remove_from_channel("news");
  lib_.remove_from_channel("news", "not-there");
  EXPECT_EQ(rows_of("channel_media"), before);
}

TEST_F(Channels, LoadingFolders) {
  const auto old_folder = lib_.add_folder((tmp_ / "files").string(), true)["id"].get<std::string>();
  const auto inside = media_id(file("clips/in.mp4"));
  lib_.add_folder((tmp_ / "files" / "clips").string(), true);  // unclaimed, and its file is unassigned

  const auto ids = lib_.add_to_channel("news", {(tmp_ / "files" / "clips").string()}, true);
  EXPECT_TRUE(ids.empty());  // folder contents are not returned
  const auto clips = media_id(tmp_ / "files" / "clips");
  EXPECT_EQ(rows_of("channel_folders"), (Ids{"news|" + clips, "*|" + clips}));
  EXPECT_TRUE(rows_of("channel_media").contains("*|" + inside));
  EXPECT_TRUE(lib_.channel_ids("news").contains(inside));
  EXPECT_FALSE(lib_.not_for_channel("sport").contains(inside));
  EXPECT_EQ(lib_.channel_folders("news").at(0)["id"], clips);
  (void)old_folder;

  // A file that news has only through its folder can't be removed on its own.
  lib_.remove_from_channel("news", inside);
  EXPECT_TRUE(lib_.channel_ids("news").contains(inside));
  lib_.remove_from_channel("news", "", clips);
  EXPECT_EQ(rows_of("channel_folders"), (Ids{"-news|" + clips, "*|" + clips}));
  EXPECT_TRUE(lib_.not_for_channel("news").contains(inside));
}

TEST_F(Channels, AFolderContainsWhatLiesUnderItsPathOnly) {
  row("a", "/Volumes/Clips/a.mov", "video", 1);
  row("b", "/Volumes/Clips/sub/b.mov", "video", 1);
  row("c", "/Volumes/Clips2/c.mov", "video", 1);
  lib_.db().execute("INSERT INTO folders VALUES('f1','/Volumes/Clips',1,1,1,1)");
  lib_.db().execute("INSERT INTO folders VALUES('f2','/Volumes/Clips/',1,1,1,1)");
  lib_.db().execute("INSERT INTO channel_folders VALUES('news','f1'),('sport','f2')");
  EXPECT_EQ(lib_.channel_ids("news"), (Ids{"a", "b"}));
  EXPECT_EQ(lib_.channel_ids("sport"), (Ids{"a", "b"}));
}

TEST_F(Channels, LoadKnownIdsWithoutEveryChannelRows) {
  lib_.load_for_channel("news", {});
  lib_.load_for_channel("news", {known_});
  EXPECT_EQ(rows_of("channel_media"), Ids{"news|" + known_});
  EXPECT_EQ(lib_.not_for_channel("sport"), Ids{known_});
}

TEST_F(Channels, AFailurePartWayLoadsNothing) {
  // The second path's import fails in the database, after the first path was loaded.
  const auto refused = file("refused.mp4");
  lib_.db().execute_script(
      "CREATE TRIGGER refuse BEFORE INSERT ON media WHEN NEW.path LIKE '%refused.mp4' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_THROW(lib_.add_to_channel("news", {file("first.mp4"), refused}, true), base::sqlite::SqliteError);
  EXPECT_TRUE(rows_of("channel_media").empty());
  EXPECT_FALSE(lib_.get(media_id(tmp_ / "files" / "first.mp4")));
  // The library stays usable.
  lib_.db().execute_script("DROP TRIGGER refuse;");
  EXPECT_EQ(lib_.add_to_channel("news", {file("first.mp4")}, true).size(), 1u);
  // A file whose path already belongs to an item (a folder moved with its ids) loads that item.
  const auto moved = file("moved.mp4");
  row("other-id", moved, "video", 1);
  EXPECT_EQ(lib_.add_to_channel("news", {moved}, true), std::vector<std::string>{"other-id"});
}

TEST_F(Channels, AnotherConnectionWritesWhileALargeFolderIsStillBeingAdded) {
  constexpr int kFiles = 20000;
  const fs::path big = tmp_ / "files" / "big";
  fs::create_directories(big);
  for (int i = 0; i < kFiles; ++i) std::ofstream(big / (std::to_string(i) + ".jpg")) << "x";

  // Another connection, as another part of the engine has, that never waits for a lock: any write
  // the folder's add still held would make its write fail with "database is locked".
  Database other(tmp_ / "media" / "library.db", 0);
  std::vector<std::int64_t> seen;  // the files written by the time each write went through
  std::string failure;
  const auto ids = lib_.add_to_channel("news", {big.string()}, true, [&](std::int64_t done, std::int64_t total) {
    EXPECT_EQ(total, kFiles);
    if (done == total) return;
    try {
      other.execute("INSERT OR REPLACE INTO rejected(norm, key, at) VALUES(?, 'k', 1)", {std::to_string(done)});
      seen.push_back(other.execute("SELECT count(*) FROM media").fetchone()->values()[0].as_int() - 1);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  EXPECT_EQ(failure, "");
  ASSERT_FALSE(seen.empty());
  EXPECT_LT(seen.front(), kFiles) << "the write went through while the folder was still being added";
  EXPECT_EQ(other.execute("SELECT count(*) FROM rejected").fetchone()->values()[0].as_int(),
            static_cast<std::int64_t>(seen.size()));
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(lib_.channel_ids("news").size(), static_cast<std::size_t>(kFiles));
}

TEST(ChannelsOwnLibrary, AFailedAddTakesBackTheFolderItsMarkerAndItsSetting) {
  TempDir tmp;
  ScopedEnv home("HOME", (tmp / "home").string());
  ScopedEnv data("PRAMBLE_DATA", (tmp / "data").string());
  Library lib(tmp / "data" / "media");  // the app's own library marks and lists its folders
  const fs::path listed = tmp / "listed";
  tmp.write("listed/a.mp4", "a");
  lib.add_folder(listed.string(), true);
  const Json settings_before = storage::settings();
  const auto media_before = lib.list();

  const fs::path clips = tmp / "clips";
  tmp.write("clips/one.mp4", "1");
  tmp.write("clips/two.mp4", "2");
  const auto refused = tmp.write("refused.mp4", "r");
  lib.db().execute_script(
      "CREATE TRIGGER refuse BEFORE INSERT ON media WHEN NEW.path LIKE '%refused.mp4' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_THROW(lib.add_to_channel("news", {clips.string(), listed.string(), refused.string()}, true),
               base::sqlite::SqliteError);
  EXPECT_FALSE(fs::exists(clips / storage::MARKER));
  EXPECT_TRUE(fs::exists(listed / storage::MARKER));  // there before: left alone
  EXPECT_EQ(storage::settings()["clip_folders"], settings_before["clip_folders"]);
  EXPECT_EQ(lib.folders().size(), 1u);
  EXPECT_EQ(lib.list().size(), media_before.size());
  EXPECT_TRUE(lib.channel_ids().empty());

  lib.db().execute_script("DROP TRIGGER refuse;");
  lib.add_to_channel("news", {clips.string()}, true);
  EXPECT_TRUE(fs::exists(clips / storage::MARKER));
  EXPECT_EQ(storage::settings()["clip_folders"].size(), 2u);
}

// ---- Subject tags and candidates ----

TEST_F(Lib, TagsFoldSpellingsAndKeepTheFirstConfirmation) {
  EXPECT_THROW(lib_.tag("m", " .. "), base::ValueError);
  EXPECT_TRUE(lib_.names().empty());
  lib_.tag("m", "  Mount Etna ", "cc-by", "Jo", "https://p");
  lib_.tag("m", "mount  etna.");  // defaults: only `confirmed` moves
  EXPECT_EQ(lib_.subjects_of("m"), std::vector<std::string>{"Mount Etna"});
  EXPECT_EQ(lib_.licence_of("m"), (Json{{"license", "cc-by"}, {"credit", "Jo"}, {"page_url", "https://p"}}));
  lib_.tag("m", "apple");
  lib_.tag("n", "Zebra");
  EXPECT_EQ(lib_.names(), (std::map<std::string, std::vector<std::string>>{{"m", {"Mount Etna", "apple"}},
                                                                           {"n", {"Zebra"}}}));
  EXPECT_TRUE(lib_.names(Ids{}).empty());
  EXPECT_EQ(lib_.names(Ids{"n"}).size(), 1u);
  lib_.untag("m", "MOUNT ETNA");
  lib_.untag("m", "never tagged");
  EXPECT_EQ(lib_.subjects_of("m"), std::vector<std::string>{"apple"});
  EXPECT_EQ(lib_.licence_of("m")["license"], "user-supplied");
  EXPECT_EQ(lib_.licence_of("nobody"), Json::object());
}

TEST_F(Lib, RejectionsAreKeptOncePerSpelling) {
  lib_.reject("Mount Etna", "pexels:1");
  lib_.reject("mount etna!", "pexels:1");
  EXPECT_EQ(lib_.rejected("MOUNT ETNA"), Ids{"pexels:1"});
  EXPECT_EQ(lib_.db().execute("SELECT count(*) FROM rejected").fetchone()->values()[0].as_int(), 1);
  EXPECT_TRUE(lib_.rejected("other").empty());
}

TEST_F(Lib, CopiesShareTheirSubjects) {
  row("own", "/x/barn.jpg", "image", 1, "ready", 10);
  row("copy", "/media/uploads/0123456789_barn.jpg", "image", 2, "ready", 10);
  row("twice", "/y/0123456789_0123456789_barn.jpg", "image", 3, "ready", 10);
  row("bigger", "/z/barn.jpg", "image", 4, "ready", 11);
  row("nosize", "/w/barn.jpg", "image", 5, "ready", std::nullopt);
  lib_.tag("own", "Red Barn");
  lib_.tag("copy", "Old Barn");
  lib_.tag("twice", "Twice");
  lib_.tag("bigger", "Bigger");
  EXPECT_EQ(lib_.all_subjects_of("own"), (Ids{"Red Barn", "Old Barn"}));
  EXPECT_EQ(lib_.all_subjects_of("copy"), (Ids{"Red Barn", "Old Barn"}));
  EXPECT_EQ(lib_.all_subjects_of("nosize"), Ids{});
  EXPECT_EQ(lib_.all_subjects_of("unknown"), Ids{});
}

TEST_F(Lib, TaggedFilesBecomeCandidates) {
  const auto pic = file("etna.jpg");
  const auto vid = file("etna.mp4");
  const auto still = file("still.mp4");
  const auto sound = file("etna.wav");
  row("pic", pic, "image", 1);
  row("vid", vid, "video", 2);
  row("still", still, "video", 3);
  row("sound", sound, "audio", 4);
  row("gone", (tmp_ / "gone.jpg").string(), "image", 5);
  row("missing", file("missing.jpg"), "image", 6, "missing");
  lib_.db().execute("UPDATE media SET duration=12.5, width=1920, height=1080, thumb='/t.jpg' WHERE id='vid'");
  lib_.tag("pic", "etna", "cc-by-4.0", "Ann", "https://stock/1");  // a confirmed stock copy
  for (const char* id : {"pic", "vid", "still", "sound", "gone", "missing"}) lib_.tag(id, "Etna");

  const auto c = lib_.subject_candidates(" mount ETNA ");
  EXPECT_TRUE(c.empty());  // another subject
  const auto cands = lib_.subject_candidates("Etna ");
  ASSERT_EQ(cands.size(), 3u);
  EXPECT_EQ(cands[0]["asset_id"], "still");
  EXPECT_EQ(cands[0]["clip_end"], nullptr);
  EXPECT_EQ(cands[0]["attribution"], "Your media (tagged by you)");
  const Json want_vid = {
      {"source", "my_media"}, {"asset_id", "vid"}, {"kind", "video"}, {"url", ""},
      {"license", "user-supplied"}, {"author", ""}, {"attribution", "Your media (tagged by you)"},
      {"page_url", ""}, {"width", 1920}, {"height", 1080}, {"duration", 12.5}, {"preview_url", "/t.jpg"},
      {"title", "Etna  (etna.mp4)"}, {"local_path", vid}, {"score", 1.0}, {"tagged", "Etna "},
      {"match", {{"level", "exact"}, {"reason", "You confirmed this is Etna "}}}, {"clip_start", 0.0},
      {"clip_end", 12.5}};
  EXPECT_EQ(cands[1], want_vid);
  EXPECT_EQ(cands[2]["license"], "cc-by-4.0");
  EXPECT_EQ(cands[2]["attribution"], "Ann");
  EXPECT_EQ(cands[2]["page_url"], "https://stock/1");
  EXPECT_EQ(cands[2]["duration"], 0.0);
  EXPECT_FALSE(cands[2].contains("clip_start"));
}

TEST_F(Lib, NamedPhotosNeedTheSubjectsDistinctiveWords) {
  int n = 0;
  auto photo = [&](const std::string& rel, const std::string& status = "ready", const std::string& kind = "image") {
    const std::string id = "p" + std::to_string(n++);
    row(id, file(rel), kind, n, status);
    return id;
  };
  const auto folder = photo("barn-2019/a.jpg");
  const auto barnes = photo("barnes.jpg");
  photo("oldbarn.jpg");
  photo("2019_barn.jpg");
  photo("x/barn.mp4", "ready", "video");
  photo("y/barn.jpg", "pending");
  const auto both = photo("Main/Bridge.jpg");
  photo("main-only.jpg");
  row("gone", (tmp_ / "barn.jpg").string(), "image", 99);

  for (const char* none : {"Old Car", "Home Video", "State Street", ""}) EXPECT_TRUE(lib_.named_candidates(none).empty());
  std::vector<std::string> got;
  for (const auto& c : lib_.named_candidates("The Old Barn")) got.push_back(c["asset_id"]);
  EXPECT_EQ(got, (std::vector<std::string>{folder, barnes}));
  const auto bridge = lib_.named_candidates("Main Street Bridge");
  ASSERT_EQ(bridge.size(), 1u);
  EXPECT_EQ(bridge[0]["asset_id"], both);
  EXPECT_EQ(bridge[0]["named"], "Main Street Bridge");
  EXPECT_EQ(bridge[0]["attribution"], "Your media");
  EXPECT_EQ(bridge[0]["match"]["reason"], "Your photo, named for Main Street Bridge");
}

// ---- Many threads at once ----

TEST_F(Lib, SixteenThreadsAddingAndTaggingLeaveAConsistentStore) {
  constexpr int kThreads = 16, kEach = 20;
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) fs::create_directories(tmp_ / "files" / ("t" + std::to_string(t)));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(base::start_thread("lib-" + std::to_string(t), [&, t] {
      try {
        // Half share the fixture's library, half open their own connection.
        std::optional<Library> own;
        if (t % 2) own.emplace(tmp_ / "media");
        Library& lib = own ? *own : lib_;
        for (int i = 0; i < kEach; ++i) {
          const auto p = file("t" + std::to_string(t) + "/" + std::to_string(i) + ".mp4");
          const auto ids = lib.add_to_channel("c" + std::to_string(t % 4), {p}, true);
          lib.tag(ids.at(0), "Subject " + std::to_string(t));
          lib.save_shot_tags(ids.at(0), {{0, 1, {{"t", t}}}}, 1);
        }
      } catch (const std::exception& e) {
        errors[static_cast<std::size_t>(t)] = e.what();
      }
    }));
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto count = [&](const char* sql) { return lib_.db().execute(sql).fetchone()->values()[0].as_int(); };
  EXPECT_EQ(count("SELECT count(*) FROM media"), kThreads * kEach);
  EXPECT_EQ(count("SELECT count(*) FROM subjects"), kThreads * kEach);
  EXPECT_EQ(count("SELECT count(*) FROM shot_tags"), kThreads * kEach);
  EXPECT_EQ(count("SELECT count(*) FROM channel_media WHERE slug!='*'"), kThreads * kEach);
  EXPECT_EQ(lib_.db().execute("PRAGMA integrity_check").fetchone()->values()[0].as_text(), "ok");
}

}  // namespace
}  // namespace kestrio::core::library
