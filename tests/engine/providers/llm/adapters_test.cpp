// The three paid adapters against a fake that speaks each vendor's request and answer shapes.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "base/random.hpp"
#include "engine/providers/llm/llm_fixture.hpp"
#include "providers/base/base.hpp"
#include "providers/llm/adapter.hpp"
#include "providers/llm/claude.hpp"
#include "core/picture.hpp"

namespace kestrio::providers::llm::test {
namespace {

std::unique_ptr<LlmProvider> adapter(const std::string& id) {
  std::unique_ptr<Provider> p = providers::get(id);
  auto* a = dynamic_cast<LlmProvider*>(p.get());
  EXPECT_NE(a, nullptr);
  p.release();
  return std::unique_ptr<LlmProvider>(a);
}

std::string small_png(int w, int h) {
  cv::Mat img(h, w, CV_8UC3, cv::Scalar(10, 200, 30));
  std::vector<unsigned char> out;
  cv::imencode(".png", img, out);
  return std::string(out.begin(), out.end());
}

const Json KEY = {{"api_key", " sk-ant-test-1 "}};

// ---- Claude ----

TEST_F(LlmServices, ClaudeSendsOneMessagesCallAndCountsItsTokens) {
  fake.on("POST", "/v1/messages", claude_says("Hello there.", 7, 3));
  auto claude = adapter("claude");
  std::optional<Usage> used;
  const auto before = claude::usage()["claude-sonnet-5-5"];
  EXPECT_EQ(claude->answer({{"prompt", "hi"}}, KEY, used), "Hello there.");
  const auto reqs = fake.requests("POST", "/v1/messages");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.value("x-api-key"), "sk-ant-test-1");
  EXPECT_EQ(reqs[0].headers.value("anthropic-version"), "2023-06-01");
  EXPECT_EQ(J(reqs[0].body), J(R"({"model": "claude-sonnet-5-5", "max_tokens": 8000, "system": "",
                                  "messages": [{"role": "user", "content": "hi"}]})"));
  ASSERT_TRUE(used);
  EXPECT_EQ(used->model, "claude-sonnet-5-5");
  EXPECT_EQ(std::pair(used->input, used->output), std::pair(7LL, 3LL));
  const auto after = claude::usage()["claude-sonnet-5-5"];
  EXPECT_EQ(after.first - before.first, 7);
  EXPECT_EQ(after.second - before.second, 3);
}

TEST_F(LlmServices, ClaudeOutputRoomGrowsWithTheAskedLength) {
  struct Case {
    long long asked;
    Json headroom;  // null: the catalog sets none
    long long sent;
  };
  const Case cases[] = {{4000, nullptr, 8000}, {5, nullptr, 4005},   {7999, nullptr, 11999},
                        {8000, nullptr, 16000}, {4000, 0, 4000},     {16000, 20000, 36000}};
  fake.on("POST", "/v1/messages", claude_says("ok"));
  auto claude = adapter("claude");
  for (const auto& c : cases) {
    if (c.headroom.is_null()) {
      write_catalog(J(R"({"claude": {"settings": {}}})"));
    } else {
      write_catalog({{"claude", {{"settings", {{"thinking_headroom", c.headroom}}}}}});
    }
    std::optional<Usage> used;
    claude->answer({{"prompt", "x"}, {"max_tokens", c.asked}}, KEY, used);
    EXPECT_EQ(bodies("POST", "/v1/messages").back()["max_tokens"], c.sent) << c.asked;
  }
}

TEST_F(LlmServices, ClaudePicturesGoAsLabelledBase64Blocks) {
  const std::string png = small_png(40, 30);
  const auto a = dir.write("a.png", png);
  const auto b = dir.write("b.png", png);
  fake.on("POST", "/v1/messages", claude_says("two pictures"));
  std::optional<Usage> used;
  adapter("claude")->answer({{"prompt", "Compare."}, {"images", {a.string(), b.string()}}}, KEY, used);
  const Json content = bodies("POST", "/v1/messages").at(0)["messages"][0]["content"];
  const Json image = {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", base::base64(png)}}}};
  EXPECT_EQ(content, Json::array({{{"type", "text"}, {"text", "Image 1:"}}, image, {{"type", "text"}, {"text", "Image 2:"}}, image,
                                  {{"type", "text"}, {"text", "Compare."}}}));
  // A picture that can't be read ends the call before anything is sent.
  EXPECT_THROW(adapter("claude")->answer({{"prompt", "x"}, {"images", {(dir / "gone.png").string()}}}, KEY, used),
               core::picture::PictureError);
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(LlmServices, ClaudeReadsTextBlocksAndRefusesOddAnswers) {
  struct Case {
    std::string name;
    std::string body;
    std::string text;   // the answer, when it succeeds
    std::string error;  // the message, when it fails
  };
  const Case cases[] = {
      {"mixed blocks", R"({"content": [{"type": "thinking", "thinking": "hm"}, {"type": "text", "text": "a"}, "plain",
                           {"type": "text", "text": 5}, {"type": "text", "text": "b"}], "stop_reason": "end_turn"})",
       "ab", ""},
      {"empty content", R"({"content": [], "stop_reason": "end_turn"})", "", ""},
      {"refusal", R"({"content": [{"type": "text", "text": "no"}], "stop_reason": "refusal", "usage": {"input_tokens": 4}})", "",
       "Claude declined this request."},
      {"cut off", R"({"content": [{"type": "text", "text": "half"}], "stop_reason": "max_tokens"})", "",
       "Claude ran out of room before finishing its answer. Try again, or pick a larger model."},
      {"a list", R"([{"type": "text", "text": "a"}])", "", "Claude answered in a format Kestrio doesn't recognize."},
      {"content as text", R"({"content": "a"})", "", "Claude answered in a format Kestrio doesn't recognize."},
  };
  auto claude = adapter("claude");
  const Case* now = nullptr;
  fake.on("POST", "/v1/messages", [&](const FakeRequest&) { return FakeAnswer::json(200, now->body); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now = &c;
    std::optional<Usage> used;
    if (c.error.empty()) {
      EXPECT_EQ(claude->answer({{"prompt", "x"}}, KEY, used), c.text);
      continue;
    }
    try {
      claude->answer({{"prompt", "x"}}, KEY, used);
      ADD_FAILURE();
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.what(), c.error);
      const bool shape = c.error.find("format") != std::string::npos;
      EXPECT_EQ(dynamic_cast<const BadResponse*>(&e) != nullptr, shape);
      // Refused and cut-off answers are still paid for; unreadable ones count nothing.
      EXPECT_EQ(used.has_value(), !shape);
    }
  }
}

