#pragma once
// Facts about the operating system the engine was built for and runs on, for the few places whose
// behaviour differs between systems. The answers for one system are compiled only there.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrio::platform {

#if defined(__APPLE__)
inline constexpr bool IS_MAC = true;
#else
inline constexpr bool IS_MAC = false;
#endif
#if defined(_WIN32)
inline constexpr bool IS_WIN = true;
#else
inline constexpr bool IS_WIN = false;
#endif
#if defined(__linux__)
inline constexpr bool IS_LINUX = true;
#else
inline constexpr bool IS_LINUX = false;
#endif

// "mac", "windows" or "linux" (any other system counts as "linux").
std::string_view os_name();

// The operating system's and the machine's names in lower case, as the kernel gives them
// ("linux", "x86_64"; "darwin", "arm64"; "windows" and the processor architecture); both empty
// when they can't be read.
std::pair<std::string, std::string> os_and_machine();

// The kernel's own names for itself, its release and the machine, as it gives them ("Linux",
// "6.1.0-18-amd64", "x86_64"); all empty when they can't be read.
struct KernelNames {
  std::string system;
  std::string release;
  std::string machine;
};
KernelNames kernel_names();

// The folders whose sub-folders are this person's mounted drives: /Volumes on macOS; on Linux
// /media/<user> and /run/media/<user> (the user from USER, else the login name; left out when
// neither is known) and then /mnt.
std::vector<std::filesystem::path> drive_folders();

// When a file was last read or written (the later of the two), in nanoseconds since the epoch.
std::int64_t last_used_ns(const struct stat& st);

}  // namespace kestrio::platform
