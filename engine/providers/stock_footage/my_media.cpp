#include "providers/stock_footage/my_media.hpp"

#include <filesystem>
#include <mutex>
#include <set>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "core/keep.hpp"
#include "core/stack.hpp"
#include "providers/stock_footage/common.hpp"

namespace kestrio::providers::stock_footage {

namespace {

constexpr double kClipLength = 5.0;

struct Shared {
  std::mutex lock;
  std::filesystem::path root;
  std::shared_ptr<core::library::Library> lib;
};

Shared& shared() {
  static Shared s;
  return s;
}

// A field of a record when present: set and not empty or zero.
Json present(const std::optional<Json>& record, const std::string& key) {
  if (!record) return nullptr;
  const Json v = field(*record, key);
  return base::truthy(v) ? v : Json(nullptr);
}

double clip_length(const Json& config) {
  const Json v = field(config, "clip_length");
  try {
    const double seconds = float_of(v);
    return seconds == 0.0 ? kClipLength : seconds;
  } catch (const base::ValueError&) {
    throw base::ValueError("Clip length (seconds) must be a number.");
  }
}

std::string title_of(const std::vector<std::string>& names, const std::string& path) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < names.size() && i < 3; ++i) parts.push_back(names[i] + ":");
  parts.push_back(std::filesystem::path(path).filename().string());
  return base::join(parts, " ");
}

}  // namespace

const ProviderInfo& MyMedia::INFO() {
  static const ProviderInfo info = [] {
    ProviderInfo i;
    i.id = "my_media";
    i.slot = "stock_footage";
    i.display_name = "Your library (your own clips)";
    i.free = true;
    i.local = true;
    i.fields = {Field("clip_length", "Clip length (seconds)", "number", false, 5, {},
                      "How long a moment to take from your longer videos.")};
    i.license_info = Json{{"license", "user-supplied"}, {"attribution", ""}};
    return i;
  }();
  return info;
}

std::shared_ptr<core::library::Library> MyMedia::lib() {
  Shared& s = shared();
  const std::filesystem::path root = core::stack::data_dir() / "media";
  std::lock_guard hold(s.lock);
  if (!s.lib || s.root != root) {
    s.lib = std::make_shared<core::library::Library>(root);
    s.root = root;
  }
  return s.lib;
}

TestResult MyMedia::test(const Json&) {
  const std::size_t n = lib()->list("ready").size();
  return TestResult{true, std::to_string(n) + " indexed item" + (n == 1 ? "" : "s") + " in your library."};
}

Json MyMedia::run(const Json& request, const Json& config, const RunContext&) {
  const std::string query = query_of(request);
  const long long limit = limit_of(request);
  const double clip_len = clip_length(config);
  const auto library = lib();
  const std::vector<Json> hits =
      library->search_visual(query, static_cast<int>(bounded(limit, 0, 1000000)), clip_len, core::library::MIN_VISUAL);

  std::set<std::string> ids;
  for (const Json& h : hits) ids.insert(base::plain_text(field(h, "media_id")));
  const auto names = library->names(ids);

  Json out = Json::array();
  for (const Json& hit : hits) {
    const std::string mid = base::plain_text(field(hit, "media_id"));
    const std::optional<Json> item = library->get(mid);
    if (!item || base::plain_text(field(*item, "kind")) == "audio") continue;  // removed since, or a sound
    const std::string path = base::plain_text(field(*item, "path"));
    const std::optional<Json> kept = core::keep::info_for(path);
    const auto named = names.find(mid);

    std::string attribution;
    if (base::truthy(present(kept, "attribution"))) {
      attribution = base::plain_text(present(kept, "attribution"));
    } else if (kept) {
      attribution = "Kept from " + base::plain_text(field(*kept, "source"));
    } else {
      attribution = "Your media (rights confirmed, v" + base::plain_text(field(*item, "rights_version")) + ")";
    }
    const auto or_empty = [](const Json& v) { return v.is_null() ? Json("") : v; };
    Json c = Json::object();
    c["source"] = INFO().id;
    c["asset_id"] = field(*item, "id");
    c["kind"] = field(*item, "kind");
    c["url"] = or_empty(present(kept, "url"));
    c["page_url"] = or_empty(present(kept, "page_url"));
    const Json license = present(kept, "license");
    c["license"] = license.is_null() ? Json("user-supplied") : license;
    c["author"] = or_empty(present(kept, "author"));
    c["attribution"] = attribution;
    c["width"] = field(*item, "width");
    c["height"] = field(*item, "height");
    c["duration"] = field(*item, "duration");
    c["preview_url"] = or_empty(present(item, "thumb"));
    c["title"] = title_of(named == names.end() ? std::vector<std::string>{} : named->second, path);
    c["local_path"] = path;
    c["clip_start"] = field(hit, "start");
    c["clip_end"] = field(hit, "end");
    c["score"] = field(hit, "score");
    c["shot"] = field(hit, "shot");
    out.push_back(Candidate::make(c).to_dict());
  }
  return out;
}

KESTRIO_PROVIDER(MyMedia)

}  // namespace kestrio::providers::stock_footage
