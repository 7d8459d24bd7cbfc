#include "providers/publishing/publish.hpp"

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "base/threads.hpp"
#include "base/timefmt.hpp"
#include "core/keystore.hpp"
#include "core/stack.hpp"
#include "providers/media.hpp"
#include "providers/publishing/publisher.hpp"
#include "render/provider_media.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"
#include "support/refusal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrio::providers::publish {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using publishing::scheduled_ok;
using testing::ScopedEnv;
using testing::eventually;
using testing::TempDir;
using ::testing::ElementsAre;

// What the fake posting service does when asked to post; set by each test.
using PostScript = std::function<Json(const Json& request, const base::CancelToken* cancel,
                                      const base::StageProgressFn& progress)>;
struct FakeService {
  std::mutex mu;
  PostScript post;
  std::vector<Json> requests;
  Json config;
};
FakeService& service() {
  static FakeService s;
  return s;
}

// A posting service speaking the publishing slot's interface, registered for these tests only.
class FakePublisher : public publishing::Publisher {
 public:
  const ProviderInfo& info() const override {
    static const ProviderInfo i = [] {
      ProviderInfo info;
      info.id = "fakepost";
      info.slot = "publishing";
      info.display_name = "Blotato";
      return info;
    }();
    return i;
  }
  Json accounts(const Json& config, const base::CancelToken*) override {
    const std::lock_guard<std::mutex> hold(service().mu);
    service().config = config;
    return Json::array({Json{{"id", "5"}, {"platform", "tiktok"}, {"name", "Ann"}, {"username", "ann"}}});
  }
  Json publish(const Json& request, const Json& config, const base::CancelToken* cancel,
               const base::StageProgressFn& progress) override {
    PostScript post;
    {
      const std::lock_guard<std::mutex> hold(service().mu);
      service().requests.push_back(request);
      service().config = config;
      post = service().post;
    }
    return post(request, cancel, progress);
  }
};
const bool registered = [] {
  register_provider("FakePublisher", [] { return std::unique_ptr<Provider>(std::make_unique<FakePublisher>()); });
  return true;
}();

Json result_of(const std::string& account, const std::string& platform, const std::string& status,
               const std::string& url = "", const std::string& error = "") {
  return Json{{"account_id", account}, {"platform", platform}, {"status", status}, {"submission_id", "s-" + account},
              {"public_url", url},     {"error", error},       {"scheduled_time", ""}};
}

// ---- Platform rules -----------------------------------------------------------------------------

TEST(ScheduledOk, ReadsIsoTimesWithAZoneWithinTheNextYear) {
  const double now = 1800000000;  // 2027-01-15T08:00:00Z
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"", ""},
      {"   ", ""},
      {"2027-01-15T09:00:00Z", "2027-01-15T09:00:00Z"},
      {" 2027-01-15T08:05:00z ", "2027-01-15T08:05:00Z"},
      {"2027-01-15T12:00+02:00", "2027-01-15T12:00:00+02:00"},
      {"2027-01-15T10:00:00+00:00", "2027-01-15T10:00:00Z"},
      {"2027-01-15 10:00:00.5-0500", "2027-01-15T10:00:00.500000-05:00"},
      {"2028-01-15T07:59:00Z", "2028-01-15T07:59:00Z"},
  };
  for (const auto& [when, want] : ok) EXPECT_EQ(scheduled_ok(when, now), want) << when;

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"tomorrow", "That schedule time isn't a date and time Kestrio can read."},
      {"2027-13-01T10:00Z", "That schedule time isn't a date and time Kestrio can read."},
      {"2027-02-29T10:00Z", "That schedule time isn't a date and time Kestrio can read."},
      {"2027-01-16T10:00:00", "The schedule time needs a time zone."},
      {"2027-01-16", "The schedule time needs a time zone."},
      {"2027-01-15T08:04:59Z", "Schedule at least five minutes ahead, or choose Post now."},
      {"2026-12-01T08:00:00Z", "Schedule at least five minutes ahead, or choose Post now."},
      {"2028-01-15T08:00:01Z", "Schedule within the next year."},
  };
  for (const auto& [when, sentence] : refused) {
    try {
      scheduled_ok(when, now);
      ADD_FAILURE() << "accepted " << when;
    } catch (const BadRequest& e) {
      EXPECT_EQ(e.sentence(), sentence) << when;
    }
  }
}

