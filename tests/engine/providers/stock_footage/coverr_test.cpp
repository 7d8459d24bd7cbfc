// The Coverr source: only Coverr's own real-camera files, the served rendition's size, credits,
// the hourly allowance and the report of a clip a video uses.
#include "providers/stock_footage/coverr.hpp"

#include <gtest/gtest.h>

#include "base/timefmt.hpp"
#include "engine/providers/stock_footage/fixture.hpp"

namespace kestrio::providers::stock_footage {
namespace {

class CoverrSource : public StockFootageTest {
 protected:
  void SetUp() override {
    StockFootageTest::SetUp();
    record_calls(0, 0);
    serve("/videos", R"({"page": 0, "pages": 0, "page_size": 20, "total": 0, "hits": []})");
  }
  void TearDown() override {
    record_calls(0, 0);
    StockFootageTest::TearDown();
  }
  // The gate's record of recent Coverr calls: `n` calls made `ago` seconds back.
  static void record_calls(int n, double ago) {
    net::Gate& gate = net::GATE();
    std::lock_guard hold(gate.lock);
    gate.calls["coverr"] = std::vector<double>(static_cast<std::size_t>(n), base::unix_now() - ago);
  }
  Json hits(const Json& list) { return Json{{"hits", list}}; }
  Json config = Json{{"api_key", "coverr-key-1"}};
};

Json hit(const Json& extra) {
  Json h = J(R"({"id": "c1", "urls": {"mp4": "https://cdn.coverr.co/videos/c1/1080p.mp4"}, "max_width": 3840,
                 "max_height": 2160, "slug": "c1"})");
  h.update(extra);
  return h;
}

TEST_F(CoverrSource, AsksForRealCameraClipsWithTheirFiles) {
  const std::string f = "filter=-is_ai_generated%3Atrue%2Cis_premium%3Afalse";
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"query", "harbour"}}, "query=harbour&" + f + "&urls=true&page_size=10"},
      {Json{{"query", "x"}, {"limit", -3}}, "query=x&" + f + "&urls=true&page_size=1"},
      {Json{{"query", "x"}, {"limit", 500}}, "query=x&" + f + "&urls=true&page_size=50"},
      {Json{{"query", std::string(250, 'q')}}, "query=" + std::string(100, 'q') + "&" + f + "&urls=true&page_size=10"},
  };
  for (const auto& [request, query] : cases) {
    Coverr().run(request, config, {});
    EXPECT_EQ(sent("/videos").back().query, query);
    EXPECT_EQ(sent("/videos").back().headers.value("x-api-key"), "coverr-key-1");
  }
  EXPECT_EQ(Coverr().test(config).message, "Connected to Coverr.");
  EXPECT_EQ(sent("/videos").back().query, "query=city&page_size=1&" + f);
}

TEST_F(CoverrSource, KeepsOnlyUsableHits) {
  serve("/videos", hits(Json::array({
                            hit({{"id", "premium"}, {"is_premium", true}}),
                            hit({{"id", "sponsored"}, {"sponsored", true}}),
                            hit({{"id", "ai"}, {"is_ai_generated", true}}),
                            hit({{"id", 0}}),
                            hit({{"id", "elsewhere"}, {"urls", {{"mp4", "https://cdn.example.com/a/1080p.mp4"}}}}),
                            hit({{"id", "stored"},
                                 {"urls", {{"mp4", "https://cdn.example.com/b.mp4"},
                                           {"mp4_download", "https://storage.coverr.co/videos/b/download.mp4"}}}}),
                            hit({{"id", "bad"}, {"duration", "n/a"}}),
                            hit({{"id", "plain"}, {"duration", "12.5"}}),
                        }))
                        .dump());
  const Json got = Coverr().run(Json{{"query", "x"}}, config, {});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["asset_id"], "stored");
  EXPECT_EQ(got[0]["url"], "https://storage.coverr.co/videos/b/download.mp4");
  EXPECT_EQ(got[0]["width"], 3840) << "no rendition in the address: the clip's own size";
  EXPECT_EQ(got[1]["duration"], 12.5);
  EXPECT_EQ(got[1]["title"], ".");
  EXPECT_EQ(got[1]["author"], "Coverr");
  EXPECT_EQ(got[1]["attribution"], "Video from Coverr");
  EXPECT_EQ(got[1]["page_url"], "https://coverr.co/videos/c1");
  EXPECT_TRUE(sent("/videos/plain/stats/downloads").empty()) << "searching never reports";
}

