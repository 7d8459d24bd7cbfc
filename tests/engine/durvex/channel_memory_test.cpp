// The per-channel stores the writer reads: channel names and slugs, the record of what each channel
// has made with the writer's avoid-list, the profile's description and the learned habits.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "core/stack.hpp"
#include "durvex/memory.hpp"
#include "durvex/profile.hpp"
#include "durvex/taste.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex {
namespace {

namespace fs = std::filesystem;
using base::Json;

class ChannelStores : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv data{"PRAMBLE_DATA", (dir.path() / "data").string()};

  fs::path data_file(const std::string& name) const { return core::stack::data_dir() / name; }
  void put(const std::string& name, const std::string& text) const {
    fs::create_directories(data_file(name).parent_path());
    base::write_atomic(data_file(name), text);
  }
};

TEST_F(ChannelStores, SlugsFollowRenamesAndCodeNamesOutsideAscii) {
  struct Case {
    std::string name, slug;
  };
  const std::vector<Case> plain = {
      {"", "my-channel"},
      {"   ", "my-channel"},
      {"My channel", "my-channel"},
      {"HISTORY Uncut!", "history-uncut"},
      {"\U0001F600\U0001F600", "my-channel"},  // no letters or digits: the default's plain slug
      {std::string(70, 'a'), std::string(60, 'a')},
      {std::string(59, 'b') + "     c", std::string(59, 'b') + "-"},
  };
  for (const Case& c : plain) EXPECT_EQ(memory::slug(c.name), c.slug) << c.name;

  // Letters outside ASCII get a code of their own, so two such names never share a file...
  const std::string a = memory::slug("M\u00f3n \u0102n"), b = memory::slug("M\u00f3n \u1ed0n");
  EXPECT_EQ(a.rfind("m-n-n-", 0), 0u);
  EXPECT_EQ(a.size(), 6u + 8);
  EXPECT_NE(a, b);
  // ...unless the plain slug's file already belongs to the name.
  put("channels/m-n-n.json", R"({"name": "m\u00d3n \u0102N", "videos": []})");
  EXPECT_EQ(memory::slug("M\u00f3n \u0102n"), "m-n-n");
  EXPECT_EQ(memory::slug("M\u00f3n \u1ed0n"), b);

  // Renames chain to the current name; a cycle stops at the first name met twice.
  put("channels/_renamed.json", R"({"Old": "Middle", "middle": "New Name", "x": "Y", "y": "x", "blank": " ", "n": 3})");
  EXPECT_EQ(memory::resolve("  OLD "), "New Name");
  EXPECT_EQ(memory::slug("old"), "new-name");
  EXPECT_EQ(memory::resolve("x"), "x");
  EXPECT_EQ(memory::resolve("Blank"), "Blank");
  // A changed alias file is read again; a broken one is no aliases.
  put("channels/_renamed.json", R"({"my channel": "Main"})");
  EXPECT_EQ(memory::slug(""), "main");
  put("channels/_renamed.json", "[not json");
  EXPECT_EQ(memory::resolve("old"), "old");
}

std::vector<std::string> lines(int n, const std::string& stem) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(stem + " line " + std::to_string(i) + ".");
  return out;
}

TEST_F(ChannelStores, RecordingAScriptKeepsOneEntryPerProjectAtTheEnd) {
  EXPECT_EQ(memory::load("Dams"), (Json{{"name", "Dams"}, {"videos", Json::array()}}));
  memory::record_script("Dams", "/p/one", "Hoover", "The Dam", "", lines(3, "one"));
  memory::record_script("Dams", "/p/two", "Aswan", "Nile", "Who paid", {});
  // Footage put on screen by an earlier build stays with the project; its look does not.
  Json record = memory::load("Dams");
  record["videos"][0]["assets"] = Json::array({"a1"});
  record["videos"][0]["visual"] = Json{{"look", "warm"}};
  put("channels/dams.json", base::json_text(record));
  memory::record_script("dams", "/p/one", "Hoover again", "The Dam 2", "Workers", {std::string(500, 'x'), "second"});

  const Json videos = memory::load("Dams")["videos"];
  ASSERT_EQ(videos.size(), 2u);
  EXPECT_EQ(videos[0]["project"], "/p/two");
  EXPECT_EQ(videos[0]["hook"], "");
  EXPECT_EQ(videos[0]["opening"], "");
  const Json& again = videos[1];
  std::vector<std::string> keys;
  for (const auto& [k, v] : again.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"project", "topic", "title", "angle", "hook", "opening", "closing", "text",
                                            "assets", "at"}));
  EXPECT_EQ(again["topic"], "Hoover again");
  EXPECT_EQ(again["hook"].get<std::string>().size(), 400u);
  EXPECT_EQ(again["opening"], std::string(300, 'x'));
  EXPECT_EQ(again["closing"], "second");
  EXPECT_EQ(again["text"], std::string(500, 'x') + "\nsecond");
  EXPECT_EQ(again["assets"], Json::array({"a1"}));
  // The file is written with one-space indents and ASCII escapes.
  memory::record_script("Dams", "/p/three", "Caf\u00e9", "", "", {});
  const std::string text = *base::read_file(data_file("channels/dams.json"));
  EXPECT_NE(text.find("\n \"videos\""), std::string::npos);
  EXPECT_NE(text.find("Caf\\u00e9"), std::string::npos);
}

TEST_F(ChannelStores, TheOldestEntryFallsOutAfterKeep) {
  for (std::size_t i = 0; i <= memory::KEEP; ++i) {
    memory::record_script("Big", "/p/" + std::to_string(i), "t", "", "", {});
  }
  const Json videos = memory::load("Big")["videos"];
  ASSERT_EQ(videos.size(), memory::KEEP);
  EXPECT_EQ(videos[0]["project"], "/p/1");
}

