// The music slot: the track finder and seeded picker, the customer's folder, the built-in library
// and ElevenLabs Music against a fake service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "base/hashing.hpp"
#include "base/random.hpp"
#include "support/voice_fixture.hpp"
#include "providers/music/bundled.hpp"
#include "providers/music/common.hpp"

namespace kestrio::providers::music {
namespace {

using kestrio::testing::refusal;

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::TempDir;

std::vector<std::string> names(const std::vector<fs::path>& files, const fs::path& root) {
  std::vector<std::string> out;
  for (const fs::path& f : files) out.push_back(f.lexically_relative(root).string());
  return out;
}

TEST(MusicPick, SeededChoiceRepeatsTheReferenceDraws) {
  // The seeded Mersenne Twister (seeding by array) and its rejection draw on bit_length(n) bits.
  const struct {
    long long seed;
    std::uint64_t pool;
    std::uint64_t index;
  } cases[] = {{0, 3, 1}, {7, 4, 2}, {42, 10, 1}, {5, 6, 4}, {0, 2, 1}, {-7, 4, 2}};
  for (const auto& c : cases) EXPECT_EQ(base::SeededRandom(c.seed).randbelow(c.pool), c.index) << c.seed;

  std::vector<fs::path> files;
  for (int i = 0; i < 10; ++i) files.push_back("/m/track" + std::to_string(i) + ".mp3");
  EXPECT_EQ(pick(files, {}, 42), files[1]);
  EXPECT_EQ(pick({files.begin(), files.begin() + 3}, {}, 0), files[1]);
  EXPECT_EQ(pick({files.begin(), files.begin() + 1}, {"calm"}, 999), files[0]);
  EXPECT_EQ(pick({}, {"calm"}, 1), std::nullopt);
}

TEST(MusicPick, MoodWordsScoreNamesAndFolders) {
  const std::vector<fs::path> files = {"/x/Calm/Piano/Rainfall.mp3", "/x/Piano/Storm.mp3", "/x/Drums/Training.mp3",
                                       "/x/y/Other.wav"};
  EXPECT_EQ(pick(files, {"Rain", "rain", "of", "calm"}, 3), files[0]) << "calm and rain score 2";
  // "rain" also scores in Training.mp3: a pool of two, seed 0 gives the second.
  EXPECT_EQ(pick(files, {"rain"}, 0), files[2]);
  EXPECT_EQ(pick(files, {"wav"}, 123), files[3]);
  EXPECT_EQ(pick(files, {"zz", "ab"}, 42), pick(files, {}, 42)) << "short words are dropped";
}

TEST(MusicFiles, FindsRegularAudioFilesInComponentOrder) {
  TempDir dir;
  const fs::path m = dir / "m";
  for (const char* f : {"B.mp3", "a/y.mp3", "a-b/x.mp3", "a.mp3", ".cache/Rain.MP3", "._Rain.mp3", "Song.tar.mp3",
                        "Song.mp4", "notes.txt", "deep/1/2/3/4/5/6/7/8/9/far.mp3"}) {
    dir.write(fs::relative(m / f, dir.path()).string(), "x");
  }
  fs::create_directories(m / "Drums.wav");
  fs::create_symlink(m / "missing.mp3", m / "Beat.mp3");
  fs::create_symlink(m / "a.mp3", m / "Link.mp3");
  TempDir outside;
  outside.write("hidden.mp3", "x");
  fs::create_directory_symlink(outside.path(), m / "linked");

  EXPECT_EQ(names(audio_files(m.string()), m),
            (std::vector<std::string>{".cache/Rain.MP3", "B.mp3", "Link.mp3", "Song.tar.mp3", "a/y.mp3", "a-b/x.mp3",
                                      "a.mp3"}));
  EXPECT_TRUE(audio_files((m / "B.mp3").string()).empty());
  EXPECT_TRUE(audio_files((dir / "nowhere").string()).empty());
  EXPECT_TRUE(audio_files("").empty());
  testing::ScopedEnv home("HOME", dir.path().string());
  EXPECT_EQ(audio_files("~/m").size(), 7u);
}

class MusicProviders : public testing::VoiceFixture {
 protected:
  void TearDown() override {
    detail::set_library({});
    VoiceFixture::TearDown();
  }
};

TEST_F(MusicProviders, CustomersFolder) {
  TempDir tracks;
  testing::make_test_audio(tracks / "calm piano.mp3", 0.3, 44100, 1);
  const auto p = get("my_music");
  EXPECT_EQ(p->test({{"folder", tracks.path().string()}}).message, "1 track found.");
  fs::create_directories(tracks / "Upbeat");
  testing::make_test_audio(tracks / "Upbeat" / "drive.wav", 0.3, 44100, 1);
  tracks.write("cover.jpg", "x");
  EXPECT_EQ(p->test({{"folder", tracks.path().string()}}).message, "2 tracks found.");
  EXPECT_EQ(p->test({{"folder", "  "}}).message, "Choose a music folder.");
  const TestResult spaced = p->test({{"folder", tracks.path().string() + " "}});
  EXPECT_FALSE(spaced.ok);
  EXPECT_EQ(spaced.message, "No audio files in that folder.");

  const Json request = {{"prompt", "x"}, {"mood", {"calm", "evening"}}, {"seconds", 60}, {"seed", 9}, {"dest_dir", "/nowhere"}};
  const Json track = p->run(request, {{"folder", tracks.path().string() + " "}}, {});
  const Json want = {{"path", (tracks / "calm piano.mp3").string()},
                     {"title", "calm piano"},
                     {"source", "my_music"},
                     {"license", "user-supplied"},
                     {"attribution", ""},
                     {"page_url", ""},
                     {"note", "Your own tracks. Claims are possible if a track is registered with YouTube Content ID."}};
  EXPECT_EQ(track, want);
  EXPECT_EQ(p->run({{"seed", nullptr}}, {{"folder", tracks.path().string()}}, {}),
            p->run(Json::object(), {{"folder", tracks.path().string()}}, {}));
  EXPECT_EQ(refusal([&] { p->run(request, {{"folder", " "}}, {}); }), "Music folder is missing.");
  EXPECT_EQ(refusal([&] { p->run(request, {{"folder", (tracks / "nope").string()}}, {}); }),
            "Your music folder has no audio files.");
}

TEST_F(MusicProviders, BuiltInLibrary) {
  TempDir library;
  detail::set_library(library.path());
  const auto p = get("bundled_music");
  EXPECT_FALSE(p->offered());
  EXPECT_EQ(p->test(Json::object()).message, "The built-in library has no tracks yet.");
  EXPECT_EQ(refusal([&] { p->run(Json::object(), Json::object(), {}); }), "The built-in music library has no tracks yet.");

  testing::make_test_audio(library / "Rain.mp3", 0.3, 44100, 1);
  EXPECT_TRUE(p->offered());
  const TestResult one = p->test(Json::object());
  EXPECT_TRUE(one.ok);
  EXPECT_EQ(one.message, "1 built-in tracks.");
  library.write("Rain.mp3.json", R"({"title": "Wrong file"})");
  Json t = p->run({{"mood", {"rain"}}, {"seed", 3}}, Json::object(), {});
  EXPECT_EQ(t, (Json{{"path", (library / "Rain.mp3").string()},
                     {"title", "Rain"},
                     {"source", "bundled_music"},
                     {"license", "bundled"},
                     {"attribution", ""},
                     {"page_url", ""},
                     {"note", "Tracks Kestrio has the rights to share; not in Content ID."}}));

  library.write("Rain.json", R"({"title": "", "license": null, "credit": "Ann Smith", "source": null, "bpm": 90})");
  t = p->run(Json::object(), Json::object(), {});
  EXPECT_EQ(t["title"], "Rain");
  EXPECT_EQ(t["license"], "bundled");
  EXPECT_EQ(t["attribution"], "Ann Smith");
  EXPECT_EQ(t["page_url"], "");
  library.write("Rain.json", R"({"title": "Soft Rain", "license": "cc0", "source": "https://example.org/rain"})");
  t = p->run(Json::object(), Json::object(), {});
  EXPECT_EQ(t["title"], "Soft Rain");
  EXPECT_EQ(t["license"], "cc0");
  EXPECT_EQ(t["page_url"], "https://example.org/rain");

  fs::create_directories(library / "Night");
  testing::make_test_audio(library / "Night" / "Night.Drive.wav", 0.3, 44100, 1);
  library.write("Night/Night.Drive.json", "[1, 2]");
  EXPECT_EQ(refusal([&] { p->run({{"mood", {"night"}}}, Json::object(), {}); }),
            "The details of the built-in track Night.Drive.wav can't be read.");
  library.write("Night/Night.Drive.json", "\xFF\xFE not json");
  EXPECT_EQ(refusal([&] { p->run({{"mood", {"night"}}, {"prompt", "ignored"}}, Json::object(), {}); }),
            "The details of the built-in track Night.Drive.wav can't be read.");
}

TEST_F(MusicProviders, ElevenLabsMusicMakesEachTrackOnce) {
  const std::string mp3 = tone_mp3(2.0);
  answer("POST", "/v1/music", audio(mp3, "audio/mpeg"));
  TempDir project;
  const fs::path dest = project / "media" / "music";
  const auto p = get("elevenlabs_music");
  core::keystore::put("elevenlabs", "api_key", " voice-key ");
  const Json request = {{"prompt", ""}, {"mood", Json::array()}, {"seconds", 45.5}, {"seed", 1}, {"dest_dir", dest.string()}};
  const Json config = {{"model", "music_v2_5"}, {"max_seconds", 30}};
  const Json t = p->run(request, config, {});
  const std::string prompt = "Calm, unobtrusive instrumental background music";
  const std::string key = base::sha1_hex("music_v2_5|30000|" + prompt).substr(0, 12);
  EXPECT_EQ(t, (Json{{"path", (dest / ("elevenlabs_music_" + key + ".mp3")).string()},
                     {"title", prompt},
                     {"source", "elevenlabs_music"},
                     {"license", "ai-generated"},
                     {"attribution", "Music made with ElevenLabs"},
                     {"page_url", ""},
                     {"note", "Original AI music. ElevenLabs' terms allow commercial use on paid plans (YouTube: Creator "
                              "plan or higher). No Content ID guarantee is given."}}));
  EXPECT_EQ(testing::read_file(t["path"].get<std::string>()), mp3);
  EXPECT_NEAR(probe_seconds(t["path"].get<std::string>()), 2.0, 0.1);
  const auto sent = fake_.requests("POST", "/v1/music");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "output_format=mp3_44100_192");
  EXPECT_EQ(sent[0].headers.value("xi-api-key"), "voice-key") << "the voice provider's saved key";
  EXPECT_EQ(Json::parse(sent[0].body),
            (Json{{"prompt", prompt}, {"music_length_ms", 30000}, {"model_id", "music_v2_5"}, {"force_instrumental", true}}));

  // The same model, length and prompt again: the file, no request, no key needed.
  core::keystore::use_memory_backend();
  EXPECT_EQ(p->run(request, config, {}), t);
  EXPECT_EQ(fake_.requests("POST", "/v1/music").size(), 1u);
  EXPECT_EQ(refusal([&] { p->run({{"seconds", 1.2}, {"dest_dir", dest.string()}}, config, {}); }),
            "ElevenLabs API key is missing.");

  // Its own key wins; lengths are held to 3 s .. the cap; a long prompt is the title's first 60.
  core::keystore::put("elevenlabs", "api_key", "voice-key");
  const std::string long_prompt(200, 'p');
  p->run({{"prompt", long_prompt}, {"seconds", 1.2}, {"dest_dir", dest.string()}}, {{"api_key", "own-key"}, {"max_seconds", ""}}, {});
  EXPECT_EQ(fake_.requests().back().headers.value("xi-api-key"), "own-key");
  const Json body = Json::parse(fake_.requests().back().body);
  EXPECT_EQ(body["music_length_ms"], 3000);
  EXPECT_EQ(body["prompt"], long_prompt);
  EXPECT_EQ(p->run({{"prompt", long_prompt}, {"seconds", 1.2}, {"dest_dir", dest.string()}}, Json::object(), {})["title"],
            std::string(60, 'p'));

  answer("POST", "/v1/music", audio(std::string(999, '\x01'), "audio/mpeg"));
  EXPECT_EQ(refusal([&] { p->run({{"seconds", 700}, {"dest_dir", dest.string()}}, {{"max_seconds", 900}}, {}); }),
            "ElevenLabs Music sent back an empty track.");
  EXPECT_EQ(Json::parse(fake_.requests().back().body)["music_length_ms"], 600000);
  answer("POST", "/v1/music", audio(std::string(1000, '\x01'), "audio/mpeg"));
  EXPECT_TRUE(fs::exists(p->run({{"seconds", 700}, {"dest_dir", dest.string()}}, {{"max_seconds", 900}}, {})["path"].get<std::string>()));

  for (const Json& where : {Json(nullptr), Json(""), Json("relative/music")}) {
    EXPECT_EQ(refusal([&] { p->run({{"dest_dir", where}}, config, {}); }), "No folder was given for the new music track.") << where;
  }
  for (const auto& e : fs::directory_iterator(dest)) EXPECT_EQ(e.path().extension(), ".mp3") << e.path();
  EXPECT_DOUBLE_EQ(p->estimate_cost(request, config), 0.0);
}

TEST_F(MusicProviders, ElevenLabsMusicKeyTest) {
  const auto p = get("elevenlabs_music");
  TestResult t = p->test(Json::object());
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.message, "ElevenLabs API key is missing.");
  EXPECT_TRUE(fake_.requests().empty());
  answer("GET", "/v1/user", FakeAnswer::json(200, R"({"subscription": {"tier": "creator"}})"));
  t = p->test({{"api_key", "k"}});
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.message, "Connected to ElevenLabs. Music needs a paid plan.");
  answer("GET", "/v1/user", FakeAnswer::json(401, R"({"detail": {"status": "invalid_api_key", "message": "Invalid API key"}})"));
  t = p->test({{"api_key", "k"}});
  EXPECT_EQ(t.message.rfind("ElevenLabs: the key was rejected (401).", 0), 0u) << t.message;
}

}  // namespace
}  // namespace kestrio::providers::music
