#include "core/clip.hpp"

#include "base/http_client.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "core/media_tools.hpp"
#include "core/memguard.hpp"
#include "core/models.hpp"
#include "engine/core/stand_ins.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/fake_http.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace kestrio::core::clip {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class Clip : public ::testing::Test {
 protected:
  void SetUp() override { testing_models::install_stand_ins({PARTS.begin(), PARTS.end()}); }
  void TearDown() override {
    detail::unload();
    models::detail::replace_records({});
  }
  // A plain picture of one colour (B, G, R order for OpenCV).
  fs::path plain(const std::string& name, cv::Scalar bgr, int w = 300, int h = 200) {
    const fs::path p = files_ / name;
    cv::imwrite(p.string(), cv::Mat(h, w, CV_8UC3, bgr));
    return p;
  }
  TempDir data_;
  TempDir files_{"kestrio-clip"};
  ScopedEnv env_{"PRAMBLE_DATA", data_.path().string()};
};

double length(const float* row) {
  double s = 0;
  for (int i = 0; i < DIM; ++i) s += double(row[i]) * row[i];
  return std::sqrt(s);
}

TEST_F(Clip, TokenRowsAreFramedPaddedAndCut) {
  const auto rows = tokenize({"Red Car", "  red car ", "", std::string(200, 'x') + " " + [] {
                                std::string many;
                                for (int i = 0; i < 100; ++i) many += "dog ";
                                return many;
                              }()});
  ASSERT_EQ(rows.size(), 4u * CONTEXT);
  auto row = [&](int i) { return std::vector<std::int64_t>(rows.begin() + i * CONTEXT, rows.begin() + (i + 1) * CONTEXT); };
  EXPECT_EQ(row(0), row(1));
  EXPECT_EQ(row(0)[0], SOT);
  EXPECT_NE(row(0)[1], EOT);
  EXPECT_NE(row(0)[2], EOT);
  EXPECT_EQ(row(0)[3], EOT);
  EXPECT_EQ(row(0)[76], EOT);
  std::vector<std::int64_t> empty(CONTEXT, EOT);
  empty[0] = SOT;
  EXPECT_EQ(row(2), empty);
  // Far over 75 tokens: the first 75 are kept and the last column ends the text.
  const auto long_row = row(3);
  EXPECT_EQ(long_row[0], SOT);
  EXPECT_NE(long_row[75], EOT);
  EXPECT_EQ(long_row[76], EOT);
}

TEST_F(Clip, TokenizerSplitsWordsAndPunctuation) {
  const auto& t = detail::tokenizer();
  const auto ids = t.encode("A red car, at night!");
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids.front(), SOT);
  EXPECT_EQ(ids.back(), EOT);
  // a, red, car, ",", at, night, "!" : the stand-in makes each listed word one token.
  EXPECT_EQ(ids.size(), 2u + 7u);
  EXPECT_EQ(t.encode("RED"), t.encode("red"));
}

// A small byte-level BPE definition with real merges. Bytes stand for themselves when printable;
// "é" is the two bytes C3 A9, written as the symbols "\u00c3" and "\u00a9", and "ñ" is "\u00c3"
// and "\u00b1". The last symbol of each piece carries "</w>". A merge's rank is its place in the
// list; the lowest-ranked pair present is merged first, wherever it sits in the word.
constexpr const char* kSmallTokenizer = R"({
  "model": {
    "type": "BPE",
    "end_of_word_suffix": "</w>",
    "unk_token": "<|endoftext|>",
    "vocab": {
      "a": 1, "a</w>": 2, "aa": 3, "aa</w>": 4,
      "low</w>": 10, "lower</w>": 11, "low": 12, "est</w>": 13,
      "2</w>": 20, "0</w>": 21, "4</w>": 22, "1</w>": 23,
      "'s</w>": 30, "'ll</w>": 31, "it</w>": 32, "they</w>": 33,
      "caf\u00c3\u00a9</w>": 40, "\u00c3": 41,
      "!?</w>": 50,
      "l": 100, "o": 101, "lo": 102, "e": 103, "er</w>": 104, "es": 105, "'": 106, "'l": 107,
      "th": 108, "the": 109, "\u00c3\u00a9</w>": 110, "f\u00c3\u00a9</w>": 111, "ca": 112, "!": 113,
      "?</w>": 114, "s</w>": 115, "t</w>": 116,
      "<|startoftext|>": 49406, "<|endoftext|>": 49407
    },
    "merges": [
      "l o", "lo w</w>", "lo w", "e r</w>", "low er</w>", "e s", "es t</w>", "s t</w>",
      "a a</w>", "a a",
      "' s</w>", "' l", "'l l</w>", "i t</w>", "t h", "th e", "the y</w>",
      "\u00c3 \u00a9</w>", "f \u00c3\u00a9</w>", "c a", "ca f\u00c3\u00a9</w>",
      "! ?</w>"
    ]
  },
  "added_tokens": [{"id": 49406, "content": "<|startoftext|>"}, {"id": 49407, "content": "<|endoftext|>"}],
  "post_processor": {"type": "RobertaProcessing"}
})";

