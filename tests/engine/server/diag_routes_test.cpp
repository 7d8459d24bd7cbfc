// The diagnostics and crash-report routes through the real route table and dispatcher.
#include <gtest/gtest.h>

#include <optional>
#include <nlohmann/json.hpp>

#include "base/http_server.hpp"
#include "core/crash.hpp"
#include "server/dispatch.hpp"
#include "server/routes.hpp"
#include "served_engine.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::server {
namespace {

using testing::request;

const std::string kToken = "t0ken";

class DiagRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.emplace(kToken);
  }
  void TearDown() override {
    engine_.reset();
    core::crash::detail::wait_idle();
  }

  testing::RawResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    return request(engine_->port(), method, target, {{"Authorization", "Bearer " + kToken}}, body);
  }
  static Json json(const testing::RawResponse& r) { return Json::parse(r.body); }

  testing::TempDir data_{"kestrio-diag-routes"};
  testing::ScopedEnv data_env_{"PRAMBLE_DATA", data_.path().string()};
  testing::FakeHttp fake_;
  testing::ScopedEnv crash_url_{"KESTRIO_CRASH_URL", fake_.url() + "/api/crash"};
  testing::ScopedEnv support_url_{"KESTRIO_SUPPORT_URL", fake_.url() + "/api/report"};
  std::optional<ServedEngine> engine_;
};

TEST_F(DiagRoutesTest, ReportAndCrashViewAnswerWithoutArguments) {
  const auto report = call("GET", "/diagnostics/report");
  EXPECT_EQ(report.status, 200);
  EXPECT_TRUE(json(report)["text"].get<std::string>().starts_with("Kestrio problem report\n"));

  struct Case {
    std::string query;
    bool sample;
  };
  const Case cases[] = {{"", false}, {"?sample=1", true}, {"?sample=0", true}, {"?sample=", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto r = call("GET", "/diagnostics/crash" + c.query);
    ASSERT_EQ(r.status, 200);
    const Json v = json(r);
    std::vector<std::string> keys;
    for (const auto& [k, val] : v.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"mode", "asked", "waiting", "ask", "sends_today", "endpoint", "sample"}));
    EXPECT_EQ(v["sample"].is_object(), c.sample);
    if (c.sample) {
      EXPECT_EQ(v["sample"]["step"], "Matching footage");
    }
  }
}

TEST_F(DiagRoutesTest, WrongChoicesAndBodiesAreAnsweredWithASentence) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  const std::string mode = "Crash reports are either on or off.";
  const std::string object = "The request body must be a JSON object.";
  const Case cases[] = {
      {"PUT", "/diagnostics/crash/settings", "", 400, mode},
      {"PUT", "/diagnostics/crash/settings", R"({"mode": "On"})", 400, mode},
      {"PUT", "/diagnostics/crash/settings", R"({"mode": null})", 400, mode},
      {"PUT", "/diagnostics/crash/settings", R"({"mode": true})", 400, mode},
      {"POST", "/diagnostics/crash/answer", R"({"id": "x", "choice": "maybe"})", 400,
       "Choose Always send, Just this once or Never."},
      {"PUT", "/diagnostics/crash/settings", "[1]", 400, object},
      {"POST", "/diagnostics/crash/answer", "\"once\"", 400, object},
      {"POST", "/diagnostics/send", "null", 400, object},
      {"POST", "/diagnostics/crash/ui", "[]", 400, object},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json(r)["error"], c.error);
  }
}

TEST_F(DiagRoutesTest, ANewInstallsReportsNameItsDefaultProviders) {
  // Nothing saved yet: the reports show what the engine would use, the starter's providers.
  const std::string text = json(call("GET", "/diagnostics/report"))["text"];
  EXPECT_NE(text.find("Providers switched on:\n  llm: ollama"), std::string::npos) << text;
  const Json providers = core::crash::providers();
  EXPECT_EQ(providers.value("llm", Json()), Json::array({"ollama"})) << providers;
  ASSERT_EQ(call("POST", "/diagnostics/crash/ui", R"({"type": "TypeError"})").status, 200);
  const Json view = json(call("GET", "/diagnostics/crash"));
  EXPECT_EQ(view["ask"]["preview"]["providers"], providers);
}

TEST_F(DiagRoutesTest, WithoutEndpointsReportsAreKeptAndShownButNotSent) {
  // A build made without crash and support endpoints, and none named at run time.
  testing::ScopedEnv no_crash{"KESTRIO_CRASH_URL", std::nullopt};
  testing::ScopedEnv no_support{"KESTRIO_SUPPORT_URL", std::nullopt};
  ASSERT_EQ(call("POST", "/diagnostics/crash/ui", R"({"type": "TypeError"})").status, 200);
  const Json view = json(call("GET", "/diagnostics/crash"));
  EXPECT_EQ(view["endpoint"], "");
  const std::string id = view["ask"]["id"];

  const std::string not_set_up = "Sending reports isn't set up in this build. Use Copy details to share what happened.";
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/diagnostics/crash/answer", R"({"id": ")" + id + R"(", "choice": "always"})"},
           {"/diagnostics/crash/answer", R"({"id": ")" + id + R"(", "choice": "once"})"},
           {"/diagnostics/send", R"({"note": "hello"})"}}) {
    SCOPED_TRACE(body);
    const auto r = call("POST", path, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json(r)["error"], not_set_up);
  }
  // Switched on by hand, a flush still sends nothing and gives up on nothing.
  ASSERT_EQ(call("PUT", "/diagnostics/crash/settings", R"({"mode": "on"})").status, 200);
  EXPECT_EQ(core::crash::flush()["sent"], 0);
  const Json after = json(call("GET", "/diagnostics/crash"));
  EXPECT_EQ(after["waiting"], 1);
  EXPECT_EQ(fake_.requests().size(), 0u);
  EXPECT_EQ(json(call("GET", "/diagnostics/report"))["text"].get<std::string>().empty(), false);
}

TEST_F(DiagRoutesTest, SettingsWindowCrashesAndSupport) {
  // While unset, a window crash waits in the outbox and is asked about.
  const auto ui = call("POST", "/diagnostics/crash/ui", R"({"type": "TypeError", "message": "x is undefined"})");
  ASSERT_EQ(ui.status, 200);
  const std::string sig = json(ui)["signature"].get<std::string>();
  EXPECT_EQ(sig.size(), 16u);
  const Json view = json(call("GET", "/diagnostics/crash"));
  EXPECT_EQ(view["waiting"], 1);
  EXPECT_EQ(view["ask"]["summary"], "TypeError in the app window");

  const auto on = call("PUT", "/diagnostics/crash/settings", R"({"mode": "on"})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(json(on)["mode"], "on");
  const auto off = call("PUT", "/diagnostics/crash/settings", R"({"mode": "off"})");
  EXPECT_EQ(json(off)["mode"], "off");
  EXPECT_EQ(json(call("POST", "/diagnostics/crash/ui", "{}"))["signature"], nullptr);

  fake_.on("POST", "/api/report", testing::FakeAnswer::json(200, "{}"));
  const auto sent = call("POST", "/diagnostics/send", R"({"id": "abc", "note": "hello"})");
  ASSERT_EQ(sent.status, 200);
  EXPECT_EQ(json(sent)["ok"], true);
  EXPECT_EQ(json(sent)["ref"], "ABC");
  const auto posts = fake_.requests("POST", "/api/report");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(Json::parse(posts[0].body)["jobs"], Json::array());
}

}  // namespace
}  // namespace kestrio::server
