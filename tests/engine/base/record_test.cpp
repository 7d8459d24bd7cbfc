#include "base/record.hpp"
#include "support/refusal.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace kestrio::base {
namespace {

// A small timeline-like tree that uses every kind of member the framework supports.

struct Canvas {
  int width = 1920;
  int height = 1080;
  int fps = 30;
};

struct Motion {
  std::string type = "none";
  double start_zoom = 1.0;
  bool ease = false;
};

struct Transition {
  std::string type = "cut";
  double duration = 0.0;
};

struct Timed {
  std::string id;
  double start = 0;
  double end = 0;
};

struct VideoItem : Timed {
  std::string kind;
  std::string asset;
  Json graphic;  // an object or null
  double speed = 1.0;
  Motion motion;
  Transition transition_in;
  std::optional<double> gain_db;
};

struct Word {
  std::string w;
  double s = 0;
};

struct CaptionItem : Timed {
  std::vector<Word> words;
};

struct Tracks {
  std::vector<VideoItem> video;
  std::vector<CaptionItem> captions;
};

struct TextLayer {
  std::string text;
  double at = 0;
};

struct BoxLayer {
  double at = 0;
  std::vector<std::string> colors;
};

using Layer = std::variant<TextLayer, BoxLayer>;

struct Timeline {
  std::int64_t schema = 1;
  std::string mode;
  Canvas canvas;
  Tracks tracks;
  std::map<std::string, double> marks;
  std::vector<Layer> layers;
  std::optional<Layer> top;
  std::optional<std::string> note;
  std::optional<std::string> hint;
  std::vector<Json> beats;
};

// Records that keep or drop keys they do not know.
struct Beat {
  std::string id;
  Json extra;
};

struct Loose {
  std::string name = "anon";
};

std::optional<std::string> even(const int& v) {
  if (v % 2 != 0) return "must be even (H.264 needs even dimensions)";
  return std::nullopt;
}

}  // namespace

template <>
const RecordSpec<Canvas>& record_spec<Canvas>() {
  static const auto spec = RecordSpec<Canvas>("canvas")
                               .field("width", &Canvas::width, Rule().min(16).max(7680), even)
                               .field("height", &Canvas::height, Rule().min(16).max(7680), even)
                               .field("fps", &Canvas::fps, Rule().min(1).max(120));
  return spec;
}

template <>
const RecordSpec<Motion>& record_spec<Motion>() {
  static const auto spec = RecordSpec<Motion>("motion")
                               .field("type", &Motion::type, Rule().one_of({"none", "kenburns"}))
                               .field("start_zoom", &Motion::start_zoom, Rule().min(1.0).max(4.0))
                               .field("ease", &Motion::ease);
  return spec;
}

template <>
const RecordSpec<Transition>& record_spec<Transition>() {
  static const auto spec = RecordSpec<Transition>("transition")
                               .field("type", &Transition::type, Rule().one_of({"cut", "fade"}))
                               .field("duration", &Transition::duration, Rule().min(0).max(5))
                               .rule([](Transition& t) -> std::optional<std::string> {
                                 if (t.type == "cut") t.duration = 0.0;
                                 if (t.type == "fade" && t.duration <= 0)
                                   return "a fade needs a duration > 0";
                                 return std::nullopt;
                               });
  return spec;
}

template <>
const RecordSpec<Timed>& record_spec<Timed>() {
  static const auto spec = RecordSpec<Timed>("timed")
                               .field("id", &Timed::id, Rule().required())
                               .field("start", &Timed::start, Rule().required().min(0))
                               .field("end", &Timed::end, Rule().required())
                               .rule([](const Timed& t) -> std::optional<std::string> {
                                 if (t.end - t.start < 0.001)
                                   return "item " + t.id + ": end must be after start";
                                 return std::nullopt;
                               });
  return spec;
}

