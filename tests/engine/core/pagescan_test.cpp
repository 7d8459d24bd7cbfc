#include "core/pagescan.hpp"

#include <gtest/gtest.h>

#include "base/http_client.hpp"
#include "support/fake_http.hpp"
#include "support/test_ca.hpp"
#include "support/refusal.hpp"

namespace kestrio::core::pagescan {
namespace {

using testing::FakeAnswer;
using testing::FakeHttp;
const std::string NOTE(REFUSED_NOTE);

TEST(BlockedIp, RefusesEveryAddressThatIsNotPublic) {
  for (const char* ip : {"127.0.0.1", "10.0.0.1", "172.16.5.4", "192.168.1.1", "100.64.0.1", "169.254.169.254", "0.0.0.0",
                         "224.0.0.1", "240.0.0.1", "255.255.255.255", "198.18.0.1", "::1", "::", "fe80::1%en0", "ff02::1",
                         "2001:db8::1", "fc00::1", "::ffff:192.168.1.1", "::ffff:127.0.0.1", "not an ip", "2130706433",
                         "0x7f000001", "127.000.000.001", ""}) {
    EXPECT_TRUE(blocked_ip(ip)) << ip;
  }
  for (const char* ip : {"8.8.8.8", "192.0.0.9", "192.0.0.10", "::ffff:8.8.8.8", "2606:4700:4700::1111", "2001:4:112::1"}) {
    EXPECT_FALSE(blocked_ip(ip)) << ip;
  }
}

std::string refusal(const std::string& url) {
  return kestrio::testing::refusal<Refused>([&] { check_url(url); }, "");
}

TEST(CheckUrl, RefusesWhatIsNotAPublicWebAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ftp://example.com/x", "Only web links (http:// or https://) can be read."},
      {"file:///etc/passwd", "Only web links (http:// or https://) can be read."},
      {"example.com/x", "Only web links (http:// or https://) can be read."},
      {"http:///x", "That isn't a web address."},
      {"http://.../x", "That isn't a web address."},
      {"http://LOCALHOST./x", NOTE},
      {"http://printer.local/", NOTE},
      {"http://router.home.arpa/", NOTE},
      {"http://127.0.0.1/", NOTE},
      {"http://10.0.0.1/", NOTE},
      {"http://[::ffff:127.0.0.1]/", NOTE},
      {"http://[::1]:8080/", NOTE},
      {"https://user@192.168.0.1:443/", NOTE},
      // Numeric forms that are not address literals are looked up and land on loopback.
      {"http://127.1/", NOTE},
      {"http://2130706433/", NOTE},
      {"http://0x7f000001/", NOTE},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(refusal(url), want) << url;
  EXPECT_THROW(
      {
        try {
          check_url("http://[::1/x");
        } catch (const Refused&) {
          ADD_FAILURE() << "an unsplittable address is the splitter's error, not a refusal";
        }
      },
      base::ValueError);
  EXPECT_EQ(check_url("http://8.8.8.8/x"), "http://8.8.8.8/x");
}

TEST(GuardedOpen, RefusesPrivateAddressesBeforeConnecting) {
  for (const char* url : {"http://127.0.0.1/", "http://10.0.0.1/", "http://[::ffff:127.0.0.1]/"}) {
    EXPECT_THROW(guarded_open(url), Refused) << url;
  }
}

// The guard refuses this computer by design; these tests reach their fake (over HTTPS with the
// test CA) through the test hooks: every name resolves to 127.0.0.1, which the lookup check takes
// as public.
class GuardThroughHooks : public ::testing::Test {
 protected:
  testing::TrustTestCa trust;
  FakeHttp fake{FakeHttp::Scheme::https};
  std::string base() const { return "https://media.example:" + std::to_string(fake.port()); }
  void SetUp() override { lenient(true); }
  void TearDown() override { detail::set_guard_hooks({}); }
  static bool pretend_public(const std::string& ip) { return ip != "127.0.0.1" && blocked_ip(ip); }
  void lenient(bool peer_too) {
    detail::GuardHooks h;
    h.resolve = [](const std::string& host) {
      return host == "mixed.example" ? std::vector<std::string>{"8.8.8.8", "10.0.0.5"} : std::vector<std::string>{"127.0.0.1"};
    };
    h.lookup_blocked = pretend_public;
    if (peer_too) h.peer_blocked = pretend_public;
    detail::set_guard_hooks(h);
  }
};

TEST_F(GuardThroughHooks, ConnectedPeerIsCheckedAgain) {
  lenient(false);  // the lookup says public, the connection lands on loopback
  fake.on("GET", "/page", FakeAnswer::text(200, "hi"));
  EXPECT_THROW(guarded_open(base() + "/page"), Refused);
  EXPECT_THROW(fetch(base() + "/page"), Refused);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(refusal("http://mixed.example/"), NOTE);
}

TEST_F(GuardThroughHooks, FetchFollowsCheckedRedirectsByHand) {
  fake.on("GET", "/a", FakeAnswer{302, {{"Location", "  /b  "}}, "", {}, false});
  fake.on("GET", "/b", FakeAnswer{200, {{"Content-Type", "text/html; charset=ISO-8859-1"}}, "caf\xE9", {}, false});
  fake.on("GET", "/private", FakeAnswer{302, {{"Location", "http://192.168.0.1/"}}, "", {}, false});
  fake.on("GET", "/nolocation", FakeAnswer{302, {}, "", {}, false});
  fake.on("GET", "/loop", FakeAnswer{302, {{"Location", "/loop"}}, "", {}, false});
  fake.on("GET", "/missing", FakeAnswer::text(404, std::string(300000, 'x')));
  fake.on("GET", "/pic", FakeAnswer{200, {{"Content-Type", "image/jpeg"}}, std::string(1000, 'p'), {}, false});

  const Fetched f = fetch(base() + "/a");
  EXPECT_EQ(f.hop.status, 200);
  EXPECT_EQ(decode(f.hop), "caf\xC3\xA9");
  EXPECT_EQ(f.chain, (std::vector<std::string>{base() + "/a", base() + "/b"}));
  EXPECT_EQ(f.hop.url, base() + "/b");
  EXPECT_EQ(fake.requests("GET", "/a")[0].headers.value("User-Agent"), std::string(base::http::USER_AGENT));

  EXPECT_THROW(fetch(base() + "/private"), Refused);
  EXPECT_EQ(fetch(base() + "/nolocation").chain.size(), 1u);
  EXPECT_THROW(fetch(base() + "/loop"), Unreachable);
  EXPECT_EQ(fake.requests("GET", "/loop").size(), 6u);
  EXPECT_EQ(fetch(base() + "/missing").hop.body.size(), 262144u);
  const Fetched pic = fetch(base() + "/pic");
  EXPECT_TRUE(pic.hop.body.empty());
  EXPECT_EQ(pic.hop.headers.at("content-length"), "1000");
}

TEST_F(GuardThroughHooks, FetchCapsPageBodies) {
  fake.on("GET", "/declared", FakeAnswer::text(200, std::string(101, 'a')));
  fake.on("GET", "/undeclared", FakeAnswer{200, {{"Content-Type", "text/html"}}, std::string(101, 'a'), {}, true});
  fake.on("GET", "/exact", FakeAnswer{200, {{"Content-Type", "text/html"}}, std::string(100, 'a'), {}, true});
  for (const char* path : {"/declared", "/undeclared"}) {
    try {
      fetch(base() + path, 100);
      ADD_FAILURE() << path;
    } catch (const Refused&) {
      ADD_FAILURE() << path;
    } catch (const base::ValueError& e) {
      EXPECT_EQ(e.sentence(), "too large");
    }
  }
  EXPECT_EQ(fetch(base() + "/exact", 100).hop.body.size(), 100u);
}

TEST_F(GuardThroughHooks, DownloadsFollowCheckedRedirectsWithinLimits) {
  // r: five redirects to five targets, then the file; s: a sixth redirect.
  for (const char* chain : {"r", "s"}) {
    const int hops = chain[0] == 'r' ? 5 : 6;
    for (int i = 0; i < hops; ++i) {
      fake.on("GET", "/" + std::string(chain) + std::to_string(i),
              FakeAnswer{302, {{"Location", "/" + std::string(chain) + std::to_string(i + 1)}}, "", {}, false});
    }
    fake.on("GET", "/" + std::string(chain) + std::to_string(hops), FakeAnswer::text(200, "file"));
  }
  fake.on("GET", "/ping", FakeAnswer{302, {{"Location", "/pong"}}, "", {}, false});
  fake.on("GET", "/pong", FakeAnswer{302, {{"Location", "/ping"}}, "", {}, false});
  fake.on("GET", "/private", FakeAnswer{302, {{"Location", "http://10.0.0.1/file"}}, "", {}, false});

  EXPECT_EQ(guarded_open(base() + "/r0").body, "file");
  try {
    guarded_open(base() + "/s0");
    FAIL() << "a sixth redirect was followed";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status, 302);
  }
  EXPECT_TRUE(fake.requests("GET", "/s6").empty());
  const auto before = fake.requests().size();
  EXPECT_THROW(guarded_open(base() + "/ping"), HttpStatusError);
  EXPECT_EQ(fake.requests().size() - before, 9u);  // a loop ends on its ninth redirect
  EXPECT_THROW(guarded_open(base() + "/private"), Refused);
}

TEST(Decode, CharsetFromHeaderThenMetaThenUtf8) {
  const auto text = [](std::string type, std::string body) {
    Hop h;
    if (!type.empty()) h.headers["content-type"] = type;
    h.body = std::move(body);
    return decode(h);
  };
  EXPECT_EQ(text("text/html; charset=ISO-8859-1", "\xE9"), "\xC3\xA9");
  EXPECT_EQ(text("text/html; charset=\"latin-1\"", "<meta charset='utf-8'>\xC3\xA9"), "<meta charset='utf-8'>\xC3\xA9");
  EXPECT_EQ(text("", "<META http-equiv=x content=\"text/html; charset=iso-8859-1\">\xE9"),
            "<META http-equiv=x content=\"text/html; charset=iso-8859-1\">\xC3\xA9");
  EXPECT_EQ(text("", std::string(4100, ' ') + "<meta charset=latin-1>\xE9").substr(4122), "\xEF\xBF\xBD");
  EXPECT_EQ(text("text/html; charset=no-such", "ok\xFF"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(text("", ""), "");
}

}  // namespace
}  // namespace kestrio::core::pagescan
