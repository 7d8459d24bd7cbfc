// The Build page's smaller panels over real HTTP: the channel's accuracy confirmation, shared by
// every project of the channel, and the presenter's own lines with the request note beside the
// clips.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "core/project.hpp"
#include "durvex/channel.hpp"
#include "durvex/script.hpp"
#include "durvex/service.hpp"
#include "engine_routes.hpp"

namespace kestrio::server {
namespace {

namespace fs = std::filesystem;
namespace svc = durvex::service;
namespace channel = durvex::channel;

class PageRoutes : public EngineRoutes {
 protected:
  void SetUp() override {
    EngineRoutes::SetUp();
    dir_ = svc::create_project("Trip", "durvex", "Cooks")["dir"].get<std::string>();
  }
  std::string error_of(const std::string& method, const std::string& path, std::optional<std::string> body) {
    const auto r = call(method, path, std::move(body));
    EXPECT_EQ(r.status, 400) << path << " " << r.body;
    return base::json_parse(r.body).value("error", "");
  }
  void channel_settings(const std::function<void(channel::ChannelSettings&)>& change) {
    channel::ChannelSettings s = channel::load("Cooks");
    change(s);
    channel::save("Cooks", s);
  }
  // A script of 20 lines of 13 words, each 5 s long, so they start 5.4 s apart.
  void save_script() {
    durvex::script::Script sc;
    for (int k = 0; k < 20; ++k) {
      durvex::script::Beat b;
      b.id = "b" + std::to_string(k);
      b.text = "Line " + std::to_string(k) + " has thirteen words in it so that it lasts five seconds here.";
      b.est_seconds = 5.0;
      sc.beats.push_back(b);
    }
    svc::save_script(core::project::Project(dir_), sc);
  }

  std::string dir_;
};

TEST_F(PageRoutes, TheAccuracyConfirmationBelongsToTheChannel) {
  const std::string other = svc::create_project("Dams", "durvex", "Cooks")["dir"].get<std::string>();
  const std::string elsewhere = svc::create_project("Cars", "durvex", "Drives")["dir"].get<std::string>();
  const Json off = {{"channel", "Cooks"}, {"footage", "cc"}, {"confirm_accuracy", false}};
  EXPECT_EQ(ok("GET", "/project/channel-settings?dir=" + dir_), off);

  Json on = off;
  on["confirm_accuracy"] = true;
  EXPECT_EQ(ok("PUT", "/project/channel-settings/confirm", Json{{"dir", dir_}, {"on", "yes"}}.dump()), on);
  EXPECT_EQ(ok("GET", "/project/channel-settings?dir=" + other), on) << "another project of the same channel";
  EXPECT_EQ(ok("GET", "/project/channel-settings?dir=" + elsewhere)["confirm_accuracy"], false);

  EXPECT_EQ(ok("PUT", "/project/channel-settings/confirm", Json{{"dir", other}}.dump()), off) << "no on is off";
  EXPECT_EQ(*base::read_file(channel::path("Cooks")), "{}") << "only what differs from the defaults is kept";

  // A settings file that isn't a valid record fails both and is left as it was.
  const std::string broken = R"({"footage": "sometimes"})";
  base::write_atomic(channel::path("Cooks"), broken);
  error_of("GET", "/project/channel-settings?dir=" + dir_, std::nullopt);
  error_of("PUT", "/project/channel-settings/confirm", Json{{"dir", dir_}, {"on", true}}.dump());
  EXPECT_EQ(*base::read_file(channel::path("Cooks")), broken);

  EXPECT_EQ(error_of("GET", "/project/channel-settings", std::nullopt), "Missing or unknown: 'dir'");
  EXPECT_EQ(error_of("PUT", "/project/channel-settings/confirm", R"({"on": true})"), "Missing or unknown: 'dir'");
  EXPECT_EQ(error_of("GET", "/project/channel-settings?dir=" + (tmp_ / "home").string(), std::nullopt),
            "Projects must live in the Kestrio projects folder.");
}

TEST_F(PageRoutes, PresenterLinesAreOffUnlessTheChannelsPresenterMakesOwnClips) {
  save_script();
  for (const char* mode : {"picture", "talking"}) {
    channel_settings([&](channel::ChannelSettings& s) { s.presenter_mode = mode; });
    EXPECT_EQ(ok("GET", "/project/presenter-lines?dir=" + dir_), (Json{{"on", false}})) << mode;
    EXPECT_EQ(ok("POST", "/project/presenter-lines", Json{{"dir", dir_}, {"repick", true}}.dump()), (Json{{"on", false}}))
        << mode;
  }
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "presenter"));
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "presenter_lines.json"));

  channel_settings([](channel::ChannelSettings& s) { s.presenter_mode = "own"; });
  const std::string bare = svc::create_project("Empty", "durvex", "Cooks")["dir"].get<std::string>();
  EXPECT_EQ(ok("GET", "/project/presenter-lines?dir=" + bare),
            (Json{{"on", true}, {"consent", false}, {"lines", Json::array()}, {"folder", ""}, {"request", ""}}))
      << "no script: nothing to pick and no note";
  EXPECT_FALSE(fs::exists(fs::path(bare) / "presenter"));
}

