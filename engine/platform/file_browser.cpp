#include "platform/file_browser.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/process.hpp"
#include "base/url.hpp"

namespace kestrio::platform {

namespace fs = std::filesystem;

namespace {

// Each handler only hands the request over; one that hangs is not waited for longer than this.
constexpr std::chrono::seconds kHandOver{10};

bool ran(const std::vector<std::string>& argv) {
  if (!base::find_program(argv.at(0))) return false;
  base::ProcessOptions options;
  options.timeout = kHandOver;
  const auto result = base::run_process(argv, options);
  return result.exit_code == 0 && !result.timed_out;
}

}  // namespace

void reveal(const fs::path& path) {
#if defined(__APPLE__)
  if (ran({"open", "-R", path.string()})) return;
#elif defined(_WIN32)
  // Explorer's exit status says nothing about whether the window appeared.
  if (base::find_program("explorer")) {
    ran({"explorer", "/select," + path.string()});
    return;
  }
#else
  // The file URI has every byte but "/" escaped, so it also stands safely inside the quotes of the
  // D-Bus call's list text.
  const std::string uri = "file://" + base::percent_encode(path.string(), "/");
  if (ran({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
           "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", ""})) {
    return;
  }
  std::error_code ec;
  const fs::path folder = fs::is_directory(path, ec) ? path : path.parent_path();
  if (ran({"xdg-open", folder.string()})) return;
#endif
  throw base::RuntimeError("No file browser can be shown on this computer.");
}

}  // namespace kestrio::platform
