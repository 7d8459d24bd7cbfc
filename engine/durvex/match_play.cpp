// The last word on whether a chosen shot may play under its beat, the channel's dislikes as the
// planners ask them, and the project's record of footage a check once saw a child in.
#include <filesystem>

#include "base/atomic_file.hpp"
#include "durvex/channel_taste.hpp"
#include "durvex/fence_person.hpp"
#include "durvex/match_search.hpp"
#include "durvex/match_util.hpp"

namespace kestrio::durvex::matcher {

namespace fs = std::filesystem;
using util::text_at;

namespace {

constexpr const char* CHILD_FILE = "no_children.json";

// The check's verdict, "" when the candidate was not checked or the check gave none.
std::string verdict_of(const Json& c) {
  if (!c.is_object() || !c.contains("check") || !c["check"].is_object()) return "";
  return text_at(c["check"], "verdict");
}

}  // namespace

bool Matcher::usable(const Json& c, const Pick& pick) {
  const std::string v = verdict_of(c);
  if (v == "wrong") return false;
  const std::optional<BeatQueries> d = detail::dir(pick.direction);
  if (!shot_reason(c, d, pick.text).empty()) return false;
  if (!unwanted(c, pick.text).empty()) return false;
  // A local file is never refused for the fence: it is the customer's own or already chosen.
  if (util::set_at(c, "fence") && !util::set_at(c, "local_path")) return false;
  if (!d) return true;
  if (!d->person.empty() && v != "right" && fence::stand_in(c, d->person)) return false;
  if (d->shot != "specific" && v.empty() && tier(c, &*d, modern()) == 2) return false;
  return true;
}

std::string Matcher::unwanted(const Json& c, const std::string& line) {
  const taste::Taste& liked = video_taste();
  return unwanted_thing(liked, writing_video(liked), c, line);
}

std::set<std::string> Matcher::child_flags() {
  std::set<std::string> out;
  try {
    const auto text = base::read_file(project.dir() / "cache" / CHILD_FILE);
    if (!text) return out;
    const Json keys = Json::parse(*text);
    if (!keys.is_array()) return out;
    for (const Json& k : keys)
      if (k.is_string()) out.insert(k.get<std::string>());
  } catch (const std::exception&) {
    out.clear();  // an unreadable store counts as no flags
  }
  return out;
}

void Matcher::flag_child(const Json& c) {
  try {
    std::lock_guard hold(lock);
    std::set<std::string> keys = child_flags();
    keys.insert(cand_key(c));
    fs::create_directories(project.dir() / "cache");
    base::write_atomic(project.dir() / "cache" / CHILD_FILE, Json(keys).dump());
  } catch (const std::exception&) {
    // The flag then lasts only as long as this build's verdicts; the build goes on.
  }
}

}  // namespace kestrio::durvex::matcher
