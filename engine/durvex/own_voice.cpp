#include "durvex/own_voice.hpp"

#include <nlohmann/json.hpp>

namespace kestrio::durvex::own_voice {
namespace fs = std::filesystem;

bool active(const core::project::Project& project) {
  const auto data = project.load();
  if (!data.is_object()) return false;
  const auto it = data.find("own_voice");
  if (it == data.end() || !it->is_object()) return false;
  const auto file = it->find("file");
  if (file == it->end() || !file->is_string()) return false;
  const fs::path name = fs::path(file->get<std::string>()).filename();
  if (name.empty() || name == "." || name == "..") return false;
  std::error_code ec;
  return fs::is_regular_file(project.dir() / "media" / "own_voice" / name, ec);
}

}  // namespace kestrio::durvex::own_voice
