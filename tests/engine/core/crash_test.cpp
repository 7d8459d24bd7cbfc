#include "core/crash.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <future>

#include "base/errors.hpp"
#include "base/hashing.hpp"
#include "base/json_text.hpp"
#include "base/threads.hpp"
#include "base/timefmt.hpp"
#include "core/diag.hpp"
#include "stand_in_registry.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::core::crash {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

const std::string E = "\u2026";

class CrashTest : public ::testing::Test {
 protected:
  TempDir dir_{"kestrio-crash"};
  ScopedEnv data_{"PRAMBLE_DATA", (dir_ / "data").string()};
  ScopedEnv projects_{"PRAMBLE_PROJECTS", (dir_ / "projects").string()};
  ScopedEnv home_{"HOME", "/Users/jdoe"};
  ScopedEnv user_{"USER", "jdoe"};
  ScopedEnv username_{"USERNAME", std::nullopt};
  ScopedEnv logname_{"LOGNAME", std::nullopt};
  ScopedEnv profile_{"USERPROFILE", std::nullopt};
  ScopedEnv version_{"KESTRIO_APP_VERSION", std::nullopt};
  // Nothing a test starts in the background may reach the maker's endpoint.
  ScopedEnv url_{"KESTRIO_CRASH_URL", "http://127.0.0.1:9/api/crash"};
  ScopedEnv notes_{"KESTRIO_SHELL_CRASHES", std::nullopt};

  void TearDown() override { detail::wait_idle(); }
  void mode(const std::string& m) const { dir_.write("data/crash/settings.json", R"({"mode": ")" + m + R"(", "asked": true})"); }
  Json item(const std::string& id) const {
    for (const Json& i : detail::outbox()) {
      if (i["id"] == id) return i;
    }
    return nullptr;
  }
  // One outbox entry as capture makes it, with the given fields changed.
  static Json entry(const std::string& id, const std::string& status, Json changes = Json::object()) {
    Json e = {{"id", id}, {"signature", id.substr(0, 16)}, {"day", "2026-12-17"}, {"first", 1000.5}, {"last", 2000.5},
              {"count", 1}, {"sent_count", 0}, {"status", status}, {"tries", 0}, {"next_try", 0},
              {"report", {{"source", "job"}, {"error_type", "KeyError"}, {"job", "build"}}}};
    for (auto& [k, v] : changes.items()) e[k] = v;
    return e;
  }
  void outbox(const Json& items) const { detail::write("outbox.json", items); }
};

double local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

// ---- scrubbing ----

TEST_F(CrashTest, ScrubHidesKeysTokensPersonalTextAndPaths) {
  const std::string clip = "~/Videos/My Project/clip 1.mp4";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"nothing to hide", "nothing to hide"},
      {"key sk-ant-abcdefgh", "key sk-ant-" + E},
      {"AIzaSyA12345678901234567", "AIza" + E},
      {"AQ.Ab8RN6Kabcdefghijk", "AQ." + E},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.sig_abcdef end", "jwt <token> end"},
      {"ghp_abcdefghijklmnop github_pat_11ABCDEFG_abcdefgh xoxb_abcdefghijklm",
       "ghp_" + E + " github_" + E + " xoxb_" + E},
      {"Bearer abc123x", "Bearer " + E},
      {"see https://example.com/a?b=1 now", "see https://example.com/a?" + E + " now"},
      {"HTTP://X.TEST/#frag", "HTTP://X.TEST/?" + E},
      {"https://example.com/page", "https://example.com/page"},
      {"session=abc123 my-auth: xyz cookies=a1", "session=" + E + " my-auth: " + E + " cookies=" + E},
      {"api_key=abc", "api_key=" + E},
      {"mail jane.doe+x@mail.example.co.uk now", "mail <email> now"},
      {"mail jdoe@example.com", "mail <email>"},
      {"\"" + clip + "\"", "\"~/<path " + detail::h(clip) + ">.mp4\""},
      {"/Users/jdoe/My Project/clip.mp4", "~/<path " + detail::h("~/My") + "> Project/clip.mp4"},
      {"GET /health", "GET /health"},
      {"/a/b and /file.txt", "/<path " + detail::h("/a/b") + "> and /<path " + detail::h("/file.txt") + ">.txt"},
      {"'/x'", "'/<path " + detail::h("/x") + ">'"},
      {"~ / ~/", "~ / ~/"},
      {"/usr/lib/libfoo.so.1 /opt/homebrew/bin/ffmpeg", "/usr/lib/libfoo.so.1 /opt/homebrew/bin/ffmpeg"},
      {"at C:\\Temp\\a.txt", "at C:\\<path " + detail::h("C:\\Temp\\a.txt") + ">.txt"},
      {"jdoe_x ajdoe jdoe2 jdoe", "<user>_x ajdoe jdoe2 <user>"},
      {"id 0123456789abcdef0123456789abcdef", "id <hex>"},
      {"id 0123456789abcdef0123456789abcde", "id 0123456789abcdef0123456789abcde"},
      {"abcdefghijklmnopqrstuvwxyz012345", "<secret>"},
      {"abcdefghijklmnopqrstuvwxyzabcdef", "abcdefghijklmnopqrstuvwxyzabcdef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scrub(c.in), c.out) << c.in;
  }
}

TEST_F(CrashTest, HomeVariantsAndUserNamesComeLongestFirst) {
  ScopedEnv profile{"USERPROFILE", "C:\\Users\\jdoe"};
  ScopedEnv logname{"LOGNAME", "jd"};
  EXPECT_EQ(diag::detail::home_variants(),
            (std::vector<std::string>{"/private/Users/jdoe", "C:\\Users\\jdoe", "C:/Users/jdoe", "/Users/jdoe"}));
  EXPECT_EQ(diag::detail::user_names(), (std::vector<std::string>{"jdoe"}));
}

