// The edit document as the rest of the engine reads it, and the script a build voices: lines the
// customer re-voiced in the editor keep their new words only while the script still reads as the
// words they replaced.
#include "durvex/edits.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace kestrio::durvex::edits {
namespace {

namespace fs = std::filesystem;

script::Script three_lines() {
  script::Script sc;
  for (const auto& [id, text] : {std::pair{"a", "Hello there."}, {"b", "The dam was finished."}, {"c", "Bye now."}}) {
    script::Beat b;
    b.id = id;
    b.text = text;
    sc.beats.push_back(b);
  }
  return sc;
}

std::vector<std::string> texts(const script::Script& sc) {
  std::vector<std::string> out;
  for (const auto& b : sc.beats) out.push_back(b.text);
  return out;
}

TEST(EditDocument, AMissingOrBrokenFileIsTheEmptyDocument) {
  testing::TempDir tmp;
  const core::project::Project p(tmp.path());
  const base::Json empty = {{"version", 1}, {"ops", base::Json::array()}, {"redo", base::Json::array()},
                            {"conflicts", base::Json::array()}, {"updated", 0}};
  EXPECT_EQ(load(p), empty);
  for (const char* text : {"{not json", "[1, 2]", "{\"ops\": 5}"}) {
    tmp.write("edits.json", text);
    EXPECT_EQ(load(p), empty) << text;
  }
  tmp.write("edits.json", R"({"ops": [{"op": "trim"}], "updated": 17.5, "extra": 1})");
  const base::Json doc = load(p);
  EXPECT_EQ(doc["ops"], base::Json::parse(R"([{"op": "trim"}])"));
  EXPECT_EQ(doc["updated"], 17.5);
  EXPECT_FALSE(doc.contains("extra"));
}

TEST(VoicedScript, TheLatestReVoiceOfALineCountsWhileTheScriptStillReadsAsItsFrom) {
  testing::TempDir tmp;
  const core::project::Project p(tmp.path());
  const script::Script sc = three_lines();
  EXPECT_EQ(texts(voiced_script(p, sc)), texts(sc)) << "no edits";

  tmp.write("edits.json", R"({"ops": [
    {"op": "voice", "beat": "a", "from": "Hello there.", "text": "Hi there, first take."},
    {"op": "trim", "id": "a-1", "by": 0.5},
    {"op": "voice", "beat": "a", "from": "Hello there.", "text": "Hi there."},
    {"op": "voice", "beat": "b", "from": "The dam  was finished.", "text": "The dam was done."},
    {"op": "voice", "beat": "c", "from": "bye now.", "text": "See you."},
    {"op": "voice", "beat": "gone", "from": "x", "text": "y"}
  ]})");
  EXPECT_EQ(texts(voiced_script(p, sc)),
            (std::vector<std::string>{"Hi there.", "The dam was finished.", "Bye now."}))
      << "the later re-voice wins; a from that differs in spacing or case doesn't match";
  EXPECT_EQ(texts(sc)[0], "Hello there.") << "the caller's script is not changed";

  script::Script edited = sc;
  edited.beats[0].text = "Hello again.";
  EXPECT_EQ(texts(voiced_script(p, edited))[0], "Hello again.") << "edited after the re-voice: the script's words";
}

}  // namespace
}  // namespace kestrio::durvex::edits
