// "Build my video" and "Render my video" through the engine's HTTP API, end to end: fake voice,
// captions and footage services over HTTPS, the stand-in CLIP model, real FFmpeg renders, the job
// queue polled as the UI polls it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "base/url.hpp"
#include "core/spend.hpp"
#include "durvex/build_picks.hpp"
#include "durvex/build_settings.hpp"
#include "engine/durvex/build_fixture.hpp"
#include "engine/server/served_engine.hpp"
#include "render/ffrun.hpp"
#include "support/eventually.hpp"

namespace kestrio::server {
namespace {

namespace fs = std::filesystem;
using base::Json;

class BuildJobs : public durvex::build::test::BuildRoad {
 protected:
  void SetUp() override {
    BuildRoad::SetUp();
    engine.emplace("t0ken");
  }
  void TearDown() override {
    engine.reset();
    BuildRoad::TearDown();
  }

  testing::RawResponse post(const std::string& path, Json body) {
    body["dir"] = project.dir().string();
    return engine->call("POST", path, body.dump());
  }
  Json start_build(const Json& options = {{"accuracy", "loose"}, {"sound_effects", "off"}}) {
    const auto r = post("/project/jobs/build", Json{{"options", options}});
    EXPECT_EQ(r.status, 200) << r.body;
    return base::json_parse(r.body);
  }
  Json view(const Json& job) {
    return base::json_parse(engine->call("GET", "/jobs/" + job["id"].get<std::string>()).body);
  }
  // The job's view once it has ended.
  Json finished(const Json& job) {
    Json v;
    EXPECT_TRUE(testing::eventually(
        [&] {
          v = view(job);
          const std::string s = v["status"];
          return s == "done" || s == "failed" || s == "cancelled";
        },
        std::chrono::seconds(240)));
    return v;
  }

  std::optional<ServedEngine> engine;
};

TEST_F(BuildJobs, BuildMyVideoMakesTheExportItsSideFilesAndLicencesThenReusesEverything) {
  const Json started = start_build();
  EXPECT_EQ(started["kind"], "build");
  EXPECT_EQ(started["title"], "Build: Cars and colours");
  const Json done = finished(started);
  ASSERT_EQ(done["status"], "done") << done.dump();

  const Json& result = done["result"];
  const fs::path video = result["video"].get<std::string>();
  EXPECT_EQ(video, project.dir() / "exports" / "Cars and colours.mp4");
  const Json probe = render::ffrun::probe(video.string());
  bool has_audio = false;
  for (const Json& s : probe["streams"]) {
    if (s["codec_type"] == "video") {
      EXPECT_EQ(s["codec_name"], "h264");
      EXPECT_EQ(s["width"], 1920);
      EXPECT_EQ(s["height"], 1080);
      EXPECT_EQ(s["r_frame_rate"], "30/1");
    }
    if (s["codec_type"] == "audio") has_audio = true;
  }
  EXPECT_TRUE(has_audio);
  const Json data = project.load();
  const double narration_end = data["timeline"]["tracks"]["voice"].back()["end"].get<double>();
  EXPECT_NEAR(result["duration"].get<double>(), narration_end + durvex::build::TAIL, 0.2);
  EXPECT_TRUE(fs::exists(project.dir() / "exports" / "Cars and colours.srt"));
  const std::string description = base::read_file_or_throw(project.dir() / "exports" / "Cars and colours - description.txt");
  EXPECT_NE(description.find("Footage credits:"), std::string::npos);
  const Json ledger = project.ledger();
  for (const Json& item : data["timeline"]["tracks"]["video"]) {
    const std::string asset = item.value("asset", "");
    if (asset.empty()) continue;
    EXPECT_EQ(ledger["assets"][asset.substr(0, asset.find('@'))]["license"], "pexels") << asset;
  }
  // The log reads as the customer's: one line per step, no stack traces.
  for (const Json& line : done["log"]) EXPECT_EQ(line.get<std::string>().find("\n"), std::string::npos) << line;

  // Building again records nothing and searches nothing.
  const std::size_t voiced = voice_calls();
  const std::size_t searched = searches();
  const Json again = finished(start_build());
  ASSERT_EQ(again["status"], "done") << again.dump();
  EXPECT_EQ(voice_calls(), voiced);
  EXPECT_EQ(searches(), searched);
}

TEST_F(BuildJobs, ABuildOverTheSpendingLimitIsRefusedUntilTheCustomerBuildsAnyway) {
  core::spend::save_settings(Json{{"per_video_usd", 0.0001}});
  // The refusal quotes the same estimate the build settings screen shows before the build.
  const Json estimate = base::json_parse(post("/project/estimate", Json{{"options", {{"accuracy", "loose"}}}}).body);
  EXPECT_EQ(estimate["beats"], 3);
  const auto refused = post("/project/jobs/build", Json{{"options", {{"accuracy", "loose"}}}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("This video is estimated at up to $" + core::spend::dollars(estimate["high"].get<double>())),
            std::string::npos)
      << refused.body;
  EXPECT_NE(refused.body.find("Build anyway"), std::string::npos) << refused.body;
  EXPECT_EQ(requests(), 0u) << "no paid service was asked";
  EXPECT_TRUE(base::json_parse(engine->call("GET", "/jobs?project=" + base::percent_encode(project.dir().string())).body).empty());

  const Json anyway = start_build({{"accuracy", "loose"}, {"allow_over_cap", true}, {"stop_before_render", true}});
  EXPECT_EQ(anyway["kind"], "build");
  finished(anyway);
}

TEST_F(BuildJobs, OneVideoJobPerProjectAndACancelledBuildLeavesTheProjectBuildable) {
  const Json first = start_build();
  const auto second = post("/project/jobs/build", Json{{"options", {{"accuracy", "loose"}}}});
  EXPECT_EQ(second.status, 400);
  EXPECT_NE(second.body.find("This video is already being built or rendered."), std::string::npos) << second.body;

  ASSERT_TRUE(testing::eventually([&] { return view(first)["status"] == "running"; }, std::chrono::seconds(60)));
  engine->call("POST", "/jobs/" + first["id"].get<std::string>() + "/cancel");
  const Json cancelled = finished(first);
  EXPECT_EQ(cancelled["status"], "cancelled") << cancelled.dump();
  EXPECT_FALSE(fs::exists(project.dir() / "exports" / "Cars and colours.mp4"));

  const Json later = finished(start_build({{"accuracy", "loose"}, {"stop_before_render", true}}));
  EXPECT_EQ(later["status"], "done") << later.dump();
}

TEST_F(BuildJobs, RenderMyVideoRendersThePlanThenTheEdits) {
  ASSERT_EQ(finished(start_build({{"accuracy", "loose"}, {"stop_before_render", true}}))["status"], "done");
  const auto r = post("/project/jobs/render", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  const Json job = base::json_parse(r.body);
  EXPECT_EQ(job["title"], "Render: Cars");
  const Json done = finished(job);
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_TRUE(fs::exists(done["result"]["video"].get<std::string>()));
  EXPECT_EQ(project.load()["planned"], false);

  const Json edits = base::json_parse(post("/project/jobs/render", Json::object()).body);
  EXPECT_EQ(edits["title"], "Render edits: Cars");
  EXPECT_EQ(finished(edits)["status"], "done");
}

}  // namespace
}  // namespace kestrio::server
