#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "core/jobs.hpp"
#include "core/keystore.hpp"
#include "core/stack.hpp"
#include "core/project.hpp"
#include "durvex/service.hpp"
#include "durvex/writer.hpp"
#include "support/env.hpp"
#include "support/refusal.hpp"
#include "support/eventually.hpp"
#include "support/script_files.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::service {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using script::Script;
using testing::refusal;
using testing::ScopedEnv;
using testing::TempDir;

class ProjectService : public ::testing::Test {
 protected:
  TempDir tmp_;
  testing::ProjectsEnv env_{tmp_.path()};

  std::string make(const std::string& name = "Demo") { return create_project(name)["dir"].get<std::string>(); }
};

TEST_F(ProjectService, CreatingNamesFoldersSafelyAndNumbersRepeats) {
  EXPECT_EQ(slug("???"), "Untitled");
  EXPECT_EQ(slug("../x"), "x");
  EXPECT_EQ(slug("Café_one-two\tthree"), "Café_one-twothree");
  EXPECT_EQ(base::code_points(slug(std::string(100, 'a'))), 60u);

  fs::create_directories(tmp_ / "projects");
  std::ofstream(tmp_ / "projects" / "My video") << "a plain file takes the name too";
  const Json first = create_project("  My video ");
  EXPECT_EQ(first["dir"], (tmp_ / "projects" / "My video (2)").string());
  EXPECT_EQ(first["name"], "My video");
  EXPECT_EQ(first["mode"], "durvex");
  EXPECT_EQ(first["channel"], "My channel");
  EXPECT_EQ(first.size(), 22u);
  EXPECT_EQ(create_project("My video")["dir"], (tmp_ / "projects" / "My video (3)").string());
  EXPECT_TRUE(fs::is_directory(tmp_ / "projects" / "My video (2)" / "media"));
  EXPECT_TRUE(fs::exists(tmp_ / "projects" / "My video (2)" / "ledger.json"));

  EXPECT_EQ(refusal([] { create_project("Shorts", "shorts"); }), "mode must be snarble, durvex or shop");
  EXPECT_FALSE(fs::exists(tmp_ / "projects" / "Shorts"));
  EXPECT_EQ(create_project("   ")["name"], "Untitled");
}

TEST_F(ProjectService, RenameChannelAndShownName) {
  const std::string dir = make("");
  EXPECT_EQ(get_project(dir)["name"], "Untitled");
  // An unnamed project is shown under its script's title until it is renamed.
  import_text(dir, "Why Bridges Sing\n\nThey hum in the wind.");
  EXPECT_EQ(get_project(dir)["name"], "Why Bridges Sing");
  const std::string long_name(100, 'n');
  const Json renamed = rename_project(dir, " Tabs\tand\n  lines ");
  EXPECT_EQ(renamed["name"], "Tabs and lines");
  EXPECT_EQ(rename_project(dir, "Untitled")["name"], "Untitled");
  EXPECT_EQ(base::code_points(rename_project(dir, long_name)["name"].get<std::string>()), 80u);
  EXPECT_EQ(refusal([&] { rename_project(dir, " \t "); }), "Type a name for the project.");
  EXPECT_EQ(set_channel(dir, "  Space facts ")["channel"], "Space facts");
  EXPECT_EQ(set_channel(dir, "")["channel"], "My channel");
}

