#pragma once
// Files that are never seen half-written: bytes go to a temporary name in the target's folder,
// are flushed to disk, and the temporary file is then renamed over the target in one step. A
// reader sees the earlier file or the whole new one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrio::base {

// Writes `bytes` to `<target>.tmp`, flushes it and renames it over `target`. On failure the
// temporary file is removed, the target is left as it was, and RuntimeError names the file.
// The target's folder must exist. Writers of one target inside this process take turns, so they
// never share the fixed temporary name at the same moment.
void write_atomic(const std::filesystem::path& target, std::string_view bytes);
// The same with an explicit temporary path, which must be in the target's folder.
void write_atomic(const std::filesystem::path& target, std::string_view bytes,
                  const std::filesystem::path& tmp_path);

// A name beside `target` that no other call (in this or another process) gets:
// `<stem>.<process id>-<counter>.part<extension>`, e.g. "clip.4711-3.part.mp4". The extension
// stays last so that tools such as ffmpeg pick the same format as for the target. Creates nothing.
std::filesystem::path unique_part_path(const std::filesystem::path& target);
// Flushes the finished part file and renames it over `target`. On failure RuntimeError names the
// file; the part file is left for the caller to remove.
void commit_part(const std::filesystem::path& part, const std::filesystem::path& target);

// The whole file as bytes; nullopt when there is no file at `path`. Any other failure (a folder,
// no permission) throws RuntimeError.
std::optional<std::string> read_file(const std::filesystem::path& path);
// The same, but a missing file also throws RuntimeError.
std::string read_file_or_throw(const std::filesystem::path& path);

}  // namespace kestrio::base
