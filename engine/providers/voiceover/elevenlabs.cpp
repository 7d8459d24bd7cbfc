// ElevenLabs text-to-speech with a voice of the customer's own account and on the customer's own
// key. Audio is asked for as raw 16-bit PCM, which every plan may use, so a reply needs no
// decoding beyond the audio gate.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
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

const std::string API = "https://api.elevenlabs.io";
constexpr int RATE = 24000;
constexpr long long DEFAULT_PIECE = 4000;
constexpr std::size_t CONTEXT_CHARS = 1000;
const std::string PID = "elevenlabs";
const std::string LABEL = "ElevenLabs";

// The word shown for each kind of voice the customer made, by the voice's category.
const std::map<std::string, std::string> OWN_KINDS = {
    {"cloned", "cloned"}, {"generated", "designed"}, {"professional", "pro clone"}};

bool valid_voice_id(const std::string& id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

std::string name_key(const Json& entry) {
  const Json name = entry.value("name", Json(nullptr));
  return name.is_string() ? base::to_lower(name.get<std::string>()) : "";
}

// 12345 as "12,345".
std::string grouped(long long n) {
  const std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

class ElevenLabs : public Provider {
 public:
  const ProviderInfo& info() const override {
    static const ProviderInfo i = voice_info(
        PID, LABEL, "https://elevenlabs.io/app/settings/api-keys",
        {
            Field("api_key", "API key", "secret", true),
            Field(
                "voice_id", "Voice", "select", false, "", {},
                "The voices in your ElevenLabs account; your own (cloned or designed) are at the top, marked "
                "yours. Add more in ElevenLabs (Voice Library, or clone or design one), then refresh.",
                "choices"),
            Field("model", "Model", "select", false, "eleven_v4",
                  {"eleven_v4", "eleven_multilingual_v2", "eleven_flash_v2_5"},
                  "flash costs half as much; v4 sounds best.", "models"),
            Field("stability", "Stability", "number", false, 0.5, {}, "0 = more expressive, 1 = steadier."),
            Field("speed", "Speed", "number", false, 1.0, {}, "0.7 to 1.2"),
        },
        "Commercial use needs a paid ElevenLabs plan (the free plan requires attribution).");
    return i;
  }

  Json choices(const std::string& field_key, const Json& config) override {
    if (field_key != "voice_id") return Json::array();
    Json own = Json::array();
    Json others = Json::array();
    for (const Json& entry : voices(config, 5)) {
      std::vector<std::string> about;
      const Json labels = entry.value("labels", Json(nullptr));
      if (labels.is_object()) {
        for (const char* key : {"gender", "accent", "age", "use_case", "descriptive"}) {
          const Json v = labels.value(key, Json(nullptr));
          if (v.is_string() && !base::strip(v.get<std::string>()).empty()) about.push_back(v.get<std::string>());
        }
      }
      const Json name = entry.value("name", Json(nullptr));
      const bool no_name = name.is_null() || (name.is_string() && name.get<std::string>().empty());
      std::string label = base::strip(base::plain_text(no_name ? entry["voice_id"] : name));
      std::string kind;
      const Json owner = entry.value("is_owner", Json(nullptr));
      if (!(owner.is_boolean() && !owner.get<bool>())) {
        const auto found = OWN_KINDS.find(base::plain_text(entry.value("category", Json(nullptr))));
        if (found != OWN_KINDS.end()) kind = found->second;
      }
      if (!about.empty()) label += " (" + base::join(about, ", ") + ")";
      if (!kind.empty()) label += " \u00B7 yours (" + kind + ")";
      Json option = {{"value", entry["voice_id"]}, {"label", label}};
      (kind.empty() ? others : own).push_back(std::move(option));
    }
    for (Json& o : others) own.push_back(std::move(o));
    return own;
  }

  TestResult test(const Json& config) override {
    try {
      const Json sub = net::request("GET", base_url(PID, API) + "/v1/user/subscription", opts(config, TEST_TIMEOUT)).json();
      std::string count;
      const Json used = net::dig(sub, "character_count");
      const Json allowance = net::dig(sub, "character_limit");
      if (used.is_number_integer() && allowance.is_number_integer()) {
        count = " " + grouped(allowance.get<long long>() - used.get<long long>()) + " characters left this month.";
      }
      if (!chosen_voice(config).empty()) return {true, "Connected to ElevenLabs." + count};
      const std::vector<Json> list = voices(config, 1);
      if (list.empty()) return {false, "Connected to ElevenLabs. No voices in your account yet." + count};
      return {true, "Connected to ElevenLabs. Using your voice \"" + base::plain_text(list.front().value("name", Json(""))) +
                        "\" (pick another in the Voice list)." + count};
    } catch (const ProviderError& e) {
      return {false, e.sentence()};
    }
  }

  Json run(const Json& request, const Json& config, const RunContext& context) override {
    const std::string model = core::catalog::resolve_model(PID, config_text(config, "model"));
    long long limit = DEFAULT_PIECE;
    const Json max_chars = core::catalog::setting(PID, "max_chars", Json::object());
    if (max_chars.is_object() && max_chars.contains(model)) limit = whole_number(max_chars[model], "max_chars");
    const std::vector<std::string> pieces = audio::chunks(audio::narration(request), limit);

    const std::string voice = pick_voice(config);
    net::RequestOptions o = opts(config, SPEECH_TIMEOUT);

    int rate = RATE;
    const Json format = core::catalog::setting(PID, "output_format", "pcm_" + std::to_string(RATE));
    const std::string format_text = base::plain_text(format);
    if (format_text.size() >= 8 && format_text.size() <= 10 && format_text.rfind("pcm_", 0) == 0 &&
        std::all_of(format_text.begin() + 4, format_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      rate = std::stoi(format_text.substr(4));
    }

    double stability = 0.5;
    double speed = 1.0;
    const bool has_stability = config.is_object() && config.contains("stability");
    const Json speed_value = config.is_object() ? config.value("speed", Json(nullptr)) : Json(nullptr);
    const std::optional<double> s = has_stability ? to_float(config["stability"]) : std::optional<double>(0.5);
    const std::optional<double> v = base::truthy(speed_value) ? to_float(speed_value) : std::optional<double>(1.0);
    if (!s || !v) throw ProviderError("Stability and speed must be numbers.");
    stability = clamp(*s, 0.0, 1.0);
    speed = clamp(*v, 0.7, 1.2);

    const Json context_models = core::catalog::setting(PID, "context_models", Json::array());
    const bool with_context = context_models.is_array() &&
                              std::find(context_models.begin(), context_models.end(), Json(model)) != context_models.end();

    o.headers.emplace_back("Accept", "audio/pcm");
    o.params = Json{{"output_format", "pcm_" + std::to_string(rate)}};
    for_speech(o, context);
    const std::string url = base_url(PID, API) + "/v1/text-to-speech/" + voice;
    std::vector<std::string> spoken;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      Json body = Json::object();
      body["text"] = pieces[i];
      body["model_id"] = model;
      body["voice_settings"] = Json{{"stability", stability}, {"similarity_boost", 0.75}, {"speed", speed}};
      if (with_context && pieces.size() >= 2) {
        if (i > 0) {
          const std::u32string prev = base::decode_utf8(pieces[i - 1]);
          body["previous_text"] = base::encode_utf8(prev.substr(prev.size() - std::min(prev.size(), CONTEXT_CHARS)));
        }
        if (i + 1 < pieces.size()) body["next_text"] = base::cut_code_points(pieces[i + 1], CONTEXT_CHARS);
      }
      net::RequestOptions piece = o;
      piece.json = std::move(body);
      const net::Response r = net::request("POST", url, piece);
      if (sent_message(r)) {
        throw BadResponse("ElevenLabs sent back a message instead of audio.");
      }
      spoken.push_back(audio::pcm16(r.body, rate, LABEL));
    }
    return audio::write_wav(request.at("out").get<std::string>(), spoken, rate, PIECE_GAP);
  }

  double estimate_cost(const Json& request, const Json& config) const override {
    const std::string model = core::catalog::resolve_model(PID, config_text(config, "model"));
    return per_1k_estimate(static_cast<double>(base::code_points(estimate_text(request))), PID, model);
  }

 private:
  // The key header on the network layer's defaults for this provider.
  static net::RequestOptions opts(const Json& config, double timeout) {
    net::RequestOptions o;
    o.headers = {{"xi-api-key", need(config, "api_key", "ElevenLabs API key")}};
    o.provider = PID;
    o.label = LABEL;
    o.timeout = timeout;
    return o;
  }

  // The account's voices with a usable id from at most `pages` listing pages, by lower-cased name.
  static std::vector<Json> voices(const Json& config, int pages) {
    std::vector<Json> out;
    std::string token;
    for (int page = 0; page < std::max(1, pages); ++page) {
      net::RequestOptions o = opts(config, LIST_TIMEOUT);
      o.params = Json{{"page_size", PAGE_SIZE}};
      if (!token.empty()) o.params["next_page_token"] = token;
      const Json answer = net::request("GET", base_url(PID, API) + "/v2/voices", o).json();
      const Json list = net::dig(answer, "voices");
      if (list.is_array()) {
        for (const Json& entry : list) {
          const Json id = entry.is_object() ? entry.value("voice_id", Json(nullptr)) : Json(nullptr);
          if (id.is_string() && valid_voice_id(id.get<std::string>())) out.push_back(entry);
        }
      }
      const Json next = net::dig(answer, "next_page_token");
      token = next.is_string() ? next.get<std::string>() : "";
      if (!(net::dig(answer, "has_more") == Json(true)) || token.empty()) break;
    }
    std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) { return name_key(a) < name_key(b); });
    return out;
  }

  static std::string pick_voice(const Json& config) {
    const std::string chosen = chosen_voice(config);
    if (!chosen.empty()) {
      if (!valid_voice_id(chosen)) throw ProviderError("That ElevenLabs voice isn't valid. Pick one from the list in Settings.");
      return chosen;
    }
    const std::vector<Json> list = voices(config, 1);
    if (list.empty()) {
      throw ProviderError("Your ElevenLabs account has no voices. Add one in ElevenLabs, then paste its ID here.");
    }
    return list.front()["voice_id"].get<std::string>();
  }
};

KESTRIO_PROVIDER(ElevenLabs)

}  // namespace
}  // namespace kestrio::providers::voiceover
