#include "core/memguard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "core/diag.hpp"
#include "core/system.hpp"
#include "platform/memory.hpp"

namespace kestrio::core::memguard {

namespace {

constexpr double kGiB = 1073741824.0;
constexpr double kTightIdle = 30;
constexpr auto kPeriod = std::chrono::seconds(60);
constexpr double kUnreadable = 0.5;

struct Entry {
  std::string name;
  std::function<double()> last_used;
  std::function<void()> unload;
};

std::mutex& lock() {
  static std::mutex m;
  return m;
}
std::vector<Entry>& unloaders() {
  static std::vector<Entry> v;
  return v;
}
bool& thread_started() {
  static bool started = false;
  return started;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double system_share() { return platform::available_memory_share().value_or(kUnreadable); }

void start() {
  std::lock_guard guard(lock());
  if (thread_started()) return;
  thread_started() = true;
  base::start_daemon("memguard", [] {
    for (;;) {
      std::this_thread::sleep_for(kPeriod);
      try {
        unload_idle();
      } catch (const std::exception&) {
        // An unreadable reading or a failing holder must not end the guard.
      }
    }
  });
}

}  // namespace

namespace detail {

std::vector<std::string> registered() {
  std::lock_guard guard(lock());
  std::vector<std::string> names;
  for (const auto& e : unloaders()) names.push_back(e.name);
  return names;
}

}  // namespace detail

double available() {
  const char* forced = std::getenv("PRAMBLE_MEMORY_AVAILABLE");
  if (forced && *forced) {
    const std::string text = base::strip(forced);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      throw base::ValueError(fmt::format("PRAMBLE_MEMORY_AVAILABLE must be a number, not '{}'.", forced));
    }
    return value;
  }
  return system_share();
}

std::int64_t available_bytes() {
  const double share = available();
  return static_cast<std::int64_t>(share * static_cast<double>(system::memory_bytes()));
}

bool room_for(double gb) { return static_cast<double>(available_bytes()) >= gb * kGiB; }

std::string pressure() {
  const double share = available();
  if (share < CRITICAL) return "critical";
  if (share < TIGHT) return "tight";
  return "ok";
}

void register_model(const std::string& name, std::function<double()> last_used, std::function<void()> unload) {
  {
    std::lock_guard guard(lock());
    auto& list = unloaders();
    auto it = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.name == name; });
    if (it != list.end()) {
      it->last_used = std::move(last_used);
      it->unload = std::move(unload);
    } else {
      list.push_back({name, std::move(last_used), std::move(unload)});
    }
  }
  start();
}

std::vector<std::string> unload_idle(double idle) {
  if (pressure() != "ok") idle = std::min(idle, kTightIdle);
  const double now = now_seconds();
  std::vector<Entry> copy;
  {
    std::lock_guard guard(lock());
    copy = unloaders();
  }
  std::vector<std::string> unloaded;
  for (const auto& e : copy) {
    const double used = e.last_used();
    if (used != 0 && now - used > idle) {
      try {
        e.unload();
        unloaded.push_back(e.name);
      } catch (const std::exception&) {
        // The holder keeps its model; the others are still handled.
      }
    }
  }
  // A dropped session's memory goes back when its last holder lets go: nothing to collect here.
  return unloaded;
}

int workers(int wanted, const base::LogFn& log) {
  const std::string level = pressure();
  if (level == "ok" || wanted <= 1) return wanted;
  if (log) log("Memory is " + level + ": rendering one piece at a time for now");
  return 1;
}

double wait_for_room(const base::LogFn& log, const base::CancelToken* cancel, double check_every,
                     const base::LogFn& note) {
  if (pressure() != "critical") return 0;
  unload_idle(0);
  if (pressure() != "critical") return 0;
  const auto started = std::chrono::steady_clock::now();
  const std::string line =
      "Paused: this computer is low on memory. The build continues on its own when there's room "
      "(closing other apps or browser tabs helps).";
  if (log) log(line);
  if (note) note(line);
  try {
    diag::Details details;
    details.message = fmt::format("paused at {}% memory available",
                                  static_cast<long long>(base::round_half_even(available() * 100.0)));
    details.level = "warning";
    diag::record("memory pause", nullptr, details);
  } catch (const std::exception&) {
    // The pause goes on even when it can't be noted.
  }
  const auto step = std::chrono::milliseconds(static_cast<std::int64_t>(std::max(0.0, check_every) * 1000));
  while (pressure() == "critical") {
    if (cancel && cancel->cancelled()) break;
    // Waiting on the token rather than sleeping lets a cancel end the pause at once.
    if (cancel) {
      cancel->wait_for(step);
    } else {
      std::this_thread::sleep_for(step);
    }
  }
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (log) log(fmt::format("Memory freed up after {} s; continuing", static_cast<std::int64_t>(base::round_half_even(waited))));
  return waited;
}

}  // namespace kestrio::core::memguard