TEST(Fit, CutsAtALineBreakOrSpaceLateInTheWindow) {
  const auto text = [](std::vector<std::pair<std::size_t, char>> marks, std::size_t length) {
    std::string s(length, 'x');
    for (auto [at, c] : marks) s[at] = c;
    return s;
  };
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {text({}, 100), text({}, 100)},
      {text({{70, '\n'}, {90, ' '}}, 150), text({}, 70)},
      {text({{50, '\n'}, {90, ' '}}, 150), text({{50, '\n'}}, 90)},
      {text({{60, '\n'}, {90, ' '}, {99, ' '}}, 150), text({{60, '\n'}, {90, ' '}}, 99)},
      {text({}, 150), text({}, 100)},
      {text({{60, ' '}}, 150), text({{60, ' '}}, 100)},
  };
  for (const auto& c : cases) EXPECT_EQ(fit(c.in, 100), c.out) << c.in;
  EXPECT_EQ(fit("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9") << "limits count characters";
}

// ---- Where posting finds its service ------------------------------------------------------------

TEST(PostingEntrySource, TheStackSuppliesTheActiveProfilesPublishingEntry) {
  TempDir tmp;
  ScopedEnv data("PRAMBLE_DATA", (tmp / "data").string());
  core::keystore::use_memory_backend();
  use_stack_entries();
  try {
    accounts();
    ADD_FAILURE() << "a profile without a publishing entry has nothing to post with";
  } catch (const base::ValueError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Posting isn't set up yet."));
  }
  core::stack::set_slot("publishing", Json{{"id", "fakepost"}, {"config", {{"api_key", "pk-saved-key"}}}});
  const Json found = accounts();
  EXPECT_EQ(found["provider"], "Blotato");
  EXPECT_EQ(found["accounts"][0]["username"], "ann");
  {
    const std::lock_guard<std::mutex> hold(service().mu);
    EXPECT_EQ(service().config.value("api_key", ""), "pk-saved-key") << "the saved settings reach the service";
  }
  set_entry_source(nullptr);
}

// ---- Drafts and history -------------------------------------------------------------------------

class Posting : public ::testing::Test {
 protected:
  void SetUp() override {
    set_entry_source([] { return Json{{"id", "fakepost"}, {"enabled", true}, {"config", {{"api_key", "k"}}}}; });
    const std::lock_guard<std::mutex> hold(service().mu);
    service().requests.clear();
    service().post = [](const Json& request, const base::CancelToken*, const base::StageProgressFn& progress) {
      progress("upload", 0);
      progress("upload", 1.0);
      Json posts = Json::array();
      for (const auto& p : request["posts"]) {
        posts.push_back(result_of(p["account_id"].get<std::string>(), p["platform"], "published", "https://v/1"));
      }
      return Json{{"media_url", "https://m/1"}, {"posts", posts}};
    };
  }
  void TearDown() override {
    set_entry_source(nullptr);
    for (const auto& v : queue_.list()) {
      const auto job = queue_.get(v["id"]);
      queue_.cancel(job->id());
      EXPECT_TRUE(eventually([&] { return job->view()["finished"].get<double>() > 0; }));
    }
  }
  // An exported video file of `bytes` bytes (not real media) at `name` in the temporary folder.
  fs::path video(const std::string& name, std::uintmax_t bytes = 1000) const {
    const fs::path p = tmp_.write(name, "");
    fs::resize_file(p, bytes);
    return p;
  }
  static Json body(Json posts, Json extra = Json::object()) {
    Json b = {{"confirmed", true}, {"posts", std::move(posts)}};
    for (const auto& [k, v] : extra.items()) b[k] = v;
    return b;
  }
  static Json post(const Json& id, const std::string& platform = "tiktok") {
    return Json{{"account_id", id}, {"platform", platform}, {"text", "hi"}};
  }
  std::string refusal(const fs::path& v, const Json& b) {
    return kestrio::testing::refusal([&] { job_post(v, b, queue_); }, "");
  }

