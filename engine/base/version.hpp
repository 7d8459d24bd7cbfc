#pragma once
// The engine's version, answered by /health and carried by crash reports.
namespace kestrio {
inline constexpr const char* VERSION = "0.2.24";
}
