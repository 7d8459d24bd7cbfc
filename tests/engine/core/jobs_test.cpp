#include "core/jobs.hpp"

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/threads.hpp"
#include "base/timefmt.hpp"
#include "core/crash.hpp"
#include "core/diag.hpp"
#include "core/media_tools.hpp"
#include "core/models.hpp"
#include "core/spend.hpp"
#include "platform/trash.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrio::core::jobs {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::eventually;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// A one-shot door that work functions wait at until the test opens it.
struct Gate {
  void open() {
    const std::lock_guard<std::mutex> hold(mu);
    is_open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> hold(mu);
    cv.wait_for(hold, 10s, [&] { return is_open; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool is_open = false;
};

bool ended(const Job& job) { return job.view()["finished"].get<double>() > 0.0; }

// ---- Job record ---------------------------------------------------------------------------------

TEST(Job, ANewJobViewsAsQueuedAndEmpty) {
  const double before = base::unix_now();
  const Job job("build", "Build my video", [](Job&) { return Json(); }, "/p/A");
  const Json v = job.view();
  std::vector<std::string> keys;
  for (const auto& [k, val] : v.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "kind", "title", "project", "status", "stage", "fraction", "log", "result",
                                "error", "report", "created", "started", "finished"));
  EXPECT_THAT(v["id"].get<std::string>(), MatchesRegex("[0-9a-f]{12}"));
  EXPECT_EQ(v["project"], "/p/A");
  EXPECT_EQ(v["status"], "queued");
  EXPECT_EQ(v["stage"], "");
  EXPECT_EQ(v["fraction"].dump(), "0.0");
  EXPECT_EQ(v["log"], Json::array());
  EXPECT_TRUE(v["result"].is_null());
  EXPECT_EQ(v["error"], "");
  EXPECT_EQ(v["report"], "");
  EXPECT_GE(v["created"].get<double>(), before);
  EXPECT_EQ(v["started"].dump(), "0.0");
  EXPECT_EQ(v["finished"].dump(), "0.0");
  EXPECT_TRUE(Job("k", "t", nullptr).view()["project"].is_null());
  EXPECT_NE(Job("k", "t", nullptr).id(), Job("k", "t", nullptr).id());
}

TEST(Job, ProgressNeverMovesBackWithinAStage) {
  Job job("k", "t", nullptr);
  struct Step {
    std::string stage;
    double given;
    double shown;
  };
  const std::vector<Step> steps = {{"Rendering", 0.5, 0.5}, {"Rendering", 0.3, 0.5},  {"Mixing", 0.1, 0.1},
                                   {"Mixing", 1.7, 1.0},     {"Mixing", -0.2, 1.0},   {"Upload", -0.2, 0.0},
                                   {"Upload", 0.123456, 0.1235}, {"Other", 1.0 / 3, 0.3333}};
  for (const auto& s : steps) {
    job.progress(s.stage, s.given);
    EXPECT_EQ(job.view()["stage"], s.stage);
    EXPECT_EQ(job.view()["fraction"].get<double>(), s.shown) << s.stage << " " << s.given;
  }
}

TEST(Job, TheLogKeepsTheNewest200TimeStampedLines) {
  ScopedEnv tz("TZ", "UTC");
  Job job("k", "t", nullptr);
  job.log("first\nsecond");
  job.log("  kept as given ");
  EXPECT_EQ(job.view(30)["log"].size(), 2u);
  EXPECT_THAT(job.view()["log"][0].get<std::string>(), MatchesRegex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9] first\nsecond"));
  EXPECT_EQ(job.view()["log"][1].get<std::string>().substr(8), "   kept as given ");

  for (int i = 1; i <= 250; ++i) job.log("line " + std::to_string(i));
  const Json all = job.view(200)["log"];
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().get<std::string>().substr(9), "line 51");
  EXPECT_EQ(all.back().get<std::string>().substr(9), "line 250");
  const Json three = job.view(3)["log"];
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].get<std::string>().substr(9), "line 248");
  EXPECT_EQ(three[2].get<std::string>().substr(9), "line 250");
  EXPECT_EQ(job.lines().size(), 200u);
}

// ---- Queue --------------------------------------------------------------------------------------

class QueueTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every job of the test ends before the test's folders go away.
    gate_->open();
    for (const auto& v : queue_.list()) queue_.cancel(v["id"].get<std::string>());
    for (const auto& v : queue_.list()) {
      const auto job = queue_.get(v["id"].get<std::string>());
      EXPECT_TRUE(eventually([&] { return ended(*job); })) << job->title();
    }
  }
  // Work that waits at the test's gate and returns `result`.
  WorkFn held(Json result = "held") {
    return [gate = gate_, result](Job&) {
      gate->wait();
      return result;
    };
  }
  static WorkFn quick(Json result = "ok") {
    return [result](Job&) { return result; };
  }
  std::shared_ptr<Job> wait_running(const std::shared_ptr<Job>& job) {
    EXPECT_TRUE(eventually([&] { return job->status() == "running"; })) << job->title();
    return job;
  }

  TempDir tmp_;
  ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  Queue queue_;
};

