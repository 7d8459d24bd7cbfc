// The provider stack, key, key help, provider test, choices, footage and provider health routes,
// over stand-in providers in the real registry.
#include "server/handlers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/errors.hpp"
#include "base/process.hpp"
#include "core/catalog.hpp"
#include "core/diag.hpp"
#include "core/keystore.hpp"
#include "core/stack.hpp"
#include "server/routes.hpp"
#include "support/env.hpp"
#include "providers/net/net.hpp"
#include "support/fake_http.hpp"
#include "support/fake_providers.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"
#include "support/refusal.hpp"

namespace kestrio::server {
namespace {

using kestrio::testing::refusal;

namespace fs = std::filesystem;
using providers::Field;
using providers::TestResult;
using testing::fake_provider;
using testing::ScopedEnv;
using testing::TempDir;

Field key_field() { return Field("api_key", "API key", "secret", true); }

class StackRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    core::keystore::use_memory_backend();
    core::catalog::load(true);
    llm_ = fake_provider("fk_llm", "llm", {key_field(), Field("model", "Model", "text", false, "m1"),
                                            Field("voice", "Voice", "select", false, nullptr, {}, "", "choices")});
    src_a_ = fake_provider("fk_src_a", "stock_footage", {key_field()});
    src_b_ = fake_provider("fk_src_b", "stock_footage");
    voice_ = fake_provider("fk_voice", "voiceover");
  }
  void TearDown() override { core::keystore::use_memory_backend(); }

  // The active profile with the stand-ins chosen.
  void choose() {
    core::stack::update([](Json& d) {
      Json& p = d["profiles"]["Default"];
      p["llm"] = Json{{"id", "fk_llm"}, {"enabled", false}, {"config", Json::object()}};
      p["stock_footage"] = Json{{{"id", "fk_src_a"}, {"enabled", false}, {"config", Json::object()}},
                                {{"id", "fk_src_b"}, {"config", Json::object()}}};
      p["llm_backup"] = Json{{{"id", "fk_llm"}, {"enabled", false}, {"config", Json::object()}}};
      p["voiceover"] = Json{{"id", "fk_voice"}, {"enabled", true}, {"config", Json::object()}};
    });
  }

  TempDir data_;
  ScopedEnv data_env_{"PRAMBLE_DATA", data_.path().string()};
  ScopedEnv catalog_env_{"PRAMBLE_CATALOG_FILE",
                         data_.write("shipped-catalog.json", R"({"schema": 1, "version": "t1", "providers": {
                           "fk_src_a": {"hosts": ["example.com"], "status": {"message": "Slow today."}}}})")
                             .string()};
  std::shared_ptr<testing::FakeScript> llm_, src_a_, src_b_, voice_;
};

// The diagnostics entries written for `where`.
std::vector<Json> entries_for(const std::string& where) {
  std::vector<Json> out;
  for (const Json& e : core::diag::recent(100)) {
    if (e.value("where", "") == where) out.push_back(e);
  }
  return out;
}

TEST_F(StackRoutes, RowsSitInTheTable) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"GET", "/providers"},      {"GET", "/stack"},          {"PUT", "/stack"},          {"PUT", "/stack/slot"},
      {"PUT", "/stack/active"},   {"POST", "/stack/profiles"}, {"PUT", "/keys"},           {"POST", "/keys/forget"},
      {"PUT", "/stack/ai_auto"},  {"POST", "/keys/check"},    {"GET", "/keys/guides"},    {"POST", "/providers/test"},
      {"POST", "/providers/choices"}, {"POST", "/footage/search"}, {"GET", "/providers/health"}};
  for (const auto& [method, path] : rows) EXPECT_TRUE(find_route(routes(), method, path)) << method << " " << path;
  EXPECT_FALSE(find_route(routes(), "POST", "/stack"));
}

TEST_F(StackRoutes, FreshStackIsShownWithoutWritingIt) {
  const Json view = h_stack_get(nullptr, {});
  EXPECT_EQ(view["active"], "Default");
  EXPECT_TRUE(view["profiles"].contains("Default"));
  EXPECT_FALSE(fs::exists(data_ / "stacks.json"));
}

