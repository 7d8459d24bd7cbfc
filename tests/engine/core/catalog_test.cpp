#include "core/catalog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "base/timefmt.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::core::catalog {
namespace {

Json J(const char* text) { return Json::parse(text); }

const char* SHIPPED = R"({
  "schema": 1, "version": "2026.1", "extra": true,
  "providers": {
    "acme": {"hosts": ["api.acme.com"], "endpoints": {"base": "https://api.acme.com/v1"},
             "models": ["m1", "m2"], "settings": {"a": 1, "b": 2}, "rate": [3, 60],
             "status": {"message": "slow today"},
             "aliases": {"old": "mid", "mid": "new", "x": "y", "y": "x"},
             "price": {"m1": {"in": 1.25, "out": 10, "note": "t", "neg": -1, "flag": true}, "bad": 5}},
    "bare": {}
  }})";

TEST(CatalogHost, ReadsTheHostOfAnAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://API.Acme.com:8443/x", "api.acme.com"},
      {"https://user:pw@eu.api.acme.com/x", "eu.api.acme.com"},
      {"https://[::1]:80/", "::1"},
      {"https://[nothost]/", ""},
      {"https://[::1/", ""},
      {"mailto:x@y", ""},
      {"https:///path", ""},
      {"https://evil.com\xEF\xBC\x8F" "api.acme.com/", ""},  // a fullwidth solidus folds to "/"
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(host(url), want) << url;
  EXPECT_TRUE(host_ok("eu.api.acme.com", J(R"(["other.com", "api.acme.com"])")));
  EXPECT_FALSE(host_ok("evilapi.acme.com", J(R"(["api.acme.com"])")));
  EXPECT_FALSE(host_ok("api.acme.com", J("[]")));
  EXPECT_FALSE(host_ok("", J(R"(["api.acme.com"])")));
}

TEST(CatalogMerge, RefusesWholeCopiesOfTheWrongShape) {
  const Json base = J(SHIPPED);
  for (const char* remote : {"null", "{}", "[1]", R"({"schema": 2, "providers": {}})",
                             R"({"schema": 1, "providers": []})", R"({"schema": "1", "providers": {}})"}) {
    EXPECT_EQ(merge(base, J(remote)), base) << remote;
  }
}

TEST(CatalogMerge, KeepsShippedHostsAndTakesOnlyHttpsEndpointsOnListedHosts) {
  const Json base = J(SHIPPED);
  const Json before = base;
  const Json remote = J(R"({"schema": 1, "version": "2026.2", "junk": 1, "providers": {
    "acme": {"hosts": ["evil.com"], "unknown_key": 1,
             "endpoints": {"base": "https://eu.api.acme.com:444/v2", "evil": "https://evil.com/",
                           "plain": "http://api.acme.com/", "caps": "HTTPS://api.acme.com/",
                           "suffix": "https://xapi.acme.com/", "dot": "https://api.acme.com./"},
             "models": ["m3"], "settings": {"a": null}, "rate": [0, 60], "status": {}},
    "newcomer": {"endpoints": {"base": "https://api.acme.com/"}, "models": ["z"], "rate": [1, 0.5]},
    "textual": "no"}})");
  const Json out = merge(base, remote);
  EXPECT_EQ(base, before);  // inputs are not changed
  const Json& acme = out["providers"]["acme"];
  EXPECT_EQ(acme["hosts"], J(R"(["api.acme.com"])"));
  EXPECT_EQ(acme["endpoints"], J(R"({"base": "https://eu.api.acme.com:444/v2"})"));
  EXPECT_FALSE(acme.contains("unknown_key"));
  EXPECT_EQ(acme["models"], J(R"(["m3"])"));
  EXPECT_EQ(acme["settings"], J(R"({"a": null, "b": 2})"));
  EXPECT_EQ(acme["rate"], J("[3, 60]"));  // a zero call count is dropped
  EXPECT_EQ(acme["status"], J("{}"));
  EXPECT_EQ(out["providers"]["newcomer"], J(R"({"endpoints": {}, "models": ["z"], "rate": [1, 0.5]})"));
  EXPECT_FALSE(out["providers"].contains("textual"));
  EXPECT_EQ(out["version"], "2026.2");
  EXPECT_FALSE(out.contains("junk"));
  EXPECT_TRUE(out["extra"]);
}

TEST(CatalogMerge, DropsMistypedValuesKeyByKey) {
  const Json out = merge(J(SHIPPED), J(R"({"schema": 1, "version": 0, "providers": {"acme": {
    "models": ["ok", 3], "aliases": {"a": 1}, "rate": [5], "default_model": 7, "status": null}}})"));
  const Json& acme = out["providers"]["acme"];
  EXPECT_EQ(acme["models"], J(R"(["m1", "m2"])"));
  EXPECT_EQ(acme["aliases"]["old"], "mid");
  EXPECT_EQ(acme["rate"], J("[3, 60]"));
  EXPECT_FALSE(acme.contains("default_model"));
  EXPECT_EQ(acme["status"]["message"], "slow today");
  EXPECT_EQ(out["version"], "2026.1");
}

