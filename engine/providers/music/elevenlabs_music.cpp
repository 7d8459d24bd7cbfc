// A new instrumental track for each video from ElevenLabs Music, on the customer's ElevenLabs key
// (its own, or the one saved for ElevenLabs voices). The file name comes from everything that
// shapes the track, so asking again for the same model, length and prompt costs nothing.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/atomic_file.hpp"
#include "base/hashing.hpp"
#include "base/text.hpp"
#include "core/catalog.hpp"
#include "providers/base/base.hpp"
#include "providers/music/common.hpp"
#include "providers/net/net.hpp"
#include "providers/voiceover/common.hpp"

namespace kestrio::providers::music {
namespace {

namespace fs = std::filesystem;

const std::string API = "https://api.elevenlabs.io";
constexpr long long MIN_MS = 3000;
constexpr long long MAX_MS = 600000;
const std::string PID = "elevenlabs_music";
const std::string NOTE =
    "Original AI music. ElevenLabs' terms allow commercial use on paid plans (YouTube: Creator plan or higher). No "
    "Content ID guarantee is given.";
const std::string DEFAULT_PROMPT = "Calm, unobtrusive instrumental background music";
constexpr std::uint64_t TRACK_BYTES = 62914560;
constexpr std::size_t MIN_TRACK_BYTES = 1000;

// A number setting: false-like (missing, null, 0, "") gives `fallback`; ProviderError `unreadable`
// for a value that holds no number.
double number_or(const Json& v, double fallback, const std::string& unreadable) {
  if (!base::truthy(v)) return fallback;
  const auto n = voiceover::to_float(v);
  if (!n) throw ProviderError(unreadable);
  return *n;
}

class ElevenLabsMusic : public Provider {
 public:
  const ProviderInfo& info() const override {
    static const ProviderInfo i = [] {
      ProviderInfo p;
      p.id = PID;
      p.slot = "music";
      p.display_name = "ElevenLabs Music (AI, made for each video)";
      p.signup_url = "https://elevenlabs.io/pricing";
      p.fields = {
          Field("api_key", "API key", "secret", false, nullptr, {},
                "The same key as ElevenLabs voices: leave empty if you already added it there. Music needs a paid "
                "ElevenLabs plan; publishing on YouTube needs Creator or higher."),
          Field("model", "Model", "select", false, "music_v2_5", {"music_v2_5", "music_v2"}),
          Field("max_seconds", "Longest track (seconds)", "number", false, 120, {},
                "Longer videos loop the track. Shorter tracks use fewer of your plan's music minutes."),
      };
      p.license_info = Json{{"license", "ai-generated"}, {"note", NOTE}};
      return p;
    }();
    return i;
  }

  TestResult test(const Json& config) override {
    try {
      net::RequestOptions o;
      o.headers = {{"xi-api-key", key(config)}};
      o.provider = PID;
      o.label = "ElevenLabs";
      o.timeout = 20;
      net::request("GET", base() + "/v1/user", o);
      return {true, "Connected to ElevenLabs. Music needs a paid plan."};
    } catch (const ProviderError& e) {
      return {false, e.sentence()};
    }
  }

  Json run(const Json& request, const Json& config, const RunContext& context) override {
    const Json given = request.is_object() ? request.value("prompt", Json(nullptr)) : Json(nullptr);
    std::string prompt = given.is_string() ? base::strip(given.get<std::string>()) : "";
    if (prompt.empty()) prompt = DEFAULT_PROMPT;
    const double cap = number_or(config.is_object() ? config.value("max_seconds", Json(nullptr)) : Json(nullptr), 120,
                                 "Longest track (seconds) must be a number.");
    const double seconds = number_or(request.is_object() ? request.value("seconds", Json(nullptr)) : Json(nullptr), cap,
                                     "The music request's length must be a number.");
    double ms = 1000.0 * std::min(cap, seconds);
    ms = std::max(std::min(ms, static_cast<double>(MAX_MS)), static_cast<double>(MIN_MS));
    const auto length = static_cast<long long>(ms);
    const Json model_setting = config.is_object() ? config.value("model", Json(nullptr)) : Json(nullptr);
    const std::string model =
        model_setting.is_string() && !model_setting.get<std::string>().empty() ? model_setting.get<std::string>() : "music_v2_5";
    const std::string cache_key = base::sha1_hex(model + "|" + std::to_string(length) + "|" + prompt).substr(0, 12);

    // The track goes where the caller says, never into whatever the engine's working folder is.
    const Json dest_dir = request.is_object() ? request.value("dest_dir", Json(nullptr)) : Json(nullptr);
    if (!dest_dir.is_string() || !fs::path(dest_dir.get<std::string>()).is_absolute()) {
      throw ProviderError("No folder was given for the new music track.");
    }
    const fs::path dest = fs::path(dest_dir.get<std::string>()) / ("elevenlabs_music_" + cache_key + ".mp3");
    const std::string title = base::cut_code_points(prompt, 60);
    std::error_code ec;
    if (fs::is_regular_file(dest, ec)) return record(dest, title);

    net::RequestOptions o;
    const std::string url = base() + "/v1/music";
    o.headers = {{"xi-api-key", key(config)}, {"Content-Type", "application/json"}};
    o.params = Json{{"output_format", "mp3_44100_192"}};
    o.json = Json{{"prompt", prompt}, {"music_length_ms", length}, {"model_id", model}, {"force_instrumental", true}};
    o.provider = PID;
    o.label = "ElevenLabs Music";
    o.timeout = 300;
    o.attempts = 2;
    o.max_bytes = TRACK_BYTES;
    o.cancel = context.cancel;
    o.costly = true;
    const net::Response r = net::request("POST", url, o);
    if (r.body.size() < MIN_TRACK_BYTES) throw BadResponse("ElevenLabs Music sent back an empty track.");
    fs::create_directories(dest.parent_path());
    base::write_atomic(dest, r.body, base::unique_part_path(dest));
    return record(dest, title);
  }

 private:
  std::string key(const Json& config) const { return shared_key(config, "ElevenLabs API key", "elevenlabs"); }
  static std::string base() { return voiceover::base_url(PID, API); }
  static Json record(const fs::path& path, const std::string& title) {
    return track(path, title, PID, "ai-generated", "Music made with ElevenLabs", "", NOTE);
  }
};

KESTRIO_PROVIDER(ElevenLabsMusic)

}  // namespace
}  // namespace kestrio::providers::music
