#include "core/keystore.hpp"

#include "base/errors.hpp"
#include "base/process.hpp"
#include "platform/keychain.hpp"
#include "support/env.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestrio::core::keystore {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

const std::string kService(SERVICE);
const std::string kLegacy(LEGACY_SERVICES[0]);

// An in-memory store that records every call ("set <service> <account>") and refuses the calls
// `refuse` picks, with `refusal` as the error text.
class ScriptedStore : public Memory {
 public:
  std::vector<std::string> calls;
  std::function<bool(const std::string& op, const std::string& service, const std::string& account)> refuse;
  std::string refusal = "The store refused.";
  // When set, refusals are the platform store's own error of this reason, `refusal` its detail.
  std::optional<platform::KeychainError::Reason> reason;

  std::optional<std::string> get_password(const std::string& s, const std::string& a) override {
    check("get", s, a);
    return Memory::get_password(s, a);
  }
  void set_password(const std::string& s, const std::string& a, const std::string& v) override {
    check("set", s, a);
    Memory::set_password(s, a, v);
  }
  void delete_password(const std::string& s, const std::string& a) override {
    check("delete", s, a);
    Memory::delete_password(s, a);
  }
  // Direct access that is not logged.
  std::optional<std::string> peek(const std::string& s, const std::string& a) { return Memory::get_password(s, a); }
  void seed(const std::string& s, const std::string& a, const std::string& v) { Memory::set_password(s, a, v); }

 private:
  void check(const std::string& op, const std::string& s, const std::string& a) {
    calls.push_back(op + " " + s + " " + a);
    if (!refuse || !refuse(op, s, a)) return;
    if (!reason) throw base::RuntimeError(refusal);
    throw platform::KeychainError(*reason == platform::KeychainError::Reason::locked ? platform::KEYCHAIN_LOCKED
                                                                                   : platform::KEYCHAIN_MISSING,
                                  refusal, *reason);
  }
};

class Keystore : public ::testing::Test {
 protected:
  void SetUp() override { use_backend(store_); }
  void TearDown() override { use_memory_backend(); }

  std::string slots_text() { return testing::read_file(data_ / "keychain_slots.json"); }
  void write_slots(const std::string& text) { data_.write("keychain_slots.json", text); }

  TempDir data_;
  ScopedEnv data_env_{"PRAMBLE_DATA", data_.path().string()};
  std::shared_ptr<ScriptedStore> store_ = std::make_shared<ScriptedStore>();
};

TEST_F(Keystore, NamesAndAccounts) {
  EXPECT_EQ(name("elevenlabs", "api_key"), "elevenlabs.api_key");
  EXPECT_EQ(account("elevenlabs.api_key", 0), "elevenlabs.api_key");
  EXPECT_EQ(account("elevenlabs.api_key", 3), "elevenlabs.api_key~3");
  EXPECT_EQ(slots_path(), data_ / "keychain_slots.json");
}

TEST_F(Keystore, ANeverSavedKeyIsEmptyAndWritesNothing) {
  EXPECT_EQ(get("pexels", "api_key"), "");
  EXPECT_FALSE(fs::exists(data_ / "keychain_slots.json"));
  EXPECT_EQ(store_->calls, (std::vector<std::string>{"get " + kService + " pexels.api_key",
                                                     "get " + kLegacy + " pexels.api_key"}));
}

TEST_F(Keystore, PutReplacesAndGetReturnsTheValueUntrimmed) {
  put("pexels", "api_key", " px-1 ");
  put("pexels", "api_key", " px-2 ");
  EXPECT_EQ(get("pexels", "api_key"), " px-2 ");
  EXPECT_FALSE(fs::exists(data_ / "keychain_slots.json")) << "slot 0 is never recorded";
}

