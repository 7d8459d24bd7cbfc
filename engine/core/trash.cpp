#include "core/trash.hpp"

#include <system_error>

namespace kestrio::core::trash {

namespace fs = std::filesystem;

namespace {

// Whether anything is at `p`, without following a final link (a dangling link is there).
bool present(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    throw fs::filesystem_error("cannot look at the item", p, ec);
  }
  return fs::exists(st);
}

}  // namespace

std::string name() { return platform::trash_name(); }

void move(const fs::path& path) {
  if (!present(path)) throw TrashError("It isn't there any more.");
  platform::move_to_trash(path);
  if (present(path)) throw TrashError("Couldn't move it to the " + name() + ".");
}

}  // namespace kestrio::core::trash
