// The Ollama adapter against a fake local app on 127.0.0.1 (plain HTTP, as the app speaks).
#include "providers/llm/ollama.hpp"

#include <gtest/gtest.h>

#include "base/cancel.hpp"
#include "engine/providers/llm/llm_fixture.hpp"
#include "providers/base/base.hpp"
#include "providers/llm/adapter.hpp"

namespace kestrio::providers::llm::test {
namespace {

class OllamaApp : public ::testing::Test {
 protected:
  FakeHttp app;  // plain HTTP on 127.0.0.1
  void SetUp() override { net::set_sleeper([](double, const base::CancelToken*) {}); }
  void TearDown() override { net::set_sleeper(nullptr); }
  Json config() const { return {{"host", app.url() + "///"}}; }
  // An address where nothing listens.
  static Json closed() {
    FakeHttp gone;
    return {{"host", gone.url()}};
  }
};

TEST_F(OllamaApp, AddressAndModelName) {
  EXPECT_EQ(ollama::host(Json::object()), "http://localhost:11434");
  EXPECT_EQ(ollama::host({{"host", "http://10.0.0.5:11434///"}}), "http://10.0.0.5:11434");
  EXPECT_EQ(ollama::model(Json::object()), "llama3.1");
  EXPECT_EQ(ollama::model({{"model", ""}}), "llama3.1");
  EXPECT_EQ(ollama::model({{"model", "  qwen3:8b "}}), "qwen3:8b");
  EXPECT_EQ(ollama::model({{"model", "   "}}), "");
}

TEST_F(OllamaApp, StateAndKeyTestFollowTheListedModels) {
  struct Case {
    std::string tags;
    std::string model;
    bool installed;
    std::string message;
  };
  const Case cases[] = {
      {R"({"models": [{"name": "llama3.1:latest", "model": "llama3.1:latest", "size": 4920753328}]})", "", true,
       "Ollama is running with llama3.1."},
      {R"({"models": [{"name": "qwen3:8b"}]})", "", false,
       "The free model (llama3.1) isn't downloaded yet. Click Download the free model."},
      {R"({"models": [{"name": "qwen3:8b"}]})", "qwen3:4b", true, "Ollama is running with qwen3:4b."},
      {R"({"models": [{"name": "qwen3"}]})", "qwen3:4b", true, "Ollama is running with qwen3:4b."},
      {R"({"models": [{"name": "Llama3.1:latest"}]})", "", false,
       "The free model (llama3.1) isn't downloaded yet. Click Download the free model."},
      {R"({})", "", false, "The free model (llama3.1) isn't downloaded yet. Click Download the free model."},
  };
  auto ollama = providers::get("ollama");
  const Case* now = nullptr;
  app.on("GET", "/api/tags", [&](const FakeRequest&) { return FakeAnswer::json(200, now->tags); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tags + " " + c.model);
    now = &c;
    Json cfg = config();
    if (!c.model.empty()) cfg["model"] = c.model;
    const Json s = ollama::state(cfg);
    EXPECT_EQ(s, (Json{{"running", true}, {"installed", c.installed}, {"model", c.model.empty() ? "llama3.1" : c.model}}));
    const TestResult t = ollama->test(cfg);
    EXPECT_EQ(t.ok, c.installed);
    EXPECT_EQ(t.message, c.message);
  }
  // A closed app: not running, and a sentence that says where to get it.
  EXPECT_EQ(ollama::state(closed()), J(R"({"running": false, "installed": false, "model": "llama3.1"})"));
  const TestResult t = ollama->test(closed());
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.message, "Ollama isn't running. Install it from ollama.com and open it.");
}

TEST_F(OllamaApp, ChatSendsSystemThenUserAndNothingElse) {
  FakeAnswer reply = FakeAnswer::json(200, R"({"model": "llama3.1", "created_at": "2026-12-17T20:00:00Z",
      "message": {"role": "assistant", "content": "Hello from the app."}, "done": true, "total_duration": 100})");
  app.on("POST", "/api/chat", [&](const FakeRequest&) { return reply; });
  auto p = providers::get("ollama");
  auto* ollama = dynamic_cast<LlmProvider*>(p.get());
  ASSERT_NE(ollama, nullptr);
  EXPECT_FALSE(ollama->vision());
  std::optional<Usage> used;
  EXPECT_EQ(ollama->answer({{"system", "Be kind."}, {"prompt", "hi"}, {"max_tokens", 10}, {"images", {"/x.png"}}}, config(), used),
            "Hello from the app.");
  EXPECT_EQ(J(app.requests("POST", "/api/chat")[0].body),
            J(R"({"model": "llama3.1", "messages": [{"role": "system", "content": "Be kind."}, {"role": "user", "content": "hi"}],
                  "stream": false})"));
  ollama->answer({{"system", ""}, {"prompt", "hi"}}, config(), used);
  EXPECT_EQ(J(app.requests("POST", "/api/chat")[1].body)["messages"], J(R"([{"role": "user", "content": "hi"}])"));
  EXPECT_FALSE(used);
  reply = FakeAnswer::json(200, "[1, 2]");
  EXPECT_EQ(ollama->answer({{"prompt", "hi"}}, config(), used), "");
  // A closed app is the network layer's "couldn't reach" with its hint for this computer.
  try {
    ollama->answer({{"prompt", "hi"}}, closed(), used);
    FAIL();
  } catch (const Unavailable& e) {
    EXPECT_NE(std::string(e.what()).find("It runs on this computer"), std::string::npos) << e.what();
  }
}

