#pragma once
// The provider catalog: facts about outside services that change more often than the app (model
// names and their replacements, call limits, endpoints, settings, "having trouble" notices, price
// facts). One copy ships with the engine; a newer copy is fetched from the maker's feed at most
// once a day per feed address and kept in the data folder. The catalog in effect is the shipped
// copy with the last good downloaded copy laid over it under fixed safety rules: a download can
// change models, limits, settings, notices and prices, but never point a provider at a new host.
//
// The catalog in effect is an immutable shared snapshot: a caller that holds one keeps a valid
// document while a refresh puts a new one in place.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_text.hpp"

namespace kestrio::core::catalog {

using Json = base::Json;
using Snapshot = std::shared_ptr<const Json>;

inline constexpr int SCHEMA = 1;
inline constexpr double REFRESH_EVERY = 86400.0;
// The maker's provider catalog feed.
inline constexpr std::string_view FEED_URL = "https://kestrio.app/catalog/v1/catalog.json";
// A refresh's body cap and default time-out.
inline constexpr std::uint64_t FEED_BYTES = 2000000;
inline constexpr double FEED_TIMEOUT = 8.0;

// The shipped catalog's file: PRAMBLE_CATALOG_FILE when set and not empty, else "catalog.json"
// in the engine's shipped share folder (base::shipped_path).
std::filesystem::path shipped_file();
// The shipped catalog, read and parsed afresh on every call. A missing or unreadable file, or
// one that is not JSON, throws: the shipped catalog is part of the installation.
Json bundled();
// "catalog.json" in the data folder (the downloaded copy's cache file); creates the data folder.
std::filesystem::path cache_file();

// The lower-case host of an address, "" when it has none or its authority can't be read.
std::string host(std::string_view url);
// True when `host` equals one of `allowed` (a JSON list of texts) or lies under one ("." + name).
bool host_ok(std::string_view host, const Json& allowed);
// A new document: `base` with `remote` (null for none) laid over it under the merge rules.
Json merge(const Json& base, const Json& remote);

// The catalog in effect, built on first use and again when `force` is set.
Snapshot load(bool force = false);

// Reads a catalog feed: returns the document or throws an Error whose sentence becomes the
// cache file's "error". The network layer installs the real one at start-up (the catalog sits
// below it); without one, a refresh fails with a plain sentence.
using FeedReader = std::function<Json(const std::string& url, double timeout_seconds, std::uint64_t max_bytes)>;
void set_feed_reader(FeedReader reader);

// Fetches a newer copy unless this feed address was asked within REFRESH_EVERY seconds. The feed
// address is `url` when given and not empty, else PRAMBLE_CATALOG_URL when set and not empty,
// else FEED_URL. Returns {"ok": true, "version", "fresh"} or {"ok": false, "error", "version"};
// never throws for a feed failure. Failures of the data folder itself pass to the caller.
Json refresh(const std::optional<std::string>& url = std::nullopt, double timeout = FEED_TIMEOUT);
// Starts refresh() on the daemon thread "catalog-refresh" and returns at once.
void refresh_in_background();

// A provider's entry within a snapshot of the catalog: shared, never copied, never null.
using Entry = std::shared_ptr<const Json>;

// Lookups, each on the catalog in effect; none throws for a provider or member the catalog lacks.
Entry provider(const std::string& pid);  // the entry, or an empty object
std::vector<std::string> models(const std::string& pid);
std::string default_model(const std::string& pid, const std::string& fallback = "");
std::string resolve_model(const std::string& pid, const std::string& chosen);
// (calls, window seconds) when the entry's "rate" is a list of exactly two; elements that are not
// numbers throw ValueError.
std::optional<std::pair<long long, double>> rate(const std::string& pid);
std::string endpoint(const std::string& pid, const std::string& name, const std::string& fallback);
// settings[name] whenever the key is present (false, 0, "" and null included), else `fallback`
// (null when not given).
Json setting(const std::string& pid, const std::string& name, const Json& fallback);
Json setting(const std::string& pid, const std::string& name);
Json price(const std::string& pid, const std::string& item);  // facts that are numbers >= 0, as reals
std::optional<Json> status(const std::string& pid);
Json info();  // {"version", "remote_version"}

}  // namespace kestrio::core::catalog
