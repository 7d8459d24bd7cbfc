// The writing job routes over real HTTP, with the customer's model as a fake Claude over HTTPS:
// each route starts its job, the job runs to its end, and the project's files show the result.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "core/jobs.hpp"
#include "core/spend.hpp"
#include "core/stack.hpp"
#include "durvex/brain.hpp"
#include "durvex/memory.hpp"
#include "durvex/service.hpp"
#include "engine/durvex/writer_fixture.hpp"
#include "served_engine.hpp"
#include "support/eventually.hpp"

namespace kestrio::server {
namespace {

namespace fs = std::filesystem;
namespace svc = durvex::service;
using durvex::writer::test::gen_answer;
using durvex::writer::test::words_paragraph;

class WritingRoutes : public durvex::writer::test::WriterLlm {
 protected:
  void SetUp() override {
    WriterLlm::SetUp();
    durvex::writer::set_research({});  // no research installed: scripts rest on the model's knowledge
    core::stack::update([](Json& d) {
      d["profiles"][d["active"].get<std::string>()]["llm"] = {
          {"id", "claude"}, {"config", {{"api_key", "sk-ant-1"}, {"model", "claude-sonnet-5-5"}}}};
    });
    engine_.emplace("t0ken");
    dir_ = svc::create_project("Dams")["dir"].get<std::string>();
  }

  Json post(const std::string& path, Json body, int status = 200) {
    body["dir"] = body.value("dir", dir_);
    const auto r = engine_->call("POST", path, body.dump());
    EXPECT_EQ(r.status, status) << path << " " << r.body;
    return base::json_parse(r.body);
  }
  // The job's view once it has ended.
  Json finished(const Json& started) {
    Json view;
    EXPECT_TRUE(testing::eventually([&] {
      view = base::json_parse(engine_->call("GET", "/jobs/" + started["id"].get<std::string>()).body);
      const std::string s = view["status"];
      return s == "done" || s == "failed" || s == "cancelled";
    }));
    return view;
  }
  std::optional<Json> file(const std::string& name) const {
    const auto text = base::read_file(fs::path(dir_) / name);
    if (!text) return std::nullopt;
    return base::json_parse(*text);
  }
  void import(const std::string& text) { svc::import_text(dir_, text); }
  // A brain for the project's channel that has learned how it writes.
  void brain() const {
    const auto folder = durvex::brain::folder(svc::DEFAULT_CHANNEL);
    fs::create_directories(folder);
    base::write_atomic(folder / "brain.json", Json{{"guidelines", {{"voice", "Warm, plain"}}}}.dump());
  }
  static bool logged(const Json& view, const std::string& line) {
    for (const Json& l : view["log"]) {
      if (l.get<std::string>().find(line) != std::string::npos) return true;
    }
    return false;
  }

  testing::ProjectsEnv env_{dir.path()};
  std::optional<ServedEngine> engine_;
  std::string dir_;
};

TEST_F(WritingRoutes, GenerateWritesTheScriptAndRecordsItsSpendUnderTheProject) {
  std::vector<Json> paragraphs(62, words_paragraph(20, "w"));
  answer("Topic: ", gen_answer("Dams", {{"Start", paragraphs}}));
  const Json started = post("/project/jobs/generate", {{"topic", "How dams work"}});
  // The job may already have started by the time its view is written.
  EXPECT_TRUE(started["status"] == "queued" || started["status"] == "running") << started.dump();
  EXPECT_EQ(started["kind"], "generate");
  EXPECT_EQ(started["title"], "Write: How dams work");
  EXPECT_EQ(started["project"], dir_);
  const Json view = finished(started);
  ASSERT_EQ(view["status"], "done") << view.dump();
  EXPECT_EQ(view["result"]["words"], 1240);
  const auto sc = file("script.json");
  ASSERT_TRUE(sc);
  EXPECT_EQ((*sc)["title"], "Dams");
  EXPECT_FALSE((*sc)["beats"].empty());
  for (const Json& b : (*sc)["beats"]) EXPECT_LE(durvex::script::parse(b["text"].get<std::string>()).words(), 37);
  const auto rows = core::spend::rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["project"], dir_);
  EXPECT_DOUBLE_EQ(rows[0]["usd"].get<double>(), 0.0105);  // 1000 x $3 + 500 x $15 per million tokens
  EXPECT_NE(asked().at(0).prompt.find("Target length: 1240 spoken words (about 8 minutes)."), std::string::npos);

