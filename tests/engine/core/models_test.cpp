#include "core/models.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/cancel.hpp"
#include "base/hashing.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace kestrio::core::models {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeHttp;
using testing::FakeRequest;
using testing::ScopedEnv;
using testing::TempDir;

// A data folder of its own, and the real pauses replaced by a record of them.
class ModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::set_sleep([this](double s) { pauses_.push_back(s); });
  }
  void TearDown() override {
    detail::set_sleep({});
    detail::replace_records({});
  }
  // Puts `bytes` in place as the file of `id`, with or without its marker.
  void place(const std::string& id, const std::string& bytes, bool marker) {
    base::write_atomic(path(id), bytes);
    if (marker) base::write_atomic(verified_marker(path(id)), "x");
  }

  TempDir data_;
  ScopedEnv env_{"PRAMBLE_DATA", data_.path().string()};
  ScopedEnv small_{"PRAMBLE_SMALL_MACHINE", std::nullopt};
  std::vector<double> pauses_;
};

TEST_F(ModelsTest, RegistryHoldsTheFixedFilesThenEveryVoice) {
  const auto& r = REGISTRY();
  ASSERT_EQ(r.size(), 44u);
  EXPECT_EQ(r[0].id, "whisper-large-v3-turbo");
  EXPECT_EQ(r[16].id, "kokoro-spell");
  EXPECT_EQ(r[17].id, "kokoro-voice-af_alloy");
  EXPECT_EQ(r[17].url, KOKORO + "voices/af_alloy.bin");
  EXPECT_EQ(r[17].size, 522240);
  EXPECT_EQ(r[43].label, "Kokoro voice bm_lewis");
  EXPECT_EQ(model("clip-b16-vision").url, CLIP + "onnx/vision_model.onnx");
  for (const auto& m : r) {
    EXPECT_EQ(m.url.rfind("https://", 0), 0u) << m.id;
    EXPECT_TRUE(m.sha256.empty() || m.sha256.size() == 64) << m.id;
  }
}

TEST_F(ModelsTest, UnknownIdIsALookupError) {
  EXPECT_THROW(path("nope"), base::KeyError);
  EXPECT_THROW(installed("nope"), base::KeyError);
  EXPECT_THROW(ensure("nope"), base::KeyError);
}

TEST_F(ModelsTest, PathCreatesTheModelsFolder) {
  EXPECT_EQ(path("birefnet-lite"), data_.path() / "models" / "birefnet-lite.onnx");
  EXPECT_TRUE(fs::is_directory(data_.path() / "models"));
}

TEST_F(ModelsTest, InstalledNeedsTheRightSizeAndTheMarker) {
  detail::replace_records({{"kokoro-vocab", "kokoro-tokenizer.json", "https://x/t", 4, "", "Kokoro sound list", "kokoro"}});
  struct Case {
    const char* name;
    const char* bytes;  // nullptr: no file
    bool marker;
    bool installed;
  };
  const Case cases[] = {
      {"size right, marker missing", "abcd", false, false},
      {"marker without file", nullptr, true, false},
      {"marker, wrong size", "abc", true, false},
      {"size right and marker", "abcd", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path("kokoro-vocab"));
    fs::remove(verified_marker(path("kokoro-vocab")));
    if (c.bytes) base::write_atomic(path("kokoro-vocab"), c.bytes);
    if (c.marker) base::write_atomic(verified_marker(path("kokoro-vocab")), "");
    EXPECT_EQ(installed("kokoro-vocab"), c.installed);
  }
}

TEST_F(ModelsTest, StatusListsFixedFilesAndOnlyInstalledVoices) {
  auto rows = status();
  ASSERT_EQ(rows.size(), 17u);
  EXPECT_EQ(rows[0].dump(),
            R"x({"id":"whisper-large-v3-turbo","label":"Whisper large-v3 turbo (best)","plain":"Speech-to-text (for captions)","group":"whisper","size":1624555275,"installed":false})x");

  detail::replace_records({{"kokoro-voice-af_bella", "kokoro-voice-af_bella.bin", "https://x/v", 3, "", "Kokoro voice af_bella",
                            "kokoro-voice"}});
  place("kokoro-voice-af_bella", "abc", true);
  rows = status();
  ASSERT_EQ(rows.size(), 18u);
  EXPECT_EQ(rows[17]["id"], "kokoro-voice-af_bella");
  EXPECT_EQ(rows[17]["plain"], "Free voice (Kokoro): a voice");
  EXPECT_EQ(rows[17]["installed"], true);
}