  TempDir tmp_;
  ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
  core::jobs::Queue queue_;
};

TEST_F(Posting, DraftsKnowTheKindOfVideoFromItsSideFiles) {
  const fs::path both = video("exports/My film.mp4", 12345678);
  tmp_.write("exports/My film - description.txt", "Volcanoes\nLine two\nLine three\n");
  tmp_.write("exports/My film.txt", "caption");
  tmp_.write("exports/My film.jpg", "jpg");
  tmp_.write("script.json", R"({"title": "Volcanoes"})");
  Json d = draft(both);
  EXPECT_EQ(d["kind"], "longform");
  EXPECT_EQ(d["title"], "Volcanoes");
  EXPECT_EQ(d["text"]["youtube"], "Line two\nLine three");
  EXPECT_EQ(d["text"]["tiktok"], "Volcanoes\n\nLine two\nLine three");
  EXPECT_EQ(d["ai"], true);
  EXPECT_EQ(d["size_mb"].get<double>(), 12.3);
  EXPECT_EQ(d["cover"], (tmp_ / "exports" / "My film.jpg").string());
  EXPECT_EQ(d["seconds"].get<double>(), 0.0) << "not real media: length unknown";
  EXPECT_EQ(d["vertical"], false);
  EXPECT_EQ(d["limits"].dump(),
            R"({"tiktok":{"max_seconds":600,"min_seconds":0,"max_text":2200},)"
            R"("youtube":{"max_seconds":null,"min_seconds":0,"max_text":5000},)"
            R"("instagram":{"max_seconds":900,"min_seconds":3,"max_text":2200}})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("video", "kind", "title", "seconds", "vertical", "size_mb", "cover", "text", "ai",
                                "limits", "notes", "history"));

  tmp_.write("exports/My film - description.txt", "Something else\nmore");
  d = draft(both);
  EXPECT_EQ(d["text"]["youtube"], "Something else\nmore");
  EXPECT_EQ(d["text"]["instagram"], "Volcanoes\n\nSomething else\nmore");

  const fs::path shop = video("shop/07 Blue mug.mp4");
  tmp_.write("shop/07 Blue mug.txt", "  Buy it  ");
  d = draft(shop);
  EXPECT_EQ(d["kind"], "shop");
  EXPECT_EQ(d["ai"], false);
  EXPECT_EQ(d["title"], "Blue mug");
  EXPECT_EQ(d["text"]["youtube"], "Buy it");
  EXPECT_EQ(d["cover"], "");

  const std::vector<std::pair<std::string, std::string>> titles = {
      {"2024 Trip", "2024 Trip"}, {"5", "5"}, {"123 abc", "abc"}, {std::string(120, 'T'), std::string(100, 'T')}};
  for (const auto& [stem, title] : titles) {
    d = draft(video("plain/" + stem + ".mp4"));
    EXPECT_EQ(d["kind"], "video");
    EXPECT_EQ(d["title"], title);
    EXPECT_EQ(d["text"]["tiktok"], "");
  }
}

TEST_F(Posting, DraftsReadLengthAndShapeFromTheMedia) {
  // Through the FFmpeg runner's probe, as the engine installs it.
  render::install_provider_media();
  const fs::path tall = tmp_ / "tall.mp4";
  testing::make_test_video(tall, 1.0, 180, 320);
  const Json d = draft(tall);
  EXPECT_NEAR(d["seconds"].get<double>(), 1.0, 0.1);
  EXPECT_EQ(d["vertical"], true);
  const fs::path square = tmp_ / "square.mp4";
  testing::make_test_video(square, 1.0, 240, 240);
  EXPECT_EQ(draft(square)["vertical"], false);
}

