// The provider stack: starters, upgrades on load, the store, secrets, slot resolution, editing and
// the settings view, over a small registry of stand-in providers and the in-memory keychain.
#include "core/stack.hpp"

#include "core/keystore.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "base/threads.hpp"
#include "support/refusal.hpp"

namespace kestrio::core::stack {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

FieldFacts secret(const std::string& key, bool required = true) { return {key, "secret", required, nullptr}; }

// A registry shaped like the real one, with switches for what a test changes.
struct FakeRegistry {
  std::map<std::string, bool> offered;  // ids answering false to offered()
  std::set<std::string> missing;        // ids left out of the registry

  Providers look() const {
    Providers p;
    p.slots = {{"llm", "Script writer", false},          {"research", "Fact finding", true},
               {"voiceover", "Narrator voice", false},    {"transcription", "Captions", false},
               {"stock_footage", "Footage and photos", true}, {"ai_image", "AI pictures", true},
               {"ai_video", "AI video clips", true},      {"music", "Music", true},
               {"publishing", "Publish", false}};
    p.key_families = {{"gemini", "gemini_tts", "gemini_image", "gemini_video"},
                      {"openai", "openai_image", "openai_search"},
                      {"elevenlabs", "elevenlabs_music"},
                      {"claude", "claude_search"},
                      {"minimax", "minimax_video"}};
    const auto add = [&](const std::string& id, const std::string& slot, std::vector<FieldFacts> fields = {}) {
      if (missing.count(id)) return;
      const auto it = offered.find(id);
      const bool on = it == offered.end() || it->second;
      p.providers.push_back({id, slot, "The " + id, std::move(fields), [on] { return on; }});
    };
    add("ollama", "llm", {{"model", "text", false, "llama3"}, {"host", "text", false, nullptr}, {"temperature", "number", false, 0}});
    add("claude", "llm", {secret("api_key"), {"model", "text", false, "sonnet"}});
    add("openai", "llm", {secret("api_key")});
    for (const char* id : {"wikipedia", "web_fetch"}) add(id, "research");
    add("claude_search", "research", {secret("api_key", false)});
    add("openai_search", "research", {secret("api_key", false)});
    add("tavily", "research", {secret("api_key")});
    add("perplexity", "research", {secret("api_key")});
    add("gemini_tts", "voiceover", {secret("api_key")});
    add("elevenlabs", "voiceover", {secret("api_key")});
    add("kokoro", "voiceover");
    add("whisper_cpp", "transcription");
    const std::set<std::string> keyed = {"smithsonian", "pixabay", "pexels", "unsplash", "europeana",
                                         "dvids",       "nara",    "flickr", "coverr"};
    for (const std::string& id : FOOTAGE) {
      if (id == "openverse") {
        add(id, "stock_footage", {secret("client_id", false), secret("client_secret", false)});
      } else if (keyed.count(id)) {
        add(id, "stock_footage", {secret("api_key"), {"per_page", "number", false, 10}});
      } else {
        add(id, "stock_footage");
      }
    }
    add("openai_image", "ai_image", {secret("api_key")});
    add("flux", "ai_image", {secret("api_key")});
    add("runway", "ai_video", {secret("api_key")});
    add("minimax_video", "ai_video", {secret("api_key", false)});
    add("library", "music");
    add("blotato", "publishing", {secret("api_key")});
    return p;
  }
};

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keystore::use_memory_backend();
    set_provider_source([this] { return registry_->look(); });
  }
  void TearDown() override {
    set_provider_source({});
    keystore::use_memory_backend();
  }

  std::string file_text() const { return testing::read_file(data_ / "stacks.json"); }
  void write_stack(const Json& doc) { data_.write("stacks.json", base::json_text(doc)); }
  static std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const Json& e : list) out.push_back(e["id"].get<std::string>());
    return out;
  }
  static std::vector<std::string> on_ids(const Json& list) {
    std::vector<std::string> out;
    for (const Json& e : list) {
      if (e.value("enabled", true)) out.push_back(e["id"].get<std::string>());
    }
    return out;
  }
  static Json entry(const std::string& id, Json config = Json::object(), std::optional<bool> enabled = true) {
    Json e = {{"id", id}};
    if (enabled) e["enabled"] = *enabled;
    e["config"] = std::move(config);
    return e;
  }

  TempDir data_;
  ScopedEnv data_env_{"PRAMBLE_DATA", data_.path().string()};
  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
};

// ---- Starters ---------------------------------------------------------------------------------

using StackStarter = StackTest;

