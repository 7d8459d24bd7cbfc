#include "providers/transcription/assemblyai.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "core/catalog.hpp"
#include "providers/audio.hpp"
#include "providers/net/net.hpp"
#include "providers/transcription/common.hpp"

namespace kestrio::providers::transcription {

namespace {

constexpr const char* kId = "assemblyai";
constexpr const char* kLabel = "AssemblyAI";
constexpr const char* kDefaultModel = "universal-3-5-pro";
const std::string kUnrecognized = "AssemblyAI answered in a format Kestrio doesn't recognize.";

using Headers = std::vector<std::pair<std::string, std::string>>;

net::RequestOptions options(const Headers& h, double timeout, const base::CancelToken* cancel) {
  net::RequestOptions o;
  o.headers = h;
  o.provider = kId;
  o.label = kLabel;
  o.timeout = timeout;
  o.cancel = cancel;
  return o;
}

// A transcript id the service could have made: 6 to 80 letters, digits, "_" or "-". Anything else
// (a "/" or "." above all) must not become part of an address.
bool usable_id(const Json& tid) {
  static const base::Regex re("[\\w-]{6,80}");
  return tid.is_string() && re.full_match(tid.get_ref<const std::string&>());
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& AssemblyAI::BASES() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"US", "https://api.assemblyai.com/v2"},
      {"EU", "https://api.eu.assemblyai.com/v2"},
  };
  return table;
}

const ProviderInfo& AssemblyAI::INFO() {
  static const ProviderInfo info = [] {
    ProviderInfo i;
    i.id = kId;
    i.slot = "transcription";
    i.display_name = "AssemblyAI";
    i.signup_url = "https://www.assemblyai.com/app/api-keys";
    i.fields = {
        Field("api_key", "API key", "secret", true),
        Field("model", "Model", "select", false, kDefaultModel, {"universal-3-5-pro", "universal-2"},
              "universal-2 is cheaper; 3.5 Pro is more accurate.", "models"),
        Field("language", "Language", "text", false, "auto", {}, "'auto' or a code like 'en'."),
        Field("region", "Data region", "select", false, "US", {"US", "EU"},
              "EU keeps audio in Europe. Use the key from the matching AssemblyAI account."),
    };
    i.license_info = Json{
        {"note", "Billed by AssemblyAI per hour of audio. Transcripts are deleted from AssemblyAI after use."}};
    return i;
  }();
  return info;
}

