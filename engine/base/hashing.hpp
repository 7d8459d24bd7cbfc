#pragma once
// Digests used for cache keys, file identities and checksums. Hex output is lower case, as
// a lower-case hex digest.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrio::base {

std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
// The raw digests (20 and 32 bytes).
std::string sha1_bytes(std::string_view data);
std::string sha256_bytes(std::string_view data);

// zlib's CRC-32: unsigned, and chainable by passing
// the previous result as `start`.
std::uint32_t crc32(std::string_view data, std::uint32_t start = 0);

// SHA-256 of a file's contents, read in pieces so large media files need no memory. Throws
// RuntimeError naming the file when it cannot be opened or read.
// `prefix` is digested first, as if it began the file (content keys tied to a model id).
std::string sha256_file(const std::filesystem::path& path, std::string_view prefix = {});
// SHA-1 (lower-case hex) of a file's contents, read in pieces the same way.
std::string sha1_file(const std::filesystem::path& path);

// Lower-case hex of raw bytes.
std::string to_hex(std::string_view bytes);

}  // namespace kestrio::base
