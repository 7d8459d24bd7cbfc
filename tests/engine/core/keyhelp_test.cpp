#include "core/keyhelp.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.hpp"

namespace kestrio::core::keyhelp {
namespace {

const std::string kClaudeKey = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz";
const std::string kGoogleKey = "AIzaSyA1234567890abcdefghijklmnopqrstu";

TEST(KeyhelpGuides, TableShapeAndSharedIds) {
  const Json& all = guides();
  ASSERT_EQ(all.size(), 52u);
  std::vector<std::string> ids;
  for (const auto& [id, g] : all.items()) ids.push_back(id);
  EXPECT_EQ(ids.front(), "claude");
  EXPECT_EQ(ids[44], "blotato");
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 45, ids.end()),
            (std::vector<std::string>{"gemini_tts", "gemini_image", "gemini_video", "openai_image", "openai_search",
                                      "elevenlabs_music", "claude_search"}));
  EXPECT_EQ(all["gemini_image"], all["gemini"]);
  EXPECT_EQ(guide("claude_search"), guide("claude"));
  EXPECT_EQ(guide("whisper_cpp"), nullptr);

  int billing = 0, signup = 0, own_keys_page = 0;
  for (std::size_t i = 0; i < 45; ++i) {
    const Json& g = all[ids[i]];
    billing += g.contains("billing");
    signup += g.contains("signup");
    EXPECT_FALSE(g.contains("billing") && g.contains("signup")) << ids[i];
    if (g["keys"] != g["open"]) ++own_keys_page;
    EXPECT_GE(g["steps"].size(), 3u) << ids[i];
    EXPECT_LE(g["steps"].size(), 4u) << ids[i];
    const std::string step = g["steps"][0];
    EXPECT_EQ(step.rfind(std::string(OPEN) + " ", 0) == 0, ids[i] != "openverse") << ids[i];
  }
  EXPECT_EQ(billing, 12);
  EXPECT_EQ(signup, 5);
  EXPECT_EQ(own_keys_page, 2);  // flickr and youtube_cc
}

TEST(KeyhelpClean, LabelsQuotesAndWhiteSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Bearer sk-abc123456789  ", "sk-abc123456789"},
      {"API key: sk-abc123456789", "sk-abc123456789"},
      {"api_key=sk-abc123456789", "sk-abc123456789"},
      {"TOKEN sk-abc123456789", "sk-abc123456789"},
      {"apikey :  sk-abc123456789", "sk-abc123456789"},
      {"\u201Csk-abc123456789\u201D", "sk-abc123456789"},
      {"<'sk-abc123456789'>", "sk-abc123456789"},
      {"sk-abc123\n456789", "sk-abc123456789"},
      {"\"Bearer sk-abc\"", "Bearersk-abc"},  // a label inside quotes stays
      {"Bearer", ""},
      {" \n\"' ", ""},
      {"key-abcdef123456", "key-abcdef123456"},  // a DVIDS key begins with the label's letters
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean(in), want) << in;
}

TEST(KeyhelpShape, SniffAndProblems) {
  EXPECT_EQ(sniff(kClaudeKey), "claude");
  EXPECT_EQ(sniff("sk-proj-abcdefghijklmnopqrstuvwx"), "openai");
  EXPECT_EQ(sniff("pplx-abcdefghijklmnopqrstuvwx"), "perplexity");
  EXPECT_EQ(sniff(kGoogleKey), "gemini");
  EXPECT_EQ(sniff("sk_" + std::string(40, 'a')), "elevenlabs");
  EXPECT_EQ(sniff("1234567-0123456789abcdef0123"), "pixabay");
  EXPECT_EQ(sniff("whatever-it-is-123"), std::nullopt);

  EXPECT_EQ(shape_problem("pexels", "12345678901")["kind"], "format");
  EXPECT_TRUE(shape_problem("pexels", "123456789012").is_null());
  const Json wrong = shape_problem("openai", kClaudeKey);
  EXPECT_EQ(wrong, (Json{{"kind", "wrong_box"},
                         {"message", "That looks like a Claude (Anthropic) key, not a OpenAI key."},
                         {"fix", "Paste it in the Claude (Anthropic) box instead, and get a OpenAI key for this one."},
                         {"belongs", "claude"}}));
  EXPECT_TRUE(shape_problem("claude_search", kClaudeKey).is_null());
  EXPECT_TRUE(shape_problem("gemini_image", kGoogleKey).is_null());
  EXPECT_EQ(shape_problem("elevenlabs_music", kGoogleKey)["message"],
            "That looks like a Google Gemini key, not a ElevenLabs key.");
  const Json prefix = shape_problem("claude", "my-project-id-42");
  EXPECT_EQ(prefix["kind"], "format");
  EXPECT_EQ(prefix["message"], "Claude (Anthropic) keys start with sk-ant-. This one doesn't, so it may be a "
                               "different code (like a project ID or a password).");
}