TEST_F(ProjectService, OpeningIsFencedToBelowAProjectsFolder) {
  const std::string dir = make();
  core::project::Project::create(tmp_ / "elsewhere" / "Loose", "Loose", "durvex");
  core::project::Project::create(tmp_ / "projects" / "Demo" / "deep" / "Nested", "Nested", "durvex");
  EXPECT_EQ(refusal([&] { get_project((tmp_ / "elsewhere" / "Loose").string()); }),
            "Projects must live in the Kestrio projects folder.");
  EXPECT_EQ(refusal([] { get_project("/etc"); }), "Projects must live in the Kestrio projects folder.");
  EXPECT_EQ(refusal([&] { get_project((tmp_ / "projects" / "Gone").string()); }),
            "That project folder no longer exists.");
  // A project two levels down opens but can't go to the Trash; the projects folder itself is no project.
  const std::string nested = (tmp_ / "projects" / "Demo" / "deep" / "Nested").string();
  EXPECT_EQ(get_project(nested)["name"], "Nested");
  EXPECT_EQ(refusal([&] { delete_view(nested); }),
            "Only a project folder inside the Kestrio projects folder can be moved to the Trash.");
  core::project::write_json(tmp_ / "projects" / "project.json", Json::parse(R"({"timeline": {"mode": "durvex"}})"));
  EXPECT_EQ(refusal([&] { get_project((tmp_ / "projects").string()); }),
            "Projects must live in the Kestrio projects folder.");
  {
    ScopedEnv yes("PRAMBLE_ALLOW_ANY_PROJECT", "true");
    EXPECT_THROW(get_project((tmp_ / "elsewhere" / "Loose").string()), base::ValueError);
  }
  ScopedEnv one("PRAMBLE_ALLOW_ANY_PROJECT", "1");
  EXPECT_EQ(get_project((tmp_ / "elsewhere" / "Loose").string())["name"], "Loose");
}

TEST_F(ProjectService, ListSkipsDamagedProjectsNewestFirst) {
  const std::string a = make("A");
  const std::string b = make("B");
  rename_project(a, "A again");  // saved last, so newest
  tmp_.write("projects/Broken/project.json", "{not json");
  tmp_.write("projects/Bare/project.json", R"({"name": "No timeline", "updated": 5})");
  const auto cards = list_projects();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0]["dir"], a);
  EXPECT_EQ(cards[1]["dir"], b);
}

TEST_F(ProjectService, TheScreenShowsExportsInTheirOrder) {
  const std::string dir = make();
  const fs::path ex = fs::path(dir) / "exports";
  tmp_.write("projects/Demo/exports/aaa - description.txt", "First by name.");
  EXPECT_EQ(get_project(dir)["description"], "");  // no video, no description
  tmp_.write("projects/Demo/exports/old.mp4", "x");
  tmp_.write("projects/Demo/exports/new.mp4", "x");
  tmp_.write("projects/Demo/exports/new.srt", "x");
  tmp_.write("projects/Demo/exports/new - full credits.txt", "x");
  fs::create_directories(ex / "new - pictures from web pages.txt");  // a folder is no side file
  fs::last_write_time(ex / "old.mp4", fs::file_time_type::clock::now() - std::chrono::hours(1));
  const Json view = get_project(dir);
  EXPECT_EQ(view["video"], (ex / "new.mp4").string());
  EXPECT_EQ(view["srt"], (ex / "new.srt").string());
  EXPECT_EQ(view["description"], "First by name.");
  ASSERT_EQ(view["files"].size(), 3u);
  EXPECT_EQ(view["files"][1]["what"], "Captions, for uploading as subtitles (even if they're not on the picture).");
  EXPECT_EQ(view["files"][2]["name"], "new - full credits.txt");

  Json d = core::project::Project(dir).load();
  d["planned"] = true;
  core::project::Project(dir).save(d);
  tmp_.write("projects/Demo/watchability.json", R"({"score": 3})");
  EXPECT_TRUE(get_project(dir)["watchability"].is_null());
  tmp_.write("projects/Demo/angles.json", "{broken");
  EXPECT_THROW(get_project(dir), base::ValueError);
}

