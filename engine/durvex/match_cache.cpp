#include "durvex/match_cache.hpp"

#include <cmath>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/hashing.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "core/catalog.hpp"
#include "core/pagescan.hpp"
#include "durvex/match_settings.hpp"

namespace kestrio::durvex::matcher {

namespace fs = std::filesystem;
namespace net = providers::net;

namespace {

std::string shard_of(const std::string& key) { return base::sha1_hex(key).substr(0, 2); }

bool entry_ok(const Json& e) {
  return e.is_object() && e.contains("at") && e["at"].is_number() && e.contains("results") && e["results"].is_array();
}

}  // namespace

std::shared_ptr<SearchCache> SearchCache::open(const fs::path& folder) {
  static std::mutex registry_lock;
  static std::map<std::string, std::weak_ptr<SearchCache>> registry;
  const std::string name = (fs::absolute(folder) / "").lexically_normal().string();
  std::lock_guard hold(registry_lock);
  if (auto live = registry[name].lock()) return live;
  auto made = std::make_shared<SearchCache>(folder);
  registry[name] = made;
  return made;
}

SearchCache::SearchCache(fs::path folder, Clock now) : folder_(std::move(folder)), now_(std::move(now)) {
  if (!now_) now_ = base::unix_now;
  std::error_code ec;
  if (!fs::is_directory(folder_, ec)) return;
  for (const auto& item : fs::directory_iterator(folder_, ec)) {
    const std::string name = item.path().filename().string();
    if (name.size() != 7 || !name.ends_with(".json")) continue;
    Json data;
    try {
      data = base::json_parse(base::read_file_or_throw(item.path()));
    } catch (const std::exception&) {
      continue;  // a damaged shard is only lost cached searches
    }
    if (!data.is_object()) continue;
    auto& shard = shards_[name.substr(0, 2)];
    for (auto& [key, entry] : data.items()) {
      if (entry_ok(entry)) shard[key] = entry;
    }
  }
}

std::string SearchCache::key(const std::string& source, const std::string& query) {
  return source + "|" + base::to_lower(query);
}

fs::path SearchCache::shard_path(const std::string& shard) const { return folder_ / (shard + ".json"); }

std::optional<std::vector<Json>> SearchCache::get(const std::string& source, const std::string& query) const {
  const std::string k = key(source, query);
  std::lock_guard hold(lock_);
  auto shard = shards_.find(shard_of(k));
  if (shard == shards_.end()) return std::nullopt;
  auto it = shard->second.find(k);
  if (it == shard->second.end()) return std::nullopt;
  if (now_() - it->second["at"].get<double>() >= CACHE_TTL) return std::nullopt;
  return it->second["results"].get<std::vector<Json>>();
}

void SearchCache::put(const std::string& source, const std::string& query, const std::vector<Json>& results) {
  const std::string k = key(source, query);
  std::lock_guard hold(lock_);
  const double now = now_();
  std::set<std::string> changed = {shard_of(k)};
  shards_[shard_of(k)][k] = Json{{"at", now}, {"results", results}};
  for (auto& [shard, entries] : shards_) {
    for (auto it = entries.begin(); it != entries.end();) {
      if (now - it->second["at"].get<double>() >= CACHE_TTL) {
        it = entries.erase(it);
        changed.insert(shard);
      } else {
        ++it;
      }
    }
  }
  fs::create_directories(folder_);
  for (const auto& shard : changed) write_shard(shard);
}

void SearchCache::write_shard(const std::string& shard) const {
  const auto& entries = shards_.at(shard);
  if (entries.empty()) {
    std::error_code ec;
    fs::remove(shard_path(shard), ec);
    return;
  }
  Json out = Json::object();
  for (const auto& [k, entry] : entries) out[k] = entry;
  base::write_atomic(shard_path(shard), base::json_text(out));
}

net::Prepaid RateLimiter::wait(const std::string& source, const base::CancelToken* cancel) const {
  const auto rate = core::catalog::rate(source);
  const double room = net::GATE().room_in(source, rate);
  if (room > LONGEST_WAIT) {
    throw net::QuotaExceeded(source + " has used up its searches for now (the next one is allowed in " +
                             std::to_string(static_cast<long long>(std::ceil(room))) + " s).");
  }
  net::GATE().quota(source, rate, cancel);
  return net::Prepaid(source);
}

const HostGate GATE{};

std::string HostGate::get(const std::string& url, std::uint64_t max_bytes, const base::CancelToken* cancel,
                          const std::string& provider) const {
  try {
    core::pagescan::check_url(url);
  } catch (const core::pagescan::Unreachable&) {
    // The name can't be looked up now; the download itself fails the same way.
  } catch (const base::ValueError& e) {
    throw net::BadRequest(std::string("Can't download ") + net::redact(url) + ": " + e.what());
  }
  return net::download(url, max_bytes, provider, cancel);
}

void write_once(const fs::path& p, std::string_view data) {
  base::write_atomic(p, data, base::unique_part_path(p));
}

}  // namespace kestrio::durvex::matcher