TEST_F(StackStarter, FreeStarterIsTheDocumentedProfile) {
  const Json s = starter("free");
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"llm", "research", "voiceover", "transcription", "stock_footage",
                                            "ai_image", "ai_video", "music", "publishing", "voiceover_backup"}));
  EXPECT_EQ(s["llm"], entry("ollama"));
  EXPECT_EQ(ids(s["research"]), (std::vector<std::string>{"wikipedia", "web_fetch", "claude_search",
                                                          "openai_search", "tavily", "perplexity"}));
  EXPECT_EQ(on_ids(s["research"]), (std::vector<std::string>{"wikipedia", "web_fetch"}));
  EXPECT_EQ(ids(s["stock_footage"]), FOOTAGE);
  EXPECT_EQ(on_ids(s["stock_footage"]),
            (std::vector<std::string>{"my_media", "wikimedia", "loc", "internet_archive", "nasa", "openverse", "met",
                                      "artic", "wellcome", "nasa_svs", "inaturalist", "cleveland"}));
  EXPECT_EQ(s["voiceover"], entry("gemini_tts"));
  EXPECT_EQ(s["ai_video"], Json::array());
  EXPECT_TRUE(s["publishing"].is_null());
  EXPECT_EQ(s["voiceover_backup"], entry("kokoro"));

  Json rec = starter("recommended");
  EXPECT_EQ(rec["llm"]["id"], "claude");
  rec["llm"] = s["llm"];
  EXPECT_EQ(rec, s) << "the starters differ only in the script writer";
  EXPECT_THROW(starter("fancy"), base::KeyError);
}

TEST_F(StackStarter, LeavesOutWhatTheRegistryLacks) {
  registry_->missing = {"tavily"};
  registry_->offered["kokoro"] = false;
  const Json s = starter("free");
  EXPECT_EQ(ids(s["research"]), (std::vector<std::string>{"wikipedia", "web_fetch", "claude_search",
                                                          "openai_search", "perplexity"}));
  EXPECT_TRUE(s["voiceover_backup"].is_null());
}

TEST_F(StackStarter, NeedsKeyAndNewEntries) {
  for (const auto& [id, want] : std::vector<std::pair<std::string, bool>>{
           {"nobody", false}, {"tavily", true}, {"pexels", true}, {"claude_search", true},
           {"minimax_video", true}, {"openverse", false}, {"wikipedia", false}}) {
    EXPECT_EQ(needs_key(id), want) << id;
  }
  EXPECT_EQ(slot_entry("pexels", true), entry("pexels", Json::object(), false));
  EXPECT_EQ(slot_entry("pexels"), entry("pexels"));
  EXPECT_EQ(slot_entry("wikimedia", true), entry("wikimedia"));
}

// ---- Store ------------------------------------------------------------------------------------

using StackStore = StackTest;

TEST_F(StackStore, FreshInstallReadsTheFreeStarterAndWritesNothing) {
  const Json doc = load();
  EXPECT_EQ(doc, (Json{{"active", "Default"}, {"profiles", {{"Default", starter("free")}}}}));
  EXPECT_FALSE(fs::exists(data_ / "stacks.json"));
}