TEST_F(Posting, HistoryKeepsTheNewest200ValidRecords) {
  const fs::path v = video("v.mp4");
  EXPECT_TRUE(history(v).empty());
  for (const char* text : {"{\"a\": 1}", "[1, 2]", "not json"}) {
    tmp_.write("v.posted.json", text);
    EXPECT_TRUE(history(v).empty()) << text;
  }
  fs::remove(tmp_ / "v.posted.json");
  remember(v, Json{{"id", "5"}, {"name", "Ann"}, {"username", ""}}, result_of("5", "tiktok", "published"));
  remember(v, Json::object(), Json{{"account_id", 7}, {"platform", "youtube"}});
  auto records = history(v);
  ASSERT_EQ(records.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, val] : records[0].items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("at", "account_id", "platform", "account", "status", "public_url", "submission_id",
                                "scheduled_time", "error"));
  EXPECT_EQ(records[0]["account"], "Ann");
  EXPECT_EQ(records[1]["account"], "");
  EXPECT_EQ(records[1]["account_id"], 7);
  EXPECT_TRUE(records[1]["status"].is_null());
  EXPECT_EQ(records[1]["error"], "");
  EXPECT_EQ(testing::read_file(tmp_ / "v.posted.json").substr(0, 9), "[\n {\n  \"a");

  for (int i = 0; i < 199; ++i) remember(v, Json::object(), result_of(std::to_string(100 + i), "tiktok", "failed"));
  records = history(v);
  ASSERT_EQ(records.size(), 200u);
  EXPECT_EQ(records[0]["account_id"], 7) << "the 201st record dropped the oldest";
  const Json d = draft(v);
  ASSERT_EQ(d["history"].size(), 20u);
  EXPECT_EQ(d["history"][19]["account_id"], "298");
}

// ---- Posting ------------------------------------------------------------------------------------

