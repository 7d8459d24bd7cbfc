// The AssemblyAI adapter against a fake AssemblyAI (API version 2) over HTTPS.
#include "providers/transcription/assemblyai.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/threads.hpp"
#include "core/catalog.hpp"
#include "engine/providers/transcription/sound.hpp"
#include "providers/net/errors.hpp"
#include "render/provider_media.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace kestrio::providers::transcription {
namespace {

using testing::FakeAnswer;
using testing::FakeHttp;
using testing::FakeRequest;
using testing::ScopedEnv;
using testing::TempDir;

Json J(const std::string& text) { return Json::parse(text); }

constexpr const char* kKey = "4f1c2b9e8d7a6f5e4d3c2b1a0f9e8d7c";

// A completed transcript record as AssemblyAI sends it (trimmed to the fields that matter).
std::string completed(const std::string& id) {
  return R"({"id": ")" + id + R"(", "status": "completed", "language_code": "en", "text": "Hello, world.",
    "audio_duration": 2, "confidence": 0.93, "punctuate": true, "format_text": true,
    "words": [{"text": "world.", "start": 1400, "end": 1900, "confidence": 0.88, "speaker": null},
              {"text": "Hello,", "start": 600, "end": 1100, "confidence": 0.9712, "speaker": null}]})";
}

class AssemblyAITest : public ::testing::Test {
 protected:
  void SetUp() override {
    render::install_provider_media();
    catalog(R"("settings": {"poll_seconds": 0.01})");
    testing::write_sound(audio, 32000);
    // The service answers from the fixture's fields, so each case can set them afresh.
    fake.on("POST", "/v2/upload", [this](const FakeRequest&) { return FakeAnswer::json(upload_status, upload_answer); });
    fake.on("POST", "/v2/transcript", [this](const FakeRequest&) { return FakeAnswer::json(200, start_answer); });
    fake.on("GET", "/v2/transcript/tr_6f2c9a41", [this](const FakeRequest&) {
      const std::size_t i = std::min(next_poll++, polls.size() - 1);
      return FakeAnswer::json(200, polls[i]);
    });
    fake.on("DELETE", "/v2/transcript/tr_6f2c9a41",
            [](const FakeRequest&) { return FakeAnswer::json(200, R"({"id": "tr_6f2c9a41", "status": "completed"})"); });
    fake.on("GET", "/v2/transcript", [this](const FakeRequest&) { return FakeAnswer::json(200, list_answer); });
  }
  // The shipped catalog: the fake as both regions' endpoints, plus `extra` entry members.
  void catalog(const std::string& extra, const std::string& price = "") {
    std::string entry = R"({"endpoints": {"us": ")" + fake.url() + R"(/v2/", "eu": ")" + fake.url() + R"(/eu/v2"}})";
    if (!extra.empty()) entry.insert(entry.size() - 1, ", " + extra);
    if (!price.empty()) entry.insert(entry.size() - 1, ", " + price);
    base::write_atomic(shipped, R"({"schema": 1, "providers": {"assemblyai": )" + entry + "}}");
    core::catalog::load(true);
  }
  // The service's answers: the start answer (queued), then `polls` in turn (the last one repeats).
  void script(std::vector<std::string> answers, const std::string& start = R"({"id": "tr_6f2c9a41", "status": "queued"})") {
    start_answer = start;
    polls = answers.empty() ? std::vector<std::string>{"{}"} : std::move(answers);
    next_poll = 0;
  }
  Json config(const std::string& more = "") const {
    return J(std::string(R"({"api_key": " )") + kKey + R"( ", "model": "universal-3-5-pro", "language": "auto", "region": "US")" +
             more + "}");
  }
  Json request() const { return Json{{"audio", audio.string()}}; }
  std::size_t deletes() const { return fake.requests("DELETE", "/v2/transcript/tr_6f2c9a41").size(); }

  testing::TrustTestCa trust;
  FakeHttp fake{FakeHttp::Scheme::https};
  TempDir dir;
  ScopedEnv data{"PRAMBLE_DATA", (dir / "data").string()};
  std::filesystem::path shipped = dir / "catalog.json";
  ScopedEnv shipped_env{"PRAMBLE_CATALOG_FILE", shipped.string()};
  std::filesystem::path audio = dir / "narration.wav";
  int upload_status = 200;
  std::string upload_answer = R"({"upload_url": "https://cdn.assemblyai.com/upload/0c9a"})";
  std::string start_answer;
  std::vector<std::string> polls{"{}"};
  std::atomic<std::size_t> next_poll{0};
  std::string list_answer;
};

TEST_F(AssemblyAITest, UploadsPollsReturnsWordsAndDeletes) {
  script({R"({"id": "tr_6f2c9a41", "status": "processing"})", completed("tr_6f2c9a41")});
  AssemblyAI a;
  const Json r = a.run(request(), config(), {});
  EXPECT_EQ(r, J(R"({"language": "en", "text": "Hello, world.", "words": [
      {"w": "Hello,", "s": 0.6, "e": 1.1, "p": 0.971}, {"w": "world.", "s": 1.4, "e": 1.9, "p": 0.88}]})"));

