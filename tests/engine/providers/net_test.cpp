#include "providers/net/net.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/threads.hpp"
#include "core/catalog.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace kestrio::providers::net {
namespace {

using testing::FakeAnswer;
using testing::FakeHttp;
using testing::FakeRequest;
using Clock = std::chrono::steady_clock;
Json J(const char* text) { return Json::parse(text); }
const std::string ELLIPSIS = "\xE2\x80\xA6";

TEST(Redact, HidesSecretsAndKeepsTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://x/?api_key=abc123&q=cats", "https://x/?api_key=" + ELLIPSIS + "&q=cats"},
      {"Token=abc def", "Token=" + ELLIPSIS + " def"},
      {"monkey=banana", "monkey=" + ELLIPSIS},
      {"key=&x=1", "key=&x=1"},
      {"key=", "key="},
      {"sig='s1' password=\"p\"", "sig='s1' password=\"p\""},
      {"sig=s1'rest", "sig=" + ELLIPSIS + "'rest"},
      {"bearer sk-abcdef1234567890.", "bearer sk-abcdef" + ELLIPSIS + "."},
      {"sk-abcdef123456789", "sk-abcdef123456789"},
      {"SK-abcdef1234567890 xsk-abcdef1234567890", "SK-abcdef1234567890 xsk-abcdef1234567890"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact(in), want) << in;
}

TEST(Addresses, SafeUrlSecureAndHost) {
  EXPECT_EQ(safe_url("https://x/a b/\xC3\xA9|%20%?q=[1]&r=(2)*"), "https://x/a%20b/%C3%A9%7C%20%?q=[1]&r=(2)*");
  const std::vector<std::pair<std::string, std::string>> secure_cases = {
      {"http://api.example.com:8080/p?q=1#f", "https://api.example.com:8080/p?q=1#f"},
      {"HTTP://Api.Example.com/x", "https://Api.Example.com/x"},
      {"http://localhost:5/x", "http://localhost:5/x"},
      {"http://[::1]:5/x", "http://[::1]:5/x"},
      {"http://0.0.0.0/", "http://0.0.0.0/"},
      {"http://127.0.0.2/", "https://127.0.0.2/"},
      {"http://printer.local/", "https://printer.local/"},
      {"https://a.example/x", "https://a.example/x"},
  };
  for (const auto& [in, want] : secure_cases) EXPECT_EQ(secure(in), want) << in;
  for (const std::string bad : {"ftp://x/y", "example.com/path", "file:///etc/passwd"}) {
    EXPECT_THROW(secure(bad), BadRequest) << bad;
  }
  try {
    secure("ftp://x/" + std::string(200, 'a'));
  } catch (const BadRequest& e) {
    EXPECT_EQ(e.sentence().size(), std::string("Not a web address: ").size() + 120);
  }
  try {
    secure("ftp://files.example/get?api_key=hunter2");
    FAIL();
  } catch (const BadRequest& e) {
    EXPECT_EQ(e.sentence(), "Not a web address: ftp://files.example/get?api_key=" + ELLIPSIS);
  }
  EXPECT_THROW(secure("http://[::1/x"), base::ValueError);
  EXPECT_EQ(host_of("https://user:pw@API.Example.com:8443/x"), "api.example.com");
  EXPECT_EQ(host_of("https://[::1]:80/"), "::1");
  EXPECT_EQ(host_of("mailto:x@y"), "");
}

TEST(Addresses, RedirectsNeverLeadFromAServiceIntoThisComputerOrTheLocalNetwork) {
  const std::string remote = "https://api.example.com/v1";
  for (const std::string to : {"https://10.0.0.1/", "https://127.0.0.2/", "https://[::ffff:127.0.0.1]/", "https://[::1]:8080/",
                               "https://192.168.1.20/x", "https://169.254.169.254/latest", "https://[fe80::1]/",
                               "https://localhost./", "https://printer.local/", "https://nas.internal/", "https://127.1/",
                               "https://2130706433/", "https://0x7f.0.0.1/", "https://0.0.0.0/"}) {
    EXPECT_THROW(check_redirect(remote, to), BadRequest) << to;
  }
  for (const std::string to : {"https://cdn.example.net/file", "https://8.8.8.8/", "https://[2606:4700::1111]/x"}) {
    EXPECT_NO_THROW(check_redirect(remote, to)) << to;
  }
  // Between addresses of this computer and the local network, plain HTTP too.
  EXPECT_NO_THROW(check_redirect("http://127.0.0.1:11434/api", "http://10.0.0.5:11434/api"));
  EXPECT_THROW(check_redirect(remote, "http://cdn.example.net/file"), BadRequest);
  EXPECT_THROW(check_redirect(remote, "https://cdn.example.net/file?token=abc"), BadRequest);
}

TEST(Responses, JsonAndText) {
  const auto json_of = [](std::string body) { return Response{200, {}, std::move(body), ""}.json(); };
  EXPECT_EQ(json_of(" 42 "), 42);
  for (const std::string bad : {"", "\xEF\xBB\xBF{}", "{\"a\": \"\xFF\"}", "{} x", "<html>"}) {
    EXPECT_THROW(json_of(bad), BadResponse) << bad;
  }
  const auto text_of = [](std::string type, std::string body) {
    Response r{200, {}, std::move(body), ""};
    if (!type.empty()) r.headers["content-type"] = type;
    return r.text();
  };
  EXPECT_EQ(text_of("text/plain; charset=ISO-8859-1", "caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(text_of("text/plain; charset=\"utf-8\"", "ok\xFF"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(text_of("text/plain; Charset=latin-1", "\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(text_of("", "\xC3\xA9"), "\xC3\xA9");
  EXPECT_THROW(text_of("text/plain; charset=no-such-set", "x"), base::ValueError);
}

struct ClassCase {
  int status;
  std::string body;
  std::string kind;
  std::string message;  // exact, or "" to skip
  std::optional<double> retry_after = std::nullopt;
  HeaderMap headers = {};
};

TEST(Classify, EveryAnswerGetsOneKindAndSentence) {
  const std::vector<ClassCase> cases = {
      {401, R"({"error": {"message": "Invalid key sk-abcdef1234567890ABCD"}})", "AuthError",
       "Acme: the key was rejected (401). Check it in Settings. Invalid key sk-abcdef" + ELLIPSIS},
      {400, R"({"error": {"code": "invalid_api_key", "message": "bad"}})", "AuthError",
       "Acme: the key was rejected (400). Check it in Settings. bad"},
      {429, R"({"error": {"code": "invalid_api_key", "message": "bad"}})", "RateLimited", ""},
      {429, R"({"error": {"code": "insufficient_quota", "message": "Top up."}})", "QuotaExceeded",
       "Acme: out of credits or quota. Top up."},
      {429, R"({"code": "quota_exceeded", "message": "slow down"})", "RateLimited", ""},
      {403, R"({"code": "quota_exceeded", "message": "slow down"})", "QuotaExceeded", ""},
      {429, R"({"message": "billing per minute cap"})", "RateLimited", ""},
      {429, R"({"message": "daily limit reached"})", "QuotaExceeded", ""},
      {403, "<html><title>Attention Required! | Cloudflare</title></html>", "Blocked",
       "Acme: its website is blocking automated searches right now (403). This isn't a key problem; Kestrio uses the other sources."},
      {401, "<html><title>Attention Required! | Cloudflare</title></html>", "AuthError", ""},
      {400, R"({"message": "API key not valid. Please pass a valid API key."})", "AuthError", ""},
      {400, R"({"message": "Your credit balance is too low"})", "QuotaExceeded", ""},
      {402, "", "QuotaExceeded", "Acme: out of credits or quota."},
      {434, "", "Unavailable", ""},
      {500, R"({"message": "insufficient credits"})", "Unavailable",
       "Acme: the service is having trouble (500). Try again later."},
      {503, R"({"code": "system_busy"})", "RateLimited", "", 7.0, {{"retry-after", "7"}}},
      {503, "down", "Unavailable", ""},
      {404, R"({"detail": [{"msg": "no such voice"}]})", "NotFound", "Acme: not found (404). no such voice"},
      {422, R"({"error": "bad  \n  size"})", "BadRequest", "Acme: the request was refused (422). bad size"},
      {418, R"([1, 2])", "ProviderError", "Acme: request failed (418). [1, 2]"},
      {408, R"({"other": 1})", "ProviderError", R"(Acme: request failed (408). {"other": 1})"},
      {429, R"({"error": {"message": "m", "details": [{"violations": [{"quotaId": "GenerateRequestsPerMinute", "quotaValue": "0"}]}]}})",
       "QuotaExceeded", "Acme: out of credits or quota. Google gives this account no free use of this model. Set up billing in Google AI Studio to use it."},
      {429, R"({"error": {"details": [{"violations": [{"quotaId": "RequestsPerDayPerProjectFreeTier"}]}]}})", "QuotaExceeded",
       "Acme: out of credits or quota for today. Google's daily limit for this model starts again at midnight Pacific time. Wait until then, or set up billing in Google AI Studio to carry on now."},
      {429, R"({"error": {"details": [{"violations": [{"quotaId": "PerMinute"}]}, {"retryDelay": "37s"}]}})", "RateLimited", "", 38.0},
      {429, R"({"error": {"details": [{"violations": [{"quotaId": "PerMinute"}]}, {"retryDelay": "2m"}]}})", "RateLimited", "", 20.0},
      {429, "", "RateLimited", "", 2.5, {{"retry-after", " 2.5 "}}},
  };
  for (const auto& c : cases) {
    auto e = classify(c.status, c.body, "Acme", c.headers);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->kind()), c.kind) << c.status << " " << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(e->sentence(), c.message) << c.status << " " << c.body;
    }
    if (auto* r = dynamic_cast<RateLimited*>(e.get())) {
      EXPECT_EQ(r->retry_after, c.retry_after) << c.body;
    }
  }
  EXPECT_EQ(classify(500, "", "", {})->sentence(), "the service is having trouble (500). Try again later.");
  const std::string long_message(300, 'x');
  EXPECT_EQ(classify(404, "{\"message\": \"" + long_message + "\"}", "", {})->sentence(),
            "not found (404). " + std::string(240, 'x'));
}

TEST(Waits, RetryAfterHurryAndPaced) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"120", 120.0}, {"1.5", 1.5}, {".5", 0.5}, {"7.", 7.0}, {"-1", std::nullopt}, {"1e3", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"", std::nullopt}, {"1.2.3", std::nullopt}};
  for (const auto& [v, want] : cases) EXPECT_EQ(retry_after({{"retry-after", v}}), want) << v;
  EXPECT_EQ(retry_after({}), std::nullopt);

  std::thread t = base::start_thread("hurry", [] {
    EXPECT_FALSE(hurrying());
    {
      Hurry outer;
      {
        Hurry inner(false);
        EXPECT_FALSE(hurrying());
      }
      EXPECT_TRUE(hurrying());
    }
    EXPECT_FALSE(hurrying());
    EXPECT_EQ(paced(), 0.0);
    sleep(0.05, nullptr);
    sleep(0, nullptr);
    EXPECT_DOUBLE_EQ(paced(), 0.05);
    base::CancelToken token;
    token.cancel();
    EXPECT_THROW(sleep(10, &token), Cancelled);
    EXPECT_DOUBLE_EQ(paced(), 10.05);
  });
  t.join();
}

