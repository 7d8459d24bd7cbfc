#include "providers/stock_footage/pexels.hpp"

#include "base/text.hpp"
#include "providers/stock_footage/common.hpp"

namespace kestrio::providers::stock_footage {

namespace {

constexpr const char* kId = "pexels";

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

const std::string Pexels::API = "https://api.pexels.com";

const ProviderInfo& Pexels::INFO() {
  static const ProviderInfo info = [] {
    ProviderInfo i;
    i.id = kId;
    i.slot = "stock_footage";
    i.display_name = "Pexels";
    i.signup_url = "https://www.pexels.com/api/";
    i.free = true;
    i.fields = {Field("api_key", "API key", "secret", true),
                Field("media", "Search for", "select", false, "video", {"video", "image", "both"})};
    i.license_info = Json{{"license", "pexels"},
                          {"attribution", "Photos and videos provided by Pexels"},
                          {"note",
                           "Free for commercial use. Don't show identifiable people in an offensive light or imply "
                           "they endorse anything."}};
    return i;
  }();
  return info;
}

std::string pexels::title(const std::string& page_url) {
  std::string s = page_url;
  while (!s.empty() && s.back() == '/') s.pop_back();
  const auto slash = s.rfind('/');
  if (slash != std::string::npos) s = s.substr(slash + 1);
  std::vector<std::string> pieces = base::split(s, "-");
  if (!pieces.empty() && all_digits(pieces.back())) pieces.pop_back();
  return base::join(pieces, " ");
}

Json Pexels::get(const std::string& path, const Json& params, const Json& config) {
  const std::string key = need(config, "api_key", "Pexels API key");
  HttpJsonOptions o;
  o.params = params;
  o.headers = {{"Authorization", key}};
  o.provider = kId;
  o.label = "Pexels";
  return http_json(endpoint(kId, "base", API) + path, o);
}

std::optional<Candidate> Pexels::video(const Json& v) {
  struct File {
    Json record;
    long long area;
  };
  std::vector<File> files;
  const Json list = field(v, "video_files");
  if (list.is_array()) {
    for (const Json& f : list) {
      if (!f.is_object() || !base::truthy(field(f, "link"))) continue;
      const Json type = field(f, "file_type");
      const std::string ft = type.is_null() ? "video/mp4" : base::plain_text(type);
      if (!ft.ends_with("mp4")) continue;
      files.push_back({f, int_of(field(f, "width")) * int_of(field(f, "height"))});
    }
  }
  if (files.empty()) return std::nullopt;
  const File* best = nullptr;
  for (const File& f : files) {
    const long long shortest = std::min(int_of(field(f.record, "width")), int_of(field(f.record, "height")));
    if (shortest > 0 && shortest <= 1080 && (!best || f.area > best->area)) best = &f;
  }
  if (!best) {
    for (const File& f : files) {
      if (!best || f.area < best->area) best = &f;
    }
  }
  const std::string author = base::plain_text(dig(v, "user.name", ""));
  const std::string page = base::plain_text(field(v, "url"));
  Json c = Json::object();
  c["source"] = kId;
  c["asset_id"] = "v" + base::plain_text(v.at("id"));
  c["kind"] = "video";
  c["url"] = field(best->record, "link");
  c["page_url"] = page;
  c["license"] = "pexels";
  c["author"] = author;
  c["attribution"] = "Video by " + (author.empty() ? std::string("a Pexels creator") : author) + " on Pexels";
  c["width"] = int_of(field(best->record, "width"));
  c["height"] = int_of(field(best->record, "height"));
  c["duration"] = float_of(field(v, "duration"));
  c["preview_url"] = first_of(v, {"image", "video_pictures.0.picture"});
  c["title"] = pexels::title(page);
  return Candidate::make(c);
}

std::optional<Candidate> Pexels::photo(const Json& p) {
  const Json src = base::truthy(field(p, "src")) ? field(p, "src") : Json::object();
  const Json file = first_of(src, {"large2x", "original", "large"});
  if (!base::truthy(file)) return std::nullopt;
  const std::string author = base::plain_text(field(p, "photographer"));
  const std::string page = base::plain_text(field(p, "url"));
  const std::string alt = base::plain_text(field(p, "alt"));
  Json c = Json::object();
  c["source"] = kId;
  c["asset_id"] = "i" + base::plain_text(p.at("id"));
  c["kind"] = "image";
  c["url"] = file;
  c["page_url"] = page;
  c["license"] = "pexels";
  c["author"] = author;
  c["attribution"] = "Photo by " + (author.empty() ? std::string("a Pexels photographer") : author) + " on Pexels";
  c["width"] = int_of(field(p, "width"));
  c["height"] = int_of(field(p, "height"));
  c["preview_url"] = first_of(src, {"medium", "small"});
  c["title"] = alt.empty() ? pexels::title(page) : alt;
  return Candidate::make(c);
}

TestResult Pexels::test(const Json& config) {
  return check("Connected to Pexels.", [&] { get("/v1/search", Json{{"query", "city"}, {"per_page", 1}}, config); });
}

Json Pexels::run(const Json& request, const Json& config, const RunContext&) {
  const std::string query = query_of(request);
  const long long n = bounded(limit_of(request), 1, 80);
  const Json media = field(config, "media");
  const std::string mode = media.is_null() ? "video" : base::plain_text(media);
  std::vector<Candidate> out;
  const Json params = Json{{"query", query}, {"per_page", n}};
  if (mode == "video" || mode == "both") {
    const Json answer = get("/v1/videos/search", params, config);
    auto got = net::collect<Candidate>(dig(answer, "videos", Json::array()), video);
    out.insert(out.end(), got.items.begin(), got.items.end());
  }
  if (mode == "image" || mode == "both") {
    const Json answer = get("/v1/search", params, config);
    auto got = net::collect<Candidate>(dig(answer, "photos", Json::array()), photo);
    out.insert(out.end(), got.items.begin(), got.items.end());
  }
  return finish(out);
}

KESTRIO_PROVIDER(Pexels)

}  // namespace kestrio::providers::stock_footage