TEST_F(StackStore, FirstUpdateWritesIndentedAsciiWithoutTheTemporaryFile) {
  const Json saved = update([](Json& d) { d["profiles"]["Café ☕"] = d["profiles"]["Default"]; });
  const std::string text = file_text();
  EXPECT_EQ(text.rfind("{\n  \"active\": \"Default\",\n  \"profiles\": {\n", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find("\"Caf\\u00e9 \\u2615\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_FALSE(fs::exists(data_ / "stacks.tmp"));
  const Json again = load();
  EXPECT_TRUE(again["profiles"].contains("Café ☕"));
  EXPECT_EQ(again["profiles"]["Café ☕"]["llm"], saved["profiles"]["Café ☕"]["llm"]);
  EXPECT_EQ(load(), again) << "loading twice gives equal documents";
}

TEST_F(StackStore, AFailingChangeLeavesTheFileAndTheLock) {
  update([](Json& d) { d["active"] = "Default"; });
  const std::string before = file_text();
  EXPECT_THROW(update([](Json& d) {
                 d["active"] = "Other";
                 throw base::ValueError("no.");
               }),
               base::ValueError);
  EXPECT_EQ(file_text(), before);
  // A second thread must not wait for a lock the failure left held.
  bool done = false;
  base::start_thread("stack-test", [&] { update([](Json&) {}); done = true; }).join();
  EXPECT_TRUE(done);
}

TEST_F(StackStore, ConcurrentUpdatesKeepBothChanges) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.push_back(base::start_thread("stack-test", [i] {
      update([i](Json& d) { d["profiles"]["P" + std::to_string(i)] = d["profiles"]["Default"]; });
    }));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(load()["profiles"].size(), 9u);
}

TEST_F(StackStore, SecretsGoToTheKeychainNeverToTheFile) {
  const Json saved = update([](Json& d) {
    for (Json& e : d["profiles"]["Default"]["stock_footage"]) {
      if (e["id"] == "pexels") e["config"] = {{"api_key", "px-secret-123"}, {"per_page", 20}};
      if (e["id"] == "pixabay") e["config"] = {{"api_key", ""}};
      if (e["id"] == "unsplash") e["config"] = {{"api_key", {{"masked", "un…1234"}}}};
    }
  });
  EXPECT_EQ(file_text().find("px-secret"), std::string::npos);
  EXPECT_EQ(file_text().find("masked"), std::string::npos);
  EXPECT_EQ(keystore::get("pexels", "api_key"), "px-secret-123");
  EXPECT_EQ(keystore::get("unsplash", "api_key"), "") << "a placeholder is never saved as a key";
  for (const Json& e : saved["profiles"]["Default"]["stock_footage"]) {
    if (e["id"] == "pexels") {
      EXPECT_EQ(e["config"], (Json{{"per_page", 20}}));
    } else if (e["id"] == "pixabay" || e["id"] == "unsplash") {
      EXPECT_EQ(e["config"], Json::object());
    }
  }
}

TEST_F(StackStore, DamagedFilesFailAndStayAsTheyAre) {
  for (const std::string text : {"[]", "", "\xEF\xBB\xBF{}", "{\"active\": "}) {
    data_.write("stacks.json", text);
    EXPECT_ANY_THROW(load()) << text;
    EXPECT_ANY_THROW(update([](Json&) {})) << text;
    EXPECT_EQ(file_text(), text);
  }
  fs::remove(data_ / "stacks.json");
  EXPECT_EQ(load()["active"], "Default");
}

TEST_F(StackStore, TopLevelMembersKeepTheirPlacesAndOthersAreKept) {
  // Written by hand or another release: members out of the usual order, one of another release,
  // lists holding something else, damaged profiles.
  Json doc = Json::object();
  doc["web_search_set"] = "Default";
  doc["theme"] = "dark";
  doc["active"] = "Default";
  doc["joined_on"] = 7;
  doc["profiles"] = Json{{"Default", Json::object()}};
  write_stack(doc);
  const Json saved = update([](Json&) {});
  std::vector<std::string> keys;
  for (const auto& [k, v] : saved.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"theme", "active", "joined_on", "profiles", "ai_auto"}));
  EXPECT_EQ(saved["theme"], "dark");
  EXPECT_TRUE(saved["joined_on"].is_array());
  EXPECT_EQ(base::json_parse(file_text()), saved);

  // Profiles or automatic-AI settings that are no objects are damage, not something to drop.
  for (const char* key : {"profiles", "ai_auto"}) {
    Json broken = saved;
    broken[key] = "x";
    write_stack(broken);
    const std::string text = file_text();
    EXPECT_ANY_THROW(load()) << key;
    EXPECT_EQ(file_text(), text);
  }
}

// ---- Upgrades on load ---------------------------------------------------------------------------

using StackUpgrade = StackTest;

