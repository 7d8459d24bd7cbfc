// The Openverse source: anonymous and account searches, the client-credentials token and its
// renewal, licences and credit lines, and the addresses an answer may point downloads at.
#include "providers/stock_footage/openverse.hpp"

#include <gtest/gtest.h>

#include "engine/providers/stock_footage/fixture.hpp"

namespace kestrio::providers::stock_footage {
namespace {

class OpenverseSource : public StockFootageTest {
 protected:
  void SetUp() override {
    StockFootageTest::SetUp();
    serve("/v1/images/", R"({"result_count": 0, "page_count": 0, "page_size": 20, "page": 1, "results": []})");
    token("tok-1");
  }
  void token(const std::string& value, int lifetime = 36000) {
    serve("/v1/auth_tokens/token/", Json{{"access_token", value}, {"scope", "read write"}, {"expires_in", lifetime},
                                         {"token_type", "Bearer"}}.dump());
  }
  std::vector<std::string> authorizations() const {
    std::vector<std::string> out;
    for (const FakeRequest& r : sent("/v1/images/")) out.push_back(r.headers.value("Authorization"));
    return out;
  }
  Json account = Json{{"client_id", "cid-1"}, {"client_secret", "secret-1"}};
};

Json row(const Json& extra) {
  Json r = J(R"({"id": "a1", "url": "https://live.staticflickr.com/a1.jpg", "license": "by", "license_version": "4.0",
                 "foreign_landing_url": "https://www.flickr.com/photos/x/1", "title": " Pier ", "creator": " Jo "})");
  r.update(extra);
  return r;
}

TEST_F(OpenverseSource, SearchesAnonymouslyWithoutAnAccount) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"query", "pier"}}, "q=pier&license=cc0%2Cpdm%2Cby%2Cby-sa&page_size=10&mature=false"},
      {Json{{"query", "pier"}, {"limit", 50}}, "q=pier&license=cc0%2Cpdm%2Cby%2Cby-sa&page_size=20&mature=false"},
      {Json{{"query", "pier"}, {"limit", 5}}, "q=pier&license=cc0%2Cpdm%2Cby%2Cby-sa&page_size=5&mature=false"},
  };
  for (const auto& [request, query] : cases) {
    Openverse().run(request, Json{{"client_id", "cid-only"}}, {});
    EXPECT_EQ(sent("/v1/images/").back().query, query);
  }
  EXPECT_EQ(authorizations(), std::vector<std::string>(3, ""));
  EXPECT_TRUE(sent("/v1/auth_tokens/token/").empty());
  EXPECT_EQ(Openverse().test(Json::object()).message, "Openverse is reachable.");
  EXPECT_EQ(sent("/v1/images/").back().query, "q=tree&page_size=1");
}

TEST_F(OpenverseSource, AnAccountFetchesOneTokenAndReusesIt) {
  Openverse().run(Json{{"query", "a"}}, account, {});
  Openverse().run(Json{{"query", "b"}}, Json{{"client_id", "cid-1"}, {"client_secret", "changed"}}, {});
  const auto asked = sent("/v1/auth_tokens/token/");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "POST");
  EXPECT_EQ(asked[0].body, "grant_type=client_credentials&client_id=cid-1&client_secret=secret-1");
  EXPECT_EQ(authorizations(), (std::vector<std::string>{"Bearer tok-1", "Bearer tok-1"}));

  serve("/v1/auth_tokens/token/", R"({"token_type": "Bearer"})");
  const Json other = Json{{"client_id", "cid-2"}, {"client_secret", "s"}};
  EXPECT_EQ(Openverse().test(other).message, "Openverse didn't accept the client ID and secret.");
  EXPECT_THROW(Openverse().run(Json{{"query", "a"}}, other, {}), AuthError);
}

