#include "providers/base/base.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "core/catalog.hpp"
#include "core/keyhelp.hpp"
#include "support/refusal.hpp"

namespace kestrio::providers {
namespace {

Json J(const char* text) { return Json::parse(text); }

TEST(Slots, AreTheNineInScreenOrder) {
  std::vector<std::string> ids;
  for (const auto& s : SLOTS) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"llm", "research", "voiceover", "transcription", "stock_footage",
                                           "ai_image", "ai_video", "music", "publishing"}));
  EXPECT_EQ(find_slot("stock_footage")->name, "Footage and photos");
  EXPECT_TRUE(find_slot("music")->multi);
  EXPECT_EQ(find_slot("footage"), nullptr);
}

Json row(const char* extra) {
  Json r = J(R"({"source": "pexels", "asset_id": "1", "kind": "image", "url": "u", "page_url": "https://p/1", "license": "pexels"})");
  const Json more = J(extra);
  for (auto it = more.begin(); it != more.end(); ++it) r[it.key()] = it.value();
  return r;
}

std::string failure(const Json& fields) {
  return kestrio::testing::refusal<base::ValueError>([&] { Candidate::make(fields); }, "");
}

TEST(CandidateChecks, RefuseResultsThatCannotBeProved) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"asset_id": true})", "result has no id"},
      {R"({"asset_id": null})", "result has no id"},
      {R"({"asset_id": "   "})", "result has no id"},
      {R"({"asset_id": "", "kind": "photo"})", "result has no id"},
      {R"({"kind": "Image"})", "unknown kind 'Image'"},
      {R"({"kind": "photo"})", "unknown kind 'photo'"},
      {R"({"page_url": ""})", "result has no license page to prove it"},
      {R"({"page_url": "photos/123"})", "result has no license page to prove it"},
      {R"({"page_url": "HTTPS://p/1"})", "result has no license page to prove it"},
      {R"({"page_url": "", "local_path": "/x.mp4"})", ""},
      {R"({"page_url": "http://p/1", "kind": "audio"})", ""},
      {R"({"asset_id": 0})", ""},
  };
  for (const auto& [extra, want] : cases) EXPECT_EQ(failure(row(extra)), want) << extra;
}

