#pragma once
// What the whole-build tests share: one fake service over HTTPS (test CA) that speaks ElevenLabs'
// voice, Deepgram's transcription and Pexels' search, previews and MP4 files; the stand-in CLIP
// model; keys in an in-memory keychain; a provider stack that uses the three; and a long-form
// project with an approved three-line script.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "core/keystore.hpp"
#include "core/project.hpp"
#include "core/stack.hpp"
#include "durvex/script.hpp"
#include "durvex/service.hpp"
#include "engine/durvex/match_fixture.hpp"
#include "render/ffrun.hpp"
#include "render/provider_media.hpp"
#include "support/env.hpp"
#include "support/media.hpp"

namespace kestrio::durvex::build::test {

using providers::stock_footage::FakeAnswer;
using providers::stock_footage::FakeRequest;

inline const std::string VOICE = "Abcdefgh12";
inline const std::string SPEAK = "/v1/text-to-speech/" + VOICE;
inline const std::string SCRIPT_TEXT = "A red car waits at the light.\n\nThen a green field opens up.\n\nAt last the blue sea.";

class BuildRoad : public matcher::MatcherTest {
 protected:
  void SetUp() override {
    MatcherTest::SetUp();
    const std::string base = fake.url() + "/";
    catalog({{"elevenlabs", {{"hosts", {"127.0.0.1"}}, {"endpoints", {{"base", base}}}, {"price", {{"eleven_v4", {{"per_1k_chars", 0.3}}}}}}},
             {"deepgram", {{"hosts", {"127.0.0.1"}}, {"endpoints", {{"base", base}}}}}});
    render::install_provider_media();
    core::keystore::use_memory_backend();
    core::keystore::put("elevenlabs", "api_key", "xi-test-key");
    core::keystore::put("deepgram", "api_key", "dg_test");
    core::keystore::put("pexels", "api_key", "px_test");
    use_services();

    // One second of narration a line, and what Deepgram hears in the premix.
    const std::filesystem::path pcm = dir / "line.sw";
    testing::make_test_audio(pcm, 1.0, 24000, 1);
    const std::string line = base::read_file_or_throw(pcm);
    fake.on("POST", SPEAK, [line](const FakeRequest&) {
      FakeAnswer a = FakeAnswer::text(200, line);
      a.headers = {{"Content-Type", "application/octet-stream"}};
      return a;
    });
    fake.on("POST", "/listen", [](const FakeRequest&) { return FakeAnswer::json(200, heard()); });

    // Pexels' clips: a red and a blue one, served with byte ranges.
    for (const auto& [name, colour] : std::vector<std::pair<std::string, std::string>>{{"red", "red"}, {"blue", "blue"}}) {
      const std::filesystem::path mp4 = dir / (name + ".mp4");
      render::ffrun::run({"-f", "lavfi", "-i", "color=c=" + colour + ":s=320x180:r=25:d=12", "-c:v", "libx264",
                          "-pix_fmt", "yuv420p", mp4.string()});
      clips[name] = base::read_file_or_throw(mp4);
      const std::string picture = jpeg(name == "red" ? cv::Scalar(0, 0, 255) : cv::Scalar(255, 0, 0));
      fake.on("GET", "/img/" + name + ".jpg", [picture](const FakeRequest&) {
        FakeAnswer a = FakeAnswer::text(200, picture);
        a.headers = {{"Content-Type", "image/jpeg"}};
        return a;
      });
      fake.on("GET", "/files/" + name + ".mp4",
              [this, name](const FakeRequest& r) { return FakeAnswer::file(r, clips.at(name), "video/mp4"); });
    }
    // Six different clips for every search, so no line is left without unused footage.
    fake.on("GET", "/v1/videos/search", [this](const FakeRequest&) {
      base::Json videos = base::Json::array();
      for (int id = 1; id <= 6; ++id) videos.push_back(video(id, id % 2 ? "red" : "blue"));
      return FakeAnswer::json(200, base::Json{{"videos", videos}}.dump());
    });
    fake.on("GET", "/v1/search", [](const FakeRequest&) { return FakeAnswer::json(200, R"({"photos": []})"); });

    project = core::project::Project::create(projects_root / "Cars", "Cars", "durvex");
    approve(SCRIPT_TEXT);
  }

  // The provider stack: ElevenLabs' voice, Deepgram's captions, Pexels' footage and no language model.
  void use_services() {
    core::stack::update([](base::Json& d) {
      base::Json& prof = d["profiles"][d["active"].get<std::string>()];
      prof["voiceover"] = {{"id", "elevenlabs"}, {"config", {{"voice_id", VOICE}, {"model", "eleven_v4"}}}};
      prof["transcription"] = {{"id", "deepgram"}, {"config", {{"model", "nova-3"}, {"language", "auto"}}}};
      prof["stock_footage"] = base::Json::array({base::Json{{"id", "pexels"}, {"enabled", true}}});
      prof.erase("llm");
    });
  }

  // Saves `text` as the project's script, approved for building.
  void approve(const std::string& text) {
    script::Script sc = script::parse(text);
    sc.title = "Cars and colours";
    sc.locked = true;
    service::save_script(project, sc);
  }
  script::Script script() const { return *service::load_script(project); }

  base::Json video(int id, const std::string& colour) const {
    return {{"id", id},
            {"url", "https://www.pexels.com/video/" + colour + "-" + std::to_string(id) + "/"},
            {"duration", 12},
            {"width", 320},
            {"height", 180},
            {"user", {{"name", "Jo"}, {"url", "https://www.pexels.com/@jo"}}},
            {"image", fake.url() + "/img/" + colour + ".jpg"},
            {"video_files", base::Json::array({base::Json{{"link", fake.url() + "/files/" + colour + ".mp4"},
                                                          {"file_type", "video/mp4"}, {"width", 320}, {"height", 180}}})}};
  }

  // Deepgram's answer: the script's words, half a second each from the premix's start.
  static std::string heard() {
    base::Json words = base::Json::array();
    const std::vector<std::string> said = {"a", "red", "car", "waits", "at", "the", "light", "then", "a", "green",
                                           "field", "opens", "up", "at", "last", "the", "blue", "sea"};
    double t = 0.02;
    for (const std::string& w : said) {
      words.push_back({{"word", w}, {"start", t}, {"end", t + 0.15}, {"confidence", 0.9}, {"punctuated_word", w}});
      t += 0.19;
    }
    return base::Json{{"metadata", {{"request_id", "r-1"}, {"duration", 4.0}, {"channels", 1}}},
                      {"results", {{"channels", {{{"detected_language", "en"},
                                                  {"alternatives", {{{"transcript", "a red car"}, {"words", words}}}}}}}}}}
        .dump();
  }

  std::size_t voice_calls() const { return sent(SPEAK).size(); }
  std::size_t searches() const { return sent("/v1/videos/search").size(); }
  // Every request the fake has seen.
  std::size_t requests() const { return fake.requests().size(); }

  std::map<std::string, std::string> clips;
  std::filesystem::path projects_root = dir / "projects";
  testing::ScopedEnv projects_env{"PRAMBLE_PROJECTS", projects_root.string()};
  testing::ScopedEnv any_env{"PRAMBLE_ALLOW_ANY_PROJECT", std::nullopt};
  core::project::Project project{projects_root / "unused"};
};

}  // namespace kestrio::durvex::build::test
