#include "durvex/llm.hpp"

#include <chrono>

#include "base/text.hpp"
#include "core/catalog.hpp"
#include "core/picture.hpp"
#include "core/spend.hpp"
#include "core/stack.hpp"
#include "providers/base/base.hpp"
#include "providers/llm/adapter.hpp"
#include "providers/llm/until_times.hpp"

namespace kestrio::durvex::llm {

using providers::ProviderError;
using providers::QuotaExceeded;
using providers::RateLimited;
using providers::RunContext;
using providers::Unavailable;
using providers::llm::LlmProvider;
using providers::llm::UntilTimes;

const std::map<std::string, std::string> CHECKERS = {{"claude", "claude-haiku-5-5"}};

namespace {

thread_local std::string step_name;

UntilTimes& down() {
  static UntilTimes t;
  return t;
}

double now() { return down().now(); }

// Seconds on the steady clock, for how long a call took (never the replaceable clock).
double elapsed_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void set_down(const std::string& pid, double until) { down().set(pid, until); }

void clear_down(const std::string& pid) { down().erase(pid); }

bool is_down_kind(const ProviderError& e) {
  return dynamic_cast<const Unavailable*>(&e) || dynamic_cast<const RateLimited*>(&e) ||
         dynamic_cast<const QuotaExceeded*>(&e);
}

// The last `n` code points of `text`.
std::string last_code_points(const std::string& text, std::size_t n) {
  const std::size_t total = base::code_points(text);
  if (total <= n) return text;
  const std::string head = base::cut_code_points(text, total - n);
  return text.substr(head.size());
}

std::string config_model(const Json& config) {
  if (!config.is_object()) return "";
  auto it = config.find("model");
  return (it != config.end() && it->is_string()) ? it->get<std::string>() : "";
}

}  // namespace

Step::Step(std::string name) : previous_(std::move(step_name)) { step_name = std::move(name); }
Step::~Step() { step_name = std::move(previous_); }
std::string current_step() { return step_name; }

void set_clock(std::function<double()> clock) { down().set_clock(std::move(clock)); }

double down_until(const std::string& provider_id) { return down().until(provider_id); }

void forget_down() { down().clear(); }

LLM::LLM(const std::string& provider_id, Json config, std::shared_ptr<LLM> backup)
    : id_(provider_id), provider_(providers::get(provider_id)), config_(std::move(config)), backup_(std::move(backup)) {
  if (backup_) backup_->spare_ = true;
}

LLM LLM::from_stack() {
  const Json data = core::stack::load();
  const Json active = data.value("active", Json());
  const Json& profiles = data.at("profiles");
  const Json& profile = profiles.at(active.get<std::string>());
  const Json main = profile.value("llm", Json());
  if (!main.is_object() || main.empty()) throw LLMError("No LLM is chosen. Pick one in Settings.");
  const std::string main_id = main.value("id", "");
  std::vector<Json> kept;
  const Json backups = profile.value(std::string(core::stack::BACKUP), Json::array());
  if (backups.is_array()) {
    for (const Json& e : backups) {
      if (!e.is_object()) continue;
      if (e.contains("enabled") && !base::truthy(e["enabled"])) continue;
      const Json id = e.value("id", Json());
      if (!id.is_string() || id == main_id || !providers::discover().find(id.get<std::string>())) continue;
      kept.push_back(e);
    }
  }
  std::shared_ptr<LLM> chain;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    chain = std::make_shared<LLM>((*it)["id"].get<std::string>(), core::stack::resolved_config(*it), chain);
  }
  return LLM(main_id, core::stack::resolved_config(main), chain);
}

LLM LLM::checker() const {
  auto it = CHECKERS.find(id_);
  if (it == CHECKERS.end()) return *this;
  const std::string& cheap = it->second;
  if (config_model(config_) == cheap) return *this;
  if (config_.is_object() && config_.contains("checks_with_main_model") && base::truthy(config_["checks_with_main_model"])) {
    return *this;
  }
  Json cfg = config_.is_object() ? config_ : Json::object();
  cfg["model"] = cheap;
  std::shared_ptr<LLM> b = backup_ ? std::make_shared<LLM>(backup_->checker()) : nullptr;
  return LLM(id_, std::move(cfg), std::move(b));
}

std::string LLM::name() const { return provider_->info().display_name; }

bool LLM::sees() const {
  const auto* p = dynamic_cast<const LlmProvider*>(provider_.get());
  return p && p->vision();
}

Json LLM::call(const Json& request, std::optional<Usage>& used) const {
  try {
    if (auto* p = dynamic_cast<LlmProvider*>(provider_.get())) return p->answer(request, config_, used);
    return provider_->run(request, config_, RunContext{});
  } catch (const core::picture::PictureError& e) {
    // A picture that can't be read or is too large: no model can do better, so no backup is asked.
    throw LLMError(name() + ": " + e.what(), std::current_exception());
  }
}

