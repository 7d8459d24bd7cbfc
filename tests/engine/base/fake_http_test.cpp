// The fake outside service that adapter tests script; it must answer in the scripted order and
// record requests faithfully, or those tests prove nothing.
#include "support/fake_http.hpp"

#include <gtest/gtest.h>

#include "support/http_client.hpp"

namespace kestrio::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakeHttp, AnswersQueuedInOrderThenRepeatsTheLast) {
  FakeHttp fake;
  fake.on("POST", "/v1/generate", FakeAnswer{429, {{"Retry-After", "2"}}, "slow down", {}})
      .on("POST", "/v1/generate", FakeAnswer::json(200, R"({"n": 1})"))
      .on("GET", "/v1/jobs/7", [](const FakeRequest& r) { return FakeAnswer::text(200, "query=" + r.query); });

  const auto first = request(fake.port(), "POST", "/v1/generate", {}, "a");
  EXPECT_EQ(first.status, 429);
  EXPECT_EQ(first.headers.get("Retry-After"), "2");
  EXPECT_EQ(first.body, "slow down");
  for (const char* body : {"b", "c"}) {
    const auto later = request(fake.port(), "POST", "/v1/generate", {}, body);
    EXPECT_EQ(later.status, 200);
    EXPECT_EQ(later.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(later.headers.get("Content-Length"), "8");
    EXPECT_EQ(later.body, R"({"n": 1})");
  }
  EXPECT_EQ(request(fake.port(), "GET", "/v1/jobs/7?full=1&x=%2F").body, "query=full=1&x=%2F");

  const auto missing = request(fake.port(), "DELETE", "/v1/generate");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "No scripted answer for DELETE /v1/generate.\n");

  fake.otherwise([](const FakeRequest& r) { return FakeAnswer::text(418, r.method); });
  EXPECT_EQ(request(fake.port(), "PUT", "/other").status, 418);
}

TEST(FakeHttp, RecordsEveryRequest) {
  FakeHttp fake;
  fake.on("POST", "/upload", FakeAnswer{});
  EXPECT_EQ(fake.url(), "http://127.0.0.1:" + std::to_string(fake.port()));

  request(fake.port(), "POST", "/upload?kind=clip", {{"Authorization", "Bearer t0k"}}, "payload bytes");
  request(fake.port(), "GET", "/nothing");

  const auto all = fake.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].target, "/upload?kind=clip");
  EXPECT_EQ(all[0].path, "/upload");
  EXPECT_EQ(all[0].query, "kind=clip");
  EXPECT_EQ(all[0].headers.get("authorization"), "Bearer t0k");
  EXPECT_EQ(all[0].body, "payload bytes");
  EXPECT_EQ(all[1].path, "/nothing");
  EXPECT_EQ(all[1].query, "");
  EXPECT_EQ(fake.requests("POST", "/upload").size(), 1u);
  EXPECT_TRUE(fake.requests("GET", "/upload").empty());
}

TEST(FakeHttp, DelaysTheAnswerAndTheDelayEndsWithTheFake) {
  auto fake = std::make_unique<FakeHttp>();
  fake->on("GET", "/slow", FakeAnswer{200, {}, "late", 100ms}).on("GET", "/slow", FakeAnswer{200, {}, "", 1h});

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request(fake->port(), "GET", "/slow").body, "late");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // A request still waiting out its delay does not hold up the fake's end.
  RawConnection waiting(fake->port());
  ASSERT_TRUE(waiting.send("GET /slow HTTP/1.1\r\n\r\n"));
  while (fake->requests().size() < 2) std::this_thread::sleep_for(5ms);
  fake.reset();
  EXPECT_NO_THROW(waiting.read_all(5s));
}

}  // namespace
}  // namespace kestrio::testing
