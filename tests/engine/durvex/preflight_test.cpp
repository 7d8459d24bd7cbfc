#include "durvex/preflight.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "core/clip.hpp"
#include "core/media_tools.hpp"
#include "core/models.hpp"
#include "core/storage.hpp"
#include "support/env.hpp"
#include "support/refusal.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::preflight {
namespace {

namespace fs = std::filesystem;
namespace models = core::models;

const std::string TURBO(models::WHISPER_LIGHT);

class Preflight : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  testing::ScopedEnv data_{"PRAMBLE_DATA", (tmp_.path() / "data").string()};
  // whisper-cli is present: any executable file will do, nothing runs it here.
  testing::ScopedEnv whisper_{"PRAMBLE_WHISPER_CLI", KESTRIO_FAKE_TOOL};
  testing::ScopedEnv preflight_{"PRAMBLE_PREFLIGHT", std::nullopt};

  void SetUp() override {
    core::media_tools::reset_caches();
    // Small stand-ins for the speech model and the three picture-matcher files.
    models::detail::replace_records({
        {TURBO, "turbo.bin", "https://127.0.0.1:1/t", 300, "", "Speech", "whisper"},
        {"clip-b16-vision", "v.onnx", "https://127.0.0.1:1/v", 100, "", "Vision", "clip"},
        {"clip-b16-text", "t.onnx", "https://127.0.0.1:1/x", 150, "", "Text", "clip"},
        {"clip-b16-tokenizer", "k.json", "https://127.0.0.1:1/k", 50, "", "Tokenizer", "clip"},
    });
  }
  void TearDown() override {
    models::detail::replace_records({});
    core::media_tools::reset_caches();
  }
  static void install(const std::string& id) {
    const fs::path p = models::path(id);
    base::write_atomic(p, std::string(static_cast<std::size_t>(models::model(id).size), 'x'));
    base::write_atomic(models::verified_marker(p), "ok");
  }
  static std::vector<std::string> labels(const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const Item& it : items) out.push_back(it.label + " " + std::to_string(it.size));
    return out;
  }
};

TEST_F(Preflight, PlanListsWhatIsMissingSmallestFirst) {
  const Json whisper = {{"id", "whisper_cpp"}, {"enabled", true}, {"config", {{"model", TURBO}}}};
  const Json other_tr = {{"id", "deepgram"}, {"config", Json::object()}};
  const Json kokoro = {{"id", "kokoro"}, {"config", Json::object()}};

  EXPECT_EQ(labels(plan(kokoro, whisper)),
            (std::vector<std::string>{"the speech-to-text model 300", "the picture matcher 300"}))
      << "equal sizes keep the order they were planned in";
  EXPECT_EQ(labels(plan(nullptr, other_tr)), std::vector<std::string>{"the picture matcher 300"});
  EXPECT_EQ(labels(plan(nullptr, Json::object())), std::vector<std::string>{"the picture matcher 300"});

  install("clip-b16-text");
  EXPECT_EQ(labels(plan(nullptr, whisper)),
            (std::vector<std::string>{"the picture matcher 150", "the speech-to-text model 300"}))
      << "only the missing parts are counted";
  install("clip-b16-vision");
  install("clip-b16-tokenizer");
  EXPECT_EQ(labels(plan(nullptr, whisper)), std::vector<std::string>{"the speech-to-text model 300"});
  EXPECT_EQ(labels(plan(nullptr, Json{{"id", "whisper_cpp"}, {"config", {{"model", "whisper-homemade"}}}})),
            std::vector<std::string>{}) << "a model outside the registry is not planned";
  install(TURBO);
  EXPECT_TRUE(plan(kokoro, whisper).empty());
}

