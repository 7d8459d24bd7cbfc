#include "platform/reveal.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/process.hpp"
#include "base/url.hpp"

namespace kestrio::platform {

namespace {

// Both helpers hand the request over and return; a file manager that doesn't answer within this
// long isn't coming.
constexpr std::chrono::seconds HAND_OVER{10};

bool ran(const std::vector<std::string>& argv) {
  if (!base::find_program(argv.front())) return false;
  base::ProcessOptions options;
  options.timeout = HAND_OVER;
  try {
    return base::run_process(argv, options).exit_code == 0;
  } catch (const base::Error&) {
    return false;
  }
}

}  // namespace

void reveal(const std::filesystem::path& path) {
  const std::string uri = "file://" + base::percent_encode(path.string(), "/");
  if (ran({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
           "org.freedesktop.FileManager1.ShowItems", "array:string:" + uri, "string:"}))
    return;
  const auto folder = std::filesystem::is_directory(path) ? path : path.parent_path();
  if (ran({"xdg-open", folder.string()})) return;
  throw base::RuntimeError("This computer has no file manager Kestrio can open.");
}

}  // namespace kestrio::platform
