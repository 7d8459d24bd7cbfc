#pragma once
// What stands between the matcher and the outside services: the project's search cache (what each
// footage source returned for each search, kept one day), the pacing of source searches under the
// provider catalog's call limits, and the one download gate every footage download goes through.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "providers/net/net.hpp"

namespace kestrio::durvex::matcher {

using Json = base::Json;

// The project-cache folder of the search cache, inside the project's "cache" folder.
inline constexpr const char* SEARCH_FOLDER = "searches";

// Search results per source and search, kept CACHE_TTL seconds. The entries are spread over up to
// 256 shard files ("<2 hex digits>.json", each an object of cache key to {"at", "results"}) by a
// digest of the key, so a store rewrites one small file (atomically) rather than everything the
// project ever searched. A damaged shard reads as empty and is rewritten by its next store.
class SearchCache {
 public:
  using Clock = std::function<double()>;  // seconds since the Unix epoch

  // The process's one cache over `folder`, so every job working on one project shares its entries
  // and its lock. Made (and the folder read) on first use.
  static std::shared_ptr<SearchCache> open(const std::filesystem::path& folder);
  // A cache of its own over `folder` (tests: with their own clock).
  explicit SearchCache(std::filesystem::path folder, Clock now = {});

  // The cached results, or nothing when not cached or expired; an empty list is a cached answer.
  std::optional<std::vector<Json>> get(const std::string& source, const std::string& query) const;
  // Stores the results, drops expired entries and writes the shards that changed. A failed write
  // reaches the caller; the entry stays in memory and the files keep their earlier content whole.
  void put(const std::string& source, const std::string& query, const std::vector<Json>& results);

  // The source id as given, "|", the search lower-cased.
  static std::string key(const std::string& source, const std::string& query);

 private:
  std::filesystem::path shard_path(const std::string& shard) const;
  void write_shard(const std::string& shard) const;

  std::filesystem::path folder_;
  Clock now_;
  mutable std::mutex lock_;
  std::map<std::string, std::map<std::string, Json>> shards_;  // shard -> key -> entry
};

// Paces source searches under the provider catalog's calls-per-window limit, shared with every
// request the network layer sends for that provider.
class RateLimiter {
 public:
  // The longest a search waits for room in its provider's window. A provider whose window is used
  // up for longer steps aside at once (QuotaExceeded) rather than holding up the build.
  static constexpr double LONGEST_WAIT = 360.0;

  // Returns when a search of `source` may be sent, with the call counted. Keep the returned scope
  // alive while the search runs on this thread: its first request then uses this count, so one
  // search counts once. Cancelled when `cancel` is set during the wait.
  [[nodiscard]] providers::net::Prepaid wait(const std::string& source, const base::CancelToken* cancel = nullptr) const;
};

// The download gate: every footage download goes through the network layer's download (per-host
// limits, retries, byte cap) after the address guard has checked the address, so a candidate can
// never point a download at this computer or the local network.
class HostGate {
 public:
  // The body. BadRequest for an address the guard refuses; otherwise the network layer's errors.
  std::string get(const std::string& url, std::uint64_t max_bytes, const base::CancelToken* cancel = nullptr,
                  const std::string& provider = "") const;
};
extern const HostGate GATE;

// Saves a downloaded file so that nobody reads it half-written, also when several threads write the
// same target at once (each writes its own part file; the last rename wins).
void write_once(const std::filesystem::path& p, std::string_view data);

}  // namespace kestrio::durvex::matcher
