// The presenter's own lines: which beats are picked, how the picked lines are kept and numbered
// while the script changes, which clip belongs to which line, and the request text.
#include "durvex/presenter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::presenter {
namespace {

namespace fs = std::filesystem;
using script::Beat;

std::string words(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " w" : "w") + std::to_string(i);
  return out;
}

// `count` beats of `n` words, each expected to last `est` seconds (0: counted from its words).
std::vector<Beat> beats(int count, int n, double est) {
  std::vector<Beat> out;
  for (int k = 0; k < count; ++k) {
    Beat b;
    b.id = "b" + std::to_string(k);
    b.text = words(n);
    b.est_seconds = est;
    out.push_back(b);
  }
  return out;
}

std::vector<std::string> ids(const std::vector<Beat>& picked) {
  std::vector<std::string> out;
  for (const auto& b : picked) out.push_back(b.id);
  return out;
}

TEST(PresenterPick, LinesComeAboutEveryIntervalOutsideTheOpeningAndTheLastTwoBeats) {
  // Beats of 10 s start 10.4 s apart (0.4 s between lines).
  std::vector<Beat> long_line = beats(20, 10, 10.0);
  long_line[7].text = words(31);
  std::vector<Beat> empty_line = beats(20, 10, 10.0);
  empty_line[7].text = "  ";
  std::vector<Beat> paused = beats(20, 10, 10.0);
  paused[2].pause_after = 20.0;
  struct Case {
    const char* what;
    std::vector<Beat> beats;
    double every;
    std::vector<std::string> picked;
  };
  const std::vector<Case> cases = {
      {"three beats: only the first may be picked, and it starts inside the opening", beats(3, 10, 10.0), 30.0, {}},
      {"the first line at three quarters of the interval, the next that long after it", beats(20, 10, 10.0), 90.0,
       {"b7", "b14"}},
      {"a line of 31 words is passed over for the next", long_line, 90.0, {"b8", "b15"}},
      {"an empty line is passed over", empty_line, 90.0, {"b8", "b15"}},
      {"a pause moves every later line", paused, 90.0, {"b5", "b12"}},
      // 13 words without an estimate last 5.0 s, so beats start 5.4 s apart.
      {"a line without an estimate counts its words", beats(20, 13, 0.0), 30.0, {"b5", "b10", "b15"}},
      // Beats 2 s apart: the first line at 12 s, then one on every beat up to the last two.
      {"never in the opening 12 seconds", beats(20, 10, 1.6), 2.0,
       {"b6", "b7", "b8", "b9", "b10", "b11", "b12", "b13", "b14", "b15", "b16", "b17"}},
      {"the third beat from the end may be picked", beats(8, 13, 0.0), 30.0, {"b5"}},
      {"the last two beats never are", beats(7, 13, 0.0), 30.0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(pick_lines(c.beats, c.every)), c.picked) << c.what;
}

class PresenterLines : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    settings_.presenter_every = 30;
  }
  fs::path file() const { return dir_ / LINES; }
  std::vector<Json> lines_of(const std::vector<Beat>& bs) { return lines(project_, bs, settings_); }

  testing::TempDir tmp_;
  fs::path dir_ = tmp_ / "Trip";
  core::project::Project project_{dir_};
  channel::ChannelSettings settings_;
};

TEST_F(PresenterLines, PickedLinesAreKeptAndKeepTheirNumbersWhileTheScriptChanges) {
  std::vector<Beat> bs = beats(20, 13, 0.0);
  const std::vector<Json> first = lines_of(bs);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], (Json{{"n", 1}, {"beat", "b5"}, {"text", bs[5].text}, {"changed", false}, {"clip", nullptr}}));
  EXPECT_EQ(first[2]["beat"], "b15");
  const std::string kept = *base::read_file(file());
  EXPECT_EQ(kept.rfind("[\n {\n  \"n\": 1,\n  \"beat\": \"b5\",\n  \"text\": \"w0 w1", 0), 0u) << kept;
  EXPECT_NE(kept.back(), '\n');

  // Line 1's beat goes, line 2's words change and the other lines move in time: nothing is
  // picked again, so the numbers stay and the request shows a gap.
  bs[15].text = "  " + bs[15].text + " ";
  bs[10].text = "Other words now.";
  bs.erase(bs.begin() + 5);
  std::vector<Json> later = lines_of(bs);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0]["n"], 2);
  EXPECT_EQ(later[0]["text"], words(13)) << "the kept words, not the script's";
  EXPECT_TRUE(later[0]["changed"].get<bool>());
  EXPECT_EQ(later[1]["n"], 3);
  EXPECT_FALSE(later[1]["changed"].get<bool>()) << "white space around the words is no change";
  EXPECT_EQ(*base::read_file(file()), kept);
  const std::string req = request(project_, later);
  EXPECT_NE(req.find("\n\n02. " + words(13) + "\n03. "), std::string::npos) << req;

  // With none of the kept beats left the lines are picked and numbered afresh.
  for (auto& b : bs) b.id = "new-" + b.id;
  later = lines_of(bs);
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(later[0]["n"], 1);
  EXPECT_EQ(later[0]["beat"], "new-b6");
  EXPECT_NE(*base::read_file(file()), kept);

  repick(project_);
  EXPECT_FALSE(fs::exists(file()));
  repick(project_);  // nothing to forget is no error
}

