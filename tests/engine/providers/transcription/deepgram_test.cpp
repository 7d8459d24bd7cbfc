// The Deepgram adapter against a fake Deepgram (API version 1) over HTTPS.
#include "providers/transcription/deepgram.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/threads.hpp"
#include "core/catalog.hpp"
#include "engine/providers/transcription/sound.hpp"
#include "providers/net/errors.hpp"
#include "render/provider_media.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/media.hpp"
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

constexpr const char* kKey = "dg_5e1b0c7d9a2f4e6b8c1d3f5a7b9c0e2d4f6a8b1c";

// A pre-recorded answer as Deepgram sends it (trimmed to the fields that matter).
constexpr const char* kAnswer = R"({
  "metadata": {"request_id": "2479c8c8-8185-40ac-9ac6-f0874419f793", "duration": 2.0, "channels": 1},
  "results": {"channels": [{"detected_language": "en", "language_confidence": 0.99,
    "alternatives": [{"transcript": "Hello, world.", "confidence": 0.99,
      "words": [{"word": "hello", "start": 0.6, "end": 1.1, "confidence": 0.9712, "punctuated_word": "Hello,"},
                {"word": "world", "start": 1.4, "end": 1.9, "confidence": 0.88, "punctuated_word": ""},
                "noise"]}]}]}})";

class DeepgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    render::install_provider_media();
    catalog("");
    testing::write_sound(audio, 32000);
    fake.on("POST", "/v1/listen", [this](const FakeRequest&) { return FakeAnswer{status, {}, answer, delay, false}; });
    fake.on("GET", "/v1/projects", [this](const FakeRequest&) { return FakeAnswer::json(200, answer); });
  }
  void catalog(const std::string& extra) {
    std::string entry = R"({"endpoints": {"base": ")" + fake.url() + R"(/v1//"})";
    if (!extra.empty()) entry += ", " + extra;
    base::write_atomic(shipped, R"({"schema": 1, "providers": {"deepgram": )" + entry + "}}}");
    core::catalog::load(true);
  }
  Json config(const std::string& language = "auto") const {
    return Json{{"api_key", kKey}, {"model", "nova-3"}, {"language", language}};
  }

  testing::TrustTestCa trust;
  FakeHttp fake{FakeHttp::Scheme::https};
  TempDir dir;
  ScopedEnv data{"PRAMBLE_DATA", (dir / "data").string()};
  std::filesystem::path shipped = dir / "catalog.json";
  ScopedEnv shipped_env{"PRAMBLE_CATALOG_FILE", shipped.string()};
  std::filesystem::path audio = dir / "narration.wav";
  int status = 200;
  std::string answer = kAnswer;
  std::chrono::milliseconds delay{0};
};

TEST_F(DeepgramTest, SendsTheAudioOnceAndReadsPunctuatedWords) {
  const Json r = Deepgram().run(Json{{"audio", audio.string()}, {"prompt", "chlorophyll, light reaction,,\n  "}}, config(), {});
  EXPECT_EQ(r, J(R"({"language": "en", "text": "Hello, world.", "words": [
      {"w": "Hello,", "s": 0.6, "e": 1.1, "p": 0.971}, {"w": "world", "s": 1.4, "e": 1.9, "p": 0.88}]})"));
  const auto sent = fake.requests("POST", "/v1/listen");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query,
            "model=nova-3&smart_format=true&punctuate=true&detect_language=true&keyterm=chlorophyll&keyterm=light+reaction");
  EXPECT_EQ(sent[0].headers.value("Authorization"), std::string("Token ") + kKey);
  EXPECT_EQ(sent[0].headers.value("Content-Type"), "audio/wav");
  EXPECT_EQ(sent[0].headers.value("Accept"), "application/json");
  EXPECT_EQ(sent[0].body, testing::read_file(audio));
}

TEST_F(DeepgramTest, AVideoIsSentAsFlac) {
  const auto video = dir / "clip.mp4";
  testing::make_test_video(video, 1.0);
  Deepgram().run(Json{{"audio", video.string()}}, config(), {});
  const auto sent = fake.requests("POST", "/v1/listen");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.value("Content-Type"), "audio/flac");
  EXPECT_EQ(sent[0].body.substr(0, 4), "fLaC");
}

