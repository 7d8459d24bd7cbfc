#pragma once
// What the voice and music tests share: a fake service over HTTPS on 127.0.0.1 (trusted through
// the test CA), a data folder of its own, an in-memory keychain, and a provider catalog whose voice,
// music and Deepgram transcription entries point at the fake.
//
// Header-only: only test programs that link the provider layer include it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/process.hpp"
#include "core/catalog.hpp"
#include "core/keystore.hpp"
#include "providers/base/base.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace kestrio::testing {

class VoiceFixture : public ::testing::Test {
 protected:
  using Json = base::Json;

  void SetUp() override {
    core::keystore::use_memory_backend();
    use_catalog(Json::object());
  }
  void TearDown() override {
    core::keystore::use_memory_backend();
    // Later tests of this program see the catalog they would have seen without this one.
    catalog_env_.reset();
    try {
      core::catalog::load(true);
    } catch (const std::exception&) {
    }
  }

  // A catalog with the five services at the fake; `extra` holds more members per provider id.
  void use_catalog(const Json& extra) {
    Json providers = Json::object();
    for (const char* pid : {"elevenlabs", "cartesia", "fish_audio", "elevenlabs_music", "deepgram"}) {
      Json entry = {{"hosts", {"127.0.0.1"}}, {"endpoints", {{"base", fake_.url() + "/"}}}};
      if (extra.contains(pid)) {
        for (const auto& [k, v] : extra[pid].items()) entry[k] = v;
      }
      providers[pid] = entry;
    }
    const Json doc = {{"schema", 1}, {"version", "test"}, {"providers", providers}};
    catalog_env_.reset();
    catalog_env_ = std::make_unique<ScopedEnv>("PRAMBLE_CATALOG_FILE", data_.write("catalog-fixture.json", base::json_text(doc)).string());
    core::catalog::load(true);
  }

  // Raw 16-bit mono PCM of a tone, made by FFmpeg.
  std::string tone_pcm(double seconds, int rate = 24000) {
    const std::filesystem::path p = data_ / ("tone-" + std::to_string(rate) + "-" + std::to_string(seconds) + ".sw");
    if (!std::filesystem::exists(p)) make_test_audio(p, seconds, rate, 1);
    return read_file(p);
  }
  // An MP3 of a tone (with the ID3 tag FFmpeg writes), made by FFmpeg.
  std::string tone_mp3(double seconds) {
    const std::filesystem::path p = data_ / ("tone-" + std::to_string(seconds) + ".mp3");
    if (!std::filesystem::exists(p)) make_test_audio(p, seconds, 44100, 1);
    return read_file(p);
  }

  // Makes `method` `path` answer `a` from now on (replacing what it answered before).
  void answer(const std::string& method, const std::string& path, FakeAnswer a) {
    const std::string key = method + " " + path;
    bool first = false;
    {
      std::lock_guard<std::mutex> hold(answers_->lock);
      first = !answers_->by_route.count(key);
      answers_->by_route[key] = std::move(a);
    }
    if (first) {
      fake_.on(method, path, [answers = answers_, key](const FakeRequest&) {
        std::lock_guard<std::mutex> hold(answers->lock);
        return answers->by_route.at(key);
      });
    }
  }

  static FakeAnswer audio(const std::string& bytes, const std::string& type = "application/octet-stream") {
    FakeAnswer a;
    a.headers = {{"Content-Type", type}};
    a.body = bytes;
    return a;
  }

  // The container's duration as ffprobe reports it.
  static double probe_seconds(const std::filesystem::path& path) {
    const auto ffprobe = base::find_program("ffprobe");
    if (!ffprobe) throw std::runtime_error("ffprobe is not installed");
    const auto r = base::run_process(
        {ffprobe->string(), "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path.string()});
    return std::stod(r.out);
  }

  template <class F>
  static std::string refusal(F&& fn) {
    try {
      fn();
    } catch (const base::Error& e) {
      return e.sentence();
    }
    return "(no refusal)";
  }

  struct Answers {
    std::mutex lock;
    std::map<std::string, FakeAnswer> by_route;
  };
  std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
  TrustTestCa trust_;
  FakeHttp fake_{FakeHttp::Scheme::https};
  TempDir data_;
  ScopedEnv data_env_{"PRAMBLE_DATA", data_.path().string()};
  std::unique_ptr<ScopedEnv> catalog_env_;
};

}  // namespace kestrio::testing
