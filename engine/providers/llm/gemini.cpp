// The Gemini adapter: one LLM request as one generateContent call, with another catalog model
// answering when the chosen one stays busy.
#include "providers/llm/gemini.hpp"

#include <algorithm>
#include <map>

#include "base/json_text.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "core/catalog.hpp"
#include "providers/llm/adapter.hpp"
#include "providers/llm/images.hpp"
#include "providers/llm/until_times.hpp"
#include "providers/net/net.hpp"

namespace kestrio::providers::llm {

namespace {

UntilTimes& busy() {
  static UntilTimes t;
  return t;
}
double now() { return busy().now(); }
void mark_busy(const std::string& model) { busy().set(model, now() + gemini::BUSY_FOR); }

long long count(const Json& reply, const char* path) {
  const Json v = net::dig(reply, path, 0);
  return v.is_number() ? static_cast<long long>(v.get<double>()) : 0;
}

Usage usage_of(const std::string& model, const Json& reply) {
  return Usage{model, count(reply, "usageMetadata.promptTokenCount"),
               count(reply, "usageMetadata.candidatesTokenCount") + count(reply, "usageMetadata.thoughtsTokenCount")};
}

std::string upper_to_lower(std::string s) { return base::to_lower(s); }

class Gemini : public LlmProvider {
 public:
  const ProviderInfo& info() const override {
    static const ProviderInfo i = [] {
      ProviderInfo p;
      p.id = "gemini";
      p.slot = "llm";
      p.display_name = "Gemini (Google)";
      p.signup_url = "https://aistudio.google.com/app/apikey";
      p.fields = {
          Field("api_key", "API key", "secret", false, nullptr, {},
                "Saved once for all Gemini (Google) cards: leave empty if you already added it on another one."),
          Field("model", "Model", "select", false, "gemini-3.6-flash",
                {"gemini-3.6-flash", "gemini-3.8-flash", "gemini-3.5-flash-lite"}, "", "models"),
      };
      p.license_info = {{"note", "Free tier: Google may use your prompts to improve its products. Paid tier: it doesn't."}};
      return p;
    }();
    return i;
  }
  bool vision() const override { return true; }
  bool watches_links() const override { return true; }

  TestResult test(const Json& config) override {
    try {
      std::optional<Usage> used;
      call(config, "", "Reply with OK.", 64, {}, false, {}, false, used);
      return {true, "Gemini answered."};
    } catch (const ProviderError& e) {
      return {false, e.what()};
    }
  }

  std::string answer(const Json& request, const Json& config, std::optional<Usage>& used) override {
    const std::string system = request_system(request);
    const std::string prompt = request_prompt(request);
    const bool as_json = request.contains("json") && base::truthy(request["json"]);
    return call(config, system, prompt, request_max_tokens(request), request_list(request, "images"), true,
                request_list(request, "videos"), as_json, used);
  }

