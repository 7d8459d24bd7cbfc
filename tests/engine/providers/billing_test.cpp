// Every registered adapter whose call can bill, walked through a service that takes the request
// and then drops the connection: the service may have done the work (and billed for it), so the
// request must be sent exactly once and the call fail with the provider's sentence.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "base/json_text.hpp"
#include "core/catalog.hpp"
#include "core/keystore.hpp"
#include "engine/providers/transcription/sound.hpp"
#include "providers/base/base.hpp"
#include "render/provider_media.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace kestrio::providers {
namespace {

using testing::FakeAnswer;
using testing::FakeHttp;

// One adapter's billing call: where it goes, what run() is given, and what the fake answers on
// the way there (the billed request itself is always dropped).
struct BillingCall {
  std::string endpoint;  // the catalog endpoint name pointed at "<fake>/<id>"
  std::string method, path;  // the billed request, path under "/<id>"
  Json request, config;
  std::map<std::string, FakeAnswer> before;  // "METHOD /path" under "/<id>" -> answer
};

class BillingCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    core::keystore::use_memory_backend();
    render::install_provider_media();
    testing::write_sound(audio, 16000);
  }
  void TearDown() override {
    catalog_env.reset();
    core::catalog::load(true);
  }

  std::map<std::string, BillingCall> calls() const {
    const Json speak = {{"text", "One short line to say."}, {"out", (dir / "voice.wav").string()}};
    const Json ask = {{"prompt", "Say hello."}};
    return {
        {"claude", {"messages", "POST", "", ask, {{"api_key", "sk-ant-1"}}, {}}},
        {"openai", {"responses", "POST", "", ask, {{"api_key", "sk-openai-1"}}, {}}},
        {"gemini", {"base", "POST", "/models/gemini-test:generateContent", ask, {{"api_key", "g-1"}, {"model", "gemini-test"}}, {}}},
        {"assemblyai",
         {"us", "POST", "/transcript", {{"audio", audio.string()}}, {{"api_key", "aai-1"}, {"region", "US"}},
          {{"POST /upload", FakeAnswer::json(200, R"({"upload_url": "https://cdn.assemblyai.com/upload/1"})")}}}},
        {"deepgram", {"base", "POST", "/listen", {{"audio", audio.string()}}, {{"api_key", "dg-1"}}, {}}},
        {"elevenlabs", {"base", "POST", "/v1/text-to-speech/Voice12345", speak, {{"api_key", "xi-1"}, {"voice_id", "Voice12345"}}, {}}},
        {"cartesia", {"base", "POST", "/tts/bytes", speak, {{"api_key", "ca-1"}, {"voice_id", "voice-1"}}, {}}},
        {"fish_audio", {"base", "POST", "/v1/tts", speak, {{"api_key", "fa-1"}, {"voice_id", "voice-1"}}, {}}},
        {"elevenlabs_music",
         {"base", "POST", "/v1/music", {{"prompt", "calm"}, {"seconds", 20}, {"dest_dir", (dir / "music").string()}},
          {{"api_key", "xi-1"}}, {}}},
    };
  }

  // A catalog that sends every adapter of the table to its own folder of the fake.
  void point_catalog_at_fake(const std::map<std::string, BillingCall>& table) {
    Json providers = Json::object();
    for (const auto& [id, call] : table) {
      providers[id] = {{"hosts", {"127.0.0.1"}}, {"endpoints", {{call.endpoint, fake.url() + "/" + id}}}};
    }
    providers["gemini"]["models"] = {"gemini-test"};
    providers["gemini"]["default_model"] = "gemini-test";
    const Json doc = {{"schema", 1}, {"version", "test"}, {"providers", providers}};
    catalog_env.reset();
    catalog_env.emplace("PRAMBLE_CATALOG_FILE", dir.write("catalog.json", base::json_text(doc)).string());
    core::catalog::load(true);
  }

  testing::TrustTestCa trust;
  FakeHttp fake{FakeHttp::Scheme::https};
  testing::TempDir dir;
  testing::ScopedEnv data{"PRAMBLE_DATA", (dir / "data").string()};
  std::optional<testing::ScopedEnv> catalog_env;
  std::filesystem::path audio = dir / "speech.wav";
};

TEST_F(BillingCalls, EveryPaidAdapterSendsItsBilledRequestOnceWhenTheConnectionDrops) {
  const auto table = calls();
  point_catalog_at_fake(table);
  int walked = 0;
  for (const Registered& r : discover().all()) {
    // Free sources and programs on this computer bill nobody; stand-ins other tests of this
    // program place in the registry are no adapters.
    if (r.info.free || r.info.local || !r.unit) continue;
    SCOPED_TRACE(r.info.id);
    const auto it = table.find(r.info.id);
    if (it == table.end()) {
      ADD_FAILURE() << "a paid adapter without an entry here: add its billing call to the table";
      continue;
    }
    const BillingCall& call = it->second;
    const std::string path = "/" + r.info.id + call.path;
    for (const auto& [where, answer] : call.before) {
      const auto space = where.find(' ');
      fake.on(where.substr(0, space), "/" + r.info.id + where.substr(space + 1), answer);
    }
    fake.on(call.method, path, FakeAnswer::dropped());
    try {
      r.make()->run(call.request, call.config, {});
      ADD_FAILURE() << "the call succeeded without an answer";
    } catch (const ProviderError& e) {
      EXPECT_NE(e.sentence().find("couldn't reach the service"), std::string::npos) << e.sentence();
    }
    EXPECT_EQ(fake.requests(call.method, path).size(), 1u);
    ++walked;
  }
  EXPECT_EQ(walked, static_cast<int>(table.size()));
}

}  // namespace
}  // namespace kestrio::providers