TEST_F(CoverrSource, SizeAndCreatorRules) {
  struct Size {
    std::string url;
    long long w, h, width, height;
  };
  const std::vector<Size> sizes = {
      {"https://cdn.coverr.co/v/1080p.mp4", 3840, 2160, 1920, 1080},
      {"https://cdn.coverr.co/v/1080p.mp4?t=1", 3840, 2160, 1920, 1080},
      {"https://cdn.coverr.co/v/1080p.mp4x", 3840, 2160, 3840, 2160},
      {"https://cdn.coverr.co/v/720p.mp4", 2160, 3840, 720, 1280},
      {"https://cdn.coverr.co/v/2160p.mp4", 1920, 1080, 1920, 1080},
      {"https://cdn.coverr.co/v/1080p.mp4", 0, 2160, 0, 2160},
  };
  for (const Size& s : sizes) {
    EXPECT_EQ(coverr::size(s.url, s.w, s.h), std::make_pair(s.width, s.height)) << s.url << " " << s.w;
  }
  const std::vector<std::pair<Json, std::string>> creators = {
      {J(R"({"creator": {"name": "", "username": "ann"}})"), "ann"},
      {J(R"({"author": "Jo"})"), "Jo"},
      {J(R"({"creator": 7})"), ""},
      {J(R"({"user": {"name": "  Mo  "}})"), "Mo"},
      {Json{{"creator", std::string(300, 'c')}}, std::string(120, 'c')},
  };
  for (const auto& [h, name] : creators) EXPECT_EQ(coverr::creator(h), name) << h.dump();
  EXPECT_EQ(coverr::ours("https://cdn.coverr.co/x.mp4"), "https://cdn.coverr.co/x.mp4");
  EXPECT_EQ(coverr::ours("https://cdn.coverr.co.evil.example/x.mp4"), "");
  EXPECT_EQ(coverr::ours(nullptr), "");
}

TEST_F(CoverrSource, AUsedUpHourStepsAsideAtOnce) {
  EXPECT_TRUE(coverr::room()) << "no rate in the catalog";
  catalog(Json{{"coverr", {{"rate", {50, 3600}}}}});
  record_calls(50, 10);
  const std::size_t before = fake.requests().size();
  try {
    Coverr().run(Json{{"query", "x"}}, config, {});
    ADD_FAILURE() << "no error";
  } catch (const QuotaExceeded& e) {
    EXPECT_EQ(e.sentence(),
              "Coverr: this hour's searches are used up (the free key allows 50 an hour). Skipped for now; it's "
              "back within the hour.");
  }
  EXPECT_FALSE(Coverr().test(config).ok);
  EXPECT_EQ(Coverr().resolve(Json{{"asset_id", "c1"}}, config), (Json{{"asset_id", "c1"}}));
  EXPECT_EQ(fake.requests().size(), before) << "nothing is sent and nothing waits";
  EXPECT_THROW(Coverr().run(Json{{"query", "x"}}, Json::object(), {}), ProviderError) << "the key is looked at first";

  record_calls(50, 3600);  // exactly one window ago: no longer counted
  EXPECT_TRUE(coverr::room());
  // The clip passed over for lack of room is reported now.
  serve("/videos/c1/stats/downloads", {FakeAnswer::json(200, "{}")});
  Coverr().resolve(Json{{"asset_id", "c1"}}, config);
  Coverr().resolve(Json{{"asset_id", "c1"}}, config);
  const auto reports = sent("/videos/c1/stats/downloads");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].method, "PATCH");
  EXPECT_EQ(reports[0].headers.value("x-api-key"), "coverr-key-1");
}

TEST_F(CoverrSource, AReportNeverFailsTheBuild) {
  serve("/videos/c2/stats/downloads", {FakeAnswer::json(503, "{}")});
  EXPECT_EQ(Coverr().resolve(Json{{"asset_id", "c2"}}, config), (Json{{"asset_id", "c2"}}));
  EXPECT_EQ(sent("/videos/c2/stats/downloads").size(), 1u) << "one attempt";
  Coverr().resolve(Json{{"asset_id", "c2"}}, config);
  EXPECT_EQ(sent("/videos/c2/stats/downloads").size(), 1u) << "not tried again";
  EXPECT_EQ(Coverr().resolve(Json{{"asset_id", "c3"}}, Json::object()), (Json{{"asset_id", "c3"}})) << "no key";
  EXPECT_TRUE(sent("/videos/c3/stats/downloads").empty());
}

}  // namespace
}  // namespace kestrio::providers::stock_footage
