#include "durvex/match_cache.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/atomic_file.hpp"
#include "base/hashing.hpp"
#include "core/catalog.hpp"
#include "core/pagescan.hpp"
#include "durvex/match_settings.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace kestrio::durvex::matcher {
namespace {

namespace fs = std::filesystem;
namespace net = providers::net;

struct Clock {
  double t = 1700000000.0;
  SearchCache::Clock fn() {
    return [this] { return t; };
  }
};

Json files_of(const fs::path& folder) {
  Json all = Json::object();
  if (!fs::exists(folder)) return all;
  for (const auto& f : fs::directory_iterator(folder)) {
    const Json shard = base::json_parse(*base::read_file(f.path()));
    for (const auto& [k, v] : shard.items()) all[k] = v;
  }
  return all;
}

TEST(SearchCache, KeysAgesAndEmptyAnswers) {
  testing::TempDir dir;
  Clock clock;
  SearchCache cache(dir / "searches", clock.fn());
  EXPECT_FALSE(cache.get("pexels", "rocket launch"));
  cache.put("pexels", "Rocket Launch", {Json{{"asset_id", "1"}}});
  cache.put("pixabay", "rocket launch", {});
  EXPECT_EQ(cache.get("pexels", "rocket launch")->size(), 1u);
  EXPECT_EQ(SearchCache::key("Pexels", "Rocket LAUNCH"), "Pexels|rocket launch");
  ASSERT_TRUE(cache.get("pixabay", "ROCKET launch"));
  EXPECT_TRUE(cache.get("pixabay", "rocket launch")->empty());

  clock.t += CACHE_TTL - 1;
  EXPECT_TRUE(cache.get("pexels", "rocket launch"));
  clock.t += 1;
  EXPECT_FALSE(cache.get("pexels", "rocket launch"));
  // Expired entries stay on disk until the next store, which removes them from every shard.
  EXPECT_EQ(files_of(dir / "searches").size(), 2u);
  cache.put("nasa", "moon", {Json{{"asset_id", "m"}}});
  const Json on_disk = files_of(dir / "searches");
  EXPECT_EQ(on_disk.size(), 1u);
  EXPECT_TRUE(on_disk.contains("nasa|moon"));
  EXPECT_EQ(on_disk["nasa|moon"]["at"], clock.t);
}

TEST(SearchCache, ReopensWhatWasStoredAndSurvivesDamage) {
  testing::TempDir dir;
  Clock clock;
  {
    SearchCache cache(dir / "searches", clock.fn());
    for (int i = 0; i < 40; ++i) cache.put("pexels", "query " + std::to_string(i), {Json{{"n", i}}});
  }
  // Stores are spread over shard files; none holds everything.
  std::size_t files = 0;
  for (const auto& f : fs::directory_iterator(dir / "searches")) {
    (void)f;
    ++files;
  }
  EXPECT_GT(files, 1u);
  // A damaged shard (and a stray file) costs only its own entries.
  const fs::path damaged = dir / "searches" / (base::sha1_hex("pexels|query 0").substr(0, 2) + ".json");
  base::write_atomic(damaged, "{not json");
  base::write_atomic(dir / "searches" / "notes.txt", "x");
  SearchCache again(dir / "searches", clock.fn());
  EXPECT_FALSE(again.get("pexels", "query 0"));
  int kept = 0;
  for (int i = 1; i < 40; ++i) kept += again.get("pexels", "query " + std::to_string(i)) ? 1 : 0;
  EXPECT_GE(kept, 30);
  again.put("pexels", "query 0", {});
  EXPECT_TRUE(SearchCache(dir / "searches", clock.fn()).get("pexels", "query 0"));
}

TEST(SearchCache, OneSharedCachePerFolderTakesConcurrentStores) {
  testing::TempDir dir;
  auto a = SearchCache::open(dir / "searches");
  auto b = SearchCache::open(dir / "searches/.");
  EXPECT_EQ(a.get(), b.get());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) (t % 2 ? a : b)->put("src" + std::to_string(t), std::to_string(i), {Json(i)});
    });
  }
  for (auto& th : threads) th.join();
  SearchCache reread(dir / "searches");
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 25; ++i) EXPECT_TRUE(reread.get("src" + std::to_string(t), std::to_string(i))) << t << " " << i;
  }
}

