// A chosen candidate's file comes through the network layer's download, from a media host that
// serves byte ranges.
#include <gtest/gtest.h>

#include "engine/providers/stock_footage/fixture.hpp"
#include "providers/stock_footage/pexels.hpp"

namespace kestrio::providers::stock_footage {
namespace {

class FootageDownload : public StockFootageTest {
 protected:
  void SetUp() override {
    StockFootageTest::SetUp();
    for (int i = 0; i < 4000; ++i) clip += static_cast<char>('a' + i % 26);
    fake.on("GET", "/video-files/42/42-hd_1920_1080_25fps.mp4",
            [this](const FakeRequest& r) { return FakeAnswer::file(r, clip, "video/mp4"); });
    serve("/v1/videos/search", Json{{"videos", Json::array({Json{
                                                   {"id", 42},
                                                   {"url", "https://www.pexels.com/video/waves-42/"},
                                                   {"video_files", Json::array({Json{
                                                                       {"link", fake.url() + "/video-files/42/42-hd_1920_1080_25fps.mp4"},
                                                                       {"file_type", "video/mp4"},
                                                                       {"width", 1920},
                                                                       {"height", 1080}}})}}})}}
                                   .dump());
  }
  std::string clip;
};

TEST_F(FootageDownload, TheCandidatesFileWholeAndByRange) {
  const Json got = run("pexels", Json{{"query", "waves"}}, Json{{"api_key", "k"}});
  ASSERT_EQ(got.size(), 1u);
  const std::string url = got[0]["url"];
  EXPECT_EQ(net::download(url, 1 << 20, "pexels"), clip);
  EXPECT_EQ(net::download(url, 1 << 20, "pexels", nullptr, 60, {{"Range", "bytes=1000-"}}), clip.substr(1000));
  EXPECT_EQ(net::download(url, 1 << 20, "pexels", nullptr, 60, {{"Range", "bytes=10-19"}}), clip.substr(10, 10));
  EXPECT_THROW(net::download(url, 100, "pexels"), TooLarge);
  try {
    net::download(url, 1 << 20, "pexels", nullptr, 60, {{"Range", "bytes=5000-"}});
    ADD_FAILURE() << "a range past the end";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.status, 416);
  }
  const auto asked = fake.requests("GET", "/video-files/42/42-hd_1920_1080_25fps.mp4");
  EXPECT_EQ(asked.back().headers.value("Range"), "bytes=5000-");
}

}  // namespace
}  // namespace kestrio::providers::stock_footage