std::string lines(std::initializer_list<const char*> items) {
  std::string out;
  for (const char* l : items) out += std::string(l) + "\n";
  return out;
}

TEST_F(OllamaApp, PullReportsProgressOverEveryAnnouncedLayer) {
  app.on("POST", "/api/pull",
         FakeAnswer{200, {{"Content-Type", "application/x-ndjson"}},
                    lines({R"({"status": "pulling manifest"})", "",
                           R"({"status": "pulling aaa", "digest": "sha256:aaa", "total": 100, "completed": 50})", "not json",
                           R"({"status": "pulling bbb", "digest": "sha256:bbb", "total": 300})",
                           R"({"status": "pulling ccc", "digest": "sha256:ccc", "total": 0})",
                           R"({"status": "verifying sha256 digest"})", R"({"status": "success"})",
                           R"({"status": "never read"})"}),
                    {}, true});
  std::vector<std::pair<double, long long>> seen;
  EXPECT_EQ(ollama::pull(config(), [&](double f, long long t) { seen.emplace_back(f, t); }), "success");
  EXPECT_EQ(seen, (std::vector<std::pair<double, long long>>{{0.5, 100}, {0.125, 400}, {1.0, 400}}));
  EXPECT_EQ(J(app.requests("POST", "/api/pull")[0].body), J(R"({"model": "llama3.1", "stream": true})"));
}

TEST_F(OllamaApp, PullReadsLinesThatArriveSplitAcrossPieces) {
  // A long stream reaches the reader in many pieces; every line is still read whole, once.
  std::string body;
  for (int i = 1; i <= 5000; ++i) {
    body += R"({"status": "pulling aaa", "digest": "sha256:aaa", "total": 5000, "completed": )" + std::to_string(i) + "}\n";
  }
  body += R"({"status": "success"})";  // the last line needs no line break
  app.on("POST", "/api/pull", FakeAnswer::text(200, body));
  int calls = 0;
  double last = 0;
  EXPECT_EQ(ollama::pull(config(), [&](double f, long long) {
              ++calls;
              EXPECT_GE(f, last);
              last = f;
            }),
            "success");
  EXPECT_EQ(calls, 5001);
}

TEST_F(OllamaApp, PullFailuresAndCancel) {
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string error;
  };
  const Case cases[] = {
      {"error line", FakeAnswer::text(200, lines({R"({"status": "pulling manifest"})", R"({"error": "pull model manifest: file does not exist"})",
                                                  R"({"status": "success"})"})),
       "Ollama couldn't download the model: pull model manifest: file does not exist"},
      {"ends early", FakeAnswer::text(200, lines({R"({"status": "pulling aaa", "digest": "sha256:aaa", "total": 100, "completed": 1})"})),
       "The download from Ollama stopped before it finished. Try again."},
      {"error status", FakeAnswer::json(500, R"({"error": "boom"})"), "Ollama isn't running. Open the Ollama app, then try again."},
  };
  FakeAnswer now = cases[0].answer;
  app.on("POST", "/api/pull", [&](const FakeRequest&) { return now; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now = c.answer;
    try {
      ollama::pull(config());
      ADD_FAILURE();
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  try {
    ollama::pull(closed());
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_STREQ(e.what(), "Ollama isn't running. Open the Ollama app, then try again.");
  }
  // A connection that breaks during the download is a plain failure, not a fault.
  now = FakeAnswer{200, {{"Content-Length", "100000"}}, lines({R"({"status": "pulling aaa", "digest": "sha256:aaa", "total": 100})"}), {}, false};
  try {
    ollama::pull(config());
    FAIL();
  } catch (const LLMError& e) {
    EXPECT_STREQ(e.what(), "Ollama (local): the download stopped before it finished (the connection was lost). Try again.");
  }
  // A cancel already set when the first line arrives ends the download without a progress call.
  now = FakeAnswer::text(200, lines({R"({"digest": "d", "total": 5, "completed": 5})", R"({"status": "success"})"}));
  base::CancelToken token;
  token.cancel();
  int calls = 0;
  EXPECT_EQ(ollama::pull(config(), [&](double, long long) { ++calls; }, &token), "cancelled");
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kestrio::providers::llm::test
