#pragma once
// The writer against a fake Claude over HTTPS that answers from a table keyed by the prompt's
// purpose (a phrase the prompt holds), and a stand-in research whose sources read as a marker.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "durvex/llm.hpp"
#include "durvex/writer.hpp"
#include "engine/providers/llm/llm_fixture.hpp"

namespace kestrio::durvex::writer::test {

using providers::llm::test::claude_says;
using providers::llm::test::J;
using testing::FakeAnswer;
using testing::FakeRequest;

inline const std::string MESSAGES = "/v1/messages";
inline const std::string SCHEMA_TAIL = "\n\nReply with ONE JSON object only";

// One request the fake model received.
// The prompt text of a Messages API request (plain content, or the text block beside pictures).
inline std::string user_text(const Json& body) {
  const Json& content = body["messages"][0]["content"];
  if (content.is_string()) return content.get<std::string>();
  for (const Json& block : content) {
    if (block.value("type", "") == "text") return block["text"].get<std::string>();
  }
  return "";
}

struct Asked {
  std::string system;
  std::string prompt;  // as the writer built it, without the facade's schema line
  std::string schema;  // the JSON Schema text the facade appended
  long long max_tokens = 0;
};

class WriterLlm : public providers::llm::test::LlmServices {
 protected:
  void SetUp() override {
    LlmServices::SetUp();
    Research r;
    r.as_prompt = [](const std::vector<Source>& sources, long long budget) {
      std::string out = "<" + std::to_string(budget) + ">";
      for (const Source& s : sources) out += " " + s.id;
      return out;
    };
    set_research(r);
    fake.on("POST", MESSAGES, [this](const FakeRequest& req) {
      if (before_answer) before_answer();
      const Json body = base::json_parse(req.body);
      const std::string text = user_text(body) + "\n" +
                               body["system"].get<std::string>();
      const std::lock_guard<std::mutex> hold(mu_);
      for (auto& [key, replies] : table_) {
        if (text.find(key) == std::string::npos) continue;
        std::size_t& n = used_[key];
        const std::string reply = replies[std::min(n, replies.size() - 1)];
        ++n;
        return claude_says(reply);
      }
      return FakeAnswer::json(500, R"({"type": "error", "error": {"type": "api_error", "message": "no answer for this"}})");
    });
  }
  void TearDown() override {
    set_research({});
    LlmServices::TearDown();
  }

  // The model's replies, in order, to prompts holding `key` (the last one repeats).
  void answer(const std::string& key, std::vector<std::string> replies) {
    const std::lock_guard<std::mutex> hold(mu_);
    table_.emplace_back(key, std::move(replies));
  }
  void answer(const std::string& key, const Json& reply) { answer(key, std::vector<std::string>{reply.dump()}); }

  std::vector<Asked> asked() const {
    std::vector<Asked> out;
    for (const Json& b : bodies("POST", MESSAGES)) {
      const std::string full = user_text(b);
      const std::size_t cut = full.find(SCHEMA_TAIL);
      const std::size_t schema_at = full.find("JSON Schema:\n", cut);
      out.push_back({b["system"].get<std::string>(), full.substr(0, cut),
                     schema_at == std::string::npos ? "" : full.substr(schema_at + 13), b["max_tokens"].get<long long>()});
    }
    return out;
  }

  // Runs on the fake's thread before each answer (what the customer does while the model writes).
  std::function<void()> before_answer;
  const llm::LLM llm{"claude", Json{{"api_key", "sk-ant-1"}, {"model", "claude-sonnet-5-5"}}};

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::vector<std::string>>> table_;
  std::map<std::string, std::size_t> used_;
};

// A GenScript answer: one section per entry, each paragraph `words` words long citing `cite`.
inline Json gen_answer(const std::string& title, const std::vector<std::pair<std::string, std::vector<Json>>>& sections) {
  Json out = {{"title", title}, {"sections", Json::array()}};
  for (const auto& [heading, paragraphs] : sections) {
    out["sections"].push_back({{"heading", heading}, {"paragraphs", paragraphs}});
  }
  return out;
}

// A paragraph of `n` distinct words ("w1 w2 ... wn.") citing `ids`.
inline Json words_paragraph(int n, const std::string& stem, const std::vector<std::string>& ids = {}) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += (i > 1 ? " " : "") + stem + std::to_string(i);
  Json p = {{"text", text + "."}};
  if (!ids.empty()) p["citations"] = ids;
  return p;
}

}  // namespace kestrio::durvex::writer::test