TEST_F(DeepgramTest, QueryFollowsLanguageModelAndVocabulary) {
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += "term" + std::to_string(i) + ",";
  const std::string long_term(80, 'k');
  struct Case {
    const char* name;
    std::string model, lang;
    Json prompt;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"a language is sent as given", "nova-3", "en", Json(),
       J(R"({"model": "nova-3", "smart_format": "true", "punctuate": "true", "language": "en"})")},
      {"auto in capitals detects", "nova-3", "AUTO", Json(),
       J(R"({"model": "nova-3", "smart_format": "true", "punctuate": "true", "detect_language": "true"})")},
      {"other models get no key terms", "nova-2", "", "chlorophyll, light reaction",
       J(R"({"model": "nova-2", "smart_format": "true", "punctuate": "true", "detect_language": "true"})")},
      {"a long term is cut to 60 characters", "nova-3-medical", "", Json(long_term),
       Json{{"model", "nova-3-medical"}, {"smart_format", "true"}, {"punctuate", "true"}, {"detect_language", "true"},
            {"keyterm", Json::array({std::string(60, 'k')})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Deepgram::query(c.model, c.lang, c.prompt), c.expected);
  }
  const Json many = Deepgram::query("nova-3", "", seventy);
  ASSERT_EQ(many["keyterm"].size(), 50u);
  EXPECT_EQ(many["keyterm"][49], "term49");
  EXPECT_FALSE(Deepgram::query("nova-3", "", 42).contains("keyterm"));
}

TEST_F(DeepgramTest, ResultLanguageWithoutDetection) {
  answer = R"({"results": {"channels": [{"alternatives": [{"transcript": "", "words": []}]}]}})";
  struct Case {
    Json request;
    std::string config_language, query_tail, language;
  };
  const std::vector<Case> cases = {
      {J(R"({"language": "en"})"), "auto", "language=en", "en"},
      {J(R"({"language": " de "})"), "auto", "language=de", "de"},
      {Json::object(), "AUTO", "detect_language=true", "AUTO"},
      {Json::object(), "   ", "detect_language=true", ""},
      {Json::object(), "auto", "detect_language=true", ""},
  };
  for (const auto& c : cases) {
    Json req = c.request;
    req["audio"] = audio.string();
    const Json r = Deepgram().run(req, config(c.config_language), {});
    EXPECT_EQ(r["language"], c.language) << c.config_language;
    const std::string q = fake.requests("POST", "/v1/listen").back().query;
    EXPECT_EQ(q.substr(q.size() - c.query_tail.size()), c.query_tail) << q;
  }
}

TEST_F(DeepgramTest, UnreadableAnswersAreBadResponses) {
  struct Case {
    const char* name;
    std::string answer, message;
  };
  const std::vector<Case> cases = {
      {"no results", R"({"metadata": {}})", "Deepgram answered in a format Kestrio doesn't recognize."},
      {"words not a list", R"({"results": {"channels": [{"alternatives": [{"transcript": "x", "words": 3}]}]}})",
       "Deepgram answered in a format Kestrio doesn't recognize."},
      {"text without timings", R"({"results": {"channels": [{"alternatives": [{"transcript": "Hello.", "words": []}]}]}})",
       "Deepgram sent back text without word timings, which captions need."},
      {"not JSON", "<html>busy</html>", "The service sent back something unreadable (not JSON)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    try {
      Deepgram().run(Json{{"audio", audio.string()}}, config(), {});
      FAIL();
    } catch (const net::BadResponse& e) {
      EXPECT_EQ(e.sentence(), c.message);
    }
  }
}

TEST_F(DeepgramTest, RefusedKeyAndCancel) {
  status = 401;
  answer = R"({"err_code": "INVALID_AUTH", "err_msg": "Invalid credentials.", "request_id": "5f3b"})";
  try {
    Deepgram().run(Json{{"audio", audio.string()}}, config(), {});
    FAIL();
  } catch (const net::AuthError& e) {
    EXPECT_EQ(e.sentence().rfind("Deepgram: the key was rejected (401).", 0), 0u) << e.sentence();
    EXPECT_EQ(e.sentence().find(kKey), std::string::npos);
  }

  status = 200;
  answer = kAnswer;
  delay = std::chrono::milliseconds(1500);
  base::CancelToken cancel;
  auto stopper = base::start_thread("test-cancel", [cancel]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.cancel();
  });
  RunContext ctx;
  ctx.cancel = &cancel;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(Deepgram().run(Json{{"audio", audio.string()}}, config(), ctx), base::Cancelled);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  // The fake finishes its late answer before it goes, so no connection is cut off mid-way.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(2000));
}

TEST_F(DeepgramTest, KeyCheck) {
  answer = R"({"projects": []})";
  TestResult t = Deepgram().test(config());
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.message, "Connected to Deepgram.");
  EXPECT_EQ(fake.requests("GET", "/v1/projects").at(0).headers.value("Authorization"), std::string("Token ") + kKey);

  answer = R"({"error": "nope"})";
  t = Deepgram().test(config());
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.message, "Deepgram answered in a format Kestrio doesn't recognize.");

  // A missing key is a failed test like any other, not an error out of the test.
  t = Deepgram().test(J(R"({"api_key": " "})"));
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.message, "Deepgram API key is missing.");
  EXPECT_EQ(fake.requests("GET", "/v1/projects").size(), 2u);
}

TEST_F(DeepgramTest, EstimateAndBaseAddress) {
  catalog(R"("price": {"nova-3": {"per_minute": 0.0043}})");
  const auto two_minutes = dir / "two.wav";
  testing::write_sound(two_minutes, 120LL * 8000, 8000);
  EXPECT_DOUBLE_EQ(Deepgram().estimate_cost(Json{{"audio", two_minutes.string()}}, config()), 0.0086);
  EXPECT_EQ(Deepgram().estimate_cost(Json::object(), config()), 0.0);
  EXPECT_EQ(Deepgram::base_url(), fake.url() + "/v1");
  base::write_atomic(shipped, R"({"schema": 1, "providers": {}})");
  core::catalog::load(true);
  EXPECT_EQ(Deepgram::base_url(), "https://api.deepgram.com/v1");
  EXPECT_EQ(Deepgram().estimate_cost(Json{{"audio", two_minutes.string()}}, config()), 0.0);
}

}  // namespace
}  // namespace kestrio::providers::transcription
