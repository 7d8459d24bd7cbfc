// Channel names, aliases and slugs.
#include "durvex/memory.hpp"

#include "base/atomic_file.hpp"
#include "base/hashing.hpp"
#include "base/json_text.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "core/stack.hpp"

#include <cstdint>
#include <mutex>
#include <set>
#include <tuple>

namespace kestrio::durvex::memory {

namespace fs = std::filesystem;

namespace {

struct AliasCache {
  std::mutex lock;
  std::tuple<std::string, std::int64_t, std::uintmax_t> key;
  bool filled = false;
  std::shared_ptr<const AliasMap> map = std::make_shared<const AliasMap>();
};

AliasCache& cache() {
  static AliasCache c;
  return c;
}

AliasMap read_aliases(const fs::path& path) {
  AliasMap out;
  try {
    const auto bytes = base::read_file(path);
    if (!bytes || !base::valid_utf8(*bytes)) return out;
    const base::Json doc = base::json_parse(*bytes);
    if (!doc.is_object()) return out;
    for (const auto& [key, value] : doc.items()) {
      if (value.is_string() && !base::strip(value.get<std::string>()).empty())
        out[base::to_lower(key)] = value.get<std::string>();
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

}  // namespace

fs::path aliases_file() { return core::stack::data_dir() / "channels" / "_renamed.json"; }

std::shared_ptr<const AliasMap> aliases() {
  const fs::path path = aliases_file();
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::make_shared<const AliasMap>();
  const auto when = fs::last_write_time(path, ec);
  if (ec) return std::make_shared<const AliasMap>();
  const auto key = std::make_tuple(
      path.string(), static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count()),
      size);
  AliasCache& c = cache();
  {
    const std::lock_guard<std::mutex> hold(c.lock);
    if (c.filled && c.key == key) return c.map;
  }
  auto fresh = std::make_shared<const AliasMap>(read_aliases(path));
  const std::lock_guard<std::mutex> hold(c.lock);
  c.key = key;
  c.filled = true;
  c.map = fresh;
  return fresh;
}

std::string resolve(const std::string& name) {
  std::string current = base::strip(name);
  if (current.empty()) current = DEFAULT;
  const auto map = aliases();
  std::set<std::string> seen;
  for (;;) {
    const std::string low = base::to_lower(current);
    const auto it = map->find(low);
    if (it == map->end() || seen.count(low)) return current;
    seen.insert(low);
    current = it->second;
  }
}

std::string slug(const std::string& name) {
  static const base::Regex outside("[^a-z0-9]+");
  static const base::Regex foreign_alnum("(?![\\x00-\\x7F])[\\p{L}\\p{N}]");
  const std::string current = resolve(name);
  const std::string low = base::to_lower(current);
  std::string plain = outside.replace(low, "-");
  const auto first = plain.find_first_not_of('-');
  plain = first == std::string::npos ? "" : plain.substr(first, plain.find_last_not_of('-') - first + 1);
  plain = plain.substr(0, 60);
  if (plain.empty()) plain = "my-channel";
  if (!foreign_alnum.search(current)) return plain;
  try {
    const auto bytes = base::read_file(core::stack::data_dir() / "channels" / (plain + ".json"));
    if (bytes && base::valid_utf8(*bytes)) {
      const base::Json doc = base::json_parse(*bytes);
      if (doc.is_object()) {
        const auto it = doc.find("name");
        const std::string stored = it != doc.end() && it->is_string() ? it->get<std::string>() : "";
        if (base::to_lower(stored) == low) return plain;
      }
    }
  } catch (const std::exception&) {
    // An unreadable file of the plain slug: the coded slug.
  }
  return plain.substr(0, 50) + "-" + base::sha1_hex(low).substr(0, 8);
}

}  // namespace kestrio::durvex::memory
