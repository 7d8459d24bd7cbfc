#include "server/dispatch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "base/http_server.hpp"
#include "base/json_text.hpp"
#include "base/regex.hpp"
#include "core/crash.hpp"
#include "core/diag.hpp"
#include "core/uninstall.hpp"
#include "durvex/writer.hpp"
#include "providers/net/errors.hpp"
#include "server/routes.hpp"
#include "served_engine.hpp"
#include "support/env.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::server {
namespace {

using testing::request;
using testing::send_raw;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kToken = "s3cret-token";
const Headers kAuth = {{"Authorization", "Bearer " + kToken}};

// Answers what it was given, so tests can see body, query and groups as the handler saw them.
Json echo(const Json& body, const Query& query, const Groups& groups) {
  Json g = Json::array();
  for (const auto& x : groups) g.push_back(x ? Json(*x) : Json());
  Json q = Json::object();
  for (const auto& [k, v] : query) q[k] = v;
  Json out = Json::object();
  out["body"] = body;
  out["query"] = q;
  out["groups"] = g;
  return out;
}

template <class E>
RouteHandler raising(std::string text) {
  return [text](const Json&, const Query&, const Groups&) -> Json { throw E(text); };
}

std::vector<Route> test_routes() {
  std::vector<Route> t;
  const auto add = [&](std::string m, std::string p, RouteHandler h) {
    t.push_back(Route{std::move(m), PathPattern(std::move(p)), std::move(h)});
  };
  add("GET", "/health", echo);
  add("GET", "/echo", echo);
  add("POST", "/echo", echo);
  add("PUT", "/echo", echo);
  add("GET", "/jobs/(\\w+)", echo);
  add("POST", "/jobs/(\\w+)/cancel", echo);
  add("POST", "/only-post", echo);
  add("GET", "/fail/key", raising<base::KeyError>("dir"));
  add("GET", "/fail/value", raising<base::ValueError>("\"Pick a folder first.\""));
  add("GET", "/fail/permission", raising<base::PermissionError>("Not yours."));
  add("GET", "/fail/exists", raising<base::FileExistsError>("'That name is taken.'"));
  add("GET", "/fail/runtime", raising<base::RuntimeError>("disk on fire"));
  add("GET", "/fail/std", raising<std::runtime_error>("oops"));
  add("GET", "/fail/cancelled", raising<base::Cancelled>("Cancelled."));
  add("GET", "/fail/locked", raising<durvex::writer::ScriptLocked>("Unlock the script before starting over."));
  add("GET", "/fail/provider", raising<providers::net::AuthError>("Acme: the key was rejected (401). Check it in Settings."));
  add("GET", "/fail/blocked", raising<providers::net::Blocked>("Site: its website is blocking automated searches right now (403)."));
  add("GET", "/fail/net-cancelled", raising<providers::net::Cancelled>("Cancelled."));
  add("GET", "/unencodable", [](const Json&, const Query&, const Groups&) { return Json("bad \xFF bytes"); });
  add("GET", "/unicode", [](const Json&, const Query&, const Groups&) { return Json{{"name", "Café ☕"}}; });
  return t;
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::uninstall::removed() = false;
    engine_.emplace(kToken, table_, "http://localhost:3000, http://127.0.0.1:4000");
  }
  void TearDown() override {
    engine_.reset();
    core::crash::detail::wait_idle();
    core::uninstall::removed() = false;
  }
  std::uint16_t port() const { return engine_->port(); }

  // Failures are recorded in the diagnostics log and the crash outbox of a data folder of the test's own.
  testing::TempDir data_{"kestrio-dispatch"};
  testing::ScopedEnv data_env_{"PRAMBLE_DATA", data_.path().string()};
  std::vector<Route> table_ = test_routes();
  std::optional<ServedEngine> engine_;
};