TEST(WriteOnce, ConcurrentWritersLeaveOneWholeFile) {
  testing::TempDir dir;
  const fs::path target = dir / "x.jpg";
  const std::string one(200000, 'a');
  const std::string two(300000, 'b');
  std::thread t1([&] { write_once(target, one); });
  std::thread t2([&] { write_once(target, two); });
  t1.join();
  t2.join();
  const std::string got = *base::read_file(target);
  EXPECT_TRUE(got == one || got == two);
  std::size_t files = 0;
  for (const auto& f : fs::directory_iterator(dir.path())) {
    (void)f;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// Pacing and downloads against a fake service with a catalog of its own.
class MatchGate : public ::testing::Test {
 protected:
  void SetUp() override {
    core::pagescan::detail::GuardHooks h;
    h.lookup_blocked = [](const std::string& ip) { return ip != "127.0.0.1" && core::pagescan::blocked_ip(ip); };
    h.peer_blocked = h.lookup_blocked;
    core::pagescan::detail::set_guard_hooks(h);
    const Json providers = {{"paced_once", {{"rate", {2, 3600}}}}, {"paced_full", {{"rate", {1, 3600}}}}};
    base::write_atomic(shipped, base::json_text(Json{{"schema", 1}, {"providers", providers}}));
    core::catalog::load(true);
    std::lock_guard hold(net::GATE().lock);
    for (const char* p : {"paced_once", "paced_full", "not_in_catalog"}) net::GATE().calls.erase(p);
  }
  void TearDown() override {
    core::pagescan::detail::set_guard_hooks({});
    shipped_env.reset();
    core::catalog::load(true);
  }
  std::size_t counted(const std::string& provider) {
    std::lock_guard hold(net::GATE().lock);
    return net::GATE().calls[provider].size();
  }

  testing::TrustTestCa trust;
  testing::FakeHttp fake{testing::FakeHttp::Scheme::https};
  testing::TempDir dir;
  fs::path shipped = dir / "catalog.json";
  std::optional<testing::ScopedEnv> shipped_env{std::in_place, "PRAMBLE_CATALOG_FILE", shipped.string()};
};

TEST_F(MatchGate, ASearchCountsOnceAgainstItsProvidersQuota) {
  fake.on("GET", "/search", testing::FakeAnswer::json(200, "{}"));
  net::RequestOptions o;
  o.provider = "paced_once";
  {
    auto paced = RateLimiter().wait("paced_once");
    EXPECT_EQ(counted("paced_once"), 1u);
    net::get_json(fake.url() + "/search", o);
  }
  EXPECT_EQ(counted("paced_once"), 1u);
  // Outside a paced search every request counts.
  net::get_json(fake.url() + "/search", o);
  EXPECT_EQ(counted("paced_once"), 2u);
}

TEST_F(MatchGate, ASourceWhoseQuotaIsUsedUpStepsAsideAtOnce) {
  { auto first = RateLimiter().wait("paced_full"); }
  EXPECT_THROW({ auto second = RateLimiter().wait("paced_full"); }, net::QuotaExceeded);
  // A provider without a rate never waits and counts nothing.
  for (int i = 0; i < 5; ++i) auto scope = RateLimiter().wait("not_in_catalog");
  EXPECT_EQ(counted("not_in_catalog"), 0u);
}

TEST_F(MatchGate, DownloadsGoThroughTheAddressGuard) {
  fake.on("GET", "/preview.jpg", testing::FakeAnswer::text(200, "JPEGDATA"));
  EXPECT_EQ(GATE.get(fake.url() + "/preview.jpg", 1000), "JPEGDATA");
  EXPECT_THROW(GATE.get(fake.url() + "/preview.jpg", 4), net::TooLarge);
  EXPECT_THROW(GATE.get("https://192.168.1.9/x.jpg", 1000), net::BadRequest);
  EXPECT_THROW(GATE.get("file:///etc/passwd", 1000), net::BadRequest);
}

}  // namespace
}  // namespace kestrio::durvex::matcher