TEST_F(LlmServices, ClaudeUsageAddsCacheTokensAndFollowsAliases) {
  fake.on("POST", "/v1/messages", FakeAnswer::json(200, R"({"content": [{"type": "text", "text": "ok"}],
      "usage": {"input_tokens": 10, "cache_read_input_tokens": 100, "cache_creation_input_tokens": 50, "output_tokens": 7}})"));
  std::optional<Usage> used;
  adapter("claude")->answer({{"prompt", "x"}}, {{"api_key", "k"}, {"model", "claude-sonnet-4-5"}}, used);
  EXPECT_EQ(bodies("POST", "/v1/messages")[0]["model"], "claude-sonnet-5-5");
  ASSERT_TRUE(used);
  EXPECT_EQ(used->model, "claude-sonnet-5-5");
  EXPECT_EQ(std::pair(used->input, used->output), std::pair(160LL, 7LL));
}

TEST_F(LlmServices, ClaudeVendorErrorsBecomeProviderKinds) {
  fake.on("POST", "/v1/messages",
          FakeAnswer::json(401, R"({"type": "error", "error": {"type": "authentication_error", "message": "invalid x-api-key"}})"));
  std::optional<Usage> used;
  try {
    adapter("claude")->answer({{"prompt", "x"}}, KEY, used);
    FAIL();
  } catch (const AuthError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Claude: the key was rejected (401).", 0), 0u) << e.what();
    EXPECT_EQ(std::string(e.what()).find("sk-ant-test-1"), std::string::npos);
  }
  EXPECT_EQ(fake.requests().size(), 1u);
  // A paid call is sent again only when the service says it did not do the work (429, up to
  // eight sends); an overloaded answer (529) may come after the work and is not sent again.
  fake.on("POST", "/v2/busy", FakeAnswer::json(529, R"({"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}})"));
  fake.on("POST", "/v2/limited", FakeAnswer{429, {{"Content-Type", "application/json"}, {"Retry-After", "0"}},
                                            R"({"type": "error", "error": {"type": "rate_limit_error", "message": "Slow down"}})", {}, false});
  write_catalog({{"claude", {{"endpoints", {{"messages", fake.url() + "/v2/busy"}}}}}});
  EXPECT_THROW(adapter("claude")->answer({{"prompt", "x"}}, KEY, used), Unavailable);
  EXPECT_EQ(fake.requests("POST", "/v2/busy").size(), 1u);
  write_catalog({{"claude", {{"endpoints", {{"messages", fake.url() + "/v2/limited"}}}}}});
  EXPECT_THROW(adapter("claude")->answer({{"prompt", "x"}}, KEY, used), RateLimited);
  EXPECT_EQ(fake.requests("POST", "/v2/limited").size(), 8u);
}