TEST_F(Posting, RequestsAreCheckedBeforeAnythingIsSent) {
  const fs::path v = video("v.mp4");
  struct Case {
    Json body;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {Json{{"posts", Json::array({post("5")})}}, "Confirm the accounts before posting."},
      {Json{{"confirmed", "true"}, {"posts", Json::array({post("5")})}}, "Confirm the accounts before posting."},
      {Json{{"confirmed", 1}, {"posts", Json::array({post("5")})}}, "Confirm the accounts before posting."},
      {body(Json::array({"5", 7})), "Choose at least one account to post to."},
      {body(Json::array()), "Choose at least one account to post to."},
      {body(Json::array({post(5), post("5", "youtube")})), "The same account is chosen twice."},
      {body(Json::array({Json{{"platform", "tiktok"}}, Json{{"platform", "youtube"}}})),
       "The same account is chosen twice."},
      {body(Json::array({post("5")}), Json{{"scheduled_time", "2030-01-01T10:00:00"}}),
       "The schedule time needs a time zone."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(v, c.body), c.sentence) << c.body.dump();

  set_entry_source(nullptr);
  EXPECT_EQ(refusal(v, body(Json::array({post("5")}))),
            "Posting isn't set up yet. Open Settings \xE2\x86\x92 AI and services \xE2\x86\x92 Publish, pick Blotato "
            "and save its key.");
  set_entry_source([] { return Json{{"id", "nothing-like-it"}, {"config", Json::object()}}; });
  EXPECT_EQ(refusal(v, body(Json::array({post("5")}))), "Unknown provider: nothing-like-it");
  EXPECT_TRUE(service().requests.empty());
  EXPECT_TRUE(queue_.list().empty());
}

TEST_F(Posting, AnAccountAlreadySentToNeedsPostAgain) {
  ScopedEnv tz("TZ", "UTC");
  const fs::path v = video("v.mp4");
  const auto record_at = [&](const Json& id, const std::string& status, const std::string& account, double at) {
    remember(v, Json{{"username", account}}, result_of(id.is_string() ? id.get<std::string>() : id.dump(), "tiktok", status));
    Json all = Json(history(v));
    all.back()["at"] = at;
    all.back()["account_id"] = id;
    base::write_atomic(history_file(v), base::json_text(all));
  };
  record_at("1", "failed", "ann", 1700000000);
  record_at("2", "unknown", "", 1700000000);
  record_at(3, "processing", "cat", 1700000000);
  record_at(3, "published", "cat", 1767225600);  // 2026-01-01

  EXPECT_EQ(refusal(v, body(Json::array({post("1")}))), "") << "a failed post may be sent again";
  ASSERT_TRUE(eventually([&] { return queue_.list()[0]["status"] == "done"; }));
  EXPECT_EQ(refusal(v, body(Json::array({post("9"), post("2", "youtube"), post("3")}))),
            "This video was already sent to TikTok account on Nov 14. Tick Post again to send it anyway.");
  EXPECT_EQ(refusal(v, body(Json::array({post("3")}))),
            "This video was already sent to TikTok @cat on Jan 01. Tick Post again to send it anyway.");
  EXPECT_EQ(refusal(v, body(Json::array({post("3")}), Json{{"again", true}})), "");
}

TEST_F(Posting, OnlyOnePostingJobPerVideoAtATime) {
  auto gate = std::make_shared<std::atomic<bool>>(false);
  service().post = [gate](const Json&, const base::CancelToken*, const base::StageProgressFn&) {
    eventually([&] { return gate->load(); });
    return Json{{"media_url", ""}, {"posts", Json::array()}};
  };
  const fs::path v = video("v.mp4");
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(base::start_thread("poster", [&] {
      const std::string why = refusal(v, body(Json::array({post("5")}), Json{{"again", true}}));
      (why.empty() ? accepted : refused)++;
      if (!why.empty()) {
        EXPECT_EQ(why, "This video is already being posted. Wait for that to finish.");
      }
    }));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(refusal(video("other.mp4"), body(Json::array({post("5")}))), "") << "another video is not held up";
  gate->store(true);
}

TEST_F(Posting, AProbeThatTakesItsTimeHoldsUpNoOtherPost) {
  // A probe that waits until it is let go, for one video only.
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto gate = std::make_shared<std::atomic<bool>>(false);
  providers::media::Runner runner;
  runner.shape = [entered, gate](const std::string& path, double) {
    if (path.ends_with("slow.mp4")) {
      entered->store(true);
      eventually([&] { return gate->load(); });
    }
    return providers::media::Shape{12.0, 1920, 1080};
  };
  providers::media::install(runner);
  const fs::path slow = video("slow.mp4");
  std::string slow_refusal = "not yet";
  auto poster = base::start_thread("slow-poster", [&] { slow_refusal = refusal(slow, body(Json::array({post("5")}))); });
  ASSERT_TRUE(eventually([&] { return entered->load(); }));
  // While the slow video's probe runs, another video's post goes through.
  EXPECT_EQ(refusal(video("quick.mp4"), body(Json::array({post("5")}))), "");
  gate->store(true);
  poster.join();
  EXPECT_EQ(slow_refusal, "");
  providers::media::install({});
}

TEST_F(Posting, APostRunsAsAJobAndIsRemembered) {
  const fs::path v = video("clip.mp4");
  tmp_.write("clip.jpg", "cover");
  tmp_.write("clip.txt", "Buy it");
  service().post = [](const Json&, const base::CancelToken*, const base::StageProgressFn& progress) {
    progress("post", 0.5);
    return Json{{"media_url", "https://m/1"},
                {"posts", Json::array({result_of("5", "tiktok", "processing"),
                                       result_of("8", "youtube", "failed", "", "Title too long."),
                                       result_of("9", "instagram", "published", "https://ig/p")})}};
  };
  Json b = body(Json::array({Json{{"account_id", "5"}, {"platform", "tiktok"}, {"misspelt", 1}, {"text", "t"}},
                             post("8", "youtube"), post("9", "instagram")}),
                Json{{"accounts_shown", Json::array({Json{{"id", "5"}, {"name", "Ann"}, {"username", "ann"}},
                                                     Json{{"id", 9}, {"name", "Bee"}, {"username", ""}}})}});
  const auto job = job_post(v, b, queue_);
  EXPECT_EQ(job->kind(), "publish");
  EXPECT_EQ(job->title(), "Post: clip");
  EXPECT_EQ(job->project(), v.string());
  ASSERT_TRUE(eventually([&] { return job->status() == "done"; })) << job->view().dump();

  const Json request = service().requests.back();
  EXPECT_EQ(request.dump(),
            Json({{"video", v.string()},
                  {"duration", 0.0},
                  {"cover", (tmp_ / "clip.jpg").string()},
                  {"scheduled_time", ""},
                  {"posts", Json::array({Json{{"account_id", "5"}, {"platform", "tiktok"}, {"text", "t"}},
                                         post("8", "youtube"), post("9", "instagram")})}})
                .dump());
  EXPECT_EQ(service().config.dump(), R"({"api_key":"k"})");

  const Json result = job->view()["result"];
  EXPECT_EQ(result["note"], publishing::SHOP_NOTE);
  const auto records = history(v);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["account"], "ann");
  EXPECT_EQ(records[1]["account"], "");
  EXPECT_EQ(records[1]["error"], "Title too long.");
  EXPECT_EQ(records[2]["account"], "Bee");
  const auto lines = job->lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(9), "Posting to 3 accounts with Blotato");
  EXPECT_EQ(lines[1].substr(9), "TikTok: processing");
  EXPECT_EQ(lines[2].substr(9), "YouTube: failed Title too long.");
  EXPECT_EQ(lines[3].substr(9), "Instagram Reels: published https://ig/p");
}

