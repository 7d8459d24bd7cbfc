#include "render/timeline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "core/project.hpp"
#include "support/temp_dir.hpp"
#include "support/refusal.hpp"

namespace kestrio::render {
namespace {

using base::json_parse;
using base::json_text;
using base::RecordError;

// The refusal sentence of reading `text` as T, or "" when it was accepted.
template <class T>
std::string refusal(const std::string& text) {
  return kestrio::testing::refusal<RecordError>([&] { base::read_record<T>(json_parse(text)); }, "");
}

struct Case {
  std::string text;
  std::string sentence;  // "" when the record is accepted
};

template <class T>
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(refusal<T>(c.text), c.sentence) << c.text;
}

TEST(TimelineItems, CanvasBoundsAndEvenness) {
  expect_cases<Canvas>({
      {R"({"width": 1921})", "width must be even (H.264 needs even dimensions)."},
      {R"({"width": 15})", "width must be at least 16."},
      {R"({"width": 16})", ""},
      {R"({"width": 7680, "height": 7680})", ""},
      {R"({"width": 7682})", "width must be at most 7680."},
      {R"({"width": 1921, "height": 1081})",
       "width must be even (H.264 needs even dimensions); height must be even (H.264 needs even "
       "dimensions)."},
      {R"({"fps": 0})", "fps must be at least 1."},
      {R"({"fps": 120})", ""},
      {R"({"fps": 30, "aspect": "16:9"})", "aspect is not a known field."},
  });
  const Canvas c = base::read_record<Canvas>(Json::object());
  EXPECT_EQ(json_text(base::write_record(c)), R"({"width": 1920, "height": 1080, "fps": 30})");
}

TEST(TimelineItems, TransitionCutsAreNormalisedAndFadesNeedALength) {
  const auto cut =
      base::read_record<Transition>(json_parse(R"({"type": "cut", "duration": 2.0, "style": "dip"})"));
  EXPECT_EQ(cut.duration, 0.0);
  EXPECT_EQ(cut.style, "dip");
  expect_cases<Transition>({
      {R"({"type": "fade"})", "a fade needs a duration > 0."},
      {R"({"type": "fade", "duration": 5.0})", ""},
      {R"({"type": "fade", "duration": 5.01})", "duration must be at most 5."},
      {R"({"type": "cut", "duration": -1})", "duration must be at least 0."},
      {R"({"type": "wipe"})", R"(type must be one of "cut", "fade".)"},
      {R"({"style": "grey"})", ""},
      {R"({"style": "gray"})",
       R"(style must be one of "dissolve", "dip", "flash", "blur", "slide", "grey".)"},
  });
}

TEST(TimelineItems, TimedItemsLastAtLeastEps) {
  expect_cases<AudioItem>({
      {R"({"id": "v1", "start": 0.0, "end": 0.001, "asset": "a"})", ""},
      // 1.001 - 1.0 in double precision is just under 0.001
      {R"({"id": "v1", "start": 1.0, "end": 1.001, "asset": "a"})", "item v1: end must be after start."},
      {R"({"id": "v1", "start": 3.0, "end": 2.0, "asset": "a"})", "item v1: end must be after start."},
      {R"({"id": "v1", "start": -0.1, "end": 2.0, "asset": "a"})", "start must be at least 0."},
      {R"({"id": "v1", "start": 0, "asset": "a"})", "end is required."},
      {R"({"id": "v1", "start": 0, "end": 1, "asset": ""})", ""},
      {R"({"id": "v1", "start": 0, "end": 1})", "asset is required."},
      {R"({"id": "v1", "start": 0, "end": 1, "asset": "a", "fade_out": -1})", "fade_out must be at least 0."},
      {R"({"id": "v1", "start": 0, "end": 1, "asset": "a", "duration": 1})",
       "duration is not a known field."},
  });
}

TEST(TimelineItems, VideoItemKindsAssetsAndSpeed) {
  expect_cases<VideoItem>({
      {R"({"id": "shot7", "start": 0, "end": 2})", "kind is required."},
      {R"({"id": "shot7", "start": 0, "end": 2, "kind": "video"})", "item shot7: video needs an asset."},
      {R"({"id": "shot7", "start": 0, "end": 2, "kind": "image", "asset": ""})",
       "item shot7: image needs an asset."},
      {R"({"id": "c1", "start": 0, "end": 2, "kind": "color"})", ""},
      {R"({"id": "card2", "start": 0, "end": 2, "kind": "graphic"})",
       "item card2: a graphic needs its shot."},
      {R"({"id": "card2", "start": 0, "end": 2, "kind": "graphic", "graphic": {}})",
       "item card2: a graphic needs its shot."},
      {R"({"id": "card2", "start": 0, "end": 2, "kind": "graphic", "graphic": {"layers": []}})", ""},
      {R"({"id": "card2", "start": 0, "end": 2, "kind": "graphic", "graphic": "title"})",
       "graphic must be an object or null."},
      // the length is reported, not the missing asset
      {R"({"id": "shot7", "start": 1, "end": 1, "kind": "video"})", "item shot7: end must be after start."},
      {R"({"id": "s", "start": 0, "end": 2, "kind": "video", "asset": "a", "speed": 0.5})", ""},
      {R"({"id": "s", "start": 0, "end": 2, "kind": "video", "asset": "a", "speed": 2.0})", ""},
      {R"({"id": "s", "start": 0, "end": 2, "kind": "video", "asset": "a", "speed": 0.49})",
       "speed must be at least 0.5."},
      {R"({"id": "s", "start": 0, "end": 2, "kind": "video", "asset": "a", "speed": 2.01})",
       "speed must be at most 2."},
      {R"({"id": "s", "start": 0, "end": 2, "kind": "video", "asset": "a", "motion": {"start_zoom": 0.9}})",
       "motion.start_zoom must be at least 1."},
      {R"({"id": "s", "start": 0, "end": 2, "kind": "video", "asset": "a", "fit": "fill"})",
       R"(fit must be one of "cover", "contain", "blur".)"},
      {R"({"id": "s", "start": 0, "end": 2, "kind": "video", "asset": "a", "volume": 1})",
       "volume is not a known field."},
  });
}

TEST(TimelineItems, WordsCaptionsOverlaysAndPopups) {
  expect_cases<CaptionItem>({
      {R"({"id": "c", "start": 0, "end": 1, "words": []})", ""},
      {R"({"id": "c", "start": 0, "end": 1})", "words is required."},
      {R"({"id": "c", "start": 0, "end": 1, "words": [{"w": "hi", "s": 0.1, "e": 0.3, "p": 0.9}]})",
       "words[0].p is not a known field."},
      // the word's own times are not checked against each other or the span
      {R"({"id": "c", "start": 0, "end": 1, "words": [{"w": "hi", "s": 4, "e": 3}]})", ""},
  });
  expect_cases<OverlayItem>({
      {R"({"id": "o", "start": 0, "end": 1})", "text is required."},
      {R"({"id": "o", "start": 0, "end": 1, "text": "Hi", "size": null, "align": "center"})", ""},
      {R"({"id": "o", "start": 0, "end": 1, "text": "Hi", "align": "middle"})",
       R"(align must be one of "top", "center", "bottom".)"},
  });
  expect_cases<PopupItem>({
      {R"({"id": "p", "start": 0, "end": 1, "asset": "me", "size": 0.05})",
       "size must be greater than 0.05."},
      {R"({"id": "p", "start": 0, "end": 1, "asset": "me", "size": 1.0})", ""},
      {R"({"id": "p", "start": 0, "end": 1, "asset": "me", "place": "centre"})",
       R"(place must be one of "top-left", "top-right", "bottom-left", "bottom-right", "full".)"},
  });
}

TEST(TimelineItems, WrittenVideoItemHoldsEveryFieldAndReadsBackEqual) {
  VideoItem item;
  item.id = "shot1";
  item.start = 1.0;
  item.end = 3.5;
  item.kind = "video";
  item.asset = "pexels:123";
  item.transition_in.type = "cut";
  const Json written = base::write_record(validated(item));
  EXPECT_EQ(
      json_text(written),
      R"({"id": "shot1", "start": 1.0, "end": 3.5, "kind": "video", "asset": "pexels:123", "graphic": null, )"
      R"("color": "#000000", "source_in": 0.0, "loop": true, "speed": 1.0, "fit": "cover", )"
      R"("motion": {"type": "none", "start_zoom": 1.0, "end_zoom": 1.15, "start_x": 0.5, "start_y": 0.5, )"
      R"("end_x": 0.5, "end_y": 0.5, "ease": false, "depth": false}, )"
      R"("transition_in": {"type": "cut", "duration": 0.0, "style": "dissolve"}, "keep_audio": false, )"
      R"("audio_gain_db": 0.0, "match": "", "match_reason": "", "gap": false})");
  EXPECT_EQ(base::write_record(base::read_record<VideoItem>(written)), written);
  EXPECT_DOUBLE_EQ(item.duration(), 2.5);

  // Building from named values runs the same checks as reading.
  item.asset.clear();
  try {
    validated(item);
    FAIL() << "an item without its asset was built";
  } catch (const RecordError& e) {
    EXPECT_EQ(e.message(), "item shot1: video needs an asset");
  }
}

TEST(TimelineSettings, CaptionStyleAndMixDefaultsAndBounds) {
  EXPECT_EQ(
      json_text(base::write_record(base::read_record<CaptionStyle>(Json::object()))),
      R"({"enabled": true, "burn": true, "font": "Arial Black", "size": 64, "color": "#FFFFFF", )"
      R"("highlight": "#FFE600", "outline": 6, "shadow": 2, "uppercase": true, "words_per_chunk": 3, )"
      R"("margin": 90, "position": "bottom", "box": false, "box_color": "#000000", "pop": true, )"
      R"("font_file": "", "overlay_font": "Arial Black", "overlay_size": 56, "overlay_color": "#FFFFFF", )"
      R"("overlay_background": "#000000"})");
  EXPECT_EQ(json_text(base::write_record(base::read_record<Mix>(Json::object()))),
            R"({"target_lufs": -14.0, "true_peak": -1.0, "duck": true, "duck_amount_db": 12.0, )"
            R"("music_gain_db": -16.0, "sfx_gain_db": 0.0, "sfx_duck_db": 2.0, "sfx_level": "off", )"
            R"("sfx_set": "soft", "sfx_removed": []})");
  expect_cases<CaptionStyle>({
      {R"({"words_per_chunk": 0})", "words_per_chunk must be at least 1."},
      {R"({"words_per_chunk": 13})", "words_per_chunk must be at most 12."},
      {R"({"words_per_chunk": 1, "size": 0})", ""},
      {R"({"words_per_chunk": 12, "position": "center"})", ""},
      {R"({"position": "middle"})", R"(position must be one of "bottom", "center", "top".)"},
      {R"({"shadow_color": "#000000"})", "shadow_color is not a known field."},
  });
  expect_cases<Mix>({
      {R"({"target_lufs": -4.0})", "target_lufs must be at most -5."},
      {R"({"true_peak": 0.5})", "true_peak must be at most 0."},
      {R"({"target_lufs": -30, "true_peak": 0, "sfx_gain_db": 10, "music_gain_db": -60})", ""},
      {R"({"duck_amount_db": 41})", "duck_amount_db must be at most 40."},
      {R"({"sfx_gain_db": 10.5})", "sfx_gain_db must be at most 10."},
      {R"({"sfx_duck_db": -1})", "sfx_duck_db must be at least 0."},
      {R"({"sfx_level": "auto"})", R"(sfx_level must be one of "off", "subtle", "normal".)"},
      {R"({"sfx_removed": [1.5, "2"]})", "sfx_removed[1] must be a number."},
  });
}

// A video item as stored, with an optional fade in.
std::string clip(const std::string& id, double start, double end, double fade = 0) {
  std::string item = R"({"id": ")" + id + R"(", "start": )" + base::float_text(start) + R"(, "end": )" +
                     base::float_text(end) + R"(, "kind": "video", "asset": "a:)" + id + R"(")";
  if (fade > 0) item += R"(, "transition_in": {"type": "fade", "duration": )" + base::float_text(fade) + "}";
  return item + "}";
}

std::string video_track(const std::vector<std::string>& items) {
  std::string list;
  for (const auto& i : items) list += (list.empty() ? "" : ", ") + i;
  return R"({"mode": "durvex", "tracks": {"video": [)" + list + "]}}";
}

TEST(TimelineRecord, VideoTrackIsSequential) {
  expect_cases<Timeline>({
      {video_track({}), ""},
      {video_track({clip("intro", 0, 4), clip("street", 6, 8)}), ""},
      {video_track({clip("intro", 0, 4), clip("street", 3.9995, 8)}), ""},
      {video_track({clip("intro", 0, 4), clip("street", 3.99, 8)}),
       "items intro and street overlap without a fade."},
      {video_track({clip("intro", 0, 4), clip("street", 3.8, 8, 0.5)}),
       "item street: a 0.5s fade must start 0.5s before intro ends (overlap is 0.200s)."},
      {video_track({clip("intro", 0, 4), clip("street", 3.5, 8, 0.5)}), ""},
      {video_track({clip("intro", 0, 4), clip("street", 5, 8, 1)}),
       "item street: a 1.0s fade must start 1.0s before intro ends (overlap is -1.000s)."},
      {video_track({clip("short", 0, 1.5), clip("long", 0.5, 10.5, 1)}),
       "item long: fade is longer than half of a clip."},
      {video_track({clip("a", 0, 1.5), clip("b", 0.75, 10.75, 0.75)}), ""},
      {video_track({clip("first", 2, 4, 0.5)}),
       "item first: the first clip can't fade in from another clip."},
      // a failing pair is reported before the fade into the first clip
      {video_track({clip("first", 0, 4, 0.5), clip("next", 3, 6)}),
       "items first and next overlap without a fade."},
      // item checks are reported before the whole-track rule runs
      {video_track(
           {clip("a", 0, 4), clip("b", 1, 6), R"({"id": "c", "start": 0, "end": 1, "kind": "image"})"}),
       "tracks.video[2]: item c: image needs an asset."},
  });

  // Out of order in, start order out (equal starts keep their order), gaps stay where they are.
  const Timeline t =
      load_timeline(json_parse(video_track({clip("c", 9, 10), clip("a", 0, 2), clip("b", 5, 9)})));
  ASSERT_EQ(t.tracks.video.size(), 3u);
  EXPECT_EQ(t.tracks.video[0].id, "a");
  EXPECT_EQ(t.tracks.video[1].id, "b");
  EXPECT_EQ(t.tracks.video[1].start, 5.0);
  EXPECT_EQ(t.dump()["tracks"]["video"][2]["id"], "c");

  // Changed in code after reading: the stored form is tidied as a fresh read would tidy it.
  Timeline changed = t;
  std::swap(changed.tracks.video[0], changed.tracks.video[2]);
  changed.tracks.video[1].transition_in.duration = 0.5;  // still a cut
  changed.schema_spelled_out = 1;
  const Json stored = changed.dump();
  EXPECT_EQ(stored, load_timeline(stored).dump());
  EXPECT_EQ(stored["tracks"]["video"][0]["id"], "a");
  EXPECT_EQ(stored["tracks"]["video"][1]["transition_in"]["duration"], 0.0);
  EXPECT_EQ(stored["schema"], 1);
  EXPECT_FALSE(stored.contains("schema_"));
  changed.tracks.video[1].end = changed.tracks.video[1].start;  // shorter than the shortest item
  EXPECT_THROW(changed.dump(), RecordError);
}

TEST(TimelineRecord, TopLevelKeysModeAndSchema) {
  const Timeline t = load_timeline(json_parse(R"({"mode": "shop"})"));
  EXPECT_EQ(json_text(t.dump()),
            json_text(json_parse(
                R"({"schema": 1, "mode": "shop", "canvas": {"width": 1920, "height": 1080, "fps": 30},
               "tracks": {"video": [], "overlay": [], "captions": [], "voice": [], "music": [], "sfx": []},
               "caption_style": )" +
                json_text(base::write_record(CaptionStyle{})) + R"(, "mix": )" +
                json_text(base::write_record(Mix{})) + R"(, "beats": []})")));
  EXPECT_EQ(t.duration(), 0.0);

  EXPECT_EQ(load_timeline(json_parse(R"({"mode": "durvex", "schema_": 1})")).dump()["schema"], 1);
  EXPECT_FALSE(load_timeline(json_parse(R"({"mode": "durvex", "schema_": 1})")).dump().contains("schema_"));

  expect_cases<Timeline>({
      {R"({"schema": 1})", "mode is required."},
      {R"({"mode": "vlog"})", R"(mode must be one of "snarble", "durvex", "shop".)"},
      {R"({"mode": "durvex", "title": "x"})", "title is not a known field."},
      {R"({"mode": "durvex", "tracks": {"broll": []}})", "tracks.broll is not a known field."},
      {R"({"mode": "durvex", "caption_style": {"glow": true}})", "caption_style.glow is not a known field."},
      {R"({"mode": "durvex", "beats": [{"id": "b1", "text": "Hi", "own": 1}, 3]})",
       "beats[1] must be an object."},
      {R"({"mode": "durvex", "tracks": {"captions": [{"id": "c", "start": 0, "end": 1, "words": [{"w": "a", "s": 0, "e": 1, "p": 1}]}]}})",
       "tracks.captions[0].words[0].p is not a known field."},
      // overlapping audio is fine
      {R"({"mode": "durvex", "tracks": {"voice": [{"id": "v1", "start": 0, "end": 3, "asset": "a"},
          {"id": "v2", "start": 1, "end": 2, "asset": "b"}], "music": [{"id": "m", "start": 0, "end": 9, "asset": "m", "loop": true}]}})",
       ""},
  });
}

