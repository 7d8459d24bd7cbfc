#include "core/spend.hpp"

#include "base/json_text.hpp"
#include "base/threads.hpp"
#include "base/timefmt.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrio::core::spend {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using ::testing::ElementsAre;

class Spend : public ::testing::Test {
 protected:
  fs::path log() const { return tmp_ / "data" / "spend.jsonl"; }
  std::string log_text() const { return fs::exists(log()) ? testing::read_file(log()) : ""; }
  // Appends a row as the log holds it, at a chosen time.
  void row(double at, double usd, const std::string& project, const std::string& provider = "openai") const {
    fs::create_directories(log().parent_path());
    std::ofstream(log(), std::ios::app) << base::json_text(Json{{"at", at}, {"provider", provider}, {"model", ""},
                                                                {"usd", usd}, {"project", project}, {"kind", "ai"}})
                                        << "\n";
  }
  void limits(double video, double month) const {
    save_settings(Json{{"per_video_usd", video}, {"per_month_usd", month}});
  }
  static std::string over_cap(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const OverCap& e) {
      return e.sentence();
    }
    return "";
  }

  TempDir tmp_;
  ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
};

TEST_F(Spend, AmountsNotAboveZeroWriteNothing) {
  for (double usd : {0.0, -1.0, std::nan("")}) record("x", usd);
  EXPECT_EQ(log_text(), "");
}

TEST_F(Spend, RowsAreOneAsciiLineInKeyOrder) {
  record("x", 0.1234567, Paid{.model = "m\xC3\xA9", .kind = "ai", .project = "/p/A"});
  record("x", 0.000001, Paid{.project = ""});
  record("x", 1, Paid{.kind = "ai", .project = "", .secs = 3.14159, .images = 2, .step = "matcher.check"});
  record("x", 1, Paid{.project = "", .secs = 0, .images = 2, .step = "matcher.check"});
  const auto all = rows();
  ASSERT_EQ(all.size(), 4u);
  const std::string text = log_text();
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_EQ(first.substr(first.find(", \"provider\"")),
            R"(, "provider": "x", "model": "m\u00e9", "usd": 0.12346, "project": "/p/A", "kind": "ai"})");
  EXPECT_EQ(all[1]["usd"].dump(), "0.0");
  EXPECT_EQ(base::json_text(all[2]).substr(base::json_text(all[2]).find("\"kind\"")),
            R"("kind": "ai", "secs": 3.14, "images": 2, "step": "matcher.check"})");
  EXPECT_FALSE(all[3].contains("secs"));
  EXPECT_FALSE(all[3].contains("step"));
}

TEST_F(Spend, TheSpendingProjectFollowsTheBlocks) {
  const auto project_of_last = [&] { return rows().back()["project"].get<std::string>(); };
  const auto from_worker = [&] { base::start_thread("worker", [] { record("x", 1); }).join(); };
  {
    ForProject a("/p/A");
    record("x", 1);
    EXPECT_EQ(project_of_last(), "/p/A");
    from_worker();
    EXPECT_EQ(project_of_last(), "/p/A") << "a worker started inside the block takes its project";
    record("x", 1, Paid{.project = ""});
    EXPECT_EQ(project_of_last(), "") << "an explicit \"\" is never replaced";
    try {
      ForProject b("/p/B");
      record("x", 1);
      EXPECT_EQ(project_of_last(), "/p/B");
      from_worker();
      EXPECT_EQ(project_of_last(), "/p/B");
      throw std::runtime_error("inner failure");
    } catch (const std::runtime_error&) {
    }
    record("x", 1);
    EXPECT_EQ(project_of_last(), "/p/A");
  }
  record("x", 1);
  EXPECT_EQ(project_of_last(), "");
  from_worker();
  EXPECT_EQ(project_of_last(), "");
}

TEST_F(Spend, AThreadOutsideTheBlockIsNeverBilledToIt) {
  // Another job's thread, already running while a build opens its block, keeps its own calls.
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, paid = false;
  std::thread other = base::start_thread("other-job", [&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return inside; });
    record("x", 1);
    paid = true;
    cv.notify_all();
  });
  {
    ForProject build("/p/A");
    std::unique_lock lock(m);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return paid; });
  }
  other.join();
  EXPECT_EQ(rows().back()["project"], "");
  // A daemon started inside the block serves the whole process, not the build.
  {
    ForProject build("/p/A");
    std::promise<void> done;
    base::start_daemon("daemon", [&] {
      record("x", 1);
      done.set_value();
    });
    done.get_future().wait();
  }
  EXPECT_EQ(rows().back()["project"], "");
}