TEST_F(Keystore, ALegacyKeyIsCopiedForwardAndKept) {
  store_->seed(kLegacy, "gemini.api_key", "AIza-old");
  EXPECT_EQ(get("gemini", "api_key"), "AIza-old");
  EXPECT_EQ(store_->peek(kService, "gemini.api_key"), "AIza-old");
  EXPECT_EQ(store_->peek(kLegacy, "gemini.api_key"), "AIza-old");

  // A failing legacy read counts as no key; a failing copy still returns the key.
  store_->refuse = [](const std::string& op, const std::string& s, const std::string&) {
    return (op == "get" && s == kLegacy) || op == "set";
  };
  store_->seed(kLegacy, "claude.api_key", "sk-ant-old");
  EXPECT_EQ(get("claude", "api_key"), "");
  store_->refuse = [](const std::string& op, const std::string&, const std::string&) { return op == "set"; };
  EXPECT_EQ(get("claude", "api_key"), "sk-ant-old");
  EXPECT_EQ(store_->peek(kService, "claude.api_key"), std::nullopt);
}

TEST_F(Keystore, AnEmptyEntryAtSlotZeroStillFallsBackToTheLegacyKey) {
  store_->seed(kLegacy, "tavily.api_key", "tvly-old");
  put("tavily", "api_key", "");
  EXPECT_EQ(store_->peek(kService, "tavily.api_key"), "");
  EXPECT_EQ(get("tavily", "api_key"), "tvly-old");
  EXPECT_EQ(store_->peek(kService, "tavily.api_key"), "tvly-old");
}

TEST_F(Keystore, ARecordedSlotIsFinalEvenWhenEmpty) {
  write_slots(R"({"gemini.api_key": 2})");
  store_->seed(kLegacy, "gemini.api_key", "AIza-old");
  store_->seed(kService, "gemini.api_key", "AIza-bare");
  EXPECT_EQ(get("gemini", "api_key"), "");
  EXPECT_EQ(store_->calls, (std::vector<std::string>{"get " + kService + " gemini.api_key~2"}));
}

TEST_F(Keystore, ARefusedAccountMovesTheKeyToTheNextSlot) {
  store_->seed(kService, "elevenlabs.api_key", "old");
  store_->refuse = [](const std::string& op, const std::string&, const std::string& a) {
    return op == "set" && a == "elevenlabs.api_key";
  };
  put("elevenlabs", "api_key", "new");
  EXPECT_EQ(slots_text(), "{\n \"elevenlabs.api_key\": 1\n}");
  EXPECT_EQ(store_->peek(kService, "elevenlabs.api_key~1"), "new");
  EXPECT_EQ(store_->peek(kService, "elevenlabs.api_key"), std::nullopt) << "the old entry is removed";
  EXPECT_EQ(get("elevenlabs", "api_key"), "new");
}

