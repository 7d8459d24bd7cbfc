// Project usage, clean-up after a build, "Free up space", the render-cache trim, archive and restore.
#include "core/storage.hpp"

#include "core/project.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kestrio::core::storage {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using project::Project;
using testing::ScopedEnv;
using testing::TempDir;

class StorageHousekeeping : public ::testing::Test {
 protected:
  fs::path root() const { return tmp_ / "projects"; }

  // A project whose video track uses `assets` (and whose ledger holds `assets_ledger`).
  Project make(const std::string& name, const std::vector<ordered_json>& items = {},
               const ordered_json& ledger = ordered_json::object()) const {
    Project p = Project::create(root() / name, name, "durvex");
    ordered_json d = p.load();
    for (const auto& item : items) d["timeline"]["tracks"]["video"].push_back(item);
    p.save(d);
    std::ofstream(p.dir() / "ledger.json") << ordered_json{{"assets", ledger}}.dump();
    return p;
  }
  // A file of `bytes` bytes that takes no room on disk.
  static fs::path sparse(const fs::path& p, std::uintmax_t bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p).close();
    fs::resize_file(p, bytes);
    return p;
  }

  TempDir tmp_;
  ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
  ScopedEnv projects_{"PRAMBLE_PROJECTS", (tmp_ / "projects").string()};
};

TEST_F(StorageHousekeeping, WalkAssetsTakesAssetAndPathTextsButNeverTheClipMark) {
  std::set<std::string> out;
  walk_assets(ordered_json::parse(R"({"background": {"asset": "@clip"}, "layers": [{"asset": "/a.png"},
      {"path": "b.png", "asset": ""}, {"asset": {"path": "inside"}}, {"nested": [{"path": "/c.jpg"}]}], "n": 3})"),
              out);
  EXPECT_EQ(out, (std::set<std::string>{"/a.png", "b.png", "inside", "/c.jpg"})) << "a non-text asset is looked into";
}

TEST_F(StorageHousekeeping, CleanAfterBuildKeepsEveryClipTheTimelineUsesAndDropsTheRest) {
  const fs::path dir = root() / "trip";
  const fs::path footage = dir / "media" / "footage";
  const ordered_json ledger = ordered_json::parse(R"({
    "pexels:1": {"url": "https://x/1", "local_file": ")" + (footage / "whole.mp4").string() + R"("},
    "yt:2": {"url": "https://x/2", "local_file": "", "segments": {"12.5+4.0": ")" + (footage / "piece.mp4").string() + R"("}}
  })");
  const Project p = make("trip",
                         {{{"asset", "pexels:1"}}, {{"asset", "yt:2@12.5+4.0"}}, {{"asset", (footage / "direct.mp4").string()}},
                          {{"graphic", {{"background", {{"asset", "@clip"}}}, {"layers", {{{"asset", (footage / "pic.jpg").string()}}}}}}},
                          {{"asset", (footage / "via-link.mp4").string()}}},
                         ledger);
  for (const char* name : {"whole.mp4", "piece.mp4", "direct.mp4", "pic.jpg", "unused.mp4", "real.mp4"}) {
    tmp_.write("projects/trip/media/footage/" + std::string(name), "clip");
  }
  fs::create_symlink(footage / "real.mp4", footage / "via-link.mp4");  // matched by real path on both sides
  tmp_.write("projects/trip/media/footage/sub/kept.mp4", "sub");
  tmp_.write("projects/trip/cache/frames/f1.jpg", "frame");
  tmp_.write("projects/trip/cache/render/seg1.mp4", "render");

  EXPECT_EQ(clean_after_build(p), 4 + 5);
  EXPECT_FALSE(fs::exists(footage / "unused.mp4"));
  EXPECT_FALSE(fs::exists(dir / "cache" / "frames"));
  for (const char* name : {"whole.mp4", "piece.mp4", "direct.mp4", "pic.jpg", "real.mp4", "via-link.mp4", "sub/kept.mp4"}) {
    EXPECT_TRUE(fs::exists(footage / name)) << name;
  }
  EXPECT_TRUE(fs::exists(dir / "cache" / "render" / "seg1.mp4")) << "kept for the next render of edits";
  EXPECT_EQ(clean_after_build(p, /*keep_render=*/false), 6);
  EXPECT_FALSE(fs::exists(dir / "cache" / "render"));
}

