#include "providers/stock_footage/youtube_cc.hpp"

#include <set>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "providers/stock_footage/common.hpp"

namespace kestrio::providers::stock_footage {

namespace {

constexpr const char* kId = "youtube_cc";

std::string trimmed(const Json& v) { return base::truthy(v) ? base::strip(base::plain_text(v)) : ""; }

}  // namespace

const std::string YouTubeCC::API = "https://www.googleapis.com/youtube/v3";
const std::string YouTubeCC::WATCH = "https://www.youtube.com/watch";

const ProviderInfo& YouTubeCC::INFO() {
  static const ProviderInfo info = [] {
    ProviderInfo i;
    i.id = kId;
    i.slot = "stock_footage";
    i.display_name = "YouTube (Creative Commons videos)";
    i.signup_url = "https://console.cloud.google.com/apis/library/youtube.googleapis.com";
    i.free = true;
    i.fields = {Field("api_key", "YouTube Data API key", "secret", true)};
    i.license_info = Json{{"license", "cc-by"},
                          {"attribution", "\"<title>\" by <channel>, <YouTube link> (CC BY 3.0)"},
                          {"note", "Only videos the uploader marked Creative Commons. Music or TV clips inside a video "
                                   "aren't covered by the uploader's license."}};
    return i;
  }();
  return info;
}

double youtube_cc::iso_seconds(const Json& d) {
  static const base::Regex iso(R"(P(?:(\d+)D)?(?:T(?:(\d+)H)?(?:(\d+)M)?(?:(\d+(?:\.\d+)?)S)?)?)");
  const std::string text = base::truthy(d) ? base::plain_text(d) : "";
  const auto m = iso.full(text);
  if (!m) return 0.0;
  const auto part = [&](std::size_t i) { return m->group(i) ? std::stod(*m->group(i)) : 0.0; };
  return part(1) * 86400 + part(2) * 3600 + part(3) * 60 + part(4);
}

Json YouTubeCC::get(const std::string& path, const Json& params, const Json& config) {
  const std::string key = need(config, "api_key", "YouTube Data API key");
  Json query = params.is_object() ? params : Json::object();
  query.erase("key");
  query["key"] = key;  // last, and always the card's key
  HttpJsonOptions o;
  o.params = query;
  o.provider = kId;
  o.label = "YouTube";
  try {
    return http_json(endpoint(kId, "base", API) + path, o);
  } catch (const AuthError& e) {
    if (base::to_lower(e.sentence()).find("quota") == std::string::npos) throw;
    QuotaExceeded quota(
        "YouTube: today's search quota is used up (about 95 searches a day). It resets at midnight Pacific time.");
    quota.status = e.status;
    throw quota;
  }
}

TestResult YouTubeCC::test(const Json& config) {
  return check("Connected to YouTube.", [&] {
    get("/search",
        Json{{"part", "id"}, {"q", "city"}, {"type", "video"}, {"videoLicense", "creativeCommon"}, {"maxResults", 1}},
        config);
  });
}

Json YouTubeCC::run(const Json& request, const Json& config, const RunContext&) {
  static const base::Regex video_id("[A-Za-z0-9_-]{6,20}");
  const std::string q = query_of(request);
  Json params = Json::object();
  params["part"] = "id";
  params["q"] = base::cut_code_points(q, 200);
  params["type"] = "video";
  params["videoLicense"] = "creativeCommon";
  params["videoEmbeddable"] = "true";
  params["safeSearch"] = "strict";
  params["maxResults"] = bounded(limit_of(request), 1, 25);
  const Json found = get("/search", params, config);
  std::vector<std::string> ids;
  const Json items = dig(found, "items", Json::array());
  if (items.is_array()) {
    for (const Json& item : items) {
      if (!item.is_object()) continue;
      const Json id = dig(item, "id.videoId");
      if (id.is_string() && video_id.full_match(id.get<std::string>())) ids.push_back(id.get<std::string>());
    }
  }
  if (ids.empty()) return Json::array();
  const Json details =
      get("/videos", Json{{"part", "snippet,status,contentDetails"}, {"id", base::join(ids, ",")}}, config);
  const std::set<std::string> asked(ids.begin(), ids.end());
  const auto make = [&asked](const Json& v) -> std::optional<Candidate> {
    if (!v.is_object()) throw base::ValueError("a details entry that is not a record");
    const Json id = field(v, "id");
    if (dig(v, "status.license") != "creativeCommon" || !id.is_string() || !asked.count(id.get<std::string>())) {
      return std::nullopt;
    }
    const Json privacy = dig(v, "status.privacyStatus");
    if (!privacy.is_null() && privacy != "public") return std::nullopt;
    const std::string vid = id.get<std::string>();
    const std::string title = trimmed(dig(v, "snippet.title"));
    const std::string channel = trimmed(dig(v, "snippet.channelTitle"));
    const std::string watch = WATCH + "?v=" + vid;
    const bool hd = dig(v, "contentDetails.definition") == "hd";
    Json c = Json::object();
    c["source"] = kId;
    c["asset_id"] = vid;
    c["kind"] = "video";
    c["url"] = watch;
    c["page_url"] = watch;
    c["license"] = "cc-by";
    c["author"] = base::cut_code_points(channel, 120);
    c["attribution"] = "\"" + base::cut_code_points(title, 120) + "\" by " +
                       (channel.empty() ? std::string("a YouTube creator") : channel) + ", " + watch + " (CC BY 3.0)";
    c["width"] = hd ? 1280 : 640;
    c["height"] = hd ? 720 : 360;
    c["duration"] = youtube_cc::iso_seconds(dig(v, "contentDetails.duration"));
    c["preview_url"] = first_of(v, {"snippet.thumbnails.high.url", "snippet.thumbnails.medium.url"});
    c["title"] = title;
    return Candidate::make(c);
  };
  return collect_candidates(dig(details, "items", Json::array()), make);
}

Json YouTubeCC::resolve(const Json&, const Json&) {
  throw ProviderError(
      "YouTube videos can't be downloaded by Kestrio (YouTube's API rules). Download it yourself if the license "
      "allows, and add it to a clip folder (Settings \xE2\x80\xBA Storage).");
}

KESTRIO_PROVIDER(YouTubeCC)

}  // namespace kestrio::providers::stock_footage
