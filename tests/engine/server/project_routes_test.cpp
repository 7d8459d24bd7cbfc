// The project and script routes over real HTTP: their inputs, defaults and refusals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "base/json_text.hpp"
#include "base/random.hpp"
#include "core/keystore.hpp"
#include "server/handlers.hpp"
#include "served_engine.hpp"
#include "support/env.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::server {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class ProjectRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    core::keystore::use_memory_backend();
    engine_.emplace("t0ken");
  }
  testing::RawResponse call(const std::string& method, const std::string& path,
                            std::optional<std::string> body = std::nullopt) {
    return engine_->call(method, path, std::move(body));
  }
  Json ok(const std::string& method, const std::string& path, const Json& body) {
    const auto r = call(method, path, body.dump());
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return r.status == 200 ? base::json_parse(r.body) : Json();
  }
  std::string error(const std::string& method, const std::string& path, std::optional<std::string> body) {
    const auto r = call(method, path, std::move(body));
    EXPECT_EQ(r.status, 400) << path << " " << r.body;
    return base::json_parse(r.body).value("error", "");
  }

  TempDir tmp_;
  testing::ProjectsEnv env_{tmp_.path()};
  std::optional<ServedEngine> engine_;
};

TEST_F(ProjectRoutes, CreatingTakesDefaultsAndTheListShowsTheRoot) {
  const auto empty = call("GET", "/projects");
  EXPECT_EQ(empty.body, R"({"root": ")" + (tmp_ / "projects").string() + R"(", "projects": []})");
  EXPECT_TRUE(fs::is_directory(tmp_ / "projects"));
  for (const std::string& body : {std::string(""), std::string(R"({"name": ""})"), std::string(R"({"name": null})")}) {
    SCOPED_TRACE(body);
    const Json view = base::json_parse(call("POST", "/projects", body).body);
    EXPECT_EQ(view["name"], "Untitled");
    EXPECT_EQ(view["mode"], "durvex");
    EXPECT_EQ(view["channel"], "My channel");
  }
  EXPECT_EQ(error("POST", "/projects", R"({"name": "x", "mode": "shorts"})"), "mode must be snarble, durvex or shop");
  EXPECT_EQ(ok("GET", "/projects", nullptr)["projects"].size(), 3u);
}

TEST_F(ProjectRoutes, RequiredInputsAnswerMissingKeys) {
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    std::string key;
  };
  const Case cases[] = {
      {"GET", "/project", std::nullopt, "dir"},
      {"GET", "/project?dir=", std::nullopt, "dir"},
      {"GET", "/project/delete", std::nullopt, "dir"},
      {"PUT", "/project/name", "{}", "dir"},
      {"POST", "/project/trash", "{}", "dir"},
      {"POST", "/project/script/import", R"({"dir": "/x"})", "text"},
      {"POST", "/project/script/upload", R"({"dir": "/x", "data": "eA=="})", "name"},
      {"PUT", "/project/script/beats", R"({"dir": "/x"})", "beats"},
      {"PUT", "/project/script/lock", R"({"dir": "/x"})", "locked"},
      {"POST", "/project/script/clear", "{}", "dir"},
      {"POST", "/project/script/candidate", R"({"dir": "/x"})", "accept"},
      {"PUT", "/project/channel", "{}", "dir"},
      {"POST", "/project/voice", R"({"voice": "v1"})", "dir"},
      {"POST", "/project/jobs/own-voice", R"({"path": "/x.wav"})", "dir"},
      {"POST", "/project/own-voice/clear", "{}", "dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(error(c.method, c.path, c.body), "Missing or unknown: '" + c.key + "'");
  }
  EXPECT_EQ(error("GET", "/project?dir=%2Fetc", std::nullopt), "Projects must live in the Kestrio projects folder.");
}

TEST_F(ProjectRoutes, VoiceRouteReachesTheService) {
  const std::string dir = ok("POST", "/projects", Json{{"name", "Demo"}})["dir"];
  EXPECT_EQ(error("POST", "/project/voice", Json{{"dir", dir}, {"voice", std::string(201, 'v')}}.dump()),
            "That voice isn't valid.");
}