TEST_F(Keystore, TwentyRefusalsRaiseTheFirstAndChangeNothing) {
  write_slots(R"({"openai.api_key": 3})");
  // Each refusal has its own text, so the one raised can be told.
  int n = 0;
  store_->refuse = [&](const std::string& op, const std::string&, const std::string&) {
    if (op != "set") return false;
    store_->refusal = ++n == 1 ? "first" : "refusal " + std::to_string(n);
    return true;
  };
  try {
    put("openai", "api_key", "sk-x");
    FAIL() << "expected the store's error";
  } catch (const base::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  std::vector<std::string> expected;
  for (int k = 3; k <= 22; ++k) expected.push_back("set " + kService + " openai.api_key~" + std::to_string(k));
  EXPECT_EQ(store_->calls, expected);
  EXPECT_EQ(slots_text(), R"({"openai.api_key": 3})");
}

TEST_F(Keystore, RemoveClearsEverySlotAndTheLegacyEntry) {
  write_slots("{\n \"a.x\": 5,\n \"pexels.api_key\": 2\n}");
  store_->seed(kService, "pexels.api_key~2", "px");
  store_->seed(kLegacy, "pexels.api_key", "px-old");
  remove("pexels", "api_key");
  EXPECT_EQ(store_->calls, (std::vector<std::string>{"delete " + kService + " pexels.api_key",
                                                     "delete " + kService + " pexels.api_key~1",
                                                     "delete " + kService + " pexels.api_key~2",
                                                     "delete " + kLegacy + " pexels.api_key"}));
  EXPECT_EQ(slots_text(), "{\n \"a.x\": 5\n}");
  EXPECT_EQ(get("pexels", "api_key"), "");
}

TEST_F(Keystore, RemoveOfAMissingKeyIsQuietAndCreatesNoFile) {
  store_->refuse = [](const std::string& op, const std::string&, const std::string&) { return op == "delete"; };
  for (const char* text : {"Item not found.", "NOT FOUND", "The specified item could not be found (-25300)."}) {
    store_->refusal = text;
    EXPECT_TRUE(remove("nobody", "api_key")) << text;
    EXPECT_FALSE(fs::exists(data_ / "keychain_slots.json")) << text;
  }
}

TEST_F(Keystore, AnEntryThatRefusesToGoIsSteppedOver) {
  write_slots(R"({"pexels.api_key": 2})");
  store_->seed(kService, "pexels.api_key~1", "stuck");
  store_->refuse = [](const std::string& op, const std::string&, const std::string& a) {
    return op == "delete" && a == "pexels.api_key~1";
  };
  EXPECT_FALSE(remove("pexels", "api_key")) << "hidden is not gone";
  EXPECT_EQ(slots_text(), "{\n \"pexels.api_key\": 3\n}");
  EXPECT_EQ(get("pexels", "api_key"), "");
  // The next save starts at the empty slot above.
  store_->refuse = nullptr;
  put("pexels", "api_key", "px-new");
  EXPECT_EQ(store_->peek(kService, "pexels.api_key~3"), "px-new");
  EXPECT_EQ(get("pexels", "api_key"), "px-new");
}

TEST_F(Keystore, AStoreThatIsGoneAltogether) {
  store_->refuse = [](const std::string&, const std::string&, const std::string&) { return true; };
  store_->refusal = "Cannot autolaunch D-Bus without X11 $DISPLAY";
  EXPECT_THROW(get("pexels", "api_key"), base::RuntimeError);
  EXPECT_THROW(put("pexels", "api_key", "px"), base::RuntimeError);
  EXPECT_FALSE(fs::exists(data_ / "keychain_slots.json"));
  EXPECT_NO_THROW(remove("pexels", "api_key"));
  EXPECT_EQ(slots_text(), "{\n \"pexels.api_key\": 1\n}");
}

TEST_F(Keystore, ALockedOrMissingStoreStopsAtOnceSaysSoAndChangesNothing) {
  using Reason = platform::KeychainError::Reason;
  struct Case {
    const char* name;
    Reason reason;
    const char* sentence;
    bool read_fails;  // a missing store holds no key, a locked one holds keys it won't give
  };
  const Case cases[] = {
      {"locked", Reason::locked, platform::KEYCHAIN_LOCKED, true},
      {"missing", Reason::unavailable, platform::KEYCHAIN_MISSING, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_slots(R"({"pexels.api_key": 2})");
    store_->calls.clear();
    store_->reason = c.reason;
    store_->refusal = std::string("Cannot create an item in a ") + c.name + " collection";
    store_->refuse = [](const std::string&, const std::string&, const std::string&) { return true; };
    const auto says_so = [&](const std::function<void()>& op) {
      try {
        op();
        ADD_FAILURE() << "expected the store's error";
      } catch (const platform::KeychainError& e) {
        EXPECT_EQ(e.reason(), c.reason);
        EXPECT_STREQ(e.what(), c.sentence);
        EXPECT_TRUE(e.expected()) << "the customer's to fix, not a fault";
      }
    };
    says_so([] { put("pexels", "api_key", "px"); });
    EXPECT_EQ(store_->calls.size(), 1u) << "one write, not one per keychain slot (an unlock prompt each)";
    says_so([] { remove("pexels", "api_key"); });
    if (c.read_fails) {
      says_so([] { get("pexels", "api_key"); });
    } else {
      EXPECT_EQ(get("pexels", "api_key"), "");
    }
    EXPECT_EQ(slots_text(), R"({"pexels.api_key": 2})") << "the key was neither moved nor hidden";
  }
  // The store's own words are in the diagnostics log for support; the customer got the sentence.
  const std::string log = testing::read_file(data_ / "logs" / "errors.jsonl");
  EXPECT_NE(log.find("Cannot create an item in a locked collection"), std::string::npos) << log;
}

TEST_F(Keystore, SlotsFileReading) {
  struct Case {
    const char* text;
    std::map<std::string, long long> want;
  };
  const Case cases[] = {
      {R"({"a.x": 2, "b.y": "7", "c.z": 3.9, "d.w": " -1 "})", {{"a.x", 2}, {"b.y", 7}, {"c.z", 3}, {"d.w", -1}}},
      {R"([1, 2])", {}},
      {R"({"a.x": 2, "b.y": null})", {}},
      {R"({"a.x": 2, "b.y": "two"})", {}},
      {R"({"a.x": 2, "b.y": "2.5"})", {}},
      {R"({"a.x": 2)", {}},
      {R"({"a.x": 2, "b.y": 9223372036854775807})", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    write_slots(c.text);
    EXPECT_EQ(slots(), c.want) << c.text;
  }
  fs::remove(data_ / "keychain_slots.json");
  EXPECT_TRUE(slots().empty());
}

TEST_F(Keystore, SlotsFileWriting) {
  // A damaged file counts as empty and is written afresh at the next change.
  write_slots("not json");
  set_slot("zeta.api_key", 4);
  set_slot("\xc3\xa9t\xc3\xa9.api_key", 1);
  set_slot("alpha.api_key", 2);
  EXPECT_EQ(slots_text(), "{\n \"alpha.api_key\": 2,\n \"zeta.api_key\": 4,\n \"\\u00e9t\\u00e9.api_key\": 1\n}");
  EXPECT_FALSE(fs::exists(data_ / "keychain_slots.json.tmp"));

  // Recording what is already recorded leaves the file alone, whatever its layout.
  write_slots(R"({"alpha.api_key": "2"})");
  set_slot("alpha.api_key", 2);
  set_slot("beta.api_key", 0);
  EXPECT_EQ(slots_text(), R"({"alpha.api_key": "2"})");
  set_slot("alpha.api_key", 0);
  EXPECT_EQ(slots_text(), "{}");
}

TEST(KeystoreMasked, ShowsOnlyTheEnds) {
  struct Case {
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "…a"},
      {"abcdefgh", "…gh"},
      {"abcdefghi", "ab…fghi"},
      {"sk-abcdefghijkl", "sk-…ijkl"},
      {"AIzaSyD0123", "AI…0123"},
      {"ééééééééé", "éé…éééé"},
      {"日本語日本語日本", "…日本"},
  };
  for (const auto& c : cases) EXPECT_EQ(masked(c.value), c.want) << c.value;
}

// The same operations against a real Secret Service, in a private session.
class KeystoreOnKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::shared_keyring();
    use_backend(std::make_shared<SystemBackend>());
  }
  void TearDown() override { use_memory_backend(); }

  TempDir data_;
  ScopedEnv data_env_{"PRAMBLE_DATA", data_.path().string()};
};

