#include "base/atomic_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <system_error>

#include "base/errors.hpp"

namespace kestrio::base {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(std::string_view doing, const fs::path& path, int error_number) {
  throw RuntimeError(fmt::format("Could not {} the file '{}' ({}).", doing, path.string(),
                                 std::system_category().message(error_number)));
}

// Two threads writing the same target would otherwise write one temporary file at once and could
// rename a mix of both. Writers are spread over a few locks by their temporary name.
std::mutex& lock_for(const fs::path& tmp) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(tmp.native()) % locks.size()];
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  int get() const { return fd_; }
  // Closes now and reports close's own failure (a delayed write error shows up here).
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Makes a finished rename survive a power cut: the folder's entry is flushed too. A file system
// that cannot flush folders says so with EINVAL; the rename itself already happened.
void sync_folder(const fs::path& file) {
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string read_fd(int fd, const fs::path& path) {
  std::string bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", path, errno);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

void write_atomic(const fs::path& target, std::string_view bytes) {
  fs::path tmp = target;
  tmp += ".tmp";
  write_atomic(target, bytes, tmp);
}

void write_atomic(const fs::path& target, std::string_view bytes, const fs::path& tmp_path) {
  std::lock_guard lock(lock_for(tmp_path));
  int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail("write", target, errno);
  FileCloser file(fd);
  try {
    write_all(file.get(), bytes, target);
    if (::fsync(file.get()) != 0) fail("write", target, errno);
    if (file.close() != 0) fail("write", target, errno);
    if (::rename(tmp_path.c_str(), target.c_str()) != 0) fail("write", target, errno);
  } catch (...) {
    ::unlink(tmp_path.c_str());
    throw;
  }
  sync_folder(target);
}

fs::path unique_part_path(const fs::path& target) {
  static std::atomic<unsigned long long> counter{0};
  std::string name = fmt::format("{}.{}-{}.part{}", target.stem().string(), ::getpid(), ++counter,
                                 target.extension().string());
  return target.parent_path() / name;
}

void commit_part(const fs::path& part, const fs::path& target) {
  int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("finish", target, errno);
  FileCloser file(fd);
  if (::fsync(file.get()) != 0) fail("finish", target, errno);
  file.close();
  if (::rename(part.c_str(), target.c_str()) != 0) fail("finish", target, errno);
  sync_folder(target);
}

std::optional<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("read", path, errno);
  }
  FileCloser file(fd);
  return read_fd(file.get(), path);
}

std::string read_file_or_throw(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) fail("read", path, ENOENT);
  return std::move(*bytes);
}

}  // namespace kestrio::base