template <>
const RecordSpec<VideoItem>& record_spec<VideoItem>() {
  static const auto spec =
      RecordSpec<VideoItem>("video item")
          .base<Timed>()
          .field("kind", &VideoItem::kind, Rule().required().one_of({"video", "image", "color", "graphic"}))
          .field("asset", &VideoItem::asset)
          .field("graphic", &VideoItem::graphic, Rule().object().nullable())
          .field("speed", &VideoItem::speed, Rule().min(0.5).max(2.0))
          .field("motion", &VideoItem::motion)
          .field("transition_in", &VideoItem::transition_in)
          .field("gain_db", &VideoItem::gain_db)
          .rule([](const VideoItem& v) -> std::optional<std::string> {
            if ((v.kind == "video" || v.kind == "image") && v.asset.empty()) {
              return "item " + v.id + ": " + v.kind + " needs an asset";
            }
            return std::nullopt;
          });
  return spec;
}

template <>
const RecordSpec<Word>& record_spec<Word>() {
  static const auto spec = RecordSpec<Word>("word")
                               .field("w", &Word::w, Rule().required())
                               .field("s", &Word::s, Rule().required());
  return spec;
}

template <>
const RecordSpec<CaptionItem>& record_spec<CaptionItem>() {
  static const auto spec = RecordSpec<CaptionItem>("caption item")
                               .base<Timed>()
                               .field("words", &CaptionItem::words, Rule().required());
  return spec;
}

template <>
const RecordSpec<Tracks>& record_spec<Tracks>() {
  static const auto spec =
      RecordSpec<Tracks>("tracks").field("video", &Tracks::video).field("captions", &Tracks::captions);
  return spec;
}

template <>
const RecordSpec<TextLayer>& record_spec<TextLayer>() {
  static const auto spec = RecordSpec<TextLayer>("text layer")
                               .field("text", &TextLayer::text, Rule().required().min_len(1).max_len(5))
                               .field("at", &TextLayer::at, Rule().min(0));
  return spec;
}

template <>
const RecordSpec<BoxLayer>& record_spec<BoxLayer>() {
  static const auto spec =
      RecordSpec<BoxLayer>("box layer")
          .field("at", &BoxLayer::at, Rule().min(0))
          .field("colors", &BoxLayer::colors, Rule().max_len(2).items(Rule().one_of({"red", "blue"})));
  return spec;
}

template <>
const UnionSpec<Layer>& union_spec<Layer>() {
  static const auto spec = UnionSpec<Layer>("layer", "type").alt<TextLayer>("text").alt<BoxLayer>("box");
  return spec;
}

template <>
const RecordSpec<Timeline>& record_spec<Timeline>() {
  static const auto spec = RecordSpec<Timeline>("timeline")
                               .field("schema", &Timeline::schema)
                               .field("mode", &Timeline::mode, Rule().required().one_of({"auto", "manual"}))
                               .field("canvas", &Timeline::canvas)
                               .field("tracks", &Timeline::tracks)
                               .field("marks", &Timeline::marks, Rule().items(Rule().min(0)))
                               .field("layers", &Timeline::layers, Rule().max_len(3))
                               .field("top", &Timeline::top)
                               .field("note", &Timeline::note)
                               .field("hint", &Timeline::hint, Rule().omit_null())
                               .field("beats", &Timeline::beats, Rule().items(Rule().object()))
                               .rule([](const Timeline& t) -> std::optional<std::string> {
                                 if (t.mode == "manual" && t.tracks.video.empty())
                                   return "a manual timeline needs a video item";
                                 return std::nullopt;
                               });
  return spec;
}

template <>
const RecordSpec<Beat>& record_spec<Beat>() {
  static const auto spec = RecordSpec<Beat>("beat").field("id", &Beat::id).keep_unknown(&Beat::extra);
  return spec;
}

template <>
const RecordSpec<Loose>& record_spec<Loose>() {
  static const auto spec = RecordSpec<Loose>("loose").field("name", &Loose::name).ignore_unknown();
  return spec;
}

