// A long-form project from the customer's first steps, against the running engine: make it, bring
// in a script (pasted, a Word file, a web page), approve it, and move the project to the Trash.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/json_text.hpp"
#include "base/random.hpp"
#include "base/url.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/script_files.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class ProjectFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.emplace(std::vector<std::string>{}, std::map<std::string, std::optional<std::string>>{
                                                    {"HOME", home_.path().string()},
                                                    {"XDG_DATA_HOME", (home_ / "xdg").string()},
                                                    {"PRAMBLE_DATA", (home_ / "data").string()},
                                                    {"PRAMBLE_PROJECTS", (home_ / "projects").string()},
                                                    {"PRAMBLE_ALLOW_ANY_PROJECT", std::nullopt},
                                                    {"PRAMBLE_TOKEN", "tok"},
                                                    {"PRAMBLE_PORT", std::nullopt},
                                                    {"PRAMBLE_KEEP_ALIVE", "1"}});
    const auto hs = parse_handshake(engine_->read_line());
    ASSERT_TRUE(hs);
    port_ = hs->port;
  }
  RawResponse call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt) {
    return request(port_, method, path, {{"Authorization", "Bearer tok"}}, std::move(body));
  }
  Json ok(const std::string& method, const std::string& path, const Json& body = nullptr) {
    const auto r = call(method, path, body.is_null() ? std::nullopt : std::optional<std::string>(body.dump()));
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return r.status == 200 ? base::json_parse(r.body) : Json();
  }
  static Json beats_of(const Json& view) {
    Json out = Json::array();
    for (const Json& b : view["script"]["beats"]) out.push_back(Json::array({b["section"], b["text"]}));
    return out;
  }

  TempDir home_{"kestrio-e2e"};
  std::optional<EngineProcess> engine_;
  std::uint16_t port_ = 0;
};

TEST_F(ProjectFlow, MakeImportApproveAndTrash) {
  // A new project folder, listed first; an empty body makes "Untitled".
  const Json untitled = ok("POST", "/projects", Json::object());
  EXPECT_EQ(untitled["name"], "Untitled");
  const Json demo = ok("POST", "/projects", Json{{"name", "demo"}});
  const fs::path dir = demo["dir"].get<std::string>();
  EXPECT_EQ(dir, home_ / "projects" / "demo");
  const Json record = base::json_parse(read_file(dir / "project.json"));
  EXPECT_EQ(record["timeline"]["mode"], "durvex");
  EXPECT_EQ(base::json_parse(read_file(dir / "ledger.json")), Json::parse(R"({"assets": {}})"));
  EXPECT_TRUE(fs::is_directory(dir / "media"));
  const Json list = ok("GET", "/projects");
  EXPECT_EQ(list["root"], (home_ / "projects").string());
  ASSERT_EQ(list["projects"].size(), 2u);
  EXPECT_EQ(list["projects"][0]["dir"], dir.string());

  // A titled script of two sections, pasted.
  const std::string text =
      "How Dams Hold Back Rivers\n\n# Building\nThe dam took five years to build. Workers poured concrete day and "
      "night.\n\n# The Flood\nIn 1999 the water rose. [PAUSE 1s] It held.";
  const Json pasted = ok("POST", "/project/script/import", Json{{"dir", dir.string()}, {"text", text}});
  EXPECT_EQ(pasted["name"], "demo");
  EXPECT_EQ(pasted["script"]["title"], "demo");  // a named project gives its name to a pasted script
  const Json expected = Json::parse(R"([["Building", "The dam took five years to build. Workers poured concrete day and night."],
      ["The Flood", "In 1999 the water rose."], ["The Flood", "It held."]])");
  EXPECT_EQ(beats_of(pasted), expected);
  EXPECT_EQ(pasted["script"]["beats"][1]["pause_after"], 1.0);
  const Json retitled = ok("POST", "/project/script/import", Json{{"dir", untitled["dir"]}, {"text", text}});
  EXPECT_EQ(retitled["script"]["title"], "How Dams Hold Back Rivers");
  EXPECT_EQ(retitled["name"], "How Dams Hold Back Rivers");
  EXPECT_EQ(beats_of(retitled), expected);

  // The same script as a Word document and as a Google Docs web page gives the same beats.
  const std::vector<DocxParagraph> doc = {
      {"Heading1", {"Building"}},
      {"", {"The dam took five years to build. ", "Workers poured concrete day and night."}},
      {"", {}},
      {"Heading1", {"The Flood"}},
      {"", {"In 1999 the water rose. [PAUSE 1s] It held."}},
  };
  write_docx(home_ / "script.docx", doc);
  const Json from_docx = ok("POST", "/project/script/upload",
                            Json{{"dir", dir.string()}, {"name", "dam_story.docx"},
                                 {"data", base::base64(read_file(home_ / "script.docx"))}});
  EXPECT_EQ(from_docx["script"]["title"], "dam story");
  EXPECT_EQ(beats_of(from_docx), expected);
  const Json from_html = ok("POST", "/project/script/upload",
                            Json{{"dir", dir.string()}, {"name", "Dam story.html"},
                                 {"data", base::base64(google_docs_html(doc))}});
  EXPECT_EQ(beats_of(from_html), expected);

  // Approved, the script refuses edits; unlocked, an edit is saved.
  ok("PUT", "/project/script/lock", Json{{"dir", dir.string()}, {"locked", true}});
  Json beats = from_html["script"]["beats"];
  beats[2]["text"] = "It held, just.";
  const auto refused = call("PUT", "/project/script/beats", Json{{"dir", dir.string()}, {"beats", beats}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error": "The script is locked for building. Unlock it to make changes."})");
  ok("PUT", "/project/script/lock", Json{{"dir", dir.string()}, {"locked", false}});
  const Json edited = ok("PUT", "/project/script/beats", Json{{"dir", dir.string()}, {"beats", beats}});
  EXPECT_EQ(edited["script"]["beats"][2]["text"], "It held, just.");
  EXPECT_EQ(edited["script"]["beats"][2]["id"], beats[2]["id"]);

  // The folder rules, then the Trash.
  const auto no_dir = call("GET", "/project");
  EXPECT_EQ(no_dir.status, 400);
  EXPECT_EQ(no_dir.body, R"({"error": "Missing or unknown: 'dir'"})");
  const auto etc = call("GET", "/project?dir=" + base::percent_encode("/etc"));
  EXPECT_EQ(etc.status, 400);
  EXPECT_EQ(etc.body, R"({"error": "Projects must live in the Kestrio projects folder."})");
  EXPECT_EQ(ok("GET", "/project/delete?dir=" + base::percent_encode(dir.string()))["busy"], false);
  const Json trashed = ok("POST", "/project/trash", Json{{"dir", dir.string()}});
  EXPECT_EQ(trashed["trashed"], true);
  EXPECT_EQ(trashed["trash"], "Trash");
  EXPECT_FALSE(fs::exists(dir));
  const fs::path trash = home_ / "xdg" / "Trash";
  EXPECT_TRUE(fs::exists(trash / "files" / "demo" / "project.json"));
  const std::string info = read_file(trash / "info" / "demo.trashinfo");
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=", 0), 0u) << info;
  EXPECT_NE(info.find("DeletionDate="), std::string::npos);
  EXPECT_EQ(ok("GET", "/projects")["projects"].size(), 1u);
}

}  // namespace
}  // namespace kestrio::testing