// A gate on a clock the test moves: waits advance the clock instead of passing real time.
struct FakeTime {
  double now = 0;
  std::vector<double> slept;
  Gate gate{4, [this] { return now; }, [this](double s, const base::CancelToken* c) {
              if (c && c->cancelled()) throw Cancelled();
              if (s > 0) {
                slept.push_back(s);
                now += s;
              }
            }};
};

TEST(GateQuota, AtMostNCallsStartInAnyWindow) {
  FakeTime t;
  const auto rate = std::make_optional(std::make_pair(2LL, 60.0));
  t.gate.quota("p", rate, nullptr);
  t.now = 1;
  t.gate.quota("p", rate, nullptr);
  t.now = 57;
  t.gate.quota("p", rate, nullptr);
  ASSERT_EQ(t.slept.size(), 1u);
  EXPECT_NEAR(t.slept[0], 3.05, 1e-9);
  EXPECT_EQ(t.gate.calls["p"].size(), 2u);
  EXPECT_NEAR(t.gate.calls["p"][1], 60.05, 1e-9);

  FakeTime u;
  u.gate.quota("p", rate, nullptr);
  u.now = 1;
  u.gate.quota("p", rate, nullptr);
  u.now = 10;
  u.gate.quota("p", rate, nullptr);
  EXPECT_EQ(u.slept, (std::vector<double>{5, 5, 5, 5, 5, 5, 5, 5, 5, 5}));

  // No provider, no rate: nothing waited, nothing recorded; a zero count still lets one through.
  u.gate.quota("", rate, nullptr);
  u.gate.quota("q", std::nullopt, nullptr);
  EXPECT_FALSE(u.gate.calls.count("q"));
  u.gate.quota("z", std::make_pair(0LL, 60.0), nullptr);
  EXPECT_EQ(u.gate.calls["z"].size(), 1u);

  base::CancelToken token;
  token.cancel();
  const auto before = t.gate.calls["p"];
  EXPECT_THROW(t.gate.quota("p", rate, &token), Cancelled);
  EXPECT_EQ(t.gate.calls["p"], before);
}