TEST_F(OpenverseSource, AnExpiredTokenIsRenewed) {
  // A token about to run out is renewed before the search.
  token("tok-short", 30);
  Openverse().run(Json{{"query", "a"}}, account, {});
  token("tok-2");
  Openverse().run(Json{{"query", "b"}}, account, {});
  EXPECT_EQ(authorizations(), (std::vector<std::string>{"Bearer tok-short", "Bearer tok-2"}));

  // A token Openverse has stopped taking is dropped, and the search goes again with a new one.
  serve("/v1/images/", {FakeAnswer{401,
                                   {{"Content-Type", "application/json"},
                                    {"WWW-Authenticate", "Bearer realm=\"api\",error=\"invalid_token\",error_description=\"The access token has expired.\""}},
                                   R"({"detail": "The access token has expired."})",
                                   {},
                                   false},
                        FakeAnswer::json(200, R"({"results": [)" + row(Json::object()).dump() + "]}")});
  token("tok-3");
  const Json got = Openverse().run(Json{{"query", "c"}}, account, {});
  EXPECT_EQ(got.size(), 1u);
  const auto auths = authorizations();
  EXPECT_EQ(std::vector<std::string>(auths.end() - 2, auths.end()), (std::vector<std::string>{"Bearer tok-2", "Bearer tok-3"}));
  EXPECT_EQ(sent("/v1/auth_tokens/token/").size(), 3u);

  // Refused with a fresh token too: the refusal reaches the caller.
  serve("/v1/images/", {FakeAnswer::json(401, R"({"detail": "Invalid token."})")});
  EXPECT_THROW(Openverse().run(Json{{"query", "d"}}, account, {}), AuthError);
}

TEST_F(OpenverseSource, LicencesAndCreditLines) {
  const auto make_one = [this](const Json& r) {
    serve("/v1/images/", Json{{"results", Json::array({r})}}.dump());
    const Json got = Openverse().run(Json{{"query", "x"}}, Json::object(), {});
    return got.empty() ? Json() : got[0];
  };
  EXPECT_TRUE(make_one(row({{"license", "by-nc"}})).is_null());
  EXPECT_TRUE(make_one(row({{"url", ""}})).is_null());
  EXPECT_TRUE(make_one(row({{"foreign_landing_url", nullptr}})).is_null()) << "no licence page";
  const Json upper = make_one(row({{"license", "BY"}}));
  EXPECT_EQ(upper["license"], "cc-by");
  EXPECT_EQ(upper["attribution"], "\"Pier\" by Jo (CC BY 4.0)");
  EXPECT_EQ(upper["title"], "Pier");
  EXPECT_EQ(upper["width"], 0);
  EXPECT_EQ(make_one(row({{"license", "by-sa"}, {"license_version", nullptr}}))["attribution"], "\"Pier\" by Jo (CC BY-SA)");
  EXPECT_EQ(make_one(row({{"license", "cc0"}, {"title", nullptr}, {"creator", nullptr}}))["attribution"], "\"\" (CC0)");
  EXPECT_EQ(make_one(row({{"license", "pdm"}}))["attribution"], "\"Pier\" by Jo (Public domain)");
  const Json long_one = make_one(row({{"attribution", std::string(500, 'a')}, {"creator", std::string(200, 'c')}}));
  EXPECT_EQ(long_one["attribution"], std::string(300, 'a'));
  EXPECT_EQ(long_one["author"], std::string(120, 'c'));
}

TEST_F(OpenverseSource, AnAnswerNeverPointsADownloadAtThisComputer) {
  // Each row names a file or preview that must not be fetched; only the last is a usable result.
  const Json rows = Json::array({
      row({{"id", "file"}, {"url", "file:///etc/passwd"}}),
      row({{"id", "ftp"}, {"url", "ftp://live.staticflickr.com/a.jpg"}}),
      row({{"id", "loop"}, {"url", "http://localhost:8080/a.jpg"}}),
      row({{"id", "private"}, {"url", "http://192.168.1.20/a.jpg"}}),
      row({{"id", "lan-name"}, {"url", "https://intranet.example/a.jpg"}}),
      row({{"id", "preview"}, {"thumbnail", "/home/someone/.ssh/id_rsa"}}),
      row({{"id", "js-preview"}, {"thumbnail", "javascript:alert(1)"}}),
      row({{"id", "good"}, {"thumbnail", "https://api.openverse.org/v1/images/good/thumb/"}}),
  });
  serve("/v1/images/", Json{{"results", rows}}.dump());
  const Json got = Openverse().run(Json{{"query", "x"}}, Json::object(), {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["asset_id"], "good");
  EXPECT_EQ(got[0]["local_path"], "");
}

}  // namespace
}  // namespace kestrio::providers::stock_footage