TEST_F(StackRoutes, SavingAKeySwitchesTheProviderOnInListsOnly) {
  choose();
  EXPECT_EQ(h_key_put({{"provider", "fk_llm"}, {"field", "api_key"}, {"value", "sk-abcdefghij1234"}}, {}),
            (Json{{"masked", "sk-…1234"}}));
  EXPECT_EQ(core::keystore::get("fk_llm", "api_key"), "sk-abcdefghij1234");
  const Json view = h_stack_get(nullptr, {});
  const Json& p = view["profiles"]["Default"];
  EXPECT_EQ(p["llm_backup"][0]["enabled"], true);
  EXPECT_EQ(p["llm"]["enabled"], false) << "single slots are left as they are";
  EXPECT_EQ(p["llm"]["config"]["api_key"], (Json{{"masked", "sk-…1234"}}));
  EXPECT_EQ(testing::read_file(data_ / "stacks.json").find("sk-abc"), std::string::npos);

  EXPECT_EQ(h_key_put({{"provider", "fk_src_a"}, {"field", "api_key"}, {"value", ""}}, {}), (Json{{"masked", ""}}));
  EXPECT_EQ(h_stack_get(nullptr, {})["profiles"]["Default"]["stock_footage"][0]["enabled"], false);

  EXPECT_EQ(refusal([] { h_key_put({{"provider", "fk_llm"}, {"field", "model"}, {"value", "x"}}, {}); }),
            "That isn't a key setting of this service.");
  EXPECT_EQ(refusal([] { h_key_put({{"provider", "nobody"}, {"field", "api_key"}, {"value", "x"}}, {}); }),
            "That isn't a key setting of this service.");
  EXPECT_EQ(refusal([] { h_key_put({{"provider", "fk_llm"}, {"field", "api_key"}}, {}); }), "Missing or unknown: 'value'");
  EXPECT_EQ(core::keystore::get("fk_llm", "model"), "");
}

TEST_F(StackRoutes, EditsAnswerWithTheMaskedView) {
  choose();
  core::keystore::put("fk_llm", "api_key", "sk-abcdefghij1234");
  Json v = h_stack_slot({{"slot", "llm"}, {"value", {{"id", "fk_llm"}, {"config", {{"api_key", {{"masked", "sk-…1234"}}}}}}}}, {});
  EXPECT_EQ(v["profiles"]["Default"]["llm"]["config"]["api_key"], (Json{{"masked", "sk-…1234"}}));
  EXPECT_EQ(core::keystore::get("fk_llm", "api_key"), "sk-abcdefghij1234");
  EXPECT_EQ(refusal([] { h_stack_slot({{"slot", "voiceover_backup"}, {"value", Json::array()}}, {}); }),
            "voiceover_backup takes one provider or none");

  v = h_stack_duplicate({{"from", "Default"}, {"name", " Work "}}, {});
  EXPECT_EQ(v["active"], " Work ");
  EXPECT_EQ(h_stack_active({{"name", "Default"}}, {})["active"], "Default");
  v = h_stack_ai_auto({{"slot", "ai_video"}, {"max_per_video", 80}}, {});
  EXPECT_EQ(v["ai_auto"]["Default"]["ai_video"], (Json{{"auto_fill", false}, {"max_per_video", 50}}));
  v = h_stack_ai_auto({{"slot", "ai_video"}, {"max_per_video", "many"}, {"profile", nullptr}}, {});
  EXPECT_EQ(v["ai_auto"]["Default"]["ai_video"]["max_per_video"], 5);

  const Json forgot = h_key_forget({{"provider", "fk_llm"}}, {});
  EXPECT_EQ(forgot["forgot"], (Json{"fk_llm"}));
  EXPECT_EQ(forgot["stack"]["profiles"]["Default"]["llm"]["config"]["api_key"], (Json{{"masked", ""}}));

  // The whole document back, placeholders and all.
  core::keystore::put("fk_llm", "api_key", "sk-abcdefghij1234");
  v = h_stack_put(h_stack_get(nullptr, {}), {});
  EXPECT_EQ(core::keystore::get("fk_llm", "api_key"), "sk-abcdefghij1234");
  EXPECT_EQ(testing::read_file(data_ / "stacks.json").find("masked"), std::string::npos);
}

