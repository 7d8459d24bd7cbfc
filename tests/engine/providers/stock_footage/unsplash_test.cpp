// The Unsplash source: authorisation, sizes, referral links, the hourly quota and the use report.
#include "providers/stock_footage/unsplash.hpp"

#include <gtest/gtest.h>

#include "engine/providers/stock_footage/fixture.hpp"

namespace kestrio::providers::stock_footage {
namespace {

class UnsplashSource : public StockFootageTest {
 protected:
  void SetUp() override {
    StockFootageTest::SetUp();
    serve("/search/photos", R"({"total": 0, "total_pages": 0, "results": []})");
  }
  Json config = Json{{"api_key", "unsplash-access-key-1"}};
};

Json photo(const Json& extra) {
  Json p = J(R"({"id": "abc", "urls": {"raw": "https://images.unsplash.com/photo-1"}})");
  p.update(extra);
  return p;
}

TEST_F(UnsplashSource, SearchesWithTheAppsKeyAndABoundedPage) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"query", "night city"}}, "query=night+city&per_page=10&content_filter=high"},
      {Json{{"query", "x"}, {"limit", 0}}, "query=x&per_page=1&content_filter=high"},
      {Json{{"query", "x"}, {"limit", 50}}, "query=x&per_page=30&content_filter=high"},
      {Json{{"query", std::string(150, 'z')}}, "query=" + std::string(100, 'z') + "&per_page=10&content_filter=high"},
  };
  for (const auto& [request, query] : cases) {
    Unsplash().run(request, config, {});
    EXPECT_EQ(sent("/search/photos").back().query, query);
  }
  const auto last = sent("/search/photos").back();
  EXPECT_EQ(last.headers.value("Authorization"), "Client-ID unsplash-access-key-1");
  EXPECT_EQ(last.headers.value("Accept-Version"), "v1");
  EXPECT_TRUE(Unsplash().test(config).ok);
  EXPECT_EQ(sent("/search/photos").back().query, "query=city&per_page=1");
}

TEST_F(UnsplashSource, SizesAreThoseOfTheServedFile) {
  struct Case {
    Json w, h;
    long long width, height;
  };
  const std::vector<Case> cases = {{6000, 4000, 2400, 1600}, {4800, 1001, 2400, 500}, {2400, 1600, 2400, 1600},
                                   {nullptr, nullptr, 0, 0}};
  for (const Case& c : cases) {
    const auto got = Unsplash::photo(photo(Json{{"width", c.w}, {"height", c.h}}));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->width, c.width) << c.w;
    EXPECT_EQ(got->height, c.height) << c.w;
  }
  EXPECT_THROW(Unsplash::photo(photo(Json{{"width", "wide"}})), base::ValueError);
  EXPECT_EQ(Unsplash::photo(photo(Json::object()))->url,
            "https://images.unsplash.com/photo-1?w=2400&q=85&fm=jpg&fit=max");
  EXPECT_EQ(Unsplash::photo(photo(J(R"({"urls": {"raw": "https://images.unsplash.com/photo-1?ixid=M3"}})")))->url,
            "https://images.unsplash.com/photo-1?ixid=M3&w=2400&q=85&fm=jpg&fit=max");
  EXPECT_FALSE(Unsplash::photo(photo(Json{{"id", ""}})));
  EXPECT_FALSE(Unsplash::photo(photo(J(R"({"urls": {"small": "https://images.unsplash.com/s"}})"))));
}

TEST_F(UnsplashSource, CreditsAndLinksCarryTheReferral) {
  EXPECT_EQ(unsplash::utm(""), "");
  EXPECT_EQ(unsplash::utm("https://unsplash.com/@jo"), "https://unsplash.com/@jo?utm_source=kestrio&utm_medium=referral");
  EXPECT_EQ(unsplash::utm("https://unsplash.com/@jo?a=1"), "https://unsplash.com/@jo?a=1&utm_source=kestrio&utm_medium=referral");

  const std::string long_name(150, 'n');
  const auto c = Unsplash::photo(photo(Json{{"user", {{"name", " " + long_name + " "}}},
                                            {"alt_description", nullptr},
                                            {"description", "  " + std::string(250, 'd') + " "}}));
  EXPECT_EQ(c->page_url, "https://unsplash.com/photos/abc?utm_source=kestrio&utm_medium=referral");
  EXPECT_EQ(c->author, std::string(120, 'n'));
  EXPECT_EQ(c->attribution, "Photo by " + long_name + " on Unsplash");
  EXPECT_EQ(c->title, std::string(200, 'd'));
  const auto anonymous = Unsplash::photo(photo(Json::object()));
  EXPECT_EQ(anonymous->attribution, "Photo by an Unsplash photographer on Unsplash");
  EXPECT_EQ(anonymous->title, "");
}

TEST_F(UnsplashSource, AUsedUpHourIsAQuotaNotAWrongKey) {
  serve("/search/photos", {FakeAnswer::text(403, "Rate Limit Exceeded")});
  try {
    Unsplash().run(Json{{"query", "x"}}, config, {});
    ADD_FAILURE() << "no error";
  } catch (const QuotaExceeded& e) {
    EXPECT_EQ(e.sentence(),
              "Unsplash: this hour's searches are used up (new Unsplash apps get 50 an hour). It works again next hour.");
  }
  EXPECT_EQ(Unsplash().test(config).message,
            "Unsplash: this hour's searches are used up (new Unsplash apps get 50 an hour). It works again next hour.");
  serve("/search/photos", {FakeAnswer::json(401, R"({"errors": ["OAuth error: The access token is invalid"]})")});
  EXPECT_THROW(Unsplash().run(Json{{"query", "x"}}, config, {}), AuthError);
}

TEST_F(UnsplashSource, AUsedPhotoIsReportedOncePerProcess) {
  serve("/photos/abc%2F1/download", R"({"url": "https://images.unsplash.com/photo-1?ixid=M3"})");
  const Json cand = Json{{"asset_id", "abc/1"}, {"url", "https://images.unsplash.com/photo-1"}};
  EXPECT_EQ(Unsplash().resolve(cand, config), cand);
  EXPECT_EQ(Unsplash().resolve(cand, config), cand);
  EXPECT_EQ(sent("/photos/abc%2F1/download").size(), 1u);
  EXPECT_EQ(Unsplash().resolve(Json{{"asset_id", ""}}, config), (Json{{"asset_id", ""}}));

  // A failed report is not sent again, and never fails the caller.
  serve("/photos/zz/download", {FakeAnswer::json(500, "{}")});
  EXPECT_EQ(Unsplash().resolve(Json{{"asset_id", "zz"}}, Json::object()), (Json{{"asset_id", "zz"}})) << "no key";
  EXPECT_EQ(Unsplash().resolve(Json{{"asset_id", "zz"}}, config), (Json{{"asset_id", "zz"}}));
  EXPECT_TRUE(sent("/photos/zz/download").empty());
  // Searching never reports.
  EXPECT_TRUE(sent("/photos/eOLpJytrbsQ/download").empty());
}

}  // namespace
}  // namespace kestrio::providers::stock_footage
