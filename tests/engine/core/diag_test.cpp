#include "core/diag.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "stand_in_registry.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::core::diag {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class DiagTest : public ::testing::Test {
 protected:
  TempDir dir_{"kestrio-diag"};
  ScopedEnv data_{"PRAMBLE_DATA", (dir_ / "data").string()};
  ScopedEnv home_{"HOME", "/home/user"};
  ScopedEnv profile_{"USERPROFILE", std::nullopt};
  ScopedEnv catalog_{"PRAMBLE_CATALOG_FILE", std::nullopt};

  fs::path current() const { return dir_ / "data" / "logs" / "errors.jsonl"; }
  fs::path older() const { return dir_ / "data" / "logs" / "errors.1.jsonl"; }
  void write_stack(const Json& doc) const { dir_.write("data/stacks.json", base::json_text(doc)); }
};

template <class E>
std::exception_ptr error_of(const E& e) {
  return std::make_exception_ptr(e);
}

TEST_F(DiagTest, ScrubBlanksSecretsAndShowsHomeAsTilde) {
  const std::string e = "\u2026";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"nothing to hide here", "nothing to hide here"},
      {R"({"api_key": "abc123"})", R"({"api_key": ")" + e + R"("})"},
      {"Authorization: Bearer abcdefghijkl", "Authorization: Bearer " + e},
      {"Authorization: Bearer", "Authorization: " + e},
      {"db_password=hunter2; next", "db_password=" + e + "; next"},
      {R"({"password": ""})", R"({"password": ""})"},
      {"token counting", "token " + e},
      {"Basic abc", "Basic abc"},  // too short to be a credential
      {"use key_abcdefghijklmnop1234 now", "use key-" + e + " now"},
      {"sk_car_abcdefghijklmnopqrst", "sk-" + e},
      {"sk-abcdef0123456789xyz", "sk-abcdef" + e},
      {"(sk-abcdef0123456789xyz)", "(sk-abcdef" + e + ")"},
      {"task-abcdef0123456789xyz", "task-abcdef0123456789xyz"},  // "sk-" inside a word is no key stem
      {"x-goog-api-key: AIzaSyA1234567890", "x-goog-api-key: " + e},
      {"AIzaSyA1234567890abcdefghijklmnopqrstu", "AIza" + e},
      // The secret-field rule takes the value up to a blank, quote, comma, semicolon or bracket.
      {"see https://x.test/cb?access_token=abc123&b=1 ok", "see https://x.test/cb?access_token=" + e + " ok"},
      {"open /home/user/clip.mp4 and /home/user2/x", "open ~/clip.mp4 and ~2/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scrub(c.in), c.out) << c.in;
  }
  // A home folder of "/" is never replaced.
  ScopedEnv root{"HOME", "/"};
  EXPECT_EQ(scrub("/x/y"), "/x/y");
}