TEST_F(QueueTest, ASecondRenderWaitsAndNamesTheFirst) {
  const auto first = wait_running(queue_.submit("render", "Big render", held(), "render"));
  const auto index = wait_running(queue_.submit("index", "Read clips", held(), "index"));
  const auto second = queue_.submit("render", "Second render", quick(), "render");
  ASSERT_TRUE(eventually([&] { return second->stage() == "waiting"; }));
  EXPECT_EQ(second->status(), "queued");
  ASSERT_EQ(second->lines().size(), 1u);
  EXPECT_EQ(second->lines()[0].substr(9), "Waiting for Big render to finish first");
  EXPECT_TRUE(queue_.busy("render"));
  EXPECT_FALSE(queue_.busy("transcribe"));
  EXPECT_TRUE(queue_.busy("index"));

  gate_->open();
  ASSERT_TRUE(eventually([&] { return second->status() == "done"; }));
  EXPECT_EQ(second->view()["result"], "ok");
  EXPECT_EQ(second->view()["fraction"].get<double>(), 1.0);
  EXPECT_EQ(second->stage(), "waiting") << "the stage is left as it was";
  EXPECT_TRUE(eventually([&] { return !queue_.busy("render"); }));
  EXPECT_TRUE(eventually([&] { return index->status() == "done"; }));
}

TEST_F(QueueTest, AFourthQuickJobNamesTheFirstSubmittedRunningJob) {
  const auto a = wait_running(queue_.submit("write", "Job A", held(), "quick"));
  wait_running(queue_.submit("write", "Job B", held()));
  wait_running(queue_.submit("write", "Job C", held()));
  const auto d = queue_.submit("write", "Job D", quick());
  ASSERT_TRUE(eventually([&] { return !d->lines().empty(); }));
  EXPECT_EQ(d->lines()[0].substr(9), "Waiting for Job A to finish first");
  EXPECT_EQ(d->status(), "queued");
  EXPECT_EQ(a->status(), "running");
}

TEST_F(QueueTest, CancellingAWaitingJobEndsItAtOnceWithoutRunningIt) {
  std::atomic<bool> ran{false};
  wait_running(queue_.submit("render", "First", held(), "render"));
  const auto waiting = queue_.submit("render", "Second", [&ran](Job&) {
    ran = true;
    return Json();
  }, "render");
  ASSERT_TRUE(eventually([&] { return waiting->stage() == "waiting"; }));
  EXPECT_EQ(queue_.cancel(waiting->id())->status(), "cancelled");
  EXPECT_EQ(waiting->view()["finished"].get<double>(), 0.0);
  gate_->open();
  ASSERT_TRUE(eventually([&] { return ended(*waiting); }));
  EXPECT_EQ(waiting->status(), "cancelled");
  EXPECT_EQ(waiting->view()["started"].get<double>(), 0.0);
  EXPECT_FALSE(ran);
}

TEST_F(QueueTest, ARunningJobThatReturnsAfterCancelEndsCancelledWithItsResult) {
  const auto job = wait_running(queue_.submit("k", "Stoppable", [](Job& j) {
    j.progress("working", 0.4);
    j.cancel().wait_for(10s);
    return Json("partial");
  }));
  queue_.cancel(job->id());
  ASSERT_TRUE(eventually([&] { return ended(*job); }));
  const Json v = job->view();
  EXPECT_EQ(v["status"], "cancelled");
  EXPECT_EQ(v["result"], "partial");
  EXPECT_EQ(v["fraction"].get<double>(), 0.4);
  EXPECT_EQ(v["error"], "");
  EXPECT_GT(v["started"].get<double>(), 0.0);
  queue_.cancel(job->id());
  EXPECT_EQ(job->status(), "cancelled") << "a finished job keeps its status";
}

TEST_F(QueueTest, UnknownIdsAreMissingKeys) {
  for (const auto& call : std::vector<std::function<void()>>{[&] { queue_.get("abc"); }, [&] { queue_.cancel("abc"); }}) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const base::KeyError& e) {
      EXPECT_EQ(e.key(), "No job abc");
    }
  }
}

