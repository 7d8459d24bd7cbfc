#include "render/sfx.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <thread>

#include "base/errors.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::render::sfx {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(SfxSynth, SeedsToneFactorsAndRefusals) {
  EXPECT_EQ(seed_of_variant("soft", "whoosh", 0), 10796u);
  EXPECT_EQ(seed_of_variant("punchy", "typing", 2), 14097u);
  for (int tone : {0, -3}) {
    const ToneFactors f = tone_of(tone);
    EXPECT_EQ(f.t_len, 1.0);
    EXPECT_EQ(f.t_pitch, 1.0);
    EXPECT_EQ(f.t_q, 1.0);
  }
  const ToneFactors a = tone_of(5), b = tone_of(5);
  EXPECT_EQ(a.t_len, b.t_len);
  EXPECT_TRUE(a.t_len >= 0.75 && a.t_len < 1.25 && a.t_pitch >= 0.65 && a.t_pitch < 1.45 && a.t_q >= 0.75 &&
              a.t_q < 1.4);
  for (auto [set, kind] : {std::pair{"Soft", "whoosh"}, std::pair{"soft", "boom"}}) {
    try {
      synth(set, kind);
      ADD_FAILURE() << set << "/" << kind;
    } catch (const base::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unknown sound ") + set + "/" + kind);
    }
  }
}

TEST(SfxSynth, EverySoundIsNormalisedDeterministicAndSizedByItsKind) {
  struct Case {
    const char* set;
    const char* kind;
    std::size_t frames;  // 0: varies with the variant
    bool centred;
  };
  const Case cases[] = {{"soft", "pop", 5760, true},     {"punchy", "pop", 4320, true}, {"soft", "tick", 1680, true},
                        {"punchy", "tick", 1680, true},  {"soft", "typing", 288000, false},
                        {"soft", "whoosh", 0, false},    {"punchy", "swipe", 0, false}, {"soft", "riser", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.set) + "/" + c.kind);
    const Sound s = synth(c.set, c.kind, 1);
    if (c.frames) {
      EXPECT_EQ(s.size(), c.frames);
    }
    EXPECT_EQ(s, synth(c.set, c.kind, 1)) << "same arguments, same samples";
    double peak = 0, mean_l = 0, mean_r = 0;
    for (const auto& f : s) {
      peak = std::max({peak, std::fabs(f[0]), std::fabs(f[1])});
      mean_l += f[0];
      mean_r += f[1];
    }
    EXPECT_EQ(peak, 1.0);
    EXPECT_NEAR(mean_l / s.size(), 0, 1e-9);
    EXPECT_NEAR(mean_r / s.size(), 0, 1e-9);
    if (c.centred) {
      for (const auto& f : s) ASSERT_NEAR(f[0], f[1], 1e-12);
    }
  }
  // A typing variant sounds the same in every tone; a pop keeps its length.
  EXPECT_EQ(synth("soft", "typing", 0, 3), synth("soft", "typing", 0, 0));
  EXPECT_EQ(synth("punchy", "pop", 2, 6).size(), 4320u);
  EXPECT_NE(synth("soft", "whoosh", 0), synth("soft", "whoosh", 1));
}

TEST(SfxSynth, TypingKeysAndAWhooshThatTravels) {
  const Sound typing = synth("soft", "typing", 0);
  for (std::size_t i = 0; i < 960; ++i) ASSERT_NEAR(typing[i][0], typing[0][0], 1e-12) << "silent before the first key";
  EXPECT_NE(typing[960][0], typing[0][0]);

  // Find a whoosh variant that travels left to right, and check its first and last quarters.
  for (int n = 0; n < 3; ++n) {
    const Sound w = synth("soft", "whoosh", n);
    double first_l = 0, first_r = 0, last_l = 0, last_r = 0;
    const std::size_t q = w.size() / 4;
    for (std::size_t i = 0; i < q; ++i) {
      first_l += std::fabs(w[i][0]);
      first_r += std::fabs(w[i][1]);
      last_l += std::fabs(w[w.size() - 1 - i][0]);
      last_r += std::fabs(w[w.size() - 1 - i][1]);
    }
    EXPECT_TRUE((first_l > first_r && last_r > last_l) || (first_r > first_l && last_l > last_r)) << n;
  }
}

