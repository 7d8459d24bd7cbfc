#include "platform/system.hpp"

#include <cstdlib>

#include "base/text.hpp"

#if !defined(_WIN32)
#include <sys/utsname.h>
#include <unistd.h>
#endif

namespace kestrio::platform {

namespace fs = std::filesystem;

std::string_view os_name() {
  if constexpr (IS_MAC) return "mac";
  if constexpr (IS_WIN) return "windows";
  return "linux";
}

KernelNames kernel_names() {
#if defined(_WIN32)
  const char* arch = std::getenv("PROCESSOR_ARCHITECTURE");
  return {"Windows", "", arch ? arch : ""};
#else
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  return {names.sysname, names.release, names.machine};
#endif
}

std::pair<std::string, std::string> os_and_machine() {
  const KernelNames names = kernel_names();
  return {base::to_lower(names.system), base::to_lower(names.machine)};
}

std::vector<fs::path> drive_folders() {
#if defined(__APPLE__)
  return {"/Volumes"};
#else
  std::vector<fs::path> parents;
  std::string user;
  if (const char* u = std::getenv("USER"); u && *u) user = u;
  if (user.empty()) {
    if (const char* l = ::getlogin(); l && *l) user = l;
  }
  if (!user.empty()) {
    parents.push_back(fs::path("/media") / user);
    parents.push_back(fs::path("/run/media") / user);
  }
  parents.push_back("/mnt");
  return parents;
#endif
}

std::int64_t last_used_ns(const struct stat& st) {
#if defined(__APPLE__)
  const struct timespec& at = st.st_atimespec;
  const struct timespec& mt = st.st_mtimespec;
#else
  const struct timespec& at = st.st_atim;
  const struct timespec& mt = st.st_mtim;
#endif
  const std::int64_t atime = static_cast<std::int64_t>(at.tv_sec) * 1000000000LL + at.tv_nsec;
  const std::int64_t mtime = static_cast<std::int64_t>(mt.tv_sec) * 1000000000LL + mt.tv_nsec;
  return atime > mtime ? atime : mtime;
}

}  // namespace kestrio::platform
