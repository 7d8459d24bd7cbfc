#include "durvex/service.hpp"

#include "core/jobs.hpp"
#include "core/library.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <vector>

namespace kestrio::durvex::service {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class LibraryIndexJob : public ::testing::Test {
 protected:
  void TearDown() override { core::library::set_media_tools({}); }
  TempDir tmp_;
  ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
};

TEST_F(LibraryIndexJob, ReportsTheShareOfItsItemsDoneAsItGoes) {
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) files.push_back(tmp_.write("clips/" + std::to_string(i) + ".mp3", "x").string());
  {
    core::library::Library lib;
    lib.import_paths(files, true);
  }
  // The stand-in probe notes the job's progress as each item is read.
  std::mutex mu;
  std::vector<double> seen;
  core::library::set_media_tools({
      .probe =
          [&](const std::string&) {
            for (const auto& view : core::jobs::QUEUE.list())
              if (view["kind"] == "library_index" && view["status"] == "running") {
                std::lock_guard hold(mu);
                seen.push_back(view["fraction"].get<double>());
              }
            return core::library::ProbeFacts{1.0, 0, 0, false};
          },
      .run = [](const std::vector<std::string>&) {},
  });
  const auto job = job_library_index();
  ASSERT_TRUE(testing::eventually([&] { return job->status() == "done"; })) << job->status() << job->error();
  std::lock_guard hold(mu);
  EXPECT_EQ(seen, (std::vector<double>{0.0, 0.25, 0.5, 0.75}));
}

}  // namespace
}  // namespace kestrio::durvex::service
