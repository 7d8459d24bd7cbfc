// The YouTube Creative Commons source: hidden and never downloading, two requests per search, the
// second check of every video's licence, and the duration reader.
#include "providers/stock_footage/youtube_cc.hpp"

#include <gtest/gtest.h>

#include "engine/providers/stock_footage/fixture.hpp"

namespace kestrio::providers::stock_footage {
namespace {

class YouTubeSource : public StockFootageTest {
 protected:
  void SetUp() override {
    StockFootageTest::SetUp();
    serve("/youtube/v3/search", R"({"items": []})");
    serve("/youtube/v3/videos", R"({"items": []})");
  }
  Json config = Json{{"api_key", "AIzaSyA-test-key-000000000000000000000"}};
};

Json entry(const std::string& id, const Json& extra = Json::object()) {
  Json e = Json{{"id", id},
                {"snippet", {{"title", "Race " + id}, {"channelTitle", "Club"}}},
                {"contentDetails", {{"duration", "PT10S"}}},
                {"status", {{"license", "creativeCommon"}, {"privacyStatus", "public"}}}};
  e.update(extra, true);
  return e;
}

TEST_F(YouTubeSource, HiddenAndNeverDownloading) {
  EXPECT_FALSE(YouTubeCC().offered());
  EXPECT_FALSE(get("youtube_cc")->offered());
  for (const Json& slot : providers::catalog()) {
    for (const Json& card : slot["providers"]) EXPECT_NE(card["id"], "youtube_cc");
  }
  try {
    YouTubeCC().resolve(Json{{"asset_id", "dQw4w9WgXcQ"}}, config);
    ADD_FAILURE() << "no refusal";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.sentence(),
              "YouTube videos can't be downloaded by Kestrio (YouTube's API rules). Download it yourself if the "
              "license allows, and add it to a clip folder (Settings \xE2\x80\xBA Storage).");
  }
}

TEST_F(YouTubeSource, SearchesThenChecksEveryVideoAgain) {
  const std::string key = "key=AIzaSyA-test-key-000000000000000000000";
  const std::string tail = "&type=video&videoLicense=creativeCommon&videoEmbeddable=true&safeSearch=strict";
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"query", "race"}}, "part=id&q=race" + tail + "&maxResults=10&" + key},
      {Json{{"query", "race"}, {"limit", 0}}, "part=id&q=race" + tail + "&maxResults=1&" + key},
      {Json{{"query", std::string(250, 'r')}, {"limit", 40}}, "part=id&q=" + std::string(200, 'r') + tail + "&maxResults=25&" + key},
  };
  for (const auto& [request, query] : cases) {
    EXPECT_EQ(YouTubeCC().run(request, config, {}), Json::array());
    EXPECT_EQ(sent("/youtube/v3/search").back().query, query);
  }
  serve("/youtube/v3/search", R"({"items": [{"id": {"videoId": "short"}}, {"id": {"videoId": "has space 1"}}, "x"]})");
  EXPECT_EQ(YouTubeCC().run(Json{{"query", "race"}}, config, {}), Json::array());
  EXPECT_TRUE(sent("/youtube/v3/videos").empty()) << "no usable id: no details request";

  serve("/youtube/v3/search", R"({"items": [{"id": {"videoId": "aaaaaa1"}}, {"id": {"videoId": "bbbbbb2"}},
      {"id": {"videoId": "cccccc3"}}, {"id": {"videoId": "dddddd4"}}, {"id": {"videoId": "eeeeee5"}}]})");
  serve("/youtube/v3/videos",
        Json{{"items", Json::array({entry("aaaaaa1", {{"contentDetails", {{"definition", "sd"}}}}),
                                    entry("bbbbbb2", {{"status", {{"license", "youtube"}}}}),
                                    entry("cccccc3", {{"status", {{"privacyStatus", "unlisted"}}}}),
                                    entry("zzzzzz9"),
                                    entry("eeeeee5", {{"status", {{"privacyStatus", nullptr}}}, {"snippet", {{"channelTitle", ""}}}}),
                                    "not a record"})}}
            .dump());
  const Json got = YouTubeCC().run(Json{{"query", "race"}}, config, {});
  EXPECT_EQ(sent("/youtube/v3/videos").back().query,
            "part=snippet%2Cstatus%2CcontentDetails&id=aaaaaa1%2Cbbbbbb2%2Ccccccc3%2Cdddddd4%2Ceeeeee5&" + key);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["width"], 640);
  EXPECT_EQ(got[0]["duration"], 10.0);
  EXPECT_EQ(got[0]["url"], "https://www.youtube.com/watch?v=aaaaaa1");
  EXPECT_EQ(got[1]["asset_id"], "eeeeee5");
  EXPECT_EQ(got[1]["author"], "");
  EXPECT_EQ(got[1]["attribution"], "\"Race eeeeee5\" by a YouTube creator, https://www.youtube.com/watch?v=eeeeee5 (CC BY 3.0)");
}

TEST_F(YouTubeSource, AUsedUpDayIsAQuota) {
  serve("/youtube/v3/search", {FakeAnswer::text(403, "Daily Limit Exceeded. The quota will be reset at midnight Pacific Time.")});
  const std::string quota =
      "YouTube: today's search quota is used up (about 95 searches a day). It resets at midnight Pacific time.";
  EXPECT_EQ(YouTubeCC().test(config).message, quota);
  EXPECT_THROW(YouTubeCC().run(Json{{"query", "x"}}, config, {}), QuotaExceeded);
  serve("/youtube/v3/search", {FakeAnswer::text(403, "Forbidden")});
  EXPECT_THROW(YouTubeCC().run(Json{{"query", "x"}}, config, {}), AuthError);
}

TEST(YouTubeDuration, ReadsIso8601AsYouTubeWritesIt) {
  const std::vector<std::pair<Json, double>> cases = {
      {"PT1H2M3S", 3723.0}, {"P1DT2M", 86520.0}, {"PT45.5S", 45.5}, {"P", 0.0},    {"PT", 0.0},
      {"P1W", 0.0},         {"pt1m", 0.0},       {" PT1M", 0.0},    {"PT1.5M", 0.0}, {nullptr, 0.0},
      {"", 0.0},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(youtube_cc::iso_seconds(text), seconds) << text.dump();
}

}  // namespace
}  // namespace kestrio::providers::stock_footage