TEST_F(Preflight, RoomSentencesSayWhatIsNeededWhere) {
  const std::int64_t build = 15'891'378'995;
  const std::vector<Item> items = {{"the speech-to-text model", 574'041'195, {}}, {"the picture matcher", 601'343'217, {}}};
  const std::int64_t downloads = 574'041'195 + 601'343'217;
  const std::string tail = " Archive old projects in Storage, or free some space, then build again.";
  EXPECT_EQ(detail::short_of_room(build + downloads, 10'737'418'240, build, items, true, false),
            "Not enough free space to build: this video needs about 15.9 GB (1.1 GB for one-time downloads (the "
            "speech-to-text model, the picture matcher) and 14.8 GB while it builds), and 10.0 GB is free on that drive." +
                tail);
  EXPECT_EQ(detail::short_of_room(build, 10'737'418'240, build, items, false, false),
            "Not enough free space to build: this video needs about 14.8 GB while it builds, and 10.0 GB is free on "
            "that drive." + tail);
  EXPECT_EQ(detail::short_of_room(downloads, 536'870'912, build, items, false, true),
            "Not enough free space to build: this video needs about 1.1 GB (1.1 GB for one-time downloads (the "
            "speech-to-text model, the picture matcher)), and 0.5 GB is free on that drive." + tail);
  EXPECT_EQ(detail::short_of_room(build, 0, build, {}, true, false),
            "Not enough free space to build: this video needs about 14.8 GB while it builds, and 0.0 GB is free on "
            "that drive." + tail);

  EXPECT_EQ(detail::getting_ready(items),
            "Getting ready: downloading the speech-to-text model, the picture matcher first (1,175 MB, one time only)");
  EXPECT_EQ(detail::getting_ready({{"the picture matcher", 2'500'000, {}}}),
            "Getting ready: downloading the picture matcher first (2 MB, one time only)") << "a tie goes to the even";
  EXPECT_EQ(detail::getting_ready({{"the picture matcher", 499'999, {}}}),
            "Getting ready: downloading the picture matcher first (0 MB, one time only)");
}

TEST_F(Preflight, DevicesAnswerForTheNearestExistingFolder) {
  ASSERT_TRUE(detail::device(tmp_.path()));
  EXPECT_EQ(detail::device(tmp_.path() / "not" / "made" / "yet"), detail::device(tmp_.path()));
}

TEST_F(Preflight, RunChecksRoomBeforeDownloadingAndOffChecksOnlyTheBuild) {
  const fs::path project = tmp_.path() / "projects" / "Trip";
  fs::create_directories(project);
  std::vector<std::string> lines;
  const base::LogFn log = [&](const std::string& l) { lines.push_back(l); };
  // More words than any drive has room for: the room check refuses before anything is fetched
  // (the planned downloads point at a closed port, so a fetch would fail differently).
  const std::int64_t words = 150LL * 1'000'000;
  const std::string m = testing::refusal([&] { run(project, words, nullptr, nullptr, log); });
  EXPECT_EQ(m.rfind("Not enough free space to build: this video needs about ", 0), 0u) << m;
  EXPECT_NE(m.find("for one-time downloads (the picture matcher) and "), std::string::npos) << m;
  EXPECT_TRUE(lines.empty());

  {
    testing::ScopedEnv off("PRAMBLE_PREFLIGHT", "OFF");
    const std::string only_build = testing::refusal([&] { run(project, words, nullptr, nullptr, log); });
    EXPECT_NE(only_build.find(" is free on the drive holding Trip."), std::string::npos) << only_build;
    EXPECT_NO_THROW(run(project, 100, nullptr, nullptr, log)) << "nothing planned, nothing fetched";
  }
  install("clip-b16-vision");
  install("clip-b16-text");
  install("clip-b16-tokenizer");
  EXPECT_NO_THROW(run(project, 100, Json{{"id", "kokoro"}}, Json{{"id", "deepgram"}}, log));
  EXPECT_TRUE(lines.empty()) << "a computer with everything sees nothing";
}

}  // namespace
}  // namespace kestrio::durvex::preflight
