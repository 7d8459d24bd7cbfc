#include "providers/stock_footage/pixabay.hpp"

#include "base/text.hpp"
#include "core/catalog.hpp"
#include "providers/stock_footage/common.hpp"

namespace kestrio::providers::stock_footage {

namespace {

constexpr const char* kId = "pixabay";

std::string user_of(const Json& h) {
  const std::string user = base::plain_text(field(h, "user"));
  return user.empty() ? "unknown" : user;
}

}  // namespace

const std::string Pixabay::API = "https://pixabay.com/api/";

const ProviderInfo& Pixabay::INFO() {
  static const ProviderInfo info = [] {
    ProviderInfo i;
    i.id = kId;
    i.slot = "stock_footage";
    i.display_name = "Pixabay";
    i.signup_url = "https://pixabay.com/api/docs/";
    i.free = true;
    i.fields = {Field("api_key", "API key", "secret", true),
                Field("media", "Search for", "select", false, "video", {"video", "image", "both"}),
                Field("safesearch", "Safe search", "bool", false, true)};
    i.license_info = Json{{"license", "pixabay"}, {"attribution", "Footage from Pixabay"}};
    return i;
  }();
  return info;
}

Json Pixabay::search(const std::string& q, const Json& config, const std::string& media, long long n) {
  const std::string key = need(config, "api_key", "Pixabay API key");
  const std::string url = media == "video" ? core::catalog::endpoint(kId, "videos", API + "videos/")
                                           : core::catalog::endpoint(kId, "images", API);
  const Json safe = field(config, "safesearch");
  Json params = Json::object();
  params["key"] = key;
  params["q"] = base::cut_code_points(q, 100);
  params["per_page"] = bounded(n, 3, 200);
  params["safesearch"] = safe.is_null() || base::truthy(safe) ? "true" : "false";
  if (media == "image") params["image_type"] = "photo";
  HttpJsonOptions o;
  o.params = params;
  o.provider = kId;
  o.label = "Pixabay";
  return dig(http_json(url, o), "hits", Json::array());
}

std::optional<Candidate> Pixabay::video(const Json& h) {
  Json rendition = dig(h, "videos.large");
  if (!base::truthy(rendition)) rendition = dig(h, "videos.medium");
  if (!base::truthy(rendition)) rendition = Json::object();
  if (!base::truthy(field(rendition, "url"))) return std::nullopt;
  Json c = Json::object();
  c["source"] = kId;
  c["asset_id"] = "v" + base::plain_text(h.at("id"));
  c["kind"] = "video";
  c["url"] = field(rendition, "url");
  c["page_url"] = base::plain_text(field(h, "pageURL"));
  c["license"] = "pixabay";
  c["author"] = base::plain_text(field(h, "user"));
  c["attribution"] = "Video by " + user_of(h) + " on Pixabay";
  c["width"] = int_of(field(rendition, "width"));
  c["height"] = int_of(field(rendition, "height"));
  c["duration"] = float_of(field(h, "duration"));
  c["preview_url"] = first_of(h, {"videos.tiny.thumbnail", "videos.small.thumbnail"});
  c["title"] = base::plain_text(field(h, "tags"));
  return Candidate::make(c);
}

std::optional<Candidate> Pixabay::image(const Json& h) {
  const Json file = first_of(h, {"largeImageURL", "webformatURL"});
  if (!base::truthy(file)) return std::nullopt;
  Json c = Json::object();
  c["source"] = kId;
  c["asset_id"] = "i" + base::plain_text(h.at("id"));
  c["kind"] = "image";
  c["url"] = file;
  c["page_url"] = base::plain_text(field(h, "pageURL"));
  c["license"] = "pixabay";
  c["author"] = base::plain_text(field(h, "user"));
  c["attribution"] = "Image by " + user_of(h) + " on Pixabay";
  c["width"] = int_of(field(h, "imageWidth"));
  c["height"] = int_of(field(h, "imageHeight"));
  c["preview_url"] = first_of(h, {"webformatURL", "previewURL"});
  c["title"] = base::plain_text(field(h, "tags"));
  return Candidate::make(c);
}

TestResult Pixabay::test(const Json& config) {
  return check("Connected to Pixabay.", [&] { search("city", config, "image", 3); });
}

Json Pixabay::run(const Json& request, const Json& config, const RunContext&) {
  const std::string q = query_of(request);
  const long long n = limit_of(request);
  const Json media = field(config, "media");
  const std::string mode = media.is_null() ? "video" : base::plain_text(media);
  const std::vector<std::string> kinds = mode == "both" ? std::vector<std::string>{"video", "image"}
                                                        : std::vector<std::string>{mode};
  std::vector<Candidate> out;
  for (const std::string& kind : kinds) {
    const Json hits = search(q, config, kind, n);
    auto got = net::collect<Candidate>(hits, kind == "video" ? video : image);
    out.insert(out.end(), got.items.begin(), got.items.end());
  }
  return finish(out);
}

KESTRIO_PROVIDER(Pixabay)

}  // namespace kestrio::providers::stock_footage