TEST_F(CrashTest, GivenNamesAreHashedLongestFirstInAnyCase) {
  EXPECT_EQ(scrub("/Users/jdoe/My Project/clip.mp4", {"My Project"}),
            "~/<path " + detail::h("~/name_" + detail::h("My Project") + "/clip.mp4") + ">.mp4");
  EXPECT_EQ(scrub("OPENED THE BIG FILM and big", {"big", "The Big Film", "ab", "  "}),
            "OPENED name_" + detail::h("The Big Film") + " and name_" + detail::h("big"));
  EXPECT_EQ(scrub("xbigx", {" big "}), "xname_" + detail::h("big") + "x");
  // One pass over the text: a shorter name never matches inside what a longer one was replaced
  // by ("name_..."), nor a name's characters as a pattern.
  EXPECT_EQ(scrub("Holiday film done", {"name", "Holiday film"}), "name_" + detail::h("Holiday film") + " done");
  EXPECT_EQ(scrub("a.b+c a-b+c", {"a.b+c"}), "name_" + detail::h("a.b+c") + " a-b+c");
  // The pattern of one list of names is made once and reused.
  const std::vector<std::string> names = {"The Big Film", "big"};
  EXPECT_EQ(detail::names_pattern(names), detail::names_pattern(names));
  EXPECT_EQ(detail::names_pattern({}), nullptr);
}

TEST_F(CrashTest, HidePathKeepsRootAndShortExtension) {
  struct Case {
    std::string path, root, ext;  // root empty: unchanged
  };
  const Case cases[] = {
      {"~/Videos/My Project/clip 1.mp4", "~/", ".mp4"},
      {"C:\\Users\\x\\file.txt", "C:\\", ".txt"},
      {"/Volumes/Disk/a.mov", "/Volumes/", ".mov"},
      {"\\\\server\\share\\a.wav", "/", ".wav"},
      {"/a/b/archive.tar.gz", "/", ".gz"},
      {"/a/b/.bashrc", "/", ""},
      {"/a/b/file.abcdef", "/", ""},
      {"/a/b/dir.d/", "/", ".d"},
      {"/home/x/project/main.cpp", "/", ".cpp"},
      {"/src/engine/server/dispatch.cpp", "", ""},
      {"/usr/include/c++/12/vector", "", ""},
      {"/usr/~x/y", "/", ""},
      {"~", "", ""},
      {"/", "", ""},
      {"~/", "", ""},
      {"x", "", ""},
  };
  for (const auto& c : cases) {
    const std::string want = c.root.empty() ? c.path : c.root + "<path " + detail::h(c.path) + ">" + c.ext;
    EXPECT_EQ(detail::hide_path(c.path), want) << c.path;
  }
}

TEST_F(CrashTest, ScrubObjDropsSecretKeysAndKeepsShape) {
  const Json in = Json::parse(R"({"api_key": 1, "Config": 2, "configuration": 3, "keyboard": 4, "user_email": "x",
      "count": 5, "signature": "s", "list": ["/a/b", 3, null, true]})");
  Json with_long = in;
  with_long[std::string(70, 'k')] = "v";
  const Json out = scrub_obj(with_long, {});
  EXPECT_EQ(base::json_text(out), R"({"count": 5, "signature": "s", "list": ["/<path )" + detail::h("/a/b") +
                                      R"(>", 3, null, true], ")" + std::string(60, 'k') + R"(": "v"})");
}

// ---- the record ----

TEST_F(CrashTest, BuildFiltersCutsAndOrdersTheRecord) {
  ScopedEnv version{"KESTRIO_APP_VERSION", "0.2.24 (beta/2)"};
  std::vector<std::string> log;
  for (int i = 0; i < 250; ++i) log.push_back("line " + std::to_string(i));
  Fields f;
  f.error_type = "Key Error!";
  f.message = std::string(3000, 'm');
  f.stack = std::string(20000, 's');
  f.where = std::string(300, 'w');
  f.job = "build/2 x";
  f.step = "Matching";
  f.log = log;
  f.report_id = "a1b2c3d4";
  const Json r = build("Job", f);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "app", "app_version", "engine_version", "os", "os_version",
                                            "arch", "ram_gb", "source", "where", "job", "step", "error_type",
                                            "message", "stack", "log", "providers", "report_id", "signature"}));
  EXPECT_EQ(r["schema"], 1);
  EXPECT_EQ(r["app"], "Kestrio");
  EXPECT_EQ(r["app_version"], "0.2.24beta2");
  EXPECT_EQ(r["engine_version"], "0.2.24");
  EXPECT_EQ(r["os"], "Linux");
  EXPECT_TRUE(r["ram_gb"].is_number());
  EXPECT_EQ(r["source"], "engine");
  EXPECT_EQ(r["where"], std::string(200, 'w'));
  EXPECT_EQ(r["job"], "build2x");
  EXPECT_EQ(r["error_type"], "KeyError");
  EXPECT_EQ(r["message"], std::string(1000, 'm'));
  EXPECT_EQ(r["stack"], std::string(8000, 's'));
  ASSERT_EQ(r["log"].size(), 100u);
  EXPECT_EQ(r["log"][0], "line 150");
  EXPECT_EQ(r["report_id"], "A1B2C3");
  EXPECT_EQ(r["signature"].get<std::string>().size(), 16u);

  struct SourceCase {
    const char* given;
    const char* recorded;
  };
  for (const auto& c : {SourceCase{"job", "job"}, SourceCase{"ui", "ui"}, SourceCase{"", "engine"},
                        SourceCase{"window", "engine"}}) {
    EXPECT_EQ(build(c.given, {})["source"], c.recorded) << c.given;
  }
  ScopedEnv empty_version{"KESTRIO_APP_VERSION", ""};
  const Json plain = build("job", {.report_id = "zz", .extra = {{"exit", "1"}}});
  EXPECT_EQ(plain["app_version"], "0.2.24");
  EXPECT_EQ(plain["report_id"], "");
  EXPECT_EQ(base::json_text(plain["extra"]), R"({"exit": "1"})");
}