TEST_F(ProjectService, EditingKeepsIdsDropsFlagsAndRefusesWhileLocked) {
  const std::string dir = make();
  const Json view = import_text(dir, "First line is here. It has words.\n\nSecond line is here too.\n\nThird one.");
  Json beats = view["script"]["beats"];
  ASSERT_EQ(beats.size(), 3u);
  const std::string first = beats[0]["id"], second = beats[1]["id"];
  Script sc = *load_script(core::project::Project(dir));
  sc.flags = {Json{{"beat_id", second}, {"type", "fact"}}, Json{{"beat_id", first}, {"type", "style"}},
              Json{{"type", "fact"}}};
  save_script(core::project::Project(dir), sc);

  // Reorder, change a text, drop the second line, add lines with a foreign id, a path-like id and none.
  Json edit = Json::array();
  edit.push_back(beats[2]);
  Json changed = beats[0];
  changed["text"] = "First line,\n changed. [PAUSE 2s]";
  changed["visual"] = "a red car";
  edit.push_back(changed);
  edit.push_back(Json{{"id", "0123456789"}, {"text", "Kept id."}});
  edit.push_back(Json{{"id", "../../evil"}, {"text", "Fresh id."}});
  edit.push_back(Json{{"text", "No id."}, {"pause_after", ""}});
  edit.push_back(Json{{"id", second}, {"text", "   "}});
  const Json after = edit_beats(dir, edit)["script"];
  ASSERT_EQ(after["beats"].size(), 5u);
  EXPECT_EQ(after["beats"][0]["id"], beats[2]["id"]);
  EXPECT_EQ(after["beats"][1]["id"], first);
  EXPECT_EQ(after["beats"][1]["text"], "First line, changed.");
  EXPECT_EQ(after["beats"][1]["visual"], "a red car");
  EXPECT_EQ(after["beats"][1]["pause_after"], 2.0);
  EXPECT_EQ(after["beats"][2]["id"], "0123456789");
  const std::string fresh = after["beats"][3]["id"], none = after["beats"][4]["id"];
  EXPECT_EQ(fresh.rfind("new", 0), 0u);
  EXPECT_EQ(none.rfind("new", 0), 0u);
  EXPECT_NE(fresh, none);
  EXPECT_EQ(after["flags"], Json::parse(R"([{"beat_id": ")" + first + R"(", "type": "style"}])"));

  EXPECT_EQ(refusal([&] { edit_beats(dir, Json::parse(R"([{"text": " "}, {"text": "[PAUSE 1s]"}])")); }),
            "The script can't be empty.");
  set_locked(dir, true);
  const std::string before = testing::read_file(fs::path(dir) / "script.json");
  EXPECT_EQ(refusal([&] { edit_beats(dir, edit); }), "The script is locked for building. Unlock it to make changes.");
  EXPECT_THROW(edit_beats(dir, edit), writer::ScriptLocked);
  EXPECT_EQ(refusal([&] { import_text(dir, "New."); }), "Unlock the script before replacing it.");
  EXPECT_EQ(refusal([&] { clear_script(dir); }), "Unlock the script before starting over.");
  EXPECT_EQ(testing::read_file(fs::path(dir) / "script.json"), before);
  set_locked(dir, false);
  EXPECT_TRUE(clear_script(dir)["script"].is_null());
  EXPECT_EQ(refusal([&] { set_locked(dir, true); }), "No script yet.");
  EXPECT_EQ(refusal([&] { edit_beats(dir, edit); }), "No script yet.");
}

TEST_F(ProjectService, UploadsReadBySuffixWithinTheCap) {
  const std::string dir = make();
  const auto upload = [&](const std::string& name, const std::string& bytes) {
    return import_upload(dir, name, base::base64(bytes));
  };
  const Json md = upload("my_big_story.MD", "# Start\nIt began here. Then more came.");
  EXPECT_EQ(md["script"]["title"], "my big story");
  EXPECT_EQ(md["script"]["beats"][0]["section"], "Start");
  EXPECT_EQ(upload("../../notes.txt", "\xFF\xFEH\0i\0.\0"s)["script"]["beats"][0]["text"], "Hi.");
  EXPECT_EQ(upload("cp.text", "Caf\xE9 \x93ok\x94.")["script"]["beats"][0]["text"], "Café “ok”.");
  EXPECT_EQ(refusal([&] { upload("script.PDF", "x"); }),
            "Can't import .pdf files. Use .txt, .md, .docx or a Google Doc export.");
  EXPECT_EQ(refusal([&] { upload("blank.txt", "  \n"); }), "The script is empty.");

  const std::string exact(UPLOAD_LIMIT, 'a');
  EXPECT_EQ(upload("big.txt", exact)["script"]["words"], 1);
  EXPECT_EQ(refusal([&] { upload("big.txt", exact + "a"); }), "That file is too large for a script.");
  // Nothing of any upload is left in the project folder.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".upload"), std::string::npos) << entry.path();
  }
}

