#include "server/entry.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "base/json_text.hpp"
#include "base/process.hpp"
#include "core/https.hpp"
#include "server/app.hpp"

namespace kestrio::server {
namespace {

constexpr const char* kModuleUsage = "usage: kestrio-engine -m yt_dlp ARGS\u2026";
constexpr const char* kCheckUsage = "usage: kestrio-engine --check-source-page URL DIR [--download]";

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;  // the reader is gone; nothing more can be said there
    done += static_cast<std::size_t>(n);
  }
}

// The page viewer's self-check. The viewer is not part of this build yet, so the check reports
// the packaging stage it stops at.
nlohmann::ordered_json viewer_self_check(const std::string&, const std::filesystem::path&, bool) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = false;
  out["stage"] = "viewer";
  out["error"] = "The page viewer is not included in this build.";
  return out;
}

}  // namespace

void run_module(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "yt_dlp") {
    std::fprintf(stderr, "%s\n", kModuleUsage);
    std::fflush(stderr);
    std::_Exit(64);
  }
  const std::filesystem::path program = base::self_exe().parent_path() / "yt-dlp";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(program, ec)) {
    std::fprintf(stderr, "kestrio-engine: yt-dlp was not found beside the engine (%s).\n", program.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  base::ProcessResult result;
  try {
    base::ProcessOptions options;
    options.max_output_bytes = SIZE_MAX;  // relayed whole, whatever yt-dlp prints
    result = base::run_process(argv, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrio-engine: could not run yt-dlp: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(1);
  }
  // Relayed once, after the child ended: stdout first, then stderr, byte for byte.
  write_all(STDOUT_FILENO, result.out);
  write_all(STDERR_FILENO, result.err);
  std::_Exit(result.exit_code & 0xff);
}

int check_source_page(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  bool download = false;
  for (const auto& a : args) {
    if (a == "--download") download = true;
    if (!a.starts_with("--")) positional.push_back(a);
  }
  if (positional.size() != 2) {
    std::fprintf(stderr, "%s\n", kCheckUsage);
    std::fflush(stderr);
    return 64;
  }
  const auto record = viewer_self_check(positional[0], positional[1], download);
  base::JsonStyle style;
  style.indent = 1;
  const std::string text = base::json_text(record, style) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (record.value("ok", false) == true) return 0;
  const std::string stage = record.contains("stage") && record["stage"].is_string() ? record["stage"].get<std::string>() : "";
  if (stage == "viewer") return 2;
  if (stage == "page") return 3;
  return 4;
}

int engine_main(int argc, char** argv) {
  // The desktop program closes its end of stdout after the handshake; a later write must not end
  // the engine.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any outside call, and before the side commands start children that inherit it.
  core::https::trust();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "-m") run_module({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "--check-source-page") return check_source_page({args.begin() + 1, args.end()});
  return serve_main();
}

}  // namespace kestrio::server
