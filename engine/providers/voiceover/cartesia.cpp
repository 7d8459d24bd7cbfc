// Cartesia text-to-speech with Cartesia's English voices and the customer's own, on the
// customer's own key.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "core/catalog.hpp"
#include "providers/audio.hpp"
#include "providers/base/base.hpp"
#include "providers/net/net.hpp"
#include "providers/voiceover/common.hpp"

namespace kestrio::providers::voiceover {
namespace {

const std::string API = "https://api.cartesia.ai";
constexpr int RATE = 24000;
const std::string PID = "cartesia";
const std::string LABEL = "Cartesia";

bool has_words(const Json& v) { return v.is_string() && !base::strip(v.get<std::string>()).empty(); }

class Cartesia : public Provider {
 public:
  const ProviderInfo& info() const override {
    static const ProviderInfo i = voice_info(
        PID, LABEL, "https://play.cartesia.ai/keys",
        {
            Field("api_key", "API key", "secret", true),
            Field("voice_id", "Voice", "select", false, "", {},
                  "Cartesia's English voices and your own. Paid plan needed for commercial use.", "choices"),
            Field("model", "Model", "select", false, "sonic-3.6", {"sonic-3.6"}, "", "models"),
            Field("speed", "Speed", "number", false, 1.0, {}, "0.6 to 1.5"),
        },
        "Commercial use needs a paid Cartesia plan (Pro or higher).");
    return i;
  }

  Json choices(const std::string& field_key, const Json& config) override {
    if (field_key != "voice_id") return Json::array();
    std::vector<std::pair<std::string, Json>> options;  // (lower-cased label, option)
    for (const Json& voice : voices(config, 5)) {
      Json accent = "";
      const Json accents = voice.value("accents", Json(nullptr));
      if (accents.is_array()) {
        for (const Json& a : accents) {
          if (a.is_object() && base::truthy(a.value("accent", Json(nullptr)))) {
            accent = a["accent"];
            break;
          }
        }
      }
      const Json gender = voice.value("gender", Json(nullptr));
      const Json gender_word = gender == Json("masculine") ? Json("male") : gender == Json("feminine") ? Json("female") : Json("");
      std::vector<std::string> about;
      for (const Json& part : {gender_word, accent, voice.value("tagline", Json(nullptr))}) {
        if (has_words(part)) about.push_back(part.get<std::string>());
      }
      const Json name = voice.value("name", Json(nullptr));
      std::string label = name.is_null() || name == Json("") ? base::plain_text(voice["id"]) : base::plain_text(name);
      if (voice.value("is_owner", Json(nullptr)) == Json(true)) label += " \u00B7 yours";
      if (!about.empty()) label += " (" + base::join(about, ", ") + ")";
      options.emplace_back(base::to_lower(label), Json{{"value", voice["id"]}, {"label", label}});
    }
    return sorted_options(std::move(options));
  }

  TestResult test(const Json& config) override {
    try {
      net::RequestOptions o = opts(config, TEST_TIMEOUT);
      o.params = Json{{"limit", 1}};
      net::request("GET", base_url(PID, API) + "/voices", o);
      return {true, "Connected to Cartesia."};
    } catch (const ProviderError& e) {
      return {false, e.sentence()};
    }
  }

  Json run(const Json& request, const Json& config, const RunContext& context) override {
    net::RequestOptions o = opts(config, SPEECH_TIMEOUT);
    const std::string voice = pick_voice(config);
    const std::string model = core::catalog::resolve_model(PID, config_text(config, "model"));
    const double speed = speed_setting(config, 0.6, 1.5, "Speed must be a number.");
    const long long limit = whole_number(core::catalog::setting(PID, "max_chars", 1500), "max_chars");

    o.headers.emplace_back("Accept", "audio/pcm");
    for_speech(o, context);
    const std::string url = base_url(PID, API) + "/tts/bytes";
    const audio::Spoken spoken = audio::speak_all(audio::narration(request), limit, [&](const std::string& piece) {
      Json body = Json::object();
      body["model_id"] = model;
      body["transcript"] = piece;
      body["voice"] = Json{{"mode", "id"}, {"id", voice}};
      body["language"] = "en";
      body["output_format"] = Json{{"container", "raw"}, {"encoding", "pcm_s16le"}, {"sample_rate", RATE}};
      if (speed != 1.0) body["generation_config"] = Json{{"speed", speed}};
      net::RequestOptions call = o;
      call.json = std::move(body);
      return audio::decode(net::request("POST", url, call).body, RATE, LABEL);
    });
    return audio::write_wav(request.at("out").get<std::string>(), spoken.pieces, spoken.rate, PIECE_GAP);
  }

  double estimate_cost(const Json& request, const Json&) const override {
    return per_1k_estimate(static_cast<double>(base::code_points(estimate_text(request))), PID, "default");
  }

 private:
  static net::RequestOptions opts(const Json& config, double timeout) {
    net::RequestOptions o;
    const Json version = core::catalog::setting(PID, "api_version", "2026-08-14");
    o.headers = {{"Authorization", "Bearer " + need(config, "api_key", "Cartesia API key")},
                 {"Cartesia-Version", base::plain_text(version)}};
    o.provider = PID;
    o.label = LABEL;
    o.timeout = timeout;
    return o;
  }

  // The voice objects with a text id from at most `pages` listing pages, in the service's order.
  static std::vector<Json> voices(const Json& config, int pages) {
    std::vector<Json> out;
    std::string cursor;
    for (int page = 0; page < pages; ++page) {
      net::RequestOptions o = opts(config, LIST_TIMEOUT);
      o.params = Json{{"limit", PAGE_SIZE}, {"language", "en"}};
      if (!cursor.empty()) o.params["starting_after"] = cursor;
      const Json answer = net::request("GET", base_url(PID, API) + "/voices", o).json();
      const Json data = net::dig(answer, "data");
      if (data.is_array()) {
        for (const Json& v : data) {
          if (v.is_object() && v.value("id", Json(nullptr)).is_string()) out.push_back(v);
        }
      }
      const Json next = net::dig(answer, "next_page");
      cursor = next.is_string() ? next.get<std::string>() : "";
      if (!(net::dig(answer, "has_more") == Json(true)) || cursor.empty()) break;
    }
    return out;
  }

  static std::string pick_voice(const Json& config) {
    const std::string id = chosen_voice(config);
    if (!id.empty()) return id;
    const std::vector<Json> list = voices(config, 1);
    if (list.empty()) throw ProviderError("No Cartesia voices found. Pick one in Settings.");
    // The first name in plain code-point order (upper case first); equal names keep listing order.
    const auto name = [](const Json& v) {
      const Json n = v.value("name", Json(nullptr));
      return n.is_string() ? n.get<std::string>() : std::string();
    };
    const auto first = std::min_element(list.begin(), list.end(), [&](const Json& a, const Json& b) { return name(a) < name(b); });
    return (*first)["id"].get<std::string>();
  }
};

KESTRIO_PROVIDER(Cartesia)

}  // namespace
}  // namespace kestrio::providers::voiceover
