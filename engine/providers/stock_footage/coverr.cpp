#include "providers/stock_footage/coverr.hpp"

#include "base/json_text.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "base/url.hpp"
#include "core/catalog.hpp"
#include "providers/net/net.hpp"
#include "providers/stock_footage/common.hpp"

namespace kestrio::providers::stock_footage {

namespace {

constexpr const char* kId = "coverr";
constexpr const char* kLabel = "Coverr";
const std::string kNoRoom =
    "Coverr: this hour's searches are used up (the free key allows 50 an hour). Skipped for now; it's back within "
    "the hour.";

Reported& reported() {
  static Reported r;
  return r;
}

std::string videos_url() { return core::catalog::endpoint(kId, "videos", Coverr::API + "/videos"); }

long long rounded(double v) { return static_cast<long long>(base::round_half_even(v)); }

}  // namespace

const std::string Coverr::API = "https://api.coverr.co";
const std::string Coverr::SITE = "https://coverr.co";
const std::vector<std::string> Coverr::FILES = {"https://cdn.coverr.co/", "https://storage.coverr.co/"};
const std::string Coverr::FILTER = "-is_ai_generated:true,is_premium:false";

const ProviderInfo& Coverr::INFO() {
  static const ProviderInfo info = [] {
    ProviderInfo i;
    i.id = kId;
    i.slot = "stock_footage";
    i.display_name = "Coverr";
    i.signup_url = "https://coverr.co/developers";
    i.free = true;
    i.fields = {Field("api_key", "API key", "secret", true)};
    i.license_info = Json{{"license", "coverr"},
                          {"attribution", "Video by the creator on Coverr (required on the free key)"},
                          {"note", "Real-camera stock video only: AI-made and premium clips are left out."}};
    return i;
  }();
  return info;
}

std::string coverr::ours(const Json& url) {
  const std::string text = base::truthy(url) ? base::plain_text(url) : "";
  for (const std::string& prefix : Coverr::FILES) {
    if (text.rfind(prefix, 0) == 0) return text;
  }
  return "";
}

std::pair<long long, long long> coverr::size(const std::string& url, long long w, long long h) {
  static const base::Regex rendition(R"(/(\d{3,4})p\.mp4(?:$|\?))");
  const auto m = rendition.find(url);
  if (!m || w == 0 || h == 0) return {w, h};
  const long long p = std::stoll(*m->group(1));
  if (w >= h) {
    if (p < h) return {rounded(static_cast<double>(w) * p / h), p};
    return {w, h};
  }
  if (p < w) return {p, rounded(static_cast<double>(h) * p / w)};
  return {w, h};
}

bool coverr::room() {
  const auto rate = core::catalog::rate(kId);
  if (!rate) return true;
  net::Gate& gate = net::GATE();
  const double now = base::unix_now();
  long long used = 0;
  std::lock_guard hold(gate.lock);
  const auto it = gate.calls.find(kId);
  if (it != gate.calls.end()) {
    for (double t : it->second) {
      if (now - t < rate->second) ++used;
    }
  }
  return used < rate->first;
}

std::string coverr::creator(const Json& h) {
  for (const char* key : {"creator", "author", "user"}) {
    const Json v = field(h, key);
    Json name = v;
    if (v.is_object()) {
      name = field(v, "name");
      if (!base::truthy(name)) name = field(v, "username");
    }
    if (name.is_string() && !base::strip(name.get<std::string>()).empty()) {
      return base::cut_code_points(base::strip(name.get<std::string>()), 120);
    }
  }
  return "";
}

Json Coverr::get(const std::string& path, const Json& params, const Json& config) {
  const std::string key = need(config, "api_key", "Coverr API key");
  if (!coverr::room()) throw QuotaExceeded(kNoRoom);
  HttpJsonOptions o;
  o.params = params;
  o.headers = {{"x-api-key", key}};
  o.provider = kId;
  o.label = kLabel;
  return http_json(videos_url() + path, o);
}

void Coverr::forget_reports() {
  reported().clear();
}

TestResult Coverr::test(const Json& config) {
  return check("Connected to Coverr.",
               [&] { get("", Json{{"query", "city"}, {"page_size", 1}, {"filter", FILTER}}, config); });
}

Json Coverr::run(const Json& request, const Json& config, const RunContext&) {
  const std::string q = query_of(request);
  Json params = Json::object();
  params["query"] = base::cut_code_points(q, 100);
  params["filter"] = FILTER;
  params["urls"] = "true";
  params["page_size"] = bounded(limit_of(request), 1, 50);
  const Json answer = get("", params, config);
  const auto make = [](const Json& h) -> std::optional<Candidate> {
    if (!h.is_object()) throw base::ValueError("a hit that is not a record");
    for (const char* flag : {"is_ai_generated", "is_premium", "sponsored"}) {
      if (base::truthy(field(h, flag))) return std::nullopt;
    }
    if (!base::truthy(field(h, "id"))) return std::nullopt;
    std::string url = coverr::ours(dig(h, "urls.mp4"));
    if (url.empty()) url = coverr::ours(dig(h, "urls.mp4_download"));
    if (url.empty()) return std::nullopt;
    const auto [width, height] = coverr::size(url, int_of(field(h, "max_width")), int_of(field(h, "max_height")));
    const std::string name = coverr::creator(h);
    const std::string title = base::truthy(field(h, "title")) ? base::strip(base::plain_text(field(h, "title"))) : "";
    const std::string description = base::truthy(field(h, "description")) ? base::plain_text(field(h, "description")) : "";
    std::vector<std::string> tags;
    const Json tag_list = field(h, "tags");
    if (tag_list.is_array()) {
      for (const Json& t : tag_list) {
        if (tags.size() == 8) break;
        tags.push_back(base::plain_text(t));
      }
    }
    const std::string slug = base::truthy(field(h, "slug")) ? base::strip(base::plain_text(field(h, "slug"))) : "";
    std::string preview = coverr::ours(field(h, "thumbnail"));
    if (preview.empty()) preview = coverr::ours(field(h, "poster"));
    Json c = Json::object();
    c["source"] = kId;
    c["asset_id"] = base::plain_text(field(h, "id"));
    c["kind"] = "video";
    c["url"] = url;
    c["page_url"] = slug.empty() ? SITE : SITE + "/videos/" + slug;
    c["license"] = "coverr";
    c["author"] = name.empty() ? "Coverr" : name;
    c["attribution"] = name.empty() ? "Video from Coverr" : "Video by " + name + " on Coverr";
    c["width"] = width;
    c["height"] = height;
    c["duration"] = float_of(field(h, "duration"));
    c["preview_url"] = preview;
    c["title"] = base::strip(title + ". " + base::cut_code_points(description, 200) + " " + base::join(tags, ", "));
    return Candidate::make(c);
  };
  return collect_candidates(dig(answer, "hits", Json::array()), make);
}

Json Coverr::resolve(const Json& candidate, const Json& config) {
  const Json asset = field(candidate, "asset_id");
  const std::string id = base::truthy(asset) ? base::plain_text(asset) : "";
  if (id.empty() || !coverr::room()) return candidate;
  // Entered before anything is sent: a report that fails is not tried again in this process.
  if (!reported().add(id)) return candidate;
  try {
    const std::string key = need(config, "api_key", "Coverr API key");
    net::RequestOptions o;
    o.headers = {{"x-api-key", key}};
    o.provider = kId;
    o.label = kLabel;
    o.attempts = 1;
    o.timeout = 10;
    net::request("PATCH", videos_url() + "/" + base::percent_encode(id) + "/stats/downloads", o);
  } catch (const ProviderError&) {
    // Best effort: a failed report never stops a build.
  }
  return candidate;
}

KESTRIO_PROVIDER(Coverr)

}  // namespace kestrio::providers::stock_footage
