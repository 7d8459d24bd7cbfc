// The local adapter: model choice, the whisper-cli command line, running it, and whole
// transcriptions with the real built whisper-cli and with recorded whisper output.
#include "providers/transcription/whisper_cpp.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/hashing.hpp"
#include "base/threads.hpp"
#include "core/media_tools.hpp"
#include "core/models.hpp"
#include "engine/providers/transcription/sound.hpp"
#include "providers/net/errors.hpp"
#include "render/provider_media.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_models.hpp"

namespace kestrio::providers::transcription::whisper_cpp {
namespace {

namespace fs = std::filesystem;
namespace models = core::models;
using testing::FakeAnswer;
using testing::FakeHttp;
using testing::ScopedEnv;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

Json J(const char* text) { return Json::parse(text); }

TEST(WhisperCppCommand, BuildsWhisperCliArgumentsInOrder) {
  Command c{"/t/whisper-cli", "/m/model.bin", "/tmp/x/in.wav", "/tmp/x/out", "de", "large.v3.turbo", "", 8, false};
  const std::vector<std::string> base{"/t/whisper-cli", "-m", "/m/model.bin", "-f", "/tmp/x/in.wav", "-ojf", "-of",
                                      "/tmp/x/out", "-np", "-pp", "-l", "de", "-t", "8", "-dtw", "large.v3.turbo",
                                      "-nfa"};
  EXPECT_EQ(command_line(c), base);
  c.prompt = "Kestrio, Ottoline";
  c.timing_only = true;
  auto full = base;
  for (const char* a : {"--prompt", "Kestrio, Ottoline", "-bs", "1", "-bo", "1", "-nf"}) full.push_back(a);
  EXPECT_EQ(command_line(c), full);

  for (auto [cpus, threads] : std::vector<std::pair<unsigned, int>>{{12, 8}, {2, 2}, {1, 1}, {0, 4}}) {
    EXPECT_EQ(thread_count(cpus), threads) << cpus;
  }
}

TEST(WhisperCppDownloadLog, OneLineFirstThenOnePerNewTens) {
  std::vector<std::string> lines;
  auto have = detail::download_log([&](const std::string& l) { lines.push_back(l); }, detail::tool_line);
  for (std::int64_t got : {0, 1000000, 3400000, 3500000, 3600000, 10500000, 35000000}) have(got, 35000000);
  EXPECT_EQ(lines, (std::vector<std::string>{"Downloading the captions tool, first time only: 0% of 35 MB",
                                             "Downloading the captions tool, first time only: 10% of 35 MB",
                                             "Downloading the captions tool, first time only: 30% of 35 MB",
                                             "Downloading the captions tool, first time only: 100% of 35 MB"}));
  EXPECT_EQ(detail::model_line(40, 574041195), "Downloading the speech-to-text tool, first time only: 40% of 0.6 GB");
  EXPECT_EQ(detail::model_line(0, 1624555275), "Downloading the speech-to-text tool, first time only: 0% of 1.6 GB");
  detail::download_log({}, detail::model_line)(5, 0);  // no log to write to: nothing happens
}

class WhisperCppListen : public ::testing::Test {
 protected:
  std::vector<std::string> tool(std::vector<std::string> actions) {
    actions.insert(actions.begin(), KESTRIO_FAKE_TOOL);
    return actions;
  }
};

TEST_F(WhisperCppListen, PassesProgressAndKeepsOtherLinesForTheFailure) {
  std::vector<double> seen;
  const auto progress = [&](double f) { seen.push_back(f); };
  listen(tool({"err=whisper_print_progress_callback: progress =  45%\\n", "err=progress=150%\\n"}), nullptr, progress, 60);
  EXPECT_EQ(seen, (std::vector<double>{0.45, 1.0}));

  std::string lines;
  for (int i = 0; i < 30; ++i) lines += "line " + std::to_string(i) + " " + std::string(40, 'x') + "\\n";
  try {
    listen(tool({"err=" + lines, "err=progress = 50%\\n", "exit=3"}), nullptr, progress, 60);
    FAIL();
  } catch (const net::ProviderError& e) {
    const std::string m = e.sentence();
    EXPECT_EQ(m.rfind("Whisper failed: ", 0), 0u) << m;
    EXPECT_LE(m.size(), std::string("Whisper failed: ").size() + 800);
    EXPECT_NE(m.find("line 29 xxx"), std::string::npos);
    EXPECT_EQ(m.find("line 9 "), std::string::npos);  // older than the last 20 lines
    EXPECT_EQ(m.find("progress"), std::string::npos);
  }
}

TEST_F(WhisperCppListen, CancelKillsTheProgramAndTimeOutEndsIt) {
  base::CancelToken cancel;
  auto stopper = base::start_thread("test-cancel", [cancel]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cancel.cancel();
  });
  const auto start = Clock::now();
  EXPECT_THROW(listen(tool({"sleep=30000"}), &cancel, {}, 60), base::Cancelled);
  stopper.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // A cancel that comes as the program ends still counts.
  EXPECT_THROW(listen(tool({"exit=0"}), &cancel, {}, 60), base::Cancelled);