TEST_F(ProjectService, WordAndWebPagesGiveTheBeatsOfTheirText) {
  const std::vector<testing::DocxParagraph> doc = {
      {"Title", {"The Dam"}},
      {"", {"It took five ", "years to build."}},
      {"", {}},
      {"Heading2", {"The Flood"}},
      {"", {"Water came.", "\t", "It rose fast."}},
      {"", {}},
      {"", {"Line one", "\n", "Line two."}},
  };
  testing::write_docx(tmp_ / "s.docx", doc);
  EXPECT_EQ(script::read_docx(tmp_ / "s.docx"),
            "# The Dam\nIt took five years to build.\n\n# The Flood\nWater came. It rose fast.\n\nLine one\nLine two.");
  const Script from_text = script::parse(
      "# The Dam\nIt took five years to build.\n\n# The Flood\nWater came. It rose fast.\n\nLine one\nLine two.");
  const Script from_html = script::parse(script::html_to_text(testing::google_docs_html(doc)));
  const Script from_docx = script::import_script(std::nullopt, tmp_ / "s.docx");
  const auto shape = [](const Script& sc) {
    Json out = Json::array();
    for (const auto& b : sc.beats) out.push_back(Json::array({b.section, b.text}));
    return out;
  };
  EXPECT_EQ(shape(from_text).size(), 3u);
  EXPECT_EQ(shape(from_html), shape(from_text));
  EXPECT_EQ(shape(from_docx), shape(from_text));
  EXPECT_EQ(from_docx.title, "s");
  tmp_.write("broken.docx", "not a zip");
  EXPECT_THROW(script::read_docx(tmp_ / "broken.docx"), base::ValueError);
}

TEST_F(ProjectService, TakingOrDroppingTheWrittenDraft) {
  const std::string dir = make();
  import_text(dir, "Mine.");
  Script sc = *load_script(core::project::Project(dir));
  sc.sources = {Json{{"id", "S1"}}};
  sc.style_id = "abc";
  set_locked(dir, true);
  save_script(core::project::Project(dir), [&] { sc.locked = true; return sc; }());
  Script draft = script::parse("The draft.");
  tmp_.write("projects/Demo/script_candidate.json",
             base::json_text(Json{{"script", draft.to_json()}, {"changes", Json::array()}, {"diff", Json::array()}}));
  EXPECT_FALSE(get_project(dir)["candidate"].is_null());
  const Json taken = accept_candidate(dir, true);
  EXPECT_EQ(taken["script"]["beats"][0]["text"], "The draft.");
  EXPECT_EQ(taken["script"]["sources"][0]["id"], "S1");
  EXPECT_EQ(taken["script"]["style_id"], "abc");
  EXPECT_FALSE(taken["script"]["locked"]);
  EXPECT_TRUE(taken["candidate"].is_null());
  tmp_.write("projects/Demo/script_candidate.json", "{broken");
  EXPECT_THROW(accept_candidate(dir, true), base::ValueError);
  EXPECT_TRUE(fs::exists(fs::path(dir) / "script_candidate.json"));
  EXPECT_TRUE(accept_candidate(dir, false)["candidate"].is_null());
  EXPECT_EQ(accept_candidate(dir, true)["script"]["beats"][0]["text"], "The draft.");
}

