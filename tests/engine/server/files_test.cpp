#include "server/files.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <filesystem>

#include "base/errors.hpp"
#include "base/http_server.hpp"
#include "core/uninstall.hpp"
#include "server/dispatch.hpp"
#include "served_engine.hpp"
#include "support/env.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::server {
namespace {

namespace fs = std::filesystem;
using testing::request;

TEST(ParseRange, OnAThousandByteFile) {
  struct Case {
    std::string header;
    bool ranged;
    std::int64_t start, end;  // start > end: unsatisfiable
  };
  const Case cases[] = {
      {"", false, 0, 999},
      {"bytes=0-499", true, 0, 499},
      {"bytes=500-", true, 500, 999},
      {"bytes=-100", true, 900, 999},
      {"bytes=-5000", true, 0, 999},
      {"bytes=0-0", true, 0, 0},
      {"bytes=900-5000", true, 900, 999},
      {"bytes=-", true, 0, 999},
      {"bytes=0-", true, 0, 999},
      {"bytes=0-99,200-299", true, 0, 99},
      {"bytes=1000-", true, 1000, 999},
      {"bytes=-0", true, 1000, 999},
      {"bytes=10-5", true, 10, 5},
      {"items=0-99", false, 0, 999},
      {"bytes= 0-99", false, 0, 999},
      {"bytes=99999999999999999999999-", true, 0, 999},  // far past the end: unsatisfiable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const ByteRange r = parse_range(c.header, 1000);
    EXPECT_EQ(r.ranged, c.ranged);
    if (c.header == "bytes=99999999999999999999999-") {
      EXPECT_FALSE(r.satisfiable());
      continue;
    }
    EXPECT_EQ(r.start, c.start);
    EXPECT_EQ(r.end, c.end);
  }
  EXPECT_FALSE(parse_range("bytes=0-", 0).satisfiable());
  EXPECT_FALSE(parse_range("", 0).ranged);  // an empty file is sent whole: zero bytes
}

TEST(MediaType, KnownAndUnknownExtensions) {
  EXPECT_EQ(media_type("a/b.MP4"), "video/mp4");
  EXPECT_EQ(media_type("x.png"), "image/png");
  EXPECT_EQ(media_type("x.unknownext"), "application/octet-stream");
  EXPECT_EQ(media_type("noext"), "application/octet-stream");
}

// A home, data folder and projects folder of the test's own.
class FileRootsTest : public ::testing::Test {
 protected:
  kestrio::testing::TempDir tmp{"kestrio-files"};
  fs::path home = tmp / "home";
  fs::path projects = tmp / "projects";
  fs::path data = tmp / "data";
  kestrio::testing::ScopedEnv home_env{"HOME", home.string()};
  kestrio::testing::ScopedEnv data_env{"PRAMBLE_DATA", data.string()};
  kestrio::testing::ScopedEnv projects_env{"PRAMBLE_PROJECTS", projects.string()};

