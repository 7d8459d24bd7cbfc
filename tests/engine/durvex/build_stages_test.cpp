// Whole long-form builds against fake ElevenLabs, Deepgram and Pexels services over HTTPS, the
// stand-in CLIP model and real FFmpeg: the plan a build saves, the export it renders, the planned
// render, and the refusals that come before anything is paid.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "core/spend.hpp"
#include "core/stack.hpp"
#include "durvex/build_picks.hpp"
#include "durvex/build_stages.hpp"
#include "durvex/edits.hpp"
#include "engine/durvex/build_fixture.hpp"
#include "render/ffrun.hpp"
#include "support/refusal.hpp"

namespace kestrio::durvex::build::test {
namespace {

namespace fs = std::filesystem;
using base::Json;

BuildOptions loose(bool stop) {
  return BuildOptions::from(Json{{"accuracy", "loose"}, {"stop_before_render", stop}, {"sound_effects", "off"}});
}

class WholeBuild : public BuildRoad {
 protected:
  Json run(const BuildOptions& o, const base::CancelToken* cancel = nullptr) {
    return build(project, script(), o, nullptr, [this](const std::string& stage, double f) { progress.emplace_back(stage, f); },
                 [this](const std::string& line) { log.push_back(line); }, cancel);
  }
  bool logged(const std::string& start) const {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(start); });
  }

  std::vector<std::pair<std::string, double>> progress;
  std::vector<std::string> log;
};

TEST_F(WholeBuild, APlannedBuildSavesItsPicksTimelineLedgerAndCost) {
  const Json result = run(loose(true));
  EXPECT_EQ(result["planned"], true);
  EXPECT_TRUE(result["video"].is_null());
  EXPECT_TRUE(result["flagged_beats"].is_array());
  EXPECT_TRUE(result["gaps"].is_array());
  EXPECT_TRUE(logged("Estimated AI and voice cost of this plan: about $"));
  EXPECT_TRUE(logged("Planned, not rendered: check the timeline and the shots, then click Render my video"));
  EXPECT_EQ(voice_calls(), 3u);

  // Each beat's shots fill its slot: up to the next line's start, the last line with the tail.
  const std::vector<matcher::Pick> picks = load_picks(project);
  ASSERT_EQ(picks.size(), 3u);
  const Json data = project.load();
  const Json& beats = data["timeline"]["beats"];
  ASSERT_EQ(beats.size(), 3u);
  for (std::size_t i = 0; i < picks.size(); ++i) {
    SCOPED_TRACE(picks[i].beat_id);
    ASSERT_FALSE(picks[i].shots.empty());
    double sum = 0;
    for (const Json& s : picks[i].shots) sum += s["duration"].get<double>();
    const double start = beats[i]["start"].get<double>();
    const double end = i + 1 < picks.size() ? beats[i + 1]["start"].get<double>() : data["timeline"]["tracks"]["voice"].back()["end"].get<double>() + TAIL;
    EXPECT_NEAR(sum, end - start, 0.011);
  }

  EXPECT_EQ(data["planned"], true);
  EXPECT_EQ(data["rendered_sig"], "");
  EXPECT_EQ(data["timeline_edited"], false);
  EXPECT_EQ(data["planned_spent"], result["spent"]);
  EXPECT_FALSE(data["build_options"].contains("refind"));
  EXPECT_FALSE(data["build_options"].contains("allow_over_cap"));

  // Every asset on the picture track has its licence in the ledger.
  const Json ledger = project.ledger();
  int footage = 0;
  for (const Json& item : data["timeline"]["tracks"]["video"]) {
    const std::string asset = item.value("asset", "");
    if (asset.empty()) continue;
    ++footage;
    const std::string key = asset.substr(0, asset.find('@'));  // a piece cut from a long clip
    ASSERT_TRUE(ledger["assets"].contains(key)) << asset;
    EXPECT_EQ(ledger["assets"][key]["license"], "pexels");
    EXPECT_TRUE(fs::exists(project.resolve(asset))) << asset;
  }
  EXPECT_GT(footage, 0);

  // Progress only ever names the build's four stages and ends with the render at 1.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, "render");
  for (const auto& [stage, f] : progress) {
    EXPECT_TRUE(stage == "voice" || stage == "captions" || stage == "footage" || stage == "render") << stage;
  }

  // The same project and script choose the same way again, and pay for nothing twice.
  const std::string first = base::json_text(Json(project.load()["timeline"]));
  log.clear();
  run(loose(true));
  EXPECT_EQ(voice_calls(), 3u);
  EXPECT_TRUE(logged("Reusing footage picks from the last build"));
  EXPECT_EQ(base::json_text(Json(project.load()["timeline"])), first);
}

