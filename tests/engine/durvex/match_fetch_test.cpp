// Chosen footage made into project files: stills downloaded once from a fake stock site over
// HTTPS, remote video moments cut by FFmpeg over the network, local clips used in place past
// their leading black; and the last word on whether a shot may play.
#include <opencv2/imgcodecs.hpp>

#include <filesystem>

#include "base/atomic_file.hpp"
#include "engine/durvex/match_fixture.hpp"
#include "render/ffrun.hpp"

namespace kestrio::durvex::matcher {
namespace {

namespace fs = std::filesystem;

class FootageFetch : public MatcherTest {
 protected:
  void SetUp() override {
    MatcherTest::SetUp();
    project = core::project::Project::create(project_dir, "Fetch", "durvex");
    m = matcher(Json::array({entry("pexels", {{"api_key", "k"}})}));
  }

  // Serves `body` at `path` and counts the requests.
  void serve_file(const std::string& path, const std::string& body, const std::string& type) {
    fake.on("GET", path, [body, type](const FakeRequest& r) { return FakeAnswer::file(r, body, type); });
  }
  // A video of `seconds` made by FFmpeg from lavfi `graph`.
  std::string video(const std::string& name, const std::string& graph) {
    const fs::path out = dir / name;
    render::ffrun::run({"-f", "lavfi", "-i", graph, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                        out.string()});
    return out.string();
  }
  Json still(const std::string& id, const std::string& path) const {
    return Json{{"source", "pexels"}, {"asset_id", id}, {"kind", "image"}, {"url", fake.url() + path},
                {"license", "pexels"}, {"page_url", "https://www.pexels.com/photo/" + id}};
  }
  Json remote_clip(const std::string& id) const {
    return Json{{"source", "pexels"}, {"asset_id", id}, {"kind", "video"}, {"url", fake.url() + "/files/long.mp4"},
                {"license", "pexels"}, {"page_url", "https://www.pexels.com/video/" + id}};
  }
  fs::path footage() const { return project_dir / "media" / "footage"; }

