// Writing habits learned from the customer's own changes to a script the system wrote: the change
// list, one question to the fake Claude server over HTTPS per final script, and what the channel's
// taste record keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/project.hpp"
#include "durvex/taste.hpp"
#include "engine/durvex/writer_fixture.hpp"
#include "support/env.hpp"

namespace kestrio::durvex::taste {
namespace {

using base::Json;

TEST(ScriptChanges, EachChangedRunIsOneEntry) {
  struct Case {
    std::string what;
    std::vector<std::string> old, now, want;
  };
  const std::vector<Case> cases = {
      {"reworded and added", {"One.", "Two.", "Three."}, {"One.", "Two, said plainly.", "Three.", "Four."},
       {"BEFORE: Two.\nAFTER: Two, said plainly.", "ADDED: Four."}},
      {"two cut together", {"One.", "Two.", "Three.", "Four."}, {"One.", "Four."}, {"CUT: Two. Three."}},
      {"unchanged", {"One.", "Two."}, {"One.", "Two."}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(changes(c.old, c.now), c.want) << c.what;

  std::vector<std::string> many, other;
  for (int i = 0; i < 100; ++i) {
    many.push_back("Line " + std::to_string(i) + ".");
    other.push_back(i % 2 ? many.back() : "Changed " + std::to_string(i) + ".");
  }
  EXPECT_EQ(changes(many, other).size(), 40u) << "later changes are not reported";
  EXPECT_EQ(changes({std::string(700, 'a')}, {"b"})[0], "BEFORE: " + std::string(600, 'a') + "\nAFTER: b");
}

class Habits : public writer::test::WriterLlm {
 protected:
  void SetUp() override {
    WriterLlm::SetUp();
    sc = script::parse("Dams hold water.\n\nThey last.");
    sc.title = "Dams";
    wrote(project, sc.beats);
    sc.beats[1].text = "They last a century.";
  }

  testing::ScopedEnv projects_env{"PRAMBLE_PROJECTS", (dir.path() / "projects").string()};
  core::project::Project project = core::project::Project::create(dir.path() / "projects" / "p", "Dams", "durvex");
  script::Script sc;
  std::vector<std::string> lines;
  base::LogFn log = [this](const std::string& l) { lines.push_back(l); };
};

TEST_F(Habits, AFinalScriptIsReadOnceAndOnlyNewHabitsAreKept) {
  save("My channel", Json::parse(R"({"script": [{"id": "a", "text": "Use short sentences"}], "gone": ["No questions"]})"));
  answer("A customer had a YouTube script", Json{{"habits", {"Say   how long things last", "use short sentences",
                                                             "no questions", "Name the years", "One too many"}}});
  // Of the first three answers, the known and the removed ones are dropped; later answers are not read.
  EXPECT_EQ(learn_script(project, sc, llm, log), (std::vector<std::string>{"Say how long things last"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"Learned from your script changes: Say how long things last"}));
  const auto sent = asked();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].prompt.find("BEFORE: They last.\nAFTER: They last a century."), std::string::npos);
  EXPECT_NE(sent[0].prompt.find("Already known about them:\n- Use short sentences\n"), std::string::npos);
  EXPECT_NE(sent[0].prompt.find("(the customer removed them):\n- No questions\n"), std::string::npos);

  const Json record = load("My channel");
  ASSERT_EQ(record["script"].size(), 2u);
  EXPECT_EQ(record["script"][1]["why"], "Your changes to \u201cDams\u201d");
  EXPECT_EQ(record["read"].size(), 1u);

  // The same final script is not asked about again; a script without a first version never is.
  EXPECT_TRUE(learn_script(project, sc, llm, log).empty());
  std::filesystem::remove(project.dir() / FIRST);
  EXPECT_TRUE(learn_script(project, sc, llm, log).empty());
  EXPECT_EQ(asked().size(), 1u);
}

TEST_F(Habits, AModelThatFailsStoresNothing) {
  EXPECT_THROW(learn_script(project, sc, llm, log), std::exception);
  EXPECT_TRUE(load("My channel")["read"].empty()) << "the script is tried again at the next build";
}

}  // namespace
}  // namespace kestrio::durvex::taste