  void SetUp() override {
    fs::create_directories(home);
    tmp.write("projects/p1/exports/video.mp4", std::string(1000, 'v'));
    tmp.write("projects2/secret.txt", "no");
    tmp.write("data/media/thumb.png", "png");
    tmp.write("outside.txt", "out");
    fs::create_symlink(tmp / "outside.txt", projects / "p1" / "link.txt");
  }
};

TEST_F(FileRootsTest, AllowedFileChecksWholeComponentsAfterResolvingLinks) {
  struct Case {
    std::string path;
    int expect;  // 0 allowed, 403, 404
  };
  const Case cases[] = {
      {(projects / "p1/exports/video.mp4").string(), 0},
      {(projects / "p1/../p1/exports/video.mp4").string(), 0},
      {(data / "media/thumb.png").string(), 0},
      {(tmp / "projects2/secret.txt").string(), 403},
      {(projects / "p1/link.txt").string(), 403},
      {(projects / "../outside.txt").string(), 403},
      {(projects / "p1").string(), 404},
      {(projects / "p1/missing.mp4").string(), 404},
      {"/etc/passwd", 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      const fs::path p = allowed_file(c.path);
      EXPECT_EQ(c.expect, 0);
      EXPECT_TRUE(p.is_absolute());
    } catch (const base::PermissionError& e) {
      EXPECT_EQ(c.expect, 403);
      EXPECT_EQ(e.sentence(), "That file is outside Kestrio's folders.");
    } catch (const base::ValueError& e) {
      EXPECT_EQ(c.expect, 404);
      EXPECT_EQ(e.sentence(), "File not found.");
    }
  }
}

TEST_F(FileRootsTest, TildePathsExpandToHome) {
  kestrio::testing::ScopedEnv projects_in_home{"PRAMBLE_PROJECTS", (home / "Movies" / "Kestrio").string()};
  tmp.write("home/Movies/Kestrio/p/a.txt", "a");
  EXPECT_EQ(allowed_file("~/Movies/Kestrio/p/a.txt"), home / "Movies/Kestrio/p/a.txt");
}

class FileServingTest : public FileRootsTest {
 protected:
  void SetUp() override {
    FileRootsTest::SetUp();
    tmp.write("projects/p1/page.html", "<script>alert(1)</script>");
    tmp.write("projects/p1/empty.bin", "");
    engine_.emplace("tok", table_);
  }
  void TearDown() override { engine_.reset(); }
  std::string target(const std::string& file, const std::string& extra = "&token=tok") const {
    return "/files?path=" + (projects / "p1" / file).string() + extra;
  }

  std::vector<Route> table_;
  std::optional<ServedEngine> engine_;
};

TEST_F(FileServingTest, TokenInQueryOrHeader) {
  const auto port = engine_->port();
  EXPECT_EQ(request(port, "GET", target("exports/video.mp4")).status, 200);
  EXPECT_EQ(request(port, "GET", target("exports/video.mp4", ""), {{"Authorization", "Bearer tok"}}).status, 200);
  EXPECT_EQ(request(port, "GET", target("exports/video.mp4", "&token=bad"), {{"Authorization", "Bearer tok"}}).status, 200);
  EXPECT_EQ(request(port, "GET", target("exports/video.mp4", "&token=")).status, 401);
  EXPECT_EQ(request(port, "GET", target("exports/video.mp4", "&token=bad")).status, 401);
  EXPECT_EQ(request(port, "POST", target("exports/video.mp4"), {{"Authorization", "Bearer tok"}}).status, 404);
  // The file routes keep serving after the app's data was removed.
  core::uninstall::removed() = true;
  EXPECT_EQ(request(port, "GET", target("exports/video.mp4")).status, 200);
  core::uninstall::removed() = false;
}

TEST_F(FileServingTest, RangesAndRefusals) {
  const auto port = engine_->port();
  const auto whole = request(port, "GET", target("exports/video.mp4"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 1000u);
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(whole.get("Content-Range"));

  const auto part = request(port, "GET", target("exports/video.mp4"), {{"Range", "bytes=-100"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"), "bytes 900-999/1000");
  EXPECT_EQ(part.header("Content-Length"), "100");
  EXPECT_EQ(part.body.size(), 100u);

  const auto unsat = request(port, "GET", target("exports/video.mp4"), {{"Range", "bytes=1000-"}});
  EXPECT_EQ(unsat.status, 416);
  EXPECT_EQ(unsat.header("Content-Range"), "bytes */1000");
  EXPECT_FALSE(unsat.get("Content-Length"));
  EXPECT_EQ(unsat.body, "");

  const auto empty = request(port, "GET", target("empty.bin"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Length"), "0");
  EXPECT_EQ(request(port, "GET", target("empty.bin"), {{"Range", "bytes=0-"}}).header("Content-Range"), "bytes */0");

  const auto page = request(port, "GET", target("page.html"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Security-Policy"), "sandbox");

  const auto outside = request(port, "GET", target("link.txt"));
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(outside.body, R"({"error": "That file is outside Kestrio's folders."})");
  const auto folder = request(port, "GET", "/files?token=tok&path=" + (projects / "p1").string());
  EXPECT_EQ(folder.status, 404);
  EXPECT_EQ(folder.body, R"({"error": "File not found."})");
}

}  // namespace
}  // namespace kestrio::server