TEST(ShippedCatalog, EveryHttpsEndpointLiesOnItsProvidersHosts) {
  const Json shipped = Json::parse(testing::read_file(std::filesystem::path(KESTRIO_SOURCE_DIR) / "data" / "catalog.json"));
  EXPECT_EQ(shipped["schema"], SCHEMA);
  ASSERT_TRUE(shipped["providers"].is_object());
  for (auto it = shipped["providers"].begin(); it != shipped["providers"].end(); ++it) {
    const Json& entry = it.value();
    const Json endpoints = entry.value("endpoints", Json::object());
    for (auto e = endpoints.begin(); e != endpoints.end(); ++e) {
      const std::string address = e.value();
      if (address.rfind("https://", 0) != 0) continue;  // a local service's own address
      EXPECT_TRUE(host_ok(host(address), entry["hosts"])) << it.key() << " " << address;
    }
  }
  // A downloaded copy equal to the shipped one changes nothing.
  EXPECT_EQ(merge(shipped, shipped), shipped);
}

class CatalogFiles : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv data{"PRAMBLE_DATA", (dir.path() / "data").string()};
  testing::ScopedEnv shipped{"PRAMBLE_CATALOG_FILE", dir.write("shipped.json", SHIPPED).string()};
  testing::ScopedEnv feed{"PRAMBLE_CATALOG_URL", std::nullopt};
  std::vector<std::string> asked;

  void SetUp() override {
    set_feed_reader([this](const std::string& url, double, std::uint64_t max_bytes) {
      asked.push_back(url);
      EXPECT_EQ(max_bytes, FEED_BYTES);
      if (url.find("broken") != std::string::npos) throw base::RuntimeError("the feed is down.");
      if (url.find("wrong") != std::string::npos) return J(R"({"schema": 2, "providers": {}})");
      return J(R"({"schema": 1, "version": "remote-7", "providers": {"acme": {"models": ["r1"]}}})");
    });
    load(true);
  }
  void TearDown() override {
    set_feed_reader({});
    std::filesystem::remove_all(dir.path() / "data");
  }
  Json cache() { return Json::parse(testing::read_file(cache_file())); }
};

TEST(CatalogRate, CountsPastAnyRealLimitAreClampedNotCast) {
  testing::TempDir dir;
  {
    testing::ScopedEnv data{"PRAMBLE_DATA", (dir.path() / "data").string()};
    testing::ScopedEnv shipped{"PRAMBLE_CATALOG_FILE", dir.write("shipped.json", R"({"schema": 1, "providers": {
        "huge": {"rate": [1e20, 60]}, "below": {"rate": [-1e20, 60]}, "plain": {"rate": [2.9, 1.5]}}})").string()};
    load(true);
    EXPECT_EQ(rate("huge"), std::make_pair(1000000000LL, 60.0));
    EXPECT_EQ(rate("below"), std::make_pair(0LL, 60.0));
    EXPECT_EQ(rate("plain"), std::make_pair(2LL, 1.5));
  }
  load(true);  // later tests see the catalog they would have seen without this one
}

