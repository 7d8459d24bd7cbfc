#include "core/library.hpp"

#include "base/atomic_file.hpp"
#include "base/cancel.hpp"
#include "core/pagescan.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kestrio::core::library {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::FakeAnswer;
using testing::FakeHttp;
using testing::TempDir;

TEST(LibraryLinkNames, FileNamesComeFromTheAnswerOrTheLink) {
  const struct {
    std::string url;
    std::optional<std::string> disposition;
    std::string ctype, want;
  } cases[] = {
      {"https://a.example/a/My%20Clip.mp4?x=1", std::nullopt, "video/mp4", "My Clip.mp4"},
      {"https://a.example/v/watch", std::nullopt, "video/webm", "watch.webm"},
      {"https://a.example/pics/", std::nullopt, "image/jpeg", "download.jpg"},
      {"https://a.example/get.php", std::nullopt, "video/mp4", "get.php.mp4"},
      {"https://a.example/x", "attachment; filename*=UTF-8''caf%C3%A9.mp4", "video/mp4", "café.mp4"},
      {"https://a.example/x", "attachment; filename=\"../../etc/x\"", "image/png", "_.._etc_x.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_filename(c.url, c.disposition, c.ctype), c.want) << c.url;
  EXPECT_EQ(ext_for("audio/x-wav"), ".wav");
  EXPECT_EQ(ext_for("text/html"), ".bin");
  // A long name is cut before its extension, which stays; one without a media extension gets the
  // type's.
  const std::string cut = std::string(116, 'a') + ".mp4";
  EXPECT_EQ(download_filename("https://a.example/" + std::string(200, 'a') + ".mp4", std::nullopt, "video/mp4"), cut);
  EXPECT_EQ(download_filename("https://a.example/" + std::string(200, 'a') + ".avi", std::nullopt, "video/x-msvideo"),
            std::string(116, 'a') + ".avi");
  EXPECT_EQ(download_filename("https://a.example/" + std::string(200, 'a'), std::nullopt, "video/mp4"), cut);
  EXPECT_EQ(download_filename("https://a.example/" + std::string(200, 'a') + ".x", std::nullopt, "text/plain").size(), 120u);

  TempDir tmp;
  EXPECT_EQ(unique_path(tmp / "clip.mp4"), tmp / "clip.mp4");
  tmp.write("clip.mp4", "x");
  tmp.write("clip.mp4.part", "x");
  EXPECT_EQ(unique_path(tmp / "clip.mp4"), tmp / "clip (2).mp4");
}

// Link downloads reach the local fake, over HTTPS with the test CA, through the address guard's
// test hooks, which let loopback pass as a public address; everything else about the guard stays
// in force.
class LibraryLink : public ::testing::Test {
 protected:
  void SetUp() override {
    pagescan::detail::GuardHooks h;
    h.resolve = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; };
    h.lookup_blocked = [](const std::string& ip) { return ip != "127.0.0.1" && pagescan::blocked_ip(ip); };
    h.peer_blocked = h.lookup_blocked;
    pagescan::detail::set_guard_hooks(h);
  }
  void TearDown() override { pagescan::detail::set_guard_hooks({}); }
  std::string link(const std::string& path) const { return "https://media.example:" + std::to_string(fake_.port()) + path; }
  static FakeAnswer media(const std::string& type, const std::string& body) {
    FakeAnswer a;
    a.headers = {{"Content-Type", type}};
    a.body = body;
    return a;
  }
  std::vector<std::string> downloads() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_ / "media" / "downloads")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TrustTestCa trust_;
  TempDir tmp_;
  FakeHttp fake_{FakeHttp::Scheme::https};
  Library lib_{tmp_ / "media"};
};

TEST_F(LibraryLink, DownloadsAMediaFileAndRecordsWhereItCameFrom) {
  fake_.on("GET", "/clip.mp4", media("Video/MP4; codecs=avc1", "0123456789"));
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  const std::string id = lib_.import_url(link("/clip.mp4"), true,
                                         [&](std::int64_t got, std::int64_t total) { progress.emplace_back(got, total); },
                                         nullptr, "ftp://not-sent", "https://page.example/p");
  const Json item = *lib_.get(id);
  EXPECT_EQ(item["path"], (tmp_ / "media/downloads/clip.mp4").string());
  EXPECT_EQ(item["source_url"], "https://page.example/p");
  EXPECT_EQ(*base::read_file(item["path"].get<std::string>()), "0123456789");
  EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>{10, 10}));
  EXPECT_FALSE(fake_.requests()[0].headers.get("Referer"));

  const std::string again = lib_.import_url(link("/clip.mp4"), true);
  EXPECT_NE(again, id);
  EXPECT_EQ(lib_.get(again)->at("source_url"), link("/clip.mp4"));
  EXPECT_EQ(downloads(), (std::vector<std::string>{"clip (2).mp4", "clip.mp4"}));
}