TEST(TimelineRecord, NewProjectTimelineValidatesUnchanged) {
  // The starting timeline a new project stores: the fields it leaves out take their defaults.
  for (const char* mode : {"snarble", "durvex", "shop"}) {
    for (const auto& [aspect, h] : {std::pair{"16:9", 1080}, std::pair{"9:16", 1920}}) {
      SCOPED_TRACE(std::string(mode) + " " + aspect);
      const Json fresh = core::project::new_timeline(mode, aspect);
      const Json before = fresh;
      const Timeline t = load_timeline(fresh);
      EXPECT_EQ(fresh, before);
      EXPECT_EQ(t.canvas.height, h);
      EXPECT_TRUE(t.tracks.sfx.empty());
      EXPECT_EQ(t.mix.target_lufs, -14.0);
    }
  }
}

TEST(TimelineRecord, EverySaveOfAProjectChecksItsTimeline) {
  testing::TempDir tmp;
  install_timeline_check();
  struct Uninstall {
    ~Uninstall() { core::project::set_timeline_check(nullptr); }
  } uninstall;
  const auto p = core::project::Project::create(tmp / "Demo", "Demo", "durvex");
  const std::string stored = testing::read_file(p.dir() / "project.json");

  Json data = p.load();
  data["timeline"]["tracks"]["video"] = json_parse(R"([{"asset": "a", "start": 4, "end": 2}])");
  EXPECT_THROW(p.save(data), base::RecordError);
  EXPECT_EQ(testing::read_file(p.dir() / "project.json"), stored);

  data["timeline"] = p.load()["timeline"];
  data["timeline"]["canvas"]["colour"] = "blue";
  try {
    p.save(data);
    FAIL() << "no error";
  } catch (const base::RecordError& e) {
    EXPECT_NE(std::string(e.what()).find("canvas.colour"), std::string::npos) << e.what();
  }

  data = p.load();
  data["name"] = "Renamed";
  p.save(data);
  EXPECT_EQ(p.load()["name"], "Renamed");
}

