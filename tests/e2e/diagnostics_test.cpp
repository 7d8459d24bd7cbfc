// Problem reports through the running engine: report numbers on unexpected failures, Copy details,
// window crashes in the crash outbox and their sending, and crash notes left before start-up.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "base/regex.hpp"
#include "support/engine_process.hpp"
#include "support/fake_http.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;
using Json = nlohmann::ordered_json;

class DiagnosticsE2E : public ::testing::Test {
 protected:
  TempDir home_{"kestrio-e2e-diag"};
  FakeHttp crash_;

  Env env(Env extra = {}) const {
    Env e = {{"HOME", home_.path().string()},
             {"PRAMBLE_DATA", (home_ / "data").string()},
             {"PRAMBLE_PROJECTS", (home_ / "projects").string()},
             {"PRAMBLE_TOKEN", "e2e-token"},
             {"PRAMBLE_PORT", std::nullopt},
             {"PRAMBLE_KEEP_ALIVE", "1"},
             {"KESTRIO_CRASH_URL", crash_.url() + "/api/crash"},
             {"KESTRIO_SUPPORT_URL", crash_.url() + "/api/report"},
             {"KESTRIO_SHELL_CRASHES", std::nullopt}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  static RawResponse call(std::uint16_t port, const std::string& method, const std::string& target,
                          std::optional<std::string> body = {}) {
    return request(port, method, target, {{"Authorization", "Bearer e2e-token"}}, std::move(body));
  }
  Json outbox() const {
    try {
      return Json::parse(read_file(home_ / "data" / "crash" / "outbox.json"));
    } catch (...) {
      return Json::array();
    }
  }
  // Waits until `done` holds, for at most ten seconds.
  template <class F>
  static bool eventually(F done) {
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }
};

TEST_F(DiagnosticsE2E, UnexpectedFailureGetsAReportNumberAndCopyDetails) {
  // A data folder whose crash folder is a file: saving the crash setting fails inside the engine.
  home_.write("data/crash", "not a folder");
  EngineProcess engine({}, env());
  const auto hs = parse_handshake(engine.read_line());
  ASSERT_TRUE(hs);
  const auto failed = call(hs->port, "PUT", "/diagnostics/crash/settings", R"({"mode": "on"})");
  ASSERT_EQ(failed.status, 500) << failed.body;
  const auto m = base::Regex(R"re(\{"error": "Something went wrong inside Kestrio\. Report ([0-9A-F]{6}) saved\.", "report": "\1"\})re")
                     .full(failed.body);
  ASSERT_TRUE(m) << failed.body;
  const std::string id = *m->group(1);

  const auto details = call(hs->port, "GET", "/diagnostics/report?id=" + id + "&message=Something%20went%20wrong");
  ASSERT_EQ(details.status, 200);
  const std::string text = Json::parse(details.body)["text"].get<std::string>();
  EXPECT_TRUE(text.starts_with("Kestrio problem report\n")) << text;
  EXPECT_NE(text.find("Report " + id + " ("), std::string::npos) << text;
  EXPECT_NE(text.find("PUT /diagnostics/crash/settings"), std::string::npos) << text;
  EXPECT_NE(text.find("~/data/crash"), std::string::npos) << text;  // the failure's path, home shown as ~
  EXPECT_EQ(text.find(home_.path().string()), std::string::npos) << text;
  EXPECT_EQ(text.find("e2e-token"), std::string::npos);
  EXPECT_EQ(text.find('@'), std::string::npos);
  EXPECT_NE(engine.err().find("[Kestrio] report " + id + ": PUT /diagnostics/crash/settings"), std::string::npos);
}

TEST_F(DiagnosticsE2E, WindowCrashWaitsThenIsSentOnceWhenReportsAreOn) {
  crash_.on("POST", "/api/crash", FakeAnswer::json(200, "{}"));
  EngineProcess engine({}, env());
  const auto hs = parse_handshake(engine.read_line());
  ASSERT_TRUE(hs);
  const auto ui = call(hs->port, "POST", "/diagnostics/crash/ui",
                       R"({"type": "TypeError", "message": "x is undefined", "where": "react", "page": "Editor"})");
  ASSERT_EQ(ui.status, 200) << ui.body;
  const std::string sig = Json::parse(ui.body)["signature"].get<std::string>();
  ASSERT_EQ(outbox().size(), 1u);
  EXPECT_EQ(outbox()[0]["signature"], sig);
  EXPECT_EQ(outbox()[0]["status"], "pending");
  EXPECT_TRUE(crash_.requests("POST", "/api/crash").empty());  // nothing is sent while unset

  ASSERT_EQ(call(hs->port, "PUT", "/diagnostics/crash/settings", R"({"mode": "on"})").status, 200);
  ASSERT_TRUE(eventually([&] { return outbox()[0]["status"] == "sent"; })) << outbox().dump();
  const auto posts = crash_.requests("POST", "/api/crash");
  ASSERT_EQ(posts.size(), 1u);
  const Json sent = Json::parse(posts[0].body);
  EXPECT_EQ(sent["signature"], sig);
  EXPECT_EQ(sent["source"], "ui");
  EXPECT_EQ(sent["count"], 1);
  EXPECT_EQ(posts[0].headers.value("User-Agent"), "Kestrio/crash");
}

TEST_F(DiagnosticsE2E, FailedSendBacksOff) {
  crash_.on("POST", "/api/crash", FakeAnswer::json(500, "{}"));
  home_.write("data/crash/settings.json", R"({"mode": "on", "asked": true})");
  EngineProcess engine({}, env());
  const auto hs = parse_handshake(engine.read_line());
  ASSERT_TRUE(hs);
  const double before = static_cast<double>(std::time(nullptr));
  ASSERT_EQ(call(hs->port, "POST", "/diagnostics/crash/ui", R"({"message": "boom"})").status, 200);
  ASSERT_TRUE(eventually([&] { return !outbox().empty() && outbox()[0]["tries"] == 1; })) << outbox().dump();
  const Json item = outbox()[0];
  EXPECT_EQ(item["status"], "pending");
  EXPECT_GE(item["next_try"].get<double>(), before + 299);
  EXPECT_LE(item["next_try"].get<double>(), before + 310);
}

TEST_F(DiagnosticsE2E, CrashNotesBeforeStartBecomeCapturesAndAreRemoved) {
  home_.write("notes/engine-1700000000000.json", R"json({"kind": "engine_exit", "status": "signal 11", "log": [
      "Fatal engine error: signal 11 (SIGSEGV)", "Traceback (most recent call last):",
      "  File \"engine/core/x.cpp\", line 3, in kestrio::core::x::run",
      "SegmentationFault: The engine received signal 11 (SIGSEGV)."]})json");
  home_.write("notes/other.json", "{}");
  home_.write("notes/readme.txt", "keep");
  EngineProcess engine({}, env({{"KESTRIO_SHELL_CRASHES", (home_ / "notes").string()}}));
  ASSERT_TRUE(parse_handshake(engine.read_line()));
  ASSERT_TRUE(eventually([&] { return !fs::exists(home_ / "notes" / "engine-1700000000000.json") && !outbox().empty(); }));
  const Json report = outbox()[0]["report"];
  EXPECT_EQ(report["source"], "engine");
  EXPECT_EQ(report["error_type"], "SegmentationFault");
  EXPECT_EQ(report["where"], "engine process");
  EXPECT_EQ(report["extra"]["exit"], "signal 11");
  EXPECT_TRUE(fs::exists(home_ / "notes" / "other.json"));
  EXPECT_TRUE(fs::exists(home_ / "notes" / "readme.txt"));
}

}  // namespace
}  // namespace kestrio::testing