TEST(CandidateChecks, TidyLooselyTypedFields) {
  const Candidate c = Candidate::make(row(R"({"source": "pexels ", "asset_id": 12345, "url": null, "title": 7,
      "author": false, "width": "1920", "height": 1920.9, "duration": "12.5", "score": 0.5, "shot": {"a": [1]}})"));
  EXPECT_EQ(c.source, "pexels");
  EXPECT_EQ(c.asset_id, "12345");
  EXPECT_EQ(c.url, "");
  EXPECT_EQ(c.title, "7");
  EXPECT_EQ(c.author, "");
  EXPECT_EQ(c.width, 1920);
  EXPECT_EQ(c.height, 1920);
  EXPECT_DOUBLE_EQ(c.duration, 12.5);
  for (const char* bad : {R"("1920px")", R"("1920.0")", "-5", "null"}) {
    Json r = row("{}");
    r["width"] = J(bad);
    EXPECT_EQ(Candidate::make(r).width, 0) << bad;
  }
  for (const char* bad : {"-3", R"("abc")"}) {
    Json r = row("{}");
    r["duration"] = J(bad);
    EXPECT_EQ(Candidate::make(r).duration, 0.0) << bad;
  }
  Json r = row("{}");
  r["duration"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(Candidate::make(r).duration, 0.0);

  Json d = c.to_dict();
  EXPECT_EQ(d.size(), 18u);
  EXPECT_EQ(d.begin().key(), "source");
  d["shot"]["a"].push_back(2);
  EXPECT_EQ(c.shot->at("a").size(), 1u);
  EXPECT_TRUE(c.allowed());
}

TEST(Licences, AllowedAndNamed) {
  for (const char* lic : {"cc-by", "web-page", "us-gov"}) {
    EXPECT_TRUE(Candidate::make(row((std::string(R"({"license": ")") + lic + "\"}").c_str())).allowed());
  }
  for (const char* lic : {"CC-BY", "unknown", "disallowed"}) {
    EXPECT_FALSE(Candidate::make(row((std::string(R"({"license": ")") + lic + "\"}").c_str())).allowed());
  }
  const std::vector<std::pair<std::string, std::string>> names = {
      {"pixabay", "Pixabay licence"}, {"  PIXABAY ", "Pixabay licence"}, {"public-domain", "Public domain"},
      {"", ""}, {"cc-by-nc-nd", "CC BY NC ND"}, {"cc-by-nc-4.0", "CC BY NC 4.0"},
      {"editorial_only", "Editorial only"}, {"getty_editorial", "Getty editorial"},
  };
  for (const auto& [id, words] : names) EXPECT_EQ(license_name(id), words) << id;
}

struct TestInfo {
  static ProviderInfo make(std::string id, std::string slot, std::string name) {
    ProviderInfo i;
    i.id = std::move(id);
    i.slot = std::move(slot);
    i.display_name = std::move(name);
    return i;
  }
};

class Alpha : public Provider {
 public:
  const ProviderInfo& info() const override {
    static const ProviderInfo i = [] {
      ProviderInfo x = TestInfo::make("zz_alpha", "transcription", "Alpha Speech");
      x.fields = {Field{"api_key", "API key", "secret", true},
                  Field{"model", "Model", "select", false, "own-default", {"own-a"}, "Pick one", "models"}};
      return x;
    }();
    return i;
  }
};
class Hidden : public Provider {
 public:
  const ProviderInfo& info() const override {
    static const ProviderInfo i = TestInfo::make("zz_hidden", "transcription", "Hidden");
    return i;
  }
  bool offered() const override { return false; }
};
class Duplicate : public Provider {
 public:
  const ProviderInfo& info() const override {
    static const ProviderInfo i = TestInfo::make("zz_alpha", "music", "Impostor");
    return i;
  }
};
class NoId : public Provider {
 public:
  const ProviderInfo& info() const override {
    static const ProviderInfo i = TestInfo::make("", "music", "Base");
    return i;
  }
};
class BadSlot : public Provider {
 public:
  const ProviderInfo& info() const override {
    static const ProviderInfo i = TestInfo::make("zz_bad", "footage", "Bad");
    return i;
  }
};

class RegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    register_provider("Alpha", [] { return std::unique_ptr<Provider>(std::make_unique<Alpha>()); });
    register_provider("Hidden", [] { return std::unique_ptr<Provider>(std::make_unique<Hidden>()); });
    register_provider("Duplicate", [] { return std::unique_ptr<Provider>(std::make_unique<Duplicate>()); });
    register_provider("NoId", [] { return std::unique_ptr<Provider>(std::make_unique<NoId>()); });
  }
  testing::TempDir dir;
  testing::ScopedEnv data{"PRAMBLE_DATA", (dir.path() / "data").string()};
  testing::ScopedEnv shipped{"PRAMBLE_CATALOG_FILE",
                             dir.write("c.json", R"({"schema": 1, "providers": {"zz_alpha": {
                               "models": ["cat-1", "cat-2"], "status": {"message": "Having trouble.", "since": 1}}}})")
                                 .string()};
  void SetUp() override { core::catalog::load(true); }
};

TEST_F(RegistryTest, FindsAdaptersByIdAndKeepsTheFirstClassOfAnId) {
  const Registry& reg = discover();
  EXPECT_EQ(&reg, &discover());
  EXPECT_EQ(reg.find("zz_alpha")->class_name, "Alpha");
  auto a = get("zz_alpha");
  auto b = get("zz_alpha");
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->info().display_name, "Alpha Speech");
  EXPECT_NE(get("zz_hidden"), nullptr);  // not offered, still there
  try {
    get("nope");
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.sentence(), "Unknown provider: nope");
  }
}

TEST_F(RegistryTest, ScreenListsEverySlotWithOfferedCardsFilledFromTheCatalog) {
  const Json screen = catalog();
  ASSERT_EQ(screen.size(), 9u);
  const Json& tr = screen[3];
  EXPECT_EQ(tr["slot"], "transcription");
  std::vector<std::string> keys;
  for (auto it = tr.begin(); it != tr.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"slot", "name", "multi", "required", "providers"}));
  std::vector<std::string> ids;
  for (const auto& card : tr["providers"]) ids.push_back(card["id"]);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "zz_alpha"), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "zz_hidden"), 0);
  const Json card = get("zz_alpha")->config_schema();
  EXPECT_EQ(card["fields"][1]["options"], J(R"(["cat-1", "cat-2"])"));
  EXPECT_EQ(card["fields"][1]["default"], "cat-1");
  EXPECT_EQ(card["fields"][0]["type"], "secret");
  EXPECT_EQ(card["status"], J(R"({"message": "Having trouble.", "since": 1})"));
  for (const auto& slot : screen) {
    for (const auto& c : slot["providers"]) EXPECT_NE(c["display_name"], "Impostor");
  }
}

