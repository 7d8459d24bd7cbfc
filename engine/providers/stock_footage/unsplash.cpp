#include "providers/stock_footage/unsplash.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "providers/stock_footage/common.hpp"

namespace kestrio::providers::stock_footage {

namespace {

constexpr const char* kId = "unsplash";
constexpr long long kMaxWidth = 2400;

std::string joined(const std::string& url, const std::string& tail) {
  return url + (url.find('?') != std::string::npos ? "&" : "?") + tail;
}

Reported& reported() {
  static Reported r;
  return r;
}

}  // namespace

const std::string Unsplash::API = "https://api.unsplash.com";
const std::string Unsplash::SITE = "https://unsplash.com";
const std::string Unsplash::UTM = "utm_source=kestrio&utm_medium=referral";

const ProviderInfo& Unsplash::INFO() {
  static const ProviderInfo info = [] {
    ProviderInfo i;
    i.id = kId;
    i.slot = "stock_footage";
    i.display_name = "Unsplash (photos)";
    i.signup_url = "https://unsplash.com/oauth/applications";
    i.free = true;
    i.fields = {Field("api_key", "Access key", "secret", true, nullptr, {},
                      "The Access Key from your Unsplash app (not the Secret key).")};
    i.license_info = Json{{"license", "unsplash"},
                          {"attribution", "Photo by <photographer> on Unsplash"},
                          {"note", "Free for commercial use. Credit the photographer and Unsplash; don't sell the photo "
                                   "unaltered."}};
    return i;
  }();
  return info;
}

std::string unsplash::utm(const std::string& url) { return url.empty() ? "" : joined(url, Unsplash::UTM); }

Json Unsplash::get(const std::string& path, const Json& params, const Json& config) {
  const std::string key = need(config, "api_key", "Unsplash access key");
  HttpJsonOptions o;
  o.params = params;
  o.headers = {{"Authorization", "Client-ID " + key}, {"Accept-Version", "v1"}};
  o.provider = kId;
  o.label = "Unsplash";
  try {
    return http_json(endpoint(kId, "base", API) + path, o);
  } catch (const AuthError& e) {
    // Unsplash answers a used-up hour with 403 "Rate Limit Exceeded": no key problem, so the
    // search passes over Unsplash for the hour instead of asking for a new key.
    if (base::to_lower(e.sentence()).find("rate limit") == std::string::npos) throw;
    QuotaExceeded quota(
        "Unsplash: this hour's searches are used up (new Unsplash apps get 50 an hour). It works again next hour.");
    quota.status = e.status;
    throw quota;
  }
}

std::optional<Candidate> Unsplash::photo(const Json& p) {
  const Json raw = dig(p, "urls.raw");
  if (!base::truthy(raw) || !base::truthy(field(p, "id"))) return std::nullopt;
  const std::string id = base::plain_text(field(p, "id"));
  const std::string who = base::strip(base::plain_text(dig(p, "user.name", "")));
  long long width = int_of(field(p, "width"));
  long long height = int_of(field(p, "height"));
  if (width > kMaxWidth) {
    height = static_cast<long long>(base::round_half_even(static_cast<double>(height) * kMaxWidth / width));
    width = kMaxWidth;
  }
  const std::string html = base::plain_text(dig(p, "links.html", ""));
  const std::string profile = base::plain_text(dig(p, "user.links.html", ""));
  std::string attribution = "Photo by " + (who.empty() ? std::string("an Unsplash photographer") : who) + " on Unsplash";
  if (!profile.empty()) attribution += " (" + unsplash::utm(profile) + ")";
  const std::string title = base::plain_text(first_of(p, {"alt_description", "description"}));
  Json c = Json::object();
  c["source"] = kId;
  c["asset_id"] = id;
  c["kind"] = "image";
  c["url"] = joined(base::plain_text(raw), "w=2400&q=85&fm=jpg&fit=max");
  c["page_url"] = unsplash::utm(html.empty() ? SITE + "/photos/" + id : html);
  c["license"] = "unsplash";
  c["author"] = base::cut_code_points(who, 120);
  c["attribution"] = attribution;
  c["width"] = width;
  c["height"] = height;
  c["preview_url"] = first_of(p, {"urls.small", "urls.thumb"});
  c["title"] = base::cut_code_points(base::strip(title), 200);
  return Candidate::make(c);
}

void Unsplash::forget_reports() {
  reported().clear();
}

TestResult Unsplash::test(const Json& config) {
  return check("Connected to Unsplash.", [&] { get("/search/photos", Json{{"query", "city"}, {"per_page", 1}}, config); });
}

Json Unsplash::run(const Json& request, const Json& config, const RunContext&) {
  const std::string q = query_of(request);
  Json params = Json::object();
  params["query"] = base::cut_code_points(q, 100);
  params["per_page"] = bounded(limit_of(request), 1, 30);
  params["content_filter"] = "high";
  const Json answer = get("/search/photos", params, config);
  return collect_candidates(dig(answer, "results", Json::array()), photo);
}

Json Unsplash::resolve(const Json& candidate, const Json& config) {
  const std::string id = base::percent_encode(base::plain_text(field(candidate, "asset_id")));
  if (id.empty()) return candidate;
  // Entered before the report goes out: a photo two jobs use at once is reported once, and a
  // report that failed is not sent again in this process.
  if (!reported().add(id)) return candidate;
  try {
    get("/photos/" + id + "/download", Json::object(), config);
  } catch (const ProviderError&) {
    // Best effort: a build never stops or waits on a report.
  }
  return candidate;
}

KESTRIO_PROVIDER(Unsplash)

}  // namespace kestrio::providers::stock_footage
