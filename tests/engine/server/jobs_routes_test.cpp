#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "base/errors.hpp"
#include "base/http_server.hpp"
#include "base/json_text.hpp"
#include "base/random.hpp"
#include "core/jobs.hpp"
#include "server/dispatch.hpp"
#include "server/routes.hpp"
#include "served_engine.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::server {
namespace {

using namespace std::chrono_literals;
const std::string kToken = "t0ken";

// The engine's real route table behind a dispatcher, reading the process's one job queue.
class JobRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.emplace(kToken);
  }
  void TearDown() override { engine_.reset(); }
  std::pair<int, Json> call(const std::string& method, const std::string& path) {
    const auto r = testing::request(engine_->port(), method, path, {{"Authorization", "Bearer " + kToken}},
                                    method == "POST" ? std::optional<std::string>("") : std::nullopt);
    return {r.status, base::json_parse(r.body)};
  }

  std::optional<ServedEngine> engine_;
  // A project of this test alone, so jobs of other tests in the shared queue don't show.
  std::string project_ = "/p/" + base::uuid4();
};

TEST_F(JobRoutes, ListOneJobAndCancel) {
  auto& queue = core::jobs::QUEUE;
  const auto job = queue.submit("k", "Chatty", [](core::jobs::Job& j) {
    for (int i = 1; i <= 250; ++i) j.log("line " + std::to_string(i));
    j.cancel().wait_for(10s);
    return Json("stopped");
  }, "quick", project_);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (job->lines().size() < 200 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);

  auto [status, list] = call("GET", "/jobs?project=" + project_);
  ASSERT_EQ(status, 200);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], job->id());
  EXPECT_EQ(list[0]["log"].size(), 3u);

  auto [one_status, one] = call("GET", "/jobs/" + job->id());
  ASSERT_EQ(one_status, 200);
  EXPECT_EQ(one["log"].size(), 200u);
  EXPECT_EQ(one["log"][0].get<std::string>().substr(9), "line 51");

  auto [cancel_status, cancelled] = call("POST", "/jobs/" + job->id() + "/cancel");
  ASSERT_EQ(cancel_status, 200);
  EXPECT_EQ(cancelled["id"], job->id());
  EXPECT_EQ(cancelled["log"].size(), 30u);
  EXPECT_TRUE(job->cancel().cancelled());
  while (job->status() == "running" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(job->status(), "cancelled");
}

TEST_F(JobRoutes, BytesThatAreNotUtf8BecomeReplacementCharactersInTheJob) {
  testing::TempDir tmp;
  testing::ScopedEnv data("PRAMBLE_DATA", (tmp / "data").string());
  const auto job = core::jobs::QUEUE.submit("k", "Import caf\xE9.mp4", [](core::jobs::Job& j) -> Json {
    j.progress("reading caf\xE9", 0.5);
    j.log("opened caf\xE9.mp4");
    throw base::ValueError("Couldn't read caf\xE9.mp4: \xC3\x28 bad name.");
  }, "quick", project_);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (job->status() != "failed" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);

  auto [status, list] = call("GET", "/jobs?project=" + project_);
  ASSERT_EQ(status, 200) << list.dump();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "Import caf\uFFFD.mp4");
  EXPECT_EQ(list[0]["stage"], "reading caf\uFFFD");
  EXPECT_EQ(list[0]["error"], "Couldn't read caf\uFFFD.mp4: \uFFFD( bad name.");
  auto [one_status, one] = call("GET", "/jobs/" + job->id());
  ASSERT_EQ(one_status, 200) << one.dump();
  EXPECT_EQ(one["log"][0].get<std::string>().substr(9), "opened caf\uFFFD.mp4");
}

TEST_F(JobRoutes, UnknownJobsAreMissingKeys) {
  for (const auto& [method, path] : {std::pair<std::string, std::string>{"GET", "/jobs/abc123"},
                                     {"POST", "/jobs/abc123/cancel"}}) {
    auto [status, body] = call(method, path);
    EXPECT_EQ(status, 400) << path;
    EXPECT_EQ(body.dump(), R"({"error":"Missing or unknown: 'No job abc123'"})") << path;
  }
}

TEST_F(JobRoutes, SupportReportsCarryTheFiveNewestJobsOldestFirst) {
  testing::TempDir tmp;
  testing::ScopedEnv data("PRAMBLE_DATA", (tmp / "data").string());
  testing::FakeHttp support;
  support.on("POST", "/api/report", testing::FakeAnswer::json(200, "{}"));
  testing::ScopedEnv url("KESTRIO_SUPPORT_URL", support.url() + "/api/report");

  std::vector<std::shared_ptr<core::jobs::Job>> jobs;
  for (int i = 0; i < 7; ++i) {
    jobs.push_back(core::jobs::QUEUE.submit("k", "job " + std::to_string(i), [i](core::jobs::Job& j) {
      for (int l = 0; l < 50; ++l) j.log("job " + std::to_string(i) + " line " + std::to_string(l));
      return Json();
    }, "quick", project_));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (jobs.back()->status() != "done" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
  }
  auto [status, answer] = call("POST", "/diagnostics/send");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(answer["ok"], true);
  const auto sent = support.requests("POST", "/api/report");
  ASSERT_EQ(sent.size(), 1u);
  const Json bundle = base::json_parse(sent[0].body);
  ASSERT_EQ(bundle["jobs"].size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_EQ(bundle["jobs"][i]["log"].size(), 40u);
    EXPECT_THAT(bundle["jobs"][i]["log"][39].get<std::string>(), ::testing::EndsWith("job " + std::to_string(i + 2) + " line 49"));
  }
}

}  // namespace
}  // namespace kestrio::server