TEST(TimelineRecord, DurationCountsPictureCaptionsAndVoiceOnly) {
  const Timeline t = load_timeline(json_parse(R"({"mode": "durvex", "tracks": {
      "overlay": [{"id": "o", "start": 0, "end": 7.5, "text": "Hi"}],
      "voice": [{"id": "v", "start": 1, "end": 6, "asset": "n"}],
      "music": [{"id": "m", "start": 0, "end": 60, "asset": "m"}],
      "sfx": [{"id": "s", "start": 50, "end": 51, "asset": "sfx:soft/whoosh_1"}],
      "popup": [{"id": "p", "start": 0, "end": 30, "asset": "me"}]}})"));
  EXPECT_EQ(t.duration(), 7.5);
  EXPECT_EQ(t.dump()["tracks"]["popup"].size(), 1u);

  Timeline music_only = t;
  music_only.tracks.overlay.clear();
  music_only.tracks.voice.clear();
  EXPECT_EQ(music_only.duration(), 0.0);
}

TEST(TimelineRecord, FadeFixedRoundTripsThroughProjectJson) {
  const std::string broken = video_track({clip("intro", 0, 4), clip("street", 3.8, 8, 0.5)});
  try {
    load_timeline(json_parse(broken));
    FAIL() << "a fade over the wrong overlap was accepted";
  } catch (const RecordError& e) {
    EXPECT_EQ(e.message(), "item street: a 0.5s fade must start 0.5s before intro ends (overlap is 0.200s)");
    EXPECT_TRUE(e.expected());
  }

  const Timeline fixed =
      load_timeline(json_parse(video_track({clip("intro", 0, 4), clip("street", 3.5, 8, 0.5)})));
  testing::TempDir dir;
  const Json project = {{"id", "p1"}, {"timeline", fixed.dump()}};
  const std::string text = json_text(project, {.indent = 2});
  base::write_atomic(dir / "project.json", text);
  const Json back = json_parse(base::read_file_or_throw(dir / "project.json"));
  const Timeline reread = load_timeline(back["timeline"]);
  EXPECT_EQ(reread.dump(), fixed.dump());
  EXPECT_EQ(json_text(Json{{"id", "p1"}, {"timeline", reread.dump()}}, {.indent = 2}), text);
}

TEST(TimelineRecord, ChangesAreCheckedWhenTheTimelineIsWrittenAgain) {
  Timeline t = load_timeline(json_parse(video_track({clip("intro", 0, 4), clip("street", 4, 8)})));
  t.tracks.video[1].start = 9;  // after its end: nothing is checked yet
  try {
    t.dump();
    FAIL() << "a broken timeline was written";
  } catch (const RecordError& e) {
    EXPECT_EQ(e.sentence(), "tracks.video[1]: item street: end must be after start.");
  }
  t.tracks.video[1].start = 4;
  t.tracks.video[1].transition_in.duration = 2.0;  // a cut keeps no length
  EXPECT_EQ(t.dump()["tracks"]["video"][1]["transition_in"]["duration"], 0.0);
}

}  // namespace
}  // namespace kestrio::render