TEST_F(StackRoutes, WhatGetServesPutTakesBack) {
  // A new install's document, and stored ones whose list slots hold nothing (null), as files
  // written by hand or by earlier versions do.
  const std::vector<std::pair<std::string, Json>> stored = {
      {"research", nullptr}, {"stock_footage", nullptr}, {"llm_backup", nullptr}, {"music", nullptr}};
  EXPECT_NO_THROW(h_stack_put(h_stack_get(nullptr, {}), {})) << "a new install";
  for (const auto& [slot, value] : stored) {
    SCOPED_TRACE(slot);
    choose();
    Json doc = core::stack::load();
    doc["profiles"]["Default"][slot] = value;
    data_.write("stacks.json", base::json_text(doc));
    const Json served = h_stack_get(nullptr, {});
    Json back;
    ASSERT_NO_THROW(back = h_stack_put(served, {}));
    EXPECT_EQ(back, served);
  }
}

TEST_F(StackRoutes, ProviderTestUsesSavedKeysAndCardSettings) {
  core::keystore::put("fk_llm", "api_key", "sk-saved-000000");
  EXPECT_EQ(h_test({{"id", "fk_llm"}}, {}), (Json{{"ok", true}, {"message", "Works."}}));
  EXPECT_EQ(llm_->test_configs.back(), (Json{{"model", "m1"}, {"api_key", "sk-saved-000000"}}));

  h_test({{"id", "fk_llm"}, {"config", {{"model", false}, {"api_key", ""}, {"voice", {{"masked", "x"}}}}}}, {});
  EXPECT_EQ(llm_->test_configs.back(), (Json{{"model", false}, {"api_key", "sk-saved-000000"}}));
  h_test({{"id", "fk_llm"}, {"config", {{"api_key", "sk-typed-111111"}}}}, {});
  EXPECT_EQ(llm_->test_configs.back()["api_key"], "sk-typed-111111");

  llm_->test = [](const Json&) { return TestResult{false, "Downloading.", true}; };
  EXPECT_EQ(h_test({{"id", "fk_llm"}}, {}), (Json{{"ok", false}, {"pending", true}, {"message", "Downloading."}}));
  EXPECT_TRUE(entries_for("test fk_llm").empty()) << "a pending test is no failure";
  llm_->test = [](const Json&) { return TestResult{false, "Your credit balance is too low."}; };
  const Json failed = h_test({{"id", "fk_llm"}}, {});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["message"], "Your credit balance is too low.");
  EXPECT_EQ(failed["kind"], "credit");
  EXPECT_TRUE(failed["link"].is_null()) << "no guide for a stand-in";
  const auto noted = entries_for("test fk_llm");
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0]["level"], "warning");
  EXPECT_EQ(noted[0]["message"], "Your credit balance is too low.");
  EXPECT_EQ(noted[0]["context"], (Json{{"provider", "fk_llm"}}));

  EXPECT_EQ(refusal([] { h_test(Json::object(), {}); }), "Missing or unknown: 'id'");
  EXPECT_EQ(refusal([] { h_test({{"id", "nobody"}}, {}); }), "Missing or unknown: 'nobody'");
}