TEST_F(StackUpgrade, NewSourcesJoinAtTheEndAndJoinOnSourcesOnce) {
  Json footage = Json::array();
  for (const std::string& id : FOOTAGE) {
    if (id != "met" && id != "coverr") footage.push_back(entry(id, Json::object(), false));
  }
  Json prof = {{"research", {entry("wikipedia"), entry("tavily")}}, {"stock_footage", footage}};
  write_stack({{"active", "A"}, {"profiles", {{"A", prof}}}});
  Json doc = load();
  const Json& research = doc["profiles"]["A"]["research"];
  EXPECT_EQ(ids(research), (std::vector<std::string>{"wikipedia", "tavily", "web_fetch", "claude_search",
                                                     "openai_search", "perplexity"}));
  EXPECT_EQ(on_ids(research), (std::vector<std::string>{"wikipedia", "tavily"}));
  const Json& stock = doc["profiles"]["A"]["stock_footage"];
  EXPECT_EQ(ids(stock).back(), "coverr");
  EXPECT_EQ(stock[stock.size() - 2], entry("met"));
  EXPECT_EQ(stock.back(), entry("coverr", Json::object(), false));
  EXPECT_EQ(doc["joined_on"], (Json{"artic", "cleveland", "inaturalist", "met", "nasa_svs", "wellcome"}));
  EXPECT_FALSE(doc["profiles"]["A"].contains("ai_image") && !doc["profiles"]["A"]["ai_image"].is_array());
  EXPECT_EQ(ids(doc["profiles"]["A"]["ai_video"]), (std::vector<std::string>{"runway", "minimax_video"}));
  EXPECT_TRUE(on_ids(doc["profiles"]["A"]["ai_video"]).empty());
  EXPECT_FALSE(doc["profiles"]["A"].contains("music")) << "an absent list slot stays absent";
  EXPECT_EQ(doc["profiles"]["A"]["voiceover_backup"], entry("kokoro"));
  EXPECT_EQ(doc["ai_auto"]["A"]["ai_image"], auto_defaults());

  // The same list in a document that already recorded "met": it joins switched off.
  write_stack({{"active", "A"}, {"profiles", {{"A", prof}}}, {"joined_on", {"met"}}});
  EXPECT_EQ(load()["profiles"]["A"]["stock_footage"][stock.size() - 2], entry("met", Json::object(), false));

  // Upgrading an upgraded document changes nothing.
  Json twice = doc;
  with_new_sources(twice);
  EXPECT_EQ(twice, doc);
}

TEST_F(StackUpgrade, ClearsWhatIsNoLongerOfferedAndRepairsShapes) {
  registry_->offered["library"] = false;
  Json prof = {{"llm", entry("gone_llm")},
               {"research", {entry("wikipedia"), "text", nullptr, 7, entry("gone"), entry("web_fetch")}},
               {"stock_footage", entry("wikimedia")},
               {"music", {entry("library")}},
               {"voiceover_backup", nullptr},
               {"transcription", entry("whisper_cpp", Json::object(), false)}};
  write_stack({{"active", "A"}, {"profiles", {{"A", prof}}}});
  Json doc = load();
  const Json& a = doc["profiles"]["A"];
  EXPECT_TRUE(a["llm"].is_null());
  EXPECT_EQ(ids(a["research"]).front(), "wikipedia");
  EXPECT_EQ(ids(a["research"])[1], "web_fetch");
  EXPECT_EQ(a["stock_footage"][0], entry("wikimedia"));
  EXPECT_EQ(a["stock_footage"].size(), FOOTAGE.size());
  EXPECT_EQ(a["music"], Json::array()) << "a library with nothing to offer is neither kept nor added";
  EXPECT_TRUE(a["voiceover_backup"].is_null());
  EXPECT_EQ(a["transcription"], entry("whisper_cpp", Json::object(), false));

  update([](Json&) {});  // the cleared entry reaches the file with the next change
  registry_->offered["library"] = true;
  EXPECT_EQ(load()["profiles"]["A"]["music"], (Json{entry("library", Json::object(), false)}));

  write_stack({{"active", "A"}});
  EXPECT_EQ(load(), (Json{{"active", "A"}, {"joined_on", {"artic", "cleveland", "inaturalist", "met", "nasa_svs", "wellcome"}},
                          {"ai_auto", Json::object()}}));
}

TEST_F(StackUpgrade, MovesOldAutomaticSettingsToTheList) {
  Json images = {entry("openai_image", {{"auto_fill", true}, {"max_per_video", 9}}, false),
                 entry("flux", {{"max_per_video", 3}}, std::nullopt)};
  Json videos = {entry("runway", {{"auto_fill", true}}, false), entry("minimax_video", {{"max_per_video", 4}}, false)};
  write_stack({{"active", "A"},
               {"profiles", {{"A", {{"ai_image", images}, {"ai_video", videos}}}, {"B", {{"ai_image", images}}}}},
               {"ai_auto", {{"B", {{"ai_image", {{"auto_fill", "yes"}, {"max_per_video", 80}}}}}}}});
  const Json doc = load();
  EXPECT_EQ(doc["ai_auto"]["A"]["ai_image"], (Json{{"auto_fill", false}, {"max_per_video", 3}}));
  EXPECT_EQ(doc["ai_auto"]["A"]["ai_video"], (Json{{"auto_fill", true}, {"max_per_video", 5}}));
  EXPECT_EQ(doc["ai_auto"]["B"]["ai_image"], (Json{{"auto_fill", "yes"}, {"max_per_video", 80}})) << "kept as stored";
  EXPECT_EQ(doc["ai_auto"]["B"]["ai_video"], auto_defaults());
  for (const char* p : {"A", "B"}) {
    for (const Json& e : doc["profiles"][p]["ai_image"]) EXPECT_FALSE(e["config"].contains("max_per_video")) << p;
  }
}