TEST(GateQuota, RoomInSaysWhenTheWindowHasRoomWithoutCounting) {
  FakeTime t;
  const auto rate = std::make_optional(std::make_pair(2LL, 60.0));
  EXPECT_EQ(t.gate.room_in("p", rate), 0.0);
  t.gate.quota("p", rate, nullptr);
  t.now = 10;
  t.gate.quota("p", rate, nullptr);
  t.now = 20;
  EXPECT_NEAR(t.gate.room_in("p", rate), 40.0, 1e-9);  // the call at 0 leaves at 60
  EXPECT_EQ(t.gate.calls["p"].size(), 2u);
  t.now = 60;
  EXPECT_EQ(t.gate.room_in("p", rate), 0.0);
  EXPECT_EQ(t.gate.room_in("p", std::nullopt), 0.0);
}

TEST(GateQuota, APrepaidCallIsUsedOnceByItsProviderOnThisThread) {
  EXPECT_FALSE(take_prepaid("p"));
  {
    Prepaid outer("p");
    {
      Prepaid inner("q");
      EXPECT_FALSE(take_prepaid("p"));
      EXPECT_TRUE(take_prepaid("q"));
      EXPECT_FALSE(take_prepaid("q"));
    }
    bool elsewhere = true;
    std::thread([&] { elsewhere = take_prepaid("p"); }).join();
    EXPECT_FALSE(elsewhere);
    EXPECT_TRUE(take_prepaid("p"));
    EXPECT_FALSE(take_prepaid("p"));
  }
  EXPECT_FALSE(take_prepaid("p"));
}