TEST_F(StackRoutes, KeyCheckCleansSavesTestsAndExplains) {
  choose();
  const Json good = h_key_check({{"provider", "fk_llm"}, {"value", " Bearer sk-abcdefghij1234 "}}, {});
  EXPECT_EQ(good, (Json{{"ok", true}, {"kind", "ok"}, {"message", "Works."}, {"cleaned", true}, {"saved", true}}));
  EXPECT_EQ(core::keystore::get("fk_llm", "api_key"), "sk-abcdefghij1234");
  EXPECT_EQ(llm_->test_configs.back()["api_key"], "sk-abcdefghij1234");
  EXPECT_EQ(h_stack_get(nullptr, {})["profiles"]["Default"]["llm_backup"][0]["enabled"], true);

  EXPECT_EQ(h_key_check({{"provider", "fk_llm"}, {"value", "Bearer sk-short"}}, {})["message"],
            "That's too short to be a key. Copy the whole key with the Copy button next to it, then paste again.");
  EXPECT_EQ(core::keystore::get("fk_llm", "api_key"), "sk-abcdefghij1234") << "a refused paste saves nothing";

  llm_->test = [](const Json&) -> TestResult { throw providers::AuthError("The key was rejected (401 Unauthorized)."); };
  const Json bad = h_key_check({{"provider", "fk_llm"}, {"value", "sk-zyxwvutsrq9876"}}, {});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["saved"], true);
  EXPECT_EQ(bad["kind"], "rejected");
  EXPECT_EQ(core::keystore::get("fk_llm", "api_key"), "sk-zyxwvutsrq9876");
  EXPECT_EQ(refusal([] { h_key_check({{"value", "x"}}, {}); }), "Missing or unknown: 'provider'");
}

TEST_F(StackRoutes, KeyCheckAgainstAFakeService) {
  testing::FakeHttp service;
  service.on("GET", "/v1/me", [](const testing::FakeRequest& r) {
    if (r.headers.value("Authorization") == "Bearer good-key-123456") return testing::FakeAnswer::json(200, R"({"me": 1})");
    return testing::FakeAnswer::json(401, R"({"error": "bad key"})");
  });
  auto svc = fake_provider("fk_service", "research", {key_field()});
  const std::string url = service.url() + "/v1/me";
  svc->test = [url](const Json& config) {
    providers::net::RequestOptions o;
    o.headers = {{"Authorization", "Bearer " + config.value("api_key", "")}};
    o.attempts = 1;
    o.label = "Fake service";
    providers::net::get_json(url, o);
    return TestResult{true, "Connected."};
  };
  EXPECT_EQ(h_key_check({{"provider", "fk_service"}, {"value", "Bearer good-key-123456\n"}}, {})["message"], "Connected.");
  const Json bad = h_key_check({{"provider", "fk_service"}, {"value", "'wrong-key-654321'"}}, {});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["saved"], true);
  EXPECT_EQ(bad["kind"], "rejected") << bad["message"];
  EXPECT_EQ(service.requests().back().headers.value("Authorization"), "Bearer wrong-key-654321");
}

TEST_F(StackRoutes, ChoicesAreCleanedAndCut) {
  llm_->choices = [](const std::string&, const Json&) {
    Json out = Json::array();
    out.push_back({{"value", ""}});
    out.push_back({{"value", 7}});
    out.push_back("text");
    out.push_back({{"value", "v-long"}, {"label", std::string(200, 'x')}});
    for (int i = 0; i < 600; ++i) out.push_back({{"value", "v" + std::to_string(i)}});
    return out;
  };
  const Json got = h_choices({{"id", "fk_llm"}, {"field", "voice"}}, {});
  EXPECT_EQ(got["error"], "");
  ASSERT_EQ(got["choices"].size(), 500u);
  EXPECT_EQ(got["choices"][0]["label"], std::string(120, 'x'));
  EXPECT_EQ(got["choices"][1], (Json{{"value", "v0"}, {"label", "v0"}}));

  llm_->choices = [](const std::string&, const Json&) -> Json { throw providers::AuthError("Fake: key refused."); };
  EXPECT_EQ(h_choices({{"id", "fk_llm"}, {"field", "voice"}}, {}), (Json{{"choices", Json::array()}, {"error", "Fake: key refused."}}));
  for (const char* field : {"model", "api_key", "nothing"}) {
    EXPECT_EQ(refusal([&] { h_choices({{"id", "fk_llm"}, {"field", field}}, {}); }), "That setting has no picker.");
  }
}

Json candidate(const std::string& source, const std::string& id, const std::string& license) {
  return {{"source", source}, {"asset_id", id}, {"kind", "video"}, {"url", "https://example.com/" + id},
          {"page_url", "https://example.com/p/" + id}, {"license", license}};
}