TEST_F(LibraryLink, RefusalsNameTheReasonAndLeaveNothingBehind) {
  fake_.on("GET", "/page", media("text/html; charset=utf-8", "<html>"));
  fake_.on("GET", "/untyped", media("", "x"));
  fake_.on("GET", "/flash", media("video/x-flv", "x"));
  fake_.on("GET", "/gone.mp4", FakeAnswer::text(404, "no"));
  FakeAnswer big = media("video/mp4", "");
  big.headers.emplace_back("Content-Length", "21474836481");
  fake_.on("GET", "/big.mp4", big);
  const struct {
    std::string url, starts;
  } cases[] = {
      {"ftp://a.example/x.mp4", "Paste a web link that starts with http:// or https://."},
      {"https://m.youtube.com/watch?v=1", "Kestrio doesn't download from youtube.com."},
      {link("/page"), "That link opens a web page, not a media file."},
      {link("/untyped"), "That link opens a web page, not a media file."},
      {link("/flash"), "That link's file type can't be used in Kestrio."},
      {link("/gone.mp4"), "Couldn't open that link: Not Found"},
      {link("/big.mp4"), "That file is larger than 20 GB."},
  };
  for (const auto& c : cases) {
    try {
      lib_.import_url(c.url, true);
      ADD_FAILURE() << c.url;
    } catch (const LinkNotAllowed& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.starts)) << c.url;
    }
  }
  EXPECT_THROW(lib_.import_url(link("/page"), false), RightsRequired);
  EXPECT_TRUE(downloads().empty());
  EXPECT_TRUE(lib_.list().empty());
}

TEST_F(LibraryLink, FailedDownloadsSayWhyAndLeaveNoPartFile) {
  FakeAnswer short_body = media("video/mp4", "abc");
  short_body.headers.emplace_back("Content-Length", "10");
  short_body.no_length = true;  // the body ends when the connection closes, seven bytes early
  fake_.on("GET", "/short.mp4", short_body);
  fake_.on("GET", "/ok.mp4", media("video/mp4", "abc"));
  std::string closed;
  {
    FakeHttp gone(FakeHttp::Scheme::https);
    closed = "https://media.example:" + std::to_string(gone.port()) + "/clip.mp4";
  }
  base::CancelToken stop;
  stop.cancel();
  const struct {
    std::string url;
    const base::CancelToken* cancel;
    std::string starts;
  } cases[] = {
      {link("/short.mp4"), nullptr, "The download was cut off. Try again."},
      {closed, nullptr, "Couldn't open that link: "},
      {link("/ok.mp4"), &stop, "Download cancelled."},
  };
  for (const auto& c : cases) {
    try {
      lib_.import_url(c.url, true, {}, c.cancel);
      ADD_FAILURE() << c.url;
    } catch (const LinkNotAllowed& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.starts)) << c.url;
    }
    EXPECT_TRUE(downloads().empty()) << c.url;
  }
  EXPECT_TRUE(lib_.list().empty());
}

TEST_F(LibraryLink, UnknownTypesAreTakenByAMediaExtensionAndLongNamesKeepTheirs) {
  const struct {
    std::string path, type, file;
  } cases[] = {
      {"/clip.avi", "video/x-msvideo", "clip.avi"},
      {"/song.flac", "audio/flac", "song.flac"},
      {"/song.ogg", "audio/ogg", "song.ogg"},
      {"/phone.m4v", "video/x-m4v", "phone.m4v"},
      {"/" + std::string(150, 'n') + ".mp4", "video/mp4", std::string(116, 'n') + ".mp4"},
  };
  for (const auto& c : cases) {
    fake_.on("GET", c.path, media(c.type, "0123456789"));
    const Json item = *lib_.get(lib_.import_url(link(c.path), true));
    EXPECT_EQ(item["path"], (tmp_ / "media/downloads" / c.file).string()) << c.path;
    EXPECT_EQ(*base::read_file(item["path"].get<std::string>()), "0123456789");
  }
  EXPECT_EQ(downloads().size(), std::size(cases));
}

TEST_F(LibraryLink, LoopbackStaysRefusedWithoutTheHooks) {
  pagescan::detail::set_guard_hooks({});
  fake_.on("GET", "/clip.mp4", media("video/mp4", "x"));
  EXPECT_THROW(lib_.import_url(fake_.url() + "/clip.mp4", true), pagescan::Refused);
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace kestrio::core::library