TEST(StackCleanAuto, ReadsAnyValue) {
  const std::vector<std::pair<Json, long long>> cases = {
      {70, 50}, {-3, 0}, {7.9, 7}, {-0.5, 0}, {"12", 12}, {" -4 ", 0}, {"seven", 5}, {nullptr, 5},
      {true, 1}, {Json::array(), 5}, {std::numeric_limits<double>::infinity(), 5}};
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(clean_auto({{"max_per_video", v}})["max_per_video"], want) << v.dump();
  }
  EXPECT_EQ(clean_auto(Json::object())["max_per_video"], 5);
  EXPECT_EQ(clean_auto({{"auto_fill", "no"}})["auto_fill"], true);
  EXPECT_EQ(clean_auto({{"auto_fill", 0}})["auto_fill"], false);
  EXPECT_EQ(clean_auto("x"), auto_defaults());
}

// ---- Secrets ----------------------------------------------------------------------------------

using StackSecrets = StackTest;

TEST_F(StackSecrets, WalksEntriesInOrder) {
  Json prof = {{"llm", entry("claude")}, {"research", {entry("a"), entry("b")}}, {"voiceover_backup", nullptr},
               {"llm_backup", Json::array()}};
  std::vector<std::string> got;
  for (Json* e : entries(prof)) got.push_back((*e)["id"]);
  EXPECT_EQ(got, (std::vector<std::string>{"claude", "a", "b"}));
}

TEST_F(StackSecrets, KeyFamiliesAndForgetting) {
  EXPECT_EQ(key_family("gemini_image"), (std::vector<std::string>{"gemini_image", "gemini", "gemini_tts", "gemini_video"}));
  EXPECT_EQ(key_family("pexels"), (std::vector<std::string>{"pexels"}));
  EXPECT_EQ(key_family("gemini", "client_id"), (std::vector<std::string>{"gemini"}));

  for (const char* id : {"gemini", "gemini_tts", "gemini_image", "gemini_video"}) keystore::put(id, "api_key", "AIza-x");
  update([](Json&) {});
  const std::string before = file_text();
  EXPECT_EQ(forget_key("gemini_tts"), (std::vector<std::string>{"gemini_tts", "gemini", "gemini_image", "gemini_video"}));
  for (const char* id : {"gemini", "gemini_tts", "gemini_image", "gemini_video"}) EXPECT_EQ(keystore::get(id, "api_key"), "");
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(forget_key("tavily"), (std::vector<std::string>{"tavily"})) << "never saved is no error";

  for (const auto& [id, field] : std::vector<std::pair<std::string, std::string>>{
           {"whisper_cpp", "api_key"}, {"nobody", "api_key"}, {"pexels", "per_page"}}) {
    try {
      forget_key(id, field);
      ADD_FAILURE() << id;
    } catch (const base::ValueError& e) {
      EXPECT_EQ(e.sentence(), "That service has no saved key to remove.");
    }
  }
}

// A keychain that won't delete anything.
class StuckStore : public keystore::Memory {
 public:
  void delete_password(const std::string&, const std::string&) override { throw base::RuntimeError("locked"); }
};

TEST_F(StackSecrets, ForgettingReportsAKeyTheKeychainKept) {
  keystore::use_backend(std::make_shared<StuckStore>());
  keystore::put("tavily", "api_key", "tvly-123456789012");
  EXPECT_THROW(forget_key("tavily"), base::ValueError);
}

// ---- Slot resolution ----------------------------------------------------------------------------

using StackResolve = StackTest;

TEST_F(StackResolve, ResolvedConfigLayersDefaultsSavedAndSecrets) {
  EXPECT_EQ(resolved_config({{"id", "ollama"}}), (Json{{"model", "llama3"}, {"temperature", 0}}));
  EXPECT_EQ(resolved_config(entry("ollama", {{"model", "phi"}, {"extra", 1}})),
            (Json{{"model", "phi"}, {"temperature", 0}, {"extra", 1}}));
  keystore::put("claude", "api_key", "sk-ant-123");
  EXPECT_EQ(resolved_config(entry("claude", {{"api_key", "stale"}})), (Json{{"model", "sonnet"}, {"api_key", "sk-ant-123"}}));
  EXPECT_EQ(resolved_config(entry("pexels", {{"api_key", "stale"}}))["api_key"], "");
  EXPECT_THROW(resolved_config(entry("nobody")), base::KeyError);
}