TEST(SfxSynth, Helpers) {
  const std::vector<double> impulse = {1, 0, 0, 0};
  EXPECT_EQ(bandpass_sweep(impulse, {99999, 99999, 99999, 99999}, 1), bandpass_sweep(impulse, {12000, 12000, 12000, 12000}, 1));
  EXPECT_EQ(bandpass_sweep(impulse, {1, 1, 1, 1}, 1), bandpass_sweep(impulse, {20, 20, 20, 20}, 1));
  EXPECT_EQ(env(11, 0, 2, 2), env(11, 0.001, 2, 2));
  EXPECT_EQ(env(11, 1, 2, 2), env(11, 0.999, 2, 2));
  const Sound left = stereo({0.5, -0.5}, -1, -1);
  EXPECT_NEAR(left[0][1], 0, 1e-16);
  EXPECT_EQ(left[0][0], 0.5);
  const Sound centre = stereo({1.0}, 0, 0);
  EXPECT_NEAR(centre[0][0], 0.70711, 1e-5);
  EXPECT_NEAR(centre[0][1], 0.70711, 1e-5);
}

class SfxFiles : public ::testing::Test {
 protected:
  TempDir data_{"kestrio-sfx"};
  ScopedEnv env_{"PRAMBLE_DATA", data_.path().string()};
};

TEST_F(SfxFiles, AssetIdsNameFilesInTheSetFolders) {
  const fs::path dir = folder();
  EXPECT_EQ(dir, data_.path() / "sfx" / "v1");
  struct Case {
    const char* id;
    const char* file;  // relative to the sound folder; nullptr: refused
  };
  const Case cases[] = {{"sfx:soft/whoosh_2", "soft/whoosh_2.wav"},
                        {"sfx:soft/whoosh_2~0", "soft/whoosh_2.wav"},
                        {"sfx:soft/whoosh_2~", "soft/whoosh_2.wav"},
                        {"soft/whoosh_2", "soft/whoosh_2.wav"},
                        {"sfx:punchy/swipe_1~7", "punchy/swipe_1~7.wav"},
                        {"sfx:soft/whoosh_02", "soft/whoosh_02.wav"},
                        {"sfx:punchy/swipe_1~8", nullptr},
                        {"sfx:soft/whoosh_3", nullptr},
                        {"sfx:soft/whoosh_-1", nullptr},
                        {"sfx:soft/whoosh_", nullptr},
                        {"sfx:soft/whoosh", nullptr},
                        {"sfx:Soft/whoosh_1", nullptr},
                        {"sfx:soft/sub/whoosh_2", nullptr},
                        {"sfx:soft/boom_1", nullptr},
                        {"sfx:../../etc/pop_1", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    if (!c.file) {
      try {
        path_for(c.id);
        ADD_FAILURE() << "accepted";
      } catch (const base::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), std::string("unknown sound effect '") + c.id + "'");
      }
      continue;
    }
    const std::string path = path_for(c.id);
    EXPECT_EQ(path, (dir / c.file).string());
    EXPECT_TRUE(fs::is_regular_file(path));
  }
  EXPECT_FALSE(fs::exists(dir / "Soft"));
  EXPECT_TRUE(is_sfx("sfx:"));
  EXPECT_FALSE(is_sfx(""));
  EXPECT_FALSE(is_sfx("soft/whoosh_2"));
}

