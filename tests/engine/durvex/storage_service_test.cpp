#include "durvex/service.hpp"

#include "core/keystore.hpp"
#include "core/uninstall.hpp"
#include "providers/base/base.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace kestrio::durvex::service {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class Vault : public providers::Provider {
 public:
  const providers::ProviderInfo& info() const override {
    static const providers::ProviderInfo i = [] {
      providers::ProviderInfo x;
      x.id = "zz_vault";
      x.slot = "llm";
      x.display_name = "Vault";
      x.fields = {providers::Field{"api_key", "API key", "secret", true}, providers::Field{"model", "Model"}};
      return x;
    }();
    return i;
  }
};

class DurvexStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    core::keystore::use_memory_backend();
    core::uninstall::removed().store(false);
  }
  void TearDown() override { core::uninstall::removed().store(false); }
  TempDir tmp_;
  ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
  ScopedEnv projects_{"PRAMBLE_PROJECTS", (tmp_ / "projects").string()};
  ScopedEnv any_{"PRAMBLE_ALLOW_ANY_PROJECT", std::nullopt};
};

TEST_F(DurvexStorage, OpenProjectFencesThenChecksTheFolder) {
  core::project::Project::create(tmp_ / "projects" / "Trip", "Trip", "durvex");
  core::project::Project::create(tmp_ / "elsewhere" / "Loose", "Loose", "durvex");
  fs::create_directory_symlink(tmp_ / "elsewhere" / "Loose", tmp_ / "projects" / "link-out");
  EXPECT_EQ(open_project((tmp_ / "projects" / "x" / ".." / "Trip").string()).dir(), tmp_ / "projects" / "Trip");
  for (const fs::path& outside : {tmp_ / "elsewhere" / "Loose", tmp_ / "projects" / "link-out"}) {
    try {
      open_project(outside.string());
      ADD_FAILURE() << outside;
    } catch (const base::ValueError& e) {
      EXPECT_STREQ(e.what(), "Projects must live in the Kestrio projects folder.");
    }
  }
  ScopedEnv any("PRAMBLE_ALLOW_ANY_PROJECT", "1");
  EXPECT_EQ(open_project((tmp_ / "elsewhere" / "Loose").string()).dir(), tmp_ / "elsewhere" / "Loose");
  EXPECT_THROW(open_project((tmp_ / "elsewhere").string()), base::ValueError);
}

TEST_F(DurvexStorage, UninstallWithKeysRemovesEveryDeclaredSecret) {
  providers::register_provider("Vault", [] { return std::unique_ptr<providers::Provider>(std::make_unique<Vault>()); });
  core::keystore::put("zz_vault", "api_key", "sk-123");
  const Json result = uninstall(/*keys=*/true, /*projects=*/false);
  EXPECT_GE(result["keys"].get<int>(), 1);
  EXPECT_EQ(core::keystore::get("zz_vault", "api_key"), "");
  EXPECT_TRUE(core::uninstall::removed().load());
}

}  // namespace
}  // namespace kestrio::durvex::service