namespace {

// The refusal sentence of reading `text` as T, or "" when it was accepted.
template <class T>
std::string refusal(const std::string& text, std::string_view path = {}) {
  return kestrio::testing::refusal<RecordError>([&] { read_record<T>(json_parse(text), path); }, "");
}

// A valid timeline to break one piece at a time.
const char* const kTimeline = R"({
  "schema": 1,
  "mode": "auto",
  "canvas": {"width": 1080, "height": 1920, "fps": 25},
  "tracks": {
    "video": [
      {"id": "a", "start": 0, "end": 2.5, "kind": "video", "asset": "clip1", "graphic": null, "speed": 1.5,
       "motion": {"type": "kenburns", "start_zoom": 1.2, "ease": true},
       "transition_in": {"type": "cut", "duration": 0.0}, "gain_db": -3.5},
      {"id": "b", "start": 2.0, "end": 4.0, "kind": "graphic", "asset": "", "graphic": {"z": 1, "a": [1.0]},
       "speed": 1.0, "motion": {"type": "none", "start_zoom": 1.0, "ease": false},
       "transition_in": {"type": "fade", "duration": 0.5}, "gain_db": null}
    ],
    "captions": [{"id": "c", "start": 0.0, "end": 1.0, "words": [{"w": "hi", "s": 0.0}, {"w": "there", "s": 0.4}]}]
  },
  "marks": {"outro": 3.5, "intro": 0.0},
  "layers": [{"type": "box", "at": 0.5, "colors": ["red"]}, {"type": "text", "text": "Hi", "at": 1.0}],
  "top": {"type": "text", "text": "Top", "at": 0.0},
  "note": "n",
  "hint": "h",
  "beats": [{"id": "b1", "script": "x"}]
})";

std::string with(const std::string& from, const std::string& to) {
  std::string text = kTimeline;
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("fixture lacks " + from);
  return text.replace(at, from.size(), to);
}

TEST(Record, RoundTripKeepsOrderAndValues) {
  const Timeline t = read_record<Timeline>(json_parse(kTimeline));
  EXPECT_EQ(t.canvas.width, 1080);
  EXPECT_EQ(t.tracks.video[0].motion.type, "kenburns");
  EXPECT_EQ(t.tracks.video[0].gain_db, -3.5);
  EXPECT_FALSE(t.tracks.video[1].gain_db.has_value());
  EXPECT_EQ(std::get<TextLayer>(t.layers[1]).text, "Hi");
  EXPECT_EQ(union_spec<Layer>().tag_of(t.layers[0]), "box");

  // Fields come out in declared order, the discriminator first, maps in key order; integers stay
  // integers and numbers are floats; raw Json values keep their own order.
  const std::string expected =
      R"({"schema": 1, "mode": "auto", "canvas": {"width": 1080, "height": 1920, "fps": 25}, )"
      R"("tracks": {"video": [{"id": "a", "start": 0.0, "end": 2.5, "kind": "video", "asset": "clip1", )"
      R"("graphic": null, "speed": 1.5, "motion": {"type": "kenburns", "start_zoom": 1.2, "ease": true}, )"
      R"("transition_in": {"type": "cut", "duration": 0.0}, "gain_db": -3.5}, )"
      R"({"id": "b", "start": 2.0, "end": 4.0, "kind": "graphic", "asset": "", "graphic": {"z": 1, "a": [1.0]}, )"
      R"("speed": 1.0, "motion": {"type": "none", "start_zoom": 1.0, "ease": false}, )"
      R"("transition_in": {"type": "fade", "duration": 0.5}, "gain_db": null}], )"
      R"("captions": [{"id": "c", "start": 0.0, "end": 1.0, "words": [{"w": "hi", "s": 0.0}, {"w": "there", "s": 0.4}]}]}, )"
      R"("marks": {"intro": 0.0, "outro": 3.5}, )"
      R"("layers": [{"type": "box", "at": 0.5, "colors": ["red"]}, {"type": "text", "text": "Hi", "at": 1.0}], )"
      R"("top": {"type": "text", "text": "Top", "at": 0.0}, "note": "n", "hint": "h", "beats": [{"id": "b1", "script": "x"}]})";
  EXPECT_EQ(json_text(write_record(t)), expected);
  EXPECT_EQ(json_text(write_record(read_record<Timeline>(write_record(t)))), expected);
}