TEST_F(Posting, TheNoteAndTheCoverFollowWhatWasChosen) {
  const fs::path v = video("clip.mp4");
  tmp_.write("clip.jpg", "cover");
  service().post = [](const Json& request, const base::CancelToken*, const base::StageProgressFn&) {
    return Json{{"media_url", ""}, {"posts", Json::array({result_of("5", request["posts"][0]["platform"], "failed")})}};
  };
  const auto job = job_post(v, body(Json::array({post("5")}), Json{{"cover", ""}, {"scheduled_time", nullptr}}), queue_);
  ASSERT_TRUE(eventually([&] { return job->status() == "done"; }));
  EXPECT_FALSE(job->view()["result"].contains("note")) << "a failed TikTok post needs no note";
  EXPECT_EQ(service().requests.back()["cover"], "") << "\"\" posts without a cover";
}

TEST_F(Posting, CancellingMidwayKeepsWhatWasPosted) {
  const fs::path v = video("v.mp4");
  service().post = [](const Json&, const base::CancelToken* cancel, const base::StageProgressFn&) {
    cancel->wait_for(10s);
    return Json{{"media_url", ""}, {"posts", Json::array({result_of("5", "tiktok", "published")})}};
  };
  auto job = job_post(v, body(Json::array({post("5"), post("6")})), queue_);
  ASSERT_TRUE(eventually([&] { return job->status() == "running"; }));
  queue_.cancel(job->id());
  ASSERT_TRUE(eventually([&] { return job->view()["finished"].get<double>() > 0; }));
  EXPECT_EQ(job->status(), "cancelled");
  EXPECT_EQ(job->view()["result"]["posts"].size(), 1u);
  EXPECT_EQ(history(v).size(), 1u);

  service().post = [](const Json&, const base::CancelToken* cancel, const base::StageProgressFn&) -> Json {
    cancel->wait_for(10s);
    throw net::Cancelled();
  };
  job = job_post(v, body(Json::array({post("6")})), queue_);
  ASSERT_TRUE(eventually([&] { return job->status() == "running"; }));
  queue_.cancel(job->id());
  ASSERT_TRUE(eventually([&] { return job->view()["finished"].get<double>() > 0; }));
  EXPECT_EQ(job->status(), "cancelled") << "the upload stopped by the cancel is no failure";
  EXPECT_EQ(history(v).size(), 1u);

  service().post = [](const Json&, const base::CancelToken*, const base::StageProgressFn&) -> Json {
    throw BadRequest("The video file is missing. Export or build it again, then post.");
  };
  job = job_post(v, body(Json::array({post("6")})), queue_);
  ASSERT_TRUE(eventually([&] { return job->view()["finished"].get<double>() > 0; }));
  EXPECT_EQ(job->status(), "failed");
  EXPECT_EQ(job->error(), "The video file is missing. Export or build it again, then post.");
  EXPECT_EQ(history(v).size(), 1u);
}

TEST_F(Posting, AccountsComeFromTheActiveProvider) {
  const Json listing = accounts();
  EXPECT_EQ(listing["provider"], "Blotato");
  EXPECT_EQ(listing["accounts"][0]["username"], "ann");
  EXPECT_EQ(service().config.dump(), R"({"api_key":"k"})");
}

}  // namespace
}  // namespace kestrio::providers::publish