TEST(GateSpace, SpacesStartsToOneHost) {
  FakeTime t;
  for (int i = 0; i < 3; ++i) t.gate.space("www.loc.gov", 0.4, nullptr);
  EXPECT_EQ(t.slept.size(), 2u);
  EXPECT_NEAR(t.now, 0.8, 1e-9);
  for (int i = 0; i < 3; ++i) t.gate.space("other", 0.0, nullptr);
  EXPECT_EQ(t.slept.size(), 2u);
}

TEST(Values, DigAndCollect) {
  const Json obj = J(R"({"data": [{"url": "u", "zero": 0, "no": false, "none": null}, 2, 3]})");
  EXPECT_EQ(dig(obj, "data.0.url"), "u");
  for (const char* miss : {"data.1.url", "data.0.size", "data.x.url", "data.0.url.more", "data.-4", "data.0.none"}) {
    EXPECT_EQ(dig(obj, miss, "d"), "d") << miss;
  }
  EXPECT_EQ(dig(obj, "data.-1"), 3);
  EXPECT_EQ(dig(obj, "data.0.zero", "d"), 0);
  EXPECT_EQ(dig(obj, "data.0.no", "d"), false);
  EXPECT_EQ(dig(Json("text"), "a", "d"), "d");

  const std::function<std::optional<std::string>(const Json&)> make = [](const Json& row) -> std::optional<std::string> {
    if (row.contains("skip")) return std::nullopt;
    if (row.contains("boom")) throw Unavailable("down");
    return row.at("id").get<std::string>();
  };
  auto c = collect(J(R"([{"id": "a"}, {"x": 1}, {"skip": 1}, {"id": 5}])"), make);
  EXPECT_EQ(c.items, std::vector<std::string>{"a"});
  EXPECT_EQ(c.skipped, 2);
  EXPECT_EQ(c.first_error.rfind("KeyError: ", 0), 0u) << c.first_error;
  EXPECT_EQ(collect(J(R"({"id": "a"})"), make).items.size(), 0u);
  EXPECT_THROW(collect(J(R"([{"boom": 1}])"), make), Unavailable);
}

