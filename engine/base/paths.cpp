#include "base/paths.hpp"

#include "base/errors.hpp"
#include "base/process.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <string>
#include <system_error>
#include <vector>

namespace kestrio::base {

std::string env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}


namespace fs = std::filesystem;

namespace {

// Drops a trailing separator ("/a/b/" -> "/a/b") so that equal folders compare equal.
fs::path without_trailing_separator(fs::path p) {
  while (!p.empty() && p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

// As many links as one resolution follows before it takes the rest of the path as written (the
// same limit as the kernel's).
constexpr int kMaxLinks = 40;

}  // namespace

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found && found->pw_dir && *found->pw_dir) return fs::path(found->pw_dir);
  throw RuntimeError("Could not find the home folder. Set HOME and start the app again.");
}

fs::path expand_user(const fs::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text[0] != '~') return path;
  if (text.size() == 1) return home_dir();
  if (text[1] != '/') return path;
  // Keep everything after the "~/" as it was, separators included.
  fs::path home = without_trailing_separator(home_dir());
  return fs::path(home.native() + text.substr(1));
}

fs::path resolve_path(const fs::path& path) {
  const fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
  // Walked one component at a time, as realpath does, rather than with weakly_canonical: that one
  // stops at the first missing entry, so a link whose target is missing would stay unresolved and
  // a path through it would look like it lies inside the folder holding the link.
  const fs::path relative = absolute.relative_path();
  std::deque<fs::path> pending(relative.begin(), relative.end());
  fs::path result = absolute.root_path();
  int links = 0;
  while (!pending.empty()) {
    const fs::path part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      result = result.parent_path();
      continue;
    }
    fs::path next = result / part;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(next, ec);
    if (ec || !fs::is_symlink(st) || ++links > kMaxLinks) {
      // An entry that is missing, can't be looked at or ends a loop of links is kept as named.
      result = std::move(next);
      continue;
    }
    const fs::path target = fs::read_symlink(next, ec);
    if (ec) {
      result = std::move(next);
      continue;
    }
    if (target.is_absolute()) result = target.root_path();
    const fs::path rel = target.relative_path();
    pending.insert(pending.begin(), rel.begin(), rel.end());
  }
  return without_trailing_separator(result);
}

bool is_within(const fs::path& path, const fs::path& root) {
  const fs::path p = resolve_path(path);
  const fs::path r = resolve_path(root);
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

fs::path shipped_path(std::string_view relative) {
  return self_exe().parent_path().parent_path() / fs::path(relative);
}

void remove_tree(const std::filesystem::path& dir, std::vector<std::string>* notes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec && notes) notes->push_back(dir.string() + ": " + ec.message());
  for (const fs::path& p : entries) {
    std::error_code probe;
    if (fs::is_directory(fs::symlink_status(p, probe))) {
      remove_tree(p, notes);
    } else if (!fs::remove(p, probe) && probe && notes) {
      notes->push_back(p.string() + ": " + probe.message());
    }
  }
  std::error_code last;
  if (!fs::remove(dir, last) && last && notes) notes->push_back(dir.string() + ": " + last.message());
}

}  // namespace kestrio::base