TEST_F(Spend, RowsSkipBrokenLinesAndIncludeTheSinceMoment) {
  EXPECT_TRUE(rows().empty());
  row(100, 1, "a");
  row(200, 2, "b");
  std::ofstream(log(), std::ios::app) << "\n{\"at\": 300, \"usd\": 3, \"pro";
  const auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(rows(200).size(), 1u);
  EXPECT_EQ(rows(200)[0]["project"], "b");
}

TEST_F(Spend, ConcurrentAppendsStayWholeLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.push_back(base::start_thread("payer", [] {
      for (int i = 0; i < 50; ++i) record("x", 0.5, Paid{.kind = std::string(200, 'k'), .project = ""});
    }));
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(rows().size(), 300u);
}

// The Spending screen saves each limit as its field loses the focus, so two changes can arrive at
// once: neither may undo the other.
TEST_F(Spend, LimitsChangedAtOnceBothStay) {
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    threads.push_back(base::start_thread("video", [round] { save_settings(Json{{"per_video_usd", round + 1}}); }));
    threads.push_back(base::start_thread("month", [round] { save_settings(Json{{"per_month_usd", round + 100}}); }));
    for (auto& th : threads) th.join();
    const Settings s = settings();
    ASSERT_EQ(s.per_video_usd, round + 1) << "round " << round;
    ASSERT_EQ(s.per_month_usd, round + 100) << "round " << round;
  }
}

TEST_F(Spend, SettingsAreSavedAsNonNegativeNumbers) {
  struct Case {
    Json value;
    double stored;
  };
  const std::vector<Case> cases = {{-5, 0.0},     {"12.5", 12.5}, {nullptr, 0.0}, {"", 0.0},
                                   {false, 0.0},  {7, 7.0},       {" 3 ", 3.0},   {"+2.5", 2.5}};
  for (const auto& c : cases) {
    EXPECT_EQ(save_settings(Json{{"per_video_usd", c.value}}).per_video_usd, c.stored) << c.value;
    EXPECT_EQ(settings().per_video_usd, c.stored) << c.value;
  }
  save_settings(Json{{"per_video_usd", "12.5"}, {"per_month_usd", -5}});
  EXPECT_EQ(testing::read_file(tmp_ / "data" / "spend_settings.json"),
            "{\n \"per_video_usd\": 12.5,\n \"per_month_usd\": 0.0\n}");
  EXPECT_EQ(save_settings(Json::object()).per_video_usd, 12.5) << "no changes still writes the file";
}

TEST_F(Spend, RefusedSettingsWriteNothing) {
  limits(1, 2);
  const std::string before = testing::read_file(tmp_ / "data" / "spend_settings.json");
  struct Case {
    Json changes;
    std::string sentence;
  };
  const std::string not_number = "Spending limit per_video_usd must be a number of dollars.";
  const std::vector<Case> cases = {
      {Json{{"per_video_usd", 9}, {"bogus", 1}}, "Unknown spending setting: bogus"},
      {Json{{"per_video_usd", "abc"}}, not_number},
      {Json{{"per_video_usd", "  "}}, not_number},
      {Json{{"per_video_usd", "inf"}}, not_number},
      {Json{{"per_video_usd", "nan"}}, not_number},
      {Json{{"per_video_usd", std::numeric_limits<double>::infinity()}}, not_number},
      {Json{{"per_video_usd", Json::array({1})}}, not_number},
  };
  for (const auto& c : cases) {
    try {
      save_settings(c.changes);
      ADD_FAILURE() << "accepted " << c.changes.dump();
    } catch (const base::ValueError& e) {
      EXPECT_EQ(e.sentence(), c.sentence);
    }
    EXPECT_EQ(testing::read_file(tmp_ / "data" / "spend_settings.json"), before);
  }
}

TEST_F(Spend, SettingsFilesThatCantBeReadMeanNoLimits) {
  const fs::path file = tmp_ / "data" / "spend_settings.json";
  const std::vector<std::pair<std::string, std::pair<double, double>>> cases = {
      {"", {0, 0}}, {"not json", {0, 0}}, {"[1, 2]", {0, 0}},
      {R"({"per_video_usd": 7, "other": 1})", {7, 0}}, {R"({"per_month_usd": "4"})", {0, 4}}};
  for (const auto& [text, want] : cases) {
    tmp_.write("data/spend_settings.json", text);
    EXPECT_EQ(settings().per_video_usd, want.first) << text;
    EXPECT_EQ(settings().per_month_usd, want.second) << text;
  }
  fs::remove(file);
  EXPECT_EQ(settings().to_json().dump(), R"({"per_video_usd":0.0,"per_month_usd":0.0})");
}