TEST(Record, AbsentFieldsTakeDefaultsAndEveryFieldIsWritten) {
  const Timeline t = read_record<Timeline>(json_parse(R"({"mode": "auto"})"));
  EXPECT_EQ(
      json_text(write_record(t)),
      R"({"schema": 1, "mode": "auto", "canvas": {"width": 1920, "height": 1080, "fps": 30}, )"
      R"("tracks": {"video": [], "captions": []}, "marks": {}, "layers": [], "top": null, "note": null, )"
      R"("beats": []})");
  // A whole-number field takes a float without a fraction, and writes it back as an integer.
  EXPECT_EQ(read_record<Canvas>(json_parse(R"({"width": 1280.0})")).width, 1280);
}

TEST(Record, RefusesWithThePathOfEachProblem) {
  const struct {
    std::string text;
    const char* sentence;
  } cases[] = {
      // unknown keys, at every depth
      {with(R"("asset": "clip1",)", R"("asset": "clip1", "foo": 1,)"),
       "tracks.video[0].foo is not a known field."},
      {with(R"({"w": "there", "s": 0.4})", R"({"w": "there", "s": 0.4, "p": 1})"),
       "tracks.captions[0].words[1].p is not a known field."},
      {with(R"("note": "n",)", R"("note": "n", "Note": "m",)"), "Note is not a known field."},
      {with(R"("note": "n",)", R"("note": "n", "": "m",)"), R"("" is not a known field.)"},
      // missing required keys; an absent list is not an empty one
      {with(R"("id": "a", )", ""), "tracks.video[0].id is required."},
      {with(R"(, "words": [{"w": "hi", "s": 0.0}, {"w": "there", "s": 0.4}])", ""),
       "tracks.captions[0].words is required."},
      {R"({"schema": 1})", "mode is required."},
      // wrong types, never a silent default
      {with(R"("width": 1080)", R"("width": "1080")"), "canvas.width must be a whole number."},
      {with(R"("width": 1080)", R"("width": 1080.5)"), "canvas.width must be a whole number."},
      {with(R"("width": 1080)", R"("width": 4294967296)"),
       "canvas.width must be a whole number from -2147483648 to 2147483647."},
      {with(R"("schema": 1)", R"("schema": 18446744073709551615)"),
       "schema must be a whole number from -9223372036854775808 to 9223372036854775807."},
      {with(R"("mode": "auto")", R"("mode": 5)"), "mode must be text."},
      {with(R"("note": "n")", R"("note": 5)"), "note must be text."},
      {with(R"("asset": "clip1")", R"("asset": null)"), "tracks.video[0].asset must be text."},
      {with(R"("speed": 1.5)", R"("speed": true)"), "tracks.video[0].speed must be a number."},
      {with(R"("ease": true)", R"("ease": 1)"), "tracks.video[0].motion.ease must be true or false."},
      {with(R"("gain_db": -3.5)", R"("gain_db": "loud")"), "tracks.video[0].gain_db must be a number."},
      {with(R"("graphic": null)", R"("graphic": [])"), "tracks.video[0].graphic must be an object or null."},
      {with(R"("captions": [)", R"("captions": 1, "x": [)"),
       "tracks.captions must be a list; tracks.x is not a known field."},
      {with(R"("marks": {"outro": 3.5)", R"("marks": {"outro": "late")"), "marks.outro must be a number."},
      {with(R"("marks": {"outro": 3.5)", R"("marks": {"outro": -1)"), "marks.outro must be at least 0."},
      {with(R"("motion": {"type": "kenburns", "start_zoom": 1.2, "ease": true})",
            R"("motion": ["kenburns"])"),
       "tracks.video[0].motion must be an object."},
      {with(R"("beats": [{"id": "b1", "script": "x"}])", R"("beats": [{}, "b2"])"),
       "beats[1] must be an object."},
      // bounds, allowed texts, lengths
      {with(R"("start": 0, "end": 2.5)", R"("start": -0.1, "end": 2.5)"),
       "tracks.video[0].start must be at least 0."},
      {with(R"("speed": 1.5)", R"("speed": 2.01)"), "tracks.video[0].speed must be at most 2."},
      {with(R"("speed": 1.5)", R"("speed": NaN)"), "tracks.video[0].speed must be at least 0.5."},
      {with(R"("width": 1080)", R"("width": 15)"), "canvas.width must be at least 16."},
      {with(R"("type": "kenburns")", R"("type": "Kenburns")"),
       R"(tracks.video[0].motion.type must be one of "none", "kenburns".)"},
      {with(R"("text": "Hi")", R"("text": "")"), "layers[1].text must be at least 1 character long."},
      {with(R"("text": "Top")", R"("text": "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9")"),
       "top.text must be at most 5 characters long."},
      {with(R"("colors": ["red"])", R"("colors": ["red", "blue", "red"])"),
       "layers[0].colors must have at most 2 items."},
      {with(R"("colors": ["red"])", R"("colors": ["red", "green"])"),
       R"(layers[0].colors[1] must be one of "red", "blue".)"},
      {with(R"("layers": [)", R"("layers": [{"type": "box"}, {"type": "box"}, )"),
       "layers must have at most 3 items."},
      // field checks run after the type and bounds passed
      {with(R"("width": 1080, "height": 1920)", R"("width": 1081, "height": 1921)"),
       "canvas.width must be even (H.264 needs even dimensions); canvas.height must be even (H.264 needs "
       "even dimensions)."},
      // tagged unions
      {with(R"({"type": "box", )", R"({)"), "layers[0].type is required."},
      {with(R"({"type": "box", )", R"({"type": "blob", )"),
       R"(layers[0].type must be one of "text", "box".)"},
      {with(R"({"type": "box", )", R"({"type": 3, )"), R"(layers[0].type must be one of "text", "box".)"},
      {with(R"("text": "Hi", "at": 1.0)", R"("text": "Hi", "at": 1.0, "colors": [])"),
       "layers[1].colors is not a known field."},
      {with(R"("top": {"type": "text", "text": "Top", "at": 0.0})", R"("top": "Top")"),
       "top must be an object."},
      // record rules: at the record's path, nested ones before the outer, only once fields passed
      {with(R"("type": "fade", "duration": 0.5)", R"("type": "fade")"),
       "tracks.video[1].transition_in: a fade needs a duration > 0."},
      {with(R"("end": 2.5)", R"("end": 0.0)"), "tracks.video[0]: item a: end must be after start."},
      {with(R"("asset": "clip1")", R"("asset": "")"), "tracks.video[0]: item a: video needs an asset."},
      {with(R"("asset": "clip1", "graphic": null, "speed": 1.5)",
            R"("asset": "", "graphic": null, "speed": 9)"),
       "tracks.video[0].speed must be at most 2."},
      {with(R"("end": 2.5)", R"("end": 0.0, "asset": "")"),
       "tracks.video[0]: item a: end must be after start."},
      {R"({"mode": "manual"})", "a manual timeline needs a video item."},
      {R"({"mode": "manual", "canvas": {"fps": 0}})", "canvas.fps must be at least 1."},
      // the value itself
      {"[]", "timeline must be an object."},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(refusal<Timeline>(c.text), c.sentence) << c.text;
    } catch (const ValueError& e) {
      ADD_FAILURE() << e.sentence() << c.text;
    }
  }
}

