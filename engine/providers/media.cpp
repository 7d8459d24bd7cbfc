#include "providers/media.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/errors.hpp"
#include "base/threads.hpp"
#include "providers/net/errors.hpp"

namespace kestrio::providers::media {

namespace {

std::mutex& runner_lock() {
  static std::mutex m;
  return m;
}
Runner& installed() {
  static Runner r;
  return r;
}

Runner current() {
  std::lock_guard lock(runner_lock());
  return installed();
}

// Unhooks the caller's token and stops the deadline watch however the run ends.
struct Watch {
  const base::CancelToken* outer = nullptr;
  std::size_t link = 0;
  base::CancelToken stop;
  ~Watch() {
    stop.cancel();
    if (outer && link) outer->remove(link);
  }
};

}  // namespace

void install(Runner runner) {
  std::lock_guard lock(runner_lock());
  installed() = std::move(runner);
}

void run(const std::vector<std::string>& args, const base::CancelToken* cancel, double timeout) {
  const Runner r = current();
  if (!r.run) throw base::RuntimeError("The FFmpeg runner is not set up.");
  // FFmpeg gets a token of its own that either the caller's cancel or the deadline sets, so a
  // stalled conversion ends like a cancelled one and is then told apart by which of the two fired.
  base::CancelToken inner;
  auto expired = std::make_shared<std::atomic<bool>>(false);
  Watch watch;
  if (cancel) {
    watch.outer = cancel;
    watch.link = cancel->on_cancel([inner]() mutable { inner.cancel(); });
  }
  const auto limit = std::chrono::milliseconds(static_cast<long long>(std::max(0.0, timeout) * 1000));
  base::start_daemon("ffmpeg-deadline", [inner, stop = watch.stop, expired, limit]() mutable {
    if (!stop.wait_for(limit)) {
      expired->store(true);
      inner.cancel();
    }
  });
  try {
    r.run(args, inner);
  } catch (const base::Cancelled&) {
    if (expired->load() && !(cancel && cancel->cancelled())) {
      const auto minutes = static_cast<long long>(std::ceil(timeout / 60));
      throw net::ProviderError(fmt::format("Converting the recording took longer than {} minute{}. Try a shorter recording.",
                                           minutes, minutes == 1 ? "" : "s"));
    }
    throw;
  }
}

double duration(const std::string& path) {
  const Runner r = current();
  if (!r.duration) throw base::RuntimeError("The FFmpeg runner is not set up.");
  return r.duration(input_arg(path));
}

std::optional<Shape> shape(const std::string& path, double timeout) {
  const Runner r = current();
  if (!r.shape) return std::nullopt;
  try {
    const Shape found = r.shape(input_arg(path), timeout);
    if (found.width <= 0 || found.height <= 0) return std::nullopt;
    return found;
  } catch (const std::exception&) {
    // A missing tool, an unreadable file or a probe that ran out of time: nothing known.
    return std::nullopt;
  }
}

std::string input_arg(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  return "file:" + absolute.lexically_normal().string();
}

}  // namespace kestrio::providers::media
