#pragma once
// The entry of kestrio-engine. One executable plays three roles, chosen by its first argument:
// "-m yt_dlp ARGS..." relays the yt-dlp program shipped beside it, "--check-source-page URL DIR
// [--download]" checks the page viewer for packaging, anything else starts the engine's server.
#include <string>
#include <vector>

namespace kestrio::server {

int engine_main(int argc, char** argv);

// The yt-dlp forwarder; ends the process itself.
[[noreturn]] void run_module(const std::vector<std::string>& args);

// The page viewer's packaging check; returns the exit status (0, 2, 3, 4, or 64 on a usage error).
int check_source_page(const std::vector<std::string>& args);

}  // namespace kestrio::server