  core::project::Project project{fs::path()};
  std::unique_ptr<Matcher> m;
};

TEST_F(FootageFetch, StillsAreDownloadedOnceUnderTheirAddressExtension) {
  const std::string red = jpeg({0, 0, 255});
  std::vector<uchar> png;
  cv::imencode(".png", cv::Mat(40, 60, CV_8UC3, cv::Scalar(0, 255, 0)), png);
  serve_file("/photos/photo.PNG", std::string(png.begin(), png.end()), "image/png");
  serve_file("/photos/plain", red, "image/jpeg");
  struct Case {
    std::string path, id, file;
  };
  for (const Case& c : std::vector<Case>{{"/photos/photo.PNG?w=800", "P/1", "pexels_P_1.png"},
                                         {"/photos/plain", "2", "pexels_2.jpg"}}) {
    SCOPED_TRACE(c.path);
    const auto [key, path] = m->fetch(still(c.id, c.path));
    EXPECT_EQ(key, "pexels:" + c.id);
    EXPECT_EQ(fs::path(path), footage() / c.file);
    EXPECT_TRUE(playable(path, true));
    EXPECT_EQ(project.resolve(key), path);
  }
  const std::size_t asked = sent("/photos/plain").size();
  m->fetch(still("2", "/photos/plain"));
  EXPECT_EQ(sent("/photos/plain").size(), asked) << "a still that plays is not downloaded again";

  // A stored still that no longer decodes whole is replaced.
  const std::string cut = red.substr(0, red.size() / 2);
  base::write_atomic(footage() / "pexels_2.jpg", cut);
  m->fetch(still("2", "/photos/plain"));
  EXPECT_EQ(sent("/photos/plain").size(), asked + 1);
  EXPECT_EQ(base::read_file_or_throw(footage() / "pexels_2.jpg"), red);
}

TEST_F(FootageFetch, ACutOffOrUnreadableStillFailsAndLeavesNoFile) {
  const std::string red = jpeg({0, 0, 255}, 320, 240);
  serve_file("/photos/cut.jpg", red.substr(0, red.size() * 2 / 3), "image/jpeg");
  serve_file("/photos/text.jpg", "<html>not a picture</html>", "image/jpeg");
  for (const std::string path : {"/photos/cut.jpg", "/photos/text.jpg"}) {
    SCOPED_TRACE(path);
    try {
      m->fetch(still("bad", path));
      ADD_FAILURE() << "fetched";
    } catch (const base::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "The image came back empty, cut off or unreadable");
    }
    EXPECT_TRUE(fs::is_empty(footage())) << "neither the target nor its part file stays";
  }
  EXPECT_EQ(project.ledger()["assets"].size(), 0u);
}

TEST_F(FootageFetch, ALocalStillIsLoggedAsItIsWithoutOpeningIt) {
  Json c = still("mine", "/nowhere");
  c["source"] = "my_media";
  c["local_path"] = (dir / "not-even-there.jpg").string();
  const auto [key, path] = m->fetch(c);
  EXPECT_EQ(key, "my_media:mine");
  EXPECT_EQ(path, c["local_path"]);
  EXPECT_TRUE(sent("/nowhere").empty());
}

TEST_F(FootageFetch, WholePictureReadsTheDataToTheEnd) {
  const std::string red = jpeg({0, 0, 255}, 320, 240);
  std::vector<uchar> png;
  cv::imencode(".png", cv::Mat(240, 320, CV_8UC3, cv::Scalar(0, 255, 0)), png);
  const std::string green(png.begin(), png.end());
  struct Case {
    std::string name, bytes;
    bool whole;
  };
  for (const Case& c : std::vector<Case>{{"a.jpg", red, true},
                                         {"b.jpg", red.substr(0, red.size() - 200), false},
                                         {"c.png", green, true},
                                         {"d.png", green.substr(0, green.size() - 20), false},
                                         {"e.jpg", "not a picture", false},
                                         {"f.GIF", "stored gifs are taken as they are", true},
                                         {"g.gif.part", "a fresh download is decoded", false}}) {
    SCOPED_TRACE(c.name);
    base::write_atomic(dir / c.name, c.bytes);
    EXPECT_EQ(whole_picture((dir / c.name).string()), c.whole);
  }
}

TEST_F(FootageFetch, ARemoteMomentIsCutOverTheNetworkAndReusedByName) {
  serve_file("/files/long.mp4", base::read_file_or_throw(video("long.mp4", "testsrc=s=160x120:r=10:d=100")),
             "video/mp4");
  // No moment chosen: 30 % in, widened to CLIP_SECONDS.
  const build::Moment got = m->fetch_clip(remote_clip("Long"), 4.0);
  EXPECT_EQ(got.key, "pexels:Long@30.0+9.0");
  EXPECT_EQ(fs::path(got.path), footage() / "pexels_Long_30.0+9.0.mp4");
  EXPECT_EQ(got.src_in, 0.0);
  EXPECT_EQ(got.avail, 9.0);
  EXPECT_NEAR(render::ffrun::media_info(got.path).duration, 9.3, 0.15);
  EXPECT_FALSE(render::ffrun::media_info(got.path).has_audio);

  // An earlier cut of exactly the length asked for is reused as it is.
  fs::copy_file(got.path, footage() / "pexels_Long_30.0+4.0.mp4");
  const build::Moment again = m->fetch_clip(remote_clip("Long"), 4.0);
  EXPECT_EQ(again.key, "pexels:Long@30.0+4.0");
  EXPECT_EQ(again.avail, 4.0);

  Json at_zero = remote_clip("Long");
  at_zero["clip_start"] = 0;
  EXPECT_EQ(m->fetch_clip(at_zero, 3.0).key, "pexels:Long@0.0+9.0") << "a chosen start of 0 is kept";

  Json near_end = remote_clip("Long");
  near_end["clip_start"] = 95.0;
  EXPECT_EQ(m->fetch_clip(near_end, 10.0).avail, 5.0) << "never past the end of the video";

  Json past = remote_clip("Long");
  past["clip_start"] = 100.0;
  try {
    m->fetch_clip(past, 3.0);
    ADD_FAILURE() << "cut";
  } catch (const base::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Nothing left to use after the start point");
  }
  for (const auto& f : fs::directory_iterator(footage())) EXPECT_EQ(f.path().string().find(".part"), std::string::npos);
}

TEST_F(FootageFetch, ARemoteAddressFfmpegMayNotReadIsRefused) {
  fake.on("GET", "/files/page.html", [](const FakeRequest&) { return FakeAnswer::text(200, "<html></html>"); });
  struct Case {
    std::string url, starts;
  };
  for (const Case& c : std::vector<Case>{{"file:///etc/passwd", "Can't read that video"},
                                         {"https://127.0.0.1:1/secret.mp4", "Can't read that video"},
                                         {fake.url() + "/files/page.html", "Can't read that video: "}}) {
    SCOPED_TRACE(c.url);
    Json clip = remote_clip("x");
    clip["url"] = c.url;
    try {
      m->fetch_clip(clip, 3.0);
      ADD_FAILURE() << "cut";
    } catch (const base::RuntimeError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.starts)) << e.what();
    }
  }
}

TEST_F(FootageFetch, WebPageMediaComeThroughTheAddressGuardWithTheirPage) {
  serve_file("/site/clip.MP4", base::read_file_or_throw(video("page.mp4", "testsrc=s=160x120:r=10:d=4")), "video/mp4");
  serve_file("/site/photo", jpeg({255, 0, 0}), "image/jpeg");
  const Json page_clip = {{"source", "pages"}, {"asset_id", "c1"}, {"kind", "video"}, {"url", fake.url() + "/site/clip.MP4"},
                          {"page_url", "https://news.example/story"}, {"license", "web-page"}};
  const build::Moment got = m->fetch_clip(page_clip, 2.0);
  EXPECT_EQ(got.key, "pages:c1");
  EXPECT_EQ(fs::path(got.path), footage() / "pages_c1.mp4");
  EXPECT_EQ(got.src_in, 0.0);
  EXPECT_NEAR(got.avail, 4.0, 0.1) << "a local file plays from its start to its end";
  m->fetch_clip(page_clip, 2.0);
  const auto asked = sent("/site/clip.MP4");
  ASSERT_EQ(asked.size(), 1u) << "downloaded once per project";
  EXPECT_EQ(asked[0].headers.get("Referer").value_or(""), "https://news.example/story");
  EXPECT_FALSE(page_clip.contains("local_path")) << "the caller's candidate is not changed";

  Json page_still = page_clip;
  page_still.update({{"asset_id", "p1"}, {"kind", "image"}, {"url", fake.url() + "/site/photo"}});
  EXPECT_EQ(fs::path(m->fetch(page_still).second), footage() / "pages_p1.jpg");
  EXPECT_EQ(sent("/site/photo").at(0).headers.get("Referer").value_or(""), "https://news.example/story");
}

