#pragma once
// The desktop program: one window whose web view shows the embedded web UI, the engine started as
// a child and watched, and the page's commands (engine_info and the few others it may call).
namespace kestrio::shell {

int run(int argc, char** argv);

}  // namespace kestrio::shell
