// The Pexels source: request shapes, the rendition choice, credits and titles.
#include "providers/stock_footage/pexels.hpp"

#include <gtest/gtest.h>

#include "engine/providers/stock_footage/fixture.hpp"

namespace kestrio::providers::stock_footage {
namespace {

class PexelsSource : public StockFootageTest {
 protected:
  Json config(const char* media = nullptr) const {
    Json c = Json{{"api_key", " pexels-key-123 "}};
    if (media) c["media"] = media;
    return c;
  }
};

Json video_with(const Json& files) {
  return Json{{"id", 7}, {"url", "https://www.pexels.com/video/waves-7/"}, {"video_files", files}};
}

TEST_F(PexelsSource, AsksWithTheBareKeyAndABoundedPage) {
  serve("/v1/videos/search", R"({"videos": []})");
  serve("/v1/search", R"({"photos": []})");
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"query", "sea at dawn"}}, "query=sea+at+dawn&per_page=10"},
      {Json{{"query", "x"}, {"limit", 0}}, "query=x&per_page=1"},
      {Json{{"query", "x"}, {"limit", -4}}, "query=x&per_page=1"},
      {Json{{"query", "x"}, {"limit", 200}}, "query=x&per_page=80"},
  };
  for (const auto& [request, query] : cases) {
    Pexels().run(request, config(), {});
    EXPECT_EQ(sent("/v1/videos/search").back().query, query);
  }
  EXPECT_EQ(sent("/v1/videos/search").back().headers.value("Authorization"), "pexels-key-123");
  EXPECT_TRUE(sent("/v1/search").empty()) << "videos only by default";

  EXPECT_EQ(Pexels().run(Json{{"query", "x"}}, config("all"), {}), Json::array());
  EXPECT_EQ(fake.requests().size(), 4u) << "an unknown mode asks nothing";
}

TEST_F(PexelsSource, BothListsVideosBeforePhotos) {
  serve("/v1/videos/search", R"({"videos": [{"id": 1, "url": "https://www.pexels.com/video/a-1/",
      "video_files": [{"link": "https://videos.pexels.com/1.mp4", "width": 640, "height": 360}]}]})");
  serve("/v1/search", R"({"photos": [{"id": 1, "url": "https://www.pexels.com/photo/b-1/", "width": 4000, "height": 3000,
      "photographer": "", "alt": "", "src": {"original": "https://images.pexels.com/photos/1/o.jpeg",
      "small": "https://images.pexels.com/photos/1/s.jpeg"}}]})");
  const Json got = Pexels().run(Json{{"query", "x"}, {"limit", 3}}, config("both"), {});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["asset_id"], "v1");
  EXPECT_EQ(got[0]["title"], "a");
  EXPECT_EQ(got[1], J(R"({"source": "pexels", "asset_id": "i1", "kind": "image",
      "url": "https://images.pexels.com/photos/1/o.jpeg", "page_url": "https://www.pexels.com/photo/b-1/",
      "license": "pexels", "author": "", "attribution": "Photo by a Pexels photographer on Pexels",
      "width": 4000, "height": 3000, "duration": 0.0, "preview_url": "https://images.pexels.com/photos/1/s.jpeg",
      "title": "b", "clip_start": null, "clip_end": null, "local_path": "", "score": null, "shot": null})"));
  EXPECT_EQ(sent("/v1/search").back().query, "query=x&per_page=3");
}

TEST_F(PexelsSource, ChoosesTheLargestRenditionUpTo1080Lines) {
  const auto file = [](const std::string& name, Json w, Json h, Json type = "video/mp4") {
    Json f = Json{{"link", "https://videos.pexels.com/" + name}, {"width", w}, {"height", h}};
    if (!type.is_null()) f["file_type"] = type;
    return f;
  };
  struct Case {
    const char* name;
    Json files;
    std::string chosen;  // "" for no candidate
  };
  const std::vector<Case> cases = {
      {"1080p wins over 4K and 720p", {file("uhd", 3840, 2160), file("hd", 1920, 1080), file("sd", 1280, 720)}, "hd"},
      {"nothing fits: the smallest", {file("uhd", 3840, 2160), file("qhd", 2560, 1440)}, "qhd"},
      {"portrait 1080 fits", {file("p720", 720, 1280), file("p1080", 1080, 1920)}, "p1080"},
      {"equal areas: the first", {file("a", 1920, 1080), file("b", 1080, 1920)}, "a"},
      {"no type counts as mp4", Json::array({file("untyped", 1280, 720, nullptr)}), "untyped"},
      {"webm is never taken", Json::array({file("webm", 1920, 1080, "video/webm")}), ""},
      {"no size: area 0 when none fits", {file("big", 4096, 2160), file("nosize", nullptr, nullptr)}, "nosize"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Pexels::video(video_with(c.files));
    if (c.chosen.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->url, "https://videos.pexels.com/" + c.chosen);
    }
  }
  EXPECT_THROW(Pexels::video(video_with(Json::array({file("bad", "wide", 1080)}))), base::ValueError) << "a size that is no number";
}

TEST_F(PexelsSource, CreditsPreviewsAndFallbacks) {
  Json v = video_with(Json::array({Json{{"link", "https://videos.pexels.com/a.mp4"}, {"width", 1280}, {"height", 720}}}));
  v["user"] = Json{{"name", ""}};
  v["video_pictures"] = J(R"([{"picture": "https://images.pexels.com/p0.jpg"}])");
  const auto c = Pexels::video(v);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->attribution, "Video by a Pexels creator on Pexels");
  EXPECT_EQ(c->author, "");
  EXPECT_EQ(c->preview_url, "https://images.pexels.com/p0.jpg");

  Json p = J(R"({"id": 5, "url": "https://www.pexels.com/photo/red-car-5/", "width": 10, "height": 20,
                 "photographer": "Jo", "src": {"large": "https://images.pexels.com/l.jpg"}})");
  EXPECT_EQ(Pexels::photo(p)->url, "https://images.pexels.com/l.jpg");
  EXPECT_EQ(Pexels::photo(p)->width, 10) << "the photo's own size, not the file's";
  p["src"] = Json::object();
  EXPECT_FALSE(Pexels::photo(p));

  // A video without a page address is refused by the candidate checks; the others stay.
  serve("/v1/videos/search", R"({"videos": [{"id": 1, "video_files": [{"link": "https://videos.pexels.com/1.mp4"}]},
      {"id": 2, "url": "https://www.pexels.com/video/b-2/", "video_files": [{"link": "https://videos.pexels.com/2.mp4"}]}]})");
  const Json got = Pexels().run(Json{{"query", "x"}}, config(), {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["asset_id"], "v2");
}

TEST(PexelsTitle, ReadsThePageAddressWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://www.pexels.com/video/aerial-view-of-a-city-1234567/", "aerial view of a city"},
      {"https://www.pexels.com/photo/1234567/", ""},
      {"", ""},
      {"https://www.pexels.com/video/new-york-2024", "new york"},
      {"https://www.pexels.com/video/sunset-at-sea-v2/", "sunset at sea v2"},
      {"https://www.pexels.com/video/Big-Wave-9//", "Big Wave"},
  };
  for (const auto& [page, title] : cases) EXPECT_EQ(pexels::title(page), title) << page;
}

}  // namespace
}  // namespace kestrio::providers::stock_footage
