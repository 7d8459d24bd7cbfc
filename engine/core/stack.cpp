#include "core/stack.hpp"

#include "base/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace kestrio::core::stack {

namespace fs = std::filesystem;

namespace {

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

fs::path named(const fs::path& parent, std::string_view new_name, std::string_view old_name) {
  fs::path fresh = parent / new_name;
  fs::path old = parent / old_name;
  if (entry_exists(old) && !entry_exists(fresh)) return old;
  return fresh;
}

fs::path data_dir() {
  fs::path dir;
  if (const char* env = std::getenv("PRAMBLE_DATA"); env && *env) {
    dir = env;
  } else {
    dir = named(base::home_dir() / "Library" / "Application Support");
  }
  // create_directories also reports a plain file standing where the folder should be.
  fs::create_directories(dir);
  return dir;
}

}  // namespace kestrio::core::stack
