#include "durvex/preflight.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>

#include "base/text.hpp"
#include "core/clip.hpp"
#include "core/media_tools.hpp"
#include "core/models.hpp"
#include "core/stack.hpp"
#include "core/storage.hpp"
#include "providers/transcription/whisper_cpp.hpp"

namespace kestrio::durvex::preflight {
namespace fs = std::filesystem;
namespace models = core::models;
namespace storage = core::storage;
namespace whisper = providers::transcription::whisper_cpp;

namespace {

bool in_registry(const std::string& id) {
  const auto& all = models::REGISTRY();
  return std::any_of(all.begin(), all.end(), [&](const models::Model& m) { return m.id == id; });
}

Json config_of(const Json& entry) {
  const auto it = entry.find("config");
  return it != entry.end() && it->is_object() && !it->empty() ? *it : Json::object();
}

bool entry_is(const Json& entry, const char* id) {
  if (!entry.is_object() || entry.empty()) return false;
  const auto it = entry.find("id");
  return it != entry.end() && it->is_string() && it->get<std::string>() == id;
}

std::string joined_labels(const std::vector<Item>& items) {
  std::string out;
  for (const Item& it : items) out += (out.empty() ? "" : ", ") + it.label;
  return out;
}

std::int64_t total_size(const std::vector<Item>& items) {
  std::int64_t sum = 0;
  for (const Item& it : items) sum += it.size;
  return sum;
}

std::string with_thousands(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
  return (n < 0 ? "-" : "") + digits;
}

std::string gb(std::int64_t n) { return storage::gb(static_cast<double>(n)); }

}  // namespace

std::vector<Item> plan(const Json& voice, const Json& tr, const base::LogFn& log, const base::CancelToken* cancel) {
  (void)voice;  // the only voice with one-time downloads is the free local voice, not built here
  std::vector<Item> items;
  if (entry_is(tr, "whisper_cpp")) {
    try {
      whisper::whisper_bin();
    } catch (const core::media_tools::MissingTool&) {
      if (const auto package = core::media_tools::package()) {
        items.push_back({"the captions tool", package->size(), [log, cancel] { whisper::WhisperCpp::tool(cancel, log); }});
      }
    }
    const std::string mid = whisper::pick_model(config_of(tr));
    if (in_registry(mid) && !models::installed(mid)) {
      items.push_back({"the speech-to-text model", models::model(mid).size,
                       [mid, log, cancel] { whisper::WhisperCpp::model(mid, cancel, log); }});
    }
  }
  std::int64_t clip_bytes = 0;
  bool clip_missing = false;
  for (const std::string& id : core::clip::PARTS) {
    if (models::installed(id)) continue;
    clip_missing = true;
    clip_bytes += models::model(id).size;
  }
  if (clip_missing) items.push_back({"the picture matcher", clip_bytes, [log, cancel] { core::clip::ensure(log, cancel); }});
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.size < b.size; });
  return items;
}

namespace detail {

std::optional<std::uint64_t> device(const fs::path& p) {
  fs::path at = p;
  std::error_code ec;
  while (!fs::exists(at, ec) && at.has_parent_path() && at.parent_path() != at) at = at.parent_path();
  struct stat st {};
  if (::stat(at.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_dev);
}

std::string short_of_room(std::int64_t need, std::int64_t free, std::int64_t build_need, const std::vector<Item>& items,
                          bool same_drive, bool data_failed) {
  const std::int64_t downloads = total_size(items);
  std::string amount = "about " + gb(need);
  if (downloads == 0) {
    amount += " while it builds";
  } else if (same_drive || data_failed) {
    amount += " (" + gb(downloads) + " for one-time downloads (" + joined_labels(items) + ")";
    if (same_drive) amount += " and " + gb(build_need) + " while it builds";
    amount += ")";
  } else {
    amount += " while it builds";
  }
  return "Not enough free space to build: this video needs " + amount + ", and " + gb(free) +
         " is free on that drive. Archive old projects in Storage, or free some space, then build again.";
}

std::string getting_ready(const std::vector<Item>& items) {
  const double mb = base::round_half_even(static_cast<double>(total_size(items)) / 1'000'000.0, 0);
  return "Getting ready: downloading " + joined_labels(items) + " first (" +
         with_thousands(static_cast<long long>(mb)) + " MB, one time only)";
}

}  // namespace detail

void check_room(const fs::path& project_dir, std::int64_t words, const std::vector<Item>& items) {
  const std::int64_t build_need = storage::need_for_build(words);
  const std::int64_t downloads = total_size(items);
  const fs::path data = core::stack::data_dir();
  // Two unknown devices count as one drive; one unknown and one known as two.
  const bool same_drive = detail::device(project_dir) == detail::device(data);
  struct Check {
    fs::path folder;
    std::int64_t need;
    bool data;
  };
  std::vector<Check> checks = {{project_dir, same_drive ? build_need + downloads : build_need, false}};
  if (downloads > 0 && !same_drive) checks.push_back({data, downloads, true});
  for (const Check& c : checks) {
    const storage::FreeSpace room = storage::free_space(c.folder);
    if (room.total != 0 && room.free < c.need) {
      throw storage::NotEnoughSpace(detail::short_of_room(c.need, room.free, build_need, items, same_drive, c.data));
    }
  }
}

void run(const fs::path& project_dir, std::int64_t words, const Json& voice, const Json& tr, const base::LogFn& log,
         const base::CancelToken* cancel) {
  const char* env = std::getenv("PRAMBLE_PREFLIGHT");
  if (base::to_lower(env ? env : "") == "off") {
    storage::check_space(project_dir, words);
    return;
  }
  std::vector<Item> items;
  try {
    items = plan(voice, tr, log, cancel);
  } catch (const std::exception&) {
    // The same files are fetched later where each is first used; here the room is then checked
    // for the build alone.
    items.clear();
  }
  check_room(project_dir, words, items);
  if (items.empty()) return;
  if (log) log(detail::getting_ready(items));
  for (const Item& it : items) it.fetch();
}

}  // namespace kestrio::durvex::preflight
