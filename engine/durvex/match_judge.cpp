// Whether a tagged shot of the customer's own video may play under a beat: text, a watermark or a
// graphic from the old edit, a blank frame, an untagged flash, another kind of racing than the
// video is about, or footage decades away from the beat's era keep it off.
#include <fmt/format.h>

#include <map>
#include <mutex>

#include "base/text.hpp"
#include "core/shot_tags.hpp"
#include "durvex/fence_era.hpp"
#include "durvex/match_search.hpp"
#include "durvex/match_util.hpp"
#include "providers/stock_footage/my_media.hpp"

namespace kestrio::durvex::matcher {

using util::text_at;

namespace {

std::optional<std::pair<int, int>> shot_era(const std::string& tag) {
  for (const EraBand& band : SHOT_ERAS) {
    if (band.label == tag) return std::make_pair(band.first, band.last);
  }
  return std::nullopt;
}

}  // namespace

bool has_tags(const std::string& media_id) {
  static std::mutex lock;
  static std::map<std::string, bool> known;
  {
    std::lock_guard hold(lock);
    if (const auto it = known.find(media_id); it != known.end()) return it->second;
  }
  bool tagged = false;
  try {
    tagged = !providers::stock_footage::MyMedia::lib()->shot_tags(media_id).empty();
  } catch (const std::exception&) {
    tagged = false;  // a library that can't tell counts as no tags, remembered like an answer
  }
  std::lock_guard hold(lock);
  known.emplace(media_id, tagged);
  return tagged;
}

std::string Matcher::shot_reason(const Json& c, const std::optional<BeatQueries>& d, const std::string& line) const {
  if (text_at(c, "kind") == "image") return "";
  const Json t = c.is_object() && c.contains("shot") && c["shot"].is_object() ? c["shot"] : Json::object();
  if (t.empty()) {
    const bool flash = text_at(c, "source") == "my_media" && text_at(c, "kind") == "video" && has_tags(text_at(c, "asset_id"));
    return flash ? "an untagged flash from an old edit" : "";
  }
  if (std::string bad = core::shot_tags::bad(t); !bad.empty()) return bad;

  std::string racing = text_at(t, "racing");
  if (racing.empty()) racing = "none";
  if (!video_racing.empty() && racing != "none" && racing != "street car" && racing != video_racing) {
    std::vector<std::string> words = {line};
    if (d) {
      words.insert(words.end(), d->queries.begin(), d->queries.end());
      words.push_back(d->idea);
    }
    if (!named_racing(base::join(words, " ")).contains(racing)) return racing + ", in a video about " + video_racing;
  }

  std::optional<std::pair<int, int>> want = d ? fence::era_range(fence_era(*d)) : std::nullopt;
  if (!want) {
    if (timeless(t) && !modern_tag(t)) return "";
    want = video_era;
  }
  const auto have = shot_era(text_at(t, "era"));
  if (!want || !have) return "";
  const auto [lo, hi] = *want;
  if (have->first > hi + 10 || have->second < lo - 10) {
    const std::string last = std::to_string(hi);
    return fmt::format("footage from the {}, not the {}s-{}s", text_at(t, "era"), lo, last.size() > 2 ? last.substr(2) : "");
  }
  return "";
}

}  // namespace kestrio::durvex::matcher