TEST_F(ChannelStores, OverusedPhrasesAreSharedRunsWithWordsOfTheirOwn) {
  const std::vector<std::string> texts = {
      "In the middle of nowhere the old mill stood. Deep dive time: the old mill stood still.",
      "We went deep in the middle of nowhere, and the old mill stood there.",
      "The Old Mill Stood 1900 tall in the middle of the night.",
  };
  const auto found = memory::overused_phrases(texts);
  // The runs of "the old mill stood" are in all three (capitals or not), the shorter ones counted
  // first and so all taken; "in the middle of" has one word of its own; "mill stood" is no run.
  ASSERT_GE(found.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(found.begin(), found.begin() + 3),
            (std::vector<std::string>{"the old mill", "old mill stood", "the old mill stood"}));
  const auto has = [&](const std::string& p) { return std::find(found.begin(), found.end(), p) != found.end(); };
  EXPECT_FALSE(has("in the middle of"));
  EXPECT_TRUE(has("the middle of nowhere"));
  EXPECT_FALSE(has("mill stood still"));
  // Repeats within one text count once.
  EXPECT_TRUE(memory::overused_phrases({"red brick wall red brick wall red brick wall", "nothing alike"}).empty());
  EXPECT_EQ(memory::overused_phrases({"a b c d e f", "a b c d e f"}, 2, 3, 5, 1).size(), 1u);
}

TEST_F(ChannelStores, TheAvoidListLeavesOutTheProjectBeingMade) {
  EXPECT_EQ(memory::as_prompt(memory::avoid("New")), "");
  memory::record_script("Ch", "/p/a", "Dams", "", "Who paid for them", {"Water is heavy.", "Very heavy indeed.", "Bye now."});
  memory::record_script("Ch", "/p/b", "Bridges", "", "", {"Steel sings in the wind.", "", "See you."});
  memory::record_script("Ch", "/p/me", "Tunnels", "", "Deep down", {"Never told."});
  const Json av = memory::avoid("Ch", std::string("/p/me"));
  EXPECT_EQ(av["angles"], Json::array({"Dams: Who paid for them"}));
  EXPECT_EQ(av["hooks"], Json::array({"Water is heavy. Very heavy indeed.", "Steel sings in the wind. "}));
  EXPECT_EQ(av["closings"], Json::array({"Bye now.", "See you."}));
  EXPECT_EQ(memory::as_prompt(av),
            "Angles this channel has already covered (find a different one):\n- Dams: Who paid for them\n\n"
            "Hooks already used on this channel (do not open the same way, same structure or same rhetorical move):\n"
            "- Water is heavy. Very heavy indeed.\n- Steel sings in the wind. \n\n"
            "Endings already used (end differently):\n- Bye now.\n- See you.");
  EXPECT_EQ(memory::as_prompt(Json{{"phrases", {"one two three", "four five six"}}}),
            "Phrases this channel overuses (don't use them): one two three; four five six");
}

TEST_F(ChannelStores, FootageHistoryCountsVideosOfTheRecentWindowPerSourceAsset) {
  EXPECT_TRUE(memory::footage_history("New").empty());
  Json videos = Json::array();
  // 22 older videos each showing pexels:old, then two recent ones, then the project being built.
  for (int i = 0; i < 22; ++i) videos.push_back(Json{{"project", "/p/" + std::to_string(i)}, {"assets", {"pexels:old"}}});
  videos.push_back(Json{{"project", "/p/x"}, {"assets", {"my_media:Clip@12.0", "my_media:clip@30", "Pexels:9"}}});
  videos.push_back(Json{{"project", "/p/y"}});
  videos.push_back(Json{{"project", "/p/me"}, {"assets", {"pexels:9", "pexels:mine"}}});
  put("channels/ch.json", Json{{"name", "Ch"}, {"videos", videos}}.dump());

  const std::map<std::string, long long> want = {{"pexels:old", 18}, {"my_media:clip", 1}, {"pexels:9", 1}};
  EXPECT_EQ(memory::footage_history("Ch", std::string("/p/me")), want);
  const auto all = memory::footage_history("Ch");
  EXPECT_EQ(all.at("pexels:9"), 2);
  EXPECT_EQ(all.at("pexels:old"), 17) << "the window is the last 20 entries, whatever they hold";
}

TEST_F(ChannelStores, ProfileLineAndHabitsForTheWriter) {
  EXPECT_EQ(profile::about_line("Ch"), "");
  put("profiles/ch.json", R"({"about": "Old machines, restored.", "skipped": ["brain", "About", 3]})");
  EXPECT_EQ(profile::about_line("Ch"), "What this channel is about, in its owner's words: Old machines, restored.");
  EXPECT_EQ(profile::load("Ch")["skipped"], Json::array({"brain"}));
  put("profiles/ch.json", "[]");
  EXPECT_EQ(profile::load("Ch"), (Json{{"about", ""}, {"skipped", Json::array()}}));

  EXPECT_EQ(taste::for_writer("Ch"), "");
  put("taste/ch.json", R"({"script": [{"id": "1", "text": "Use short sentences"}, {"id": "2", "text": "No recap"}],
                          "never": "not a list"})");
  EXPECT_EQ(taste::for_writer("Ch"),
            "How this customer likes their scripts (learned from their own changes; follow these):\n"
            "- Use short sentences\n- No recap");
  EXPECT_EQ(taste::load("Ch")["never"], Json::array());
}

}  // namespace
}  // namespace kestrio::durvex