TEST_F(RegistryTest, CardsLinkTheKeyGuidesPageWhenThereIsOne) {
  // A guided service's card opens the guide's page, not the service's bare sign-up address.
  for (const char* id : {"elevenlabs_music", "deepgram", "claude"}) {
    SCOPED_TRACE(id);
    const Json* guide = core::keyhelp::guide(id);
    ASSERT_NE(guide, nullptr);
    EXPECT_EQ(get(id)->config_schema()["signup_url"], (*guide)["open"]);
  }
  EXPECT_NE(get("elevenlabs_music")->info().signup_url, (*core::keyhelp::guide("elevenlabs_music"))["open"]);
  // Without a guide the card keeps its own address.
  ASSERT_EQ(core::keyhelp::guide("ollama"), nullptr);
  EXPECT_EQ(get("ollama")->config_schema()["signup_url"], "https://ollama.com/download");
}

TEST_F(RegistryTest, SourceNamesAndBaseOperations) {
  EXPECT_EQ(source_name("my_media"), "Your library");
  EXPECT_EQ(source_name("   "), "");
  EXPECT_EQ(source_name("zz_alpha"), "Alpha Speech");
  EXPECT_EQ(source_name("my_source"), "My Source");
  EXPECT_EQ(source_name("old_films"), "Old Films");

  auto p = get("zz_alpha");
  EXPECT_TRUE(p->offered());
  EXPECT_EQ(p->estimate_cost(J("{}"), J("{}")), 0.0);
  EXPECT_EQ(p->choices("model", J("{}")), J("[]"));
  EXPECT_EQ(p->resolve(J(R"({"a": 1})"), J("{}")), J(R"({"a": 1})"));
  EXPECT_THROW(p->test(J("{}")), std::logic_error);
  EXPECT_EQ(Provider::need(J(R"({"k": "  abc  "})"), "k", "Gemini API key"), "abc");
  for (const char* config : {R"({"k": "   "})", R"({"k": null})", "{}"}) {
    try {
      Provider::need(J(config), "k", "Gemini API key");
      FAIL() << config;
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.sentence(), "Gemini API key is missing.");
    }
  }
}

TEST(HttpJson, PostsOnlyWithABodyAndLetsTheCallerReplaceAccept) {
  std::vector<net::TransportCall> calls;
  net::set_transport([&](const net::TransportCall& c) {
    calls.push_back(c);
    return net::Response{200, {}, c.data.value_or("{}"), c.url};
  });
  HttpJsonOptions post;
  post.body = J("{}");
  EXPECT_EQ(http_json("https://api.example.com/x", post), J("{}"));
  http_json("https://api.example.com/x");
  HttpJsonOptions o;
  o.headers = {{"accept", "text/plain"}};
  http_json("https://api.example.com/x", o);
  net::set_transport(nullptr);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].data, "{}");
  EXPECT_EQ(calls[0].timeout, 20);
  EXPECT_EQ(calls[1].method, "GET");
  EXPECT_EQ(calls[2].headers[1], (std::pair<std::string, std::string>{"Accept", "text/plain"}));
  net::set_transport([](const net::TransportCall& c) { return net::Response{200, {}, "<html>", c.url}; });
  EXPECT_THROW(http_json("https://api.example.com/x"), BadResponse);
  net::set_transport(nullptr);
}

TEST(RegistryLoading, AnUnknownSlotStopsTheLoadingEveryTime) {
  // The failure sticks for the life of the process, so it runs in a fresh child of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        detail::add_unit("engine/providers/music/bad.cpp", "BadSlot",
                         [] { return std::unique_ptr<Provider>(std::make_unique<BadSlot>()); });
        int failures = 0;
        for (int i = 0; i < 2; ++i) {
          try {
            discover();
          } catch (const base::ValueError& e) {
            if (e.sentence() == "BadSlot: unknown slot 'footage'") ++failures;
          }
        }
        std::_Exit(failures == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrio::providers
