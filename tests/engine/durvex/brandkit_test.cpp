#include "durvex/brandkit.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/keystore.hpp"
#include "core/stack.hpp"
#include "durvex/build_ready.hpp"
#include "durvex/edits.hpp"
#include "durvex/own_voice.hpp"
#include "providers/base/base.hpp"
#include "providers/music/bundled.hpp"
#include "support/env.hpp"
#include "support/refusal.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::brandkit {
namespace {

namespace fs = std::filesystem;
using providers::Field;
using providers::Provider;
using providers::ProviderInfo;

// Three voice services: one that needs a key and has a "voice_id" setting, one that needs no key,
// and one without any voice setting.
template <int Which>
class KitVoice : public Provider {
 public:
  const ProviderInfo& info() const override {
    static const ProviderInfo i = [] {
      ProviderInfo info;
      info.id = Which == 0 ? "kit_keyed" : Which == 1 ? "kit_free" : "kit_plain";
      info.slot = "voiceover";
      info.display_name = Which == 0 ? "Keyed voice" : Which == 1 ? "Free voice" : "Plain voice";
      if (Which == 0) info.fields = {Field("api_key", "API key", "secret", true), Field("voice_id", "Voice"), Field("speed", "Speed", "number", false, 1.0)};
      if (Which == 1) info.fields = {Field("voice", "Voice", "text", false, "af")};
      return info;
    }();
    return i;
  }
};
const bool registered = [] {
  providers::register_provider("KitKeyed", [] { return std::unique_ptr<Provider>(std::make_unique<KitVoice<0>>()); });
  providers::register_provider("KitFree", [] { return std::unique_ptr<Provider>(std::make_unique<KitVoice<1>>()); });
  providers::register_provider("KitPlain", [] { return std::unique_ptr<Provider>(std::make_unique<KitVoice<2>>()); });
  return true;
}();

class BrandKit : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  testing::ProjectsEnv env_{tmp_.path()};
  core::project::Project project_ = core::project::Project::create(tmp_ / "projects" / "p", "Demo", "durvex");
  std::vector<std::string> lines_;
  base::LogFn log_ = [this](const std::string& l) { lines_.push_back(l); };

  void SetUp() override { core::keystore::use_memory_backend(); }
  void kit_voice(const Json& voice) {
    Json d = project_.load();
    d["voice"] = voice;
    project_.save(d);
  }
};

TEST_F(BrandKit, TheProjectsVoiceReplacesTheSettingsVoiceWhenItsServiceIsReady) {
  const Json settings = {{"id", "kit_free"}, {"enabled", true}, {"config", {{"voice", "bm"}, {"pitch", 2}}}};
  EXPECT_EQ(voice_entry(project_, settings, log_), settings) << "no project voice";
  kit_voice({{"provider", "kit_free"}, {"voice", ""}});
  EXPECT_EQ(voice_entry(project_, settings, log_), settings) << "a voice record needs both parts";

  kit_voice({{"provider", "kit_free"}, {"voice", "Kit"}});
  Json same = settings;
  same["config"]["voice"] = "Kit";
  EXPECT_EQ(voice_entry(project_, settings, log_), same) << "the same service: only the voice changes";
  EXPECT_EQ(voice_entry(project_, Json::object(), log_), (Json{{"id", "kit_free"}, {"config", {{"voice", "Kit"}}}}))
      << "a service without a key stands in for no Settings voice";

  kit_voice({{"provider", "kit_keyed"}, {"voice", "Kit"}});
  EXPECT_EQ(voice_entry(project_, settings, log_), settings);
  core::keystore::put("kit_keyed", "api_key", "sk-1");
  EXPECT_EQ(voice_entry(project_, settings, log_),
            (Json{{"id", "kit_keyed"}, {"config", {{"speed", 1.0}, {"api_key", "sk-1"}, {"voice_id", "Kit"}}}}));

  kit_voice({{"provider", "kit_plain"}, {"voice", "Kit"}});
  EXPECT_EQ(voice_entry(project_, settings, log_), settings) << "no voice setting: kept silently";
  kit_voice({{"provider", "gone_voice"}, {"voice", "Kit"}});
  EXPECT_EQ(voice_entry(project_, settings, log_), settings);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "The brand kit's voice uses Keyed voice, which isn't set up in Settings; using the voice from Settings",
                        "The brand kit's voice service (gone_voice) isn't available; using the voice from Settings"}));
}