TEST(Record, ErrorCarriesEachIssueApart) {
  try {
    read_record<Timeline>(
        json_parse(with(R"("start": 0, "end": 2.5)", R"("start": -1, "end": 2.5, "x": 1)")));
    FAIL() << "accepted";
  } catch (const RecordError& e) {
    EXPECT_EQ(e.record(), "timeline");
    ASSERT_EQ(e.issues().size(), 2u);
    EXPECT_EQ(e.path(), "tracks.video[0].start");
    EXPECT_EQ(e.message(), "must be at least 0");
    EXPECT_EQ(e.issues()[0].loc, (std::vector<std::string>{"tracks", "video", "0", "start"}));
    EXPECT_EQ(e.issues()[0].code, "greater_than_equal");
    EXPECT_EQ(e.issues()[1].code, "extra_forbidden");
    EXPECT_EQ(e.sentence(),
              "tracks.video[0].start must be at least 0; tracks.video[0].x is not a known field.");
    const ValueError& as_value_error = e;  // callers catch it like any customer mistake
    EXPECT_TRUE(as_value_error.expected());
  }
  // Past ten problems the sentence counts the rest.
  Json many = Json::object();
  for (int i = 0; i < 13; ++i) many["k" + std::to_string(i)] = i;
  EXPECT_EQ(
      refusal<Canvas>(json_text(many)),
      "k0 is not a known field; k1 is not a known field; k2 is not a known field; k3 is not a known field; "
      "k4 is not a known field; k5 is not a known field; k6 is not a known field; k7 is not a known field; "
      "k8 is not a known field; k9 is not a known field; and 3 more problems.");
}

