#pragma once
// Removing the app's own data from the computer. Once that has run, the engine answers every
// routed request but /health with 410, so a window left open cannot write new data back.
#include <atomic>

namespace kestrio::core::uninstall {

// The uninstall flag: false until the app's data has been removed. Read without a lock by every
// routed request; set once by the uninstall run.
std::atomic<bool>& removed();

}  // namespace kestrio::core::uninstall