TEST_F(PageRoutes, PresenterLinesKeepTheirNumbersAndTheNoteFollowsTheRequest) {
  save_script();
  channel_settings([](channel::ChannelSettings& s) {
    s.presenter_mode = "own";
    s.presenter_every = 30;
  });
  const fs::path folder = fs::path(dir_) / "presenter";
  const fs::path note = folder / "lines for Claude.txt";

  Json view = ok("GET", "/project/presenter-lines?dir=" + dir_);
  ASSERT_EQ(view["lines"].size(), 3u) << view;
  EXPECT_EQ(view["on"], true);
  EXPECT_EQ(view["consent"], false) << "the lines are listed before the consent box is ticked";
  EXPECT_EQ(view["lines"][1], (Json{{"n", 2},
                                    {"beat", "b10"},
                                    {"text", "Line 10 has thirteen words in it so that it lasts five seconds here."},
                                    {"changed", false},
                                    {"clip", nullptr}}));
  EXPECT_EQ(view["folder"], folder.string());
  EXPECT_EQ(view["note"], note.string());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(*base::read_file(note), view["request"].get<std::string>());
  EXPECT_NE(view["request"].get<std::string>().find(folder.string() + "\n\n01. Line 5 "), std::string::npos);

  // Asking again with nothing changed leaves the note alone.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(note, old);
  base::write_atomic(folder / "presenter_02.mp4", "clip");
  channel_settings([](channel::ChannelSettings& s) {
    s.presenter_mode = "own";
    s.presenter_every = 30;
    s.presenter_consent = true;
  });
  view = ok("POST", "/project/presenter-lines", Json{{"dir", dir_}}.dump());
  EXPECT_EQ(view["consent"], true);
  EXPECT_EQ(view["lines"][1]["clip"], (folder / "presenter_02.mp4").string());
  EXPECT_EQ(fs::last_write_time(note), old);

  // Line 2 re-voiced in the editor: its clip says the old words, and picking again takes the new.
  base::write_atomic(fs::path(dir_) / "edits.json",
                     Json{{"ops", {{{"op", "voice"},
                                    {"beat", "b10"},
                                    {"from", "Line 10 has thirteen words in it so that it lasts five seconds here."},
                                    {"text", "Line 10 in new words that still last about five seconds, more or less."}}}}}
                         .dump());
  view = ok("GET", "/project/presenter-lines?dir=" + dir_);
  EXPECT_EQ(view["lines"][1]["changed"], true);
  EXPECT_EQ(view["lines"][1]["text"], "Line 10 has thirteen words in it so that it lasts five seconds here.");
  view = ok("POST", "/project/presenter-lines", Json{{"dir", dir_}, {"repick", 1}}.dump());
  EXPECT_EQ(view["lines"][1]["text"], "Line 10 in new words that still last about five seconds, more or less.");
  EXPECT_EQ(view["lines"][1]["changed"], false);
  EXPECT_EQ(*base::read_file(note), view["request"].get<std::string>());
  EXPECT_NE(fs::last_write_time(note), old);

  // A note that isn't UTF-8 fails the call; the picked lines stay kept.
  base::write_atomic(note, "\xff\xfe");
  error_of("GET", "/project/presenter-lines?dir=" + dir_, std::nullopt);
  EXPECT_TRUE(fs::exists(fs::path(dir_) / "presenter_lines.json"));

  EXPECT_EQ(error_of("POST", "/project/presenter-lines", "{}"), "Projects must live in the Kestrio projects folder.")
      << "no folder anywhere is an empty one";
}

}  // namespace
}  // namespace kestrio::server
