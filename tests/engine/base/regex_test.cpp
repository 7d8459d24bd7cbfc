#include "base/regex.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "base/text.hpp"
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

TEST(Regex, WhiteSpaceIsTheTextHelpersSet) {
  const char32_t points[] = {0x08,   0x09,   0x0A,   0x0D,   0x0E,   0x1B,   0x1C,   0x1F,   0x20,   0x41,
                             0x85,   0xA0,   0x1680, 0x180E, 0x2000, 0x200A, 0x200B, 0x2028, 0x2029, 0x202F,
                             0x205F, 0x3000, 0xFEFF, 0x3001, 0x10FFFF};
  const Regex space(R"(\s)"), in_class(R"([\s])"), not_non_space(R"([^\S])");
  const Regex non_space(R"(\S)"), non_space_class(R"([\S])"), not_space(R"([^\s])");
  const Regex space_but_newline(R"([^\S\n])"), between(R"(a\s+b)", {.case_insensitive = true});
  for (char32_t cp : points) {
    const std::string c = encode_utf8(std::u32string(1, cp));
    const bool want = is_unicode_space(cp);
    SCOPED_TRACE(fmt::format("U+{:04X}", static_cast<std::uint32_t>(cp)));
    EXPECT_EQ(space.full_match(c), want);
    EXPECT_EQ(in_class.full_match(c), want);
    EXPECT_EQ(not_non_space.full_match(c), want);
    EXPECT_EQ(non_space.full_match(c), !want);
    EXPECT_EQ(non_space_class.full_match(c), !want);
    EXPECT_EQ(not_space.full_match(c), !want);
    EXPECT_EQ(space_but_newline.full_match(c), want && cp != 0x0A);
    EXPECT_EQ(between.full_match("A" + c + c + "b"), want);
  }
}

TEST(Regex, WithoutCaseTheFourIsAreOneLetter) {
  const std::vector<std::string> is = {"i", "I", "\u0130", "\u0131"};
  for (const auto& p : is) {
    for (const auto& subject : is) {
      SCOPED_TRACE(p + " / " + subject);
      EXPECT_TRUE(Regex(p, {.case_insensitive = true}).full_match(subject));
      EXPECT_TRUE(Regex("[" + p + "]", {.case_insensitive = true}).full_match(subject));
      EXPECT_FALSE(Regex("[^" + p + "]", {.case_insensitive = true}).full_match(subject));
      EXPECT_TRUE(Regex("\\Qx" + p + "\\E", {.case_insensitive = true}).full_match("x" + subject));
      EXPECT_TRUE(Regex("[h-j]", {.case_insensitive = true}).full_match(subject));
      EXPECT_EQ(Regex(p).full_match(subject), p == subject);
    }
  }
  EXPECT_TRUE(Regex(R"(\bist\b)", {.case_insensitive = true}).search("Was \u0130ST das"));
  EXPECT_FALSE(Regex("[a-h]", {.case_insensitive = true}).search("\u0131"));
  // A '-' that ends a class stays a member of its own.
  const Regex name(R"([A-Za-z0-9_-]+)", {.case_insensitive = true});
  EXPECT_TRUE(name.full_match("\u0131-_"));
  EXPECT_FALSE(name.search("="));
  EXPECT_TRUE(Regex(R"([-i])", {.case_insensitive = true}).full_match("-"));
  // Names, options and escapes holding an i stay as they are.
  const auto m = Regex(R"((?<kind>i+)(?i:x)\x{69}\pL)", {.case_insensitive = true}).full("\u0130I\u0131XIb");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->named("kind"), "\u0130I\u0131");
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