TEST_F(ModelsTest, DefaultWhisperPrefersWhatIsInstalled) {
  detail::replace_records({{"whisper-large-v3-turbo", "ggml-large-v3-turbo.bin", "https://x/a", 1, "", "full", "whisper"},
                           {"whisper-large-v3-turbo-q5", "ggml-large-v3-turbo-q5_0.bin", "https://x/b", 1, "", "light",
                            "whisper"}});
  struct Case {
    const char* small;
    bool full;
    bool light;
    std::string_view expected;
  };
  const Case cases[] = {
      {"1", false, false, WHISPER_LIGHT}, {"1", true, false, WHISPER_FULL}, {"0", false, false, WHISPER_FULL},
      {"0", true, true, WHISPER_FULL},    {"0", false, true, WHISPER_LIGHT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.small) + (c.full ? " full" : "") + (c.light ? " light" : ""));
    ScopedEnv small("PRAMBLE_SMALL_MACHINE", c.small);
    for (auto id : {WHISPER_FULL, WHISPER_LIGHT}) {
      fs::remove(path(id));
      fs::remove(verified_marker(path(id)));
    }
    if (c.full) place(std::string(WHISPER_FULL), "x", true);
    if (c.light) place(std::string(WHISPER_LIGHT), "x", true);
    EXPECT_EQ(default_whisper(), c.expected);
  }
}

// ---- downloads, against a fake file host over HTTPS ----

const std::string kBody = [] {
  std::string s;
  for (int i = 0; i < 3000000; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}();

class ModelDownload : public ModelsTest {
 protected:
  void SetUp() override {
    ModelsTest::SetUp();
    detail::replace_records({{"birefnet-lite", "birefnet-lite.onnx", host_.url() + "/m.onnx",
                              static_cast<std::int64_t>(kBody.size()), base::sha256_hex(kBody), "Cut-out model", "cutout"}});
  }
  // Answers like a file host: the whole file, or the asked range with 206.
  static FakeAnswer file_host(const FakeRequest& r) {
    auto range = r.headers.get("Range");
    if (!range) return FakeAnswer{200, {}, kBody, {}, false};
    const auto from = std::stoull(range->substr(6));
    return FakeAnswer{206, {{"Content-Range", fmt::format("bytes {}-{}/{}", from, kBody.size() - 1, kBody.size())}},
                      kBody.substr(from), {}, false};
  }

  testing::TrustTestCa trust_;
  FakeHttp host_{FakeHttp::Scheme::https};
};

TEST_F(ModelDownload, EnsureFetchesVerifiesAndMarks) {
  host_.on("GET", "/m.onnx", file_host);
  std::vector<std::int64_t> seen;
  const auto p = ensure("birefnet-lite", [&](std::int64_t done, std::int64_t total) {
    EXPECT_EQ(total, static_cast<std::int64_t>(kBody.size()));
    seen.push_back(done);
  });
  EXPECT_EQ(testing::read_file(p), kBody);
  EXPECT_EQ(testing::read_file(verified_marker(p)), base::sha256_hex(kBody));
  EXPECT_FALSE(fs::exists(fs::path(p.string() + ".part")));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1048576, 2097152, 3000000}));
  const auto requests = host_.requests("GET", "/m.onnx");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.value("User-Agent"), "Kestrio/0.1");
  EXPECT_FALSE(requests[0].headers.get("Range"));

  // Installed: no traffic, no progress.
  seen.clear();
  EXPECT_EQ(ensure("birefnet-lite", [&](std::int64_t d, std::int64_t) { seen.push_back(d); }), p);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(host_.requests().size(), 1u);
}

