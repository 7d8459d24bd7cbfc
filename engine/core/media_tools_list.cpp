// The signed download list of ready-made tool builds and the built-in fallback (see
// media_tools.hpp).
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "core/https.hpp"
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

void curl_ready() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) throw FetchFailed("The HTTP client could not be started.");
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Body {
  std::string bytes;
  std::size_t limit;
};

std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  const std::size_t room = body->limit - body->bytes.size();
  body->bytes.append(data, std::min(n, room));
  // Returning less than given stops the transfer once the limit is reached.
  return n <= room ? n : 0;
}

bool ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// `ref` resolved against `base` (RFC 3986); an absolute `ref` stays as written.
std::optional<std::string> resolve(const std::string& base, const std::string& ref) {
  std::unique_ptr<CURLU, CurlDeleter> alone(curl_url());
  if (alone && curl_url_set(alone.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    return ref;
  }
  std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
  std::string text = out;
  curl_free(out);
  return text;
}

std::optional<std::string> url_part(const std::string& url, CURLUPart part) {
  std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), part, &out, 0) != CURLUE_OK) return std::nullopt;
  std::string text = out;
  curl_free(out);
  return base::to_lower(text);
}

// HTTPS anywhere; plain HTTP only to this computer.
bool allowed_part_url(const std::string& url) {
  const auto scheme = url_part(url, CURLUPART_SCHEME);
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  const auto host = url_part(url, CURLUPART_HOST);
  return host == "127.0.0.1" || host == "localhost";
}

// A JSON integer, or text holding a whole number (blanks around it and a sign allowed).
std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string()) return std::nullopt;
  std::string text = base::strip(value.get<std::string>());
  std::size_t digits_from = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (text.size() == digits_from || text.size() > 18 + digits_from) return std::nullopt;
  for (std::size_t i = digits_from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  return std::stoll(text);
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
  curl_ready();
  // Only whole http(s) addresses: libcurl would otherwise guess a scheme for a bare name (and so
  // look up a host) when no tools address was built in.
  const auto scheme = url_part(url, CURLUPART_SCHEME);
  if (scheme != "https" && scheme != "http") throw FetchFailed(fmt::format("{} is not an HTTP address.", url));
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) throw FetchFailed("The HTTP client could not be started.");
  std::unique_ptr<curl_slist, CurlDeleter> headers(curl_slist_append(nullptr, "Cache-Control: no-cache"));
  Body body{"", limit};
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_USERAGENT, "Kestrio/0.1");
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 15L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &take_body);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, error);
  const std::string ca = https::ca_file();
  if (!ca.empty()) curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca.c_str());
  const CURLcode code = curl_easy_perform(h.get());
  // A write error after the limit was reached is the cut this function promises, not a failure.
  const bool cut = code == CURLE_WRITE_ERROR && body.bytes.size() == limit;
  if (code != CURLE_OK && !cut) {
    throw FetchFailed(fmt::format("Fetching {} failed: {}.", url, error[0] ? error : curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) throw FetchFailed(fmt::format("Fetching {} failed with HTTP status {}.", url, status));
  return body.bytes;
}

std::optional<Package> from_list(const Json& listing, const std::string& key, const std::string& base) {
  if (!listing.is_object() || !listing.contains("packages") || !listing["packages"].is_object()) return std::nullopt;
  const Json& packages = listing["packages"];
  if (!packages.contains(key) || !packages[key].is_object()) return std::nullopt;
  const Json& entry = packages[key];
  if (!entry.contains("parts") || !entry["parts"].is_array() || !entry.contains("version")) return std::nullopt;
  Package out;
  for (const Json& x : entry["parts"]) {
    if (!x.is_object() || !x.contains("url") || !x["url"].is_string() || !x.contains("size") ||
        !x.contains("sha256") || !x["sha256"].is_string()) {
      return std::nullopt;
    }
    const auto url = resolve(base, x["url"].get<std::string>());
    if (!url || !allowed_part_url(*url)) return std::nullopt;
    const auto size = whole_number(x["size"]);
    const std::string sha = base::to_lower(x["sha256"].get<std::string>());
    if (!size || *size <= 0 || !lower_hex64(sha)) return std::nullopt;
    out.parts.push_back(Part{*url, *size, sha});
  }
  const auto version = version_text(entry["version"]);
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