// The pipeline against fakes over HTTPS with the test CA.
class Pipeline : public ::testing::Test {
 protected:
  testing::TrustTestCa trust;
  FakeHttp fake{FakeHttp::Scheme::https};
  testing::TempDir dir;
  testing::ScopedEnv data{"PRAMBLE_DATA", (dir.path() / "data").string()};
  testing::ScopedEnv shipped{"PRAMBLE_CATALOG_FILE",
                             dir.write("c.json", R"({"schema": 1, "providers": {"zz_one": {"rate": [1, 600]}}})").string()};
  void SetUp() override { core::catalog::load(true); }
  std::string url(const std::string& path) { return fake.url() + path; }
};

TEST_F(Pipeline, RetriesA429AfterItsRetryAfter) {
  fake.on("GET", "/v1", FakeAnswer{429, {{"Retry-After", "0.3"}}, "{}", {}, false});
  fake.on("GET", "/v1", FakeAnswer::json(200, R"({"ok": true})"));
  const auto start = Clock::now();
  EXPECT_EQ(get_json(url("/v1")), J(R"({"ok": true})"));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  ASSERT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(fake.requests()[0].headers.value("User-Agent"), USER_AGENT);
}

TEST_F(Pipeline, AuthErrorCarriesStatusAndNoKey) {
  fake.on("GET", "/me", FakeAnswer::json(401, R"({"error": {"message": "key sk-live1234567890abcdef refused for https://x/?api_key=SECRET1"}})"));
  RequestOptions o;
  o.label = "Acme";
  o.params = J(R"({"api_key": "SECRET1"})");
  try {
    request("GET", url("/me"), o);
    FAIL();
  } catch (const AuthError& e) {
    EXPECT_EQ(e.status, 401);
    EXPECT_EQ(e.sentence().find("SECRET1"), std::string::npos);
    EXPECT_EQ(e.sentence().find("1234567890abcdef"), std::string::npos);
    EXPECT_EQ(e.sentence().rfind("Acme: the key was rejected (401). Check it in Settings.", 0), 0u);
  }
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(Pipeline, ServerErrorsAreRetriedWithGrowingWaitsThenRaised) {
  fake.on("GET", "/busy", FakeAnswer::text(503, "down"));
  RequestOptions o;
  o.attempts = 2;
  const auto start = Clock::now();
  try {
    request("GET", url("/busy"), o);
    FAIL();
  } catch (const Unavailable& e) {
    EXPECT_EQ(e.status, 503);
  }
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(fake.requests().size(), 2u);
  // In hurry mode a wait longer than worth it is not made: the failure is raised at once.
  fake.on("GET", "/later", FakeAnswer{429, {{"Retry-After", "10"}}, "", {}, false});
  Hurry hurry;
  o.attempts = 3;
  const auto hurried = Clock::now();
  try {
    request("GET", url("/later"), o);
    FAIL();
  } catch (const RateLimited& e) {
    EXPECT_EQ(e.retry_after, 10.0);
  }
  EXPECT_LT(Clock::now() - hurried, std::chrono::milliseconds(1000));
  EXPECT_EQ(fake.requests("GET", "/later").size(), 1u);
}

TEST_F(Pipeline, TimeOutsAreRetriedOnlyForReadsAndNeverForCostlyCalls) {
  fake.on("GET", "/slow", FakeAnswer{200, {}, "late", std::chrono::milliseconds(1500), false});
  fake.on("POST", "/slow", FakeAnswer{200, {}, "late", std::chrono::milliseconds(1500), false});
  RequestOptions o;
  o.timeout = 0.2;
  o.attempts = 1;
  o.label = "Acme";
  try {
    request("GET", url("/slow"), o);
    FAIL();
  } catch (const Unavailable& e) {
    EXPECT_EQ(e.sentence(), "Acme: the service is too slow to answer right now. Try again later.");
    EXPECT_EQ(e.status, std::nullopt);
  }
  o.attempts = 3;
  EXPECT_THROW(request("POST", url("/slow"), o), Unavailable);
  EXPECT_EQ(fake.requests("POST", "/slow").size(), 1u);
  o.retry_timeouts = true;
  o.costly = true;
  EXPECT_THROW(request("POST", url("/slow"), o), Unavailable);
  EXPECT_EQ(fake.requests("POST", "/slow").size(), 2u);
}

TEST_F(Pipeline, CostlyCallsAreSentAgainOnlyWhenTheServiceDeclinedTheWork) {
  set_sleeper([](double, const base::CancelToken*) {});
  struct Case {
    const char* what;
    FakeAnswer first;
    bool costly;
    std::size_t sends;  // with three attempts allowed; a second send is answered 200
  };
  const Case cases[] = {
      {"500", FakeAnswer::text(500, "oops"), true, 1},
      {"502", FakeAnswer::text(502, "bad gateway"), true, 1},
      {"504", FakeAnswer::text(504, "gateway time-out"), true, 1},
      {"503 without Retry-After", FakeAnswer::text(503, "down"), true, 1},
      {"dropped after reading", FakeAnswer::dropped(), true, 1},
      {"429", FakeAnswer{429, {{"Retry-After", "0"}}, "{}", {}, false}, true, 2},
      {"503 with Retry-After", FakeAnswer{503, {{"Retry-After", "1"}}, "down", {}, false}, true, 2},
      {"500, not costly", FakeAnswer::text(500, "oops"), false, 2},
      {"dropped, not costly", FakeAnswer::dropped(), false, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = "/bill" + std::to_string(n++);
    fake.on("POST", path, c.first);
    fake.on("POST", path, FakeAnswer::json(200, "{}"));
    RequestOptions o;
    o.costly = c.costly;
    o.label = "Acme";
    o.json = J(R"({"prompt": "hi"})");
    if (c.sends == 1) {
      try {
        request("POST", url(path), o);
        ADD_FAILURE() << "no failure";
      } catch (const Unavailable& e) {
        EXPECT_EQ(e.sentence().rfind("Acme: ", 0), 0u) << e.sentence();
      }
    } else {
      EXPECT_EQ(request("POST", url(path), o).status, 200);
    }
    EXPECT_EQ(fake.requests("POST", path).size(), c.sends);
  }
  // A connection that was never made reached nobody: even a costly call tries again.
  std::string gone;
  {
    FakeHttp closed(FakeHttp::Scheme::https);
    gone = closed.url();
  }
  RequestOptions o;
  o.costly = true;
  std::vector<double> waits;
  set_sleeper([&](double s, const base::CancelToken*) { waits.push_back(s); });
  EXPECT_THROW(request("POST", gone + "/x", o), Unavailable);
  EXPECT_EQ(waits.size(), 2u);
  set_sleeper(nullptr);
}

TEST_F(Pipeline, SlowButFlowingUploadOutlivesItsTimeOut) {
  // 16 MB read by the service 512 KiB at a time with a pause after each piece: well over a second
  // in all, never a second without progress.
  fake.read_slowly(512 * 1024, std::chrono::milliseconds(60));
  fake.on("POST", "/upload", [](const FakeRequest& r) { return FakeAnswer::json(200, "{\"got\": " + std::to_string(r.body.size()) + "}"); });
  RequestOptions o;
  o.timeout = 1;
  o.attempts = 1;
  o.data = std::string(16 * 1024 * 1024, 'u');
  const auto start = Clock::now();
  EXPECT_EQ(request("POST", url("/upload"), o).json()["got"], 16 * 1024 * 1024);
  EXPECT_GT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(fake.requests("POST", "/upload").size(), 1u);
}

TEST_F(Pipeline, UnreachableServiceNamesTheReasonAndTheHint) {
  std::string gone;
  {
    FakeHttp closed(FakeHttp::Scheme::https);
    gone = closed.url();
  }
  RequestOptions o;
  o.attempts = 1;
  try {
    request("GET", gone + "/x?token=abc", o);
    FAIL();
  } catch (const Unavailable& e) {
    EXPECT_EQ(e.sentence().rfind("couldn't reach the service (", 0), 0u) << e.sentence();
    EXPECT_NE(e.sentence().find("). It runs on this computer: open the app (and check it's set to this address)."), std::string::npos);
    EXPECT_EQ(e.sentence().find("abc"), std::string::npos);
  }
}

TEST_F(Pipeline, ByteCapsGiveTooLarge) {
  fake.on("GET", "/big", FakeAnswer::text(200, std::string(800000, 'b')));
  fake.on("GET", "/stream", FakeAnswer{200, {}, std::string(600000, 's'), {}, true});
  fake.on("GET", "/small", FakeAnswer{200, {}, std::string(1000, 's'), {}, true});
  try {
    download(url("/big"), 500000);
    FAIL();
  } catch (const TooLarge& e) {
    EXPECT_EQ(e.sentence(), "The file is too large (0 MB).");
  }
  try {
    download(url("/stream"), 500000);
    FAIL();
  } catch (const TooLarge& e) {
    EXPECT_EQ(e.sentence(), "The response was larger than 0 MB.");
  }
  EXPECT_EQ(fake.requests("GET", "/big").size(), 1u);  // never sent again
  EXPECT_EQ(download(url("/small"), 1000).size(), 1000u);
}

TEST_F(Pipeline, CancelDuringAQuotaWaitReturnsAtOnce) {
  fake.on("GET", "/q", FakeAnswer::json(200, "{}"));
  RequestOptions o;
  o.provider = "zz_one";  // one call in ten minutes
  get_json(url("/q"), o);
  base::CancelToken token;
  o.cancel = &token;
  std::thread canceller = base::start_thread("canceller", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    token.cancel();
  });
  const auto start = Clock::now();
  EXPECT_THROW(get_json(url("/q"), o), Cancelled);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
  canceller.join();
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_THROW(get_json(url("/q"), o), Cancelled);  // already set: no send
}

TEST_F(Pipeline, NoMoreThanFourSendsToOneHostAtOnce) {
  fake.on("GET", "/w", FakeAnswer{200, {}, "{}", std::chrono::milliseconds(150), false});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 20; ++i) {
    threads.push_back(base::start_thread("caller", [&] {
      get_json(url("/w"));
      ++ok;
    }));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(fake.requests().size(), 20u);
  EXPECT_LE(fake.max_in_flight(), 4);
  EXPECT_GE(fake.max_in_flight(), 2);
}

TEST_F(Pipeline, BuildsQueryHeadersAndBodies) {
  fake.otherwise([](const FakeRequest&) { return FakeAnswer::json(200, "{}"); });
  RequestOptions o;
  o.params = J(R"({"q": "a b", "n": null, "k": ["x", "y"], "f": 1.5, "t": true})");
  o.headers = {{"user-agent", "mine"}};
  post_json(url("/p?z=1"), J(R"({"a": [1, 2], "b": "\u00e9"})"), o);
  const FakeRequest r = fake.requests().back();
  EXPECT_EQ(r.query, "z=1&q=a+b&k=x&k=y&f=1.5&t=True");
  EXPECT_EQ(r.body, R"({"a": [1, 2], "b": "\u00e9"})");
  EXPECT_EQ(r.headers.value("User-Agent"), "mine");
  EXPECT_EQ(r.headers.value("Content-Type"), "application/json");
  RequestOptions f;
  f.form = J(R"({"name": "a&b c"})");
  request("POST", url("/f"), f);
  EXPECT_EQ(fake.requests().back().body, "name=a%26b+c");
  EXPECT_EQ(fake.requests().back().headers.value("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(Pipeline, RedirectsFollowOnlySafeHops) {
  FakeHttp other(FakeHttp::Scheme::https);
  other.on("GET", "/final", [](const FakeRequest& r) { return FakeAnswer::json(200, "{\"key\": \"" + r.headers.value("X-Api-Key") + "\"}"); });
  fake.on("GET", "/moved", FakeAnswer{302, {{"Location", other.url() + "/final"}}, "", {}, false});
  fake.on("GET", "/plain", FakeAnswer{302, {{"Location", "http://example.com/x"}}, "", {}, false});
  fake.on("GET", "/leak", FakeAnswer{302, {{"Location", other.url() + "/final?api_key=abc"}}, "", {}, false});
  RequestOptions o;
  o.headers = {{"X-Api-Key", "secret"}};
  const Response r = request("GET", url("/moved"), o);
  EXPECT_EQ(r.url, other.url() + "/final");
  EXPECT_EQ(r.json()["key"], "");  // the key stays with its own service
  EXPECT_THROW(request("GET", url("/plain"), o), BadRequest);
  EXPECT_THROW(request("GET", url("/leak"), o), BadRequest);
}

TEST_F(Pipeline, TheTransportHookServesEverySend) {
  std::vector<std::string> seen;
  set_transport([&](const TransportCall& call) {
    seen.push_back(call.method + " " + call.url);
    return Response{200, {}, "[1]", call.url};
  });
  EXPECT_EQ(get_json("http://api.example.com/x"), J("[1]"));
  set_transport(nullptr);
  EXPECT_EQ(seen, std::vector<std::string>{"GET https://api.example.com/x"});
}

TEST_F(Pipeline, CatalogRefreshReadsItsFeedThroughThisLayer) {
  install_catalog_feed();
  fake.on("GET", "/catalog.json", FakeAnswer::json(200, R"({"schema": 1, "version": "v9", "providers": {"zz_one": {"models": ["m"]}}})"));
  EXPECT_EQ(core::catalog::refresh(url("/catalog.json")), J(R"({"ok": true, "version": "v9", "fresh": true})"));
  EXPECT_EQ(core::catalog::models("zz_one"), std::vector<std::string>{"m"});
  EXPECT_FALSE(core::catalog::refresh(url("/catalog.json"))["fresh"]);
  EXPECT_EQ(fake.requests().size(), 1u);
  const Json failed = core::catalog::refresh(url("/missing"));
  EXPECT_FALSE(failed["ok"]);
  EXPECT_EQ(failed["error"].get<std::string>().rfind("not found (404).", 0), 0u);
  core::catalog::set_feed_reader({});
}

}  // namespace
}  // namespace kestrio::providers::net
