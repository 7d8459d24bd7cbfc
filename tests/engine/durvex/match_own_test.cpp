// What the matcher reads of the customer's own library: the original shots of their videos,
// whether a stretch of one plays on cleanly, and their photos of a named subject.
#include <filesystem>
#include <optional>

#include "base/atomic_file.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "core/library.hpp"
#include "engine/durvex/match_fixture.hpp"
#include "providers/stock_footage/my_media.hpp"

namespace kestrio::durvex::matcher {
namespace {

namespace fs = std::filesystem;
using Bounds = std::optional<std::pair<double, double>>;

class OwnFootage : public MatcherTest {
 protected:
  static std::shared_ptr<core::library::Library> lib() { return providers::stock_footage::MyMedia::lib(); }
  // A ready item of the library for a file named `name`, with these columns.
  std::string item(const std::string& name, double duration, const Json& shots) {
    const fs::path p = dir / "media-files" / name;
    fs::create_directories(p.parent_path());
    base::write_atomic(p, "the bytes of " + name);
    const std::string mid = lib()->import_paths({p.string()}, true).at(0);
    lib()->db().execute("UPDATE media SET status='ready', duration=?, shots=? WHERE id=?",
                        {duration, shots.is_null() ? std::string() : shots.dump(), mid});
    return mid;
  }
  static Json video(const std::string& mid) { return Json{{"source", "my_media"}, {"asset_id", mid}, {"kind", "video"}}; }
  static void tag_shots(const std::string& mid, const std::vector<std::pair<double, Json>>& tags) {
    std::vector<core::library::ShotTag> rows;
    for (const auto& [start, t] : tags) rows.push_back({start, start + 1, t});
    lib()->save_shot_tags(mid, rows, 1);
  }
};

TEST_F(OwnFootage, AMomentBelongsToTheOriginalShotItStartsIn) {
  const std::string adjacent = item("adjacent.mp4", 9, Json::parse("[[0, 4.2], [4.2, 9.0]]"));
  const std::string gap = item("gap.mp4", 9, Json::parse("[[0, 4], [5, 9]]"));
  const std::string shotless = item("shotless.mp4", 9, nullptr);
  struct Case {
    Json c;
    double at;
    Bounds bounds;
  };
  for (const Case& c : std::vector<Case>{{video(adjacent), 4.19, {{0.0, 4.2}}},
                                         {video(adjacent), 4.2, {{4.2, 9.0}}},
                                         {video(adjacent), 9.0, std::nullopt},
                                         {video(adjacent), -0.03, {{0.0, 4.2}}},
                                         {video(gap), 4.97, {{5.0, 9.0}}},
                                         {video(gap), 4.5, std::nullopt},
                                         {video(shotless), 1.0, std::nullopt},
                                         {Json{{"source", "my_media"}, {"asset_id", adjacent}, {"kind", "image"}}, 1.0, std::nullopt},
                                         {Json{{"source", "pexels"}, {"asset_id", adjacent}, {"kind", "video"}}, 1.0, std::nullopt}}) {
    SCOPED_TRACE(c.c.dump() + " at " + std::to_string(c.at));
    EXPECT_EQ(own_shot_bounds(c.c, c.at), c.bounds);
  }
  const Json long_shot = video(item("long.mp4", 60, Json::parse("[[0, 4.2], [4.2, 60.0]]")));
  for (const auto& [start, end] : std::vector<std::pair<double, double>>{{2, 4.2}, {10, 30}, {50, 60}, {60, 0}}) {
    EXPECT_EQ(own_shot_end(long_shot, start), end) << start;
  }
}

TEST_F(OwnFootage, AStretchPlaysOnCleanlyOnlyOverTaggedCleanShots) {
  const Json shots = Json::parse("[[0, 3], [3, 3.8], [3.8, 10]]");
  const Json clean = {{"shows", "a car"}, {"usable", true}};
  const std::string mid = item("edit.mp4", 10, shots);
  tag_shots(mid, {{0, clean}, {3.8, clean}});
  EXPECT_TRUE(own_clean_run(video(mid), 1, 5)) << "the 0.8 s shot may be untagged";
  EXPECT_FALSE(own_clean_run(video(mid), 6, 5)) << "past the end of the video";

  const std::string marked = item("marked.mp4", 10, shots);
  tag_shots(marked, {{0, clean}, {3.8, {{"shows", "a car"}, {"watermark", true}}}});
  EXPECT_FALSE(own_clean_run(video(marked), 1, 5));
  EXPECT_TRUE(own_clean_run(video(marked), 0, 3)) << "the stretch ends at the cut";

  const std::string untagged = item("untagged.mp4", 10, shots);
  tag_shots(untagged, {{3.8, clean}});
  EXPECT_FALSE(own_clean_run(video(untagged), 1, 1));

  EXPECT_TRUE(own_clean_run(video(item("plain.mp4", 10, nullptr)), 2, 8)) << "no stored shots: any stretch within it";
  EXPECT_FALSE(own_clean_run(video(item("unmeasured.mp4", 0, nullptr)), 0, 1));
}

TEST_F(OwnFootage, PhotosOfASubjectAreTheConfirmedOnesThenTheNamedOnesLessRejections) {
  const std::string confirmed = item("portrait.jpg", 0, nullptr);
  const std::string named = item("Ada Lovelace at her desk.jpg", 0, nullptr);
  const std::string rejected = item("Ada Lovelace lookalike.jpg", 0, nullptr);
  const std::string original = item("Ada Lovelace original.jpg", 0, nullptr);
  // A confirmed copy carries the name of the file it came from behind a ten-hex-digit prefix.
  const std::string copy = item("0123456789_Ada Lovelace original.jpg", 0, nullptr);
  lib()->tag(confirmed, "Ada Lovelace");
  lib()->tag(copy, "Ada Lovelace");
  lib()->reject("Ada Lovelace", cand_key(Json{{"source", "my_media"}, {"asset_id", rejected}}));
  lib()->reject("Ada Lovelace", cand_key(Json{{"source", "my_media"}, {"asset_id", confirmed}}));

  std::vector<std::string> got;
  for (const Json& c : own_photos("Ada Lovelace")) got.push_back(c["asset_id"]);
  ASSERT_EQ(got.size(), 3u) << base::join(got, ", ");
  EXPECT_EQ(std::set<std::string>(got.begin(), got.begin() + 2), (std::set<std::string>{confirmed, copy}))
      << "confirmed first, even when rejected";
  EXPECT_EQ(got[2], named);
  EXPECT_EQ(rejected_for("Ada Lovelace").size(), 2u);
  EXPECT_EQ(tagged_media("Ada Lovelace").size(), 2u);
  EXPECT_TRUE(own_photos("Nobody Known").empty());
}

}  // namespace
}  // namespace kestrio::durvex::matcher
