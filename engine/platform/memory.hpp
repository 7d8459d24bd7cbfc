#pragma once
// How much memory this computer has, and how much of it is free for new work: /proc/meminfo on
// Linux, the kernel's sysctl values on macOS, the memory status on Windows.
#include <cstdint>
#include <optional>
#include <string>

namespace kestrio::platform {

// Installed memory in bytes; none when it can't be read. Never throws.
std::optional<std::int64_t> installed_memory();

// The share of memory available to new work, from 0 to 1; none when it can't be read. Never throws.
std::optional<double> available_memory_share();

namespace detail {
// MemTotal from a meminfo file's first line ("MemTotal: <KiB> kB") in bytes, or none.
std::optional<std::int64_t> memory_from_meminfo(const char* path);
// The available share from a meminfo file (MemAvailable / MemTotal), or none.
std::optional<double> share_from_meminfo(const char* path);
// The share from the macOS kernel's memory status level text (a whole percentage), or none.
std::optional<double> share_from_level(const std::string& text);
}  // namespace detail

}  // namespace kestrio::platform
