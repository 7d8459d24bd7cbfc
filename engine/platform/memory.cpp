#include "platform/memory.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string_view>

#include "base/numbers.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace kestrio::platform {

namespace {

// One sysctl value as text; none when it can't be read within five seconds.
[[maybe_unused]] std::optional<std::string> sysctl(const std::string& name) {
  try {
    base::ProcessOptions options;
    options.timeout = std::chrono::seconds(5);
    const auto result = base::run_process({"sysctl", "-n", name}, options);
    if (result.timed_out) return std::nullopt;
    return result.out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

namespace detail {

std::optional<std::int64_t> memory_from_meminfo(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  const auto fields = base::split_whitespace(line);
  if (fields.size() < 2) return std::nullopt;
  const auto kib = base::whole_number_text(fields[1]);
  if (!kib || *kib < 0 || *kib > INT64_MAX / 1024) return std::nullopt;
  return *kib * 1024;
}

std::optional<double> share_from_meminfo(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::optional<std::int64_t> total, avail;
  while (std::getline(in, line)) {
    const auto fields = base::split_whitespace(line);
    if (fields.size() < 2) continue;
    if (fields[0] == "MemTotal:") total = base::whole_number_text(fields[1]);
    if (fields[0] == "MemAvailable:") avail = base::whole_number_text(fields[1]);
  }
  if (!total || !avail || *total <= 0 || *avail < 0) return std::nullopt;
  return std::clamp(static_cast<double>(*avail) / static_cast<double>(*total), 0.0, 1.0);
}

std::optional<double> share_from_level(const std::string& text) {
  const auto level = base::whole_number_text(base::strip(text));
  if (!level) return std::nullopt;
  return std::clamp(static_cast<double>(*level) / 100.0, 0.0, 1.0);
}

}  // namespace detail

std::optional<std::int64_t> installed_memory() {
#if defined(__APPLE__)
  const auto text = sysctl("hw.memsize");
  return text ? base::whole_number_text(base::strip(*text)) : std::nullopt;
#elif defined(_WIN32)
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
  return static_cast<std::int64_t>(status.ullTotalPhys);
#else
  return detail::memory_from_meminfo("/proc/meminfo");
#endif
}

std::optional<double> available_memory_share() {
#if defined(__APPLE__)
  const auto text = sysctl("kern.memorystatus_level");
  return text ? detail::share_from_level(*text) : std::nullopt;
#else
  return detail::share_from_meminfo("/proc/meminfo");
#endif
}

}  // namespace kestrio::platform
