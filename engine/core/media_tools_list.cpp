// The signed download list of ready-made tool builds and the built-in fallback (see
// media_tools.hpp).
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/numbers.hpp"
#include "base/record.hpp"
#include "base/http_client.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "core/media_tools.hpp"
#include "core/signing.hpp"
#include "platform/system.hpp"

#ifndef KESTRIO_TOOLS_URL
#define KESTRIO_TOOLS_URL ""
#endif
#ifndef KESTRIO_UPDATE_KEY
#define KESTRIO_UPDATE_KEY ""
#endif

namespace kestrio::core::media_tools {
namespace {

// The tools list as published: one entry per "<system>-<machine>" under "packages", read only for
// this computer's key. Keys the publisher adds are passed over; a field of the wrong type makes the
// entry unusable, so the built-in builds are used instead.
struct Listing {
  base::Json packages;
};
struct ListedPart {
  std::string url;  // absolute, or relative to the list's own address
  base::Json size;  // a whole number, or text that spells one
  std::string sha256;
};
struct ListedBuild {
  base::Json version;  // text or a whole number
  std::vector<ListedPart> parts;
};

}  // namespace
}  // namespace kestrio::core::media_tools

namespace kestrio::base {
using core::media_tools::ListedBuild;
using core::media_tools::ListedPart;
using core::media_tools::Listing;

template <>
const RecordSpec<Listing>& record_spec<Listing>() {
  static const auto spec =
      RecordSpec<Listing>("tools list").field("packages", &Listing::packages, Rule().required().object()).ignore_unknown();
  return spec;
}
template <>
const RecordSpec<ListedPart>& record_spec<ListedPart>() {
  static const auto spec = RecordSpec<ListedPart>("tools list part")
                               .field("url", &ListedPart::url, Rule().required())
                               .field("size", &ListedPart::size, Rule().required())
                               .field("sha256", &ListedPart::sha256, Rule().required())
                               .ignore_unknown();
  return spec;
}
template <>
const RecordSpec<ListedBuild>& record_spec<ListedBuild>() {
  static const auto spec = RecordSpec<ListedBuild>("tools list entry")
                               .field("version", &ListedBuild::version, Rule().required())
                               .field("parts", &ListedBuild::parts, Rule().required())
                               .ignore_unknown();
  return spec;
}
}  // namespace kestrio::base

namespace kestrio::core::media_tools {

using Json = nlohmann::ordered_json;

namespace {

constexpr double kKeepList = 600.0;     // a verified, non-empty list
constexpr double kKeepFailure = 60.0;   // anything else, so an offline computer isn't asked each call

struct ListCache {
  std::mutex lock;
  double at = -1e9;
  std::optional<Json> value;
  std::optional<std::string> url;
};

ListCache& list_cache() {
  static ListCache cache;
  return cache;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string list_address() {
  const char* set = std::getenv("PRAMBLE_TOOLS_LIST");
  return set ? std::string(set) : LIST_URL();
}

// Ends a transfer once the body holds `limit` bytes; the bytes read so far are the answer.
struct BodyFull {};

bool ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// HTTPS anywhere; plain HTTP only to this computer.
bool allowed_part_url(const std::string& url) {
  try {
    const base::UrlSplit split = base::split_url(url);
    const std::string scheme = base::to_lower(split.scheme);
    if (scheme == "https") return true;
    return scheme == "http" && (split.host == "127.0.0.1" || split.host == "localhost");
  } catch (const base::ValueError&) {
    return false;
  }
}

// `ref` resolved against `base` (RFC 3986); an absolute `ref` stays as written.
std::optional<std::string> resolve(const std::string& base, const std::string& ref) {
  try {
    if (!base::split_url(ref).scheme.empty()) return ref;
  } catch (const base::ValueError&) {
    return std::nullopt;
  }
  return base::http::resolve_url(base, ref);
}

// A JSON integer, or text holding a whole number (blanks around it and a sign allowed).
std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string()) return std::nullopt;
  return base::whole_number_text(value.get<std::string>());
}

std::optional<std::string> version_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return base::float_text(value.get<double>());
  return std::nullopt;
}

bool lower_hex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

std::int64_t Package::size() const {
  std::int64_t total = 0;
  for (const Part& p : parts) total += p.size;
  return total;
}

std::string TOOLS_URL() { return KESTRIO_TOOLS_URL; }
std::string LIST_URL() { return TOOLS_URL() + "latest.json"; }
std::string SIGNING_KEY() { return KESTRIO_UPDATE_KEY; }

const std::map<std::pair<std::string, std::string>, Package>& PACKAGES() {
  // The sizes and digests come with the maker's archives. Until a release fills them in, the entry
  // is refused by package() and only a signed list can offer a download.
  static const std::map<std::pair<std::string, std::string>, Package> builds = {
      {{"darwin", "arm64"},
       Package{"9.0.2-1",
               {Part{TOOLS_URL() + "kestrio-tools-mac-arm64-9.0.2-ffmpeg.zip", 0, ""},
                Part{TOOLS_URL() + "kestrio-tools-mac-arm64-9.0.2-ffprobe.zip", 0, ""},
                Part{TOOLS_URL() + "kestrio-tools-mac-arm64-9.0.2-whisper-cli.zip", 0, ""}}}},
  };
  return builds;
}