TEST_F(LlmServices, ClaudeKeyTest) {
  fake.on("POST", "/v1/messages", claude_says("Sure, OK!"));
  auto claude = adapter("claude");
  const TestResult missing = claude->test({{"api_key", "  "}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.message, "Anthropic API key is missing.");
  EXPECT_TRUE(fake.requests().empty());
  const TestResult fine = claude->test(KEY);
  EXPECT_TRUE(fine.ok);
  EXPECT_EQ(fine.message, "Claude answered.");
  EXPECT_EQ(bodies("POST", "/v1/messages")[0]["max_tokens"], 4005);
}

// ---- OpenAI ----

TEST_F(LlmServices, OpenAISendsOneResponsesCall) {
  fake.on("POST", "/v1/responses", openai_says("Hi!"));
  std::optional<Usage> used;
  EXPECT_EQ(adapter("openai")->answer({{"prompt", "hi"}}, {{"api_key", "sk-proj-1"}}, used), "Hi!");
  EXPECT_FALSE(used);  // the facade estimates OpenAI's tokens
  const auto reqs = fake.requests("POST", "/v1/responses");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.value("Authorization"), "Bearer sk-proj-1");
  EXPECT_EQ(J(reqs[0].body), J(R"({"model": "gpt-6-luna", "input": [{"role": "user", "content": [{"type": "input_text", "text": "hi"}]}],
                                  "store": false, "max_output_tokens": 6000, "reasoning": {"effort": "low"}})"));
  // A system text goes as instructions; a model without reasoning gets no reasoning block.
  adapter("openai")->answer({{"system", "Be brief."}, {"prompt", "hi"}, {"max_tokens", 100}},
                            {{"api_key", "sk-proj-1"}, {"model", "gpt-6.1-terra"}}, used);
  const Json second = bodies("POST", "/v1/responses")[1];
  EXPECT_EQ(second["instructions"], "Be brief.");
  EXPECT_EQ(second["max_output_tokens"], 2256);
  EXPECT_FALSE(second.contains("reasoning"));
}

