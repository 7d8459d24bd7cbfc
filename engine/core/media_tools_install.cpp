// Installing the ready-made tool build into the data folder (see media_tools.hpp).
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "core/media_tools.hpp"
#include "core/models.hpp"
#include "core/stack.hpp"

namespace kestrio::core::media_tools {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLabel = "FFmpeg and whisper";
constexpr const char* kNoBuild =
    "There's no ready-made FFmpeg/whisper download for this computer yet. Install FFmpeg (with libass) and "
    "whisper.cpp yourself, then check again.";
constexpr const char* kIncomplete = "The FFmpeg/whisper download was incomplete. Try again.";

// Two installs would share bin.new, the zip names and the swap: one at a time.
std::mutex& install_lock() {
  static std::mutex m;
  return m;
}

bool all_tools_in(const fs::path& dir) {
  for (const auto& tool : TOOLS) {
    std::error_code ec;
    if (!fs::is_regular_file(dir / exe(tool), ec)) return false;
  }
  return true;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

struct ZipClose {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// A stored name that must not reach the disk: absolute, or climbing out with "..".
bool unsafe(const std::string& name) {
  if (name.empty() || name.front() == '/') return true;
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = name.find('/', at);
    if (name.substr(at, slash == std::string::npos ? std::string::npos : slash - at) == "..") return true;
    if (slash == std::string::npos) return false;
    at = slash + 1;
  }
}

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

fs::path root() { return stack::data_dir() / "tools"; }

std::optional<std::string> installed_version() {
  std::optional<std::string> text;
  try {
    text = base::read_file(root() / "VERSION");
  } catch (const base::RuntimeError&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  if (!all_tools_in(tools_bin_dir())) return std::nullopt;
  return base::strip(*text);
}

std::vector<std::string> missing() {
  std::vector<std::string> out;
  try {
    ffprobe();
  } catch (const MissingTool&) {
    out.emplace_back("ffmpeg");
  }
  try {
    find_tool("whisper-cli", "whisper-cpp");
  } catch (const MissingTool&) {
    out.emplace_back("whisper");
  }
  return out;
}

nlohmann::ordered_json status() {
  const auto lacking = missing();
  const auto pkg = package();
  nlohmann::ordered_json s;
  s["ok"] = lacking.empty();
  s["missing"] = lacking;
  s["available"] = pkg.has_value();
  s["size"] = (!lacking.empty() && pkg) ? pkg->size() : 0;
  const auto version = installed_version();
  s["version"] = version ? nlohmann::ordered_json(*version) : nlohmann::ordered_json(nullptr);
  return s;
}

void unpack(const fs::path& zip, const fs::path& new_bin, const fs::path& r) {
  int error = 0;
  std::unique_ptr<zip_t, ZipClose> archive(zip_open(zip.c_str(), ZIP_RDONLY, &error));
  if (!archive) {
    throw base::RuntimeError(fmt::format("The tool archive {} can't be read as a zip.", zip.filename().string()));
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<char> buffer(1 << 20);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw) continue;
    const std::string name = raw;
    if (unsafe(name) || name.back() == '/') continue;  // unsafe() refuses an empty name first
    fs::path dest;
    const bool tool = name.rfind("bin/", 0) == 0;
    if (tool) {
      dest = new_bin / name.substr(name.rfind('/') + 1);
    } else if (name.rfind("licenses/", 0) == 0 || name.rfind("SOURCES", 0) == 0) {
      dest = r / name;
    } else {
      continue;
    }
    fs::create_directories(dest.parent_path());
    std::unique_ptr<zip_file_t, ZipFileClose> member(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
    if (!member) {
      throw base::RuntimeError(fmt::format("The tool archive {} can't be read as a zip.", zip.filename().string()));
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(dest.c_str(), "wb"), &std::fclose);
    if (!out) throw base::RuntimeError(fmt::format("Couldn't write {}.", dest.string()));
    for (;;) {
      const zip_int64_t n = zip_fread(member.get(), buffer.data(), buffer.size());
      if (n < 0) {
        throw base::RuntimeError(fmt::format("The tool archive {} is damaged.", zip.filename().string()));
      }
      if (n == 0) break;
      if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out.get()) != static_cast<std::size_t>(n)) {
        throw base::RuntimeError(fmt::format("Couldn't write {}.", dest.string()));
      }
    }
    if (std::fclose(out.release()) != 0) throw base::RuntimeError(fmt::format("Couldn't write {}.", dest.string()));
    if (tool) {
      fs::permissions(dest, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::add);
    }
  }
}

namespace detail {

bool ensure(const std::string& key, double now_seconds,
            const std::function<void(std::int64_t, std::int64_t)>& on_progress, const base::CancelToken* cancel) {
  std::lock_guard turn(install_lock());
  if (missing().empty()) return false;
  const auto pkg = package(key, now_seconds);
  if (!pkg) throw models::ModelError(kNoBuild);
  const fs::path r = root();
  fs::create_directories(r);

  std::vector<fs::path> zips;
  std::int64_t before = 0;
  const std::int64_t total = pkg->size();
  for (std::size_t n = 0; n < pkg->parts.size(); ++n) {
    const Part& part = pkg->parts[n];
    const fs::path z = r / fmt::format("tools-{}-{}.zip", pkg->version, n);
    models::ByteProgress progress;
    if (on_progress) {
      progress = [&, base = before](std::int64_t done, std::int64_t) { on_progress(base + done, total); };
    }
    models::download(part.url, z, part.size, part.sha256, kLabel, progress, cancel);
    zips.push_back(z);
    before += part.size;
  }

  const fs::path fresh = r / "bin.new";
  remove_quietly(fresh);
  fs::create_directories(fresh);
  for (const auto& z : zips) unpack(z, fresh, r);
  if (!all_tools_in(fresh)) {
    remove_quietly(fresh);
    throw models::ModelError(kIncomplete);
  }
  const fs::path old = tools_bin_dir();
  remove_quietly(old);
  fs::rename(fresh, old);
  base::write_atomic(r / "VERSION", pkg->version);
  for (const auto& z : zips) {
    std::error_code ec;
    fs::remove(z, ec);
  }
  reset_caches();
  return true;
}

}  // namespace detail

bool ensure(const std::function<void(std::int64_t, std::int64_t)>& on_progress, const base::CancelToken* cancel) {
  return detail::ensure(SIGNING_KEY(), steady_now(), on_progress, cancel);
}

}  // namespace kestrio::core::media_tools