std::pair<std::string, std::string> platform_machine() { return platform::os_and_machine(); }

std::string platform_key() {
  const auto [platform, machine] = platform_machine();
  return platform + "-" + machine;
}

std::string fetch(const std::string& url, std::size_t limit) {
  // Only whole http(s) addresses: a bare name would otherwise be taken for a host when no tools
  // address was built in.
  const std::string scheme = base::to_lower(base::split_url(url).scheme);
  if (scheme != "https" && scheme != "http") throw FetchFailed(fmt::format("{} is not an HTTP address.", url));
  base::http::ClientRequest request;
  request.url = url;
  request.headers = {{"User-Agent", "Kestrio/0.1"}, {"Cache-Control", "no-cache"}};
  request.connect_timeout = std::chrono::seconds(15);
  request.idle_timeout = std::chrono::seconds(15);
  // Redirects stay on the rule the list's own parts follow: HTTPS anywhere, plain HTTP only to
  // this computer.
  request.max_redirects = 10;
  request.on_redirect = [&url](const std::string& next) {
    if (!allowed_part_url(next)) throw FetchFailed(fmt::format("Fetching {} was redirected to {}.", url, next));
  };
  std::string body;
  request.sink = [&body, limit](std::string_view bytes) {
    body.append(bytes.substr(0, limit - body.size()));
    if (body.size() == limit) throw BodyFull{};
  };
  base::http::ClientResponse response;
  try {
    response = base::http::send(request);
  } catch (const BodyFull&) {
    return body;  // a longer body is cut, not refused
  } catch (const base::http::ClientError& e) {
    throw FetchFailed(fmt::format("Fetching {} failed: {}.", url, e.what()));
  }
  if (response.status >= 400) {
    throw FetchFailed(fmt::format("Fetching {} failed with HTTP status {}.", url, response.status));
  }
  return body;
}

std::optional<Package> from_list(const Json& listing, const std::string& key, const std::string& list_url) {
  ListedBuild entry;
  try {
    const Json packages = base::read_record<Listing>(listing).packages;
    const auto it = packages.find(key);
    if (it == packages.end()) return std::nullopt;
    entry = base::read_record<ListedBuild>(*it);
  } catch (const base::RecordError&) {
    return std::nullopt;
  }
  Package out;
  for (const ListedPart& x : entry.parts) {
    const auto url = resolve(list_url, x.url);
    if (!url || !allowed_part_url(*url)) return std::nullopt;
    const auto size = whole_number(x.size);
    const std::string sha = base::to_lower(x.sha256);
    if (!size || *size <= 0 || !lower_hex64(sha)) return std::nullopt;
    out.parts.push_back(Part{*url, *size, sha});
  }
  const auto version = version_text(entry.version);
  if (out.parts.empty() || !version) return std::nullopt;
  out.version = *version;
  return out;
}

namespace detail {

std::optional<Json> published(const std::string& key, double now) {
  const std::string url = list_address();
  if (url == "off") return std::nullopt;
  ListCache& cache = list_cache();
  {
    std::lock_guard guard(cache.lock);
    const bool full = cache.value && cache.value->is_object() && !cache.value->empty();
    if (now - cache.at < (full ? kKeepList : kKeepFailure) && cache.url == url) return cache.value;
  }
  std::optional<Json> value;
  try {
    const std::string data = fetch(url);
    const std::string signature = fetch(url + ".sig");
    if (!ascii(signature)) throw base::ValueError("The signature of the tools list is not ASCII text.");
    signing::verify(data, signature, key);
    Json parsed = base::json_parse(data);
    if (parsed.is_object()) value = std::move(parsed);
  } catch (const FetchFailed&) {
  } catch (const base::ValueError&) {  // BadSignature, bad base64, JSON that doesn't parse
  }
  std::lock_guard guard(cache.lock);
  cache.at = now;
  cache.value = value;
  cache.url = url;
  return value;
}

std::optional<Package> package(const std::string& key, double now) {
  const auto [platform, machine] = platform_machine();
  const auto listing = published(key, now);
  if (listing && !listing->empty()) {
    if (auto p = from_list(*listing, platform + "-" + machine, list_address())) return p;
  }
  const auto& builds = PACKAGES();
  auto it = builds.find({platform, machine});
  if (it == builds.end() || it->second.parts.empty()) return std::nullopt;
  for (const Part& p : it->second.parts) {
    if (p.size == 0 || p.sha256.empty()) return std::nullopt;
  }
  return it->second;
}

void forget_published() {
  ListCache& cache = list_cache();
  std::lock_guard guard(cache.lock);
  cache.at = -1e9;
  cache.value.reset();
  cache.url.reset();
}

}  // namespace detail

std::optional<Json> published() { return detail::published(SIGNING_KEY(), steady_seconds()); }

std::optional<Package> package() { return detail::package(SIGNING_KEY(), steady_seconds()); }

}  // namespace kestrio::core::media_tools