TEST_F(QueueTest, ListIsNewestFirstAndFiltersByProject) {
  std::vector<std::shared_ptr<Job>> jobs;
  for (const char* project : {"/p/A", "/p/B", "/p/A"}) {
    jobs.push_back(queue_.submit("k", std::string("on ") + project, [](Job& j) {
      for (int i = 0; i < 5; ++i) j.log("step " + std::to_string(i));
      return Json();
    }, "quick", std::string(project)));
    std::this_thread::sleep_for(2ms);  // distinct creation times
  }
  jobs.push_back(queue_.submit("k", "no project", quick()));
  for (const auto& j : jobs) ASSERT_TRUE(eventually([&] { return ended(*j); }));

  const auto a = queue_.list(std::string("/p/A"));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]["id"], jobs[2]->id());
  EXPECT_EQ(a[1]["id"], jobs[0]->id());
  EXPECT_EQ(a[0]["log"].size(), 3u);
  EXPECT_EQ(a[0]["log"][2].get<std::string>().substr(9), "step 4");
  const auto all = queue_.list();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["id"], jobs[3]->id());
  EXPECT_TRUE(queue_.list(std::string("/p/A/")).empty()) << "projects compare exactly";
}

TEST_F(QueueTest, JobThreadsAreNamedByKind) {
  std::string name;
  const auto job = queue_.submit("build", "t", [&name](Job&) {
    name = base::current_thread_name();
    return Json();
  });
  ASSERT_TRUE(eventually([&] { return ended(*job); }));
  EXPECT_EQ(name, "job-build");
}

TEST_F(QueueTest, AHundredFinishedJobsMakeRoomForTheNext) {
  std::vector<std::shared_ptr<Job>> done;
  for (int i = 0; i < 100; ++i) done.push_back(queue_.submit("k", "done " + std::to_string(i), quick()));
  for (const auto& j : done) ASSERT_TRUE(eventually([&] { return ended(*j); }));
  queue_.submit("k", "one more", held());
  EXPECT_EQ(queue_.list().size(), 100u);
  EXPECT_THROW(queue_.get(done[0]->id()), base::KeyError) << "the finished job created first goes";
  EXPECT_NO_THROW(queue_.get(done[1]->id()));

}

TEST_F(QueueTest, MoreThanAHundredUnfinishedJobsAreAllKept) {
  wait_running(queue_.submit("render", "holder", held(), "render"));
  for (int i = 0; i < 110; ++i) queue_.submit("render", "w" + std::to_string(i), quick(), "render");
  EXPECT_EQ(queue_.list().size(), 111u);
}

TEST_F(QueueTest, TrimmingDropsOnlyFinishedJobsOldestFirst) {
  wait_running(queue_.submit("render", "holder", held(), "render"));
  std::vector<std::shared_ptr<Job>> waiting;
  for (int i = 0; i < 119; ++i) waiting.push_back(queue_.submit("render", "w" + std::to_string(i), quick(), "render"));
  ASSERT_EQ(queue_.list().size(), 120u);
  for (int i = 0; i < 10; ++i) queue_.cancel(waiting[static_cast<std::size_t>(i) * 7]->id());
  queue_.submit("render", "last", quick(), "render");
  EXPECT_EQ(queue_.list().size(), 111u);
  for (const auto& v : queue_.list()) EXPECT_NE(v["status"], "cancelled");
}

// ---- How a job ends -----------------------------------------------------------------------------

// A module's run-time error that does not mark itself expected: a fault, whatever its name.
struct OtherError : base::RuntimeError {
  using RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "OtherError"; }
};

// An outside service's failure: a run-time error that marks itself expected.
struct ServiceError : base::RuntimeError {
  using RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "ServiceError"; }
  bool expected() const noexcept override { return true; }
};
// The network layer's cancelled kind: a service error of its own, not base::Cancelled.
struct ServiceCancelled : ServiceError {
  using ServiceError::ServiceError;
  const char* kind() const noexcept override { return "Cancelled"; }
};

class Outcomes : public QueueTest {};

