#pragma once
// A served engine for route tests: private home, data and projects folders, no desktop to open
// pickers on, keys kept in memory, and the calls those tests make.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "base/json_text.hpp"
#include "core/jobs.hpp"
#include "core/keystore.hpp"
#include "served_engine.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::server {

class EngineRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    core::keystore::use_memory_backend();
    engine_.emplace("t0ken");
  }
  void TearDown() override { engine_.reset(); }

  testing::RawResponse call(const std::string& method, const std::string& path,
                            std::optional<std::string> body = std::nullopt) {
    return engine_->call(method, path, std::move(body));
  }
  // The answer of a call that must succeed; null (and a test failure) otherwise.
  Json ok(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt) {
    const auto r = call(method, path, std::move(body));
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return r.status == 200 ? base::json_parse(r.body) : Json();
  }
  // The view of a job once it has ended; null (and a test failure) when it doesn't end.
  static Json wait_done(const std::string& job_id) {
    Json view;
    const bool ended = testing::eventually([&] {
      const auto job = core::jobs::QUEUE.get(job_id);
      const std::string status = job->status();
      if (status == "queued" || status == "running") return false;
      view = job->view();
      return true;
    });
    EXPECT_TRUE(ended) << "job " << job_id << " did not end";
    return view;
  }

  testing::TempDir tmp_;
  testing::ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  testing::ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
  testing::ScopedEnv projects_{"PRAMBLE_PROJECTS", (tmp_ / "projects").string()};
  testing::ScopedEnv display_{"DISPLAY", std::nullopt};
  testing::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  std::optional<ServedEngine> engine_;
};

}  // namespace kestrio::server