TEST_F(ProjectRoutes, OwnVoiceRoutesReachTheService) {
  const std::string dir = ok("POST", "/projects", Json{{"name", "Demo"}})["dir"];
  const Json view = ok("POST", "/project/own-voice/clear", Json{{"dir", dir}});
  EXPECT_EQ(view["dir"], dir);
  EXPECT_TRUE(view["own_voice"].is_null());
  for (const Json& path : {Json(nullptr), Json(false), Json(""), Json("/nowhere/take.wav")}) {
    const Json job = ok("POST", "/project/jobs/own-voice", Json{{"dir", dir}, {"path", path}});
    EXPECT_EQ(job["kind"], "own_voice");
    EXPECT_EQ(job["title"], path.is_string() && !path.get<std::string>().empty() ? "Your recording: take.wav"
                                                                                  : "Your recording: ");
  }
  EXPECT_EQ(error("POST", "/project/jobs/own-voice", Json{{"dir", dir}, {"path", 7}}.dump()), "path must be text.");
}

TEST_F(ProjectRoutes, LockTakesTruthValuesAndLockedScriptsRefuseEdits) {
  const std::string dir = ok("POST", "/projects", Json{{"name", "Demo"}})["dir"];
  EXPECT_EQ(error("PUT", "/project/script/lock", Json{{"dir", dir}, {"locked", true}}.dump()), "No script yet.");
  const Json view = ok("POST", "/project/script/import", Json{{"dir", dir}, {"text", "A line to keep."}});
  EXPECT_EQ(view["script"]["title"], "Demo");
  EXPECT_TRUE(ok("PUT", "/project/script/lock", Json{{"dir", dir}, {"locked", "false"}})["script"]["locked"]);
  EXPECT_EQ(error("PUT", "/project/script/beats", Json{{"dir", dir}, {"beats", view["script"]["beats"]}}.dump()),
            "The script is locked for building. Unlock it to make changes.");
  EXPECT_FALSE(ok("PUT", "/project/script/lock", Json{{"dir", dir}, {"locked", 0}})["script"]["locked"]);
  EXPECT_TRUE(ok("POST", "/project/script/candidate", Json{{"dir", dir}, {"accept", false}})["candidate"].is_null());
  EXPECT_EQ(ok("PUT", "/project/name", Json{{"dir", dir}, {"name", "  New  name "}}),
            Json({{"dir", dir}, {"name", "New name"}}));
}

TEST_F(ProjectRoutes, OnlyTheUploadTakesLargeBodies) {
  const std::string dir = ok("POST", "/projects", Json{{"name", "Demo"}})["dir"];
  // Over the server's default limit but within the upload's: read, then refused by the cap.
  const std::string big = base::base64(std::string(20'000'001, 'a'));
  ASSERT_GT(big.size(), kMaxBodyBytes);
  const Json upload = Json{{"dir", dir}, {"name", "big.txt"}, {"data", big}};
  EXPECT_EQ(error("POST", "/project/script/upload", upload.dump()), "That file is too large for a script.");
  EXPECT_EQ(call("POST", "/project/script/import", Json{{"dir", dir}, {"text", big}}.dump()).status, 413);
  EXPECT_EQ(error("POST", "/project/script/upload", Json{{"dir", dir}, {"name", "x.txt"}, {"data", "abc"}}.dump()),
            "The base64 text has incorrect padding.");
}

TEST_F(ProjectRoutes, ChannelsAreTheMemoryFilesByName) {
  EXPECT_EQ(ok("GET", "/channels", nullptr), Json({{"channels", Json::array({"My channel"})}}));
  const fs::path dir = tmp_ / "data" / "channels";
  fs::create_directories(dir / "folder.json");
  const std::pair<const char*, const char*> files[] = {
      {"muscle-cars.json", R"({"name": "Muscle Cars", "videos": []})"},
      {"bakes.json", R"({"videos": []})"},          // no name: its stem
      {"broken.json", "{not json"},                  // unreadable: its stem
      {"muscle-cars.settings.json", "{}"},           // the channel's rules, not a channel
      {"_renamed.json", R"({"old cars": "Muscle Cars"})"},
      {"notes.txt", "x"},
  };
  for (const auto& [name, text] : files) std::ofstream(dir / name) << text;
  EXPECT_EQ(ok("GET", "/channels", nullptr), Json({{"channels", Json::array({"bakes", "broken", "Muscle Cars"})}}));
}

}  // namespace
}  // namespace kestrio::server