TEST_F(Spend, MonthStartIsLocalMidnightOfTheFirst) {
  ScopedEnv tz("TZ", "America/New_York");
  // 2026-03-15 12:00 EDT; the 1st of March is still standard time (UTC-5).
  EXPECT_EQ(month_start(1773590400.0), 1772341200.0);
  EXPECT_EQ(month_start(1772341200.0), 1772341200.0);
  EXPECT_EQ(month_start(1772341199.0), 1769922000.0) << "23:59:59 on the last day belongs to February";
  EXPECT_EQ(month_start(0), month_start(base::unix_now()));
}

TEST_F(Spend, MonthFiguresStartAtTheFirstOfTheMonth) {
  const double ms = month_start();
  row(ms - 1, 100, "old");
  row(ms, 1.25, "/p/A");
  row(ms + 1, 0.00004, "/p/A/");
  EXPECT_EQ(month_total(), 1.2500);
  EXPECT_EQ(project_total("/p/A"), 1.25) << "the same folder spelled another way is another project";
  EXPECT_EQ(project_total("/p/A", ms + 1), 0.0);
  EXPECT_EQ(project_total("old"), 100.0);
}

TEST_F(Spend, SummaryRanksProjectsAndProviders) {
  const Json empty = {{"month", 0.0},
                      {"since", month_start()},
                      {"settings", Settings{}.to_json()},
                      {"projects", Json::array()},
                      {"providers", Json::array()}};
  EXPECT_EQ(summary().dump(), empty.dump());
  const double ms = month_start();
  row(ms - 10, 500, "last month");
  for (int i = 0; i < 25; ++i) row(ms + 1, 1.0 + i * 0.5, "/p/" + std::to_string(i), i % 2 ? "fal" : "openai");
  row(ms + 2, 13.001, "/p/tie");  // rounds to 13.00, the same as /p/24, which came first
  row(ms + 3, 0.003, "");
  const Json s = summary();
  ASSERT_EQ(s["projects"].size(), 20u);
  EXPECT_EQ(s["projects"][0].dump(), R"({"dir":"/p/24","usd":13.0})");
  EXPECT_EQ(s["projects"][1]["dir"], "/p/tie");
  EXPECT_EQ(s["projects"][19]["dir"], "/p/6");
  EXPECT_EQ(s["providers"].dump(), R"([{"id":"openai","usd":104.0},{"id":"fal","usd":84.0}])");
  EXPECT_EQ(s["month"], 188.0);
}

TEST_F(Spend, CapsRaiseOnlyWhenPassed) {
  const double ms = month_start();
  const auto start = [](double high) { return [high] { check_start(high); }; };
  EXPECT_EQ(over_cap(start(1e9)), "") << "no limits at all";

  limits(10, 0);
  EXPECT_EQ(over_cap(start(10.0)), "");
  EXPECT_EQ(over_cap(start(12.5)),
            "This video is estimated at up to $12.50, over your $10.00 per-video limit. Build anyway, or raise the "
            "limit in Settings > Spending.");
  EXPECT_EQ(over_cap(start(10.004)),
            "This video is estimated at up to $10.00, over your $10.00 per-video limit. Build anyway, or raise the "
            "limit in Settings > Spending.");

  limits(0, 50);
  row(ms + 1, 45.5, "/p/A");
  EXPECT_EQ(over_cap(start(4.5)), "");
  EXPECT_EQ(over_cap(start(5)),
            "This month's estimated spend ($45.50) plus this video (up to $5.00) would pass your $50.00 monthly "
            "limit. Build anyway, or raise the limit in Settings > Spending.");
  limits(1, 50);
  EXPECT_THAT(over_cap(start(5)), ::testing::StartsWith("This video is estimated")) << "per video first";

  limits(10, 1);
  const auto running = [&] { check_running("/p/B", ms); };
  EXPECT_EQ(over_cap(running), "") << "the monthly limit is not checked during a build";
  row(ms + 2, 10.0, "/p/B");
  EXPECT_EQ(over_cap(running), "");
  row(ms + 3, 0.0001, "/p/B");
  EXPECT_EQ(over_cap(running),
            "Stopped: this build has spent about $10.00, past your $10.00 per-video limit. Nothing is lost; raise "
            "the limit or build again to continue.");
  EXPECT_EQ(over_cap([&] { check_running("/p/B", ms + 3); }), "") << "spend before the build's start is not its own";
}

}  // namespace
}  // namespace kestrio::core::spend