std::string LLM::text(const std::string& system, const std::string& prompt, long long max_tokens,
                      const std::vector<std::string>& images) const {
  Json request = Json::object();
  request["system"] = system;
  request["prompt"] = prompt;
  request["max_tokens"] = max_tokens;
  if (!images.empty()) {
    if (!sees()) throw LLMError(name() + " can't look at images.");
    request["images"] = images;
  }
  const LLM* chosen = backup_.get();
  while (chosen && !images.empty() && !chosen->sees()) chosen = chosen->backup_.get();
  const bool resting = chosen && down_until(id_) > now();
  if (resting) {
    try {
      return chosen->text(system, prompt, max_tokens, images);
    } catch (const LLMError&) {
      // The backup couldn't answer either: ask the resting provider after all.
    }
  }

  std::optional<Usage> used;
  const auto start = std::chrono::steady_clock::now();
  Json answer;
  try {
    answer = call(request, used);
  } catch (const ProviderError& e) {
    // The cause is this provider's own failure, also when the backup fails after it.
    const std::exception_ptr provider_error = std::current_exception();
    if (used) spend(system, prompt, "", images.size(), elapsed_since(start), used);
    const bool down = is_down_kind(e);
    if (chosen && !resting && (down || spare_)) {
      if (down) set_down(id_, now() + DOWN_FOR);
      try {
        return chosen->text(system, prompt, max_tokens, images);
      } catch (const LLMError& b) {
        throw LLMError(name() + ": " + e.what() + " The backup AI couldn't answer either. " + b.what(), provider_error);
      }
    }
    throw LLMError(name() + ": " + e.what(), provider_error);
  }
  clear_down(id_);
  const std::string out = answer.is_string() ? answer.get<std::string>() : std::string();
  spend(system, prompt, out, images.size(), elapsed_since(start), used);
  if (!answer.is_string() || base::strip(out).empty()) throw LLMError(name() + " returned an empty answer.");
  return out;
}

void LLM::spend(const std::string& system, const std::string& prompt, const std::string& out, std::size_t n_images,
                double secs, const std::optional<Usage>& used) const {
  try {
    std::string model;
    long long in = 0;
    long long produced = 0;
    if (used) {
      model = used->model;
      in = used->input;
      produced = used->output;
    } else {
      const std::string chosen = config_model(config_);
      model = chosen.empty() ? "" : core::catalog::resolve_model(id_, chosen);
      in = static_cast<long long>((base::code_points(system) + base::code_points(prompt)) / 4) +
           1500 * static_cast<long long>(n_images);
      produced = static_cast<long long>(base::code_points(out) / 4);
    }
    const Json price = model.empty() ? Json::object() : core::catalog::price(id_, model);
    const double cost = static_cast<double>(in) / 1e6 * price.value("in", 0.0) +
                        static_cast<double>(produced) / 1e6 * price.value("out", 0.0);
    core::spend::Paid paid;
    paid.model = model;
    paid.kind = "ai";
    paid.secs = secs;
    paid.images = static_cast<int>(n_images);
    paid.step = current_step();
    core::spend::record(id_, cost, paid);
  } catch (...) {
    // Spend recording never fails a call.
  }
}

void LLM::structured(const Json& schema, const std::function<void(const Json&)>& check, const std::string& system,
                     const std::string& prompt, const JsonAsk& ask) const {
  const std::string schema_text = base::json_text(schema, base::JsonStyle{-1, false, true, true});
  const std::string full =
      prompt + "\n\nReply with ONE JSON object only (no prose, no code fences) that matches this JSON Schema:\n" + schema_text;
  std::string last_error;
  std::string last_reply;
  for (int i = 0; i < ask.retries + 1; ++i) {
    const std::string this_try =
        last_error.empty() ? full
                           : full + "\n\nYour previous reply was not valid: " + base::cut_code_points(last_error, 800) +
                                 "\nReply again with corrected JSON only.";
    last_reply = text(system, this_try, ask.max_tokens, ask.images);
    try {
      check(extract_json(last_reply, ask.partial));
      return;
    } catch (const base::ValueError& e) {
      last_error = e.what();
    }
  }
  const std::string tail = last_code_points(base::join(base::split_whitespace(last_reply), " "), 160);
  std::string message = name() + " didn't return usable structured output: " + base::cut_code_points(last_error, 300);
  if (!tail.empty()) message += " (reply ended: ..." + tail + ")";
  throw LLMError(message);
}

void LLM::watched(const Json& schema, const std::function<void(const Json&)>& check, const std::string& system,
                  const std::string& prompt, const std::string& url, long long max_tokens) const {
  const auto* p = dynamic_cast<const LlmProvider*>(provider_.get());
  if (!p || !p->watches_links()) throw LLMError(name() + " can't watch a YouTube link.");
  const std::string full = prompt + "\n\nReply with ONE JSON object only that matches this JSON Schema:\n" +
                           base::json_text(schema, base::JsonStyle{-1, false, true, true});
  Json request = Json::object();
  request["system"] = system;
  request["prompt"] = full;
  request["max_tokens"] = max_tokens;
  request["videos"] = Json::array({url});
  request["json"] = true;
  std::optional<Usage> used;
  const auto start = std::chrono::steady_clock::now();
  Json answer;
  try {
    answer = call(request, used);
  } catch (const ProviderError& e) {
    if (used) spend(system, full, "", 0, elapsed_since(start), used);
    throw LLMError(name() + ": " + e.what(), std::current_exception());
  }
  const std::string reply = answer.is_string() ? answer.get<std::string>() : std::string();
  spend(system, full, reply, 0, elapsed_since(start), used);
  try {
    check(extract_json(reply, true));
  } catch (const base::ValueError& e) {
    throw LLMError(name() + " watched it but didn't answer in a usable form: " + base::cut_code_points(e.what(), 200),
                   std::current_exception());
  }
}

}  // namespace kestrio::durvex::llm
