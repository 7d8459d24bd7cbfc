#pragma once
// The one way every feature asks the customer's language model for anything: text, structured
// answers validated against a record type, and (for models that can) a public video watched by
// its link. The facade calls the adapter chosen for the "llm" slot and adds what no adapter does
// alone: pictures only for models that can see, a chain of backup models used when the main one is
// busy, rate-limited or out of credit (with a five-minute rest for a provider that just failed that
// way), a cheaper checker model, one error kind (LLMError) and one spend record per call.
//
// The spend record of a call is filed under the spending project of the running job (core/spend's
// ForProject) and tagged with the feature step that asked, which the feature names with a Step
// scope around its calls.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "durvex/llm_json.hpp"
#include "providers/llm/adapter.hpp"

namespace kestrio::durvex::llm {

using base::Json;

using providers::llm::LLMError;
using providers::llm::Usage;

// Names the feature step ("matcher.check") of the calls made on this thread while it lives, for
// their spend records. Scopes nest; a call outside any scope is recorded with an empty step.
class Step {
 public:
  explicit Step(std::string name);
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

 private:
  std::string previous_;
};
std::string current_step();

// Seconds a provider rests after it failed busy, rate-limited or out of credit with a backup at hand.
inline constexpr double DOWN_FOR = 300.0;
// The cheaper checker model per provider id.
extern const std::map<std::string, std::string> CHECKERS;
// The monotonic clock of the down-timers, in seconds; tests replace it (null: the real clock).
void set_clock(std::function<double()> clock);
// The provider's down-timer deadline (0 when it has none), and forgetting every timer (for tests).
double down_until(const std::string& provider_id);
void forget_down();

// The options of a structured answer.
struct JsonAsk {
  long long max_tokens = 8000;
  int retries = 1;  // corrective tries after the first
  std::vector<std::string> images;
  bool partial = false;  // rescue the finished items of a reply cut off inside a list
};

class LLM {
 public:
  // A facade on a new adapter of `provider_id` (ProviderError "Unknown provider: <id>" when none is
  // registered), with the configuration handed to every call and the facade to ask when this one
  // can't answer (which becomes a spare).
  LLM(const std::string& provider_id, Json config, std::shared_ptr<LLM> backup = nullptr);

  // The main model of the active provider profile with its backup chain, read afresh from the
  // stack. LLMError "No LLM is chosen. Pick one in Settings." when the profile has none.
  static LLM from_stack();
  // The facade for cheap, high-volume checks: the provider's checker model when it has one.
  LLM checker() const;

  const std::string& provider_id() const { return id_; }
  const Json& config() const { return config_; }
  const std::shared_ptr<LLM>& backup() const { return backup_; }
  bool spare() const { return spare_; }
  // The adapter's display name, which starts every message of the facade.
  std::string name() const;
  // Whether the adapter's models can be sent pictures.
  bool sees() const;

  // One answer as text, exactly as the model gave it.
  std::string text(const std::string& system, const std::string& prompt, long long max_tokens = 4000,
                   const std::vector<std::string>& images = {}) const;

  // One JSON object matching record type T, asked again with the problem when a reply doesn't fit.
  template <class T>
  T json(const std::string& system, const std::string& prompt, const JsonAsk& ask = {}) const {
    T out{};
    structured(record_schema<T>(), [&out](const Json& v) { out = base::read_record<T>(v); }, system, prompt, ask);
    return out;
  }

  // A public video watched by its link, answered as record type T; one try, no backup.
  template <class T>
  T watch(const std::string& system, const std::string& prompt, const std::string& url, long long max_tokens = 16000) const {
    T out{};
    watched(record_schema<T>(), [&out](const Json& v) { out = base::read_record<T>(v); }, system, prompt, url, max_tokens);
    return out;
  }

  // The untyped cores of json and watch: `check` validates the extracted object and throws a
  // ValueError naming the problem when it doesn't fit.
  void structured(const Json& schema, const std::function<void(const Json&)>& check, const std::string& system,
                  const std::string& prompt, const JsonAsk& ask) const;
  void watched(const Json& schema, const std::function<void(const Json&)>& check, const std::string& system,
               const std::string& prompt, const std::string& url, long long max_tokens) const;

 private:
  // Calls the adapter once; `used` gets the vendor's token counts when it reports them.
  Json call(const Json& request, std::optional<Usage>& used) const;
  void spend(const std::string& system, const std::string& prompt, const std::string& out, std::size_t n_images,
             double secs, const std::optional<Usage>& used) const;

  std::string id_;
  std::shared_ptr<providers::Provider> provider_;
  Json config_;
  std::shared_ptr<LLM> backup_;
  bool spare_ = false;
};

}  // namespace kestrio::durvex::llm
