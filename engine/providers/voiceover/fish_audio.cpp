// Fish Audio text-to-speech with the voices of the customer's own Fish Audio account. Only the
// account's own voices are ever listed or used: the service's public catalogue holds voices that
// imitate real people, so it is never offered and never picked by default.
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

const std::string API = "https://api.fish.audio";
constexpr int RATE = 24000;
const std::string PID = "fish_audio";
const std::string LABEL = "Fish Audio";

// The voice's title as text; "" when it is absent or false-like.
std::string title_of(const Json& voice) {
  const Json t = voice.value("title", Json(nullptr));
  return base::truthy(t) ? base::plain_text(t) : "";
}

bool valid_voice_id(const std::string& id) {
  if (id.size() < 6 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

class FishAudio : public Provider {
 public:
  const ProviderInfo& info() const override {
    static const ProviderInfo i = voice_info(
        PID, LABEL, "https://fish.audio/app/api-keys",
        {
            Field("api_key", "API key", "secret", true),
            Field("voice_id", "Voice", "select", false, "", {},
                  "Your own voices in Fish Audio. Make or save a voice on the Fish Audio website, then press "
                  "Refresh.",
                  "choices"),
            Field("model", "Model", "select", false, "drama-3", {"drama-3", "s2.1-pro"},
                  "s2.1-pro costs less; drama-3 is more expressive.", "models"),
            Field("speed", "Speed", "number", false, 1.0, {}, "0.5 to 2.0"),
        },
        "Commercial use needs a paid Fish Audio account. Use only voices you have the right to use.");
    return i;
  }

  Json choices(const std::string& field_key, const Json& config) override {
    if (field_key != "voice_id") return Json::array();
    std::vector<std::pair<std::string, Json>> options;  // (lower-cased label, option)
    for (const Json& voice : voices(config, 5)) {
      std::vector<std::string> tags;
      const Json list = voice.value("tags", Json(nullptr));
      if (list.is_array()) {
        for (std::size_t i = 0; i < list.size() && i < 3; ++i) {
          if (list[i].is_string()) tags.push_back(list[i].get<std::string>());
        }
      }
      std::string label = title_of(voice);
      if (label.empty()) label = voice["_id"].get<std::string>();
      const std::string joined = base::join(tags, ", ");
      if (!joined.empty()) label += " (" + joined + ")";
      options.emplace_back(base::to_lower(label), Json{{"value", voice["_id"]}, {"label", label}});
    }
    return sorted_options(std::move(options));
  }

  TestResult test(const Json& config) override {
    try {
      net::RequestOptions o = opts(config, TEST_TIMEOUT);
      o.params = Json{{"page_size", 1}, {"self", "true"}};
      net::request("GET", base_url(PID, API) + "/model", o);
      return {true, "Connected to Fish Audio."};
    } catch (const ProviderError& e) {
      return {false, e.sentence()};
    }
  }

  Json run(const Json& request, const Json& config, const RunContext& context) override {
    net::RequestOptions o = opts(config, SPEECH_TIMEOUT);
    const std::string voice = pick_voice(config);
    const std::string model = core::catalog::resolve_model(PID, config_text(config, "model"));
    const double speed = speed_setting(config, 0.5, 2.0, "Speed must be a number.");
    const long long limit = whole_number(core::catalog::setting(PID, "max_chars", 2000), "max_chars");

    o.headers.emplace_back("model", model);
    for_speech(o, context);
    const std::string url = base_url(PID, API) + "/v1/tts";
    const audio::Spoken spoken = audio::speak_all(audio::narration(request), limit, [&](const std::string& piece) {
      Json body = Json::object();
      body["text"] = piece;
      body["reference_id"] = voice;
      body["format"] = "pcm";
      body["sample_rate"] = RATE;
      body["prosody"] = Json{{"speed", speed}, {"volume", 0}, {"normalize_loudness", true}};
      body["normalize"] = true;
      body["latency"] = "normal";
      net::RequestOptions call = o;
      call.json = std::move(body);
      const net::Response r = net::request("POST", url, call);
      if (sent_message(r)) {
        throw ProviderError("Fish Audio sent back a message instead of audio.");
      }
      return audio::decode(r.body, RATE, LABEL);
    });
    return audio::write_wav(request.at("out").get<std::string>(), spoken.pieces, spoken.rate, PIECE_GAP);
  }

  double estimate_cost(const Json& request, const Json& config) const override {
    const std::string model = core::catalog::resolve_model(PID, config_text(config, "model"));
    // Fish Audio counts UTF-8 bytes, not characters.
    return per_1k_estimate(static_cast<double>(estimate_text(request).size()), PID, model);
  }

 private:
  static net::RequestOptions opts(const Json& config, double timeout) {
    net::RequestOptions o;
    o.headers = {{"Authorization", "Bearer " + need(config, "api_key", "Fish Audio API key")}};
    o.provider = PID;
    o.label = LABEL;
    o.timeout = timeout;
    return o;
  }

  // The account's own voices that can speak, from at most `pages` pages, in the service's order.
  static std::vector<Json> voices(const Json& config, int pages) {
    std::vector<Json> out;
    for (int page = 1; page <= pages; ++page) {
      net::RequestOptions o = opts(config, LIST_TIMEOUT);
      o.params = Json{{"page_size", PAGE_SIZE}, {"page_number", page}, {"self", "true"}};
      const Json answer = net::request("GET", base_url(PID, API) + "/model", o).json();
      const Json items = net::dig(answer, "items");
      if (items.is_array()) {
        for (const Json& v : items) {
          if (!v.is_object() || !v.value("_id", Json(nullptr)).is_string()) continue;
          if (v.contains("type") && v["type"] != Json("tts")) continue;
          out.push_back(v);
        }
      }
      if (!(net::dig(answer, "has_more") == Json(true))) break;
    }
    return out;
  }

  static std::string pick_voice(const Json& config) {
    std::string id = chosen_voice(config);
    if (id.empty()) {
      const std::vector<Json> list = voices(config, 1);
      if (list.empty()) {
        throw ProviderError(
            "Your Fish Audio account has no voices yet. Make or save a voice on the Fish Audio website, then pick it "
            "in Settings.");
      }
      // Code-point order of the titles, no case folding; untitled voices first, ties in listing order.
      const auto first = std::min_element(list.begin(), list.end(),
                                          [](const Json& a, const Json& b) { return title_of(a) < title_of(b); });
      id = (*first)["_id"].get<std::string>();
    }
    if (!valid_voice_id(id)) throw ProviderError("That Fish Audio voice isn't valid. Pick one from the list in Settings.");
    return id;
  }
};

KESTRIO_PROVIDER(FishAudio)

}  // namespace
}  // namespace kestrio::providers::voiceover
