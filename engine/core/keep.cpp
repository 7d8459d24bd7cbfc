#include "core/keep.hpp"

#include "base/paths.hpp"
#include "core/storage.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace kestrio::core::keep {

std::filesystem::path location() {
  const std::string chosen = storage::settings()["footage_dir"].get<std::string>();
  if (!chosen.empty()) return base::expand_user(std::filesystem::path(chosen));
  return storage::default_footage_dir();
}

}  // namespace kestrio::core::keep
