// Music from a folder of the customer's own tracks: the file whose name best fits the video's mood,
// the same one on every build of the video. Nothing is copied, written or sent anywhere.
#include <nlohmann/json.hpp>

#include <string>

#include "base/text.hpp"
#include "providers/base/base.hpp"
#include "providers/music/common.hpp"

namespace kestrio::providers::music {
namespace {

const std::string NOTE = "Your own tracks. Claims are possible if a track is registered with YouTube Content ID.";

class MyMusic : public Provider {
 public:
  const ProviderInfo& info() const override {
    static const ProviderInfo i = [] {
      ProviderInfo p;
      p.id = "my_music";
      p.slot = "music";
      p.display_name = "Your music folder";
      p.free = true;
      p.local = true;
      p.fields = {Field("folder", "Music folder", "folder", true, nullptr, {},
                        "A folder of tracks you have the rights to use. Track names that say the mood (\"calm "
                        "piano\", \"upbeat\") help Kestrio pick. Tracks from stock libraries or artists may still "
                        "get claimed on YouTube.")};
      p.license_info = Json{{"license", "user-supplied"}, {"note", NOTE}};
      return p;
    }();
    return i;
  }

  TestResult test(const Json& config) override {
    const Json v = config.is_object() ? config.value("folder", Json(nullptr)) : Json(nullptr);
    const std::string folder = v.is_string() ? v.get<std::string>() : "";
    if (base::strip(folder).empty()) return {false, "Choose a music folder."};
    // The setting as stored: a stray blank is shown to the customer as a folder without tracks.
    const std::size_t n = audio_files(folder).size();
    if (n == 0) return {false, "No audio files in that folder."};
    return {true, std::to_string(n) + " track" + (n == 1 ? "" : "s") + " found."};
  }

  Json run(const Json& request, const Json& config, const RunContext&) override {
    const std::string folder = need(config, "folder", "Music folder");
    const auto chosen = pick(audio_files(folder), mood_of(request), seed_of(request));
    if (!chosen) throw ProviderError("Your music folder has no audio files.");
    return track(*chosen, chosen->stem().string(), "my_music", "user-supplied", "", "", NOTE);
  }
};

KESTRIO_PROVIDER(MyMusic)

}  // namespace
}  // namespace kestrio::providers::music