TEST_F(CrashTest, ProvidersListsSwitchedOnIdsBySlot) {
  std::vector<std::pair<std::string, std::string>> known = {{"my provider/2", "llm"}, {"off", "research"}, {"m", "music"}};
  for (int i = 0; i < 15; ++i) known.emplace_back("r" + std::to_string(i), "research");
  const testing_registry::StandInRegistry registry({{"llm", false}, {"research", true}, {"music", true}}, known);
  Json research = Json::array();
  for (int i = 0; i < 15; ++i) research.push_back({{"id", "r" + std::to_string(i)}});
  research.push_back({{"id", "off"}, {"enabled", false}});
  research.push_back({{"enabled", true}});
  Json doc = {{"active", "Main"},
              {"profiles",
               {{"Main",
                 {{"llm", {{"id", "my provider/2"}, {"config", {{"api_key", "sk-secret"}}}}},
                  {"research", research},
                  {"music", Json::array({{{"id", "m"}, {"enabled", false}}})},
                  {"voiceover_backup", nullptr}}}}}};
  dir_.write("data/stacks.json", base::json_text(doc));
  const Json p = providers();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p["llm"], Json::array({"myprovider2"}));
  EXPECT_EQ(p["research"].size(), 12u);
  EXPECT_EQ(build("job", {})["providers"], p);
  dir_.write("data/stacks.json", "[]");
  EXPECT_EQ(providers(), Json::object());
}

TEST_F(CrashTest, ProjectFolderNamesAreHiddenInReports) {
  fs::create_directories(dir_ / "projects" / "Secret Film");
  const Json r = build("job", {.message = "Could not render secret film today"});
  EXPECT_EQ(r["message"], "Could not render name_" + detail::h("Secret Film") + " today");
}

TEST_F(CrashTest, SignatureIgnoresLineNumbersDigitsAndScrubbedValues) {
  const std::string one = "Traceback (most recent call last):\n  File \"/x/y/F\", line 12, in run\nKeyError: 'x'";
  const std::string two = "Traceback (most recent call last):\n  File \"/other/F\", line 99, in run\nKeyError: 'y'";
  EXPECT_EQ(signature("job", "KeyError", "job build", one), base::sha256_hex("job|KeyError|job build|F:run").substr(0, 16));
  EXPECT_EQ(signature("job", "KeyError", "job build", one), signature("job", "KeyError", "job build", two));
  EXPECT_EQ(signature("thread", "E", "thread 3", ""), signature("thread", "E", "thread 12", ""));
  EXPECT_EQ(signature("engine", "E", "w", "", "Can't open ~/<path 3f2a1b>.mp4 after 3 tries"),
            base::sha256_hex("engine|E|w|Can't open ~/N.mpN after N tries").substr(0, 16));

  std::string deep = "Traceback (most recent call last):\n";
  for (int i = 0; i < 8; ++i) deep += "  File \"a.cpp\", line 1, in f" + std::to_string(i) + "\n";
  EXPECT_EQ(detail::frames(deep), (std::vector<std::string>{"a.cpp:f2", "a.cpp:f3", "a.cpp:f4", "a.cpp:f5",
                                                            "a.cpp:f6", "a.cpp:f7"}));
  EXPECT_EQ(detail::frames("TypeError: x\n    at render (bundle.min:10:5)"), std::vector<std::string>{"bundle.min:render"});
}

// ---- settings ----

TEST_F(CrashTest, SettingsReadLenientlyAndSetModeWritesExactly) {
  std::optional<ScopedEnv> unset{std::in_place, "KESTRIO_CRASH_URL", std::nullopt};
  struct Case {
    const char* file;  // nullptr: no file
    const char* mode;
    bool asked;
  };
  const Case cases[] = {
      {nullptr, "unset", false},
      {R"({"mode": "maybe", "asked": "yes"})", "unset", true},
      {R"({"mode": "off"})", "off", false},
      {"not json", "unset", false},
      {"[1, 2]", "unset", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "none");
    fs::remove(dir_ / "data" / "crash" / "settings.json");
    if (c.file) dir_.write("data/crash/settings.json", c.file);
    const Json s = settings();
    EXPECT_EQ(s["mode"], c.mode);
    EXPECT_EQ(s["asked"], c.asked);
    EXPECT_EQ(s["url"], "");
    EXPECT_TRUE(fs::is_directory(dir_ / "data" / "crash"));
  }
  {
    ScopedEnv empty{"KESTRIO_CRASH_URL", ""};
    EXPECT_EQ(settings()["url"], "");
    ScopedEnv other{"KESTRIO_CRASH_URL", "http://127.0.0.1:9/api/crash"};
    EXPECT_EQ(settings()["url"], "http://127.0.0.1:9/api/crash");
  }

  unset.reset();
  fs::remove(dir_ / "data" / "crash" / "settings.json");
  for (const char* bad : {"On", "", "unset"}) {
    try {
      set_mode(bad);
      ADD_FAILURE() << bad;
    } catch (const base::ValueError& e) {
      EXPECT_EQ(e.sentence(), "Crash reports are either on or off.");
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "data" / "crash" / "settings.json"));

  outbox(Json::array({entry("A", "pending"), entry("B", "sent"), entry("C", "update"), entry("D", "refused")}));
  const Json v = set_mode("off");
  EXPECT_EQ(v["mode"], "off");
  EXPECT_EQ(testing::read_file(dir_ / "data" / "crash" / "settings.json"), R"({"mode": "off", "asked": true})");
  ASSERT_EQ(detail::outbox().size(), 2u);
  EXPECT_EQ(detail::outbox()[0]["id"], "B");
  EXPECT_EQ(detail::outbox()[1]["id"], "D");
  EXPECT_FALSE(fs::exists(dir_ / "data" / "crash" / "settings.tmp"));
}

