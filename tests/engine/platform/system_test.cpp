#include "platform/system.hpp"

#include "support/env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kestrio::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using ::testing::ElementsAre;

TEST(System, LinuxFactsAndDriveFolders) {
  EXPECT_TRUE(IS_LINUX);
  EXPECT_EQ(os_name(), "linux");
  const auto [os, machine] = os_and_machine();
  EXPECT_EQ(os, "linux");
  EXPECT_FALSE(machine.empty());

  ScopedEnv user("USER", "ann");
  EXPECT_THAT(drive_folders(), ElementsAre(fs::path("/media/ann"), fs::path("/run/media/ann"), fs::path("/mnt")));
}

TEST(System, LastUseIsTheLaterOfReadAndWrite) {
  struct stat st {};
  st.st_atim = {100, 5};
  st.st_mtim = {90, 7};
  EXPECT_EQ(last_used_ns(st), 100000000005);
  st.st_mtim = {100, 6};
  EXPECT_EQ(last_used_ns(st), 100000000006);
}

}  // namespace
}  // namespace kestrio::platform