TEST_F(DispatchTest, TokenComesBeforeRoutingAndRoutesMatchWholePaths) {
  struct Case {
    const char* method;
    std::string target;
    Headers headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/nowhere", {}, 401, R"({"error": "unauthorized"})"},
      {"GET", "/nowhere", kAuth, 404, R"({"error": "not found"})"},
      {"GET", "/echo", {{"authorization", "Bearer " + kToken}}, 200, ""},
      {"GET", "/echo", {{"Authorization", "bearer " + kToken}}, 401, ""},
      {"GET", "/echo", {{"Authorization", "Bearer  " + kToken}}, 401, ""},
      {"GET", "/echo", {{"Authorization", "Bearer " + kToken + "x"}}, 401, ""},
      {"GET", "/only-post", kAuth, 404, R"({"error": "not found"})"},
      {"GET", "/echo/", kAuth, 404, ""},
      {"GET", "/Echo", kAuth, 404, ""},
      {"GET", "/ech%6F", kAuth, 404, ""},
      {"GET", "/jobs/", kAuth, 404, ""},
      {"GET", "/jobs/a/b", kAuth, 404, ""},
      {"GET", "/jobs/canva-pictures", kAuth, 404, ""},
      {"POST", "/jobs/abc123", kAuth, 404, ""},
      {"GET", "/jobs/abc123/cancel", kAuth, 404, ""},
      {"GET", "/jobs/0a1b2c3d4e5f", kAuth, 200, R"({"body": null, "query": {}, "groups": ["0a1b2c3d4e5f"]})"},
      {"POST", "/jobs/0a1b2c3d4e5f/cancel", kAuth, 200, R"({"body": {}, "query": {}, "groups": ["0a1b2c3d4e5f"]})"},
      {"GET", "/echo?a=1&a=2&b=&c&d=x+y%21", kAuth, 200,
       R"({"body": null, "query": {"a": "2", "d": "x y!"}, "groups": []})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto r = request(port(), c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST_F(DispatchTest, JsonBodies) {
  struct Case {
    std::optional<std::string> body;
    Headers extra;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {std::nullopt, {}, 200, R"({"body": {}, "query": {}, "groups": []})"},
      {"", {}, 200, R"({"body": {}, "query": {}, "groups": []})"},
      {"null", {}, 200, R"({"body": null, "query": {}, "groups": []})"},
      {"[1, 2]", {}, 200, R"({"body": [1, 2], "query": {}, "groups": []})"},
      {R"({"b": 1.5, "a": "x"})", {}, 200, R"({"body": {"b": 1.5, "a": "x"}, "query": {}, "groups": []})"},
      {"{not json", {}, 400, R"({"error": "The request body is not valid JSON."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.value_or("<none>"));
    Headers h = kAuth;
    h.insert(h.end(), c.extra.begin(), c.extra.end());
    const auto r = request(port(), "POST", "/echo", h, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // A length that is no number is refused with 400 and a short text, not a trace.
  const auto bad = send_raw(port(), "PUT /echo HTTP/1.1\r\nAuthorization: Bearer " + kToken +
                                        "\r\nContent-Length: ten\r\n\r\n");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.find("Traceback"), std::string::npos);
}

TEST_F(DispatchTest, HandlerFailuresMapToStatusAndSentence) {
  struct Case {
    std::string path;
    int status;
    std::string body;  // empty: an unexpected failure, answered with a report number
  };
  const Case cases[] = {
      {"/fail/key", 400, R"({"error": "Missing or unknown: 'dir'"})"},
      {"/fail/value", 400, R"({"error": "Pick a folder first."})"},
      {"/fail/exists", 400, R"({"error": "That name is taken."})"},
      {"/fail/permission", 403, R"({"error": "Not yours."})"},
      {"/fail/runtime", 500, ""},
      {"/fail/std", 500, ""},
      {"/fail/cancelled", 400, R"({"error": "Cancelled."})"},
      {"/fail/locked", 400, R"({"error": "Unlock the script before starting over."})"},
      {"/fail/provider", 400, R"({"error": "Acme: the key was rejected (401). Check it in Settings."})"},
      {"/fail/blocked", 400, R"({"error": "Site: its website is blocking automated searches right now (403)."})"},
      {"/fail/net-cancelled", 400, R"({"error": "Cancelled."})"},
      {"/unencodable", 500, ""},
  };
  const base::Regex inside(R"re(\{"error": "Something went wrong inside Kestrio\. Report ([0-9A-F]{6}) saved\.", "report": "\1"\})re");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = request(port(), "GET", c.path, kAuth);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
      continue;
    }
    // The number the customer sees finds the logged entry, and the crash outbox carries it.
    const auto m = inside.full(r.body);
    ASSERT_TRUE(m) << r.body;
    const auto entry = core::diag::find(*m->group(1));
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)["where"], "GET " + c.path);
    EXPECT_EQ((*entry)["level"], "error");
    bool captured = false;
    for (const auto& item : core::crash::detail::outbox()) {
      captured = captured || (item["report"]["report_id"] == *m->group(1) && item["report"]["source"] == "request");
    }
    EXPECT_TRUE(captured);
  }
}