TEST(Record, PathPrefixNamesWhereTheValueSits) {
  EXPECT_EQ(refusal<Canvas>(R"({"width": 1})", "project.canvas"),
            "project.canvas.width must be at least 16.");
  EXPECT_EQ(refusal<Canvas>("null", "project.canvas"), "project.canvas must be an object.");
  EXPECT_EQ(refusal<Layer>(R"({"type": "text"})", "layers[4]"), "layers[4].text is required.");
  EXPECT_EQ(refusal<Layer>("{}"), "type is required.");
}

TEST(Record, RulesMayNormaliseTheRecord) {
  const auto t = read_record<Transition>(json_parse(R"({"type": "cut", "duration": 2.0})"));
  EXPECT_EQ(t.duration, 0.0);
  // A cut with a negative duration is refused by the bound, not repaired by the rule.
  EXPECT_EQ(refusal<Transition>(R"({"type": "cut", "duration": -1})"), "duration must be at least 0.");
}

TEST(Record, UnknownKeysCanBeKeptOrDropped) {
  const Beat b = read_record<Beat>(json_parse(R"({"script": "x", "id": "b1", "end": 2})"));
  EXPECT_EQ(b.id, "b1");
  EXPECT_EQ(json_text(write_record(b)), R"({"id": "b1", "script": "x", "end": 2})");
  EXPECT_EQ(json_text(write_record(Beat{"b2", Json()})), R"({"id": "b2"})");

  const Loose l = read_record<Loose>(json_parse(R"({"extra": [1], "name": "x"})"));
  EXPECT_EQ(l.name, "x");
  EXPECT_EQ(json_text(write_record(l)), R"({"name": "x"})");
  // Dropping unknown keys does not loosen the type of known ones.
  EXPECT_EQ(refusal<Loose>(R"({"name": 3})"), "name must be text.");
}

struct Prefs {
  int volume = 5;
  std::string name = "x";
  std::vector<int> marks = {1};
  Motion motion;
};

const RecordSpec<Prefs>& lenient_prefs() {
  static const auto spec = RecordSpec<Prefs>("prefs")
                               .field("volume", &Prefs::volume, Rule().max(10))
                               .field("name", &Prefs::name, Rule(),
                                      [](const std::string& v) -> std::optional<std::string> {
                                        if (v.empty()) return "must not be empty";
                                        return std::nullopt;
                                      })
                               .field("marks", &Prefs::marks)
                               .field("motion", &Prefs::motion)
                               .lenient()
                               .ignore_unknown();
  return spec;
}