TEST_F(PresenterLines, AKeptFileThatIsNotAListOfLinesIsPickedAgain) {
  const std::vector<Beat> bs = beats(20, 13, 0.0);
  for (const std::string text : {"not json", "{\"n\": 1}", "[{\"n\": \"1\", \"beat\": \"b5\", \"text\": \"x\"}]",
                                 "[{\"n\": 1, \"text\": \"x\"}]", "\xff\xfe"}) {
    base::write_atomic(file(), text);
    const std::vector<Json> rows = lines_of(bs);
    ASSERT_EQ(rows.size(), 3u) << text;
    EXPECT_EQ(rows[0]["beat"], "b5") << text;
  }
}

TEST_F(PresenterLines, AScriptTooShortForALineKeepsNoFile) {
  EXPECT_TRUE(lines_of(beats(3, 10, 10.0)).empty());
  EXPECT_FALSE(fs::exists(file()));
  const std::string req = request(project_, {});
  const std::string tail = (dir_ / CLIPS).string() + "\n\n";
  ASSERT_GT(req.size(), tail.size());
  EXPECT_EQ(req.substr(req.size() - tail.size()), tail) << "no numbered lines after the folder";
}

TEST(PresenterClips, AClipBelongsToTheLineOfTheFirstNumberInItsName) {
  testing::TempDir tmp;
  const fs::path folder = tmp / "presenter";
  EXPECT_FALSE(clip_for(folder, 1)) << "no folder, no clip";
  for (const char* name : {"take 2 line 3.mp4", "Line 07.MOV", "03.jpg", "line 12.webm", "\xd9\xa4\xd9\xa2.m4v",
                           ".5.mp4", "presenter_03.mp4", "3.mov", "11 notes.txt"}) {
    tmp.write(std::string("presenter/") + name, "x");
  }
  fs::create_directories(folder / "9.mp4");
  // Two clips for line 3: the one saved last wins.
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(folder / "presenter_03.mp4", now - std::chrono::hours(1));
  fs::last_write_time(folder / "3.mov", now);

  struct Case {
    long long n;
    const char* clip;  // nullptr: none
  };
  for (const Case& c : std::vector<Case>{{2, "take 2 line 3.mp4"},
                                         {3, "3.mov"},
                                         {7, "Line 07.MOV"},
                                         {12, "line 12.webm"},
                                         {42, "\xd9\xa4\xd9\xa2.m4v"},
                                         {5, ".5.mp4"},
                                         {9, nullptr},
                                         {11, nullptr},
                                         {1, nullptr}}) {
    const auto found = clip_for(folder, c.n);
    if (c.clip) {
      EXPECT_EQ(found, folder / c.clip) << c.n;
    } else {
      EXPECT_FALSE(found) << c.n << " " << found->string();
    }
  }
  fs::last_write_time(folder / "presenter_03.mp4", now + std::chrono::hours(1));
  EXPECT_EQ(clip_for(folder, 3), folder / "presenter_03.mp4");
}

TEST(PresenterRequest, TheRequestNamesTheFolderAndNumbersEveryLineWithTwoDigitsAtLeast) {
  testing::TempDir tmp;
  const core::project::Project p(tmp / "Trip");
  const std::vector<Json> rows = {Json{{"n", 3}, {"beat", "a"}, {"text", "Hello there."}},
                                  Json{{"n", 104}, {"beat", "b"}, {"text", "Goodbye."}}};
  EXPECT_EQ(request(p, rows),
            "Using OpenArt, make a short video of my character talking to the camera for each line below, in my "
            "voice. The character says the line exactly as written, nothing added, and stops when it's said. "
            "Vertical framing is fine, but horizontal 16:9 is best.\n"
            "Name each one presenter_NN.mp4, where NN is the line's number. Save them in the folder below if you "
            "can; if not, give me a download link for each one and I'll save them there myself.\n" +
                (tmp / "Trip" / "presenter").string() + "\n\n03. Hello there.\n104. Goodbye.");
}

}  // namespace
}  // namespace kestrio::durvex::presenter
