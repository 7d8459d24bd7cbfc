#include "base/paths.hpp"

#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kestrio::base {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(HomeDir, TakesHomeAndFallsBackToTheAccountWhenUnsetOrEmpty) {
  {
    ScopedEnv home("HOME", "/some/where");
    EXPECT_EQ(home_dir(), fs::path("/some/where"));
  }
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(home_dir(), fs::path(pw->pw_dir));
  }
}

TEST(ExpandUser, ReplacesOnlyALeadingTildeOfTheUser) {
  ScopedEnv home("HOME", "/home/me");
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"~", "/home/me"},           {"~/", "/home/me/"},     {"~/Movies/x", "/home/me/Movies/x"},
      {"~other/x", "~other/x"},    {"a/~/b", "a/~/b"},      {"/abs/~", "/abs/~"},
      {"", ""},                    {"rel", "rel"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_user(c.in), fs::path(c.out)) << c.in;
}

TEST(ExpandUser, HomeWithTrailingSeparatorGivesNoDoubleSeparator) {
  ScopedEnv home("HOME", "/home/me/");
  EXPECT_EQ(expand_user("~/x"), fs::path("/home/me/x"));
}

TEST(ResolvePath, FollowsLinksAsFarAsThePathExistsAndNormalisesTheRest) {
  TempDir tmp;
  const fs::path real = tmp / "real";
  fs::create_directories(real / "inner");
  fs::create_directory_symlink(real, tmp / "link");

  EXPECT_EQ(resolve_path(tmp / "link"), real);
  EXPECT_EQ(resolve_path(tmp / "link" / "inner" / ".." / "missing" / "x" / ".." / "y"), real / "missing" / "y");
  EXPECT_EQ(resolve_path(tmp / "link" / "missing" / "."), real / "missing");
  EXPECT_EQ(resolve_path((tmp / "link" / "missing").string() + "/"), real / "missing");
  EXPECT_EQ(resolve_path(fs::path("/")), fs::path("/"));
}

TEST(ResolvePath, MakesARelativePathAbsoluteAgainstTheWorkingFolder) {
  TempDir tmp;
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  const fs::path got = resolve_path("a/../b");
  const fs::path here = resolve_path("");
  fs::current_path(before);
  EXPECT_EQ(got, tmp / "b");
  EXPECT_EQ(here, tmp.path());
}

TEST(IsWithin, ComparesWholeComponentsOfResolvedPaths) {
  TempDir tmp;
  const fs::path root = tmp / "projects";
  fs::create_directories(root / "one");
  fs::create_directory_symlink(root, tmp / "alias");
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", root / "escape");
  fs::create_directory_symlink(tmp / "gone", root / "dangling");

  struct Case {
    fs::path path;
    bool within;
  };
  const std::vector<Case> cases = {
      {root, true},
      {root / "one" / "file.mp4", true},
      {root / "missing" / "deeper", true},
      {tmp / "projects2", false},
      {tmp / "projects2" / "x", false},
      {tmp.path(), false},
      {root / ".." / "other", false},
      {tmp / "alias" / "one", true},
      {root / "escape" / "file", false},    // a link inside the root that points out of it
      {root / "dangling" / "new", false},  // the same with a target that does not exist yet
  };
  for (const auto& c : cases) EXPECT_EQ(is_within(c.path, root), c.within) << c.path;
  EXPECT_TRUE(is_within(root / "one", tmp / "alias"));
  EXPECT_TRUE(is_within(tmp / "anything", "/"));
}

}  // namespace
}  // namespace kestrio::base
