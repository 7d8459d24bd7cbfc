#pragma once
// What every language-model adapter adds to a Provider: whether its models can look at pictures
// or watch public video links, and one answer with the token counts the vendor reported for that
// very call. The counts travel with the call (an out-parameter the caller owns), never on the
// adapter object, so concurrent calls through one adapter each price their own answer.
//
// The llm slot request is a JSON object with `system` (text), `prompt` (text, required),
// `max_tokens` (4000 when absent) and, only when pictures go along, `images` (picture file paths);
// the video-watching call adds `videos` (public links) and `json` (true: ask for a JSON reply).
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"

#include "providers/base/base.hpp"

namespace kestrio::providers::llm {

// Every way a language-model call can fail to give a usable answer: one sentence for the customer
// that starts with the provider's display name. An expected failure (the job fails with the
// sentence; a request is answered 400). `cause()` holds the provider error it was made from, when
// there was one. Raised by the LLM facade (durvex/llm) and by the Ollama download.
class LLMError : public base::RuntimeError {
 public:
  explicit LLMError(const std::string& sentence, std::exception_ptr cause = nullptr)
      : base::RuntimeError(sentence), cause_(std::move(cause)) {}
  const char* kind() const noexcept override { return "LLMError"; }
  bool expected() const noexcept override { return true; }
  std::exception_ptr cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// Token counts of one answer: the model that answered, input tokens, output tokens.
struct Usage {
  std::string model;
  long long input = 0;
  long long output = 0;
};

class LlmProvider : public Provider {
 public:
  // The models can be sent pictures.
  virtual bool vision() const { return false; }
  // The models can watch public video links.
  virtual bool watches_links() const { return false; }
  // One answer as text. `used` is set when the vendor reported token counts, also when the call
  // then fails (a refusal or a cut-off answer is still paid for). Throws a ProviderError kind.
  virtual std::string answer(const Json& request, const Json& config, std::optional<Usage>& used) = 0;
  // The slot call of the framework: the answer's text.
  Json run(const Json& request, const Json& config, const RunContext& context) override;
};

// Request values with the slot's defaults: `prompt` is required (KeyError "prompt" when missing).
std::string request_system(const Json& request);
std::string request_prompt(const Json& request);
long long request_max_tokens(const Json& request);
// The picture paths (or video links) under `key`; none when missing, null or empty.
std::vector<std::string> request_list(const Json& request, const char* key);
// A catalog setting read as a whole number: `fallback` when the setting is absent; 0 when it is
// null, false, empty or not a number.
long long setting_int(const std::string& pid, const std::string& name, long long fallback);

}  // namespace kestrio::providers::llm