TEST_F(WholeBuild, ARenderedBuildExportsTheVideoWithItsCaptionsAndDescription) {
  const Json result = run(loose(false));
  ASSERT_TRUE(result["video"].is_string());
  const fs::path video = result["video"].get<std::string>();
  EXPECT_EQ(video.parent_path(), project.dir() / "exports");
  const auto info = render::ffrun::media_info(video.string());
  EXPECT_EQ(info.width, 1920);
  EXPECT_EQ(info.height, 1080);
  EXPECT_TRUE(info.has_audio);
  EXPECT_NEAR(result["duration"].get<double>(), project.load()["timeline"]["tracks"]["voice"].back()["end"].get<double>() + TAIL, 0.2);
  ASSERT_TRUE(result["srt"].is_string());
  EXPECT_TRUE(fs::exists(result["srt"].get<std::string>()));
  EXPECT_NE(result["description"].get<std::string>().find("Footage credits:"), std::string::npos);
  EXPECT_EQ(base::read_file_or_throw(video.parent_path() / (video.stem().string() + " - description.txt")),
            result["description"].get<std::string>());
  EXPECT_TRUE(logged("Estimated AI and voice cost of this build: about $"));

  const Json data = project.load();
  EXPECT_EQ(data["planned"], false);
  EXPECT_EQ(data["rendered_sig"], edits::signature(data["timeline"]));
}

TEST_F(WholeBuild, APlannedBuildRendersOnceWhenAsked) {
  run(loose(true));
  std::vector<std::string> lines;
  const Json result = render_planned(project, {}, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_TRUE(fs::exists(result["video"].get<std::string>()));
  EXPECT_EQ(result["spent"], project.load()["planned_spent"]);
  EXPECT_EQ(lines.front(), "Rendering");
  EXPECT_TRUE(lines.back().ends_with(" (estimate only; rendering adds nothing)")) << lines.back();
  EXPECT_EQ(project.load()["planned"], false);
  EXPECT_EQ(testing::refusal<BuildError>([&] { render_planned(project); }),
            "This video isn't waiting to be rendered. Build it first.");
}

TEST_F(WholeBuild, BuildsThatCantGoOnAreRefusedBeforeAnythingIsPaid) {
  struct Case {
    std::string name;
    std::function<void(BuildOptions&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unapproved", [this](BuildOptions&) {
         script::Script sc = script();
         sc.locked = false;
         service::save_script(project, sc);
       }, "Approve (lock) the script before building."},
      {"only cues", [this](BuildOptions&) { approve("[music swells]"); }, "The script has no narration."},
      {"accuracy mode", [](BuildOptions& o) { o.accuracy = "standard"; }, ACCURACY_NOT_READY},
      {"no captions service", [](BuildOptions&) {
         core::stack::update([](Json& d) { d["profiles"][d["active"].get<std::string>()].erase("transcription"); });
       }, "Set up Captions in Settings > AI and services."},
      {"no footage source", [](BuildOptions&) {
         core::stack::update([](Json& d) { d["profiles"][d["active"].get<std::string>()]["stock_footage"] = Json::array(); });
       }, "Turn on at least one Footage and photos source in Settings > AI and services."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_services();
    approve(SCRIPT_TEXT);
    BuildOptions o = loose(true);
    c.arrange(o);
    const std::string before = base::read_file_or_throw(project.dir() / "script.json");
    const std::size_t asked = requests();
    EXPECT_EQ(testing::refusal([&] { run(o); }), c.message);
    EXPECT_EQ(requests(), asked) << "nothing was asked of a paid service";
    EXPECT_EQ(base::read_file_or_throw(project.dir() / "script.json"), before);
  }
}

TEST_F(WholeBuild, ACancelledBuildStopsAndKeepsWhatItPaidFor) {
  base::CancelToken cancel;
  int lines = 0;
  EXPECT_THROW(build(project, script(), loose(true), nullptr, {},
                     [&](const std::string& l) {
                       if (l.starts_with("Recording line") && ++lines == 2) cancel.cancel();
                     },
                     &cancel),
               base::Cancelled);
  EXPECT_FALSE(project.load().contains("planned_spent"));
  EXPECT_FALSE(fs::exists(project.dir() / "picks.json"));
  // The first line was recorded before the cancel and is not paid for again.
  const std::size_t paid = voice_calls();
  ASSERT_GE(paid, 1u);
  run(loose(true));
  EXPECT_EQ(voice_calls() - paid, 3u - 1u) << "only the lines the cancelled build didn't finish are recorded";
}

}  // namespace
}  // namespace kestrio::durvex::build::test
