#include "core/media_tools.hpp"

#include "core/signing.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/minisign.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kestrio::core::media_tools {
namespace {

using Json = nlohmann::ordered_json;
using testing::FakeAnswer;
using testing::FakeHttp;
using testing::Minisign;
using testing::ScopedEnv;

const std::string kSha(64, 'a');
const std::string kShaUpper(64, 'A');

Json list_with(const std::string& key, const Json& entry) {
  Json list = {{"packages", Json::object()}};
  list["packages"][key] = entry;
  return list;
}

Json good_entry() {
  return {{"version", "9.0.2-1"},
          {"parts", Json::array({{{"url", "tools-1.zip"}, {"size", 10}, {"sha256", kShaUpper}},
                                 {{"url", "https://cdn.example.com/t/tools-2.zip"}, {"size", "20"}, {"sha256", kSha}}})}};
}

// The list and its signature served by a fake on 127.0.0.1 and named by PRAMBLE_TOOLS_LIST.
class ToolList : public ::testing::Test {
 protected:
  void SetUp() override { detail::forget_published(); }
  void TearDown() override { detail::forget_published(); }

  std::string list_url() const { return http_.url() + "/tools/latest.json"; }
  void serve(const std::string& list, const std::optional<std::string>& signature) {
    http_.on("GET", "/tools/latest.json", FakeAnswer::json(200, list));
    http_.on("GET", "/tools/latest.json.sig",
             signature ? FakeAnswer::text(200, *signature) : FakeAnswer::text(404, "Not Found"));
  }
  void serve_signed(const std::string& list) { serve(list, keys_.sign(list, "timestamp:1")); }
  std::size_t list_fetches() const { return http_.requests("GET", "/tools/latest.json").size(); }

  FakeHttp http_;
  Minisign keys_;
  ScopedEnv list_{"PRAMBLE_TOOLS_LIST", list_url()};
};

TEST_F(ToolList, SignedListGivesThisComputersBuild) {
  Json list = list_with(platform_key(), good_entry());
  list["packages"]["darwin-arm64"] = {{"version", "other"}, {"parts", good_entry()["parts"]}};
  serve_signed(list.dump());

  const auto p = detail::package(keys_.pubkey(), 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Package{"9.0.2-1", {Part{http_.url() + "/tools/tools-1.zip", 10, kSha},
                                     Part{"https://cdn.example.com/t/tools-2.zip", 20, kSha}}}));
  EXPECT_EQ(p->size(), 30);

  const auto requests = http_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/tools/latest.json");
  EXPECT_EQ(requests[1].path, "/tools/latest.json.sig");
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.value("User-Agent"), "Kestrio/0.1");
    EXPECT_EQ(r.headers.value("Cache-Control"), "no-cache");
  }
}

TEST_F(ToolList, PlatformKeyIsThisComputers) {
  const auto [platform, machine] = platform_machine();
  EXPECT_FALSE(machine.empty());
#if defined(__linux__)
  EXPECT_EQ(platform, "linux");
#endif
  EXPECT_EQ(platform_key(), platform + "-" + machine);
}

TEST_F(ToolList, OneChangedByteIsRefused) {
  const std::string list = list_with(platform_key(), good_entry()).dump();
  const std::string signature = keys_.sign(list, "timestamp:1");
  std::string tampered = list;
  tampered[tampered.find("9.0.2")] = '8';
  EXPECT_THROW(signing::verify(tampered, signature, keys_.pubkey()), signing::BadSignature);

  serve(tampered, signature);
  EXPECT_EQ(detail::published(keys_.pubkey(), 0), std::nullopt);
  // No built-in build for this computer either.
  EXPECT_EQ(detail::package(keys_.pubkey(), 1), std::nullopt);
}

TEST_F(ToolList, UnusableListsCountAsNone) {
  Minisign other;
  const std::string list = list_with(platform_key(), good_entry()).dump();
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> signature;
  };
  const std::vector<Case> cases = {
      {"signature missing", list, std::nullopt},
      {"signature not base64", list, "this is not base64!"},
      {"another key", list, other.sign(list, "t")},
      {"signature of other bytes", list, keys_.sign(list + " ", "t")},
      {"signed array", "[1, 2]", keys_.sign("[1, 2]", "t")},
      {"signed text that isn't JSON", "{nope", keys_.sign("{nope", "t")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::forget_published();
    FakeHttp http;
    http.on("GET", "/latest.json", FakeAnswer::json(200, c.body));
    http.on("GET", "/latest.json.sig", c.signature ? FakeAnswer::text(200, *c.signature) : FakeAnswer::text(404, ""));
    ScopedEnv url("PRAMBLE_TOOLS_LIST", http.url() + "/latest.json");
    EXPECT_EQ(detail::published(keys_.pubkey(), 0), std::nullopt);
  }
  // A list that can't be fetched asks for no signature.
  detail::forget_published();
  http_.on("GET", "/tools/latest.json", FakeAnswer::text(500, "down"));
  EXPECT_EQ(detail::published(keys_.pubkey(), 0), std::nullopt);
  EXPECT_TRUE(http_.requests("GET", "/tools/latest.json.sig").empty());
}

TEST_F(ToolList, VerifiedButEmptyObjectFallsBack) {
  serve_signed("{}");
  EXPECT_EQ(detail::published(keys_.pubkey(), 0), Json::object());
  EXPECT_EQ(detail::package(keys_.pubkey(), 1), std::nullopt);
  // Kept for a minute only, like a failure.
  detail::published(keys_.pubkey(), 61);
  EXPECT_EQ(list_fetches(), 2u);
}