TEST_F(StackResolve, ActiveEntriesOfListAndSingleSlots) {
  update([](Json& d) {
    Json& a = d["profiles"]["Default"];
    a["stock_footage"] = {entry("pexels", Json::object(), false), entry("nasa", Json::object(), std::nullopt), entry("loc")};
    a["research"] = Json::array();
    a["transcription"] = nullptr;
    a["voiceover"] = entry("gemini_tts", Json::object(), false);
  });
  const Json stock = active_entries("stock_footage");
  // The sources the load appends come after the stored ones (the once-per-install joiners on).
  const std::vector<std::string> got = ids(stock);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3), (std::vector<std::string>{"nasa", "loc", "met"}));
  EXPECT_EQ(std::count(got.begin(), got.end(), "pexels"), 0);
  EXPECT_FALSE(stock[0].contains("enabled")) << "every stored key is kept as stored";
  EXPECT_EQ(active_entries("voiceover")["id"], "gemini_tts") << "a single slot ignores enabled";
  EXPECT_EQ(active_entries("voiceover")["config"], (Json{{"api_key", ""}}));
  EXPECT_EQ(active_entries("research", false), Json::array());
  EXPECT_TRUE(active_entries("transcription", false).is_null());
  const std::vector<std::pair<std::string, std::string>> missing = {
      {"research", "Turn on at least one Fact finding source in Settings > AI and services."},
      {"music", "Turn on at least one Music source in Settings > AI and services."},
      {"transcription", "Set up Captions in Settings > AI and services."},
      {"publishing", "Set up Publish in Settings > AI and services."}};
  for (const auto& [slot, sentence] : missing) {
    try {
      active_entries(slot);
      ADD_FAILURE() << slot;
    } catch (const SlotMissing& e) {
      EXPECT_EQ(e.sentence(), sentence);
    }
  }
  EXPECT_THROW(active_entries("nonsense"), base::KeyError);
}

TEST_F(StackResolve, BackupVoice) {
  EXPECT_TRUE(voice_backup("kokoro").is_null());
  EXPECT_EQ(voice_backup("gemini_tts")["id"], "kokoro");
  update([](Json& d) { d["profiles"]["Default"]["voiceover_backup"]["enabled"] = false; });
  EXPECT_TRUE(voice_backup("gemini_tts").is_null());
  update([](Json& d) { d["profiles"]["Default"]["voiceover_backup"] = nullptr; });
  EXPECT_TRUE(voice_backup("gemini_tts").is_null());
}

