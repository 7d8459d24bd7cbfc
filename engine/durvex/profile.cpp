#include "durvex/profile.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "base/atomic_file.hpp"
#include "core/stack.hpp"
#include "durvex/memory.hpp"

namespace kestrio::durvex::profile {

namespace fs = std::filesystem;

namespace {

fs::path profile_file(const std::string& channel) {
  const fs::path dir = core::stack::data_dir() / "profiles";
  fs::create_directories(dir);
  return dir / (memory::slug(channel) + ".json");
}

}  // namespace

Json load(const std::string& channel) {
  Json out = {{"about", ""}, {"skipped", Json::array()}};
  const auto read = base::read_json_file(profile_file(channel));
  if (!read || !read->is_object()) return out;
  const Json& doc = *read;
  const Json about = doc.value("about", Json(nullptr));
  if (base::truthy(about)) out["about"] = about.is_string() ? about.get<std::string>() : base::json_text(about);
  const Json skipped = doc.value("skipped", Json(nullptr));
  if (skipped.is_array()) {
    for (const Json& id : skipped) {
      if (id.is_string() && std::find(std::begin(STEPS), std::end(STEPS), id.get<std::string>()) != std::end(STEPS)) {
        out["skipped"].push_back(id);
      }
    }
  }
  return out;
}

std::string about_line(const std::string& channel) {
  const std::string about = load(channel)["about"].get<std::string>();
  return about.empty() ? "" : "What this channel is about, in its owner's words: " + about;
}

}  // namespace kestrio::durvex::profile