std::string AssemblyAI::base_url(const Json& config) {
  std::string region = detail::text_of(config, "region");
  if (region != "US" && region != "EU") region = "US";
  std::string fallback;
  for (const auto& [name, address] : BASES()) {
    if (name == region) fallback = address;
  }
  std::string base = core::catalog::endpoint(kId, region == "US" ? "us" : "eu", fallback);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Headers AssemblyAI::headers(const Json& config, Headers extra) {
  Headers h{{"Authorization", need(config, "api_key", "AssemblyAI API key")}};
  for (auto& e : extra) h.push_back(std::move(e));
  return h;
}

Json AssemblyAI::body(const std::string& url, const Json& request, const Json& config) {
  const std::string model = detail::model(kId, config, kDefaultModel);
  const std::string lang = base::strip(detail::language(request, config));
  Json b = Json::object();
  b["audio_url"] = url;
  b["punctuate"] = true;
  b["format_text"] = true;
  Json models = Json::array({model});
  const Json fallback = core::catalog::setting(kId, "fallback_model", "universal-2");
  if (fallback.is_string() && !fallback.get_ref<const std::string&>().empty() && fallback != model) {
    models.push_back(fallback);
  }
  b["speech_models"] = models;
  const std::string low = base::to_lower(lang);
  if (low.empty() || low == "auto") {
    b["language_detection"] = true;
  } else {
    b["language_code"] = lang;
  }
  Json keyterms = Json::array();
  for (const std::string& term : detail::terms(request.is_object() ? request.value("prompt", Json()) : Json())) {
    if (keyterms.size() >= 200) break;
    auto words = base::split_whitespace(term);
    if (words.size() > 6) words.resize(6);
    keyterms.push_back(base::join(words, " "));
  }
  if (!keyterms.empty()) b["keyterms_prompt"] = keyterms;
  return b;
}

bool AssemblyAI::delete_after() {
  try {
    const Json v = net::dig(core::catalog::bundled(), "providers.assemblyai.settings.delete_after", true);
    return base::truthy(v);
  } catch (const std::exception&) {
    return true;  // an unreadable shipped catalog never keeps a transcript on the service
  }
}

Json AssemblyAI::wait(const std::string& base_url, const Headers& h, const std::string& tid, const Json& job,
                      const Json& request, const base::CancelToken* cancel) {
  const Json setting = core::catalog::setting(kId, "poll_seconds", 3);
  const double every = setting.is_number() && base::truthy(setting) ? setting.get<double>() : 3.0;
  const double minutes = detail::seconds(detail::audio_path(request)).value_or(600.0) / 60;
  const double budget = std::max(300.0, minutes * 60 * 1.5 + 180);
  const auto polls = static_cast<long long>(std::floor(budget / std::max(1.0, every)));

  Json r = job;
  for (long long round = 0; round < polls; ++round) {
    const Json st = net::dig(r, "status");
    if (st == "completed") return r;
    if (st == "error") {
      const Json err = net::dig(r, "error");
      const std::string reason = err.is_string() ? base::strip(err.get<std::string>()) : "";
      throw ProviderError(base::strip("AssemblyAI couldn't transcribe this audio. " + reason));
    }
    if (st != "queued" && st != "processing") throw BadResponse(kUnrecognized);
    net::sleep(every, cancel);
    r = net::request("GET", base_url + "/transcript/" + tid, options(h, 30, cancel)).json();
  }
  throw Unavailable("AssemblyAI is taking too long to transcribe. Try again later.");
}

TestResult AssemblyAI::test(const Json& config) {
  try {
    auto o = options(headers(config), 20, nullptr);
    o.params = Json{{"limit", 1}};
    const Json answer = net::request("GET", base_url(config) + "/transcript", o).json();
    if (net::dig(answer, "transcripts").is_array()) return TestResult{true, "Connected to AssemblyAI."};
    throw BadResponse(kUnrecognized);
  } catch (const ProviderError& e) {
    return TestResult{false, e.sentence()};
  }
}

Json AssemblyAI::run(const Json& request, const Json& config, const RunContext& context) {
  const base::CancelToken* cancel = context.cancel;
  try {
    const std::string base = base_url(config);
    const Headers h = headers(config);
    const std::string path = detail::audio_path(request);
    const audio::Upload upload = audio::upload_audio(path, cancel);

    auto up = options(headers(config, {{"Content-Type", "application/octet-stream"}}), 600, cancel);
    up.data = upload.data;
    const Json uploaded = net::request("POST", base + "/upload", up).json();
    const Json url = net::dig(uploaded, "upload_url");
    if (!url.is_string() || url.get_ref<const std::string&>().rfind("https://", 0) != 0) {
      throw BadResponse("AssemblyAI didn't accept the upload (no file link came back).");
    }

    auto start = options(h, 60, cancel);
    start.json = body(url.get<std::string>(), request, config);
    start.costly = true;  // starting the transcript is what the service bills
    const Json job = net::request("POST", base + "/transcript", start).json();
    const Json tid_value = net::dig(job, "id");
    if (!usable_id(tid_value)) throw BadResponse("AssemblyAI didn't start the transcript (no job id came back).");
    const std::string tid = tid_value.get<std::string>();

    // From here on the transcript exists on the service: it is deleted however the call ends.
    const auto remove = [&] {
      if (!delete_after()) return;
      auto o = options(h, 20, nullptr);
      o.attempts = 1;
      try {
        net::request("DELETE", base + "/transcript/" + tid, o);
      } catch (const ProviderError&) {
        // The result (or the earlier error) stands; the transcript expires on the service.
      }
    };
    Json result;
    try {
      const Json r = wait(base, h, tid, job, request, cancel);
      if (!net::dig(r, "words").is_array()) throw BadResponse(kUnrecognized);
      const Json words = audio::words(r["words"], {"text", "start", "end", "confidence", 0.001});
      result = audio::transcript(net::dig(r, "language_code"), net::dig(r, "text"), words, kLabel);
    } catch (...) {
      try {
        remove();
      } catch (...) {
      }
      throw;
    }
    remove();
    return result;
  } catch (const net::Cancelled&) {
    // The job asked to stop: it ends cancelled, not failed.
    throw base::Cancelled();
  }
}

double AssemblyAI::estimate_cost(const Json& request, const Json& config) const {
  if (!request.is_object() || !request.contains("audio") || !request["audio"].is_string()) return 0.0;
  const Json price = core::catalog::price(kId, detail::model(kId, config, kDefaultModel));
  const double per_hour = price.is_object() && price.contains("per_hour") && price["per_hour"].is_number()
                              ? price["per_hour"].get<double>()
                              : 0.0;
  const auto secs = detail::seconds(request["audio"].get<std::string>());
  if (!secs) return 0.0;
  return base::round_half_even(*secs / 3600 * per_hour, 4);
}

KESTRIO_PROVIDER(AssemblyAI)

}  // namespace kestrio::providers::transcription
