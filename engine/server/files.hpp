#pragma once
// The file routes: the UI's picture and video elements load project files, previews and stills
// straight from the engine. They accept the token in the query (elements cannot send headers),
// serve only files inside the engine's own folders and answer byte ranges so videos can seek.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "server/reply.hpp"

namespace kestrio::server {

// Finds the file a request asks for; refuses with PermissionError (403) or ValueError (404).
using Finder = std::function<std::filesystem::path(const Query& query)>;

// The GET paths served as files, each with its finder. Tried before the token check and the
// route table.
const std::map<std::string, Finder>& file_routes();

// The resolved path when it lies inside one of the engine's file roots (the project roots, the
// data folder's media folder, the kept-footage folder) and, with `must_exist`, is a regular file.
// Throws PermissionError "That file is outside Kestrio's folders." or ValueError "File not found.".
std::filesystem::path allowed_file(const std::string& path, bool must_exist = true);

// The media type of a file name by its extension; "application/octet-stream" when unknown.
std::string media_type(const std::filesystem::path& path);

// A parsed Range header against a file of `size` bytes.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t end = -1;  // inclusive; with `ranged`, start > end means unsatisfiable
  bool ranged = false;
  bool satisfiable() const { return start <= end; }
};
ByteRange parse_range(const std::string& header, std::int64_t size);

// Answers one file request: token, finder, range, then the bytes.
void serve_file(const Reply& reply, const Query& query, const Finder& find, const std::string& token);

}  // namespace kestrio::server
