// The OpenAI adapter: one LLM request as one Responses API call.
#include <cmath>

#include "base/random.hpp"
#include "base/text.hpp"
#include "core/catalog.hpp"
#include "providers/llm/adapter.hpp"
#include "providers/llm/images.hpp"
#include "providers/net/net.hpp"

namespace kestrio::providers::llm {

namespace {

constexpr const char* OPENAI_API = "https://api.openai.com/v1/responses";

std::string chosen_model(const Json& config) {
  const Json chosen = config.is_object() ? config.value("model", Json()) : Json();
  return core::catalog::resolve_model("openai", chosen.is_string() ? chosen.get<std::string>() : "");
}

class OpenAI : public LlmProvider {
 public:
  const ProviderInfo& info() const override {
    static const ProviderInfo i = [] {
      ProviderInfo p;
      p.id = "openai";
      p.slot = "llm";
      p.display_name = "OpenAI (GPT)";
      p.signup_url = "https://platform.openai.com/api-keys";
      p.fields = {
          Field("api_key", "API key", "secret", false, nullptr, {},
                "Saved once for all OpenAI cards: leave empty if you already added it on another one."),
          Field("model", "Model", "select", false, "gpt-6-luna", {"gpt-6-luna", "gpt-6.1-terra", "gpt-6.1-sol", "gpt-6-astra"},
                "luna is cheapest; terra writes better scripts for a little more.", "models"),
      };
      return p;
    }();
    return i;
  }
  bool vision() const override { return true; }

  TestResult test(const Json& config) override {
    try {
      call(config, "", "Reply with OK.", 16, {}, 3);
      return {true, "OpenAI answered."};
    } catch (const ProviderError& e) {
      return {false, e.what()};
    }
  }

  // OpenAI's token counts are not read: the facade estimates them.
  std::string answer(const Json& request, const Json& config, std::optional<Usage>&) override {
    const std::string system = request_system(request);
    const std::string prompt = request_prompt(request);
    return call(config, system, prompt, request_max_tokens(request), request_list(request, "images"), 8);
  }

  double estimate_cost(const Json& request, const Json& config) const override {
    const Json p = core::catalog::price("openai", chosen_model(config));
    const double in = p.value("in", 0.0);
    const double out = p.value("out", 0.0);
    const std::size_t chars = base::code_points(request_system(request)) +
                              base::code_points(request.contains("prompt") && request["prompt"].is_string()
                                                          ? request["prompt"].get<std::string>()
                                                          : std::string());
    const double pictures = 1500.0 * static_cast<double>(request_list(request, "images").size());
    const double output = static_cast<double>(request_max_tokens(request));
    const double cost = (static_cast<double>(chars) / 4.0 + pictures) / 1e6 * in + output / 1e6 * out;
    return std::round(cost * 10000.0) / 10000.0;
  }

 private:
  std::string call(const Json& config, const std::string& system, const std::string& prompt, long long max_tokens,
                   const std::vector<std::string>& pictures, int attempts) {
    const std::string key = shared_key(config, "OpenAI API key", "openai");
    const std::string model = chosen_model(config);
    Json content = Json::array();
    int n = 0;
    for (const std::string& path : pictures) {
      const std::string bytes = images::prepared(path);
      content.push_back({{"type", "input_text"}, {"text", "Image " + std::to_string(++n) + ":"}});
      content.push_back({{"type", "input_image"},
                         {"image_url", "data:" + images::media_type(bytes) + ";base64," + base::base64(bytes)},
                         {"detail", "auto"}});
    }
    content.push_back({{"type", "input_text"}, {"text", prompt}});
    const long long headroom = setting_int("openai", "reasoning_headroom", 2000);

    Json body = Json::object();
    body["model"] = model;
    body["input"] = Json::array({{{"role", "user"}, {"content", std::move(content)}}});
    body["store"] = false;
    body["max_output_tokens"] = std::max(256LL, max_tokens) + headroom;
    if (!system.empty()) body["instructions"] = system;
    const Json effort = core::catalog::setting("openai", "reasoning_effort", "low");
    const Json plain = core::catalog::setting("openai", "no_reasoning_models", Json::array());
    bool listed = false;
    if (plain.is_array()) {
      for (const Json& m : plain) listed = listed || m == model;
    }
    if (base::truthy(effort) && !listed) body["reasoning"] = {{"effort", effort}};

    HttpJsonOptions o;
    o.body = std::move(body);
    o.headers = {{"Authorization", "Bearer " + key}};
    o.timeout = 300;
    o.provider = "openai";
    o.label = "OpenAI";
    o.costly = true;
    o.attempts = attempts;
    const Json reply = http_json(core::catalog::endpoint("openai", "responses", OPENAI_API), o);

    const Json output = net::dig(reply, "output");
    if (!output.is_array()) throw BadResponse("OpenAI answered in a format Kestrio doesn't recognize.");
    std::string text;
    std::string refusal;
    for (const Json& item : output) {
      if (!item.is_object() || item.value("type", Json()) != "message") continue;
      const Json parts = item.value("content", Json());
      if (!parts.is_array()) continue;
      for (const Json& part : parts) {
        if (!part.is_object()) continue;
        const Json type = part.value("type", Json());
        if (type == "output_text" && part.contains("text") && part["text"].is_string()) {
          text += part["text"].get<std::string>();
        } else if (type == "refusal") {
          const Json r = part.value("refusal", Json());
          refusal = r.is_string() ? r.get<std::string>() : "no reason given";
        }
      }
    }
    const Json status = reply.value("status", Json());
    if (text.empty() && !refusal.empty()) {
      throw ProviderError("OpenAI declined this request (" + base::cut_code_points(refusal, 200) + ").");
    }
    if (text.empty() && status == "incomplete") {
      throw ProviderError("OpenAI ran out of room before answering. Try again, or pick a larger model.");
    }
    if (status == "failed") {
      const Json why = net::dig(reply, "error.message");
      throw ProviderError("OpenAI couldn't answer (" + (why.is_null() ? std::string("no reason given") : (why.is_string() ? why.get<std::string>() : base::json_text(why))) + ").");
    }
    return text;
  }
};

}  // namespace

}  // namespace kestrio::providers::llm

using kestrio::providers::llm::OpenAI;
KESTRIO_PROVIDER(OpenAI)