TEST_F(DiagTest, RecordWritesOneScrubbedEntryAndEchoesErrorsOnly) {
  ::testing::internal::CaptureStderr();
  const std::string id = record(
      "GET /x", error_of(base::RuntimeError("boom with api_key=sekret")),
      {.context = {{"job", "build"}, {"Tokens", "5"}, {"api_key", "x"}, {"configured", "y"}, {"file", "/home/user/a"}}});
  const std::string echoed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(base::Regex("[0-9A-F]{6}").full_match(id)) << id;
  EXPECT_EQ(echoed, "[Kestrio] report " + id + ": GET /x: RuntimeError: boom with api_key=\u2026\n");

  const auto entry = find(id);
  ASSERT_TRUE(entry);
  std::vector<std::string> keys;
  for (const auto& [k, v] : entry->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "time", "level", "where", "type", "message", "context", "traceback"}));
  EXPECT_TRUE(base::Regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)").full_match((*entry)["time"].get<std::string>()));
  EXPECT_EQ((*entry)["level"], "error");
  EXPECT_EQ((*entry)["type"], "RuntimeError");
  EXPECT_EQ((*entry)["message"], "boom with api_key=\u2026");
  EXPECT_EQ(base::json_text((*entry)["context"]), R"({"job": "build", "file": "~/a"})");
  const std::string tb = (*entry)["traceback"].get<std::string>();
  EXPECT_TRUE(tb.starts_with("Traceback (most recent call last):\n")) << tb;
  EXPECT_TRUE(tb.ends_with("\nRuntimeError: boom with api_key=\u2026")) << tb;

  // A warning with only a message: no type, no traceback, nothing on stderr; long texts are cut.
  ::testing::internal::CaptureStderr();
  const std::string w = record(std::string(300, 'w'), nullptr, {.message = std::string(5000, 'm'), .level = "warning"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const auto warning = find(w);
  ASSERT_TRUE(warning);
  EXPECT_EQ((*warning)["type"], "");
  EXPECT_EQ((*warning)["traceback"], "");
  EXPECT_EQ((*warning)["where"], std::string(200, 'w'));
  EXPECT_EQ((*warning)["message"], std::string(1000, 'm'));

  // With a message given, the error's text stands only in the traceback.
  const auto given = find(record("x", error_of(base::ValueError("inner text")), {.message = "outer", .level = "warning"}));
  EXPECT_EQ((*given)["message"], "outer");
  EXPECT_NE((*given)["traceback"].get<std::string>().find("inner text"), std::string::npos);
}

TEST_F(DiagTest, LogMovesAsideOnlyPastOneMillionBytes) {
  // Every entry below has the same length, so the first one measures a line.
  record("w", nullptr, {.message = "m", .level = "warning"});
  const auto line = static_cast<std::uintmax_t>(fs::file_size(current()));
  struct Case {
    std::uintmax_t before;  // bytes already in the current file
    bool moved;
  };
  const Case cases[] = {{MAX_BYTES - line, false}, {MAX_BYTES - line + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    fs::remove(older());
    { std::ofstream(current(), std::ios::binary | std::ios::trunc) << std::string(c.before - 1, 'x') << "\n"; }
    record("w", nullptr, {.message = "m", .level = "warning"});
    EXPECT_EQ(fs::exists(older()), c.moved);
    EXPECT_EQ(fs::file_size(current()), c.moved ? line : MAX_BYTES);
  }
}

TEST_F(DiagTest, RecentReadsBothFilesOldestFirstAndFindTakesTheNewest) {
  EXPECT_TRUE(recent().empty());
  EXPECT_TRUE(fs::is_directory(dir_ / "data" / "logs"));
  const auto line = [](int i) { return R"({"id": "A)" + std::to_string(10000 + i) + R"(", "n": )" + std::to_string(i) + "}\n"; };
  std::string old_text, cur_text;
  for (int i = 0; i < 10; ++i) old_text += line(i);
  for (int i = 10; i < 35; ++i) cur_text += line(i);
  dir_.write("data/logs/errors.1.jsonl", old_text);
  dir_.write("data/logs/errors.jsonl", cur_text + "\n{\"id\": \"cut off");
  const auto got = recent();
  ASSERT_EQ(got.size(), 30u);
  EXPECT_EQ(got.front()["n"], 5);
  EXPECT_EQ(got.back()["n"], 34);

  // Two entries that share a number: the later one is found, whatever case and blanks are used.
  dir_.write("data/logs/errors.jsonl", R"({"id": "7F3A2C", "n": 1})" "\n" R"({"id": "7F3A2C", "n": 2})" "\n");
  EXPECT_EQ((*find("  7f3a2c "))["n"], 2);
  EXPECT_FALSE(find(""));
  EXPECT_FALSE(find("000000"));
}

TEST_F(DiagTest, HandWrittenLinesReadWithDefaultsAndKeepTheirOwnMembers) {
  // An older or hand-edited line: members missing, one of the wrong type, one of its own.
  dir_.write("data/logs/errors.jsonl",
             R"({"id": "ABC123", "where": 7, "message": "disk full", "context": {"z": "1", "a": "2"}, "mine": [1]})"
             "\n[1, 2]\n");
  const auto got = recent();
  ASSERT_EQ(got.size(), 1u);  // the list is no entry
  EXPECT_EQ(base::json_text(got[0]),
            R"({"id": "ABC123", "time": "", "level": "", "where": "", "type": "", "message": "disk full", )"
            R"("context": {"z": "1", "a": "2"}, "traceback": "", "mine": [1]})");
  const std::string text = report("abc123");
  EXPECT_NE(text.find("Report ABC123 (, )"), std::string::npos) << text;
  EXPECT_NE(text.find("  : disk full"), std::string::npos) << text;
  EXPECT_NE(text.find("  z: 1\n  a: 2"), std::string::npos) << text;
}

TEST_F(DiagTest, ReportWithoutArgumentsHasHeaderProvidersAndRecentProblems) {
  const testing_registry::StandInRegistry registry(
      {{"llm", false}, {"research", true}, {"voiceover", false}},
      {{"claude", "llm"}, {"exa", "research"}, {"web", "research"}, {"eleven", "voiceover"}});
  write_stack(Json::parse(R"({"active": "Main", "profiles": {"Main": {
      "llm": {"id": "claude", "config": {"model": ""}},
      "research": [{"id": "exa", "enabled": false}, {"enabled": true}, {"id": "web", "config": {"model": 3}}],
      "voiceover": [{"id": "eleven", "enabled": false}],
      "ai_auto": null}}})"));
  const std::string text = report();
  const auto lines = base::split(text, "\n");
  ASSERT_GE(lines.size(), 12u) << text;
  EXPECT_EQ(lines[0], "Kestrio problem report");
  EXPECT_TRUE(lines[1].starts_with("Created: "));
  EXPECT_TRUE(lines[2].starts_with("App: Kestrio 0.2.24, provider catalog "));
  EXPECT_TRUE(lines[3].starts_with("System: "));
  const std::vector<std::string> rest(lines.begin() + 4, lines.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"", "Providers switched on:", "  llm: claude ()", "  research: web",
                                            "  voiceover: (none)", "  ai_auto: (none)", "  voiceover_backup: (none)", "",
                                            "Recent problems:",
                                            "  (none)"}));
}

