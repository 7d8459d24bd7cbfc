// The Pixabay source: the key as a query parameter, bounded pages, the chosen rendition and credits.
#include "providers/stock_footage/pixabay.hpp"

#include <gtest/gtest.h>

#include "engine/providers/stock_footage/fixture.hpp"

namespace kestrio::providers::stock_footage {
namespace {

constexpr const char* kKey = "12345678-0123456789abcdef01234567";

class PixabaySource : public StockFootageTest {
 protected:
  void SetUp() override {
    StockFootageTest::SetUp();
    serve("/api/videos/", R"({"total": 0, "totalHits": 0, "hits": []})");
    serve("/api/", R"({"total": 0, "totalHits": 0, "hits": []})");
  }
  Json config(const Json& extra = Json::object()) const {
    Json c = Json{{"api_key", kKey}};
    c.update(extra);
    return c;
  }
};

TEST_F(PixabaySource, SendsTheDocumentedParameters) {
  const std::string q150(150, 'q');
  struct Case {
    Json request, config;
    std::string path, query;
  };
  const std::string k = std::string("key=") + kKey;
  const std::vector<Case> cases = {
      {Json{{"query", "red car"}}, Json::object(), "/api/videos/", k + "&q=red+car&per_page=10&safesearch=true"},
      {Json{{"query", "x"}, {"limit", 1}}, Json{{"safesearch", false}}, "/api/videos/", k + "&q=x&per_page=3&safesearch=false"},
      {Json{{"query", q150}, {"limit", 500}}, Json::object(), "/api/videos/",
       k + "&q=" + std::string(100, 'q') + "&per_page=200&safesearch=true"},
      {Json{{"query", "x"}}, Json{{"media", "image"}}, "/api/", k + "&q=x&per_page=10&safesearch=true&image_type=photo"},
      {Json{{"query", "x"}}, Json{{"media", "all"}}, "/api/", k + "&q=x&per_page=10&safesearch=true"},
  };
  for (const Case& c : cases) {
    Pixabay().run(c.request, config(c.config), {});
    ASSERT_FALSE(sent(c.path).empty());
    EXPECT_EQ(sent(c.path).back().query, c.query);
  }
  const std::size_t before = fake.requests().size();
  Pixabay().run(Json{{"query", "x"}}, config(Json{{"media", "both"}}), {});
  const auto all = fake.requests();
  ASSERT_EQ(all.size(), before + 2);
  EXPECT_EQ(all[before].path, "/api/videos/");
  EXPECT_EQ(all[before + 1].path, "/api/");
  EXPECT_EQ(Pixabay().test(config(Json{{"media", "video"}})).message, "Connected to Pixabay.");
  EXPECT_EQ(sent("/api/").back().query, k + "&q=city&per_page=3&safesearch=true&image_type=photo");
}

TEST_F(PixabaySource, RenditionPreviewAndCredit) {
  const auto hit = [](const Json& videos) {
    return Json{{"id", 9}, {"pageURL", "https://pixabay.com/videos/id-9/"}, {"user", ""}, {"videos", videos}};
  };
  EXPECT_FALSE(Pixabay::video(hit(J(R"({"large": {"url": ""}, "medium": {"url": "https://cdn.pixabay.com/m.mp4"}})"))))
      << "a present large record with no file is the chosen one";
  const auto medium = Pixabay::video(hit(J(R"({"medium": {"url": "https://cdn.pixabay.com/m.mp4", "width": 1280,
      "height": 720}, "tiny": {"thumbnail": ""}, "small": {"thumbnail": "https://cdn.pixabay.com/s.jpg"}})")));
  ASSERT_TRUE(medium);
  EXPECT_EQ(medium->url, "https://cdn.pixabay.com/m.mp4");
  EXPECT_EQ(medium->width, 1280);
  EXPECT_EQ(medium->preview_url, "https://cdn.pixabay.com/s.jpg");
  EXPECT_EQ(medium->attribution, "Video by unknown on Pixabay");
  EXPECT_EQ(medium->author, "");

  const auto photo = Pixabay::image(J(R"({"id": 3, "pageURL": "https://pixabay.com/photos/id-3/", "user": "Rita",
      "webformatURL": "https://pixabay.com/get/w.jpg", "imageWidth": 5472, "imageHeight": 3080, "tags": "bread, ham"})"));
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->asset_id, "i3");
  EXPECT_EQ(photo->url, "https://pixabay.com/get/w.jpg");
  EXPECT_EQ(photo->preview_url, "https://pixabay.com/get/w.jpg");
  EXPECT_EQ(photo->attribution, "Image by Rita on Pixabay");
  EXPECT_EQ(photo->title, "bread, ham");
  EXPECT_FALSE(Pixabay::image(J(R"({"id": 4, "pageURL": "https://pixabay.com/photos/id-4/"})")));
}

TEST_F(PixabaySource, AnInvalidKeyIsRefusedWithTheKeyHidden) {
  // Pixabay answers a wrong key with 400 and a plain sentence.
  serve("/api/videos/", {FakeAnswer::text(400, "[ERROR 400] Invalid or missing API key")});
  try {
    Pixabay().run(Json{{"query", "x"}}, config(), {});
    ADD_FAILURE() << "no error";
  } catch (const AuthError& e) {
    EXPECT_EQ(e.sentence().rfind("Pixabay: the key was rejected (400).", 0), 0u) << e.sentence();
    EXPECT_EQ(e.sentence().find(kKey), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrio::providers::stock_footage