TEST_F(DispatchTest, NonAsciiAnswersAreEscapedAndLengthIsInBytes) {
  const auto r = request(port(), "GET", "/unicode", kAuth);
  EXPECT_EQ(r.body, R"({"name": "Caf\u00e9 \u2615"})");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(r.header("Server").substr(0, 7), "kestrio");
}

TEST_F(DispatchTest, CorsHeadersOnlyForAllowedOrigins) {
  struct Case {
    std::string origin;
    bool allowed;
  };
  const Case cases[] = {
      {"http://localhost:5173", true},   {"kestrio://localhost", true},      {"http://kestrio.localhost", true},
      {"http://localhost:3000", true},   {"http://127.0.0.1:4000", false},  {"https://localhost:5173", false},
      {"http://evil.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const auto pre = request(port(), "OPTIONS", "/anything", {{"Origin", c.origin}});
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.body, "");
    EXPECT_FALSE(pre.get("Content-Type"));
    EXPECT_FALSE(pre.get("Content-Length"));
    EXPECT_EQ(pre.get("Access-Control-Allow-Origin").has_value(), c.allowed);
    Headers h = kAuth;
    h.emplace_back("Origin", c.origin);
    const auto get = request(port(), "GET", "/echo", h);
    if (c.allowed) {
      EXPECT_EQ(get.header("Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(get.header("Access-Control-Allow-Headers"), "Authorization, Content-Type, Range");
      EXPECT_EQ(get.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE");
    } else {
      EXPECT_FALSE(get.get("Access-Control-Allow-Origin"));
    }
  }
}

TEST_F(DispatchTest, OtherMethodsGetTheServersOwn501) {
  for (const char* m : {"DELETE", "HEAD", "PATCH"}) {
    const auto r = request(port(), m, "/echo", kAuth);
    EXPECT_EQ(r.status, 501) << m;
    EXPECT_FALSE(r.get("Access-Control-Allow-Origin"));
  }
}

TEST_F(DispatchTest, AfterUninstallOnlyHealthAnswers) {
  core::uninstall::removed() = true;
  EXPECT_EQ(request(port(), "GET", "/health", kAuth).status, 200);
  const auto gone = request(port(), "GET", "/echo", kAuth);
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.body, R"({"error": "Kestrio was removed from this computer. Quit the app."})");
  EXPECT_EQ(request(port(), "GET", "/nowhere", kAuth).status, 404);
  EXPECT_EQ(request(port(), "GET", "/echo").status, 401);
}

TEST(AllowedOrigins, DevOriginsMustMatchWholePattern) {
  const auto o = allowed_origins("http://localhost:3000, http://127.0.0.1:4000,https://localhost:1234,"
                                 "http://localhost:1,http://example.com:8080,http://127.0.0.1:65535x,http://127.0.0.1:8080");
  EXPECT_TRUE(o.contains("http://localhost:3000"));
  EXPECT_TRUE(o.contains("http://127.0.0.1:8080"));
  EXPECT_FALSE(o.contains(" http://127.0.0.1:4000"));
  EXPECT_FALSE(o.contains("http://127.0.0.1:4000"));
  EXPECT_EQ(o.size(), 5u);  // three built in, two from the list
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(constant_time_equal("", "a"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

TEST(PathPattern, RefusesPatternsItCannotMatchExactly) {
  EXPECT_THROW(PathPattern("/a/.*"), std::invalid_argument);
  EXPECT_THROW(PathPattern("/a/(\\w+)x"), std::invalid_argument);
  EXPECT_NO_THROW(PathPattern("/jobs/(\\w+)/cancel"));
}

}  // namespace
}  // namespace kestrio::server
