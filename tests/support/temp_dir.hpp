#pragma once
// A temporary folder that is removed with everything in it when the test ends.
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrio::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kestrio-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Writes `content` to the relative path `name`, creating folders on the way; returns the path.
  std::filesystem::path write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file as bytes.
std::string read_file(const std::filesystem::path& path);

}  // namespace kestrio::testing