TEST_F(StackResolve, ResearchSwitchesOnAnAiSearchOncePerProfile) {
  std::vector<std::string> lines;
  const auto log = [&](const std::string& l) { lines.push_back(l); };
  const std::string none =
      "No web search is on, so research is Wikipedia and your own links. Tavily is free: add it in Settings under "
      "Fact finding.";

  EXPECT_EQ(ids(research_entries(log)), (std::vector<std::string>{"wikipedia", "web_fetch"}));
  EXPECT_EQ(lines, std::vector<std::string>{none});
  EXPECT_FALSE(fs::exists(data_ / "stacks.json")) << "nothing to switch on writes nothing";

  // Script writer "openai" with keys for both companies: the writer's company goes first.
  update([](Json& d) { d["profiles"]["Default"]["llm"] = entry("openai"); });
  keystore::put("claude", "api_key", "sk-ant-x");
  keystore::put("openai_image", "api_key", "sk-x");
  lines.clear();
  EXPECT_EQ(on_ids(research_entries(log)), (std::vector<std::string>{"wikipedia", "web_fetch", "openai_search"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Switched on The openai_search, using the key you already added (usually 10 to 20 cents a "
                      "script). Turn it off in Settings under Fact finding.");
  EXPECT_EQ(load()["web_search_set"], (Json{"Default"}));

  // Already on: nothing logged.
  lines.clear();
  research_entries(log);
  EXPECT_TRUE(lines.empty());

  // Switched off by the customer: stays off.
  update([](Json& d) {
    for (Json& e : d["profiles"]["Default"]["research"]) e["enabled"] = e["id"] == "wikipedia";
  });
  EXPECT_EQ(on_ids(research_entries(log)), (std::vector<std::string>{"wikipedia"}));
  EXPECT_EQ(lines, std::vector<std::string>{none});
}

// ---- Editing and the view -----------------------------------------------------------------------

using StackEdit = StackTest;

using kestrio::testing::refusal;

TEST_F(StackEdit, SetSlotChecksShapeAndProviders) {
  const std::vector<std::pair<std::function<void()>, std::string>> refused = {
      {[] { set_slot("research", nullptr); }, "research takes a list of providers"},
      {[] { set_slot("llm", Json{entry("claude")}); }, "llm takes one provider or none"},
      {[] { set_slot("llm_backup", nullptr); }, "llm_backup takes a list of providers"},
      {[] { set_slot("voiceover_backup", Json{entry("kokoro")}); }, "voiceover_backup takes one provider or none"},
      {[] { set_slot("llm_backup", Json{entry("kokoro")}); }, "kokoro is not a llm provider"},
      {[] { set_slot("llm", entry("nobody")); }, "nobody is not a llm provider"},
      {[] { set_slot("weather", nullptr); }, "Unknown slot weather"},
      {[] { set_slot("llm", Json{{"enabled", true}}); }, "Missing or unknown: 'id'"},
      {[] { set_slot("llm", entry("claude"), "Nope"); }, "Missing or unknown: 'Nope'"},
  };
  for (const auto& [fn, sentence] : refused) EXPECT_EQ(refusal(fn), sentence);
  EXPECT_FALSE(fs::exists(data_ / "stacks.json")) << "a refused edit saves nothing";

  Json d = set_slot("ai_image", Json{{"id", "flux"}, {"config", {{"auto_fill", true}, {"max_per_video", 3}, {"size", "1k"}}}});
  EXPECT_EQ(d["profiles"]["Default"]["ai_image"],
            (Json{{{"id", "flux"}, {"config", {{"size", "1k"}}}, {"enabled", true}}}));
  EXPECT_EQ(set_slot("ai_image", nullptr)["profiles"]["Default"]["ai_image"], Json::array());
  EXPECT_TRUE(set_slot("voiceover_backup", nullptr)["profiles"]["Default"]["voiceover_backup"].is_null());
  EXPECT_EQ(set_slot("llm", Json{{"id", "claude"}})["profiles"]["Default"]["llm"], entry("claude"));
}

TEST_F(StackEdit, SetSlotKeepsTheSavedKeyUnderAPlaceholderAndMovesANewOne) {
  keystore::put("tavily", "api_key", "tvly-original-key");
  const Json view = public_view(load());
  Json list = view["profiles"]["Default"]["research"];
  set_slot("research", list);
  EXPECT_EQ(keystore::get("tavily", "api_key"), "tvly-original-key");
  EXPECT_EQ(file_text().find("masked"), std::string::npos);

  for (Json& e : list) {
    if (e["id"] == "tavily") e["config"]["api_key"] = "tvly-new-key-000";
  }
  const Json saved = set_slot("research", list);
  EXPECT_EQ(keystore::get("tavily", "api_key"), "tvly-new-key-000");
  EXPECT_EQ(file_text().find("tvly-new"), std::string::npos);
  for (const Json& e : saved["profiles"]["Default"]["research"]) EXPECT_FALSE(e["config"].contains("api_key"));
}

TEST_F(StackEdit, OtherProfileActiveAndDuplicate) {
  set_ai_auto("ai_video", {{"auto_fill", true}});
  Json d = duplicate_profile("Default", "Work");
  EXPECT_EQ(d["active"], "Work");
  EXPECT_EQ(d["profiles"]["Work"], d["profiles"]["Default"]);
  EXPECT_EQ(d["ai_auto"]["Work"], d["ai_auto"]["Default"]);
  for (const char* bad : {"  ", "Default", "Work"}) {
    EXPECT_EQ(refusal([&] { duplicate_profile("Default", bad); }), "Pick a new, unused profile name.") << bad;
  }
  EXPECT_EQ(refusal([] { duplicate_profile("Nope", "New"); }), "Missing or unknown: 'Nope'");
  EXPECT_EQ(duplicate_profile("Default", " Home ")["active"], " Home ");

  d = set_slot("llm", entry("claude"), "Default");
  EXPECT_EQ(d["active"], " Home ");
  EXPECT_EQ(d["profiles"]["Default"]["llm"]["id"], "claude");
  EXPECT_EQ(d["profiles"]["Work"]["llm"]["id"], "ollama");
  EXPECT_EQ(refusal([] { set_active("work"); }), "No profile named work");
  EXPECT_EQ(set_active("Work")["active"], "Work");
}

TEST_F(StackEdit, PublicViewMasksEverySecretAndChangesNothing) {
  keystore::put("openverse", "client_id", "ovclient-abcdef");
  keystore::put("pexels", "api_key", "12345678");
  update([](Json& d) {
    d["profiles"]["Default"]["llm_backup"] = {entry("claude")};
    d["profiles"]["Default"]["ghost"] = entry("nobody");  // not a slot: an unknown entry passes through
  });
  Json data = load();
  data["profiles"]["Default"]["stock_footage"][7]["config"]["api_key"] = "hand-edited";
  const Json before = data;
  const Json view = public_view(data);
  EXPECT_EQ(data, before);
  const Json& a = view["profiles"]["Default"];
  EXPECT_EQ(a["stock_footage"][7]["id"], "pexels");
  EXPECT_EQ(a["stock_footage"][7]["config"], (Json{{"api_key", {{"masked", "…78"}}}}));
  const Json& ov = a["stock_footage"][12];
  EXPECT_EQ(ov["config"], (Json{{"client_id", {{"masked", "ov…cdef"}}}, {"client_secret", {{"masked", ""}}}}));
  EXPECT_EQ(a["llm_backup"][0]["config"], (Json{{"api_key", {{"masked", ""}}}}));
  EXPECT_EQ(a["ghost"], entry("nobody"));
  EXPECT_TRUE(a["publishing"].is_null());
}

TEST_F(StackEdit, AutomaticAiSettings) {
  EXPECT_EQ(ai_auto("ai_image"), auto_defaults());
  EXPECT_EQ(ai_auto("music"), auto_defaults());
  EXPECT_EQ(refusal([] { set_ai_auto("music", {{"auto_fill", true}}); }), "music has no automatic AI setting");
  EXPECT_FALSE(fs::exists(data_ / "stacks.json"));
  EXPECT_EQ(refusal([] { set_ai_auto("ai_image", {{"auto_fill", true}}, "Work"); }), "No profile named Work");

  Json d = set_ai_auto("ai_video", {{"auto_fill", true}});
  EXPECT_EQ(d["ai_auto"]["Default"], (Json{{"ai_video", {{"auto_fill", true}, {"max_per_video", 5}}}}));
  for (const auto& [v, want] : std::vector<std::pair<Json, int>>{{12, 12}, {99, 50}, {-1, 0}, {7.9, 7}, {"x", 5}}) {
    d = set_ai_auto("ai_video", {{"max_per_video", v}}, "");
    EXPECT_EQ(d["ai_auto"]["Default"]["ai_video"], (Json{{"auto_fill", true}, {"max_per_video", want}})) << v.dump();
  }
  EXPECT_EQ(ai_auto("ai_video")["auto_fill"], true);
  EXPECT_EQ(load()["ai_auto"]["Default"]["ai_image"], auto_defaults()) << "the next load adds the other slot";
}

TEST_F(StackEdit, ReplacingTheWholeDocumentIsCheckedFirst) {
  keystore::put("tavily", "api_key", "tvly-original-key");
  const Json good = public_view(load());
  update([](Json&) {});
  const std::string before = file_text();
  const std::vector<std::pair<Json, std::string>> refused = {
      {Json::array(), "The provider stack must be an object."},
      {{{"active", "Default"}}, "Missing or unknown: 'profiles'"},
      {{{"active", "Nope"}, {"profiles", good["profiles"]}}, "No profile named Nope"},
      {{{"active", "Default"}, {"profiles", {{"Default", {{"llm", Json{entry("claude")}}}}}}}, "llm takes one provider or none"},
      {{{"active", "Default"}, {"profiles", {{"Default", {{"research", {entry("claude")}}}}}}}, "claude is not a research provider"},
      {{{"active", "Default"}, {"profiles", {{"Default", {{"weather", nullptr}}}}}}, "Unknown slot weather"},
      {{{"active", "Default"}, {"profiles", {{"Default", {{"llm", {{"id", "claude"}, {"config", 3}}}}}}}}, "profiles.Default.llm.config"},
      {{{"active", "Default"}, {"profiles", {{"Default", Json::object()}}}, {"extra", 1}}, "unknown part"},
  };
  for (const auto& [doc, part] : refused) {
    const std::string said = refusal([&] { replace(doc); });
    EXPECT_NE(said.find(part), std::string::npos) << said;
  }
  EXPECT_EQ(file_text(), before);

  const Json again = replace(good);
  EXPECT_EQ(keystore::get("tavily", "api_key"), "tvly-original-key") << "a placeholder never overwrites a key";
  EXPECT_EQ(file_text().find("masked"), std::string::npos);
  EXPECT_EQ(again["profiles"]["Default"]["llm"], entry("ollama"));
}

}  // namespace
}  // namespace kestrio::core::stack