TEST_F(SfxFiles, WavFormatTruncatesToFullScale) {
  const fs::path path = data_.path() / "t.wav";
  write_wav(path, {{1.0, -1.0}, {2.0, -2.0}, {0.99999, -0.99999}, {0.0, 0.5}});
  const std::string bytes = testing::read_file(path);
  ASSERT_EQ(bytes.size(), 44u + 16u);
  auto u16 = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
                                          (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8); };
  auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(u16(22), 2u);         // channels
  EXPECT_EQ(u32(24), 48000u);     // rate
  EXPECT_EQ(u32(28), 192000u);    // bytes per second
  EXPECT_EQ(u16(32), 4u);         // block
  EXPECT_EQ(u16(34), 16u);        // bits
  auto sample = [&](int i) { return static_cast<std::int16_t>(u16(44 + 2 * i)); };
  const std::vector<int> want = {32767, -32767, 32767, -32767, 32766, -32766, 0, 16383};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(sample(i), want[i]) << i;
}

TEST_F(SfxFiles, FilesAreByteIdenticalAndMadeOnceEvenWhenAskedTwiceAtOnce) {
  const std::string id = "sfx:punchy/riser_1~3";
  std::string a, b;
  std::thread t1([&] { a = path_for(id); });
  std::thread t2([&] { b = path_for(id); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  // Every kind comes out byte for byte the same when its file is made again.
  for (const std::string& kind : KINDS) {
    const std::string path = path_for("sfx:punchy/" + kind + "_1~3");
    const std::string first = testing::read_file(path);
    fs::remove(path);
    EXPECT_EQ(testing::read_file(path_for("sfx:punchy/" + kind + "_1~3")), first) << kind;
  }
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(fs::path(a).parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, KINDS.size()) << "no part file left behind";
}

TEST(SfxLength, TableAndToneFactor) {
  EXPECT_EQ(length("whoosh"), 0.8);
  EXPECT_EQ(length("pop", 5), 0.12);
  EXPECT_EQ(length("typing"), 6.0);
  EXPECT_EQ(length("swipe", 3), base::round_half_even(0.38 * tone_of(3).t_len, 3));
  EXPECT_THROW(length("boom"), base::KeyError);
}

TEST(SfxLevel, ChoiceNicheAndOrientation) {
  struct Case {
    std::optional<std::string> choice, niche;
    bool vertical;
    const char* level;
    const char* set;
  };
  const Case cases[] = {
      {"off", "gaming", false, "off", "punchy"},
      {"Normal", "history", false, "subtle", "soft"},
      {std::nullopt, "  History ", false, "subtle", "soft"},
      {std::nullopt, "science & technology", false, "subtle", "punchy"},
      {"auto", "gaming news", false, "subtle", "punchy"},
      {std::nullopt, "fitness & health", false, "subtle", "soft"},
      {std::nullopt, "biotech", false, "normal", "punchy"},
      {std::nullopt, "pets", true, "normal", "soft"},
      {std::nullopt, "pets", false, "subtle", "soft"},
      {std::nullopt, "history", true, "subtle", "soft"},
      {std::nullopt, std::nullopt, false, "subtle", "soft"},
      {"", "", true, "normal", "soft"},
      {std::nullopt, "Cars & Travel", false, "normal", "punchy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.niche.value_or("(none)"));
    EXPECT_EQ(level_for(c.choice, c.niche, c.vertical), c.level);
    EXPECT_EQ(set_for(c.niche), c.set);
  }
}

// A timeline in its stored form with the given video items and beat ids.
Json timeline(Json video, const std::vector<std::string>& beats = {}, Json mix = Json::object()) {
  Json tl = Json::object();
  tl["tracks"] = Json{{"video", std::move(video)}};
  Json b = Json::array();
  for (const auto& id : beats) b.push_back(Json{{"id", id}});
  tl["beats"] = b;
  tl["mix"] = std::move(mix);
  return tl;
}

Json item(double start, double end, const char* kind, Json graphic = nullptr, double fade = 0) {
  Json j = Json{{"start", start}, {"end", end}, {"kind", kind}, {"graphic", std::move(graphic)}};
  if (fade > 0) j["transition_in"] = Json{{"type", "fade"}, {"duration", fade}};
  return j;
}

const Json kText = Json{{"layers", Json::array({Json{{"type", "text"}, {"text", "Hi"}}})}};

Json worked_example() {
  return timeline(Json::array({item(0, 21.0, "video"), item(20.0, 30.0, "video", nullptr, 1.0),
                               item(30.0, 31.0, "graphic", Json{{"bg", "x"}}), item(31.0, 60.0, "video", kText)}));
}

TEST(SfxPlace, WorkedExamples) {
  const auto soft = place(worked_example(), "normal", "soft", 0);
  ASSERT_EQ(soft.size(), 2u);
  EXPECT_EQ(soft[0].dump(), Json({{"id", "sfx-000"}, {"asset", "sfx:soft/riser_2"}, {"start", 18.7}, {"end", 20.5},
                                  {"source_in", 0.0}, {"gain_db", -11.0}, {"fade_in", 0.0}, {"fade_out", 0.0},
                                  {"loop", false}})
                                .dump());
  EXPECT_EQ(soft[1]["asset"], "sfx:soft/whoosh_1");
  EXPECT_EQ(soft[1]["start"], 29.56);
  EXPECT_EQ(soft[1]["end"], 30.36);
  EXPECT_EQ(soft[1]["gain_db"], -10.0);

  const auto punchy = place(worked_example(), "normal", "punchy", 0);
  ASSERT_EQ(punchy.size(), 2u);
  EXPECT_EQ(punchy[0]["asset"], "sfx:punchy/riser_2");
  EXPECT_EQ(punchy[0]["gain_db"], -8.0);
  EXPECT_EQ(punchy[1]["asset"], "sfx:punchy/swipe_0");
  EXPECT_EQ(punchy[1]["start"], 29.848);
  EXPECT_EQ(punchy[1]["end"], 30.228);

  EXPECT_TRUE(place(worked_example(), "off").empty());
  EXPECT_TRUE(place(worked_example(), "loud").empty());
}

TEST(SfxPlace, SpacingLimitsAndRiserCount) {
  // Section changes every 3 s from 3 s on: "normal" keeps one every 2.5 s at most 8 a minute.
  Json video = Json::array({item(0, 3, "video")});
  for (int i = 1; i <= 20; ++i) video.push_back(item(3.0 * i, 3.0 * i + 3, "video", nullptr, 0.000001));
  const auto normal = place(timeline(video), "normal", "soft", 0);
  std::vector<std::string> kinds;
  for (const auto& s : normal) kinds.push_back(s["asset"].get<std::string>().substr(9, 5));
  ASSERT_GE(kinds.size(), 7u);
  EXPECT_EQ(kinds[0], "riser");
  EXPECT_EQ(kinds[1], "whoos");
  EXPECT_EQ(kinds[2], "whoos");
  EXPECT_EQ(kinds[3], "riser");
  EXPECT_EQ(kinds[6], "riser");
  // "subtle": 6 s apart and at most three within 30 s of each other, whooshes only.
  const auto subtle = place(timeline(video), "subtle", "soft", 0);
  for (const auto& s : subtle) EXPECT_NE(s["asset"].get<std::string>().find("whoosh"), std::string::npos);
  for (std::size_t i = 1; i < subtle.size(); ++i)
    EXPECT_GE(subtle[i]["start"].get<double>() - subtle[i - 1]["start"].get<double>(), 6.0 - 1e-9);

  // Edges: 0.99 s refused, 1.0 s kept; total 60: 59.5 kept, 59.51 refused.
  auto one = [](double t) {
    return place(timeline(Json::array({item(0, 0.5, "video"), item(t - 0.25, 60, "video", kText)})), "normal", "soft", 0)
        .size();
  };
  EXPECT_EQ(one(0.99), 0u);
  EXPECT_EQ(one(1.0), 1u);
  EXPECT_EQ(one(59.5), 1u);
  EXPECT_EQ(one(59.51), 0u);
}

TEST(SfxPlace, TypingSoundsFollowTheTypedWords) {
  auto typed = [](double at, const std::string& text, double cps) {
    return Json{{"layers", Json::array({Json{{"type", "typed"}, {"at", at}, {"text", text}, {"cps", cps}}})}};
  };
  // Typing starts 0.5 s in (at 0.32 + LEAD) and lasts 2.0 s (28 letters at 14).
  const Json tl = timeline(Json::array({item(0, 40, "video"), item(40, 45, "video", typed(0.32, std::string(28, 'x'), 14)),
                                        item(45, 70, "video")}));
  const auto s = place(tl, "normal", "punchy", 5);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["start"], 40.5);
  EXPECT_EQ(s[0]["end"], 42.5);
  EXPECT_EQ(s[0]["fade_out"], 0.08);
  EXPECT_EQ(s[0]["asset"].get<std::string>().find('~'), std::string::npos) << "typing carries no tone";
  // 0.2 s of typing or less is a pop on "normal", nothing on "subtle".
  const Json short_typing = timeline(Json::array({item(0, 40, "video"), item(40, 45, "video", typed(0.32, "abc", 15)),
                                                  item(45, 70, "video")}));
  const auto p = place(short_typing, "normal", "soft", 0);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["start"], 40.25);
  EXPECT_NE(p[0]["asset"].get<std::string>().find("pop"), std::string::npos);
  EXPECT_TRUE(place(short_typing, "subtle", "soft", 0).empty());
  // 8 s of typing in a long item is a 6-second sound.
  const Json long_typing = timeline(Json::array({item(0, 40, "video"), item(40, 55, "video", typed(0, std::string(112, 'x'), 14)),
                                                 item(55, 70, "video")}));
  const auto l = place(long_typing, "normal", "soft", 0);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NEAR(l[0]["end"].get<double>() - l[0]["start"].get<double>(), 6.0, 1e-9);
}

TEST(SfxPlace, SeedAndRefresh) {
  EXPECT_EQ(seed_of(timeline(Json::array(), {"a", "bc"})), 3);
  // Only the first 200 characters count: 150 a and 50 b, (150 * 97 + 50 * 98) % 97.
  EXPECT_EQ(seed_of(timeline(Json::array(), {std::string(150, 'a'), std::string(100, 'b')})), 50);

  Json tl = worked_example();
  tl["beats"] = Json::array({Json{{"id", "a"}}, Json{{"id", "bc"}}});
  tl["mix"] = Json{{"sfx_level", "normal"}, {"sfx_set", "soft"}};
  refresh(tl);
  ASSERT_EQ(tl["tracks"]["sfx"].size(), 2u);
  EXPECT_NE(tl["tracks"]["sfx"][0]["asset"].get<std::string>().find("~3"), std::string::npos);

  // A deleted sound stays away while placement puts it within 0.3 s; the other keeps its id.
  const double first = tl["tracks"]["sfx"][0]["start"].get<double>();
  tl["mix"]["sfx_removed"] = Json::array({first + 0.25});
  refresh(tl);
  ASSERT_EQ(tl["tracks"]["sfx"].size(), 1u);
  EXPECT_EQ(tl["tracks"]["sfx"][0]["id"], "sfx-001");
  tl["mix"]["sfx_removed"] = Json::array({first + 0.5});
  refresh(tl);
  EXPECT_EQ(tl["tracks"]["sfx"].size(), 2u);

  // "off" empties the track and keeps the deleted list; no mix or tracks at all are added.
  tl["mix"]["sfx_level"] = "off";
  refresh(tl);
  EXPECT_TRUE(tl["tracks"]["sfx"].empty());
  EXPECT_EQ(tl["mix"]["sfx_removed"].size(), 1u);
  Json bare = Json::object();
  refresh(bare);
  EXPECT_TRUE(bare["mix"].is_object());
  EXPECT_EQ(bare["tracks"]["sfx"], Json::array());
}

}  // namespace
}  // namespace kestrio::render::sfx