  const auto uploads = fake.requests("POST", "/v2/upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].headers.value("Authorization"), kKey);
  EXPECT_EQ(uploads[0].headers.value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(uploads[0].body, testing::read_file(audio));  // a short 16 kHz mono WAV goes as it is
  const auto starts = fake.requests("POST", "/v2/transcript");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(J(starts[0].body), J(R"({"audio_url": "https://cdn.assemblyai.com/upload/0c9a", "punctuate": true,
      "format_text": true, "speech_models": ["universal-3-5-pro", "universal-2"], "language_detection": true})"));
  EXPECT_EQ(fake.requests("GET", "/v2/transcript/tr_6f2c9a41").size(), 2u);
  EXPECT_EQ(deletes(), 1u);
  EXPECT_EQ(fake.requests("DELETE", "/v2/transcript/tr_6f2c9a41")[0].headers.value("Authorization"), kKey);
}

TEST_F(AssemblyAITest, ACompletedStartAnswerNeedsNoPoll) {
  script({}, completed("tr_6f2c9a41"));
  EXPECT_EQ(AssemblyAI().run(request(), config(), {})["words"].size(), 2u);
  EXPECT_TRUE(fake.requests("GET", "/v2/transcript/tr_6f2c9a41").empty());
  EXPECT_EQ(deletes(), 1u);
}

TEST_F(AssemblyAITest, RefusedKeyIsAnAuthErrorWithoutTheKey) {
  upload_status = 401;
  upload_answer = R"({"error": "Authentication error, API token missing/invalid"})";
  try {
    AssemblyAI().run(request(), config(), {});
    FAIL();
  } catch (const net::AuthError& e) {
    EXPECT_EQ(e.sentence().rfind("AssemblyAI: the key was rejected (401).", 0), 0u) << e.sentence();
    EXPECT_EQ(e.sentence().find(kKey), std::string::npos);
  }
  EXPECT_EQ(fake.requests("POST", "/v2/upload").size(), 1u);
  EXPECT_TRUE(fake.requests("POST", "/v2/transcript").empty());
}

TEST_F(AssemblyAITest, FailuresSayWhatHappenedAndStillDelete) {
  struct Case {
    const char* name;
    std::vector<std::string> polls;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"service error", {R"({"id": "tr_6f2c9a41", "status": "error", "error": " Audio duration is too short. "})"},
       "AssemblyAI couldn't transcribe this audio. Audio duration is too short."},
      {"service error without text", {R"({"id": "tr_6f2c9a41", "status": "error"})"},
       "AssemblyAI couldn't transcribe this audio."},
      {"unknown status", {R"({"id": "tr_6f2c9a41", "status": "paused"})"},
       "AssemblyAI answered in a format Kestrio doesn't recognize."},
      {"words not a list", {R"({"id": "tr_6f2c9a41", "status": "completed", "text": "", "words": null})"},
       "AssemblyAI answered in a format Kestrio doesn't recognize."},
      {"text without timings", {R"({"id": "tr_6f2c9a41", "status": "completed", "text": "Hello.", "words": []})"},
       "AssemblyAI sent back text without word timings, which captions need."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = deletes();
    script(c.polls);
    try {
      AssemblyAI().run(request(), config(), {});
      FAIL();
    } catch (const net::ProviderError& e) {
      EXPECT_EQ(e.sentence(), c.message);
    }
    EXPECT_EQ(deletes(), before + 1);
  }
  // Silence is not a failure.
  script({R"({"id": "tr_6f2c9a41", "status": "completed", "text": "", "words": []})"});
  EXPECT_EQ(AssemblyAI().run(request(), config(), {}), J(R"({"language": "", "text": "", "words": []})"));
}

TEST_F(AssemblyAITest, UnusableUploadLinkOrJobIdStopsBeforeAnyDelete) {
  upload_answer = R"({"upload_url": "http://cdn.assemblyai.com/upload/0c9a"})";
  try {
    AssemblyAI().run(request(), config(), {});
    FAIL();
  } catch (const net::BadResponse& e) {
    EXPECT_EQ(e.sentence(), "AssemblyAI didn't accept the upload (no file link came back).");
  }
  for (const char* id : {"ab12c", "../../v2/transcript", "tr.6f2c9a41", ""}) {
    upload_answer = R"({"upload_url": "https://cdn.assemblyai.com/upload/0c9a"})";
    start_answer = Json{{"id", id}, {"status", "queued"}}.dump();
    try {
      AssemblyAI().run(request(), config(), {});
      FAIL() << id;
    } catch (const net::BadResponse& e) {
      EXPECT_EQ(e.sentence(), "AssemblyAI didn't start the transcript (no job id came back).");
    }
  }
  for (const auto& r : fake.requests()) EXPECT_NE(r.method, "DELETE") << r.target;
}

TEST_F(AssemblyAITest, CancelDuringTheWaitEndsCancelledAndDeletes) {
  catalog(R"("settings": {"poll_seconds": 30})");
  script({R"({"id": "tr_6f2c9a41", "status": "processing"})"});
  base::CancelToken cancel;
  auto stopper = base::start_thread("test-cancel", [cancel]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.cancel();
  });
  RunContext ctx;
  ctx.cancel = &cancel;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(AssemblyAI().run(request(), config(), ctx), base::Cancelled);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(deletes(), 1u);
}

TEST_F(AssemblyAITest, TakingTooLongIsUnavailableAfterTheBudget) {
  catalog(R"("settings": {"poll_seconds": 0.001})");
  script({R"({"id": "tr_6f2c9a41", "status": "processing"})"});
  try {
    AssemblyAI().run(request(), config(), {});
    FAIL();
  } catch (const net::Unavailable& e) {
    EXPECT_EQ(e.sentence(), "AssemblyAI is taking too long to transcribe. Try again later.");
  }
  // Two seconds of audio: a 300 s budget, one round per second of it whatever the shorter wait.
  EXPECT_EQ(fake.requests("GET", "/v2/transcript/tr_6f2c9a41").size(), 300u);
  EXPECT_EQ(deletes(), 1u);
}

TEST_F(AssemblyAITest, OnlyTheShippedCatalogCanTurnDeletionOff) {
  // A downloaded catalog that says "keep" changes nothing.
  base::write_atomic(core::catalog::cache_file(),
                     R"({"catalog": {"schema": 1, "providers": {"assemblyai": {"settings": {"delete_after": false}}}}})");
  core::catalog::load(true);
  EXPECT_EQ(core::catalog::setting("assemblyai", "delete_after"), false);
  script({}, completed("tr_6f2c9a41"));
  AssemblyAI().run(request(), config(), {});
  EXPECT_EQ(deletes(), 1u);

  catalog(R"("settings": {"delete_after": false})");
  AssemblyAI().run(request(), config(), {});
  EXPECT_EQ(deletes(), 1u);
}

TEST_F(AssemblyAITest, BodyFollowsLanguageModelsAndVocabulary) {
  const std::string url = "https://cdn.assemblyai.com/upload/x";
  struct Case {
    const char* name;
    Json request, config;
    Json expected_tail;  // the keys after "speech_models"
  };
  std::string eight = "one two three four five six seven eight";
  std::string many;
  for (int i = 0; i < 250; ++i) many += "t" + std::to_string(i) + ",";
  const std::vector<Case> cases = {
      {"config ' Auto ' detects", Json::object(), J(R"({"language": " Auto "})"), J(R"({"language_detection": true})")},
      {"request language wins, case kept", J(R"({"language": "EN"})"), J(R"({"language": "auto"})"),
       J(R"({"language_code": "EN"})")},
      {"terms split at commas and line feeds",
       J(R"({"prompt": "Ottoline,Kestrio,,\n photosynthesis  "})"), Json::object(),
       J(R"({"language_detection": true, "keyterms_prompt": ["Ottoline", "Kestrio", "photosynthesis"]})")},
      {"a long piece keeps six words", Json{{"prompt", eight}}, Json::object(),
       J(R"({"language_detection": true, "keyterms_prompt": ["one two three four five six"]})")},
      {"blank prompt adds nothing", J(R"({"prompt": " ,, \n "})"), Json::object(), J(R"({"language_detection": true})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json expected = J(R"({"audio_url": "https://cdn.assemblyai.com/upload/x", "punctuate": true, "format_text": true,
                          "speech_models": ["universal-3-5-pro", "universal-2"]})");
    for (auto it = c.expected_tail.begin(); it != c.expected_tail.end(); ++it) expected[it.key()] = it.value();
    Json cfg = c.config;
    cfg["model"] = "universal-3-5-pro";
    EXPECT_EQ(AssemblyAI::body(url, c.request, cfg), expected);
  }
  const Json body = AssemblyAI::body(url, Json{{"prompt", many}}, J(R"({"model": "universal-2"})"));
  EXPECT_EQ(body["keyterms_prompt"].size(), 200u);
  EXPECT_EQ(body["speech_models"], J(R"(["universal-2"])"));  // the fallback is the model itself
  for (const char* fallback : {R"("")", "7", R"("universal-3-5-pro")"}) {
    catalog(std::string(R"("settings": {"fallback_model": )") + fallback + "}");
    EXPECT_EQ(AssemblyAI::body(url, Json::object(), J(R"({"model": "universal-3-5-pro"})"))["speech_models"],
              J(R"(["universal-3-5-pro"])"))
        << fallback;
  }
}

TEST_F(AssemblyAITest, RegionsAndBaseAddresses) {
  EXPECT_EQ(AssemblyAI::base_url(J(R"({"region": "US"})")), fake.url() + "/v2");  // trailing "/" dropped
  EXPECT_EQ(AssemblyAI::base_url(J(R"({"region": "EU"})")), fake.url() + "/eu/v2");
  base::write_atomic(shipped, R"({"schema": 1, "providers": {}})");
  core::catalog::load(true);
  EXPECT_EQ(AssemblyAI::base_url(J(R"({"region": "EU"})")), "https://api.eu.assemblyai.com/v2");
  EXPECT_EQ(AssemblyAI::base_url(J(R"({"region": "eu"})")), "https://api.assemblyai.com/v2");
  EXPECT_EQ(AssemblyAI::base_url(Json::object()), "https://api.assemblyai.com/v2");
}

TEST_F(AssemblyAITest, KeyCheck) {
  list_answer = R"({"page_details": {"limit": 1}, "transcripts": []})";
  TestResult t = AssemblyAI().test(config());
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.message, "Connected to AssemblyAI.");
  ASSERT_EQ(fake.requests("GET", "/v2/transcript").size(), 1u);
  EXPECT_EQ(fake.requests("GET", "/v2/transcript")[0].query, "limit=1");

  list_answer = R"({"page_details": {}})";
  t = AssemblyAI().test(config());
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.message, "AssemblyAI answered in a format Kestrio doesn't recognize.");

  t = AssemblyAI().test(J(R"({"api_key": "  "})"));
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.message, "AssemblyAI API key is missing.");
}

