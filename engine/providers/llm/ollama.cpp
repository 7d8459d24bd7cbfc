// The Ollama adapter: chat with the local app, its state, and the model download.
#include "providers/llm/ollama.hpp"

#include <map>
#include <set>

#include "base/numbers.hpp"
#include "base/cancel.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"
#include "providers/llm/adapter.hpp"
#include "providers/net/net.hpp"

namespace kestrio::providers::llm {

namespace {

std::string text_of(const Json& config, const char* key) {
  if (!config.is_object()) return "";
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

long long whole(const Json& v) {
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) return base::whole_number_text(v.get<std::string>()).value_or(0);
  return 0;
}

class Ollama : public LlmProvider {
 public:
  const ProviderInfo& info() const override {
    static const ProviderInfo i = [] {
      ProviderInfo p;
      p.id = "ollama";
      p.slot = "llm";
      p.display_name = "Ollama (local)";
      p.signup_url = "https://ollama.com/download";
      p.free = true;
      p.local = true;
      p.fields = {
          Field("host", "Ollama address", "text", false, ollama::DEFAULT_HOST),
          Field("model", "Model", "text", false, ollama::DEFAULT_MODEL, {},
                "The free model Kestrio downloads for you (Download the free model). Leave it as it is."),
      };
      return p;
    }();
    return i;
  }

  TestResult test(const Json& config) override {
    const Json s = ollama::state(config);
    const std::string m = s["model"].get<std::string>();
    if (!s["running"].get<bool>()) return {false, "Ollama isn't running. Install it from ollama.com and open it."};
    if (!s["installed"].get<bool>()) {
      return {false, "The free model (" + m + ") isn't downloaded yet. Click Download the free model."};
    }
    return {true, "Ollama is running with " + m + "."};
  }

