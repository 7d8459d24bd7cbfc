#include "durvex/match_keys.hpp"

#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/hashing.hpp"
#include "durvex/match_checks.hpp"
#include "durvex/no_children.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::matcher {
namespace {

TEST(MatchKeys, AssetCandidateAndVarietyKeys) {
  EXPECT_EQ(asset_key(Json{{"source", "wikimedia"}, {"asset_id", "File:Dam.JPG"}}), "wikimedia:file:dam.jpg");
  EXPECT_EQ(asset_key(Json{{"source", "wikimedia"}, {"asset_id", "FILE:DAM.jpg"}}), "wikimedia:file:dam.jpg");
  EXPECT_EQ(asset_key(Json{{"source", "pexels"}, {"asset_id", 123}}), "pexels:123");
  EXPECT_THROW(asset_key(Json{{"source", "pexels"}}), base::KeyError);

  struct Case {
    Json c;
    const char* cand;
    const char* variety;
  };
  const Case cases[] = {
      {{{"source", "my_media"}, {"asset_id", "m1"}, {"kind", "video"}, {"clip_start", 12.0}, {"duration", 60}},
       "my_media:m1@12.0", "my_media:m1"},
      {{{"source", "my_media"}, {"asset_id", "m1"}, {"kind", "video"}, {"clip_start", 12}}, "my_media:m1@12",
       "my_media:m1"},
      {{{"source", "my_media"}, {"asset_id", "m1"}, {"clip_start", nullptr}}, "my_media:m1", "my_media:m1"},
      {{{"source", "pexels"}, {"asset_id", "7"}, {"kind", "video"}, {"clip_start", 12.0}, {"duration", 600}},
       "pexels:7", "pexels:7"},
      {{{"source", "internet_archive"}, {"asset_id", "F"}, {"film", true}, {"kind", "video"}, {"clip_start", 30.5},
        {"duration", 3000}},
       "internet_archive:f@30.5", "internet_archive:f@1"},
      {{{"source", "my_media"}, {"asset_id", "m"}, {"kind", "video"}, {"clip_start", 59.99}, {"duration", 120.0}},
       "my_media:m@59.99", "my_media:m@1"},
      {{{"source", "my_media"}, {"asset_id", "m"}, {"kind", "video"}, {"clip_start", 60.0}, {"duration", 120.0}},
       "my_media:m@60.0", "my_media:m@2"},
      {{{"source", "my_media"}, {"asset_id", "m"}, {"kind", "video"}, {"clip_start", 95.5}, {"duration", 119.9}},
       "my_media:m@95.5", "my_media:m"},
      {{{"source", "my_media"}, {"asset_id", "m"}, {"kind", "image"}, {"clip_start", 95.5}, {"duration", 900}},
       "my_media:m@95.5", "my_media:m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cand_key(c.c), c.cand) << c.c;
    EXPECT_EQ(variety_key(c.c), c.variety) << c.c;
  }
}

TEST(MatchKeys, SafeNamesAndResumeKeys) {
  EXPECT_EQ(detail::safe("Über Straße/No.5 (1969)?"), "Über_Straße_No.5_1969_");
  EXPECT_EQ(detail::safe(""), "");
  EXPECT_EQ(detail::safe(std::string(100, 'x')), std::string(80, 'x'));

  EXPECT_EQ(resume_key({"abc"}), "a9993e364706816a");
  EXPECT_EQ(resume_key({"a", "bc"}), "d988b49e4ee55354");
  EXPECT_EQ(resume_key({}), base::sha1_hex("").substr(0, 16));
  EXPECT_NE(resume_key({"bc", "a"}), resume_key({"a", "bc"}));
  EXPECT_EQ(check_version(), resume_key({VERIFY, no_children::CHECK_RULE}));
}

TEST(MatchKeys, ResumeStore) {
  testing::TempDir dir;
  EXPECT_EQ(resume_count(dir.path()), 0);
  clear_resume(dir.path());
  dir.write("cache/resume_checks.json", "{}");
  EXPECT_EQ(resume_count(dir.path()), 0);
  dir.write("cache/resume_checks.json", "{broken");
  EXPECT_EQ(resume_count(dir.path()), 0);
  dir.write("cache/resume_checks.json", R"({"k1|pexels:1": {"level": "exact", "reason": ""}, "k2": {}})");
  EXPECT_EQ(resume_count(dir.path()), 2);
  dir.write("cache/moment_checks.json", "{}");
  clear_resume(dir.path());
  EXPECT_EQ(resume_count(dir.path()), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "cache/moment_checks.json"));
}

}  // namespace
}  // namespace kestrio::durvex::matcher