TEST_F(AssemblyAITest, EstimateFromTheCatalogPrice) {
  catalog("", R"("price": {"universal-3-5-pro": {"per_hour": 0.27}})");
  const auto half_hour = dir / "long.wav";
  testing::write_sound(half_hour, 1800LL * 8000, 8000);
  EXPECT_DOUBLE_EQ(AssemblyAI().estimate_cost(Json{{"audio", half_hour.string()}}, config()), 0.135);
  EXPECT_EQ(AssemblyAI().estimate_cost(Json::object(), config()), 0.0);
  catalog("");
  EXPECT_EQ(AssemblyAI().estimate_cost(request(), config()), 0.0);
}

TEST_F(AssemblyAITest, MissingAudioIsRefusedBeforeAnyRequest) {
  try {
    AssemblyAI().run(Json{{"audio", (dir / "take1.wav").string()}}, config(), {});
    FAIL();
  } catch (const net::ProviderError& e) {
    EXPECT_EQ(e.sentence(), "Audio file not found: take1.wav");
  }
  try {
    AssemblyAI().run(request(), J(R"({"api_key": ""})"), {});
    FAIL();
  } catch (const net::ProviderError& e) {
    EXPECT_EQ(e.sentence(), "AssemblyAI API key is missing.");
  }
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace kestrio::providers::transcription
