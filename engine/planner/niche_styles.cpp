#include "planner/niche_styles.hpp"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace kestrio::planner::niche_styles {
namespace fs = std::filesystem;

namespace {

std::mutex guard;
fs::path override_folder;
std::shared_ptr<const Json> held_guides;

}  // namespace

fs::path data_folder() {
  {
    const std::lock_guard<std::mutex> hold(guard);
    if (!override_folder.empty()) return override_folder;
  }
  return base::shipped_path(std::string(base::SHARE_DIR) + "/planner");
}

namespace detail {

void set_data_folder(const fs::path& folder) {
  const std::lock_guard<std::mutex> hold(guard);
  override_folder = folder;
  held_guides.reset();
}

Json read(const std::string& file) { return base::json_parse(base::read_file_or_throw(data_folder() / file)); }

}  // namespace detail

const Json& guides() {
  {
    const std::lock_guard<std::mutex> hold(guard);
    if (held_guides) return *held_guides;
  }
  auto loaded = std::make_shared<const Json>(detail::read("niche_styles.json"));
  const std::lock_guard<std::mutex> hold(guard);
  // Two first callers may both read; the first copy stays, so every caller sees one table.
  if (!held_guides) held_guides = std::move(loaded);
  return *held_guides;
}

std::string key(const std::string& s) {
  std::string out;
  bool gap = false;
  for (const char c : s) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
      if (gap && !out.empty()) out += ' ';
      out += lower;
      gap = false;
    } else {
      gap = true;
    }
  }
  return out;
}

std::optional<std::string> match(const std::string& niche) {
  const std::string k = key(niche);
  if (k.empty()) return std::nullopt;
  for (const auto& [name, text] : guides().items()) {
    if (key(name) == k) return name;
    std::string piece;
    for (const char c : name + "&") {
      if (c == '&' || c == '/') {
        if (key(piece) == k) return name;
        piece.clear();
      } else {
        piece += c;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> resolve(const std::string& name) {
  const std::string k = key(name);
  if (k.empty()) return std::nullopt;
  for (const auto& [guide, text] : guides().items()) {
    if (key(guide) == k) return guide;
  }
  return match(name);
}

}  // namespace kestrio::planner::niche_styles