TEST_F(CatalogFiles, LookupsAnswerFromTheCatalogInEffect) {
  EXPECT_EQ(models("acme"), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(default_model("acme", "fb"), "m1");
  EXPECT_EQ(default_model("nope", "fb"), "fb");
  EXPECT_EQ(resolve_model("acme", "old"), "new");
  EXPECT_EQ(resolve_model("acme", "x"), "x");  // a loop stops at the first repeat
  EXPECT_EQ(resolve_model("acme", "unknown"), "unknown");
  EXPECT_EQ(resolve_model("nope", ""), "");
  EXPECT_EQ(rate("acme"), std::make_pair(3LL, 60.0));
  EXPECT_EQ(rate("bare"), std::nullopt);
  EXPECT_EQ(endpoint("acme", "base", "d"), "https://api.acme.com/v1");
  EXPECT_EQ(endpoint("acme", "nope", "d"), "d");
  EXPECT_EQ(setting("acme", "a"), 1);
  EXPECT_EQ(setting("acme", "zz", "dflt"), "dflt");
  EXPECT_EQ(price("acme", "m1"), J(R"({"in": 1.25, "out": 10.0})"));
  EXPECT_EQ(price("acme", "bad"), J("{}"));
  EXPECT_EQ((*status("acme"))["message"], "slow today");
  EXPECT_EQ(status("bare"), std::nullopt);
  EXPECT_EQ(*provider("nope"), J("{}"));
  EXPECT_EQ(info(), J(R"({"version": "2026.1", "remote_version": ""})"));

  // Lookups hand out the entry inside the shared snapshot, never a copy; a held entry outlives a
  // reload of the catalog.
  const Entry held = provider("acme");
  EXPECT_EQ(held.get(), provider("acme").get());
  EXPECT_EQ(held.get(), &load()->at("providers").at("acme"));
  load(true);
  EXPECT_NE(held.get(), provider("acme").get());
  EXPECT_EQ(*held, *provider("acme"));
}

TEST_F(CatalogFiles, RefreshAsksAFeedAtMostOnceADayAndKeepsTheLastGoodCopy) {
  const Snapshot before = load();
  Json r = refresh("https://feed.example/ok");
  EXPECT_EQ(r, J(R"({"ok": true, "version": "remote-7", "fresh": true})"));
  EXPECT_EQ(models("acme"), std::vector<std::string>{"r1"});
  EXPECT_EQ((*before)["providers"]["acme"]["models"][0], "m1");  // an old snapshot stays valid
  EXPECT_EQ(info()["remote_version"], "remote-7");

  r = refresh("https://feed.example/ok");
  EXPECT_EQ(r, J(R"({"ok": true, "version": "remote-7", "fresh": false})"));
  EXPECT_EQ(asked.size(), 1u);

  // Another address is asked at once; a wrong document fails and keeps the good copy.
  r = refresh("https://feed.example/wrong");
  EXPECT_EQ(r, J(R"({"ok": false, "error": "unexpected catalog format", "version": "remote-7"})"));
  Json c = cache();
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"fetched", "url", "catalog", "error"}));
  EXPECT_EQ(c["url"], "https://feed.example/wrong");
  EXPECT_EQ(models("acme"), std::vector<std::string>{"r1"});

  // A day-old attempt is asked again.
  c["fetched"] = base::unix_now() - REFRESH_EVERY;
  testing::TempDir scratch;
  std::filesystem::copy_file(scratch.write("c.json", c.dump()), cache_file(), std::filesystem::copy_options::overwrite_existing);
  r = refresh("https://feed.example/broken");
  EXPECT_FALSE(r["ok"]);
  EXPECT_EQ(r["error"], "the feed is down.");
  EXPECT_EQ(asked.size(), 3u);
}

TEST_F(CatalogFiles, FirstFailureOnAFreshInstallWritesOnlyTheAttempt) {
  testing::ScopedEnv env("PRAMBLE_CATALOG_URL", "https://feed.example/broken");
  EXPECT_FALSE(refresh()["ok"]);
  Json c = cache();
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c["url"], "https://feed.example/broken");
  EXPECT_FALSE(c.contains("catalog"));
  // An unreadable cache file is ignored by load and replaced by the next refresh.
  testing::TempDir scratch;
  std::filesystem::copy_file(scratch.write("c.json", "{not json"), cache_file(), std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(load(true)->at("providers").at("acme").at("models")[0], "m1");
  EXPECT_TRUE(refresh("https://feed.example/ok")["fresh"]);
}

}  // namespace
}  // namespace kestrio::core::catalog