  // The length as text, and an unreadable one.
  finished(post("/project/jobs/generate", {{"topic", "How dams work"}, {"minutes", "12"}, {"points", ""}}));
  EXPECT_NE(asked().back().prompt.find("Target length: 1860 spoken words (about 12 minutes)."), std::string::npos);
  EXPECT_EQ(post("/project/jobs/generate", {{"topic", "x"}, {"minutes", "soon"}}, 400)["error"], "minutes must be a number.");
}

TEST_F(WritingRoutes, AScriptChangedOrLockedWhileWritingIsNeverOverwritten) {
  import("My own first line is here.");
  // The customer edits the script while the model writes: the new script waits as the candidate.
  answer("Topic: ", gen_answer("New", {{"S", {words_paragraph(30, "n")}}}));
  before_answer = [this] { import("I changed my script meanwhile."); };
  Json view = finished(post("/project/jobs/generate", {{"topic", "Dams"}, {"minutes", 0.2}}));
  ASSERT_EQ(view["status"], "done") << view.dump();
  EXPECT_EQ((*file("script.json"))["beats"][0]["text"], "I changed my script meanwhile.");
  const auto candidate = file("script_candidate.json");
  ASSERT_TRUE(candidate);
  EXPECT_EQ((*candidate)["script"]["title"], "New");
  EXPECT_EQ((*candidate)["diff"][0]["before"], "I changed my script meanwhile.");
  // Taking it replaces the script.
  post("/project/script/candidate", {{"accept", true}});
  EXPECT_EQ((*file("script.json"))["title"], "New");

  // A script cleared meanwhile is not brought back: the new one waits as the candidate.
  before_answer = [this] { svc::clear_script(dir_); };
  view = finished(post("/project/jobs/generate", {{"topic", "Dams"}, {"minutes", 0.2}}));
  ASSERT_EQ(view["status"], "done") << view.dump();
  EXPECT_FALSE(file("script.json"));
  EXPECT_EQ((*file("script_candidate.json"))["diff"][0]["op"], "insert");
  post("/project/script/candidate", {{"accept", true}});
  EXPECT_EQ((*file("script.json"))["title"], "New");

  // Locked at the request: refused at once; locked while it runs: the job fails with the sentence.
  svc::set_locked(dir_, true);
  EXPECT_EQ(post("/project/jobs/generate", {{"topic", "Dams"}}, 400)["error"], "Unlock the script before writing a new one.");
  svc::set_locked(dir_, false);
  before_answer = [this] { svc::set_locked(dir_, true); };
  const Json before = *file("script.json");
  view = finished(post("/project/jobs/generate", {{"topic", "Dams"}, {"minutes", 0.2}}));
  EXPECT_EQ(view["status"], "failed");
  EXPECT_EQ(view["error"], "Unlock the script before writing a new one.");
  Json now = *file("script.json");
  now["locked"] = false;
  EXPECT_EQ(now, before);
}

TEST_F(WritingRoutes, AnglesAreSavedWithTheRequest) {
  EXPECT_EQ(post("/project/jobs/angles", {{"topic", "  "}}, 400)["error"], "Enter a topic.");
  EXPECT_EQ(post("/project/jobs/angles", Json::object(), 400)["error"], "Missing or unknown: 'topic'");
  const Json angle = {{"title", "T"}, {"angle", "A"}, {"hook", "H"}, {"why_different", "W"},
                      {"story", {"s"}}, {"research", {"q"}}, {"supported", true}};
  answer("Propose 5 genuinely", Json{{"angles", {angle, angle, angle, angle, angle, angle}}});
  const Json started = post("/project/jobs/angles", {{"topic", " Dams "}, {"points", {" one ", "", "two"}}, {"urls", nullptr}});
  EXPECT_EQ(started["title"], "Angles: Dams");
  const Json view = finished(started);
  ASSERT_EQ(view["status"], "done") << view.dump();
  EXPECT_EQ(view["result"], (Json{{"angles", 5}}));
  const auto saved = file("angles.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["topic"], "Dams");
  EXPECT_EQ((*saved)["urls"], Json::array());
  EXPECT_EQ((*saved)["points"], Json::array({"one", "two"}));
  EXPECT_EQ((*saved)["links_only"], false);
  EXPECT_EQ((*saved)["angles"].size(), 5u);
  EXPECT_EQ((*saved)["angles"][0], angle);
  EXPECT_EQ(base::json_parse(engine_->call("GET", "/project?dir=" + dir_).body)["angles"], *saved);
}

TEST_F(WritingRoutes, ImproveOffersACandidateAndLeavesTheScript) {
  import("Kept as it is.");
  const std::string script_before = *base::read_file(fs::path(dir_) / "script.json");
  answer("Improve this draft", Json{{"text", "A sharper open. Second stays."}, {"changes", {"Sharper hook"}}});
  EXPECT_EQ(post("/project/jobs/improve", Json::object(), 400)["error"], "Missing or unknown: 'draft'");
  const Json view = finished(post("/project/jobs/improve", {{"draft", "A weak open. Second stays."}}));
  ASSERT_EQ(view["status"], "done") << view.dump();
  EXPECT_EQ(view["title"], "Improve draft");
  EXPECT_EQ(view["result"], (Json{{"changes", {"Sharper hook"}}}));
  EXPECT_EQ(*base::read_file(fs::path(dir_) / "script.json"), script_before);
  const Json candidate = *file("script_candidate.json");
  EXPECT_EQ(candidate["diff"], base::json_parse(R"([{"op": "replace", "before": "A weak open.", "after": "A sharper open."},
                                                  {"op": "equal", "before": "Second stays.", "after": "Second stays."}])"));
}

TEST_F(WritingRoutes, FactCheckMarksEachClaimWithTheModelsVerdict) {
  import("The dam is 221 metres tall.\n\nIt was finished in 1936.");
  const Json sc = *file("script.json");
  const std::string first = sc["beats"][0]["id"], second = sc["beats"][1]["id"];
  answer("fact-checker", Json{{"claims", {{{"beat_id", first}, {"claim", "221 m"}, {"verdict", "supported"}},
                                          {{"beat_id", second}, {"claim", "1936"}, {"verdict", "contradicted"}, {"note", "1935"}}}}});
  const Json view = finished(post("/project/jobs/factcheck", Json::object()));
  ASSERT_EQ(view["status"], "done") << view.dump();
  EXPECT_EQ(view["title"], "Fact-check");
  EXPECT_EQ(view["result"], (Json{{"claims", 2}, {"issues", 1}}));
  const Json flags = (*file("script.json"))["flags"];
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_EQ(flags[0]["verdict"], "supported");
  EXPECT_EQ(flags[1]["verdict"], "contradicted");
  EXPECT_EQ(flags[1]["note"], "AI knowledge, no source: 1935");
}

TEST_F(WritingRoutes, RewriteRunsInTheDefaultModeAndACancelledJobChangesNothing) {
  import("First line stays here.\n\nSecond line goes here.\n\nThird line stays here.");
  const Json before = *file("script.json");
  const std::string second = before["beats"][1]["id"];
  EXPECT_EQ(post("/project/jobs/rewrite", Json::object(), 400)["error"], "Missing or unknown: 'beat_ids'");
  answer("Rewrite this passage so it reads better aloud.", Json{{"text", "A brand new second line."}});
  Json view = finished(post("/project/jobs/rewrite", {{"beat_ids", {second}}}));
  ASSERT_EQ(view["status"], "done") << view.dump();
  EXPECT_EQ(view["title"], "Rewrite (rewrite)");
  EXPECT_EQ(view["result"], (Json{{"beats", 3}}));
  const Json after = *file("script.json");
  EXPECT_EQ(after["beats"][1]["text"], "A brand new second line.");
  EXPECT_EQ(after["beats"][2], before["beats"][2]);

  // The customer stops the job while the model answers: the script stays as it was.
  answer("Shorten this passage", Json{{"text", "Never saved."}});
  before_answer = [this] {
    for (const Json& job : core::jobs::QUEUE.list(dir_)) core::jobs::QUEUE.cancel(job["id"].get<std::string>());
  };
  view = finished(post("/project/jobs/rewrite", {{"beat_ids", {after["beats"][0]["id"]}}, {"mode", "shorten"}}));
  EXPECT_EQ(view["status"], "cancelled");
  EXPECT_EQ(view["title"], "Rewrite (shorten)");
  EXPECT_EQ(*file("script.json"), after);
}

TEST_F(WritingRoutes, GenerateTellsTheWriterTheChannelsGuidanceAndRemembersTheScript) {
  durvex::memory::record_script(svc::DEFAULT_CHANNEL, "/elsewhere", "Bridges", "", "Who paid", {"Steel sings."});
  fs::create_directories(core::stack::data_dir() / "profiles");
  base::write_atomic(core::stack::data_dir() / "profiles" / "my-channel.json", R"({"about": "Big engineering."})");
  answer("Topic: ", gen_answer("Dams", {{"S", {words_paragraph(30, "n")}}}));
  Json view = finished(post("/project/jobs/generate", {{"topic", "Dams"}, {"minutes", 0.2}}));
  ASSERT_EQ(view["status"], "done") << view.dump();
  const std::string prompt = asked().at(0).prompt;
  EXPECT_NE(prompt.find("Angles this channel has already covered (find a different one):\n- Bridges: Who paid\n\n"
                        "Hooks already used on this channel"),
            std::string::npos);
  EXPECT_NE(prompt.find("\n\nWhat this channel is about, in its owner's words: Big engineering."), std::string::npos);
  // Without a brain the voice check has nothing to hold the script against, and says nothing.
  EXPECT_FALSE(logged(view, "Sounds like"));
  const Json sc = *file("script.json");
  Json texts = Json::array();
  for (const Json& b : sc["beats"]) texts.push_back(b["text"]);
  EXPECT_EQ(*file("script_first.json"), texts);
  const Json videos = durvex::memory::load(svc::DEFAULT_CHANNEL)["videos"];
  ASSERT_EQ(videos.size(), 2u);
  EXPECT_EQ(videos[1]["project"], dir_);
  EXPECT_EQ(videos[1]["title"], "Dams");
  // Writing the project again replaces its entry; its own earlier script is never to be avoided.
  view = finished(post("/project/jobs/generate", {{"topic", "Dams"}, {"minutes", 0.2}}));
  EXPECT_EQ(asked().back().prompt.find("Dams: "), std::string::npos);
  EXPECT_EQ(durvex::memory::load(svc::DEFAULT_CHANNEL)["videos"].size(), 2u);

  // With a brain the new script is checked against it; a failed check is only a log line.
  brain();
  view = finished(post("/project/jobs/generate", {{"topic", "Dams"}, {"minutes", 0.2}}));
  ASSERT_EQ(view["status"], "done") << view.dump();
  EXPECT_TRUE(logged(view, "Couldn't check it against the channel brain: "));
  EXPECT_NE(asked().back().prompt.find("Channel style: My channel (from the channel brain)"), std::string::npos);
}

TEST_F(WritingRoutes, VoiceCheckNeedsAScriptAndABrainThenKeepsItsResult) {
  EXPECT_EQ(post("/project/jobs/voicecheck", Json::object(), 400)["error"], "Write or import a script first.");
  EXPECT_TRUE(core::jobs::QUEUE.list(dir_).empty());
  import("The dam rose fast.\n\nIt holds a lake.");
  const Json before = *file("script.json");
  Json view = finished(post("/project/jobs/voicecheck", Json::object()));
  EXPECT_EQ(view["status"], "failed");
  EXPECT_EQ(view["kind"], "analyse");
  EXPECT_EQ(view["title"], "Sounds like you?");
  EXPECT_EQ(view["error"],
            "The My channel channel brain hasn't learned how it writes yet: add a reference video with speech in Channels.");
  EXPECT_EQ(*file("script.json"), before);

  brain();
  const std::string first = before["beats"][0]["id"];
  answer("How much does this script sound like the channel?",
         Json{{"score", 6}, {"summary", "Close."}, {"lines", {{{"beat_id", first}, {"issue", "Stiff"}, {"fix", "Loosen"}}}}});
  view = finished(post("/project/jobs/voicecheck", Json::object()));
  ASSERT_EQ(view["status"], "done") << view.dump();
  EXPECT_TRUE(logged(view, "Sounds like My channel: 6/10, 1 lines to look at"));
  EXPECT_EQ(view["result"]["score"], 6);
  const Json sc = *file("script.json");
  EXPECT_EQ(sc["voice"], view["result"]);
  ASSERT_EQ(sc["flags"].size(), 1u);
  EXPECT_EQ(sc["flags"][0]["verdict"], "sounds off");

  // The fix rewrites the flagged line, saves, and checks again.
  EXPECT_EQ(post("/project/jobs/voicefix", {{"beat_ids", "x"}}, 400)["error"], "beat_ids must be a list.");
  answer("Rewrite this passage so it sounds like the channel.", Json{{"text", "Up it went, and fast."}});
  view = finished(post("/project/jobs/voicefix", Json::object()));
  ASSERT_EQ(view["status"], "done") << view.dump();
  EXPECT_EQ(view["kind"], "rewrite");
  EXPECT_EQ(view["title"], "Fix lines in your voice");
  EXPECT_TRUE(logged(view, "Rewrote 1 line in My channel's voice"));
  const Json fixed = *file("script.json");
  EXPECT_EQ(fixed["beats"][0]["text"], "Up it went, and fast.");
  EXPECT_EQ(view["result"]["fixed"], 1);
  EXPECT_EQ(view["result"]["voice"], fixed["voice"]);
  EXPECT_GT(fixed["voice"]["checked"].get<double>(), sc["voice"]["checked"].get<double>());

  // Lines named that carry no flag: nothing to rewrite, the check still runs.
  view = finished(post("/project/jobs/voicefix", {{"beat_ids", {"unflagged"}}}));
  ASSERT_EQ(view["status"], "done") << view.dump();
  EXPECT_TRUE(logged(view, "Rewrote 0 lines in My channel's voice"));
  EXPECT_EQ(view["result"]["fixed"], 0);
}

TEST_F(WritingRoutes, AVoiceFixOnALockedScriptFailsAndACancelledCheckStoresNothing) {
  import("The dam rose fast.\n\nIt holds a lake.");
  brain();
  const std::string first = (*file("script.json"))["beats"][0]["id"];
  answer("How much does this script sound like the channel?",
         Json{{"score", 4}, {"summary", "Off."}, {"lines", {{{"beat_id", first}, {"issue", "Stiff"}}}}});
  ASSERT_EQ(finished(post("/project/jobs/voicecheck", Json::object()))["status"], "done");
  svc::set_locked(dir_, true);
  const Json locked = *file("script.json");
  Json view = finished(post("/project/jobs/voicefix", Json::object()));
  EXPECT_EQ(view["status"], "failed");
  EXPECT_EQ(view["error"], "The script is locked for building. Unlock it to make changes.");
  EXPECT_EQ(*file("script.json"), locked);

  // The customer stops the check while the model answers: the earlier result stays.
  before_answer = [this] {
    for (const Json& job : core::jobs::QUEUE.list(dir_)) core::jobs::QUEUE.cancel(job["id"].get<std::string>());
  };
  view = finished(post("/project/jobs/voicecheck", Json::object()));
  EXPECT_EQ(view["status"], "cancelled");
  EXPECT_EQ(*file("script.json"), locked);
}

}  // namespace
}  // namespace kestrio::server