 private:
  std::string call(const Json& config, const std::string& system, const std::string& prompt, long long max_tokens,
                   const std::vector<std::string>& pictures, bool switch_models, const std::vector<std::string>& videos,
                   bool as_json, std::optional<Usage>& used) {
    const std::string key = shared_key(config, "Gemini API key", "gemini");
    const Json chosen = config.is_object() ? config.value("model", Json()) : Json();
    const std::string model = core::catalog::resolve_model("gemini", chosen.is_string() ? chosen.get<std::string>() : "");
    Json parts = Json::array();
    int n = 0;
    for (const std::string& path : pictures) {
      const std::string bytes = images::prepared(path);
      parts.push_back({{"text", "Image " + std::to_string(++n) + ":"}});
      parts.push_back({{"inlineData", {{"mimeType", images::media_type(bytes)}, {"data", base::base64(bytes)}}}});
    }
    for (const std::string& link : videos) parts.push_back({{"fileData", {{"fileUri", link}}}});
    parts.push_back({{"text", prompt}});

    Json generation = Json::object();
    generation["maxOutputTokens"] = std::max(256LL, max_tokens) + setting_int("gemini", "thinking_headroom", 4000);
    if (!videos.empty()) generation["mediaResolution"] = core::catalog::setting("gemini", "video_resolution", "MEDIA_RESOLUTION_LOW");
    if (as_json) generation["responseMimeType"] = "application/json";
    Json body = Json::object();
    body["contents"] = Json::array({{{"role", "user"}, {"parts", std::move(parts)}}});
    body["generationConfig"] = std::move(generation);
    if (!system.empty()) body["systemInstruction"] = {{"parts", Json::array({{{"text", system}}})}};

    used.reset();
    const Json reply = ask(model, key, body, switch_models, used);
    if (!used && count(reply, "usageMetadata.promptTokenCount") != 0) used = usage_of(model, reply);

    const Json block = net::dig(reply, "promptFeedback.blockReason");
    if (base::truthy(block)) {
      throw ProviderError("Gemini declined this request (" + (block.is_string() ? block.get<std::string>() : base::json_text(block)) + ").");
    }
    const Json candidate = net::dig(reply, "candidates.0");
    if (!candidate.is_object() || candidate.empty()) {
      throw BadResponse("Gemini answered in a format Kestrio doesn't recognize.");
    }
    const Json finish = candidate.value("finishReason", Json());
    static const std::vector<std::string> declined = {"SAFETY", "RECITATION", "BLOCKLIST", "PROHIBITED_CONTENT", "SPII"};
    if (finish.is_string() && std::find(declined.begin(), declined.end(), finish.get<std::string>()) != declined.end()) {
      throw ProviderError("Gemini declined this request (" + upper_to_lower(finish.get<std::string>()) + ").");
    }
    std::string text;
    const Json got = net::dig(candidate, "content.parts");
    if (got.is_array()) {
      for (const Json& p : got) {
        if (!p.is_object() || !p.contains("text") || !p["text"].is_string()) continue;
        if (p.contains("thought") && base::truthy(p["thought"])) continue;
        text += p["text"].get<std::string>();
      }
    }
    if (text.empty() && finish == "MAX_TOKENS") {
      throw ProviderError("Gemini ran out of room before answering. Try again, or pick a larger model.");
    }
    return text;
  }

  Json post(const std::string& m, const std::string& key, const Json& body, int attempts) {
    HttpJsonOptions o;
    o.body = body;
    o.headers = {{"x-goog-api-key", key}};
    o.timeout = 300;
    o.provider = "gemini";
    o.label = "Gemini";
    o.costly = true;
    o.attempts = attempts;
    // The model id is the customer's text: encoded, it can only ever name one path segment.
    return http_json(core::catalog::endpoint("gemini", "base", gemini::API) + "/models/" + base::percent_encode(m) +
                         ":generateContent",
                     o);
  }

  Json ask(const std::string& model, const std::string& key, const Json& body, bool switch_models, std::optional<Usage>& used) {
    if (!switch_models) return post(model, key, body, 3);
    const double at = now();
    std::vector<std::string> order{model};
    for (const std::string& m : core::catalog::models("gemini")) {
      if (m != model) order.push_back(m);
    }
    std::vector<bool> busy_now;
    for (const std::string& m : order) busy_now.push_back(busy().until(m) > at);
    std::vector<std::size_t> idx(order.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return !busy_now[a] && busy_now[b]; });
    for (std::size_t i : idx) {
      const std::string& m = order[i];
      try {
        Json reply = post(m, key, body, m == model ? 5 : 3);
        if (m != model) used = usage_of(m, reply);
        return reply;
      } catch (const ProviderError& e) {
        if (gemini::is_busy(e)) {
          mark_busy(m);
          continue;
        }
        if (m == model) throw;
      }
    }
    return post(model, key, body, 8);
  }
};

}  // namespace

namespace gemini {

bool is_busy(const net::ProviderError& e) { return e.status.value_or(0) >= 500; }

void set_clock(std::function<double()> clock) { busy().set_clock(std::move(clock)); }

double busy_until(const std::string& model) { return busy().until(model); }

void forget_busy() { busy().clear(); }

}  // namespace gemini

}  // namespace kestrio::providers::llm

using kestrio::providers::llm::Gemini;
KESTRIO_PROVIDER(Gemini)