TEST_F(ModelDownload, DroppedBodyResumesWithRangeOnTheNextTry) {
  // The first answer promises the whole file but the connection ends after 1.5 MB.
  host_.on("GET", "/m.onnx",
           FakeAnswer{200, {{"Content-Length", std::to_string(kBody.size())}}, kBody.substr(0, 1500000), {}, false});
  host_.on("GET", "/m.onnx", file_host);
  ensure("birefnet-lite");
  EXPECT_EQ(testing::read_file(path("birefnet-lite")), kBody);
  const auto requests = host_.requests("GET", "/m.onnx");
  ASSERT_EQ(requests.size(), 2u);
  const auto range = requests[1].headers.get("Range");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->rfind("bytes=", 0), 0u);
  EXPECT_GT(std::stoull(range->substr(6)), 0u);
  EXPECT_EQ(pauses_, (std::vector<double>{2.0}));
}

TEST_F(ModelDownload, ServerIgnoringTheRangeGetsTheFileRewritten) {
  base::write_atomic(fs::path(path("birefnet-lite").string() + ".part"), "zzzz");
  host_.on("GET", "/m.onnx", FakeAnswer{200, {}, kBody, {}, false});
  std::vector<std::int64_t> seen;
  ensure("birefnet-lite", [&](std::int64_t d, std::int64_t) { seen.push_back(d); });
  EXPECT_EQ(testing::read_file(path("birefnet-lite")), kBody);
  EXPECT_EQ(host_.requests()[0].headers.value("Range"), "bytes=4-");
  EXPECT_EQ(seen.front(), 1048576);
}

TEST_F(ModelDownload, PartialAnswerFromAnotherOffsetStartsOverFromZero) {
  base::write_atomic(fs::path(path("birefnet-lite").string() + ".part"), kBody.substr(0, 1000));
  // Asked for the bytes from 1000 on, the host answers 206 with the file from its start.
  host_.on("GET", "/m.onnx", FakeAnswer{206, {{"Content-Range", fmt::format("bytes 0-{}/{}", kBody.size() - 1, kBody.size())}},
                                        kBody, {}, false});
  host_.on("GET", "/m.onnx", file_host);
  ensure("birefnet-lite");
  EXPECT_EQ(testing::read_file(path("birefnet-lite")), kBody);
  const auto requests = host_.requests("GET", "/m.onnx");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.value("Range"), "bytes=1000-");
  EXPECT_FALSE(requests[1].headers.get("Range"));
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(ModelDownload, EarlyEndFailsIncompleteAndTheNextCallResumes) {
  host_.on("GET", "/m.onnx", FakeAnswer{200, {}, kBody.substr(0, 1000), {}, false});
  host_.on("GET", "/m.onnx", file_host);
  try {
    ensure("birefnet-lite");
    FAIL() << "no error";
  } catch (const ModelError& e) {
    EXPECT_STREQ(e.what(), "Cut-out model: download incomplete (1000 of 3000000 bytes). Try again.");
  }
  EXPECT_FALSE(installed("birefnet-lite"));
  ensure("birefnet-lite");
  EXPECT_EQ(host_.requests().back().headers.value("Range"), "bytes=1000-");
  EXPECT_TRUE(installed("birefnet-lite"));
}

TEST_F(ModelDownload, WrongDigestDeletesThePartFile) {
  std::string bad = kBody;
  bad[5] = '!';
  host_.on("GET", "/m.onnx", FakeAnswer{200, {}, bad, {}, false});
  try {
    ensure("birefnet-lite");
    FAIL() << "no error";
  } catch (const ModelError& e) {
    EXPECT_STREQ(e.what(), "Cut-out model: checksum mismatch, the download was corrupted. Try again.");
  }
  EXPECT_FALSE(fs::exists(fs::path(path("birefnet-lite").string() + ".part")));
  EXPECT_FALSE(fs::exists(path("birefnet-lite")));
  EXPECT_FALSE(fs::exists(verified_marker(path("birefnet-lite"))));
}