// ---- capture ----

TEST_F(CrashTest, CaptureCountsTheSameCrashOncePerLocalDay) {
  const double t = local_time(2026, 12, 17, 12, 0, 0);
  const auto crash = [&](double now) {
    return capture("job", std::make_exception_ptr(base::RuntimeError("disk 7 failed")), {.where = "job build"}, now);
  };
  const auto sig = crash(t);
  ASSERT_TRUE(sig);
  crash(t + 10);
  crash(t + 20);
  ASSERT_EQ(detail::outbox().size(), 1u);
  const Json first = detail::outbox()[0];
  EXPECT_EQ(first["id"], *sig + "20261217");
  EXPECT_EQ(first["count"], 3);
  EXPECT_EQ(first["first"], t);
  EXPECT_EQ(first["last"], t + 20);
  EXPECT_EQ(first["status"], "pending");
  EXPECT_EQ(first["report"]["error_type"], "RuntimeError");
  EXPECT_EQ(first["report"]["message"], "disk 7 failed");

  // After midnight the same crash is a new entry.
  crash(local_time(2026, 12, 18, 0, 0, 1));
  ASSERT_EQ(detail::outbox().size(), 2u);
  EXPECT_EQ(detail::outbox()[1]["id"], *sig + "20261218");

  // A delivered entry seen again becomes a follow-up, not before 00:00:05 the next day.
  Json items = detail::outbox();
  items[1]["status"] = "sent";
  outbox(items);
  crash(local_time(2026, 12, 18, 9, 0, 0));
  EXPECT_EQ(detail::outbox()[1]["status"], "update");
  EXPECT_EQ(detail::outbox()[1]["next_try"], local_time(2026, 12, 19, 0, 0, 5));

  // A report the endpoint refused is only counted when seen again; it is never offered again.
  items = detail::outbox();
  items[1]["status"] = "refused";
  items[1]["next_try"] = 0;
  outbox(items);
  crash(local_time(2026, 12, 18, 10, 0, 0));
  EXPECT_EQ(detail::outbox()[1]["status"], "refused");
  EXPECT_EQ(detail::outbox()[1]["count"], 3);
  EXPECT_EQ(detail::outbox()[1]["next_try"], 0);

  // A given stack and message win over the error's own.
  capture("job", std::make_exception_ptr(base::RuntimeError("own")), {.message = "given", .stack = "given stack"}, t);
  EXPECT_EQ(detail::outbox().back()["report"]["message"], "given");
  EXPECT_EQ(detail::outbox().back()["report"]["stack"], "given stack");
}

TEST_F(CrashTest, HandEditedOutboxEntriesKeepTheirOwnMembersThroughRewrites) {
  const double t = local_time(2026, 12, 17, 12, 0, 0);
  const std::string a(24, 'a');
  const std::string b(24, 'b');
  outbox(Json::array({entry(a, "sent", {{"count", "3"}, {"last", t}, {"note", "mine"}}), 5,
                      entry(b, "pending", {{"last", t}, {"forced", "yes"}})}));
  const Json read = detail::outbox();
  ASSERT_EQ(read.size(), 2u);  // the number is no entry
  EXPECT_EQ(read[0]["count"], 0);  // a count that is no number reads as none
  EXPECT_EQ(read[0]["note"], "mine");
  EXPECT_FALSE(read[1].contains("forced"));  // "yes" is no answer of the customer's

  // A capture rewrites the file: the entry's own member stays, after the known ones.
  ASSERT_TRUE(capture("job", std::make_exception_ptr(base::RuntimeError("x")), {}, t));
  const Json stored = base::json_parse(testing::read_file(dir_ / "data" / "crash" / "outbox.json"));
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].items().begin().key(), "id");
  EXPECT_EQ(std::prev(stored[0].end()).key(), "note");
  EXPECT_EQ(stored[0]["note"], "mine");

  // Turning reports off keeps the settled entry whole.
  set_mode("off");
  ASSERT_EQ(detail::outbox().size(), 1u);
  EXPECT_EQ(detail::outbox()[0]["note"], "mine");
}