TEST(Record, LenientFieldsFallBackToTheirDefaultsOneByOne) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"volume": 7, "name": "y", "marks": [2, 3]})",
       R"({"volume": 7, "name": "y", "marks": [2, 3], "motion": {"type": "none", "start_zoom": 1.0, "ease": false}})"},
      {R"({"volume": "loud", "name": "y", "other": 1})",
       R"({"volume": 5, "name": "y", "marks": [1], "motion": {"type": "none", "start_zoom": 1.0, "ease": false}})"},
      {R"({"volume": 11, "name": "", "marks": [2, "a"], "motion": {"type": "pan", "ease": "yes"}})",
       R"({"volume": 5, "name": "x", "marks": [1], "motion": {"type": "none", "start_zoom": 1.0, "ease": false}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text(write_record(lenient_prefs(), read_record(lenient_prefs(), json_parse(c.text)))), c.want)
        << c.text;
  }
  // The record itself must still be an object.
  EXPECT_THROW(read_record(lenient_prefs(), json_parse("[]")), RecordError);
}

struct Stamp {
  std::string by;
  std::optional<double> at;
};

TEST(Record, WritingOverAStoredObjectKeepsItsPlaces) {
  const auto spec = RecordSpec<Stamp>("stamp").field("by", &Stamp::by).field("at", &Stamp::at, Rule().omit_null());
  const struct {
    const char* stored;
    Stamp record;
    const char* want;
  } cases[] = {
      // Stored members replaced where they stand, keys that are no field left alone.
      {R"({"note": 1, "at": 2.0, "by": "a"})", {"b", 3.0}, R"({"note": 1, "at": 3.0, "by": "b"})"},
      // Missing members follow in declared order; one the record leaves out is removed.
      {R"({"note": 1, "at": 2.0})", {"b", std::nullopt}, R"({"note": 1, "by": "b"})"},
      // Anything but an object is replaced whole.
      {"[1]", {"b", 1.0}, R"({"by": "b", "at": 1.0})"},
  };
  for (const auto& c : cases) {
    Json stored = json_parse(c.stored);
    write_record_over(spec, c.record, stored);
    EXPECT_EQ(json_text(stored), c.want) << c.stored;
  }
}

TEST(Record, WritesAUnionWithItsTagFirst) {
  const Layer layer = BoxLayer{1.5, {"blue"}};
  EXPECT_EQ(json_text(write_record(layer)), R"({"type": "box", "at": 1.5, "colors": ["blue"]})");
  const Layer back = read_record<Layer>(write_record(layer));
  EXPECT_EQ(std::get<BoxLayer>(back).colors, std::vector<std::string>{"blue"});
}

struct Misdeclared {
  std::string name;
  int count = 0;
  std::vector<int> counts;
  Json any;
};

TEST(Record, MisfittingRulesFailAtDeclaration) {
  using S = RecordSpec<Misdeclared>;
  EXPECT_THROW(S("m").field("name", &Misdeclared::name, Rule().min(1)), std::logic_error);
  EXPECT_THROW(S("m").field("count", &Misdeclared::count, Rule().one_of({"1"})), std::logic_error);
  EXPECT_THROW(S("m").field("count", &Misdeclared::count, Rule().omit_null()), std::logic_error);
  EXPECT_THROW(S("m").field("counts", &Misdeclared::counts, Rule().min(0)), std::logic_error);
  EXPECT_THROW(S("m").field("counts", &Misdeclared::counts, Rule().items(Rule().required())),
               std::logic_error);
  EXPECT_THROW(S("m").field("name", &Misdeclared::name, Rule().object()), std::logic_error);
  EXPECT_THROW(S("m").field("count", &Misdeclared::count).field("count", &Misdeclared::count),
               std::logic_error);
  EXPECT_NO_THROW(S("m").field("counts", &Misdeclared::counts, Rule().max_len(3).items(Rule().min(0))));
  EXPECT_THROW(UnionSpec<Layer>("l", "type").alt<TextLayer>("a").alt<BoxLayer>("a"), std::logic_error);
  EXPECT_THROW(UnionSpec<Layer>("l", "type").alt<TextLayer>("a").alt<TextLayer>("b"), std::logic_error);
  const auto partial = UnionSpec<Layer>("l", "type").alt<TextLayer>("a");
  EXPECT_THROW(partial.write(BoxLayer{}), std::logic_error);
  EXPECT_NO_THROW(S("m").field("any", &Misdeclared::any, Rule().array().nullable()));
}

}  // namespace
}  // namespace kestrio::base
