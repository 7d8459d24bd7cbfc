// The built-in library of claim-safe tracks that ships with the engine (in "music_library" of the
// engine's data folder). It ships empty; while it holds no track the provider is not offered.
#include "providers/music/bundled.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "providers/base/base.hpp"
#include "providers/music/common.hpp"

namespace kestrio::providers::music {
namespace {

namespace fs = std::filesystem;

const std::string NOTE = "Tracks Kestrio has the rights to share; not in Content ID.";

std::mutex library_lock;
fs::path library_override;

// "music_library" in the engine's shipped share folder.
fs::path installed_library() { return base::shipped_path(std::string(base::SHARE_DIR) + "/music_library"); }


std::vector<fs::path> tracks() { return audio_files(library().string()); }

class Bundled : public Provider {
 public:
  const ProviderInfo& info() const override {
    static const ProviderInfo i = [] {
      ProviderInfo p;
      p.id = "bundled_music";
      p.slot = "music";
      p.display_name = "Built-in library (claim-safe)";
      p.free = true;
      p.local = true;
      p.license_info = Json{{"license", "bundled"}, {"note", NOTE}};
      return p;
    }();
    return i;
  }

  bool offered() const override { return !tracks().empty(); }

  TestResult test(const Json&) override {
    const std::size_t n = tracks().size();
    if (n == 0) return {false, "The built-in library has no tracks yet."};
    return {true, std::to_string(n) + " built-in tracks."};
  }

  Json run(const Json& request, const Json&, const RunContext&) override {
    const auto chosen = pick(tracks(), mood_of(request), seed_of(request));
    if (!chosen) throw ProviderError("The built-in music library has no tracks yet.");
    Json side = Json::object();
    fs::path side_path = *chosen;
    side_path.replace_extension(".json");
    std::error_code ec;
    if (fs::is_regular_file(side_path, ec)) {
      try {
        side = base::json_parse(base::read_file_or_throw(side_path));
      } catch (const base::Error&) {
        side = nullptr;
      }
      if (!side.is_object()) {
        throw ProviderError("The details of the built-in track " + chosen->filename().string() + " can't be read.");
      }
    }
    const auto given = [&](const char* key) { return side.contains(key) && base::truthy(side[key]); };
    return track(*chosen, given("title") ? base::plain_text(side["title"]) : chosen->stem().string(), "bundled_music",
                 given("license") ? base::plain_text(side["license"]) : "bundled",
                 side.contains("credit") ? base::plain_text(side["credit"]) : "",
                 side.contains("source") ? base::plain_text(side["source"]) : "", NOTE);
  }
};

KESTRIO_PROVIDER(Bundled)

}  // namespace

fs::path library() {
  std::lock_guard<std::mutex> hold(library_lock);
  if (!library_override.empty()) return library_override;
  return installed_library();
}

namespace detail {
void set_library(const fs::path& folder) {
  std::lock_guard<std::mutex> hold(library_lock);
  library_override = folder;
}
}  // namespace detail

}  // namespace kestrio::providers::music
