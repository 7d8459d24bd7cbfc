// POST /footage/search over the real Pexels and Pixabay sources, each against a fake of its
// service over HTTPS: the candidates of the enabled sources in the stack's order, and a failing
// source noted in the log while the other still answers.
#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "core/catalog.hpp"
#include "core/diag.hpp"
#include "core/keystore.hpp"
#include "core/pagescan.hpp"
#include "core/stack.hpp"
#include "providers/net/net.hpp"
#include "server/handlers.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace kestrio::server {
namespace {

using testing::FakeAnswer;

const char* kPexels = R"({"page": 1, "per_page": 8, "total_results": 1, "videos": [
  {"id": 1001, "duration": 7, "url": "https://www.pexels.com/video/quiet-harbour-1001/",
   "image": "https://images.pexels.com/videos/1001/a.jpg", "user": {"name": "Kelly"},
   "video_files": [{"file_type": "video/mp4", "width": 1920, "height": 1080,
                    "link": "https://videos.pexels.com/video-files/1001/1001-hd_1920_1080_25fps.mp4"}]}]})";

const char* kPixabay = R"({"total": 1, "totalHits": 1, "hits": [
  {"id": 2002, "pageURL": "https://pixabay.com/videos/id-2002/", "tags": "harbour", "duration": 9, "user": "Rita",
   "videos": {"large": {"url": "https://cdn.pixabay.com/video/2002_large.mp4", "width": 1920, "height": 1080,
                        "thumbnail": "https://cdn.pixabay.com/video/2002_large.jpg"}}}]})";

class FootageRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    core::keystore::use_memory_backend();
    const std::string u = fake_.url();
    base::write_atomic(shipped_, base::json_text(Json{
                                     {"schema", 1},
                                     {"providers",
                                      {{"pexels", {{"endpoints", {{"base", u}}}}},
                                       {"pixabay", {{"endpoints", {{"videos", u + "/api/videos/"}, {"images", u + "/api/"}}}}}}}}));
    core::catalog::load(true);
    core::pagescan::detail::GuardHooks h;
    h.resolve = [](const std::string&) { return std::vector<std::string>{"93.184.216.34"}; };
    h.lookup_blocked = [](const std::string& ip) { return core::pagescan::blocked_ip(ip); };
    h.peer_blocked = h.lookup_blocked;
    core::pagescan::detail::set_guard_hooks(h);
    providers::net::set_sleeper([](double, const base::CancelToken*) {});
    core::keystore::put("pexels", "api_key", "pexels-key-1");
    core::keystore::put("pixabay", "api_key", "12345678-0123456789abcdef01234567");
    core::stack::update([](Json& d) {
      Json& p = d["profiles"][d.value("active", "Default")];
      p["stock_footage"] = Json::array({Json{{"id", "pexels"}, {"enabled", true}, {"config", Json::object()}},
                                        Json{{"id", "pixabay"}, {"enabled", true}, {"config", Json::object()}}});
    });
    fake_.on("GET", "/v1/videos/search", [this](const testing::FakeRequest&) {
      return pexels_refuses_ ? FakeAnswer::json(401, R"({"error": "Unauthorized"})") : FakeAnswer::json(200, kPexels);
    });
    fake_.on("GET", "/api/videos/", FakeAnswer::json(200, kPixabay));
  }
  void TearDown() override {
    core::pagescan::detail::set_guard_hooks({});
    providers::net::set_sleeper(nullptr);
    core::catalog::load(true);
  }
  static std::vector<std::string> ids(const Json& got) {
    std::vector<std::string> out;
    for (const Json& c : got["candidates"]) out.push_back(c["source"].get<std::string>() + ":" + c["asset_id"].get<std::string>());
    return out;
  }

  bool pexels_refuses_ = false;
  testing::TrustTestCa trust_;
  testing::FakeHttp fake_{testing::FakeHttp::Scheme::https};
  testing::TempDir dir_;
  testing::ScopedEnv data_{"PRAMBLE_DATA", (dir_ / "data").string()};
  std::filesystem::path shipped_ = dir_ / "catalog.json";
  testing::ScopedEnv shipped_env_{"PRAMBLE_CATALOG_FILE", shipped_.string()};
};

TEST_F(FootageRoute, MergesTheEnabledSourcesInTheStacksOrder) {
  const Json got = h_footage(Json{{"queries", {"harbour"}}, {"want", 20}}, {});
  EXPECT_EQ(ids(got), (std::vector<std::string>{"pexels:v1001", "pixabay:v2002"}));
  EXPECT_EQ(got["errors"], Json::array());
  EXPECT_EQ(got["candidates"][0]["attribution"], "Video by Kelly on Pexels");
  EXPECT_EQ(got["candidates"][1]["license"], "pixabay");
  EXPECT_EQ(fake_.requests("GET", "/v1/videos/search").at(0).headers.value("Authorization"), "pexels-key-1");

  core::stack::update([](Json& d) {
    Json& list = d["profiles"][d.value("active", "Default")]["stock_footage"];
    std::swap(list[0], list[1]);
  });
  EXPECT_EQ(ids(h_footage(Json{{"queries", {"harbour"}}, {"want", 20}}, {})),
            (std::vector<std::string>{"pixabay:v2002", "pexels:v1001"}));
}

TEST_F(FootageRoute, AFailingSourceIsLoggedAndTheOtherStillAnswers) {
  pexels_refuses_ = true;
  const Json got = h_footage(Json{{"queries", {"harbour", "boats"}}, {"want", 20}}, {});
  EXPECT_EQ(ids(got), (std::vector<std::string>{"pixabay:v2002"}));
  ASSERT_EQ(got["errors"].size(), 1u);
  EXPECT_EQ(got["errors"][0]["source"], "pexels");
  const std::string message = got["errors"][0]["message"];
  EXPECT_EQ(message.rfind("Pexels: the key was rejected (401). Check it in Settings.", 0), 0u) << message;

  std::vector<Json> logged;
  for (const Json& e : core::diag::recent(50)) {
    if (e.value("where", "") == "footage search") logged.push_back(e);
  }
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "warning");
  EXPECT_NE(logged[0]["message"].get<std::string>().find(message), std::string::npos);
  EXPECT_EQ(logged[0]["message"].get<std::string>().find("pexels-key-1"), std::string::npos);
  EXPECT_EQ(logged[0]["message"].get<std::string>().find("Pexels: Pexels:"), std::string::npos) << "named once";
}

}  // namespace
}  // namespace kestrio::server
