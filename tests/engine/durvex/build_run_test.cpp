#include "durvex/build_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/spend.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::build {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class BuildRunTest : public ::testing::Test {
 protected:
  TempDir tmp_{"kestrio-build-run"};
  ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
  Project project_ = Project::create(tmp_ / "p", "P", "durvex");
  std::vector<std::string> log_;
  std::vector<std::pair<std::string, double>> progress_;

  Json run(const BuildOptions& o, const Stages& stages) {
    return run_build(
        project_, o, [&](const std::string& stage, double f) { progress_.emplace_back(stage, f); },
        [&](const std::string& line) { log_.push_back(line); }, nullptr, stages);
  }
};

TEST_F(BuildRunTest, PlannedBuildKeepsWhatItSpentAndLogsThePlanCost) {
  core::spend::record("elevenlabs", 5.0, {.project = project_.dir().string()});  // an earlier build
  const Json result = run(BuildOptions{}, [](BuildRun& r) {
    r.prog("voice", 1.0);
    core::spend::record("elevenlabs", 0.25);  // filed under the project by the build's context
    core::spend::record("claude", 0.5, {.project = "/elsewhere"});
    r.checkpoint();
    r.prog("render", 1.0);
    return Json{{"planned", true}, {"video", nullptr}};
  });
  EXPECT_EQ(result["spent"], 0.25);
  EXPECT_EQ(project_.load()["planned_spent"], 0.25);
  EXPECT_EQ(log_.back(), "Estimated AI and voice cost of this plan: about $0.25 (estimate only; rendering adds nothing)");
  EXPECT_EQ(progress_, (std::vector<std::pair<std::string, double>>{{"voice", 0.2}, {"render", 0.65}}));
}

TEST_F(BuildRunTest, SafePointStopsPastThePerVideoLimitUnlessAllowed) {
  core::spend::save_settings(Json{{"per_video_usd", 2.0}});
  const Stages spend_three = [](BuildRun& r) {
    core::spend::record("elevenlabs", 3.0);
    r.checkpoint();
    return Json{{"video", "v.mp4"}};
  };
  try {
    run(BuildOptions{}, spend_three);
    ADD_FAILURE() << "no stop";
  } catch (const BuildError& e) {
    EXPECT_EQ(e.sentence(),
              "Stopped: this build has spent about $3.00, past your $2.00 per-video limit. Nothing is lost; raise the "
              "limit or build again to continue.");
  }
  EXPECT_TRUE(log_.empty()) << "no cost line after a stopped build";
  EXPECT_FALSE(project_.load().contains("planned_spent"));

  BuildOptions over;
  over.allow_over_cap = true;
  const Json result = run(over, spend_three);
  EXPECT_EQ(result["spent"], 3.0);
  EXPECT_EQ(log_.back(), "Estimated AI and voice cost of this build: about $3.00 (estimate only)");
}

TEST_F(BuildRunTest, FailureGoesToTheCallerAndTheSpendingContextIsLeft) {
  EXPECT_THROW(run(BuildOptions{}, [](BuildRun&) -> Json { throw std::runtime_error("stage broke"); }), std::runtime_error);
  core::spend::record("claude", 1.0);  // after the build: filed under no project
  EXPECT_EQ(core::spend::project_total(project_.dir().string()), 0.0);
}

TEST(BuildProgressThreads, ReportsFromManyThreadsAtOnceAddUp) {
  std::atomic<int> reports = 0;
  double last = 0;
  BuildProgress prog([&](const std::string&, double f) {
    ++reports;
    last = f;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 1; i <= 500; ++i) prog(t % 2 ? "render" : "footage", i / 500.0);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(reports, 4000);
  EXPECT_EQ(prog.total(), 0.72);
  EXPECT_EQ(last, 0.72) << "the last report holds the final total";
}

}  // namespace
}  // namespace kestrio::durvex::build
