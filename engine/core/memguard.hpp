#pragma once
// The memory guard keeps long jobs from swamping the computer's memory without ever cancelling
// them: it unloads loaded local models that sit idle (a background thread "memguard"), grades the
// memory situation ("ok", "tight", "critical") so rendering runs one worker while memory is short,
// and holds a job at a safe point while memory is critically low until there is room again.
//
// Lock order: a model holder's own lock may be held while register_model() takes the guard's lock,
// never the reverse; the guard calls no callback under its lock.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"

namespace kestrio::core::memguard {

inline constexpr double IDLE_UNLOAD = 300;  // seconds idle before the background thread unloads
inline constexpr double TIGHT = 0.2;        // available share below which memory is "tight"
inline constexpr double CRITICAL = 0.08;    // available share below which memory is "critical"

// Share of the computer's memory that is available, 0..1: PRAMBLE_MEMORY_AVAILABLE when set and not
// empty (not clamped; a value that is no number throws ValueError), else the system's reading
// (MemAvailable / MemTotal on Linux, the kernel's memory status level on macOS), else 0.5.
double available();
// available() times the installed memory, truncated.
std::int64_t available_bytes();
// At least `gb` GiB are available right now.
bool room_for(double gb);
// "critical" below CRITICAL, "tight" below TIGHT, else "ok".
std::string pressure();

// `last_used` gives the model's last use in seconds since the epoch, 0 while it isn't loaded;
// `unload` drops it. Registering a name again replaces its callbacks in place. The first
// registration starts the "memguard" thread, which every 60 s unloads models idle for over
// IDLE_UNLOAD seconds.
void register_model(const std::string& name, std::function<double()> last_used, std::function<void()> unload);

// Unloads every registered model used more than `idle` seconds ago (at most 30 s while memory is
// not "ok"), in registration order; returns their names. An unload that throws is left out.
std::vector<std::string> unload_idle(double idle = IDLE_UNLOAD);

// Render workers to run now: `wanted`, or 1 (with a log line) while memory is not "ok".
int workers(int wanted, const base::LogFn& log = {});

// At a job's safe point: while memory is critical after unloading every idle model, logs the pause
// (and hands the same line to `note`), notes a "memory pause" warning in the diagnostics log, then
// waits, checking every `check_every` seconds, until it isn't or `cancel` is set. Returns the
// seconds waited, 0 without a pause. Never cancels anything.
double wait_for_room(const base::LogFn& log = {}, const base::CancelToken* cancel = nullptr, double check_every = 10.0,
                     const base::LogFn& note = {});

namespace detail {
// The registered names, in registry order.
std::vector<std::string> registered();
}  // namespace detail

}  // namespace kestrio::core::memguard