TEST_F(StorageHousekeeping, CleanAfterBuildWithoutFootageNeverReadsTheProjectAndLogsOnlyAboveFiftyMiB) {
  const Project p = make("plain");
  std::ofstream(p.dir() / "project.json") << "broken";
  std::vector<std::string> lines;
  const auto log = [&](const std::string& line) { lines.push_back(line); };
  sparse(p.dir() / "cache" / "frames" / "a.jpg", 52428800);
  EXPECT_EQ(clean_after_build(p, true, log), 52428800);
  EXPECT_TRUE(lines.empty());
  sparse(p.dir() / "cache" / "frames" / "a.jpg", 52428801);
  EXPECT_EQ(clean_after_build(p, true, log), 52428801);
  EXPECT_EQ(lines, std::vector<std::string>{"Freed 0.0 GB of clips and files this video doesn't use"});
}

TEST_F(StorageHousekeeping, AProjectWithoutATimelineFailsOnlyOnceItsFootageMustBeChecked) {
  const Project p = make("odd");
  std::ofstream(p.dir() / "project.json") << R"({"id": "x"})";
  tmp_.write("projects/odd/cache/frames/f.jpg", "frame");
  tmp_.write("projects/odd/media/footage/a.mp4", "clip");
  EXPECT_THROW(spare_size(p), base::KeyError);
  EXPECT_TRUE(fs::exists(p.dir() / "media" / "footage" / "a.mp4"));
  EXPECT_THROW(clean_after_build(p), base::KeyError);
  EXPECT_FALSE(fs::exists(p.dir() / "cache" / "frames")) << "the frames went before the footage check";
  EXPECT_TRUE(fs::exists(p.dir() / "media" / "footage" / "a.mp4"));
}

TEST_F(StorageHousekeeping, RenderCacheTrimKeepsTheTwoNewestWithinTheBudget) {
  const Project current = make("current");
  sparse(current.dir() / "cache" / "render" / "r", 4 * GB);
  const std::vector<std::pair<std::string, std::int64_t>> others = {{"a", 5 * GB}, {"b", 5 * GB}, {"c", 1 * GB}};
  auto t = fs::file_time_type::clock::now();
  for (const auto& [name, size] : others) {
    const Project o = make(name);
    sparse(o.dir() / "cache" / "render" / "r", static_cast<std::uintmax_t>(size));
    fs::last_write_time(o.dir() / "cache" / "render", t);  // newest first: a, b, c
    t -= std::chrono::hours(1);
  }
  EXPECT_EQ(trim_render_caches(current.dir()), 6 * GB);
  EXPECT_TRUE(fs::exists(root() / "a" / "cache" / "render")) << "4 + 5 fits in 12";
  EXPECT_FALSE(fs::exists(root() / "b" / "cache" / "render")) << "9 + 5 does not";
  EXPECT_FALSE(fs::exists(root() / "c" / "cache" / "render")) << "third newest always goes";
  EXPECT_TRUE(fs::exists(current.dir() / "cache" / "render"));

  fs::remove_all(current.dir() / "cache" / "render");
  const Project huge = make("huge");
  sparse(huge.dir() / "cache" / "render" / "r", 13 * static_cast<std::uintmax_t>(GB));
  fs::last_write_time(huge.dir() / "cache" / "render", fs::file_time_type::clock::now() + std::chrono::hours(1));
  trim_render_caches(current.dir());
  EXPECT_FALSE(fs::exists(huge.dir() / "cache" / "render")) << "over the budget on its own";
}

TEST_F(StorageHousekeeping, SpareSizeIsWhatFreeUpFreesAndUsageSplitsTheFolder) {
  const Project p = make("done");
  tmp_.write("projects/done/media/footage/unused.mp4", "1234");
  tmp_.write("projects/done/cache/render/a", "12");
  tmp_.write("projects/done/cache/previews/p.jpg", "123");
  tmp_.write("projects/done/cache/narration_1.wav", "12345");
  tmp_.write("projects/done/cache/other.txt", "1");
  tmp_.write("projects/done/exports/video.mp4", "123456");

  const ordered_json usage = project_usage(p.dir());
  EXPECT_EQ(usage["footage"], 4);
  EXPECT_EQ(usage["render_cache"], 2);
  EXPECT_EQ(usage["previews"], 3);
  EXPECT_EQ(usage["check_frames"], 0);
  EXPECT_EQ(usage["exports"], 6);
  EXPECT_EQ(usage["total"].get<std::int64_t>(), size_of(p.dir()));
  EXPECT_EQ(usage["other"].get<std::int64_t>(), size_of(p.dir()) - 15);
  EXPECT_EQ(project_usage(tmp_ / "nothing").dump(),
            R"({"total":0,"footage":0,"previews":0,"render_cache":0,"check_frames":0,"exports":0,"other":0})");

  EXPECT_EQ(spare_size(p), 4 + 2 + 3 + 5);
  EXPECT_EQ(free_up(p), 14);
  EXPECT_EQ(spare_size(p), 0);
  EXPECT_TRUE(fs::exists(p.dir() / "exports" / "video.mp4"));
  EXPECT_TRUE(fs::exists(p.dir() / "cache" / "other.txt"));
}

