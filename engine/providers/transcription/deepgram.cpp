#include "providers/transcription/deepgram.hpp"

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "core/catalog.hpp"
#include "providers/audio.hpp"
#include "providers/net/net.hpp"
#include "providers/transcription/common.hpp"

namespace kestrio::providers::transcription {

namespace {

constexpr const char* kId = "deepgram";
constexpr const char* kLabel = "Deepgram";
constexpr const char* kDefaultModel = "nova-3";
const std::string kUnrecognized = "Deepgram answered in a format Kestrio doesn't recognize.";
// Deepgram's answer carries every word with its alternatives and times: up to twice the usual cap.
constexpr std::uint64_t kAnswerBytes = 67108864;

}  // namespace

const std::string& Deepgram::API() {
  static const std::string api = "https://api.deepgram.com/v1";
  return api;
}

const ProviderInfo& Deepgram::INFO() {
  static const ProviderInfo info = [] {
    ProviderInfo i;
    i.id = kId;
    i.slot = "transcription";
    i.display_name = "Deepgram";
    i.signup_url = "https://console.deepgram.com/signup";
    i.fields = {
        Field("api_key", "API key", "secret", true),
        Field("model", "Model", "select", false, kDefaultModel, {"nova-3"}, "", "models"),
        Field("language", "Language", "text", false, "auto", {}, "'auto' or a code like 'en'."),
    };
    i.license_info =
        Json{{"note", "Billed by Deepgram per minute of audio. Audio is sent to Deepgram to transcribe."}};
    return i;
  }();
  return info;
}

std::string Deepgram::base_url() {
  std::string base = core::catalog::endpoint(kId, "base", API());
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Json Deepgram::query(const std::string& model, const std::string& lang, const Json& prompt) {
  Json q = Json::object();
  q["model"] = model;
  q["smart_format"] = "true";
  q["punctuate"] = "true";
  const std::string low = base::to_lower(lang);
  if (low.empty() || low == "auto") {
    q["detect_language"] = "true";
  } else {
    q["language"] = lang;
  }
  if (model.rfind("nova-3", 0) == 0) {
    Json keyterms = Json::array();
    for (const std::string& term : detail::terms(prompt)) {
      if (keyterms.size() >= 50) break;
      keyterms.push_back(base::cut_code_points(term, 60));
    }
    if (!keyterms.empty()) q["keyterm"] = keyterms;
  }
  return q;
}

TestResult Deepgram::test(const Json& config) {
  // A missing key is a failed test like any other refusal, so the card shows it in the same place.
  try {
    const std::string key = need(config, "api_key", "Deepgram API key");
    net::RequestOptions o;
    o.headers = {{"Authorization", "Token " + key}};
    o.provider = kId;
    o.label = kLabel;
    o.timeout = 20;
    const Json answer = net::request("GET", base_url() + "/projects", o).json();
    if (net::dig(answer, "projects").is_array()) return TestResult{true, "Connected to Deepgram."};
    throw BadResponse(kUnrecognized);
  } catch (const ProviderError& e) {
    return TestResult{false, e.sentence()};
  }
}

Json Deepgram::run(const Json& request, const Json& config, const RunContext& context) {
  try {
    const std::string key = need(config, "api_key", "Deepgram API key");
    const std::string model = detail::model(kId, config, kDefaultModel);
    const std::string lang = base::strip(detail::language(request, config));
    const Json params = query(model, lang, request.is_object() ? request.value("prompt", Json()) : Json());
    const audio::Upload upload = audio::upload_audio(detail::audio_path(request), context.cancel);

    net::RequestOptions o;
    o.params = params;
    o.data = upload.data;
    o.headers = {{"Authorization", "Token " + key}, {"Content-Type", upload.content_type}, {"Accept", "application/json"}};
    o.provider = kId;
    o.label = kLabel;
    o.timeout = 600;
    o.cancel = context.cancel;
    o.max_bytes = kAnswerBytes;
    o.costly = true;
    const Json answer = net::request("POST", base_url() + "/listen", o).json();

    const Json alt = net::dig(answer, "results.channels.0.alternatives.0");
    if (!alt.is_object() || !alt.contains("words") || !alt["words"].is_array()) throw BadResponse(kUnrecognized);
    Json rows = Json::array();
    for (const Json& w : alt["words"]) {
      if (!w.is_object()) continue;
      Json row = w;
      const Json punctuated = w.value("punctuated_word", Json());
      const bool has_punctuated = punctuated.is_string() && !punctuated.get_ref<const std::string&>().empty();
      row["text"] = has_punctuated ? punctuated : w.value("word", Json());
      rows.push_back(std::move(row));
    }
    const Json words = audio::words(rows, {"text", "start", "end"});

    Json language = net::dig(answer, "results.channels.0.detected_language");
    if (!language.is_string() || language.get_ref<const std::string&>().empty()) {
      language = lang == "auto" ? "" : lang;
    }
    return audio::transcript(language, alt.value("transcript", Json()), words, kLabel);
  } catch (const net::Cancelled&) {
    // The job asked to stop: it ends cancelled, not failed.
    throw base::Cancelled();
  }
}

double Deepgram::estimate_cost(const Json& request, const Json& config) const {
  if (!request.is_object() || !request.contains("audio") || !request["audio"].is_string()) return 0.0;
  const Json price = core::catalog::price(kId, detail::model(kId, config, kDefaultModel));
  const double per_min = price.is_object() && price.contains("per_minute") && price["per_minute"].is_number()
                             ? price["per_minute"].get<double>()
                             : 0.0;
  const auto secs = detail::seconds(request["audio"].get<std::string>());
  if (!secs) return 0.0;
  return base::round_half_even(*secs / 60 * per_min, 4);
}

KESTRIO_PROVIDER(Deepgram)

}  // namespace kestrio::providers::transcription