TEST_F(StackRoutes, FootageSearchWalksTheEnabledSourcesPastAFailure) {
  choose();
  core::stack::update([](Json& d) { d["profiles"]["Default"]["stock_footage"][0]["enabled"] = true; });
  core::keystore::put("fk_src_a", "api_key", "a-key-123456");
  src_a_->run = [](const Json& req, const Json&) -> Json {
    if (req["query"] == "boats") throw providers::Unavailable("Fake A is having trouble.");
    return Json{candidate("a", "1", "cc0"), candidate("a", "2", "all-rights-reserved"), candidate("a", "2", "all-rights-reserved")};
  };
  src_b_->run = [](const Json& req, const Json&) {
    return Json{candidate("b", req["query"].get<std::string>(), "pexels"), candidate("a", "1", "cc0")};
  };
  const Json got = h_footage({{"queries", {"ships", "boats"}}, {"want", 5}}, {});
  std::vector<std::string> ids;
  for (const Json& c : got["candidates"]) ids.push_back(c["source"].get<std::string>() + c["asset_id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "bships", "bboats"}));
  EXPECT_EQ(got["dropped"], 1);
  EXPECT_EQ(got["errors"], (Json{{{"source", "fk_src_a"}, {"message", "Fake A is having trouble."}}}));
  EXPECT_EQ(src_a_->run_calls[0]["config"]["api_key"], "a-key-123456");
  EXPECT_EQ(src_a_->run_calls[0]["request"], (Json{{"query", "ships"}, {"limit", 5}}));

  // Sources given in the request replace the profile's; enough from the first stops the search.
  src_b_->run_calls.clear();
  const Json one = h_footage({{"queries", {"x", "y"}}, {"want", 1}, {"sources", {{{"id", "fk_src_b"}}, {{"id", "fk_src_a"}}}}}, {});
  EXPECT_EQ(one["candidates"].size(), 2u) << "every candidate of the finishing query is taken";
  EXPECT_EQ(src_b_->run_calls.size(), 1u);
  EXPECT_EQ(refusal([] { h_footage(Json::object(), {}); }), "Missing or unknown: 'queries'");
}

TEST_F(StackRoutes, HealthReportsPassFailPendingAndHangUnderOneDeadline) {
  auto hang = fake_provider("fk_hang", "research");
  auto release = std::make_shared<std::atomic<bool>>(false);
  hang->test = [release](const Json&) {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return TestResult{true, "late"};
  };
  llm_->test = [](const Json&) -> TestResult { throw providers::AuthError("Fake: key refused."); };
  voice_->test = [](const Json&) { return TestResult{false, std::string(1000, 'v'), true}; };
  core::stack::update([](Json& d) {
    Json& p = d["profiles"]["Default"];
    p = Json::object();
    p["llm"] = Json{{"id", "fk_llm"}, {"enabled", false}};
    p["research"] = Json{{{"id", "fk_hang"}}};
    p["voiceover"] = Json{{"id", "fk_voice"}};
    p["stock_footage"] = Json{{{"id", "fk_src_b"}, {"enabled", true}}, {{"id", "fk_src_a"}, {"enabled", false}}};
  });

  const auto start = std::chrono::steady_clock::now();
  const Json out = health(std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  std::map<std::string, Json> by_id;
  for (const Json& r : out["results"]) by_id[r["id"]] = r;
  EXPECT_FALSE(by_id.count("fk_llm")) << "switched off, even in a single slot";
  EXPECT_FALSE(by_id.count("fk_src_a"));
  EXPECT_EQ(by_id["fk_hang"], (Json{{"slot", "research"}, {"id", "fk_hang"}, {"ok", false},
                                     {"message", "Didn't answer within 45 seconds."}, {"ms", 300}, {"notice", nullptr}}));
  EXPECT_EQ(by_id["fk_src_b"]["ok"], true);
  EXPECT_EQ(by_id["fk_voice"]["pending"], true);
  EXPECT_EQ(by_id["fk_voice"]["message"].get<std::string>().size(), 300u);
  EXPECT_EQ(out["catalog"]["version"], "t1");

  // A second call while the first hang is still running waits for that same check.
  const Json again = health(std::chrono::milliseconds(100));
  EXPECT_EQ(hang->test_configs.size(), 1u);
  EXPECT_EQ(again["results"].size(), out["results"].size());
  // Let the hung check finish before the test ends (a third call waits for it, or for a fresh one
  // should it have just finished).
  *release = true;
  const Json last = health(std::chrono::seconds(20));
  for (const Json& r : last["results"]) {
    if (r["id"] == "fk_hang") {
      EXPECT_EQ(r["message"], "late");
    }
  }
}

TEST_F(StackRoutes, HealthRecordsACrashOnceAndARefusalAsAWarning) {
  auto crash = fake_provider("fk_crash", "music");
  crash->test = [](const Json&) -> TestResult { throw std::out_of_range("index 3"); };
  llm_->test = [](const Json&) -> TestResult { throw providers::AuthError("Fake: key refused."); };
  data_.write("stacks.json", R"({"active": "A", "profiles": {"A": {"music": [{"id": "fk_crash"}], "llm": {"id": "fk_llm"}}}})");
  const Json out = health(std::chrono::milliseconds(2000));
  std::map<std::string, Json> by_id;
  for (const Json& r : out["results"]) by_id[r["id"]] = r;
  const std::string said = by_id["fk_crash"]["message"];
  EXPECT_EQ(said.rfind("Unexpected problem (out_of_range). Report ", 0), 0u) << said;
  const auto crashed = entries_for("check fk_crash");
  ASSERT_EQ(crashed.size(), 1u);
  EXPECT_EQ(crashed[0]["level"], "error");
  EXPECT_NE(said.find(crashed[0]["id"].get<std::string>()), std::string::npos);
  EXPECT_EQ(by_id["fk_llm"]["message"], "Fake: key refused.");
  const auto refused = entries_for("check fk_llm");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["level"], "warning");
  EXPECT_EQ(refused[0]["context"], (Json{{"provider", "fk_llm"}, {"slot", "llm"}}));
}

TEST_F(StackRoutes, HealthNamesAnUnknownProviderAndAServiceNotice) {
  src_a_->test = [](const Json&) { return TestResult{true, "ok"}; };
  // A stored document whose provider is gone is cleared on load, so build the checks from a
  // profile that names the provider only in a slot the upgrade does not look at.
  data_.write("stacks.json", R"({"active": "A", "profiles": {"A": {"llm_backup": [{"id": "fk_gone"}],
    "stock_footage": [{"id": "fk_src_a"}]}}})");
  const Json out = health(std::chrono::milliseconds(2000));
  std::map<std::string, Json> by_id;
  for (const Json& r : out["results"]) by_id[r["id"]] = r;
  EXPECT_EQ(by_id["fk_gone"]["message"], "Unknown provider: fk_gone");
  EXPECT_EQ(by_id["fk_gone"]["ok"], false);
  EXPECT_EQ(by_id["fk_src_a"]["notice"], (Json{{"message", "Slow today."}}));
}