TEST_F(StorageHousekeeping, RmRemovesALinkAsALink) {
  tmp_.write("target/keep.txt", "keep");
  fs::create_directories(root());
  fs::create_directory_symlink(tmp_ / "target", root() / "link");
  rm(root() / "link");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "link")));
  EXPECT_TRUE(fs::exists(tmp_ / "target" / "keep.txt"));
  EXPECT_EQ(rm(root() / "link"), 0);
}

TEST_F(StorageHousekeeping, ArchiveDropsRebuildableFoldersAndRecordsIt) {
  const Project p = make("arch");
  tmp_.write("projects/arch/media/footage/a.mp4", "12345");
  tmp_.write("projects/arch/cache/previews/p.jpg", "12");
  tmp_.write("projects/arch/exports/v.mp4", "v");
  tmp_.write("projects/arch/media/voice/line.wav", "w");
  EXPECT_EQ(archive(p).dump(), R"({"freed":7})");
  EXPECT_FALSE(fs::exists(p.dir() / "media" / "footage"));
  EXPECT_TRUE(fs::exists(p.dir() / "exports" / "v.mp4"));
  EXPECT_TRUE(fs::exists(p.dir() / "media" / "voice" / "line.wav"));
  EXPECT_EQ(p.load()["archived"]["freed"], 7);
  EXPECT_EQ(archive(p).dump(), R"({"freed":0})");
  EXPECT_EQ(p.load()["archived"]["freed"], 0);
}

// Restore with scripted fetchers: records what FFmpeg and the download gate were asked.
class StorageRestore : public StorageHousekeeping {
 protected:
  Fetchers fetchers() {
    Fetchers f;
    f.ffmpeg = [this](const std::vector<std::string>& args, double duration, const base::CancelToken*) {
      ffmpeg_calls.push_back(args);
      durations.push_back(duration);
      if (on_ffmpeg) on_ffmpeg();
      std::ofstream(args.back()) << "cut";
    };
    f.download = [this](const std::string& url, std::int64_t max_bytes, const base::CancelToken*) -> std::string {
      downloads.push_back(url);
      EXPECT_EQ(max_bytes, MAX_STILL_BYTES);
      if (url.find("big") != std::string::npos) throw base::RuntimeError("too large");
      return "whole:" + url;
    };
    f.safe_url = [](const std::string& url) { return url + "#safe"; };
    f.clip_encoder = [] { return std::vector<std::string>{"-c:v", "libx264", "-pix_fmt", "yuv420p"}; };
    return f;
  }
  std::vector<std::vector<std::string>> ffmpeg_calls;
  std::vector<double> durations;
  std::vector<std::string> downloads;
  std::function<void()> on_ffmpeg;
};