TEST_F(CrashTest, CaptureRespectsModeDailyLimitSizeAndAge) {
  const double t = local_time(2026, 12, 17, 12, 0, 0);
  mode("off");
  EXPECT_FALSE(capture("job", nullptr, {.message = "x"}, t));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "crash" / "outbox.json"));
  mode("unset");

  // 25 entries of today, whatever their status: a 26th crash is not kept, but its signature is returned.
  Json items = Json::array();
  for (int i = 0; i < 25; ++i) items.push_back(entry("today" + std::to_string(i), i % 2 ? "sent" : "pending", {{"signature", "s" + std::to_string(i)}, {"last", t}}));
  outbox(items);
  EXPECT_TRUE(capture("job", nullptr, {.message = "new"}, t));
  EXPECT_EQ(detail::outbox().size(), 25u);

  // An entry last seen 7 days ago leaves, one a second younger stays, and one from the future stays.
  outbox(Json::array({entry("old", "sent", {{"day", "2026-12-10"}, {"last", t - 604800}}),
                      entry("young", "sent", {{"day", "2026-12-10"}, {"last", t - 604799}}),
                      entry("future", "sent", {{"day", "2026-12-10"}, {"last", t + 1e6}})}));
  capture("job", nullptr, {.message = "fresh"}, t);
  Json after = detail::outbox();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0]["id"], "young");
  EXPECT_EQ(after[1]["id"], "future");
  EXPECT_EQ(after[2]["report"]["message"], "fresh");

  // With 50 entries, a new crash pushes out the one created first.
  items = Json::array();
  for (int i = 0; i < 50; ++i) items.push_back(entry("e" + std::to_string(i), "sent", {{"day", "2026-12-16"}, {"last", t - 10}}));
  outbox(items);
  capture("job", nullptr, {.message = "newest"}, t);
  after = detail::outbox();
  ASSERT_EQ(after.size(), 50u);
  EXPECT_EQ(after[0]["id"], "e1");
  EXPECT_EQ(after[49]["report"]["message"], "newest");

  // An outbox that holds an object reads as empty and is replaced.
  dir_.write("data/crash/outbox.json", "{}");
  capture("job", nullptr, {.message = "x"}, t);
  EXPECT_EQ(detail::outbox().size(), 1u);
}

TEST_F(CrashTest, NextDayRollsOverMonthEnds) {
  EXPECT_EQ(detail::next_day(local_time(2026, 1, 31, 23, 59, 0)), local_time(2026, 2, 1, 0, 0, 5));
  EXPECT_EQ(detail::next_day(local_time(2026, 12, 31, 8, 0, 0)), local_time(2027, 1, 1, 0, 0, 5));
  EXPECT_EQ(detail::today(local_time(2026, 3, 4, 5, 6, 7)), "2026-03-04");
}

// ---- sending ----

struct ScriptedPost {
  std::vector<std::string> results;  // "ok", "fail", "refuse"; the last repeats
  std::vector<Json> payloads = {};
  Poster poster() {
    return [this](const Json& p) {
      payloads.push_back(p);
      const std::string r = results[std::min(payloads.size(), results.size()) - 1];
      if (r == "refuse") throw base::ValueError("refused 400");
      return r == "ok";
    };
  }
};

TEST_F(CrashTest, FlushSendsOnlyWhatTheCustomerAllowed) {
  const double t = local_time(2026, 12, 17, 12, 0, 0);
  outbox(Json::array({entry("A", "pending"), entry("B", "pending", {{"forced", true}}), entry("C", "sent")}));
  ScriptedPost post{{"ok"}};
  mode("unset");
  Json r = flush(t, {.post = post.poster()});
  EXPECT_EQ(post.payloads.size(), 1u);  // only the forced one
  EXPECT_EQ(base::json_text(r), R"({"sent": 1, "waiting": 1})");
  EXPECT_EQ(item("B")["status"], "sent");
  EXPECT_EQ(item("B")["sent_count"], 1);

  mode("off");
  r = flush(t, {.only = "A", .post = post.poster()});
  EXPECT_EQ(base::json_text(r), R"({"sent": 1, "waiting": 0})");
  EXPECT_EQ(item("A")["status"], "sent");
  ASSERT_EQ(post.payloads.size(), 2u);
  const Json& p = post.payloads[1];
  EXPECT_EQ(p["count"], 1);
  EXPECT_EQ(p["first_seen"], 1000);
  EXPECT_EQ(p["last_seen"], 2000);
  EXPECT_EQ(p["job"], "build");
  EXPECT_EQ(detail::sends(t), (std::vector<double>{t, t}));
}