// One test against the real keychain, in this test process's private keyring session.
TEST(StackRoutesOnKeyring, SavedKeyIsInTheKeychainAndNotInTheFile) {
  testing::shared_keyring();
  core::keystore::use_backend(std::make_shared<core::keystore::SystemBackend>());
  TempDir data;
  ScopedEnv env{"PRAMBLE_DATA", data.path().string()};
  fake_provider("fk_keyring", "research", {key_field()});
  h_key_put({{"provider", "fk_keyring"}, {"field", "api_key"}, {"value", "tvly-real-keychain-1"}}, {});
  base::ProcessOptions opts;
  for (const auto& [k, v] : testing::shared_keyring().child_env()) opts.env[k] = v;
  opts.timeout = std::chrono::seconds(20);
  const auto r = base::run_process(
      {"secret-tool", "lookup", "service", "com.kestrio.app", "username", "fk_keyring.api_key"}, opts);
  EXPECT_EQ(r.out, "tvly-real-keychain-1");
  EXPECT_EQ(h_stack_get(nullptr, {})["profiles"]["Default"].dump().find("tvly-real"), std::string::npos);
  h_key_forget({{"provider", "fk_keyring"}}, {});
  EXPECT_EQ(core::keystore::get("fk_keyring", "api_key"), "");
  core::keystore::use_memory_backend();
}

}  // namespace
}  // namespace kestrio::server
