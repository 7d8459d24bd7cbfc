// The build settings routes over real HTTP: the draft file and the two forms of the estimate.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "core/keystore.hpp"
#include "core/project.hpp"
#include "core/stack.hpp"
#include "durvex/script.hpp"
#include "durvex/service.hpp"
#include "served_engine.hpp"
#include "support/env.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::server {
namespace {

namespace fs = std::filesystem;

class BuildRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    core::keystore::use_memory_backend();
    engine_.emplace("t0ken");
    const Json view = durvex::service::create_project("Trip");
    dir_ = view["dir"].get<std::string>();
    durvex::script::Script sc;
    durvex::script::Beat b;
    b.id = "b1";
    b.text = "one two three";
    sc.beats.push_back(b);
    durvex::service::save_script(core::project::Project(dir_), sc);
    core::stack::update([](Json& d) {
      Json& prof = d["profiles"][d["active"].get<std::string>()];
      prof["llm"] = {{"id", "claude"}, {"config", {{"model", "claude-unpriced"}}}};
      prof["voiceover"] = nullptr;
      prof["ai_image"] = Json::array();
      prof["ai_video"] = Json::array();
    });
  }
  testing::RawResponse call(const std::string& method, const std::string& path,
                            std::optional<std::string> body = std::nullopt) {
    return engine_->call(method, path, std::move(body));
  }
  Json ok(const std::string& method, const std::string& path, const Json& body = nullptr) {
    const auto r = call(method, path, body.is_null() ? std::nullopt : std::optional<std::string>(body.dump()));
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return r.status == 200 ? base::json_parse(r.body) : Json();
  }
  // Whether the estimate's writing note counts the graphics planner.
  static bool with_graphics(const Json& est) {
    return est["parts"][0]["note"].get<std::string>().find("graphics plan") != std::string::npos;
  }

  testing::TempDir tmp_;
  testing::ProjectsEnv env_{tmp_.path()};
  std::optional<ServedEngine> engine_;
  std::string dir_;
};

TEST_F(BuildRoutes, TheDraftKeepsOnlyBuildOptionsAndABadValueWritesNothing) {
  const fs::path draft = fs::path(dir_) / "build_draft.json";
  const std::string project_before = *base::read_file(fs::path(dir_) / "project.json");
  EXPECT_EQ(ok("PUT", "/project/build-draft",
               {{"dir", dir_}, {"options", {{"aspect", "9:16"}, {"allow_over_cap", true}, {"refind", true}, {"colour", "red"}}}}),
            (Json{{"ok", true}}));
  EXPECT_EQ(*base::read_file(draft), "{\n \"aspect\": \"9:16\"\n}");
  EXPECT_EQ(*base::read_file(fs::path(dir_) / "project.json"), project_before) << "the draft is no change of the project";

  const auto bad = call("PUT", "/project/build-draft", Json{{"dir", dir_}, {"options", {{"aspect", "4:3"}}}}.dump());
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(*base::read_file(draft), "{\n \"aspect\": \"9:16\"\n}");

  ok("PUT", "/project/build-draft", {{"dir", dir_}, {"options", nullptr}});
  EXPECT_EQ(*base::read_file(draft), "{}") << "the whole draft is replaced";
  EXPECT_EQ(ok("GET", "/project?dir=" + dir_)["build_draft"], Json::object());
}

TEST_F(BuildRoutes, TheEstimateTakesGraphicsFromTheQueryOrOptionsOverTheSavedOnes) {
  EXPECT_TRUE(with_graphics(ok("GET", "/project/estimate?dir=" + dir_ + "&graphics=1")));
  EXPECT_FALSE(with_graphics(ok("GET", "/project/estimate?dir=" + dir_ + "&graphics=true")));
  EXPECT_FALSE(with_graphics(ok("GET", "/project/estimate?dir=" + dir_)));

  core::project::Project p(dir_);
  Json d = p.load();
  d["build_options"] = {{"graphics", true}, {"stop_before_render", true}};
  p.save(d);
  Json est = ok("GET", "/project/estimate?dir=" + dir_ + "&graphics=");
  EXPECT_TRUE(with_graphics(est)) << "an empty value is no value: the saved options stand";
  EXPECT_EQ(est["parts"].back()["id"], "render");
  est = ok("POST", "/project/estimate", {{"dir", dir_}, {"options", {{"graphics", false}}}});
  EXPECT_FALSE(with_graphics(est));
  EXPECT_TRUE(est["stop_before_render"].get<bool>()) << "keys only in the saved options still count";
  EXPECT_EQ(est["words"], 3);

  for (const auto& [method, path, body] :
       {std::tuple<std::string, std::string, std::optional<std::string>>{"GET", "/project/estimate", std::nullopt},
        {"POST", "/project/estimate", "{}"},
        {"PUT", "/project/build-draft", "{}"}}) {
    const auto r = call(method, path, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(base::json_parse(r.body)["error"], "Missing or unknown: 'dir'") << path;
  }
  const auto outside = call("POST", "/project/estimate", Json{{"dir", tmp_.path().string()}}.dump());
  EXPECT_EQ(base::json_parse(outside.body)["error"], "Projects must live in the Kestrio projects folder.");
}

}  // namespace
}  // namespace kestrio::server