TEST_F(FootageFetch, ALocalClipStartsPastItsLeadingBlack) {
  const std::string dark =
      video("dark.mp4", "color=c=black:s=160x120:r=25:d=0.48[a];color=c=red:s=160x120:r=25:d=3[b];[a][b]concat");
  Json own = {{"source", "my_media"}, {"asset_id", "dark"}, {"kind", "video"}, {"license", "user-supplied"},
              {"local_path", dark}};
  const build::Moment got = m->fetch_clip(own, 2.0);
  EXPECT_EQ(got.key, "my_media:dark");
  EXPECT_EQ(got.path, dark);
  EXPECT_NEAR(got.src_in, 0.52, 0.03);
  EXPECT_NEAR(got.src_in + got.avail, 3.48, 0.05) << "to the end of the file";

  own["clip_start"] = 2.0;
  own["clip_end"] = 2.5;
  const build::Moment later = m->fetch_clip(own, 2.0);
  EXPECT_EQ(later.src_in, 2.0);
  EXPECT_NEAR(later.avail, 0.5, 1e-9);

  EXPECT_EQ(lead_black((dir / "missing.mp4").string()), 0.0);
  EXPECT_GE(lead_black(video("black.mp4", "color=c=black:s=160x120:r=25:d=3")), 1.5 - 1e-9)
      << "black through its first 1.5 s starts at 1.5";
}

TEST_F(FootageFetch, UsableGivesTheLastWordOnAShot) {
  const auto directed = [](const std::string& shot, const std::string& person = "") {
    BeatQueries d;
    d.shot = shot;
    d.person = person;
    return d.direction();
  };
  const Json broll = directed("broll");
  const Json specific = directed("specific");
  const Json person = directed("specific", "Ada Lovelace");
  const Json diagram = {{"source", "pexels"}, {"asset_id", "d"}, {"kind", "image"}, {"title", "diagram of an engine"}};
  const auto with = [](Json c, const Json& extra) {
    c.update(extra);
    return c;
  };
  struct Case {
    std::string name;
    Json c, direction;
    bool usable;
  };
  const Json wrong = {{"check", {{"verdict", "wrong"}, {"reason", "a cat"}}}};
  const Json fits = {{"check", {{"verdict", "fits"}, {"reason", "ok"}}}};
  const Json right = {{"check", {{"verdict", "right"}, {"reason", "her"}}}};
  const Json stock_face = {{"source", "pexels"}, {"asset_id", "f"}, {"kind", "image"}, {"title", "woman smiling"}};
  for (const Case& c : std::vector<Case>{
           {"checked wrong", with(diagram, wrong), specific, false},
           {"own media checked wrong", with(with(diagram, wrong), {{"source", "my_media"}}), Json::object(), false},
           {"fenced", with(diagram, {{"fence", "from 1962, not 1969"}}), Json::object(), false},
           {"fenced but local", with(diagram, {{"fence", "from 1962"}, {"local_path", "/x.jpg"}}), Json::object(), true},
           {"unchecked diagram under b-roll", diagram, broll, false},
           {"checked diagram under b-roll", with(diagram, fits), broll, true},
           {"diagram under a specific beat", diagram, specific, true},
           {"no direction", diagram, Json::object(), true},
           {"stock face for a named person", stock_face, person, false},
           {"the check says it is her", with(stock_face, right), person, true},
       }) {
    SCOPED_TRACE(c.name);
    Pick p;
    p.text = "The engine turned.";
    p.direction = c.direction;
    EXPECT_EQ(m->usable(c.c, p), c.usable);
  }
}

TEST_F(FootageFetch, ChildFlagsLastForTheProject) {
  EXPECT_TRUE(m->child_flags().empty());
  m->flag_child(Json{{"source", "pexels"}, {"asset_id", "K1"}});
  m->flag_child(Json{{"source", "my_media"}, {"asset_id", "v"}, {"clip_start", 12.0}});
  const std::set<std::string> want = {"pexels:k1", "my_media:v@12.0"};
  EXPECT_EQ(matcher(Json::array())->child_flags(), want) << "a later matcher of the project reads them";
  base::write_atomic(project_dir / "cache" / "no_children.json", "{broken");
  EXPECT_TRUE(m->child_flags().empty());
}

}  // namespace
}  // namespace kestrio::durvex::matcher