TEST_F(DiagTest, ReportShowsTheLoggedEntryOrSaysItIsGone) {
  const std::string id = record("job build", error_of(base::RuntimeError("bad key sk-ant-api03-abcdefghijklmnopqrstuv")),
                                {.context = {{"provider", "exa"}}});
  const std::string text = report(base::to_lower(id), std::string(1500, 'q'));
  EXPECT_NE(text.find("What the app showed:\n  " + std::string(1000, 'q') + "\n\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Report " + id + " ("), std::string::npos);
  EXPECT_NE(text.find(", job build)\n  RuntimeError: bad key sk-ant-ap\u2026\n  provider: exa\n\nTechnical details:\nTraceback"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("abcdefghijklmnop"), std::string::npos);
  EXPECT_NE(text.find("Recent problems:\n  "), std::string::npos);
  EXPECT_NE(text.find(" " + id + " job build: RuntimeError bad key sk-ant-ap\u2026"), std::string::npos) << text;

  const std::string gone = report("abc123");
  EXPECT_NE(gone.find("Report ABC123 isn't in the log any more (it keeps the most recent problems).\n\n"),
            std::string::npos);
  EXPECT_EQ(gone.find("What the app showed:"), std::string::npos);

  // An entry without a traceback has no technical details; its block still ends with a blank line.
  const std::string plain = record("memory guard", nullptr, {.message = "Low memory.", .level = "warning"});
  EXPECT_NE(report(plain).find("memory guard)\n  : Low memory.\n\nProviders switched on:"), std::string::npos);
}

TEST_F(DiagTest, ReportNamesAnUnreadableProviderSetup) {
  const testing_registry::StandInRegistry registry({{"llm", false}}, {{"claude", "llm"}});
  dir_.write("data/stacks.json", "{not json");
  EXPECT_NE(report().find("Providers switched on:\n(couldn't read the provider setup: ValueError)\n"), std::string::npos);
  write_stack(Json::parse(R"({"active": "Gone", "profiles": {}})"));
  EXPECT_NE(report().find("(couldn't read the provider setup: out_of_range)"), std::string::npos);
}

class SendTest : public DiagTest {
 protected:
  testing::FakeHttp fake_;
  ScopedEnv url_{"KESTRIO_SUPPORT_URL", fake_.url() + "/api/report"};
};

TEST_F(SendTest, AnswersWithTheReferenceForEachOutcome) {
  struct Case {
    const char* name;
    int status;  // 0: the endpoint can't be reached
    bool ok;
    std::string message_start;
  };
  const Case cases[] = {
      {"accepted", 201, true, "Sent. Your reference is "},
      {"refused", 500, false, "Support didn't accept the report. Use Copy details and email support@kestrio.app."},
      {"unreachable", 0, false, "Couldn't reach Kestrio support. Check your internet connection, or use Copy details"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHttp fake;
    fake.on("POST", "/api/report", testing::FakeAnswer::json(c.status, "{}"));
    ScopedEnv url{"KESTRIO_SUPPORT_URL", c.status ? fake.url() + "/api/report" : "http://127.0.0.1:1/api/report"};
    const Json answer = send("", "", "it broke", "");
    EXPECT_EQ(answer["ok"], c.ok);
    const std::string ref = answer["ref"].get<std::string>();
    EXPECT_TRUE(base::Regex("[0-9A-F]{6}").full_match(ref));
    EXPECT_TRUE(answer["message"].get<std::string>().starts_with(c.message_start)) << answer["message"];
    if (c.ok) {
      EXPECT_EQ(answer["message"], "Sent. Your reference is " + ref + ".");
    }
  }
  // Only the unreachable endpoint left a warning in the log.
  const auto entries = recent();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["where"], "send report");
  EXPECT_EQ(entries[0]["level"], "warning");
}

TEST_F(SendTest, BundleCarriesScrubbedReportJobsAndReplyAddress) {
  fake_.on("POST", "/api/report", testing::FakeAnswer::json(200, "{}"));
  ScopedEnv user{"USER", "jdoe"};
  const std::string id = record("GET /x", error_of(base::RuntimeError("mail jdoe@example.com failed for jdoe")),
                                {.context = {{"to", "jdoe@example.com"}, {"folder", "/srv/jdoe/clips"}}});
  std::vector<Json> jobs;
  for (int i = 0; i < 7; ++i) {
    Json job = {{"kind", "build"}, {"status", "failed"}, {"log", Json::array()}};
    for (int l = 0; l < 100; ++l) job["log"].push_back("line " + std::to_string(l));
    if (i == 6) job["error"] = "token: abcdefgh";
    jobs.push_back(job);
  }
  const Json answer = send(base::to_lower(id) + "x", "What the window said", std::string(5000, 'n'),
                           "  me@example.org ", jobs);
  EXPECT_EQ(answer["ref"], id);
  const auto requests = fake_.requests("POST", "/api/report");
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(req.headers.value("User-Agent"), "Kestrio/0.1");
  for (char ch : req.body) ASSERT_LT(static_cast<unsigned char>(ch), 0x80);  // \u escapes only
  const Json b = Json::parse(req.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : b.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "report_id", "note", "report", "machine", "setup", "errors", "jobs",
                                            "reply_to"}));
  EXPECT_EQ(b["app"], "Kestrio 0.2.24");
  EXPECT_EQ(b["report_id"], id);
  EXPECT_EQ(b["note"], std::string(4000, 'n'));
  EXPECT_EQ(b["reply_to"], "me@example.org");
  EXPECT_TRUE(b["report"].get<std::string>().starts_with("Kestrio problem report\n"));
  EXPECT_EQ(b["report"].get<std::string>().find("jdoe"), std::string::npos);
  EXPECT_EQ(b["errors"].dump().find("jdoe"), std::string::npos);
  EXPECT_NE(b["errors"].dump().find("<email> failed for <user>"), std::string::npos);
  EXPECT_EQ(b["errors"].back()["context"], (Json{{"to", "<email>"}, {"folder", "/srv/<user>/clips"}}));
  ASSERT_EQ(b["jobs"].size(), 5u);
  EXPECT_EQ(b["jobs"][4]["error"], "token: \u2026");
  EXPECT_EQ(b["jobs"][0]["error"], "");
  ASSERT_EQ(b["jobs"][0]["log"].size(), 40u);
  EXPECT_EQ(b["jobs"][0]["log"][0], "line 60");
  EXPECT_TRUE(b["machine"].contains("memory_gb"));

  // Reply addresses that don't look like one are left out.
  for (const char* bad : {"me@example.c0m", "a@b@example.org", "not an address"}) {
    send("", "", "", bad);
    EXPECT_FALSE(Json::parse(fake_.requests("POST", "/api/report").back().body).contains("reply_to")) << bad;
  }
}

TEST_F(SendTest, OversizedBundleDropsOldestLogEntriesFirst) {
  for (int i = 0; i < 200; ++i) {
    record("w" + std::to_string(i), nullptr, {.message = std::string(900, 'x'), .level = "warning"});
  }
  // Make the entries heavy: each carries a long traceback.
  std::string lines;
  for (const Json& e : recent(200)) {
    Json heavy = e;
    heavy["traceback"] = std::string(7900, 't');
    lines += base::json_text(heavy) + "\n";
  }
  dir_.write("data/logs/errors.jsonl", lines);
  const Json b = bundle();
  EXPECT_LE(base::json_text(b).size(), MAX_SEND);
  ASSERT_FALSE(b["errors"].empty());
  EXPECT_LT(b["errors"].size(), 200u);
  EXPECT_EQ(b["errors"].back()["where"], "w199");
  EXPECT_EQ(b["report_id"], "");
  EXPECT_EQ(b["jobs"], Json::array());
}

}  // namespace
}  // namespace kestrio::core::diag