TEST_F(CrashTest, FlushBacksOffAndTellsRefusalsFromFailures) {
  const double t = local_time(2026, 12, 17, 12, 0, 0);
  mode("on");
  struct Case {
    std::string result;
    std::string status_a;
    int tries_a;
    double next_try_a;
    std::size_t posts;  // how many entries were tried in the pass
    std::size_t sent;
  };
  const Case cases[] = {
      {"fail", "pending", 1, t + 300, 1, 0},
      {"refuse", "refused", 0, 0, 2, 0},
      {"ok", "sent", 0, 0, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    outbox(Json::array({entry("A", "pending"), entry("B", "pending")}));
    detail::write("sends.json", Json::array());
    ScriptedPost post{{c.result}};
    const Json r = flush(t, {.post = post.poster()});
    EXPECT_EQ(post.payloads.size(), c.posts);
    EXPECT_EQ(r["sent"], c.sent);
    EXPECT_EQ(item("A")["status"], c.status_a);
    EXPECT_EQ(item("A")["tries"], c.tries_a);
    EXPECT_EQ(item("A")["next_try"], c.next_try_a);
    EXPECT_EQ(detail::sends(t).size(), c.sent);
  }
  // The back-off doubles per failed try and stops at six hours.
  outbox(Json::array({entry("A", "pending", {{"tries", 2}}), entry("X", "pending", {{"tries", 9}})}));
  ScriptedPost failing{{"fail"}};
  flush(t, {.post = failing.poster()});
  EXPECT_EQ(item("A")["next_try"], t + 1200);
  flush(t, {.only = "X", .post = failing.poster()});
  EXPECT_EQ(item("X")["next_try"], t + 21600);
  // Not tried again before its time.
  const auto before = failing.payloads.size();
  flush(t + 100, {.post = failing.poster()});
  EXPECT_EQ(failing.payloads.size(), before);
}

TEST_F(CrashTest, FlushStopsAtTenDeliveriesInAnyDay) {
  const double t = local_time(2026, 12, 17, 12, 0, 0);
  mode("on");
  Json times = Json::array();
  for (int i = 0; i < 10; ++i) times.push_back(t - 86000 + i);
  times.push_back("junk");
  detail::write("sends.json", times);
  outbox(Json::array({entry("A", "pending")}));
  ScriptedPost post{{"ok"}};
  EXPECT_EQ(flush(t, {.post = post.poster()})["sent"], 0);
  EXPECT_TRUE(post.payloads.empty());
  // 86400 s after the oldest delivery there is room again, and old times are dropped when written.
  EXPECT_EQ(flush(t + 400, {.post = post.poster()})["sent"], 1);
  EXPECT_EQ(detail::sends(t + 400).size(), 10u);
}

TEST_F(CrashTest, SightingsDuringASendBecomeAFollowUp) {
  const double t = local_time(2026, 12, 17, 12, 0, 0);
  mode("on");
  outbox(Json::array({entry("A", "pending", {{"count", 2}})}));
  Poster post = [&](const Json& p) {
    EXPECT_EQ(p["count"], 2);
    Json items = detail::outbox();
    items[0]["count"] = 5;
    outbox(items);
    return true;
  };
  flush(t, {.post = post});
  const Json a = item("A");
  EXPECT_EQ(a["status"], "update");
  EXPECT_EQ(a["sent_count"], 2);
  EXPECT_EQ(a["next_try"], detail::next_day(t));
  EXPECT_EQ(detail::payload(a)["count"], 3);

  // An entry that vanished during its send is not written back, but the delivery still counts.
  outbox(Json::array({entry("B", "pending")}));
  Poster vanish = [&](const Json&) {
    outbox(Json::array());
    return true;
  };
  EXPECT_EQ(flush(t, {.post = vanish})["sent"], 1);
  EXPECT_TRUE(detail::outbox().empty());
}

TEST_F(CrashTest, BackgroundFlushGivesUpWhileAnotherRuns) {
  const double t = local_time(2026, 12, 17, 12, 0, 0);
  mode("on");
  outbox(Json::array({entry("A", "pending"), entry("B", "pending")}));
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  Poster slow = [&](const Json&) {
    entered.set_value();
    released.wait();
    return true;
  };
  Json first;
  auto runner = base::start_thread("test-flush", [&] { first = flush(t, {.only = "A", .post = slow}); });
  entered.get_future().wait();
  EXPECT_EQ(base::json_text(flush(t, {.wait = false})), R"({"sent": 0, "waiting": 2})");
  release.set_value();
  runner.join();
  EXPECT_EQ(first["sent"], 1);
}

TEST_F(CrashTest, PostsToTheEndpointWithItsOwnUserAgent) {
  mode("on");
  struct Case {
    int status;
    const char* status_after;
    std::size_t sends;
  };
  const Case cases[] = {{200, "sent", 1}, {400, "refused", 0}, {404, "refused", 0}, {413, "refused", 0},
                        {429, "pending", 0}, {503, "pending", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    testing::FakeHttp fake;
    fake.on("POST", "/api/crash", testing::FakeAnswer::json(c.status, "{}"));
    ScopedEnv url{"KESTRIO_CRASH_URL", fake.url() + "/api/crash"};
    outbox(Json::array({entry("A", "pending", {{"report", {{"message", "caf\u00e9"}}}})}));
    detail::write("sends.json", Json::array());
    flush();
    EXPECT_EQ(item("A")["status"], c.status_after);
    EXPECT_EQ(detail::sends(base::unix_now()).size(), c.sends);
    const auto reqs = fake.requests("POST", "/api/crash");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].headers.value("User-Agent"), "Kestrio/crash");
    EXPECT_EQ(reqs[0].headers.value("Content-Type"), "application/json");
    EXPECT_NE(reqs[0].body.find(R"("message": "caf\u00e9")"), std::string::npos) << reqs[0].body;
  }
  // An address that is no web address is treated as a refusal: given up, not retried.
  ScopedEnv bad{"KESTRIO_CRASH_URL", "ftp://127.0.0.1/x"};
  outbox(Json::array({entry("A", "pending")}));
  EXPECT_EQ(base::json_text(flush()), R"({"sent": 0, "waiting": 0})");
  EXPECT_EQ(item("A")["status"], "refused");
}

// ---- the question ----