  try {
    listen(tool({"sleep=30000"}), nullptr, {}, 0.2);
    FAIL();
  } catch (const net::ProviderError& e) {
    EXPECT_EQ(e.sentence(), "Speech-to-text took longer than 1 minute and was stopped. Try a smaller model in Settings.");
  }
}

// A data folder with the speech models' registry rows pointing at a fake file host, and files
// placed as installed where a test says so.
class WhisperCppModels : public ::testing::Test {
 protected:
  void SetUp() override {
    models::detail::set_sleep([](double) {});
    std::vector<models::Model> rows;
    for (const char* id : {"whisper-large-v3-turbo", "whisper-large-v3-turbo-q5", "whisper-small-en"}) {
      rows.push_back({id, std::string(id) + ".bin", host.url() + "/" + id, 4, "", std::string("Speech ") + id, "whisper"});
    }
    models::detail::replace_records(rows);
  }
  void TearDown() override {
    models::detail::replace_records({});
    models::detail::set_sleep({});
  }
  void install(const std::string& id) {
    base::write_atomic(models::path(id), "abcd");
    base::write_atomic(models::verified_marker(models::path(id)), "x");
  }

  TempDir data;
  ScopedEnv data_env{"PRAMBLE_DATA", data.path().string()};
  ScopedEnv small{"PRAMBLE_SMALL_MACHINE", "1"};
  testing::TrustTestCa trust;
  FakeHttp host{FakeHttp::Scheme::https};
};

TEST_F(WhisperCppModels, PickModelPrefersADownloadedTurboModel) {
  EXPECT_EQ(pick_model(Json::object()), "whisper-large-v3-turbo-q5");  // nothing here: the small machine's
  {
    ScopedEnv large{"PRAMBLE_SMALL_MACHINE", "0"};
    EXPECT_EQ(pick_model(Json::object()), "whisper-large-v3-turbo");
  }
  install("whisper-large-v3-turbo");
  EXPECT_EQ(pick_model(Json::object()), "whisper-large-v3-turbo");  // whatever the machine's size
  EXPECT_EQ(pick_model(J(R"({"model": "whisper-large-v3-turbo-q5"})")), "whisper-large-v3-turbo");
  EXPECT_EQ(pick_model(J(R"({"model": "whisper-small-en"})")), "whisper-small-en");
  EXPECT_EQ(pick_model(J(R"({"model": "tiny"})")), "tiny");
}

TEST_F(WhisperCppModels, UnknownModelIsRefusedBeforeAnyDownload) {
  WhisperCpp w;
  try {
    w.run(J(R"({"audio": "/nowhere.wav"})"), J(R"({"model": "tiny"})"), {});
    FAIL();
  } catch (const net::ProviderError& e) {
    EXPECT_EQ(e.sentence(), "Unknown Whisper model tiny");
  }
  EXPECT_TRUE(host.requests().empty());
}

TEST_F(WhisperCppModels, ModelDownloadIsLoggedInTensAndCancelEndsIt) {
  const std::string body(1000, 'm');
  models::detail::replace_records({{"whisper-small-en", "ggml-small.en.bin", host.url() + "/small", 1000,
                                    base::sha256_hex(body), "Whisper small", "whisper"}});
  host.on("GET", "/small", FakeAnswer{200, {}, body, {}, false});
  std::vector<std::string> lines;
  const auto p = WhisperCpp::model("whisper-small-en", nullptr, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(testing::read_file(p), body);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Downloading the speech-to-text tool, first time only: 100% of 0.0 GB");

  base::CancelToken cancel;
  cancel.cancel();
  fs::remove(p);
  EXPECT_THROW(WhisperCpp::model("whisper-small-en", &cancel, {}), base::Cancelled);
}

// Whole transcriptions: the real FFmpeg conversion, temporary files in a folder of the test's own.
class WhisperCppRun : public WhisperCppModels {
 protected:
  // The stand-in model is made once per program in the system's temporary folder; made here, it
  // stays out of the folder these tests watch.
  static void SetUpTestSuite() { testing::stand_in_whisper_model(); }
  void SetUp() override {
    WhisperCppModels::SetUp();
    render::install_provider_media();
    core::media_tools::reset_caches();
  }
  void TearDown() override {
    core::media_tools::reset_caches();
    WhisperCppModels::TearDown();
  }
  // whisper-cli's temporary folders are gone.
  void expect_no_leftovers() {
    for (const auto& e : fs::directory_iterator(tmp.path())) ADD_FAILURE() << "left behind: " << e.path();
  }
  // A stand-in whisper-cli that records its arguments and writes `recorded` as its JSON output.
  void fake_whisper(const std::string& recorded, const std::string& extra = "") {
    dir.write("recorded.json", recorded);
    const auto script = dir.write("whisper-cli",
                                  "#!/bin/sh\n"
                                  "printf '%s\\n' \"$@\" > '" + (dir / "args.txt").string() + "'\n" + extra +
                                  "prev=''\nfor a in \"$@\"; do [ \"$prev\" = -of ] && out=\"$a\"; prev=\"$a\"; done\n"
                                  "cp '" + (dir / "recorded.json").string() + "' \"$out.json\"\n");
    fs::permissions(script, fs::perms::owner_all);
    cli.emplace("PRAMBLE_WHISPER_CLI", script.string());
  }

  TempDir dir;
  TempDir tmp;
  ScopedEnv tmp_env{"TMPDIR", tmp.path().string()};
  std::optional<ScopedEnv> cli;
};

// Recorded whisper-cli output for a recording with sound from 0.6 to 1.1 s and from 1.4 to 1.9 s:
// the token offsets start early and the DTW times late, as whisper's do.
constexpr const char* kRecorded = R"({
  "systeminfo": "AVX = 1 | AVX2 = 1", "model": {"type": "large v3"}, "params": {"language": "auto"},
  "result": {"language": "en"},
  "transcription": [
    {"timestamps": {"from": "00:00:00,000", "to": "00:00:02,000"}, "offsets": {"from": 0, "to": 2000},
     "text": " Hello, world.",
     "tokens": [
       {"text": "[_BEG_]", "timestamps": {"from": "00:00:00,000", "to": "00:00:00,000"}, "offsets": {"from": 0, "to": 0}, "id": 50365, "p": 0.99, "t_dtw": -1},
       {"text": " Hello", "timestamps": {"from": "00:00:00,500", "to": "00:00:00,900"}, "offsets": {"from": 500, "to": 900}, "id": 2425, "p": 0.93, "t_dtw": 75},
       {"text": ",", "timestamps": {"from": "00:00:00,900", "to": "00:00:00,950"}, "offsets": {"from": 900, "to": 950}, "id": 11, "p": 0.71, "t_dtw": 95},
       {"text": " wor", "timestamps": {"from": "00:00:01,250", "to": "00:00:01,500"}, "offsets": {"from": 1250, "to": 1500}, "id": 1002, "p": 0.88, "t_dtw": 160},
       {"text": "ld", "timestamps": {"from": "00:00:01,500", "to": "00:00:01,800"}, "offsets": {"from": 1500, "to": 1800}, "id": 1003, "p": 0.95, "t_dtw": 172},
       {"text": ".", "timestamps": {"from": "00:00:01,800", "to": "00:00:01,850"}, "offsets": {"from": 1800, "to": 1850}, "id": 13, "p": 0.97, "t_dtw": 180},
       {"text": "[_TT_100]", "timestamps": {"from": "00:00:02,000", "to": "00:00:02,000"}, "offsets": {"from": 2000, "to": 2000}, "id": 50465, "p": 0.5, "t_dtw": -1}
     ]}
  ]
})";

