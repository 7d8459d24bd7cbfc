// The channels the customer has made, as the channel pickers list them.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "durvex/memory.hpp"
#include "server/handlers.hpp"

namespace kestrio::server {

namespace fs = std::filesystem;
namespace memory = durvex::memory;

namespace {

// The name a channel's memory file gives itself; the file's stem when it gives none or can't be read
// (the channel still exists, so it still belongs in the list).
std::string channel_name(const fs::path& file) {
  try {
    const auto doc = base::read_json_file(file);
    if (doc && doc->is_object()) {
      const Json name = doc->value("name", Json(""));
      if (name.is_string() && !name.get<std::string>().empty()) return name.get<std::string>();
    }
  } catch (const base::Error&) {
    // Unreadable: the stem names it.
  }
  return file.stem().string();
}

}  // namespace

Json h_channels(const Json&, const Query&) {
  std::vector<fs::path> files;
  std::error_code ec;
  const fs::path dir = memory::channels_dir();
  const fs::path renamed = memory::aliases_file().filename();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& file = it->path();
    const std::string name = file.filename().string();
    if (file.extension() != ".json" || name.ends_with(".settings.json") || file.filename() == renamed) continue;
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    files.push_back(file);
  }
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  Json names = Json::array();
  for (const fs::path& file : files) names.push_back(channel_name(file));
  if (names.empty()) names.push_back(memory::DEFAULT);
  Json out = Json::object();
  out["channels"] = std::move(names);
  return out;
}

}  // namespace kestrio::server
