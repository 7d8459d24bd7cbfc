#include "platform/folders.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/paths.hpp"

namespace kestrio::platform {

namespace fs = std::filesystem;

namespace {

[[maybe_unused]] fs::path xdg_folder(const char* variable, const fs::path& fallback) {
  const char* value = std::getenv(variable);
  // A relative value is invalid by the base-folder rules and is ignored.
  if (value != nullptr && *value != '\0' && fs::path(value).is_absolute()) return fs::path(value);
  return fallback;
}

// The text between the double quotes of a user-dirs value, its backslash escapes undone.
std::string unquoted(const std::string& value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return "";
  std::string out;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

}  // namespace

namespace detail {

fs::path user_dir_from(const std::string& text, const std::string& key, const fs::path& home) {
  fs::path found;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const auto eq = line.find('=', start);
    if (eq == std::string::npos || line.substr(start, eq - start) != key) continue;
    const auto end = line.find_last_not_of(" \t\r");
    const std::string value = unquoted(line.substr(eq + 1, end == std::string::npos ? 0 : end - eq));
    constexpr std::string_view kHome = "$HOME";
    if (value.starts_with(kHome) && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
      found = fs::path(home.string() + value.substr(kHome.size()));
    } else if (!value.empty() && value.front() == '/') {
      found = fs::path(value);
    }
  }
  return found;
}

}  // namespace detail

#if defined(__linux__)

fs::path data_home() { return xdg_folder("XDG_DATA_HOME", base::home_dir() / ".local" / "share"); }

fs::path cache_home() { return xdg_folder("XDG_CACHE_HOME", base::home_dir() / ".cache"); }

fs::path videos_dir() {
  const fs::path home = base::home_dir();
  std::ifstream in(xdg_folder("XDG_CONFIG_HOME", home / ".config") / "user-dirs.dirs", std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    fs::path named = detail::user_dir_from(text.str(), "XDG_VIDEOS_DIR", home);
    if (!named.empty()) return named;
  }
  return home / "Videos";
}

#else

fs::path data_home() { return base::home_dir() / "Library" / "Application Support"; }

fs::path cache_home() { return base::home_dir() / "Library" / "Caches"; }

fs::path videos_dir() { return base::home_dir() / "Movies"; }

#endif

}  // namespace kestrio::platform