TEST_F(LlmServices, OpenAIReadsMessagesAndItsFailureStates) {
  struct Case {
    std::string name;
    std::string body;
    std::string text;
    std::string error;
  };
  const std::string long_refusal(300, 'r');
  const Case cases[] = {
      {"reasoning and parts",
       R"({"status": "completed", "output": [{"type": "reasoning", "summary": []},
          {"type": "message", "content": [{"type": "output_text", "text": "a"}, {"type": "output_text", "text": "b"}]},
          {"type": "message", "content": "odd"}, "odd", {"type": "message", "content": [{"type": "output_text", "text": 3}]}]})",
       "ab", ""},
      {"empty output", R"({"status": "completed", "output": []})", "", ""},
      {"refusal", R"({"output": [{"type": "message", "content": [{"type": "refusal"}]}]})", "",
       "OpenAI declined this request (no reason given)."},
      {"long refusal", R"({"output": [{"type": "message", "content": [{"type": "refusal", "refusal": ")" + long_refusal + R"("}]}]})",
       "", "OpenAI declined this request (" + long_refusal.substr(0, 200) + ")."},
      {"refusal beside text", R"({"output": [{"type": "message", "content": [{"type": "refusal", "refusal": "no"},
          {"type": "output_text", "text": "yes"}]}]})", "yes", ""},
      {"incomplete with text", R"({"status": "incomplete", "output": [{"type": "message", "content": [{"type": "output_text", "text": "part"}]}]})",
       "part", ""},
      {"incomplete", R"({"status": "incomplete", "output": []})", "",
       "OpenAI ran out of room before answering. Try again, or pick a larger model."},
      {"failed", R"({"status": "failed", "error": {"message": "server melted"}, "output": [{"type": "message",
          "content": [{"type": "output_text", "text": "x"}]}]})", "", "OpenAI couldn't answer (server melted)."},
      {"failed quietly", R"({"status": "failed", "output": []})", "", "OpenAI couldn't answer (no reason given)."},
      {"no output", R"({"output": {}})", "", "OpenAI answered in a format Kestrio doesn't recognize."},
      {"a list", R"([])", "", "OpenAI answered in a format Kestrio doesn't recognize."},
  };
  auto openai = adapter("openai");
  const Case* now = nullptr;
  fake.on("POST", "/v1/responses", [&](const FakeRequest&) { return FakeAnswer::json(200, now->body); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now = &c;
    std::optional<Usage> used;
    if (c.error.empty()) {
      EXPECT_EQ(openai->answer({{"prompt", "x"}}, {{"api_key", "k"}}, used), c.text);
      continue;
    }
    try {
      openai->answer({{"prompt", "x"}}, {{"api_key", "k"}}, used);
      ADD_FAILURE();
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST_F(LlmServices, OpenAIKeysArePooledAndCostsEstimated) {
  fake.on("POST", "/v1/responses", openai_says("OK"));
  auto openai = adapter("openai");
  const TestResult none = openai->test(Json::object());
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.message, "OpenAI API key is missing.");
  EXPECT_TRUE(fake.requests().empty());
  // A key saved on the OpenAI pictures card serves this card too.
  core::keystore::put("openai_image", "api_key", "sk-shared");
  const TestResult shared = openai->test(Json::object());
  EXPECT_TRUE(shared.ok);
  EXPECT_EQ(shared.message, "OpenAI answered.");
  EXPECT_EQ(fake.requests()[0].headers.value("Authorization"), "Bearer sk-shared");
  // (1 / 1e6) x 1 + (4000 / 1e6) x 2 = 0.008001, rounded to 4 places.
  EXPECT_DOUBLE_EQ(openai->estimate_cost({{"prompt", "abcd"}}, Json::object()), 0.008);
  EXPECT_DOUBLE_EQ(openai->estimate_cost({{"prompt", "abcd"}}, {{"model", "gpt-6.1-terra"}}), 0.0);
}

// ---- Gemini ----

TEST_F(LlmServices, GeminiSendsOneGenerateContentCall) {
  const std::string path = "/v1beta/models/gemini-3.6-flash:generateContent";
  fake.on("POST", path, gemini_says("Hello"));
  std::optional<Usage> used;
  EXPECT_EQ(adapter("gemini")->answer({{"prompt", "hi"}, {"max_tokens", 64}}, {{"api_key", "AIza-1"}}, used), "Hello");
  const auto reqs = fake.requests("POST", path);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.value("x-goog-api-key"), "AIza-1");
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(J(reqs[0].body), J(R"({"contents": [{"role": "user", "parts": [{"text": "hi"}]}],
                                  "generationConfig": {"maxOutputTokens": 4256}})"));
  ASSERT_TRUE(used);
  EXPECT_EQ(used->model, "gemini-3.6-flash");
  EXPECT_EQ(std::pair(used->input, used->output), std::pair(12LL, 8LL));
}

TEST_F(LlmServices, GeminiPicturesVideosAndJsonReplies) {
  const std::string png = small_png(8, 8);
  const auto a = dir.write("a.png", png);
  fake.on("POST", "/v1beta/models/gemini-3.6-flash:generateContent", gemini_says("{}"));
  std::optional<Usage> used;
  adapter("gemini")->answer({{"system", "Look."}, {"prompt", "What?"}, {"images", {a.string(), a.string()}},
                             {"videos", {"https://youtu.be/abc"}}, {"json", true}},
                            {{"api_key", "k"}}, used);
  const Json body = bodies("POST", "/v1beta/models/gemini-3.6-flash:generateContent").at(0);
  const Json inline_part = {{"inlineData", {{"mimeType", "image/png"}, {"data", base::base64(png)}}}};
  EXPECT_EQ(body["contents"][0]["parts"],
            Json::array({{{"text", "Image 1:"}}, inline_part, {{"text", "Image 2:"}}, inline_part,
                         {{"fileData", {{"fileUri", "https://youtu.be/abc"}}}}, {{"text", "What?"}}}));
  EXPECT_EQ(body["generationConfig"], J(R"({"maxOutputTokens": 8000, "mediaResolution": "MEDIA_RESOLUTION_LOW",
                                            "responseMimeType": "application/json"})"));
  EXPECT_EQ(body["systemInstruction"], J(R"({"parts": [{"text": "Look."}]})"));
}

TEST_F(LlmServices, GeminiReadsCandidatesAndRefusals) {
  struct Case {
    std::string name;
    std::string body;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"thoughts left out", R"({"candidates": [{"content": {"parts": [{"text": "plan", "thought": true}, {"text": "a"}, 7,
          {"text": 1}, {"text": "b"}]}, "finishReason": "STOP"}]})", "ab", ""},
      {"no text", R"({"candidates": [{"content": {"parts": []}, "finishReason": "STOP"}]})", "", ""},
      {"blocked prompt", R"({"promptFeedback": {"blockReason": "SAFETY"}})", "", "Gemini declined this request (SAFETY)."},
      {"blocked answer", R"({"candidates": [{"finishReason": "SAFETY"}]})", "", "Gemini declined this request (safety)."},
      {"out of room", R"({"candidates": [{"content": {"parts": []}, "finishReason": "MAX_TOKENS"}]})", "",
       "Gemini ran out of room before answering. Try again, or pick a larger model."},
      {"no candidate", R"({"candidates": []})", "", "Gemini answered in a format Kestrio doesn't recognize."},
  };
  auto gemini = adapter("gemini");
  const Case* now = nullptr;
  fake.on("POST", "/v1beta/models/gemini-3.6-flash:generateContent",
          [&](const FakeRequest&) { return FakeAnswer::json(200, now->body); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now = &c;
    std::optional<Usage> used;
    if (c.error.empty()) {
      EXPECT_EQ(gemini->answer({{"prompt", "x"}}, {{"api_key", "k"}}, used), c.text);
      EXPECT_FALSE(used);  // no usage reported
      continue;
    }
    try {
      gemini->answer({{"prompt", "x"}}, {{"api_key", "k"}}, used);
      ADD_FAILURE();
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST_F(LlmServices, GeminiSwitchesAwayFromABusyModelAndRemembersIt) {
  const std::string chosen = "/v1beta/models/gemini-3.6-flash:generateContent";
  const std::string other = "/v1beta/models/gemini-3.8-flash:generateContent";
  const FakeAnswer busy = FakeAnswer::json(503, R"({"error": {"code": 503, "message": "The model is overloaded. Please try again later.",
                                                  "status": "UNAVAILABLE"}})");
  fake.on("POST", chosen, busy);
  fake.on("POST", other, gemini_says("from the other model", 20, 4, 0));
  auto gemini = adapter("gemini");
  std::optional<Usage> used;
  EXPECT_EQ(gemini->answer({{"prompt", "x"}}, {{"api_key", "k"}}, used), "from the other model");
  // A paid call answered 503 without Retry-After may have been done: that model is not asked again.
  EXPECT_EQ(fake.requests("POST", chosen).size(), 1u);
  EXPECT_EQ(fake.requests("POST", other).size(), 1u);
  EXPECT_DOUBLE_EQ(gemini::busy_until("gemini-3.6-flash"), clock + gemini::BUSY_FOR);
  ASSERT_TRUE(used);
  EXPECT_EQ(used->model, "gemini-3.8-flash");
  EXPECT_EQ(std::pair(used->input, used->output), std::pair(20LL, 4LL));
  // Within the rest the other models go first; the chosen one is not asked at all.
  clock += 10;
  gemini->answer({{"prompt", "x"}}, {{"api_key", "k"}}, used);
  EXPECT_EQ(fake.requests("POST", chosen).size(), 1u);
  EXPECT_EQ(fake.requests().back().path, other);
  // The key test asks the chosen model alone, once, and leaves the memory as it was.
  gemini::forget_busy();
  const TestResult t = gemini->test({{"api_key", "k"}});
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(fake.requests("POST", chosen).size(), 2u);
  EXPECT_EQ(gemini::busy_until("gemini-3.6-flash"), 0.0);
}

TEST_F(LlmServices, GeminiRaisesAChosenModelsOtherFailuresAtOnce) {
  const std::string chosen = "/v1beta/models/gemini-3.6-flash:generateContent";
  const FakeAnswer bad_key = FakeAnswer::json(400, R"({"error": {"code": 400, "message": "API key not valid. Please pass a valid API key.",
                                                     "status": "INVALID_ARGUMENT"}})");
  const FakeAnswer busy = FakeAnswer::json(500, R"({"error": {"code": 500, "message": "Internal error", "status": "INTERNAL"}})");
  const FakeAnswer* now = &bad_key;
  for (const char* m : {"gemini-3.6-flash", "gemini-3.8-flash", "gemini-3.5-flash-lite"}) {
    fake.on("POST", std::string("/v1beta/models/") + m + ":generateContent", [&](const FakeRequest&) { return *now; });
  }
  std::optional<Usage> used;
  EXPECT_THROW(adapter("gemini")->answer({{"prompt", "x"}}, {{"api_key", "k"}}, used), AuthError);
  EXPECT_EQ(fake.requests().size(), 1u);
  // Every model busy: each is asked once (a paid call is not sent again after a 500), the chosen
  // one last again, and its error is the caller's.
  now = &busy;
  try {
    adapter("gemini")->answer({{"prompt", "x"}}, {{"api_key", "k"}}, used);
    FAIL();
  } catch (const Unavailable& e) {
    EXPECT_EQ(e.status, 500);
  }
  EXPECT_EQ(fake.requests("POST", chosen).size(), 1u + 1u + 1u);
  EXPECT_EQ(fake.requests("POST", "/v1beta/models/gemini-3.8-flash:generateContent").size(), 1u);
  EXPECT_EQ(fake.requests("POST", "/v1beta/models/gemini-3.5-flash-lite:generateContent").size(), 1u);
}

TEST_F(LlmServices, GeminiUsesAKeySavedOnAnotherGeminiCard) {
  core::keystore::put("gemini_tts", "api_key", "AIza-voice");
  fake.on("POST", "/v1beta/models/gemini-3.6-flash:generateContent", gemini_says("ok"));
  std::optional<Usage> used;
  adapter("gemini")->answer({{"prompt", "x"}}, {{"api_key", ""}}, used);
  EXPECT_EQ(fake.requests()[0].headers.value("x-goog-api-key"), "AIza-voice");
}

}  // namespace
}  // namespace kestrio::providers::llm::test