TEST_F(ModelDownload, PartFileOfTheFullSizeIsCheckedWithoutARequest) {
  base::write_atomic(fs::path(path("birefnet-lite").string() + ".part"), kBody);
  ensure("birefnet-lite");
  EXPECT_TRUE(host_.requests().empty());
  EXPECT_TRUE(installed("birefnet-lite"));
}

TEST_F(ModelDownload, OversizedPartFileStartsOverWithoutRange) {
  base::write_atomic(fs::path(path("birefnet-lite").string() + ".part"), kBody + "extra");
  host_.on("GET", "/m.onnx", file_host);
  ensure("birefnet-lite");
  EXPECT_FALSE(host_.requests()[0].headers.get("Range"));
  EXPECT_TRUE(installed("birefnet-lite"));
}

TEST_F(ModelDownload, ClientErrorFailsAtOnceServerErrorsAreRetried) {
  host_.on("GET", "/m.onnx", FakeAnswer::text(404, "Not Found"));
  try {
    ensure("birefnet-lite");
    FAIL() << "no error";
  } catch (const DownloadFailed& e) {
    EXPECT_EQ(e.status(), 404);
  }
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(host_.requests().size(), 1u);

  FakeHttp flaky(FakeHttp::Scheme::https);
  for (int i = 0; i < 5; ++i) flaky.on("GET", "/m.onnx", FakeAnswer::text(503, "busy"));
  flaky.on("GET", "/m.onnx", file_host);
  const fs::path dest = data_ / "tools.zip";
  download(flaky.url() + "/m.onnx", dest, static_cast<std::int64_t>(kBody.size()), "", "FFmpeg and whisper");
  EXPECT_EQ(testing::read_file(dest), kBody);
  EXPECT_EQ(pauses_, (std::vector<double>{2, 4, 8, 16, 32}));

  // Six server errors: the last one reaches the caller.
  pauses_.clear();
  FakeHttp down(FakeHttp::Scheme::https);
  down.on("GET", "/m.onnx", FakeAnswer::text(503, "busy"));
  try {
    download(down.url() + "/m.onnx", data_ / "other.zip", 10, "", "FFmpeg and whisper");
    FAIL() << "no error";
  } catch (const DownloadFailed& e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(std::string(e.what()).rfind("FFmpeg and whisper: ", 0), 0u);
  }
  EXPECT_EQ(down.requests().size(), 6u);
  EXPECT_EQ(pauses_.size(), 5u);
}

TEST_F(ModelDownload, CancelKeepsThePartFileForALaterResume) {
  base::CancelToken cancel;
  host_.on("GET", "/m.onnx", file_host);
  try {
    ensure("birefnet-lite", [&](std::int64_t, std::int64_t) { cancel.cancel(); }, &cancel);
    FAIL() << "no error";
  } catch (const ModelError& e) {
    EXPECT_STREQ(e.what(), "Download cancelled.");
  }
  const fs::path part = fs::path(path("birefnet-lite").string() + ".part");
  ASSERT_TRUE(fs::exists(part));
  EXPECT_EQ(fs::file_size(part), 1048576u);
  EXPECT_FALSE(installed("birefnet-lite"));
  ensure("birefnet-lite");
  EXPECT_EQ(host_.requests().back().headers.value("Range"), "bytes=1048576-");
  EXPECT_TRUE(installed("birefnet-lite"));
}

TEST_F(ModelDownload, EmptyDigestSkipsTheCheckAndMarksTheComputedOne) {
  detail::replace_records({{"birefnet-lite", "birefnet-lite.onnx", host_.url() + "/m.onnx",
                            static_cast<std::int64_t>(kBody.size()), "", "Cut-out model", "cutout"}});
  host_.on("GET", "/m.onnx", file_host);
  ensure("birefnet-lite");
  EXPECT_EQ(testing::read_file(verified_marker(path("birefnet-lite"))), base::sha256_hex(kBody));
}

}  // namespace
}  // namespace kestrio::core::models