TEST_F(Outcomes, EveryErrorClassEndsTheJobAsItsKindSays) {
  struct Case {
    std::string name;
    std::function<void()> raise;
    bool cancel_first;  // the job's cancel flag is set before the work raises
    std::string status;
    std::string error;     // "" for none; "<R>" stands for the report number
    std::string level;     // the diagnostics level, "" when nothing is recorded
    std::string last_line;
  };
  const std::vector<Case> cases = {
      {"value", [] { throw base::ValueError("Pick a folder first."); }, false, "failed", "Pick a folder first.",
       "warning", "ValueError: Pick a folder first."},
      {"over cap", [] { throw spend::OverCap("Limit passed."); }, false, "failed", "Limit passed.", "warning",
       "OverCap: Limit passed."},
      {"model", [] { throw models::ModelError("Model broke."); }, false, "failed", "Model broke.", "warning",
       "ModelError: Model broke."},
      {"download", [] { throw models::DownloadFailed("The download failed.", 404); }, false, "failed",
       "The download failed.", "warning", ""},
      {"tool", [] { throw media_tools::MissingTool("Install ffmpeg."); }, false, "failed", "Install ffmpeg.",
       "warning", ""},
      {"trash", [] { throw platform::TrashError("Couldn't move it to the Trash."); }, false, "failed",
       "Couldn't move it to the Trash.", "warning", ""},
      {"service", [] { throw ServiceError("The key was refused."); }, false, "failed", "The key was refused.",
       "warning", ""},
      {"service cancelled", [] { throw ServiceCancelled("Cancelled."); }, false, "failed", "Cancelled.", "warning", ""},
      {"service cancelled after stop", [] { throw ServiceCancelled("Cancelled."); }, true, "cancelled", "", "", ""},
      {"cancelled", [] { throw base::Cancelled(); }, false, "cancelled", "", "", ""},
      {"cancelled after stop", [] { throw base::Cancelled(); }, true, "cancelled", "", "", ""},
      {"other", [] { throw OtherError("odd"); }, false, "failed", "odd (Report <R> saved.)", "error", ""},
      {"runtime", [] { throw base::RuntimeError("disk on fire"); }, false, "failed",
       "disk on fire (Report <R> saved.)", "error", "RuntimeError: disk on fire"},
      {"key", [] { throw base::KeyError("dir"); }, false, "failed", "Missing or unknown: 'dir'", "warning", ""},
      {"permission", [] { throw base::PermissionError("No."); }, false, "failed", "No.", "warning", ""},
      {"exists", [] { throw base::FileExistsError("There."); }, false, "failed", "There.", "warning", ""},
      {"std", [] { throw std::out_of_range("list index out of range"); }, false, "failed",
       "list index out of range (Report <R> saved.)", "error", "out_of_range: list index out of range"},
      {"empty message", [] { throw std::runtime_error(""); }, false, "failed", "runtime_error (Report <R> saved.)",
       "error", ""},
      {"multi-line", [] { throw std::runtime_error("first\nsecond"); }, false, "failed",
       "first\nsecond (Report <R> saved.)", "error", "second"},
      {"not an exception", [] { throw 42; }, false, "failed", "", "error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto go = std::make_shared<Gate>();
    const auto job = queue_.submit("case", c.name, [go, raise = c.raise](Job&) -> Json {
      go->wait();
      raise();
      return Json();
    });
    wait_running(job);
    if (c.cancel_first) queue_.cancel(job->id());
    go->open();
    ASSERT_TRUE(eventually([&] { return ended(*job); }));

    const Json v = job->view(200);
    EXPECT_EQ(v["status"], c.status);
    const std::string report = v["report"];
    std::string want = c.error;
    if (const auto at = want.find("<R>"); at != std::string::npos) want.replace(at, 3, report);
    if (c.name != "not an exception") {
      EXPECT_EQ(v["error"], want);
    }
    if (c.level.empty()) {
      EXPECT_EQ(report, "");
      EXPECT_EQ(v["error"], "");
      EXPECT_TRUE(v["log"].empty());
      continue;
    }
    EXPECT_THAT(report, MatchesRegex("[0-9A-F]{6}"));
    const auto entry = diag::find(report);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ((*entry)["level"], c.level);
    EXPECT_EQ((*entry)["where"], "job case");
    // The log ends with the time-stamped "Failed:" line and the error line without a time.
    const Json log = v["log"];
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2].get<std::string>().substr(9), "Failed: " + v["error"].get<std::string>());
    if (!c.last_line.empty()) {
      EXPECT_EQ(log.back(), c.last_line);
    }
  }
}

TEST_F(Outcomes, OnlyUnexpectedFailuresAreCapturedForCrashReports) {
  const auto outbox = [&] {
    const auto text = base::read_file(tmp_ / "data" / "crash" / "outbox.json");
    return text ? base::json_parse(*text) : Json::array();
  };
  const auto expected = queue_.submit("case", "Fine", [](Job&) -> Json { throw base::ValueError("Fix it."); });
  ASSERT_TRUE(eventually([&] { return ended(*expected); }));
  EXPECT_TRUE(outbox().empty());

  const auto fault = queue_.submit("build", "Render my video", [](Job& j) -> Json {
    j.progress("Mixing", 0.5);
    throw std::out_of_range("list index out of range");
  }, "quick", std::string("/p/Secret project"));
  ASSERT_TRUE(eventually([&] { return ended(*fault); }));
  const Json box = outbox();
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0]["report"]["report_id"], fault->report());
  EXPECT_EQ(box[0]["report"]["job"], "build");
  EXPECT_EQ(box[0]["report"]["step"], "Mixing");
}

}  // namespace
}  // namespace kestrio::core::jobs