TEST_F(ToolList, KeptTenMinutesAfterSuccessAndOneAfterFailure) {
  serve_signed(list_with(platform_key(), good_entry()).dump());
  detail::published(keys_.pubkey(), 1000);
  detail::published(keys_.pubkey(), 1599);
  EXPECT_EQ(list_fetches(), 1u);
  detail::published(keys_.pubkey(), 1601);
  EXPECT_EQ(list_fetches(), 2u);

  // Another address is fetched at once.
  FakeHttp other;
  other.on("GET", "/latest.json", FakeAnswer::text(404, ""));
  {
    ScopedEnv url("PRAMBLE_TOOLS_LIST", other.url() + "/latest.json");
    detail::published(keys_.pubkey(), 1602);
    detail::published(keys_.pubkey(), 1661);
    EXPECT_EQ(other.requests().size(), 1u);
    detail::published(keys_.pubkey(), 1663);
    EXPECT_EQ(other.requests().size(), 2u);
  }
}

TEST_F(ToolList, OffMeansNoTraffic) {
  ScopedEnv off("PRAMBLE_TOOLS_LIST", "off");
  serve_signed(list_with(platform_key(), good_entry()).dump());
  EXPECT_EQ(detail::published(keys_.pubkey(), 0), std::nullopt);
  EXPECT_EQ(detail::package(keys_.pubkey(), 0), std::nullopt);
  EXPECT_TRUE(http_.requests().empty());
}

TEST_F(ToolList, FetchCutsLongBodies) {
  const std::string big(2 * 1048576 + 17, 'x');
  http_.on("GET", "/big", FakeAnswer::text(200, big));
  EXPECT_EQ(fetch(http_.url() + "/big").size(), 1048576u);
  EXPECT_EQ(fetch(http_.url() + "/big", 100), std::string(100, 'x'));
  EXPECT_THROW(fetch(http_.url() + "/missing"), FetchFailed);
  EXPECT_THROW(fetch("latest.json"), FetchFailed);  // never guessed into a host name

  // A signed list over the limit is cut, and so fails its signature.
  Json list = list_with(platform_key(), good_entry());
  list["padding"] = std::string(1048576, ' ');
  serve_signed(list.dump());
  EXPECT_EQ(detail::published(keys_.pubkey(), 0), std::nullopt);
}

TEST_F(ToolList, FetchFollowsRedirectsOnlyToAllowedAddresses) {
  http_.on("GET", "/moved", FakeAnswer{301, {{"Location", "/tools/latest.json"}}, "", {}, false});
  http_.on("GET", "/tools/latest.json", FakeAnswer::text(200, "the list"));
  EXPECT_EQ(fetch(http_.url() + "/moved"), "the list");

  // Plain HTTP to another computer is refused before it is asked.
  http_.on("GET", "/away", FakeAnswer{302, {{"Location", "http://example.com/latest.json"}}, "", {}, false});
  EXPECT_THROW(fetch(http_.url() + "/away"), FetchFailed);
}

TEST(ToolListEntries, Validation) {
  const std::string base = "https://dl.example.com/tools/latest.json";
  const auto with_part = [](const Json& part) {
    Json e = {{"version", "1"}, {"parts", Json::array({part})}};
    return list_with("k", e);
  };
  const auto part = [](Json url, Json size, Json sha) { return Json{{"url", url}, {"size", size}, {"sha256", sha}}; };
  struct Case {
    const char* name;
    Json listing;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"relative https", with_part(part("a.zip", 1, kSha)), true},
      {"http to localhost", with_part(part("http://localhost:9/a.zip", 1, kSha)), true},
      {"http to 127.0.0.1", with_part(part("http://127.0.0.1/a.zip", 1, kSha)), true},
      {"http elsewhere", with_part(part("http://example.com/a.zip", 1, kSha)), false},
      {"ftp", with_part(part("ftp://example.com/a.zip", 1, kSha)), false},
      {"size zero", with_part(part("a.zip", 0, kSha)), false},
      {"size negative", with_part(part("a.zip", -5, kSha)), false},
      {"size text", with_part(part("a.zip", " 12 ", kSha)), true},
      {"size not whole", with_part(part("a.zip", "1.5", kSha)), false},
      {"digest 63", with_part(part("a.zip", 1, kSha.substr(1))), false},
      {"digest 65", with_part(part("a.zip", 1, kSha + "a")), false},
      {"digest with g", with_part(part("a.zip", 1, "g" + kSha.substr(1))), false},
      {"no parts", list_with("k", {{"version", "1"}, {"parts", Json::array()}}), false},
      {"no version", list_with("k", {{"parts", Json::array({part("a.zip", 1, kSha)})}}), false},
      {"no entry", list_with("other", {{"version", "1"}, {"parts", Json::array({part("a.zip", 1, kSha)})}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(from_list(c.listing, "k", base).has_value(), c.usable);
  }
  const auto p = from_list(with_part(part("../b/a.zip", " 12 ", kShaUpper)), "k", base);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->parts.at(0), (Part{"https://dl.example.com/b/a.zip", 12, kSha}));
  // One bad part refuses the whole build.
  Json two = with_part(part("a.zip", 1, kSha));
  two["packages"]["k"]["parts"].push_back(part("http://example.com/b.zip", 1, kSha));
  EXPECT_FALSE(from_list(two, "k", base));
}

}  // namespace
}  // namespace kestrio::core::media_tools
