#include "base/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/cancel.hpp"
#include "base/threads.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace kestrio::base::http {
namespace {

using testing::FakeAnswer;
using testing::FakeHttp;
using testing::FakeRequest;
using Kind = ClientError::Kind;

class HttpClientTest : public ::testing::Test {
 protected:
  testing::TrustTestCa trust;
  FakeHttp fake{FakeHttp::Scheme::https};

  ClientRequest get(const std::string& path) {
    ClientRequest r;
    r.url = fake.url() + path;
    return r;
  }
};

Kind kind_of(const ClientRequest& r) {
  try {
    send(r);
  } catch (const ClientError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no ClientError";
  return Kind::other;
}

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyOverVerifiedTls) {
  fake.on("POST", "/echo", [](const FakeRequest& r) {
    return FakeAnswer{201, {{"X-Got", r.headers.value("X-Key")}, {"X-Dup", "1"}, {"X-Dup", "2"}}, r.body, {}, false};
  });
  ClientRequest r = get("/echo?q=1");
  r.method = "POST";
  r.headers = {{"X-Key", "abc"}, {"Content-Type", "text/plain"}};
  r.body = "hello";
  const ClientResponse out = send(r);
  EXPECT_EQ(out.status, 201);
  EXPECT_EQ(out.body, "hello");
  EXPECT_EQ(out.url, fake.url() + "/echo?q=1");
  Headers h{out.headers};
  EXPECT_EQ(h.value("x-got"), "abc");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].target, "/echo?q=1");
  EXPECT_FALSE(fake.requests()[0].headers.get("Expect"));
}

TEST_F(HttpClientTest, RefusesAServerItsBundleDoesNotTrust) {
  testing::TempDir dir;
  const auto empty = dir.write("empty.pem", "");
  testing::ScopedEnv other("SSL_CERT_FILE", empty.string());
  fake.on("GET", "/x", FakeAnswer::text(200, "no"));
  try {
    send(get("/x"));
    FAIL() << "an untrusted certificate was accepted";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), Kind::connect);
    EXPECT_FALSE(e.may_have_arrived());
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(HttpClientTest, CapsBodies) {
  fake.on("GET", "/declared", FakeAnswer::text(200, std::string(101, 'a')));
  fake.on("GET", "/undeclared", FakeAnswer{200, {}, std::string(101, 'a'), {}, true});
  fake.on("GET", "/exact", FakeAnswer{200, {}, std::string(100, 'a'), {}, true});
  fake.on("GET", "/error", FakeAnswer::text(404, std::string(5000, 'e')));

  ClientRequest r = get("/declared");
  r.max_bytes = 100;
  try {
    send(r);
    FAIL();
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), Kind::too_large_declared);
    EXPECT_EQ(e.declared(), 101u);
  }
  r.url = fake.url() + "/undeclared";
  EXPECT_EQ(kind_of(r), Kind::too_large_read);
  r.url = fake.url() + "/exact";
  EXPECT_EQ(send(r).body.size(), 100u);

  // An error answer is an answer, whatever its size: only its start is kept.
  r.url = fake.url() + "/error";
  r.error_bytes = 1000;
  const ClientResponse error = send(r);
  EXPECT_EQ(error.status, 404);
  EXPECT_EQ(error.body, std::string(1000, 'e'));
}

TEST_F(HttpClientTest, TimeOutAfterTheRequestWasSentIsATimeout) {
  fake.on("GET", "/slow", FakeAnswer{200, {}, "late", std::chrono::milliseconds(3000), false});
  ClientRequest r = get("/slow");
  r.idle_timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  try {
    send(r);
    FAIL();
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), Kind::timeout);
    EXPECT_TRUE(e.may_have_arrived());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectFailureThatNeverArrived) {
  ClientRequest r;
  {
    FakeHttp gone(FakeHttp::Scheme::https);
    r.url = gone.url() + "/";
  }
  try {
    send(r);
    FAIL();
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), Kind::connect);
    EXPECT_FALSE(e.may_have_arrived());
  }
}

TEST_F(HttpClientTest, CancelEndsAWaitAtOnce) {
  fake.on("GET", "/slow", FakeAnswer{200, {}, "late", std::chrono::milliseconds(5000), false});
  CancelToken token;
  ClientRequest r = get("/slow");
  r.cancel = &token;
  std::thread canceller = start_thread("canceller", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kind_of(r), Kind::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  canceller.join();
}

TEST_F(HttpClientTest, RedirectsAreShownToTheCallerAndMayBeRefused) {
  fake.on("GET", "/a", FakeAnswer{302, {{"Location", "/b?x=1"}}, "", {}, false});
  fake.on("GET", "/b", FakeAnswer::text(200, "final"));
  ClientRequest r = get("/a");
  EXPECT_EQ(send(r).status, 302);  // not followed unless asked

  std::vector<std::string> seen;
  r.max_redirects = 3;
  r.on_redirect = [&](const std::string& next) { seen.push_back(next); };
  const ClientResponse out = send(r);
  EXPECT_EQ(out.body, "final");
  EXPECT_EQ(out.url, fake.url() + "/b?x=1");
  EXPECT_EQ(seen, std::vector<std::string>{fake.url() + "/b?x=1"});

  r.on_redirect = [](const std::string&) { throw std::invalid_argument("no"); };
  EXPECT_THROW(send(r), std::invalid_argument);
  EXPECT_EQ(fake.requests("GET", "/b").size(), 1u);
}

TEST_F(HttpClientTest, PeerCheckRunsBeforeAnyRequestByte) {
  fake.on("GET", "/x", FakeAnswer::text(200, "x"));
  ClientRequest r = get("/x");
  std::string peer;
  r.peer_ok = [&](const std::string& ip) {
    peer = ip;
    return false;
  };
  EXPECT_EQ(kind_of(r), Kind::peer_refused);
  EXPECT_EQ(peer, "127.0.0.1");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(HttpClientTest, BodyCanBeSkippedByItsHeaders) {
  fake.on("GET", "/pic", FakeAnswer{200, {{"Content-Type", "image/jpeg"}}, std::string(10000, 'p'), {}, false});
  ClientRequest r = get("/pic");
  r.read_body_if = [](int, const HeaderList& headers) { return Headers{headers}.value("content-type") != "image/jpeg"; };
  const ClientResponse out = send(r);
  EXPECT_EQ(out.status, 200);
  EXPECT_TRUE(out.body.empty());
  EXPECT_EQ(Headers{out.headers}.value("content-length"), "10000");
}

TEST(ResolveUrl, ResolvesRelativeTargets) {
  EXPECT_EQ(resolve_url("https://a.example/x/y?q", "../z"), "https://a.example/z");
  EXPECT_EQ(resolve_url("https://a.example/x", "//b.example/p"), "https://b.example/p");
  EXPECT_EQ(resolve_url("https://a.example/x", "http://10.0.0.1/"), "http://10.0.0.1/");
}

}  // namespace
}  // namespace kestrio::base::http
