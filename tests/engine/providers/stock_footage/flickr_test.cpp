// The Flickr source: the REST call, Flickr's own failure answers, licences, renditions and credits.
#include "providers/stock_footage/flickr.hpp"

#include <gtest/gtest.h>

#include "engine/providers/stock_footage/fixture.hpp"

namespace kestrio::providers::stock_footage {
namespace {

class FlickrSource : public StockFootageTest {
 protected:
  void SetUp() override {
    StockFootageTest::SetUp();
    serve("/services/rest/", R"({"photos": {"page": 1, "pages": 0, "perpage": 10, "total": 0, "photo": []}, "stat": "ok"})");
  }
  Json config = Json{{"api_key", "flickr-key-0123456789"}};
};

Json row(const Json& extra) {
  Json p = J(R"({"id": "7", "license": "4", "owner": "1@N00", "url_l": "https://live.staticflickr.com/l.jpg",
                 "width_l": 1024, "height_l": 683})");
  p.update(extra);
  return p;
}

TEST_F(FlickrSource, SearchesPhotosUnderTheAcceptedLicences) {
  const std::string fixed = "method=flickr.photos.search&api_key=flickr-key-0123456789&format=json&nojsoncallback=1";
  const std::string extras = "&extras=license%2Cowner_name%2Cpath_alias%2Curl_q%2Curl_m%2Curl_c%2Curl_l%2Curl_h%2Curl_k%2Curl_o";
  const std::string licences = "license=4%2C11%2C5%2C12%2C9%2C10%2C8%2C7";
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"query", "harbour"}}, "text=harbour&" + licences + "&sort=relevance&content_types=0&media=photos&safe_search=1&per_page=10"},
      {Json{{"query", "x"}, {"limit", 0}}, "text=x&" + licences + "&sort=relevance&content_types=0&media=photos&safe_search=1&per_page=1"},
      {Json{{"query", std::string(150, 'q')}, {"limit", 45}},
       "text=" + std::string(100, 'q') + "&" + licences + "&sort=relevance&content_types=0&media=photos&safe_search=1&per_page=30"},
  };
  for (const auto& [request, query] : cases) {
    Flickr().run(request, config, {});
    EXPECT_EQ(sent("/services/rest/").back().query, fixed + "&" + query + extras);
  }
  EXPECT_EQ(Flickr().test(config).message, "Connected to Flickr.");
  EXPECT_EQ(sent("/services/rest/").back().query, fixed + "&text=city&per_page=1&" + licences);
  EXPECT_NE(Flickr::INFO().license_info["note"].get<std::string>().find(Flickr::NOTICE), std::string::npos);
}

TEST_F(FlickrSource, FlickrsOwnFailureAnswers) {
  struct Case {
    std::string answer;
    bool auth;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {R"j({"stat": "fail", "code": 100, "message": "Invalid API Key (Key has invalid format)"})j", true,
       "Flickr: the key was rejected. Check it in Settings. Invalid API Key (Key has invalid format)"},
      {R"({"stat": "fail", "code": "100", "message": "Bad"})", true, "Flickr: the key was rejected. Check it in Settings. Bad"},
      {R"({"stat": "fail", "code": 105, "message": "Your api key is suspended"})", true,
       "Flickr: the key was rejected. Check it in Settings. Your api key is suspended"},
      {R"({"stat": "fail", "code": 10})", false, "Flickr: request failed"},
  };
  for (const Case& c : cases) {
    serve("/services/rest/", c.answer);
    try {
      Flickr().run(Json{{"query", "x"}}, config, {});
      ADD_FAILURE() << "no error";
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.sentence(), c.sentence);
      EXPECT_EQ(dynamic_cast<const AuthError*>(&e) != nullptr, c.auth) << c.answer;
    }
    EXPECT_EQ(Flickr().test(config).message, c.sentence);
  }
}

TEST_F(FlickrSource, LicencesRenditionsAndCredits) {
  for (const Json& refused : {row({{"license", "2"}}), row({{"license", "6"}}), row({{"license", 0}}), row({{"id", ""}}),
                              row({{"url_l", ""}, {"url_q", "https://live.staticflickr.com/q.jpg"}, {"url_m", "m"}})}) {
    EXPECT_FALSE(Flickr::photo(refused)) << refused.dump();
  }
  EXPECT_EQ(Flickr::photo(row({{"license", 9}}))->license, "cc0");
  EXPECT_EQ(Flickr::photo(row({{"license", "7"}}))->license, "no-known-restrictions");

  const auto best = Flickr::photo(row({{"url_o", "https://live.staticflickr.com/o.jpg"}, {"width_o", "6000"}, {"height_o", 4000}}));
  EXPECT_EQ(best->url, "https://live.staticflickr.com/o.jpg");
  EXPECT_EQ(best->width, 6000);
  EXPECT_EQ(Flickr::photo(row({{"url_o", ""}}))->url, "https://live.staticflickr.com/l.jpg");
  EXPECT_THROW(Flickr::photo(row({{"width_l", "1024px"}})), base::ValueError);
  const auto bare = Flickr::photo(J(R"({"id": "8", "license": "10", "url_c": "https://live.staticflickr.com/c.jpg"})"));
  EXPECT_EQ(bare->width, 0);
  EXPECT_EQ(bare->preview_url, "https://live.staticflickr.com/c.jpg");
  EXPECT_EQ(bare->page_url, "https://www.flickr.com/photos/unknown/8");
  EXPECT_EQ(bare->attribution, "\"Untitled\" by a Flickr member on Flickr (Public Domain Mark)");

  const std::string title(200, 't');
  const std::string owner(200, 'o');
  const auto named = Flickr::photo(row({{"title", "  " + title + " "}, {"ownername", " " + owner}, {"pathalias", "jo"},
                                        {"url_q", "https://live.staticflickr.com/q.jpg"}}));
  EXPECT_EQ(named->title, title);
  EXPECT_EQ(named->author, std::string(120, 'o'));
  EXPECT_EQ(named->attribution, "\"" + std::string(120, 't') + "\" by " + owner + " on Flickr (CC BY 2.0)");
  EXPECT_EQ(named->page_url, "https://www.flickr.com/photos/jo/7");
  EXPECT_EQ(named->preview_url, "https://live.staticflickr.com/q.jpg");

  // A row that is not a record is skipped and counted; the others stay.
  serve("/services/rest/", Json{{"stat", "ok"}, {"photos", {{"photo", Json::array({"x", row(Json::object())})}}}}.dump());
  EXPECT_EQ(Flickr().run(Json{{"query", "x"}}, config, {}).size(), 1u);
  serve("/services/rest/", R"({"stat": "ok"})");
  EXPECT_EQ(Flickr().run(Json{{"query", "x"}}, config, {}), Json::array());
}

}  // namespace
}  // namespace kestrio::providers::stock_footage
