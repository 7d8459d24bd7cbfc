#include "providers/stock_footage/flickr.hpp"

#include "base/text.hpp"
#include "core/catalog.hpp"
#include "providers/stock_footage/common.hpp"

namespace kestrio::providers::stock_footage {

namespace {

constexpr const char* kId = "flickr";
// The renditions that may become the file, largest first: address, width and height fields.
const std::vector<std::tuple<const char*, const char*, const char*>> kSizes = {
    {"url_o", "width_o", "height_o"}, {"url_k", "width_k", "height_k"}, {"url_h", "width_h", "height_h"},
    {"url_l", "width_l", "height_l"}, {"url_c", "width_c", "height_c"}};

std::string license_list() {
  std::vector<std::string> numbers;
  for (const FlickrLicense& l : Flickr::LICENSES) numbers.push_back(l.number);
  return base::join(numbers, ",");
}

// A text field of a row: "" when absent; anything but text fails the row.
std::string text_field(const Json& p, const char* key) {
  const Json v = field(p, key);
  if (v.is_null()) return "";
  if (!v.is_string()) throw base::ValueError(std::string(key) + " is not text");
  return base::strip(v.get<std::string>());
}

}  // namespace

const std::string Flickr::API = "https://api.flickr.com/services/rest/";
const std::string Flickr::SITE = "https://www.flickr.com";
const std::string Flickr::NOTICE = "This product uses the Flickr API but is not endorsed or certified by SmugMug, Inc.";
const std::vector<FlickrLicense> Flickr::LICENSES = {
    {"4", "cc-by", "CC BY 2.0"},
    {"11", "cc-by", "CC BY 4.0"},
    {"5", "cc-by-sa", "CC BY-SA 2.0"},
    {"12", "cc-by-sa", "CC BY-SA 4.0"},
    {"9", "cc0", "CC0"},
    {"10", "public-domain", "Public Domain Mark"},
    {"8", "us-gov", "United States Government Work"},
    {"7", "no-known-restrictions", "No known copyright restrictions"},
};

const ProviderInfo& Flickr::INFO() {
  static const ProviderInfo info = [] {
    ProviderInfo i;
    i.id = kId;
    i.slot = "stock_footage";
    i.display_name = "Flickr (Creative Commons photos)";
    i.signup_url = SITE + "/services/apps/create/";
    i.free = true;
    i.fields = {Field("api_key", "API key", "secret", true, nullptr, {},
                      "The Key from your Flickr app (you don't need the Secret).")};
    i.license_info = Json{{"license", "varies"},
                          {"attribution", "Per-photo credit: title, owner, license"},
                          {"note", "Only CC BY, CC BY-SA, CC0, public domain and 'no known copyright restrictions' "
                                   "photos. " + NOTICE}};
    return i;
  }();
  return info;
}

Json Flickr::call(const std::string& method, const Json& params, const Json& config) {
  const std::string key = need(config, "api_key", "Flickr API key");
  Json query = Json::object();
  query["method"] = method;
  query["api_key"] = key;
  query["format"] = "json";
  query["nojsoncallback"] = 1;
  if (params.is_object()) {
    for (auto it = params.begin(); it != params.end(); ++it) query[it.key()] = it.value();
  }
  HttpJsonOptions o;
  o.params = query;
  o.provider = kId;
  o.label = "Flickr";
  const Json answer = http_json(core::catalog::endpoint(kId, "rest", API), o);
  if (answer.is_object() && field(answer, "stat") == "fail") {
    std::string message = base::plain_text(field(answer, "message"));
    if (message.empty()) message = "request failed";
    const Json code = field(answer, "code");
    if (code == 100 || code == "100" || base::to_lower(message).find("api key") != std::string::npos) {
      throw AuthError("Flickr: the key was rejected. Check it in Settings. " + message);
    }
    throw ProviderError("Flickr: " + message);
  }
  return answer;
}

std::optional<Candidate> Flickr::photo(const Json& p) {
  if (!p.is_object()) throw base::ValueError("a row that is not a record");
  const std::string number = base::plain_text(field(p, "license"));
  const FlickrLicense* license = nullptr;
  for (const FlickrLicense& l : LICENSES) {
    if (l.number == number) license = &l;
  }
  const Json id = field(p, "id");
  if (!license || !base::truthy(id)) return std::nullopt;
  const std::tuple<const char*, const char*, const char*>* size = nullptr;
  for (const auto& s : kSizes) {
    if (base::truthy(field(p, std::get<0>(s)))) {
      size = &s;
      break;
    }
  }
  if (!size) return std::nullopt;
  const std::string owner = text_field(p, "ownername");
  const std::string title = text_field(p, "title");
  std::string path = base::plain_text(field(p, "pathalias"));
  if (path.empty()) path = base::plain_text(field(p, "owner"));
  if (path.empty()) path = "unknown";
  const std::string shown_title = base::cut_code_points(title, 120);
  Json c = Json::object();
  c["source"] = kId;
  c["asset_id"] = base::plain_text(id);
  c["kind"] = "image";
  c["url"] = field(p, std::get<0>(*size));
  c["page_url"] = SITE + "/photos/" + path + "/" + base::plain_text(id);
  c["license"] = license->id;
  c["author"] = base::cut_code_points(owner, 120);
  c["attribution"] = "\"" + (shown_title.empty() ? std::string("Untitled") : shown_title) + "\" by " +
                     (owner.empty() ? std::string("a Flickr member") : owner) + " on Flickr (" + license->name + ")";
  c["width"] = int_of(field(p, std::get<1>(*size)));
  c["height"] = int_of(field(p, std::get<2>(*size)));
  c["preview_url"] = first_of(p, {"url_q", "url_m", "url_c"});
  c["title"] = title;
  return Candidate::make(c);
}

TestResult Flickr::test(const Json& config) {
  return check("Connected to Flickr.", [&] {
    call("flickr.photos.search", Json{{"text", "city"}, {"per_page", 1}, {"license", license_list()}}, config);
  });
}

Json Flickr::run(const Json& request, const Json& config, const RunContext&) {
  const std::string q = query_of(request);
  Json params = Json::object();
  params["text"] = base::cut_code_points(q, 100);
  params["license"] = license_list();
  params["sort"] = "relevance";
  params["content_types"] = "0";
  params["media"] = "photos";
  params["safe_search"] = 1;
  params["per_page"] = bounded(limit_of(request), 1, 30);
  params["extras"] = "license,owner_name,path_alias,url_q,url_m,url_c,url_l,url_h,url_k,url_o";
  const Json answer = call("flickr.photos.search", params, config);
  return collect_candidates(dig(answer, "photos.photo", Json::array()), photo);
}

KESTRIO_PROVIDER(Flickr)

}  // namespace kestrio::providers::stock_footage