TEST_F(WhisperCppRun, RecordedOutputBecomesWordsSnappedToTheSound) {
  install("whisper-large-v3-turbo-q5");
  fake_whisper(kRecorded);
  const auto wav = dir / "take.wav";
  testing::write_sound(wav, 48000, 16000, 1, {{0.6, 0.5}, {1.4, 0.5}});
  WhisperCpp w;
  RunContext ctx;
  const Json r = w.run(Json{{"audio", wav.string()}, {"prompt", "Hello"}, {"timing_only", true}}, Json::object(), ctx);
  EXPECT_EQ(r["language"], "en");
  EXPECT_EQ(r["text"], "Hello, world.");
  ASSERT_EQ(r["words"].size(), 2u);
  EXPECT_EQ(r["words"][0]["w"], "Hello,");
  EXPECT_NEAR(r["words"][0]["s"].get<double>(), 0.6, 0.011);
  EXPECT_NEAR(r["words"][0]["e"].get<double>(), 1.1, 0.011);
  EXPECT_EQ(r["words"][0]["p"], 0.71);
  EXPECT_EQ(r["words"][1]["w"], "world.");
  EXPECT_EQ(r["words"][1]["p"], 0.88);
  const auto args = testing::read_file(dir / "args.txt");
  EXPECT_NE(args.find("-l\nauto\n"), std::string::npos);
  EXPECT_NE(args.find("-dtw\nlarge.v3.turbo\n-nfa\n--prompt\nHello\n-bs\n1\n-bo\n1\n-nf\n"), std::string::npos) << args;
  expect_no_leftovers();
}

