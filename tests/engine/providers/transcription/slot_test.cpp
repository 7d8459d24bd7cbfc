// The transcription slot's adapters as the registry and the Providers screen see them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "core/catalog.hpp"
#include "providers/base/base.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::providers {
namespace {

TEST(TranscriptionSlot, RegistryFindsTheThreeAdaptersWithTheirCards) {
  testing::TempDir dir;
  testing::ScopedEnv data{"PRAMBLE_DATA", (dir / "data").string()};
  testing::ScopedEnv shipped{"PRAMBLE_CATALOG_FILE",
                             dir.write("c.json", R"({"schema": 1, "providers": {"deepgram": {"models": ["nova-3", "nova-2"],
                                 "default_model": "nova-3"}}})").string()};
  core::catalog::load(true);

  struct Case {
    const char* id;
    bool free, local, progress;
    std::vector<std::string> keys;
  };
  for (const Case& c : {Case{"whisper_cpp", true, true, true, {"model", "language"}},
                        Case{"assemblyai", false, false, false, {"api_key", "model", "language", "region"}},
                        Case{"deepgram", false, false, false, {"api_key", "model", "language"}}}) {
    SCOPED_TRACE(c.id);
    const auto p = get(c.id);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->info().slot, "transcription");
    EXPECT_EQ(p->info().free, c.free);
    EXPECT_EQ(p->info().local, c.local);
    EXPECT_EQ(p->info().reports_progress, c.progress);
    const Json card = p->config_schema();
    std::vector<std::string> keys;
    for (const Json& f : card["fields"]) keys.push_back(f["key"]);
    EXPECT_EQ(keys, c.keys);
    const Json& language = card["fields"][c.keys.size() == 2 ? 1 : 2];
    EXPECT_EQ(language["default"], "auto");
    EXPECT_EQ(language["help"], "'auto' or a code like 'en'.");
  }
  const Json whisper = get("whisper_cpp")->config_schema();
  EXPECT_EQ(whisper["fields"][0]["options"],
            Json::parse(R"(["", "whisper-large-v3-turbo", "whisper-large-v3-turbo-q5", "whisper-small-en"])"));
  EXPECT_EQ(whisper["fields"][0]["labels"][""], "Automatic (best for this computer)");
  EXPECT_EQ(get("deepgram")->config_schema()["fields"][1]["options"], Json::parse(R"(["nova-3", "nova-2"])"));
  EXPECT_EQ(get("assemblyai")->config_schema()["license_info"]["note"],
            "Billed by AssemblyAI per hour of audio. Transcripts are deleted from AssemblyAI after use.");
}

}  // namespace
}  // namespace kestrio::providers