  // The local app reports no cost; max_tokens and pictures are not sent.
  std::string answer(const Json& request, const Json& config, std::optional<Usage>&) override {
    Json messages = Json::array();
    const std::string system = request_system(request);
    if (!system.empty()) messages.push_back({{"role", "system"}, {"content", system}});
    messages.push_back({{"role", "user"}, {"content", request_prompt(request)}});
    Json body = Json::object();
    body["model"] = ollama::model(config);
    body["messages"] = std::move(messages);
    body["stream"] = false;
    HttpJsonOptions o;
    o.body = std::move(body);
    o.timeout = 900;
    o.provider = "ollama";
    o.label = "Ollama";
    const Json reply = http_json(ollama::host(config) + "/api/chat", o);
    if (!reply.is_object()) return "";
    const Json message = reply.value("message", Json::object());
    if (!message.is_object()) return "";
    const Json content = message.value("content", Json(""));
    return content.is_string() ? content.get<std::string>() : base::json_text(content);
  }
};

}  // namespace

namespace ollama {

std::string host(const Json& config) {
  std::string h = text_of(config, "host");
  if (h.empty()) h = DEFAULT_HOST;
  while (!h.empty() && h.back() == '/') h.pop_back();
  return h;
}

std::string model(const Json& config) {
  std::string m = text_of(config, "model");
  if (m.empty()) m = DEFAULT_MODEL;
  return base::strip(m);
}

Json state(const Json& config) {
  const std::string wanted = model(config);
  Json tags;
  try {
    HttpJsonOptions o;
    o.timeout = 5;
    o.attempts = 1;
    o.provider = "ollama";
    o.label = "Ollama";
    tags = http_json(host(config) + "/api/tags", o);
  } catch (const ProviderError&) {
    return Json{{"running", false}, {"installed", false}, {"model", wanted}};
  }
  std::set<std::string> known;
  const Json models = tags.is_object() ? tags.value("models", Json::array()) : Json::array();
  if (models.is_array()) {
    for (const Json& m : models) {
      const Json name = m.is_object() ? m.value("name", Json("")) : Json("");
      if (!name.is_string()) continue;
      const std::string n = name.get<std::string>();
      known.insert(n);
      known.insert(n.substr(0, n.find(':')));
    }
  }
  const bool installed = known.count(wanted) > 0 || known.count(wanted.substr(0, wanted.find(':'))) > 0;
  return Json{{"running", true}, {"installed", installed}, {"model", wanted}};
}

std::string pull(const Json& config, const std::function<void(double, long long)>& on_progress,
                 const base::CancelToken* cancel) {
  enum class End { open, success, cancelled, error };
  struct Stop {};
  End end = End::open;
  std::string error_text;
  bool got_data = false;
  std::string partial;
  std::map<std::string, std::pair<long long, long long>> layers;

  const auto totals = [&] {
    long long done = 0;
    long long total = 0;
    for (const auto& [digest, pair] : layers) {
      done += pair.first;
      total += pair.second;
    }
    return std::pair{done, total};
  };
  // One line of the progress stream; true when the download has ended.
  const auto line = [&](std::string_view raw) {
    if (cancel && cancel->cancelled()) {
      end = End::cancelled;
      return true;
    }
    const std::string text = base::strip(raw);
    if (text.empty()) return false;
    Json j;
    try {
      j = base::json_parse(text);
    } catch (const base::Error&) {
      return false;
    }
    if (!j.is_object()) return false;
    if (j.contains("error") && base::truthy(j["error"])) {
      error_text = j["error"].is_string() ? j["error"].get<std::string>() : base::json_text(j["error"]);
      end = End::error;
      return true;
    }
    if (j.contains("digest") && base::truthy(j["digest"]) && j.contains("total") && base::truthy(j["total"])) {
      const std::string digest = j["digest"].is_string() ? j["digest"].get<std::string>() : base::json_text(j["digest"]);
      layers[digest] = {whole(j.value("completed", Json(0))), whole(j["total"])};
      if (on_progress) {
        const auto [done, total] = totals();
        on_progress(total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0, total);
      }
    }
    if (j.value("status", Json()) == "success") {
      if (on_progress) on_progress(1.0, totals().second);
      end = End::success;
      return true;
    }
    return false;
  };

  net::RequestOptions o;
  o.json = Json{{"model", model(config)}, {"stream", true}};
  o.timeout = 60;
  o.attempts = 1;
  o.provider = "ollama";
  o.label = "Ollama";
  o.max_bytes = PULL_BYTES;
  o.cancel = cancel;
  o.sink = [&](std::string_view bytes) {
    got_data = true;
    partial.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n', start)) {
      const bool ended = line(std::string_view(partial).substr(start, nl - start));
      start = nl + 1;
      if (ended) throw Stop{};
    }
    partial.erase(0, start);
    if (partial.size() > PULL_LINE_BYTES) {
      error_text = "the app sent a progress line that is too long";
      end = End::error;
      throw Stop{};
    }
  };
  const std::string lost = "Ollama (local): the download stopped before it finished (the connection was lost). Try again.";
  try {
    net::request("POST", host(config) + "/api/pull", o);
    if (!partial.empty() && end == End::open) line(partial);
  } catch (const Stop&) {
  } catch (const net::Cancelled&) {
    return "cancelled";
  } catch (const ProviderError& e) {
    if (!got_data) {
      ProviderError failed("Ollama isn't running. Open the Ollama app, then try again.");
      failed.status = e.status;
      throw failed;
    }
    throw LLMError(lost);
  } catch (const base::http::ClientError&) {
    if (!got_data) throw ProviderError("Ollama isn't running. Open the Ollama app, then try again.");
    throw LLMError(lost);
  }
  switch (end) {
    case End::success:
      return "success";
    case End::cancelled:
      return "cancelled";
    case End::error:
      throw ProviderError("Ollama couldn't download the model: " + error_text);
    case End::open:
      break;
  }
  throw ProviderError("The download from Ollama stopped before it finished. Try again.");
}

}  // namespace ollama

}  // namespace kestrio::providers::llm

using kestrio::providers::llm::Ollama;
KESTRIO_PROVIDER(Ollama)