TEST_F(BrandKit, AFolderGivesTheSameTrackForTheSameSeed) {
  const fs::path music = tmp_.path() / "projects" / "p" / "music";
  for (const char* name : {"b.mp3", "a.wav", "notes.txt", ".c.mp3", "sub/d.MP3", ".hidden/e.mp3"}) {
    fs::create_directories((music / name).parent_path());
    std::ofstream(music / name) << "x";
  }
  // Sorted: .hidden/e.mp3, a.wav, b.mp3, sub/d.MP3.
  EXPECT_EQ(folder_track(music.string(), 6), (music / "b.mp3").string());
  EXPECT_EQ(folder_track(music.string(), -1), (music / "sub/d.MP3").string());
  EXPECT_EQ(folder_track(music.string(), 0), (music / ".hidden/e.mp3").string()) << "only the file's own name counts";
  EXPECT_FALSE(folder_track((music / "a.wav").string(), 0));
  EXPECT_FALSE(folder_track((tmp_.path() / "nowhere").string(), 0));
}

TEST_F(BrandKit, MusicOptionsStayInsideTheProjectMyMediaAndTheLibrary) {
  const fs::path library = tmp_.path() / "library";
  fs::create_directories(library);
  providers::music::detail::set_library(library);
  const fs::path track = project_.dir() / "media" / "music" / "t.mp3";
  EXPECT_EQ(music_source(project_, track.string()), track);
  EXPECT_EQ(music_source(project_, (library / "calm").string()), library / "calm");
  const fs::path home_music = tmp_.path() / "home" / "Music";
  fs::create_directories(home_music);
  fs::create_directory_symlink(home_music, project_.dir() / "linked");
  for (const std::string& outside : {std::string("/etc"), std::string("~/Music"), (project_.dir() / "linked").string(),
                                     (project_.dir() / ".." / "other").string()}) {
    EXPECT_EQ(testing::refusal([&] { music_source(project_, outside); }),
              "Music must come from My Media, the project's folder or the built-in library: " + outside +
                  " is outside them.");
  }
  providers::music::detail::set_library({});
}

TEST_F(BrandKit, TheBuildGetsReadyWithTheVoiceItWillRecordWith) {
  testing::ScopedEnv off("PRAMBLE_PREFLIGHT", "off");
  script::Script sc;
  script::Beat b;
  b.id = "b1";
  b.text = "one two three";
  sc.beats.push_back(b);
  core::stack::update([](Json& d) {
    Json& prof = d["profiles"][d["active"].get<std::string>()];
    prof["llm"] = nullptr;
    prof["voiceover"] = {{"id", "kit_free"}, {"config", {{"voice", "bm"}}}};
    prof["transcription"] = nullptr;
  });
  build::BuildOptions o;
  o.graphics = true;
  EXPECT_EQ(testing::refusal([&] { build::get_ready(project_, sc, o, log_); }), build::GRAPHICS_NEED_LLM);
  o.graphics = false;

  kit_voice({{"provider", "kit_free"}, {"voice", "Kit"}});
  build::Ready ready = build::get_ready(project_, sc, o, log_);
  EXPECT_FALSE(ready.own);
  EXPECT_EQ(ready.vo["config"]["voice"], "Kit");
  EXPECT_TRUE(ready.tr.is_null());

  fs::create_directories(project_.dir() / "media" / "own_voice");
  std::ofstream(project_.dir() / "media" / "own_voice" / "take.wav") << "RIFF";
  Json d = project_.load();
  d["own_voice"] = {{"file", "../../project.json"}};
  project_.save(d);
  EXPECT_FALSE(own_voice::active(project_)) << "only a file of the own-voice folder counts";
  d["own_voice"] = {{"file", "take.wav"}};
  project_.save(d);
  ready = build::get_ready(project_, sc, o, log_);
  EXPECT_TRUE(ready.own);
  EXPECT_TRUE(ready.vo.is_null());

  // No room: the build's own error with the storage sentence.
  sc.beats[0].text.clear();
  for (int i = 0; i < 2'000'000; ++i) sc.beats[0].text += "w ";
  const std::string m = testing::refusal([&] { build::get_ready(project_, sc, o, log_); });
  EXPECT_EQ(m.rfind("Not enough free space to build: this video needs about ", 0), 0u) << m;
  EXPECT_THROW(build::get_ready(project_, sc, o, log_), build::BuildError);
}

TEST(PlanSignature, SortedKeysInTheHouseForm) {
  // SHA-1 of {"a": [1, 2.0], "b": "\u00e9"}
  const Json a = {{"b", "é"}, {"a", {1, 2.0}}};
  const Json b = {{"a", {1, 2.0}}, {"b", "é"}};
  EXPECT_EQ(edits::signature(a), edits::signature(b));
  EXPECT_EQ(edits::signature(a).size(), 16u);
  EXPECT_NE(edits::signature(a), edits::signature(Json{{"a", {1, 2}}, {"b", "é"}})) << "1.0 and 1 are written apart";
}

}  // namespace
}  // namespace kestrio::durvex::brandkit
