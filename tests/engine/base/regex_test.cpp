#include "base/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/threads.hpp"

namespace kestrio::base {
namespace {

std::vector<std::string> texts(const std::vector<Match>& matches) {
  std::vector<std::string> out;
  for (const Match& m : matches) out.push_back(m.str());
  return out;
}

using V = std::vector<std::string>;

TEST(Regex, SearchMatchAndFullMatchDiffer) {
  const Regex re("b+");
  EXPECT_TRUE(re.search("abbc"));
  EXPECT_FALSE(re.match_at_start("abbc"));
  EXPECT_FALSE(re.full_match("abbc"));
  EXPECT_TRUE(re.full_match("bbb"));
  // Full matching backtracks into alternatives to reach the end.
  EXPECT_TRUE(Regex("a|ab").full_match("ab"));
  const auto m = Regex("a|ab").full("ab");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "ab");
}

TEST(Regex, GroupsOffsetsAndNames) {
  const Regex re(R"((?<key>\w+)=(\d+)?(x)?)");
  EXPECT_EQ(re.group_count(), 3u);
  const auto m = re.find("--  größe=12 rest");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 4u);
  EXPECT_EQ(m->str(), "größe=12");
  EXPECT_EQ(m->start(), 4u);  // byte offsets
  EXPECT_EQ(m->end(), 14u);
  EXPECT_EQ(m->group(1), "größe");
  EXPECT_EQ(m->named("key"), "größe");
  EXPECT_EQ(m->group(2), "12");
  EXPECT_FALSE(m->group(3).has_value());  // did not take part
  EXPECT_EQ(m->start(3), Match::npos);
  EXPECT_THROW(m->group(4), std::out_of_range);
  EXPECT_THROW(m->named("nope"), std::out_of_range);

  // A start offset: look-behind still sees the text before it.
  const Regex after_dollar(R"((?<=\$)\d+)");
  const auto second = after_dollar.find("$1 $22", 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->str(), "22");
  EXPECT_FALSE(after_dollar.find("$1", 9));
}

TEST(Regex, UnicodeClassesAndFlags) {
  EXPECT_EQ(texts(Regex(R"(\w+)").find_all("héllo wörld_1 ٣")), (V{"héllo", "wörld_1", "٣"}));
  EXPECT_TRUE(Regex(R"(^\d$)").full_match("٣"));
  EXPECT_TRUE(Regex(R"(\bwörld\b)").search("hello wörld!"));
  EXPECT_TRUE(Regex("^.$").full_match("😀"));  // one character, not four bytes

  EXPECT_FALSE(Regex("ÄÖ").search("xäöx"));
  EXPECT_TRUE(Regex("ÄÖ", {.case_insensitive = true}).search("xäöx"));
  EXPECT_EQ(texts(Regex(R"(^\w)").find_all("a\nb")), (V{"a"}));
  EXPECT_EQ(texts(Regex(R"(^\w)", {.multiline = true}).find_all("a\nb")), (V{"a", "b"}));
  EXPECT_FALSE(Regex("a.b").search("a\nb"));
  EXPECT_TRUE(Regex("a.b", {.dotall = true}).search("a\nb"));
}

TEST(Regex, LookAroundWorks) {
  EXPECT_EQ(texts(Regex(R"((?<=\$)\d+)").find_all("cost $15 and $7, not 9")), (V{"15", "7"}));
  EXPECT_EQ(texts(Regex(R"(\w+(?=:))").find_all("a: b c:")), (V{"a", "c"}));
  EXPECT_EQ(texts(Regex(R"((?<!-)\b\d+)").find_all("3 -4 5")), (V{"3", "5"}));
}

// Empty matches: allowed right after a non-empty one, never twice at the same place.
TEST(Regex, IterationFollowsTheEmptyMatchRules) {
  EXPECT_EQ(texts(Regex("x*").find_all("axb")), (V{"", "x", "", ""}));
  EXPECT_EQ(Regex("x*").replace("abxd", "-"), "-a-b--d-");
  EXPECT_EQ(Regex("x*").split("axbc"), (V{"", "a", "", "b", "c", ""}));
  EXPECT_EQ(Regex("").replace("é😀", "|"), "|é|😀|");  // advances a whole character at a time
  EXPECT_EQ(Regex(R"((,)|;)").split("a,b;c"), (V{"a", ",", "b", "", "c"}));
  EXPECT_EQ(Regex(",").split(""), (V{""}));
  EXPECT_EQ(Regex(",").split("a,b,"), (V{"a", "b", ""}));
  EXPECT_TRUE(Regex("z").find_all("abc").empty());
}

TEST(Regex, ReplaceWithGroupReferences) {
  const Regex mail(R"((\w+)@(?<host>\w+))");
  EXPECT_EQ(mail.replace("me@home you@work", "$2 at $1"), "home at me work at you");
  EXPECT_EQ(mail.replace("me@home you@work", "${host}/${1}$$"), "home/me$ work/you$");
  EXPECT_EQ(mail.replace("me@home you@work", "$host", false), "home you@work");
  EXPECT_EQ(Regex("a").replace("aaa", "b", false), "baa");
  EXPECT_EQ(Regex("(a)|b").replace("ab", "[$1]"), "[a][]");  // an unset group inserts nothing
}

TEST(Regex, ProgrammingErrorsThrowInvalidArgument) {
  try {
    Regex bad("a(b");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("missing closing parenthesis"), std::string::npos) << e.what();
  }
  EXPECT_THROW(Regex("(?<=a+)b"), std::invalid_argument);  // unbounded look-behind
  const Regex re("(a)");
  for (const char* bad : {"$2", "${name}", "$", "$-", "${1", "${}"}) {
    EXPECT_THROW(re.replace("a", bad), std::invalid_argument) << bad;
  }
  EXPECT_THROW(re.replace("no match here", "$2"), std::invalid_argument);
}

TEST(Regex, InvalidUtf8SubjectDoesNotThrow) {
  const std::string subject = "ok\xff\xfe" "fine";
  EXPECT_EQ(texts(Regex(R"(\w+)").find_all(subject)), (V{"ok", "fine"}));
  EXPECT_EQ(Regex("").replace("a\xff", "-"), "-a-\xff-");
}

TEST(Regex, OneCompiledPatternServesManyThreads) {
  const Regex re(R"((\d+)-(\d+))");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.push_back(start_thread("regex-" + std::to_string(t), [&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string s = "x " + std::to_string(t) + "-" + std::to_string(i) + " y";
        const auto m = re.find(s);
        if (!m || *m->group(1) != std::to_string(t) || *m->group(2) != std::to_string(i)) ++wrong;
      }
    }));
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kestrio::base