TEST_F(ProjectService, TrashMovesTheFolderUnlessAJobRuns) {
  const std::string dir = make();
  tmp_.write("projects/Demo/exports/v.mp4", "12345");
  const Json view = delete_view(dir);
  EXPECT_EQ(view["folder"], "Demo");
  EXPECT_EQ(view["videos"], 1);
  EXPECT_EQ(view["trash"], "Trash");
  EXPECT_FALSE(view["busy"]);

  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  const auto job = core::jobs::QUEUE.submit("build", "Build: Demo", [opened](core::jobs::Job&) -> Json {
    opened.wait();
    return nullptr;
  }, "quick", dir);
  EXPECT_TRUE(delete_view(dir)["busy"]);
  EXPECT_EQ(refusal([&] { trash_project(dir); }), "Wait for \"Build: Demo\" to finish (or stop it) first.");
  gate->set_value();
  ASSERT_TRUE(testing::eventually([&] { return job->status() == "done"; }));

  const Json out = trash_project(dir);
  EXPECT_EQ(out["trashed"], true);
  EXPECT_EQ(out["name"], "Demo");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::is_directory(tmp_ / "xdg" / "Trash" / "files" / "Demo"));
  EXPECT_TRUE(fs::exists(tmp_ / "xdg" / "Trash" / "info" / "Demo.trashinfo"));
  EXPECT_EQ(refusal([&] { get_project(dir); }), "That project folder no longer exists.");
}

}  // namespace
}  // namespace kestrio::durvex::service

namespace kestrio::durvex::service {
namespace {

class ProjectVoice : public ProjectService {
 protected:
  void SetUp() override { core::keystore::use_memory_backend(); }
  void TearDown() override { core::keystore::use_memory_backend(); }
  static void settings_voice(const Json& entry) {
    core::stack::update([&](Json& d) { d["profiles"]["Default"]["voiceover"] = entry; });
  }
  static Json stored_voice(const std::string& dir) {
    const Json d = core::project::Project(dir).load();
    return d.contains("voice") ? d["voice"] : Json(nullptr);
  }
};

TEST_F(ProjectVoice, TheMenuShowsTheSettingsVoiceAsTheDefault) {
  const std::string dir = make();
  settings_voice(nullptr);
  const Json none{{"service", nullptr}, {"voice", ""}, {"default", nullptr}};
  EXPECT_EQ(get_project(dir)["voice"], none);
  EXPECT_EQ(refusal([&] { set_voice(dir, ""); }), "Pick a voice service in Settings first.");

  settings_voice(Json{{"id", "cartesia"}, {"enabled", true}, {"config", {{"voice_id", "calm-1"}}}});
  const Json menu = get_project(dir)["voice"];
  EXPECT_EQ(menu, Json::parse(R"({"service": {"id": "cartesia", "name": "Cartesia", "field": "voice_id", "live": true,
      "options": []}, "voice": "", "default": "calm-1", "from_kit": false})"));
}

TEST_F(ProjectVoice, AChosenVoiceIsStoredOnTheMenusServiceUntilClearedAgain) {
  const std::string dir = make();
  settings_voice(Json{{"id", "cartesia"}, {"enabled", true}, {"config", {{"voice_id", "calm-1"}}}});
  EXPECT_EQ(set_voice(dir, "  bright-2 ")["voice"]["voice"], "bright-2");
  EXPECT_EQ(stored_voice(dir), (Json{{"provider", "cartesia"}, {"voice", "bright-2"}}));

  const std::string longest(200, 'v');
  EXPECT_EQ(set_voice(dir, longest)["voice"]["voice"], longest);
  EXPECT_EQ(refusal([&] { set_voice(dir, longest + "v"); }), "That voice isn't valid.");
  EXPECT_EQ(stored_voice(dir)["voice"], longest);  // nothing changed

  EXPECT_EQ(set_voice(dir, "   ")["voice"]["voice"], "");
  EXPECT_TRUE(stored_voice(dir).is_null());

  // A project voice on another service than Settings shows that service, with its own default.
  Json d = core::project::Project(dir).load();
  d["voice"] = Json{{"provider", "fish_audio"}, {"voice", "fish-7"}};
  core::project::Project(dir).save(d);
  const Json menu = get_project(dir)["voice"];
  EXPECT_EQ(menu["service"]["id"], "fish_audio");
  EXPECT_EQ(menu["voice"], "fish-7");
  EXPECT_EQ(menu["default"], "");
}

}  // namespace
}  // namespace kestrio::durvex::service
