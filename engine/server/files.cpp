#include "server/files.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <vector>

#include "base/errors.hpp"
#include "base/http_server.hpp"
#include "base/paths.hpp"
#include "core/keep.hpp"
#include "core/stack.hpp"
#include "core/storage.hpp"
#include "server/dispatch.hpp"

namespace kestrio::server {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kChunk = 1048576;

std::string query_value(const Query& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second;
}

// Digits to a number, saturating far beyond any file size instead of overflowing.
std::int64_t digits_value(std::string_view digits) {
  std::int64_t v = 0;
  for (char c : digits) {
    if (v > (INT64_MAX - 9) / 10) return INT64_MAX / 2;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Types that a browser would run as a live page on the engine's origin if shown inline.
bool is_active_content(const std::string& type) {
  return type == "text/html" || type == "image/svg+xml" || type == "application/xhtml+xml" ||
         type == "text/xml" || type == "application/xml";
}

}  // namespace

const std::map<std::string, Finder>& file_routes() {
  static const std::map<std::string, Finder> routes = {
      {"/files", [](const Query& q) { return allowed_file(query_value(q, "path")); }},
  };
  return routes;
}

fs::path allowed_file(const std::string& path, bool must_exist) {
  const fs::path resolved = base::resolve_path(base::expand_user(path));
  core::storage::projects_root();  // makes sure the main projects folder exists
  std::vector<fs::path> roots = core::storage::project_roots();
  roots.push_back(base::resolve_path(core::stack::data_dir() / "media"));
  roots.push_back(base::resolve_path(core::keep::location()));
  const bool inside = std::any_of(roots.begin(), roots.end(),
                                  [&](const fs::path& root) { return base::is_within(resolved, root); });
  if (!inside) throw base::PermissionError("That file is outside Kestrio's folders.");
  std::error_code ec;
  if (must_exist && !fs::is_regular_file(resolved, ec)) throw base::ValueError("File not found.");
  return resolved;
}

std::string media_type(const fs::path& path) {
  static const std::map<std::string, std::string> types = {
      {".mp4", "video/mp4"},        {".m4v", "video/mp4"},         {".mov", "video/quicktime"},
      {".webm", "video/webm"},      {".mkv", "video/x-matroska"},  {".avi", "video/x-msvideo"},
      {".mp3", "audio/mpeg"},       {".m4a", "audio/mp4"},         {".aac", "audio/aac"},
      {".wav", "audio/x-wav"},      {".ogg", "audio/ogg"},         {".flac", "audio/flac"},
      {".opus", "audio/ogg"},       {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".bmp", "image/bmp"},        {".svg", "image/svg+xml"},     {".ico", "image/vnd.microsoft.icon"},
      {".json", "application/json"}, {".txt", "text/plain"},       {".srt", "text/plain"},
      {".vtt", "text/vtt"},         {".md", "text/markdown"},      {".csv", "text/csv"},
      {".html", "text/html"},       {".htm", "text/html"},         {".xhtml", "application/xhtml+xml"},
      {".xml", "text/xml"},         {".pdf", "application/pdf"},   {".zip", "application/zip"},
      {".css", "text/css"},         {".js", "text/javascript"},    {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},         {".otf", "font/otf"},
  };
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

ByteRange parse_range(const std::string& header, std::int64_t size) {
  ByteRange r{0, size - 1, false};
  // "bytes=<digits>-<digits>" at the start of the value; anything after it is ignored.
  constexpr std::string_view prefix = "bytes=";
  if (!std::string_view(header).starts_with(prefix)) return r;
  std::size_t i = prefix.size();
  const std::size_t a0 = i;
  while (i < header.size() && std::isdigit(static_cast<unsigned char>(header[i]))) ++i;
  const std::string_view a(header.data() + a0, i - a0);
  if (i >= header.size() || header[i] != '-') return r;
  const std::size_t b0 = ++i;
  while (i < header.size() && std::isdigit(static_cast<unsigned char>(header[i]))) ++i;
  const std::string_view b(header.data() + b0, i - b0);
  r.ranged = true;
  if (!a.empty()) {
    r.start = digits_value(a);
    r.end = b.empty() ? size - 1 : digits_value(b);
  } else if (!b.empty()) {
    r.start = std::max<std::int64_t>(0, size - digits_value(b));
  }
  r.end = std::min(r.end, size - 1);
  return r;
}

void serve_file(const Reply& reply, const Query& query, const Finder& find, const std::string& token) {
  auto& ex = reply.exchange();
  const std::string query_token = query_value(query, "token");
  const bool query_ok = !query_token.empty() && constant_time_equal(query_token, token);
  if (!query_ok && !reply.has_bearer(token)) {
    reply.send_json(401, Json{{"error", "unauthorized"}});
    return;
  }

  fs::path path;
  try {
    path = find(query);
  } catch (const base::PermissionError& e) {
    reply.send_json(403, Json{{"error", e.sentence()}});
    return;
  } catch (const base::ValueError& e) {
    reply.send_json(404, Json{{"error", e.sentence()}});
    return;
  } catch (...) {
    reply.send_json(500, unexpected_answer("file streaming", std::current_exception()).body());
    return;
  }

  // From here a file that vanished or can't be read ends the request without an answer.
  const auto size = static_cast<std::int64_t>(fs::file_size(path));
  const ByteRange range = parse_range(ex.request().headers.value("Range"), size);
  try {
    if (range.ranged && !range.satisfiable()) {
      ex.begin(416, {{"Content-Range", "bytes */" + std::to_string(size)}});
      return;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw base::RuntimeError("The file could not be opened.");
    HeaderList headers = reply.cors();
    const std::string type = media_type(path);
    headers.emplace_back("Content-Type", type);
    headers.emplace_back("Accept-Ranges", "bytes");
    headers.emplace_back("Content-Length", std::to_string(range.end - range.start + 1));
    if (range.ranged) {
      headers.emplace_back("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                                std::to_string(range.end) + "/" + std::to_string(size));
    }
    // Files are data, never a page of the engine's origin: no type sniffing, and markup is shown
    // sandboxed (no scripts, no same-origin access to the API).
    headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (is_active_content(type)) headers.emplace_back("Content-Security-Policy", "sandbox");
    ex.begin(range.ranged ? 206 : 200, headers);
    in.seekg(range.start);
    std::int64_t left = range.end - range.start + 1;
    std::vector<char> buf(kChunk);
    while (left > 0) {
      in.read(buf.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, kChunk)));
      const std::streamsize got = in.gcount();
      if (got <= 0) break;
      ex.write(std::string_view(buf.data(), static_cast<std::size_t>(got)));
      left -= got;
    }
  } catch (const base::http::ClientGone&) {
    // The element stopped loading (a video seeking elsewhere); nothing to report.
  }
}

}  // namespace kestrio::server
