#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "core/project.hpp"
#include "core/stack.hpp"
#include "durvex/brandkit.hpp"
#include "support/env.hpp"
#include "support/refusal.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::brandkit {
namespace {

namespace fs = std::filesystem;
using render::renderer::Finish;

// A real font the caption drawing step can read; installed with the build's packages.
const fs::path INTER = "/usr/share/fonts/opentype/inter/Inter-Regular.otf";

class KitTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  testing::ProjectsEnv env_{tmp_.path()};
  std::vector<std::string> lines_;
  base::LogFn log_ = [this](const std::string& l) { lines_.push_back(l); };

  fs::path kit_file(const std::string& slug) {
    return core::stack::data_dir() / "brand" / "channels" / slug / "kit.json";
  }
  void put(const std::string& slug, const std::string& text) {
    fs::create_directories(kit_file(slug).parent_path());
    base::write_atomic(kit_file(slug), text);
  }
  // A file of the kit folder of the default channel.
  void put_asset(const std::string& name) { base::write_atomic(folder("") / name, "x"); }
};

TEST(KitRecord, ReadingChecksEveryPartAndKeepsColoursInOneForm) {
  const BrandKit empty = base::read_record<BrandKit>(Json::object());
  EXPECT_TRUE(empty.on);
  EXPECT_FALSE(empty.logo || empty.caption || empty.lower_third || empty.intro || empty.voice || empty.music);
  EXPECT_EQ(base::write_record(empty).dump(),
            R"({"on":true,"logo":null,"colors":{"primary":null,"accent":null,"text":null},)"
            R"("fonts":{"heading":null,"body":null},"caption":null,"lower_third":null,"intro":null,)"
            R"("outro":null,"voice":null,"music":null})");

  const BrandKit kept = base::read_record<BrandKit>(Json::parse(
      R"({"colors": {"primary": " #ab12cd ", "accent": ""}, "caption": {"box_color": "#ffffff"}})"));
  EXPECT_EQ(kept.colors.primary, "#AB12CD");
  EXPECT_FALSE(kept.colors.accent.has_value());
  EXPECT_EQ(kept.caption->box_color, "#FFFFFF");

  struct Case {
    std::string text;
    std::string wanted;  // part of the refusal; "" when the kit stands
  };
  const std::vector<Case> cases = {
      {R"({"colors": {"primary": "   "}})", "not a colour: ''"},
      {R"({"colors": {"accent": "#abc"}})", "not a colour: '#abc'"},
      {R"({"colors": {"accent": "abcdef"}})", "not a colour"},
      {R"({"colors": {"accent": "#abcdeg"}})", "not a colour"},
      {R"({"caption": {"box_color": ""}})", "not a colour: ''"},
      {R"({"logo": {"size": 0.03}})", ""},
      {R"({"logo": {"size": 0.36}})", "size"},
      {R"({"logo": {"opacity": 0.05}})", "opacity"},
      {R"({"caption": {"words_per_line": 9}})", "words_per_line"},
      {R"({"caption": {"words_per_line": null}})", ""},
      {R"({"intro": {"crossfade": 2.5}})", "crossfade"},
      {R"({"music": {"volume_db": -41}})", "volume_db"},
      {R"({"logo": {"glow": 1}})", "glow"},
      {R"({"lower_third": {"style": "box", "shadow": true}})", "shadow"},
      {R"({"lower_third": {"slot": null, "on": false}})", ""},
      {R"({"voice": {"voice": "Kit"}})", "provider"},
      {R"({"logo": {"corner": "Top-Right"}})", "corner"},
      {R"({"colors": null})", "colors"},
  };
  for (const auto& c : cases) {
    const std::string got =
        testing::refusal<base::ValueError>([&] { base::read_record<BrandKit>(Json::parse(c.text)); });
    if (c.wanted.empty()) {
      EXPECT_EQ(got, "(accepted)") << c.text;
    } else {
      EXPECT_NE(got.find(c.wanted), std::string::npos) << c.text << " -> " << got;
    }
  }
}

TEST_F(KitTest, TheStoreKeepsOneKitPerChannelAndReadsItAfresh) {
  for (const std::string name : {"", "   ", "My channel"})
    EXPECT_EQ(kit_dir(name).filename(), "my-channel") << name;
  EXPECT_FALSE(load("Travel").has_value());
  EXPECT_FALSE(fs::exists(kit_dir("Travel")));

  BrandKit kit;
  kit.colors.accent = "#FF0000";
  kit.logo = Logo{};
  kit.logo->file = "logo.png";
  kit.logo->corner = "bottom-left";
  save("Travel", kit);
  const auto back = load("Travel");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(base::write_record(*back), base::write_record(kit));
  EXPECT_NE(base::read_file(kit_file("travel"))->find("\n \"on\": true"), std::string::npos);

  kit.on = false;
  save("Travel", kit);
  EXPECT_TRUE(load("Travel").has_value());
  EXPECT_FALSE(active("Travel").has_value());

  for (const std::string broken : {"{\"logo\": {\"glow\": 1}}", "not json", "{\"voice\": {}}"}) {
    put("travel", broken);
    EXPECT_FALSE(load("Travel").has_value()) << broken;
    EXPECT_EQ(*base::read_file(kit_file("travel")), broken) << "a broken kit is left as it is";
  }

  // A kit naming an added font that is gone is refused and the stored kit stays.
  put("travel", "{}");
  BrandKit fonts;
  fonts.fonts.heading = "kit/Gone.ttf:600";
  EXPECT_EQ(testing::refusal([&] { save("Travel", fonts); }),
            "That font isn't available any more: kit/Gone.ttf");
  EXPECT_EQ(*base::read_file(kit_file("travel")), "{}");

  base::write_atomic(kit_dir("Travel") / "logo.png", "png");
  save("Travel", std::nullopt);
  EXPECT_FALSE(fs::exists(kit_file("travel")));
  EXPECT_TRUE(fs::exists(kit_dir("Travel") / "logo.png"));
  save("Travel", std::nullopt);
}

TEST_F(KitTest, FontFilesAndAssetsStayInsideTheirFolders) {
  EXPECT_EQ(font_file("kit/sub/Name.ttf:700"), fonts_dir() / "Name.ttf");
  EXPECT_EQ(font_file("kit/../../etc/passwd").parent_path(), fonts_dir());
  EXPECT_EQ(font_file("Inter-VF.ttf:600").filename(), "Inter-VF.ttf");
  EXPECT_NE(font_file("Inter-VF.ttf:600").parent_path(), fonts_dir());

  put_asset("logo.png");
  fs::create_directories(folder("") / "clips");
  EXPECT_FALSE(asset("", "").has_value());
  EXPECT_EQ(asset("My channel", "/elsewhere/logo.png"), kit_dir("") / "logo.png");
  EXPECT_FALSE(asset("", "clips").has_value()) << "a folder is no asset";
  EXPECT_FALSE(asset("", "..").has_value());
  EXPECT_EQ(family("kit/Missing.ttf"), "");
}

TEST(KitLock, TheKitsValuesGoOverTheChannelsLock) {
  graphics::BrandLock base;
  base.accent = "#00FF00";
  base.fonts = Json{{"heading", "A"}};
  EXPECT_EQ(brand_lock(std::nullopt, base), base);
  EXPECT_FALSE(brand_lock(BrandKit{}, std::nullopt).has_value());

  BrandKit kit;
  kit.colors.primary = "#111111";
  kit.lower_third = LowerThirdKit{};
  kit.lower_third->style = "box";
  kit.lower_third->on = false;
  const auto lock = brand_lock(kit, base);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(lock->primary, "#111111");
  EXPECT_EQ(lock->accent, "#00FF00");
  EXPECT_EQ(lock->fonts, base.fonts);
  EXPECT_FALSE(lock->lower_third.has_value()) << "a lower third that is off stays out";
  EXPECT_FALSE(base.primary.has_value());

  kit.lower_third->on = true;
  ASSERT_TRUE(brand_lock(kit, std::nullopt)->lower_third.has_value());
  EXPECT_EQ(brand_lock(kit, std::nullopt)->lower_third->style, "box");
}

TEST(KitCaptions, TheCaptionLookScalesSizeAndOutline) {
  struct Case {
    std::string size, outline;
    int width, height, base_size;
    int want_size, want_outline;
  };
  const std::vector<Case> cases = {
      {"small", "none", 1920, 1080, 64, 51, 0},   {"medium", "thin", 1080, 1920, 64, 64, 3},
      {"large", "normal", 1920, 1080, 64, 77, 6}, {"xl", "thick", 1920, 1080, 64, 90, 9},
      {"medium", "thin", 960, 540, 10, 12, 2},    {"medium", "normal", 960, 540, 64, 64, 3},
      {"medium", "thick", 960, 540, 64, 64, 4},
  };
  for (const auto& c : cases) {
    BrandKit kit;
    kit.caption = CaptionKit{};
    kit.caption->size = c.size;
    kit.caption->outline = c.outline;
    render::CaptionStyle st;
    st.size = c.base_size;
    render::Canvas canvas;
    canvas.width = c.width;
    canvas.height = c.height;
    EXPECT_TRUE(caption_style(st, kit, canvas).empty());
    EXPECT_EQ(st.size, c.want_size) << c.size << " " << c.width;
    EXPECT_EQ(st.outline, c.want_outline) << c.outline << " " << c.width;
  }
}

TEST(KitCaptions, ColoursCaseAndWordsFollowTheKitOnlyWhereItSetsThem) {
  const render::Canvas canvas;
  BrandKit kit;
  kit.colors.accent = "#ABCDEF";
  render::CaptionStyle st;
  const Json before = base::write_record(st);
  caption_style(st, std::nullopt, canvas);
  EXPECT_EQ(base::write_record(st), before);

  caption_style(st, kit, canvas);
  EXPECT_EQ(st.highlight, "#ABCDEF") << "no caption part: the accent still lights the word";
  st = render::CaptionStyle{};
  kit.caption = CaptionKit{};
  kit.caption->on = false;
  caption_style(st, kit, canvas);
  EXPECT_EQ(base::write_record(st), before) << "a caption look that is off changes nothing";

  kit.caption->on = true;
  kit.caption->uppercase = false;
  kit.caption->box = true;
  kit.caption->position = "top";
  kit.caption->font = "kit/Missing.ttf";
  st.uppercase = true;
  st.words_per_chunk = 4;
  EXPECT_TRUE(caption_style(st, kit, canvas).empty());
  EXPECT_EQ(st.font, render::CaptionStyle{}.font) << "an unreadable font leaves the style's";
  EXPECT_FALSE(st.uppercase);
  EXPECT_TRUE(st.box);
  EXPECT_EQ(st.position, "top");
  EXPECT_EQ(st.words_per_chunk, 4);
  EXPECT_EQ(st.highlight, "#ABCDEF");

  kit.caption->uppercase.reset();
  kit.caption->highlight = "#000001";
  kit.caption->words_per_line = 2;
  caption_style(st, kit, canvas);
  EXPECT_TRUE(st.uppercase);
  EXPECT_EQ(st.highlight, "#000001");
  EXPECT_EQ(st.words_per_chunk, 2);
}

TEST_F(KitTest, ACaptionFontIsFoundByItsFamilyName) {
  ASSERT_TRUE(fs::is_regular_file(INTER)) << "fonts-inter is one of the build's packages";
  fs::copy_file(INTER, fonts_dir() / "Brand.otf");
  EXPECT_EQ(family("kit/Brand.otf:500"), "Inter");
  BrandKit kit;
  kit.caption = CaptionKit{};
  kit.caption->font = "kit/Brand.otf";
  render::CaptionStyle st;
  EXPECT_EQ(caption_style(st, kit, render::Canvas{}),
            std::vector<std::string>{(fonts_dir() / "Brand.otf").string()});
  EXPECT_EQ(st.font, "Inter");
}

TEST_F(KitTest, TheFinishTakesOnlyPartsWhoseFilesAreInTheKit) {
  BrandKit kit;
  kit.logo = Logo{};
  kit.logo->file = "logo.png";
  EXPECT_FALSE(finish("", kit).has_value()) << "the logo's file is gone";
  put_asset("logo.png");
  auto fin = finish("", kit);
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->logo, (kit_dir("") / "logo.png").string());
  EXPECT_EQ(fin->corner, "top-right");
  EXPECT_EQ(fin->logo_size, 0.1);
  EXPECT_EQ(fin->logo_opacity, 0.85);

  kit.logo->on = false;
  EXPECT_FALSE(finish("", kit).has_value());
  put_asset("in.mp4");
  kit.intro = Clip{"in.mp4", "Intro.mp4", 0.5};
  fin = finish("", kit);
  ASSERT_TRUE(fin.has_value());
  Finish want;
  want.intro = (kit_dir("") / "in.mp4").string();
  want.intro_fade = 0.5;
  EXPECT_EQ(*fin, want);
}

TEST_F(KitTest, PrepareAppliesTheActiveKitAndNamesWhatItPut) {
  render::Timeline tl;
  tl.mode = "durvex";
  const Json before = base::write_record(tl);
  const auto untouched = [&](const std::string& why) {
    lines_.clear();
    const KitRender r = prepare("", tl, log_);
    EXPECT_FALSE(r.finish.has_value()) << why;
    EXPECT_TRUE(r.fonts.empty()) << why;
    EXPECT_EQ(base::write_record(tl), before) << why;
    EXPECT_TRUE(lines_.empty()) << why;
  };
  untouched("no kit");
  put("my-channel", R"({"on": false, "colors": {"accent": "#FF0000"}})");
  untouched("a kit that is off");
  put("my-channel", R"({"colors": {"accent": "#FF0000"}, "logo": {"glow": 1}})");
  untouched("a damaged kit");
  put("my-channel", R"({"voice": {"provider": "x"}, "music": {"mode": "auto"}})");
  untouched("a kit of voice and music only");

  // An accent alone lights the caption word without naming a part.
  put("my-channel", R"({"colors": {"accent": "#FF0000"}})");
  lines_.clear();
  prepare("", tl, log_);
  EXPECT_EQ(tl.caption_style.highlight, "#FF0000");
  EXPECT_TRUE(lines_.empty());

  put_asset("logo.png");
  put_asset("out.mp4");
  put("my-channel",
      R"({"outro": {"file": "out.mp4"}, "caption": {"size": "xl"}, "logo": {"file": "logo.png"}})");
  tl = render::Timeline{};
  const KitRender r = prepare("My channel", tl, log_);
  ASSERT_TRUE(r.finish.has_value());
  EXPECT_TRUE(r.finish->logo.has_value());
  EXPECT_TRUE(r.finish->outro.has_value());
  EXPECT_EQ(tl.caption_style.size, 90);
  EXPECT_EQ(lines_, std::vector<std::string>{"Brand kit (My channel): logo, outro, captions"});
}

TEST_F(KitTest, TheExportOffsetIsKeptAtThreeDecimals) {
  const auto project = core::project::Project::create(tmp_ / "projects" / "p", "Demo", "durvex");
  const auto stored = [&] { return project.load().value("export_offset", Json()); };
  const auto updated = [&] { return project.load().value("updated", Json()); };
  EXPECT_EQ(offset_of(project), 0.0);
  const Json stamp = updated();
  record_offset(project, 0.0);
  EXPECT_TRUE(stored().is_null()) << "0 over nothing writes nothing";
  EXPECT_EQ(updated(), stamp);

  record_offset(project, 2.0004);
  EXPECT_EQ(stored(), 2.0);
  record_offset(project, 2.0006);
  EXPECT_EQ(stored(), 2.001);
  EXPECT_EQ(offset_of(project), 2.001);
  Json data = project.load();
  data["export_offset"] = 2.0004;
  project.save(data);
  record_offset(project, 2.0);
  EXPECT_EQ(stored(), 2.0004) << "the same at 3 decimals: nothing written";
  record_offset(project, 0);
  EXPECT_EQ(stored(), 0.0);

  EXPECT_EQ(offset_of(core::project::Project(tmp_ / "projects" / "none")), 0.0);
}

}  // namespace
}  // namespace kestrio::durvex::brandkit