TEST(ClipTokenizer, ExactIdsOfASmallVocabulary) {
  TempDir dir;
  const Tokenizer t(dir.write("tokenizer.json", kSmallTokenizer));
  struct Case {
    const char* text;
    std::vector<std::int64_t> ids;  // between SOT and EOT
  };
  const std::vector<Case> cases = {
      // low: l o -> lo, then lo w</w>. lower: l o, lo w, e r</w>, low er</w>. lowest: l o, lo w,
      // then "e s" (rank 5) before "s t</w>" (rank 7), then es t</w>; low + est</w> don't merge.
      {"low lower lowest", {10, 11, 12, 13}},
      // "a a</w>" outranks "a a", so the pair at the end merges first.
      {"aaa", {1, 4}},
      {"aaaa", {3, 4}},
      // Each digit is a piece of its own.
      {"2024", {20, 21, 20, 22}},
      {"a1", {2, 23}},
      // Contractions split off the word: it + 's, they + 'll (' l, then 'l l</w>).
      {"it's", {32, 30}},
      {"IT'S", {32, 30}},
      {"they'll", {33, 31}},
      // Non-ASCII letters go byte by byte: Ã ©</w>, f Ã©</w>, c a, ca fÃ©</w>. NFC and full
      // lower-casing come first, so the decomposed and the capital forms are the same word.
      {"caf\u00e9", {40}},
      {"cafe\u0301", {40}},
      {"CAF\u00c9", {40}},
      // No vocabulary entry for "±</w>": the unknown token stands in for it.
      {"\u00f1", {41, 49407}},
      // Punctuation runs are one piece; white space runs separate words.
      {"low!?", {10, 50}},
      {"low \t  lower", {10, 11}},
      // A special token written in the text is that token.
      {"low <|endoftext|>", {10, 49407}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::int64_t> expected = {SOT};
    expected.insert(expected.end(), c.ids.begin(), c.ids.end());
    expected.push_back(EOT);
    EXPECT_EQ(t.encode(c.text), expected);
  }
}

TEST_F(Clip, EmptyInputsLoadNoModel) {
  EXPECT_EQ(embed_texts({}).rows(), 0u);
  EXPECT_EQ(embed_rgb({}).rows(), 0u);
  EXPECT_EQ(embed_image_files({}).rows(), 0u);
  EXPECT_EQ(detail::last_used(), 0.0);
}

TEST_F(Clip, VectorsAreUnitRowsAndTheMatchingPictureRanksFirst) {
  const auto texts = embed_texts({"a red car", "a blue sky", "the dog"});
  ASSERT_EQ(texts.rows(), 3u);
  for (std::size_t r = 0; r < 3; ++r) EXPECT_NEAR(length(texts.row(r)), 1.0, 1e-5);

  const auto pictures =
      embed_image_files({plain("blue.png", {220, 40, 30}), plain("red.jpg", {30, 30, 220}), plain("green.png", {30, 200, 30})});
  ASSERT_EQ(pictures.rows(), 3u);
  for (std::size_t r = 0; r < 3; ++r) EXPECT_NEAR(length(pictures.row(r)), 1.0, 1e-5);

  const std::vector<float> red_query(texts.row(0), texts.row(0) + DIM);
  const auto scores = similarity(red_query, pictures);
  ASSERT_EQ(scores.size(), 3u);
  EXPECT_EQ(std::max_element(scores.begin(), scores.end()) - scores.begin(), 1);

  const auto prompt = embed_text_prompts("red car...");
  EXPECT_NEAR(length(prompt.data()), 1.0, 1e-5);
  EXPECT_EQ(prompt, embed_text_prompts(" red car. "));
  EXPECT_EQ(prompt, embed_text_prompts("red car"));
  const auto prompt_scores = similarity(prompt, pictures);
  EXPECT_EQ(std::max_element(prompt_scores.begin(), prompt_scores.end()) - prompt_scores.begin(), 1);

  // A row compared with its own matrix scores 1 at its place.
  EXPECT_NEAR(similarity(std::vector<float>(pictures.row(2), pictures.row(2) + DIM), pictures)[2], 1.0, 1e-5);
  EXPECT_TRUE(similarity(prompt, Vectors{}).empty());
}

TEST_F(Clip, NormKeepsZeroRows) {
  Vectors v;
  v.values.assign(2 * DIM, 0.0f);
  v.values[DIM] = 3;
  v.values[DIM + 1] = 4;
  const auto n = norm(v);
  EXPECT_EQ(n.values[0], 0.0f);
  EXPECT_FLOAT_EQ(n.values[DIM], 0.6f);
  EXPECT_FLOAT_EQ(n.values[DIM + 1], 0.8f);
}

// A picture w x h whose columns (or rows) carry their own index in the red channel, so the crop's
// first column tells where the crop began.
fs::path ramp(const TempDir& dir, const std::string& name, int w, int h, bool across) {
  cv::Mat bgr(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(0, 0, static_cast<unsigned char>(across ? x * 255 / (w - 1) : y * 255 / (h - 1)));
  const fs::path p = dir / name;
  cv::imwrite(p.string(), bgr);
  return p;
}

TEST_F(Clip, LoadImageScalesTheShortSideAndCropsTheCentre) {
  struct Case {
    int w, h;
    bool across;
    int scaled;  // the long side after scaling
    int offset;  // where the crop starts along it
  };
  const Case cases[] = {{1920, 1080, true, 398, 87}, {100, 50, true, 448, 112}, {448, 671, false, 336, 56},
                        {448, 449, false, 224, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto pic = load_image(ramp(files_, "r.png", c.w, c.h, c.across));
    ASSERT_EQ(pic.size(), PICTURE_BYTES);
    // Read back where the crop's first and last columns (or rows) lie in the scaled picture.
    const int src = c.across ? c.w : c.h;
    auto position = [&](int i) {
      const int red = c.across ? pic[(112 * SIZE + i) * 3] : pic[(i * SIZE + 112) * 3];
      return (red * (src - 1) / 255.0 + 0.5) * c.scaled / src - 0.5;
    };
    EXPECT_NEAR(position(0), c.offset, 2.0);
    EXPECT_NEAR(position(223), c.offset + 223, 2.0);
  }
}

// A JPEG with an EXIF orientation tag inserted after its start marker.
std::string with_orientation(std::string jpeg, int orientation) {
  std::string tiff = std::string("MM\0\x2a\0\0\0\x08", 8) + std::string("\0\x01", 2) +
                     std::string("\x01\x12\0\x03\0\0\0\x01\0", 9) + std::string(1, static_cast<char>(orientation)) +
                     std::string("\0\0", 2) + std::string("\0\0\0\0", 4);
  std::string payload = std::string("Exif\0\0", 6) + tiff;
  const std::size_t len = payload.size() + 2;
  std::string app1 = std::string("\xff\xe1", 2) + static_cast<char>(len >> 8) + static_cast<char>(len & 0xff) + payload;
  return jpeg.insert(2, app1);
}

TEST_F(Clip, ExifOrientationIsAppliedAndAlphaDropped) {
  // Stored wide: red left half, blue right half. Orientation 6 turns it upright by 90 degrees
  // clockwise, so red ends on top.
  cv::Mat bgr(200, 400, CV_8UC3, cv::Scalar(255, 0, 0));
  bgr(cv::Rect(0, 0, 200, 200)).setTo(cv::Scalar(0, 0, 255));
  std::vector<unsigned char> bytes;
  cv::imencode(".jpg", bgr, bytes, {cv::IMWRITE_JPEG_QUALITY, 95});
  const auto p = files_.write("turned.jpg", with_orientation(std::string(bytes.begin(), bytes.end()), 6));
  const auto pic = load_image(p);
  auto px = [&](int y, int x) { return &pic[(static_cast<std::size_t>(y) * SIZE + x) * 3]; };
  EXPECT_GT(px(10, 112)[0], 200);  // top: red
  EXPECT_GT(px(213, 112)[2], 200);  // bottom: blue

  cv::Mat bgra(300, 300, CV_8UC4, cv::Scalar(0, 200, 0, 0));
  cv::imwrite((files_ / "clear.png").string(), bgra);
  const auto clear = load_image(files_ / "clear.png");
  EXPECT_EQ(clear[1], 200);  // colour kept, not blended over a background
  EXPECT_THROW(embed_image_files({plain("ok.png", {1, 2, 3}), files_.write("bad.png", "not a picture")}), std::exception);
}

TEST_F(Clip, VideoFrameCommandFollowsItsOptions) {
  const std::string f = "fps=1/1.0,scale=224:224:force_original_aspect_ratio=increase:flags=bicubic,crop=224:224";
  const std::vector<std::string> tail = {"-an", "-vf", f, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"};
  auto expect = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  EXPECT_EQ(video_frames_command("ff", "/v.mp4", 1.0, 0, std::nullopt),
            expect({"ff", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", "/v.mp4"}));
  EXPECT_EQ(video_frames_command("ff", "/v.mp4", 1.0, 0, 0.0),
            expect({"ff", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", "/v.mp4"}));
  EXPECT_EQ(video_frames_command("ff", "/v.mp4", 1.0, 30, 12.25),
            expect({"ff", "-hide_banner", "-loglevel", "error", "-nostdin", "-ss", "30.000", "-i", "/v.mp4", "-t", "12.250"}));
  EXPECT_EQ(video_frames_command("ff", "https://x/v.mp4", 1.0, 5, std::nullopt),
            expect({"ff", "-hide_banner", "-loglevel", "error", "-nostdin", "-ss", "5.000", "-protocol_whitelist",
                    std::string(media_tools::WEB_PROTOCOLS), "-user_agent", std::string(base::http::USER_AGENT), "-i",
                    "https://x/v.mp4"}));
  EXPECT_EQ(video_frames_command("ff", "v", 2.5, 0, std::nullopt)[9],
            "fps=1/2.5,scale=224:224:force_original_aspect_ratio=increase:flags=bicubic,crop=224:224");
}

// True while some socket is bound to UDP `port` on this machine (read from /proc, so looking
// takes nothing away from FFmpeg).
bool udp_port_bound(std::uint16_t port) {
  const std::string hex = fmt::format(":{:04X} ", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      if ((local + " ").find(hex) != std::string::npos) return true;
    }
  }
  return false;
}

TEST_F(Clip, AWebVideoCanLeadFfmpegOnlyToWebProtocols) {
  // A served session description asks FFmpeg to listen for RTP on a local UDP port: a web input
  // must not be able to open sockets of other protocols.
  std::uint16_t port = 0;
  {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port) & 0xFFFE;  // RTP takes an even port, RTCP the next
    close(fd);
  }
  testing::FakeHttp site;
  site.on("GET", "/live.sdp",
          testing::FakeAnswer{200, {{"Content-Type", "application/sdp"}},
                              fmt::format("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=live\r\nc=IN IP4 127.0.0.1\r\n"
                                          "t=0 0\r\nm=video {} RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n",
                                          port)});
  base::CancelToken cancel;
  std::atomic<bool> done{false};
  int frames = 0;
  std::thread reader([&] {
    video_frames(site.url() + "/live.sdp", 1.0, 0, std::nullopt, [&](double, Picture&&) { return ++frames < 1; },
                 &cancel);
    done = true;
  });
  bool listened = false;
  testing::eventually([&] {
    listened = udp_port_bound(port) || udp_port_bound(static_cast<std::uint16_t>(port + 1));
    return done.load() || listened;
  });
  cancel.cancel();
  reader.join();
  EXPECT_FALSE(listened) << "FFmpeg listened on UDP port " << port;
  EXPECT_EQ(frames, 0);
  EXPECT_EQ(site.requests("GET", "/live.sdp").size(), 1u);
}

TEST_F(Clip, EmbedVideoGivesOneRowPerSampledSecond) {
  const auto video = files_ / "clip.mp4";
  testing::make_test_video(video, 6.0, 320, 240, 25, false);
  const auto v = embed_video(video.string());
  ASSERT_EQ(v.times.size(), 6u);
  ASSERT_EQ(v.vectors.rows(), 6u);
  EXPECT_EQ(v.times, (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f}));
  for (std::size_t r = 0; r < 6; ++r) EXPECT_NEAR(length(v.vectors.row(r)), 1.0, 1e-5);

  const auto later = embed_video(video.string(), 2.0, 1.0, 4.0);
  EXPECT_EQ(later.times, (std::vector<float>{2.0f, 4.0f}));

  base::CancelToken cancel;
  cancel.cancel();
  const auto none = embed_video(video.string(), 1.0, 0, std::nullopt, &cancel);
  EXPECT_TRUE(none.times.empty());
  EXPECT_EQ(none.vectors.rows(), 0u);

  // The consumer stops after the second frame.
  int seen = 0;
  video_frames(video.string(), 1.0, 0, std::nullopt, [&](double, Picture&&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);

  const auto broken = embed_video(files_.write("broken.mp4", "not a video").string());
  EXPECT_TRUE(broken.times.empty());
  EXPECT_EQ(broken.vectors.rows(), 0u);
}

TEST_F(Clip, SessionsAreSharedRegisteredAndDroppedTogether) {
  auto a = detail::session("clip-b16-text");
  EXPECT_EQ(detail::session("clip-b16-text"), a);
  EXPECT_GT(detail::last_used(), 0.0);
  auto names = memguard::detail::registered();
  EXPECT_EQ(std::count(names.begin(), names.end(), "picture-search model"), 1);
  const Tokenizer* t = &detail::tokenizer();
  detail::unload();
  EXPECT_EQ(detail::last_used(), 0.0);
  EXPECT_EQ(&detail::tokenizer(), t);
  auto b = detail::session("clip-b16-text");
  EXPECT_NE(a, b);
  // The old session still runs for whoever holds it.
  EXPECT_EQ(embed_texts({"red"}).rows(), 1u);
}

// ---- first-time download with progress lines ----

TEST(ClipDownload, EnsureLogsOnePercentageOverEveryMissingPart) {
  TempDir data;
  ScopedEnv env("PRAMBLE_DATA", data.path().string());
  testing::TrustTestCa trust;
  testing::FakeHttp host(testing::FakeHttp::Scheme::https);
  const std::vector<std::pair<std::string, std::size_t>> parts = {
      {"clip-b16-vision", 3000000}, {"clip-b16-text", 2000000}, {"clip-b16-tokenizer", 1000000}};
  std::vector<models::Model> records;
  for (const auto& [id, size] : parts) {
    auto r = models::model(id);
    r.url = host.url() + "/" + id;
    r.size = static_cast<std::int64_t>(size);
    records.push_back(r);
    host.on("GET", "/" + id, testing::FakeAnswer{200, {}, std::string(size, 'x'), {}, false});
  }
  models::detail::replace_records(records);
  EXPECT_FALSE(ready());
  std::vector<std::string> lines;
  ensure([&](const std::string& l) { lines.push_back(l); });
  EXPECT_TRUE(ready());
  const std::string head = "Downloading the picture matcher, first time only: ";
  EXPECT_EQ(lines, (std::vector<std::string>{head + "17% of 6 MB", head + "34% of 6 MB", head + "50% of 6 MB",
                                             head + "67% of 6 MB", head + "83% of 6 MB", head + "100% of 6 MB"}));
  const auto order = host.requests();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0].path, "/clip-b16-vision");
  EXPECT_EQ(order[2].path, "/clip-b16-tokenizer");

  lines.clear();
  ensure([&](const std::string& l) { lines.push_back(l); });
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(host.requests().size(), 3u);
  models::detail::replace_records({});
}

}  // namespace
}  // namespace kestrio::core::clip