TEST(KeyhelpExplain, FirstMatchingRuleWins) {
  struct Case {
    std::string provider, message, kind;
    Json link;
  };
  const std::vector<Case> cases = {
      {"whisper_cpp", "whisper-cli is not installed", "tools", nullptr},
      {"ffmpeg_thing", "ffmpeg is not installed", "tools", nullptr},
      {"claude", "Your credit balance is too low", "credit", "https://console.anthropic.com/settings/billing"},
      {"tavily", "quota reached", "credit", "https://app.tavily.com/home"},
      {"claude", "Billing problem: invalid key", "credit", "https://console.anthropic.com/settings/billing"},
      {"flickr", "UNAUTHORIZED", "rejected", "https://www.flickr.com/services/apps/by/me"},
      {"whisper_cpp", "API key is missing.", "rejected", nullptr},
      {"claude", "Too many requests", "busy", Json()},
      {"claude", "Connection refused by peer", "network", Json()},
      {"claude", "the line was disconnected", "network", Json()},
      {"claude", "Claude is having trouble", "down", Json()},
      {"claude", "", "other", nullptr},
  };
  for (const Case& c : cases) {
    const Json got = explain(c.provider, c.message);
    EXPECT_EQ(got["kind"], c.kind) << c.message;
    EXPECT_TRUE(got.contains("fix"));
    if (c.kind == "busy" || c.kind == "network" || c.kind == "down") {
      EXPECT_FALSE(got.contains("link")) << c.message;
    } else {
      EXPECT_EQ(got["link"], c.link) << c.message;
    }
    EXPECT_EQ(got.contains("link_label"), c.kind == "credit" || c.kind == "rejected") << c.message;
  }
}

// A stand-in for the engine's key and test handlers.
struct FakeKeys {
  std::vector<Json> saved;
  Json answer = {{"ok", true}, {"message", "Connected."}};
  bool throws = false;
  KeyService service() {
    return {[this](const Json& b) { saved.push_back(b); },
            [this](const Json&) -> Json {
              if (throws) throw std::runtime_error("Couldn't connect to the service.");
              return answer;
            }};
  }
};

TEST(KeyhelpCheck, RefusesBadPastesWithoutSaving) {
  FakeKeys keys;
  EXPECT_EQ(check("openai", "api_key", " \"\n ", keys.service())["message"], "Nothing was pasted.");
  const Json short_one = check("pexels", "api_key", "Bearer 12345678901", keys.service());
  EXPECT_EQ(short_one, (Json{{"ok", false}, {"kind", "format"},
                             {"message", "That's too short to be a key. Copy the whole key with the Copy button next "
                                         "to it, then paste again."}}));
  EXPECT_EQ(check("openai", "api_key", kClaudeKey, keys.service())["kind"], "wrong_box");
  EXPECT_TRUE(keys.saved.empty());
}

TEST(KeyhelpCheck, SavesTestsAndExplains) {
  FakeKeys keys;
  EXPECT_EQ(check("openai", "api_key", "Bearer sk-abcdefghijklmnopqrstuvwx", keys.service()),
            (Json{{"ok", true}, {"kind", "ok"}, {"message", "Connected."}, {"cleaned", true}, {"saved", true}}));
  EXPECT_EQ(keys.saved.back(), (Json{{"provider", "openai"}, {"field", "api_key"}, {"value", "sk-abcdefghijklmnopqrstuvwx"}}));

  keys.answer = {{"ok", false}, {"message", "The key was rejected."}};
  const Json failed = check("claude", "api_key", "project-id-1234", keys.service());
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["saved"], true);
  EXPECT_EQ(failed["message"], "Claude (Anthropic) keys start with sk-ant-. This one doesn't, so it may be a "
                               "different code (like a project ID or a password). The key was rejected.");
  EXPECT_EQ(failed["kind"], "rejected");
  EXPECT_EQ(failed["link_label"], "Make a new key");

  keys.answer = {{"ok", false}, {"pending", true}, {"message", "Downloading the voice."}};
  EXPECT_EQ(check("kokoro", "", "abcdefghijkl", keys.service())["kind"], "other") << "pending counts as failed";

  keys.throws = true;
  const Json thrown = check("tavily", "api_key", "tvly-abcdefghijkl", keys.service());
  EXPECT_EQ(thrown["message"], "Couldn't connect to the service.");
  EXPECT_EQ(thrown["kind"], "network");

  keys.throws = false;
  keys.answer = Json::object();
  EXPECT_EQ(check("tavily", "api_key", "tvly-abcdefghijkl", keys.service())["message"], "The test failed.");
}

TEST(KeyhelpCheck, AFailedSaveReachesTheCaller) {
  KeyService refusing{[](const Json&) { throw base::RuntimeError("The keychain is locked."); },
                      [](const Json&) { return Json{{"ok", true}}; }};
  EXPECT_THROW(check("tavily", "api_key", "tvly-abcdefghijkl", refusing), base::RuntimeError);
}

}  // namespace
}  // namespace kestrio::core::keyhelp