TEST_F(CrashTest, ViewAsksAboutTheNewestWaitingReportWhileUnset) {
  const double now = base::unix_now();
  detail::write("sends.json", Json::array({now - 23 * 3600, now - 25 * 3600}));
  outbox(Json::array({entry("A", "pending"), entry("B", "sent"), entry("C", "update", {{"count", 4}}),
                      entry("D", "refused")}));
  Json v = view();
  std::vector<std::string> keys;
  for (const auto& [k, val] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "asked", "waiting", "ask", "sends_today", "endpoint"}));
  EXPECT_EQ(v["mode"], "unset");
  EXPECT_EQ(v["waiting"], 2);
  EXPECT_EQ(v["sends_today"], 1);
  EXPECT_EQ(v["ask"]["id"], "C");
  EXPECT_EQ(v["ask"]["count"], 4);
  EXPECT_EQ(v["ask"]["summary"], "KeyError in a job (build)");
  EXPECT_EQ(v["ask"]["preview"], detail::payload(item("C")));
  mode("on");
  EXPECT_TRUE(view()["ask"].is_null());

  struct Case {
    Json report;
    const char* summary;
  };
  const Case cases[] = {
      {Json::object(), "A problem in Kestrio"},
      {{{"source", "ui"}, {"error_type", "Error"}}, "Error in the app window"},
      {{{"source", "thread"}, {"error_type", ""}}, "A problem in the engine"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::summary(c.report), c.summary);
}

TEST_F(CrashTest, AnswersChangeModeAndOutbox) {
  try {
    answer("A", "Always");
    ADD_FAILURE();
  } catch (const base::ValueError& e) {
    EXPECT_EQ(e.sentence(), "Choose Always send, Just this once or Never.");
  }
  EXPECT_EQ(settings()["mode"], "unset");

  // "once": the chosen report is kept, forced and sent at once; the other waiting ones go.
  testing::FakeHttp fake;
  fake.on("POST", "/api/crash", testing::FakeAnswer::json(500, "{}"));
  ScopedEnv url{"KESTRIO_CRASH_URL", fake.url() + "/api/crash"};
  outbox(Json::array({entry("A", "pending"), entry("B", "sent"), entry("C", "pending")}));
  Json v = answer("C", "once");
  EXPECT_EQ(v["mode"], "off");
  EXPECT_EQ(v["asked"], true);
  ASSERT_EQ(detail::outbox().size(), 2u);
  EXPECT_EQ(item("C")["forced"], true);
  EXPECT_EQ(item("C")["tries"], 1);  // the send failed: it stays waiting and forced
  EXPECT_EQ(fake.requests("POST", "/api/crash").size(), 1u);

  // "once" naming a report already sent sends nothing.
  outbox(Json::array({entry("A", "pending"), entry("B", "sent")}));
  answer("B", "once");
  EXPECT_EQ(detail::outbox().size(), 1u);
  EXPECT_EQ(fake.requests("POST", "/api/crash").size(), 1u);

  outbox(Json::array({entry("A", "pending"), entry("B", "sent")}));
  v = answer("", "never");
  EXPECT_EQ(v["mode"], "off");
  EXPECT_EQ(detail::outbox().size(), 1u);

  answer("", "always");
  EXPECT_EQ(testing::read_file(dir_ / "data" / "crash" / "settings.json"), R"({"mode": "on", "asked": true})");
}

TEST_F(CrashTest, SampleIsBuiltLikeARealReport) {
  const Json s = sample();
  EXPECT_EQ(s["source"], "job");
  EXPECT_EQ(s["step"], "Matching footage");
  EXPECT_EQ(s["error_type"], "KeyError");
  EXPECT_EQ(s["log"].size(), 2u);
  EXPECT_EQ(s["signature"], signature("job", "KeyError", "job build", s["stack"].get<std::string>()));
  EXPECT_TRUE(detail::outbox().empty());
}

// ---- entry points ----

TEST_F(CrashTest, FromJobHidesProjectAndTitleButNotGenericTitles) {
  fs::create_directories(dir_ / "elsewhere" / "holiday-2024");
  dir_.write("elsewhere/holiday-2024/project.json", R"({"name": "Holiday Film"})");
  const std::string text = "Failed on Holiday Film in holiday-2024 for Build my video during render";
  from_job({.kind = "build", .title = "Build my video", .stage = "Matching", .project = (dir_ / "elsewhere" / "holiday-2024").string(),
            .lines = {"12:00:01 a", "12:00:02 b"}},
           std::make_exception_ptr(base::RuntimeError(text)), "abc123");
  from_job({.kind = "render", .title = "Render", .stage = "", .project = "", .lines = {}},
           std::make_exception_ptr(base::RuntimeError("Render failed")));
  const Json items = detail::outbox();
  ASSERT_EQ(items.size(), 2u);
  const Json& r = items[0]["report"];
  EXPECT_EQ(r["source"], "job");
  EXPECT_EQ(r["where"], "job build");
  EXPECT_EQ(r["job"], "build");
  EXPECT_EQ(r["step"], "Matching");
  EXPECT_EQ(r["report_id"], "ABC123");
  EXPECT_EQ(r["log"].size(), 2u);
  EXPECT_EQ(r["message"], "Failed on name_" + detail::h("Holiday Film") + " in name_" + detail::h("holiday-2024") +
                              " for name_" + detail::h("Build my video") + " during render");
  EXPECT_EQ(items[1]["report"]["message"], "Render failed");
  mode("off");
  from_job({.kind = "x", .title = "", .stage = "", .project = "", .lines = {}}, std::make_exception_ptr(base::RuntimeError("x")));
  EXPECT_EQ(detail::outbox().size(), 2u);
}