TEST_F(StorageRestore, RoundTripBringsBackWholeFilesAndCutPieces) {
  const fs::path footage = root() / "trip" / "media" / "footage";
  const ordered_json ledger = ordered_json::parse(R"({
    "pexels:1": {"url": "https://x/photo.jpg", "local_file": ")" + (footage / "photo.jpg").string() + R"("},
    "yt:2": {"url": "https://x/long", "local_file": "", "segments": {"12.5+4.0": ")" + (footage / "piece.mp4").string() + R"(",
                                                                        "7+1": ")" + (footage / "other.mp4").string() + R"("}}
  })");
  const Project p = make("trip", {{{"asset", "pexels:1"}}, {{"asset", "yt:2@12.5+4.0"}}, {{"asset", "pexels:1"}}}, ledger);
  archive(p);
  std::vector<std::string> lines;
  const ordered_json result = restore(p, fetchers(), nullptr, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(result.dump(), R"({"restored":2,"failed":[]})");
  EXPECT_EQ(lines, std::vector<std::string>{"Downloading 2 clips again"}) << "the shared file is counted once";
  ASSERT_EQ(ffmpeg_calls.size(), 1u);
  const std::string part = (footage / "piece.part.mp4").string();
  EXPECT_EQ(ffmpeg_calls[0], (std::vector<std::string>{"-ss", "12.500", "-i", "https://x/long#safe", "-t", "4.300", "-an",
                                                       "-map", "0:v:0", "-c:v", "libx264", "-pix_fmt", "yuv420p", part}));
  EXPECT_EQ(durations, std::vector<double>{4.0});
  EXPECT_EQ(downloads, std::vector<std::string>{"https://x/photo.jpg"});
  EXPECT_EQ(testing::read_file(footage / "photo.jpg"), "whole:https://x/photo.jpg");
  EXPECT_EQ(testing::read_file(footage / "piece.mp4"), "cut");
  EXPECT_FALSE(fs::exists(footage / "piece.part.mp4"));
  EXPECT_FALSE(p.load().contains("archived"));

  // Nothing missing: no log line, record removed.
  archive(p);
  tmp_.write("projects/trip/media/footage/photo.jpg", "x");
  tmp_.write("projects/trip/media/footage/piece.mp4", "x");
  lines.clear();
  EXPECT_EQ(restore(p, fetchers(), nullptr, [&](const std::string& l) { lines.push_back(l); }).dump(),
            R"({"restored":0,"failed":[]})");
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(p.load().contains("archived"));
}

TEST_F(StorageRestore, FilesWithNoWayBackFailAndKeepTheProjectArchived) {
  const fs::path footage = root() / "trip" / "media" / "footage";
  const auto at = [&](const char* name) { return (footage / name).string(); };
  const ordered_json ledger = ordered_json::parse(R"({
    "a": {"url": "", "local_file": ")" + at("a-no-url.jpg") + R"("},
    "b": {"url": "file:///etc/passwd", "local_file": ")" + at("b-file-url.jpg") + R"("},
    "c": {"url": "https://x/big", "local_file": ")" + at("c-big.jpg") + R"("},
    "d": {"url": "https://x/long", "local_file": "", "segments": {"12.5": ")" + at("d-bad-key.mp4") + R"("}},
    "e": {"url": "https://x/ok", "local_file": ")" + at("e-ok.jpg") + R"("},
    "f": {"url": "https://x/out", "local_file": ")" + (tmp_ / "outside.jpg").string() + R"("}
  })");
  const Project p = make("trip", {{{"asset", "a"}}, {{"asset", "b"}}, {{"asset", "c"}}, {{"asset", "d@12.5"}}, {{"asset", "e"}},
                                  {{"asset", "f"}}, {{"asset", at("g-unknown.mp4")}}},
                         ledger);
  archive(p);
  const ordered_json result = restore(p, fetchers());
  EXPECT_EQ(result["restored"], 1);
  EXPECT_EQ(result["failed"], ordered_json({(tmp_ / "outside.jpg").string(), at("a-no-url.jpg"), at("b-file-url.jpg"), at("c-big.jpg"), at("d-bad-key.mp4"),
                                            at("g-unknown.mp4")}))
      << "tried in sorted order";
  EXPECT_EQ(downloads, (std::vector<std::string>{"https://x/big", "https://x/ok"})) << "no call without a web address";
  EXPECT_FALSE(fs::exists(tmp_ / "outside.jpg")) << "nothing is written outside the project";
  EXPECT_TRUE(p.load().contains("archived"));
}

TEST_F(StorageRestore, ACancelPartWayLeavesTheProjectArchived) {
  const fs::path footage = root() / "trip" / "media" / "footage";
  const ordered_json ledger = ordered_json::parse(R"({
    "v": {"url": "https://x/long", "local_file": "", "segments": {"1+1": ")" + (footage / "a.mp4").string() + R"(",
                                                                   "2+1": ")" + (footage / "b.mp4").string() + R"("}}
  })");
  const Project p = make("trip", {{{"asset", "v@1+1"}}, {{"asset", "v@2+1"}}}, ledger);
  archive(p);
  base::CancelToken cancel;
  on_ffmpeg = [&] { cancel.cancel(); };
  const ordered_json result = restore(p, fetchers(), &cancel);
  EXPECT_EQ(result.dump(), R"({"restored":1,"failed":[]})");
  EXPECT_TRUE(p.load().contains("archived")) << "b.mp4 never came back";
  EXPECT_EQ(missing_files(p), std::vector<std::string>{(footage / "b.mp4").string()});
}

}  // namespace
}  // namespace kestrio::core::storage