TEST_F(WhisperCppRun, BadOrMissingOutputIsAProviderError) {
  install("whisper-large-v3-turbo-q5");
  const auto wav = dir / "take.wav";
  testing::write_sound(wav, 16000);
  struct Case {
    const char* name;
    std::string recorded, extra, message;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"transcription\": [", "", "Whisper wrote a transcript Kestrio can't read. Try again."},
      {"token without offsets", R"({"transcription": [{"tokens": [{"text": " Hi"}]}]})", "",
       "Whisper wrote a transcript Kestrio can't read. Try again."},
      {"no output file", "{}", "exit 0\n", "Whisper finished without writing its transcript. Try again."},
      {"program fails", "{}", "echo 'error: failed to load model' >&2\nexit 2\n", "Whisper failed: error: failed to load model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_whisper(c.recorded, c.extra);
    core::media_tools::reset_caches();
    try {
      WhisperCpp().run(Json{{"audio", wav.string()}}, Json::object(), {});
      FAIL();
    } catch (const net::ProviderError& e) {
      EXPECT_EQ(e.sentence(), c.message);
    }
    expect_no_leftovers();
  }
  // No transcription list at all: an empty, well-formed result in the asked language.
  fake_whisper(R"({"result": {}})");
  core::media_tools::reset_caches();
  EXPECT_EQ(WhisperCpp().run(Json{{"audio", wav.string()}, {"language", "de"}}, Json::object(), {}),
            J(R"({"language": "de", "text": "", "words": []})"));
}

TEST_F(WhisperCppRun, OnlyAnExistingFileIsTranscribed) {
  install("whisper-large-v3-turbo-q5");
  fake_whisper(kRecorded);
  for (const std::string& audio :
       std::vector<std::string>{"concat:a.wav|b.wav", "-i", (dir / "gone.wav").string(), dir.path().string()}) {
    try {
      WhisperCpp().run(Json{{"audio", audio}}, Json::object(), {});
      FAIL() << audio;
    } catch (const net::ProviderError& e) {
      EXPECT_EQ(e.sentence().rfind("Audio file not found: ", 0), 0u) << e.sentence();
    }
  }
  EXPECT_FALSE(fs::exists(dir / "args.txt"));
}

TEST_F(WhisperCppRun, CancelWhileWhisperRunsLeavesNothingBehind) {
  install("whisper-large-v3-turbo-q5");
  fake_whisper(kRecorded, "sleep 30\n");
  const auto wav = dir / "take.wav";
  testing::write_sound(wav, 16000);
  base::CancelToken cancel;
  auto stopper = base::start_thread("test-cancel", [cancel]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancel.cancel();
  });
  RunContext ctx;
  ctx.cancel = &cancel;
  const auto start = Clock::now();
  EXPECT_THROW(WhisperCpp().run(Json{{"audio", wav.string()}}, Json::object(), ctx), base::Cancelled);
  stopper.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  expect_no_leftovers();
}

TEST_F(WhisperCppRun, TestSaysWhatIsMissing) {
  {
    TempDir empty;
    ScopedEnv path{"PATH", empty.path().string()};
    ScopedEnv bin{"PRAMBLE_BIN", empty.path().string()};
    ScopedEnv none{"PRAMBLE_WHISPER_CLI", std::nullopt};
    core::media_tools::reset_caches();
    const TestResult t = WhisperCpp().test(Json::object());
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.message, "whisper-cli is not installed.");
  }
  fake_whisper(kRecorded);
  core::media_tools::reset_caches();
  TestResult t = WhisperCpp().test(Json::object());
  EXPECT_FALSE(t.ok);
  EXPECT_TRUE(t.pending);
  EXPECT_EQ(t.message, "Downloads when needed (or click Download now).");
  install("whisper-large-v3-turbo-q5");
  t = WhisperCpp().test(Json::object());
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.message, "Speech-to-text is ready.");
}

