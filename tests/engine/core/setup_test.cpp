// First-run setup: the edition, the setup.json state, the check list's shape and the starter merge.
#include "core/setup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/errors.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::core::setup {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(Edition, OnlyTrellInAnyCaseAndSpacingGivesTrell) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {" Trell ", "trell"}, {"TRELL", "trell"}, {"trell", "trell"}, {"snarble", "full"}, {"", "full"}, {std::nullopt, "full"}};
  for (const auto& [value, want] : cases) {
    ScopedEnv env("KESTRIO_EDITION", value);
    EXPECT_EQ(edition(), want) << value.value_or("(unset)");
  }
}

TEST(Edition, TrellNeedsOnlyTheSpeechModel) {
  ScopedEnv env("KESTRIO_EDITION", "trell");
  EXPECT_EQ(needed_models().size(), 1u);
  ScopedEnv full("KESTRIO_EDITION", std::nullopt);
  const auto all = needed_models();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 1, all.end()), CLIP_MODELS);
}

class SetupState : public ::testing::Test {
 protected:
  TempDir data_;
  ScopedEnv data_env_{"PRAMBLE_DATA", (data_ / "data").string()};
  fs::path file_ = data_ / "data" / "setup.json";
};

TEST_F(SetupState, WithoutAFileDoneFollowsTheStackFile) {
  EXPECT_EQ(state(), (Json{{"done", false}}));
  data_.write("data/stacks.json", "{}");
  EXPECT_EQ(state(), (Json{{"done", true}}));
}

TEST_F(SetupState, TheFileWinsAndABrokenFileCountsAsNone) {
  data_.write("data/stacks.json", "{}");
  data_.write("data/setup.json", R"({"done": false, "at": 1.5})");
  EXPECT_EQ(state()["done"], false);
  data_.write("data/setup.json", "not json");
  EXPECT_EQ(state(), (Json{{"done", true}}));
  data_.write("data/setup.json", "[1, 2]");
  EXPECT_EQ(state(), (Json{{"done", true}})) << "valid JSON that is no object counts as no state";
}

TEST_F(SetupState, MarkDoneCreatesTheFolderAndReadsBack) {
  const Json saved = mark_done();
  EXPECT_EQ(saved["done"], true);
  EXPECT_TRUE(saved["at"].is_number());
  EXPECT_TRUE(fs::exists(file_));
  EXPECT_EQ(state(), saved);
  EXPECT_EQ(mark_done(false)["done"], false);
  EXPECT_EQ(state()["done"], false);
}

TEST_F(SetupState, ChecksWithoutServiceTestsLeaveTheServicesOut) {
  const Json c = checks();
  for (const char* key : {"ffmpeg", "whisper", "models", "ready", "done", "edition"}) EXPECT_TRUE(c.contains(key)) << key;
  EXPECT_FALSE(c.contains("llm"));
  EXPECT_FALSE(c.contains("voiceover"));
  EXPECT_EQ(c["ready"], c["ffmpeg"]["ok"].get<bool>() && c["whisper"]["ok"].get<bool>() && c["models"]["ok"].get<bool>());
  EXPECT_EQ(c["models"]["size"].get<long long>() >= c["models"]["tools_size"].get<long long>(), true);
}

struct MergeCase {
  const char* name;
  Json mine;
  Json plan;
  Json want;
};

TEST(MergeStarter, KeepsTheCustomersChoicesAndFillsTheGaps) {
  const Json claude_mine{{"id", "claude"}, {"enabled", true}, {"config", {{"model", "mine"}}}};
  const Json claude_plan{{"id", "claude"}, {"enabled", true}, {"config", Json::object()}};
  const Json ollama_plan{{"id", "ollama"}, {"enabled", true}, {"config", Json::object()}};
  const Json openai_mine{{"id", "openai"}, {"enabled", true}, {"config", Json::object()}};
  const Json plan_list = Json::array({Json{{"id", "pixabay"}}});
  const std::vector<MergeCase> cases = {
      {"empty profile takes the plan", Json::object(), Json{{"llm", claude_plan}, {"stock_footage", plan_list}},
       Json{{"llm", claude_plan}, {"stock_footage", plan_list}}},
      {"same writer keeps the customer's entry", Json{{"llm", claude_mine}}, Json{{"llm", claude_plan}},
       Json{{"llm", claude_mine}}},
      {"another writer is replaced", Json{{"llm", openai_mine}}, Json{{"llm", claude_plan}}, Json{{"llm", claude_plan}}},
      {"empty writer takes the plan's", Json{{"llm", nullptr}}, Json{{"llm", ollama_plan}}, Json{{"llm", ollama_plan}}},
      {"a non-empty list stays", Json{{"stock_footage", Json::array({Json{{"id", "nasa"}}})}},
       Json{{"stock_footage", plan_list}}, Json{{"stock_footage", Json::array({Json{{"id", "nasa"}}})}}},
      {"an empty list takes the plan's", Json{{"stock_footage", Json::array()}}, Json{{"stock_footage", plan_list}},
       Json{{"stock_footage", plan_list}}},
      {"keys the plan lacks stay, in order", Json{{"ai_auto", {{"x", 1}}}, {"llm", nullptr}},
       Json{{"llm", claude_plan}, {"music", Json::array()}},
       Json{{"ai_auto", {{"x", 1}}}, {"llm", claude_plan}, {"music", Json::array()}}},
  };
  for (const MergeCase& c : cases) {
    const Json before = c.mine;
    EXPECT_EQ(merge_starter(c.mine, c.plan).dump(), c.want.dump()) << c.name;
    EXPECT_EQ(c.mine, before) << c.name << ": the input is left as it was";
  }
}

TEST_F(SetupState, AnUnknownStarterChangesNothing) {
  try {
    apply_starter("pro");
    FAIL() << "no refusal";
  } catch (const base::ValueError& e) {
    EXPECT_EQ(e.sentence(), "Unknown starter setup: pro");
  }
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(fs::exists(data_ / "data" / "stacks.json"));
}

}  // namespace
}  // namespace kestrio::core::setup