TEST_F(CrashTest, FromUiShapesTheWindowError) {
  const auto empty = from_ui(nullptr);
  ASSERT_TRUE(empty);
  Json r = detail::outbox().back()["report"];
  EXPECT_EQ(r["source"], "ui");
  EXPECT_EQ(r["error_type"], "Error");
  EXPECT_EQ(r["where"], "window");
  EXPECT_EQ(r["message"], "");

  Json body = {{"type", std::string(120, 'T')}, {"message", "boom"}, {"stack", "at f (app.js:1:2)"},
               {"component_stack", "in Panel"}, {"where", "react"}, {"page", "Editor"}, {"log", Json::array()}};
  for (int i = 0; i < 250; ++i) body["log"].push_back(i);
  from_ui(body);
  r = detail::outbox().back()["report"];
  EXPECT_EQ(r["error_type"], std::string(80, 'T'));
  EXPECT_EQ(r["stack"], "at f (app.js:1:2)\n\nComponents:in Panel");
  EXPECT_EQ(r["where"], "react");
  EXPECT_EQ(r["step"], "Editor");
  ASSERT_EQ(r["log"].size(), 100u);
  EXPECT_EQ(r["log"][0], "150");

  body["component_stack"] = "";
  body["where"] = "window.onerror";
  from_ui(body);
  EXPECT_EQ(detail::outbox().back()["report"]["stack"], "at f (app.js:1:2)");
  mode("off");
  EXPECT_FALSE(from_ui(body));
}

TEST_F(CrashTest, LastExceptionAndTracebackLinesReadTheEngineStderr) {
  struct Case {
    std::vector<std::string> lines;
    std::string type, message;
  };
  const Case cases[] = {
      {{"x", "Traceback (most recent call last):", "  File \"a.cpp\", line 1, in f", "pkg.mod.ValueError: bad"},
       "ValueError", "bad"},
      {{"KeyboardInterrupt"}, "KeyboardInterrupt", ""},
      {{"Error: x"}, "", ""},
      {{"OSError: x", "plain words"}, "OSError", "x"},
      {{std::string(base::FATAL_BANNER) + ": signal 11 (SIGSEGV)", "Traceback (most recent call last):", "  File \"a\", line 1, in f"},
       "FatalError", "signal 11 (SIGSEGV)"},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    const auto [type, message] = detail::last_exception(c.lines);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(message, c.message);
  }
  EXPECT_EQ(detail::traceback_lines({"a", "Traceback 1", "b", "Traceback 2", "c"}),
            (std::vector<std::string>{"Traceback 2", "c"}));
  EXPECT_TRUE(detail::traceback_lines({"a", " Traceback"}).empty());
}

TEST_F(CrashTest, IngestShellReadsNotesOnceAndRemovesOnlyNotes) {
  EXPECT_EQ(ingest_shell(), 0);
  EXPECT_EQ(ingest_shell(dir_ / "missing"), 0);

  const fs::path notes = dir_ / "notes";
  const std::string exit_note = R"({"kind": "engine_exit", "status": ")" + std::string(100, 's') + R"(", "log": [
      "starting", "Traceback (most recent call last):", "  File \"engine/a.cpp\", line 3, in kestrio::a::run",
      "kestrio.core.StoreError: disk full"]})";
  dir_.write("notes/engine-1000.json", exit_note);
  dir_.write("notes/shell-0999.json", R"({"kind": "panic", "message": "oops", "backtrace": ")" + std::string(9000, 'z') + R"("})");
  dir_.write("notes/engine-1001.json", "[1, 2]");
  dir_.write("notes/engine-1002.json", "{broken");
  dir_.write("notes/2000-shell.json", R"({"log": []})");
  dir_.write("notes/readme.json", "{}");
  dir_.write("notes/keep.txt", "x");
  for (int i = 0; i < 20; ++i) dir_.write("notes/shell-5" + std::to_string(100 + i) + ".json", R"({"kind": "panic"})");
  ScopedEnv folder{"KESTRIO_SHELL_CRASHES", notes.string()};
  // 25 notes: the first 20 by name are read (two of them unreadable), the last five removed unread.
  EXPECT_EQ(ingest_shell(), 18);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(notes)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"keep.txt", "readme.json"}));

  const Json items = detail::outbox();
  ASSERT_FALSE(items.empty());
  const Json* engine = nullptr;
  const Json* panic = nullptr;
  for (const Json& i : items) {
    if (i["report"]["source"] == "engine") engine = &i;
    if (i["report"]["source"] == "shell" && i["report"]["message"] == "oops") panic = &i;
  }
  ASSERT_TRUE(engine && panic);
  const Json& e = (*engine)["report"];
  EXPECT_EQ(e["error_type"], "StoreError");
  EXPECT_EQ(e["message"], "disk full");
  EXPECT_EQ(e["where"], "engine process");
  EXPECT_EQ(e["stack"].get<std::string>().substr(0, 9), "Traceback");
  EXPECT_EQ(e["extra"]["exit"], std::string(80, 's'));
  EXPECT_EQ(e["log"].size(), 4u);
  const Json& p = (*panic)["report"];
  EXPECT_EQ(p["error_type"], "panic");
  EXPECT_EQ(p["where"], "shell");
  EXPECT_EQ(p["stack"], std::string(8000, 'z'));
}

TEST_F(CrashTest, EngineExitWithoutAnErrorLineNamesTheStatus) {
  dir_.write("notes/engine-1.json", R"({"kind": "engine_exit", "status": "signal 9", "log": []})");
  dir_.write("notes/engine-2.json", R"({"kind": "engine_exit"})");
  EXPECT_EQ(ingest_shell(dir_ / "notes"), 2);
  const Json items = detail::outbox();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["report"]["error_type"], "EngineExited");
  EXPECT_EQ(items[0]["report"]["message"], "The engine stopped unexpectedly (signal 9).");
  EXPECT_EQ(items[1]["report"]["message"], "The engine stopped unexpectedly ().");
  EXPECT_EQ(items[1]["report"]["extra"]["exit"], "");
}

}  // namespace
}  // namespace kestrio::core::crash