// The stand-in model fetched on first use from a fake model host by two transcriptions at once:
// they share the one download.
TEST_F(WhisperCppRun, TwoRunsShareTheFirstUseModelDownload) {
  const std::string model(200000, 'w');
  models::detail::replace_records({{"whisper-large-v3-turbo-q5", "ggml-large-v3-turbo-q5_0.bin", host.url() + "/q5.bin",
                                    static_cast<std::int64_t>(model.size()), base::sha256_hex(model),
                                    "Whisper large-v3 turbo, compressed", "whisper"},
                                   {"whisper-large-v3-turbo", "ggml-large-v3-turbo.bin", host.url() + "/full.bin", 1, "",
                                    "Whisper large-v3 turbo", "whisper"}});
  host.on("GET", "/q5.bin", FakeAnswer{200, {}, model, std::chrono::milliseconds(300), false});
  fake_whisper(kRecorded);
  const auto wav = dir / "take.wav";
  testing::write_sound(wav, 16000);

  std::vector<Json> results(2);
  std::vector<std::vector<std::string>> logs(2);
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < 2; ++i) {
    runs.push_back(base::start_thread("test-run-" + std::to_string(i), [&, i] {
      RunContext ctx;
      ctx.log = [&, i](const std::string& l) { logs[i].push_back(l); };
      results[i] = WhisperCpp().run(Json{{"audio", wav.string()}}, Json::object(), ctx);
    }));
  }
  for (auto& t : runs) t.join();
  EXPECT_EQ(host.requests("GET", "/q5.bin").size(), 1u);
  EXPECT_EQ(logs[0].size() + logs[1].size() > 0, true);
  for (const auto& l : logs[0]) EXPECT_EQ(l.rfind("Downloading the speech-to-text tool, first time only: ", 0), 0u) << l;
  EXPECT_EQ(results[0]["words"].size(), 2u);
  EXPECT_EQ(results[0], results[1]);
  expect_no_leftovers();
}

// The built whisper-cli with the stand-in model on a generated 3 s recording (stereo, 44.1 kHz,
// so the conversion does real work): a well-formed result without words.
TEST_F(WhisperCppRun, RealWhisperCliOnAGeneratedRecording) {
  const std::string model = testing::read_file(testing::stand_in_whisper_model());
  models::detail::replace_records({{"whisper-large-v3-turbo-q5", "ggml-large-v3-turbo-q5_0.bin", host.url() + "/q5.bin",
                                    static_cast<std::int64_t>(model.size()), base::sha256_hex(model),
                                    "Whisper large-v3 turbo, compressed", "whisper"},
                                   {"whisper-large-v3-turbo", "ggml-large-v3-turbo.bin", host.url() + "/full.bin", 1, "",
                                    "Whisper large-v3 turbo", "whisper"}});
  host.on("GET", "/q5.bin", FakeAnswer{200, {}, model, {}, false});
  cli.emplace("PRAMBLE_WHISPER_CLI", testing::built_whisper_cli().string());
  const auto wav = dir / "three.wav";
  testing::write_sound(wav, 3 * 44100, 44100, 2, {{0.5, 2.0}});

  // Two processors for this thread and so for whisper-cli: a busy test machine then can't stall its
  // spinning worker threads.
  cpu_set_t all, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  CPU_ZERO(&two);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++n;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
  struct Restore {
    cpu_set_t mask;
    ~Restore() { sched_setaffinity(0, sizeof(mask), &mask); }
  } restore{all};

  std::vector<double> progress;
  RunContext ctx;
  ctx.on_progress = [&](double f) { progress.push_back(f); };
  const Json r = WhisperCpp().run(Json{{"audio", wav.string()}, {"language", "auto"}}, Json::object(), ctx);
  EXPECT_EQ(r, J(R"({"language": "en", "text": "", "words": []})"));
  for (double f : progress) EXPECT_TRUE(f >= 0 && f <= 1) << f;
  expect_no_leftovers();
}

}  // namespace
}  // namespace kestrio::providers::transcription::whisper_cpp