TEST_F(KeystoreOnKeyring, SavesReadsCopiesForwardAndForgets) {
  base::ProcessOptions opts;
  for (const auto& [k, v] : testing::shared_keyring().child_env()) opts.env[k] = v;
  opts.timeout = std::chrono::seconds(20);
  auto lookup = [&](const std::string& service, const std::string& account) {
    return base::run_process({"secret-tool", "lookup", "service", service, "username", account}, opts);
  };

  put("pexels", "api_key", "px-123456789");
  EXPECT_EQ(get("pexels", "api_key"), "px-123456789");
  EXPECT_EQ(lookup(kService, "pexels.api_key").out, "px-123456789");

  // A key saved only under the old service name.
  opts.stdin_data = "AIza-legacy-key";
  auto r = base::run_process({"secret-tool", "store", "--label=x", "service", kLegacy, "username", "gemini.api_key",
                              "application", "another keyring client"},
                             opts);
  opts.stdin_data.reset();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(get("gemini", "api_key"), "AIza-legacy-key");
  EXPECT_EQ(lookup(kService, "gemini.api_key").out, "AIza-legacy-key");

  remove("gemini", "api_key");
  remove("pexels", "api_key");
  remove("never", "api_key");  // the store's "not found" is no error
  EXPECT_EQ(get("gemini", "api_key"), "");
  EXPECT_NE(lookup(kLegacy, "gemini.api_key").exit_code, 0);
  EXPECT_NE(lookup(kService, "pexels.api_key").exit_code, 0);
  EXPECT_FALSE(fs::exists(data_ / "keychain_slots.json"));
}

}  // namespace
}  // namespace kestrio::core::keystore
