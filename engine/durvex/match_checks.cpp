#include "durvex/match_checks.hpp"

#include <set>

#include "base/text.hpp"
#include "durvex/match_records.hpp"

namespace kestrio::base {

using namespace durvex::matcher;

template <>
const RecordSpec<MatchVerdict>& record_spec<MatchVerdict>() {
  static const auto spec =
      RecordSpec<MatchVerdict>("MatchVerdict")
          .ignore_unknown()
          .field("image", &MatchVerdict::image, Rule().required().describe("Image number, from 1"))
          .field("level", &MatchVerdict::level, Rule().required().one_of({"exact", "close", "wrong"}))
          .field("reason", &MatchVerdict::reason,
                 Rule().required().describe("A few words: what it shows, and which attribute matches or differs"))
          .field("badge", &MatchVerdict::badge,
                 Rule().schema_default("").describe(
                     "A make, brand or model name written ON the subject itself (its badge, radiator or grille "
                     "script, nameplate, label), exactly as written; empty if none is readable. Never a sign, "
                     "caption, banner or watermark around it"));
  return spec;
}

template <>
const RecordSpec<MatchCheck>& record_spec<MatchCheck>() {
  static const auto spec =
      RecordSpec<MatchCheck>("MatchCheck").ignore_unknown().field("verdicts", &MatchCheck::verdicts, Rule().required());
  return spec;
}

template <>
const RecordSpec<BadgeRead>& record_spec<BadgeRead>() {
  static const auto spec =
      RecordSpec<BadgeRead>("BadgeRead")
          .ignore_unknown()
          .field("badges", &BadgeRead::badges,
                 Rule().schema_default(Json::array())
                     .describe("Each make, brand or model name written on the main vehicle or product itself, "
                               "exactly as written; empty if none is legible"));
  return spec;
}

template <>
const RecordSpec<SearchAgain>& record_spec<SearchAgain>() {
  static const auto spec =
      RecordSpec<SearchAgain>("SearchAgain")
          .ignore_unknown()
          .field("idea", &SearchAgain::idea, Rule().schema_default("").describe("The kind of picture, in a few plain words"))
          .field("queries", &SearchAgain::queries,
                 Rule().schema_default(Json::array()).describe("3-4 searches, 1-3 words each"));
  return spec;
}

template <>
const RecordSpec<ShotVerdict>& record_spec<ShotVerdict>() {
  static const auto spec =
      RecordSpec<ShotVerdict>("ShotVerdict")
          .ignore_unknown()
          .field("image", &ShotVerdict::image, Rule().required().describe("Image number, from 1"))
          .field("verdict", &ShotVerdict::verdict, Rule().required().one_of({"right", "fits", "wrong"}))
          .field("reason", &ShotVerdict::reason,
                 Rule().required().describe("A few words: what the image shows and why"));
  return spec;
}

template <>
const RecordSpec<ShotTags>& record_spec<ShotTags>() {
  static const auto spec =
      RecordSpec<ShotTags>("ShotTags")
          .ignore_unknown()
          .describe("What is on screen, for the footage knowledgebase (kb/): asked in the same call as the check.")
          .field("shows", &ShotTags::shows,
                 Rule().schema_default("").describe("What is on screen, plainly, under 20 words"))
          .field("subject", &ShotTags::subject,
                 Rule().schema_default("").describe(
                     "The one named real thing shown if you can identify it (a specific product model, person, "
                     "band, team, venue, landmark, event), else empty. Never guess"))
          .field("broader", &ShotTags::broader,
                 Rule().schema_default(Json::array())
                     .describe("Broader names for that subject, most specific first (e.g. 'Ford Mustang', "
                               "'classic car'); empty when there is no subject"))
          .field("things", &ShotTags::things,
                 Rule().schema_default(Json::array())
                     .describe("1-4 kinds of thing on screen (e.g. laptop, race car, crowd)"))
          .field("place", &ShotTags::place,
                 Rule().schema_default("").describe("Where, if identifiable: 'venue, city, state/country' ; else empty"))
          .field("shot", &ShotTags::shot,
                 Rule().schema_default("").describe(
                     "Shot type: close-up, medium, wide, aerial, interior, screen, portrait, crowd"))
          .field("people", &ShotTags::people,
                 Rule().schema_default("").describe(
                     "none, one person, couple, group or crowd (plus age or role if obvious)"))
          .field("era", &ShotTags::era,
                 Rule().schema_default("").describe("present day, 1980s, black-and-white archive, ..."));
  return spec;
}

template <>
const RecordSpec<TaggedVerdict>& record_spec<TaggedVerdict>() {
  static const auto spec =
      RecordSpec<TaggedVerdict>("TaggedVerdict").ignore_unknown().base<ShotTags>().base<ShotVerdict>();
  return spec;
}

template <>
const RecordSpec<ShotCheck>& record_spec<ShotCheck>() {
  static const auto spec =
      RecordSpec<ShotCheck>("ShotCheck").ignore_unknown().field("verdicts", &ShotCheck::verdicts, Rule().required());
  return spec;
}

template <>
const RecordSpec<TaggedCheck>& record_spec<TaggedCheck>() {
  static const auto spec = RecordSpec<TaggedCheck>("TaggedCheck")
                               .ignore_unknown()
                               .field("verdicts", &TaggedCheck::verdicts, Rule().required());
  return spec;
}

}  // namespace kestrio::base

namespace kestrio::durvex::matcher {

namespace {

Json verdict(const char* level, const char* reason) { return Json{{"level", level}, {"reason", reason}}; }

}  // namespace

ShotTags tags_of(const TaggedVerdict& v) { return static_cast<const ShotTags&>(v); }

const std::map<std::string, int> MATCH_RANK = {{"exact", 0}, {"close", 1}, {"ai", 1}, {"unverified", 2}, {"wrong", 3}};

const Json NO_PREVIEW = verdict("unverified", "No preview to check");
const Json CHECKER_SKIPPED = verdict("unverified", "The checker skipped it");
const Json CHECK_FAILED = verdict("unverified", "Check failed");
const Json NO_ANSWER = verdict("unverified", "No answer");
const Json NO_VISION = verdict("unverified", "No vision model to check with");
const Json CHILD_IN_VIDEOS = verdict("wrong", "shows a child (no children in videos)");
const Json CHILD_HARD_SCENE = verdict("wrong", "shows a child (no children in hard scenes)");

const std::string VERIFY =
    "{describe}\n"
    "Narration line: \"{line}\"\n"
    "\n"
    "For each image, does it show THIS subject? Check the key attributes you can see (body style, badges, stripes,\n"
    "grille, lights, face, landmark, era of photo).\n"
    "- exact: clearly this subject (same model and, where visible, the right year/generation and trim; the right\n"
    "  person; the right place or event).\n"
    "- close: the same model or subject but a different year, trim or variant; or it can't be told apart from the\n"
    "  exact subject at this size.\n"
    "- wrong: a different make, model, person, place or event; a look-alike from the mistakes list; anything the\n"
    "  \"Wrong here\" list names; a toy, model kit, drawing, 3D render or AI-generated image presented as the real "
    "thing;\n"
    "  a chart, map or document about something else; a photo or clip with labels, arrows or big words added on top "
    "of it;\n"
    "  a modern photo for a historical moment; mostly text or a logo;\n"
    "  or the subject isn't visible. A shot with any of these is wrong, never close. AI-made footage gives itself "
    "away:\n"
    "  several animals or people in identical poses or moving in perfect unison, glossy too-perfect surfaces and "
    "light,\n"
    "  warped or merging fins, limbs, hands or wheels, impossible water, smoke or physics, gibberish text. (A waving "
    "flag, an abstract\n"
    "  motion background, or an animated calendar or clock is a symbol, not a render passed off as the real thing:\n"
    "  judge it on whether it fits.)\n"
    "A title or caption that names this subject (a person, place, model) is good evidence, as before. But a stock\n"
    "clip's tags are search words viewers never see: a shot is a look-alike from the mistakes list only when the "
    "picture\n"
    "itself shows it (a COVID-19 label on the vial, another brand's logo), never because of a tag. An unlabelled, "
    "ordinary\n"
    "version that could be this subject (a plain vaccine vial or syringe for a named vaccine) is close.\n"
    "Images:\n"
    "{images}";

const std::string READ_BADGE =
    "Look at the main vehicle or product in these frames. Copy any make, brand or model name that is written ON it "
    "(a badge, radiator or grille script, hubcap, nameplate, label), exactly as written. Only text you can actually "
    "read: never infer a name from the shape or style. Ignore signs, banners, captions and watermarks around it. If "
    "nothing on it is legible, return an empty list.";

const std::string AGAIN =
    "Video: {topic}\n"
    "Line: \"{line}\"{story}\n"
    "These searches of free stock libraries found nothing that fits: {tried}.\n"
    "\n"
    "The libraries are small: they have everyday scenes, not exact ones. Choose other things the viewer could see "
    "under\n"
    "this line, and write 3-4 searches of 1-3 plain words each. Prefer real things the line itself names (\"milk, "
    "oat, egg\n"
    "and wheat\": \"pouring milk\", \"oats\", \"eggs\", \"wheat\"), then a common scene from the video's own world. "
    "Never packaging,\n"
    "labels, brand names, close-up text, typewriters, pens, pencils, notebooks, papers, office or computer filler, "
    "metaphors\n"
    "or children.{avoid}{around}";

const std::string CLOSER =
    "Video: {topic}\n"
    "Line: \"{line}\"{story}\n"
    "The picture wanted: {want}\n"
    "Searches so far: {tried}.\n"
    "The best they found, and why each isn't it:\n"
    "{misses}\n"
    "\n"
    "Write 3-4 new searches that would find the real thing. Free libraries match every word, so use 1-2 plain "
    "words, the way\n"
    "an uploader would title or tag it: its own name first (\"kickflip\"), then another name for it, then what a "
    "camera sees.\n"
    "Old pictures are filed by place, year and event (\"Broadway 1925\", \"taxi 1920s\"). Never repeat a search "
    "above.";

const std::string SAME_KIND =
    " A different kind of the same activity is wrong too: another sport, another kind of racing (drag racing, "
    "IndyCar or Formula 1 under a NASCAR or stock-car line), another kind of vehicle. So is a modern car, modern "
    "parts or modern people under a line set decades ago, and anything that is clearly someone else's edit: a "
    "picture framed on a designed background, a title card, a watermark or timecode, and any words an editor put on "
    "screen (titles, captions, labels, big numbers), however well they fit the line: they may be misspelt and they "
    "clash with this video's own text. Words that are part of the scene (a sign, a car's number, a shirt) are fine.";

const std::string VERIFY_SYSTEM = "You verify B-roll for accuracy before it airs. Be strict.";
const std::string READ_BADGE_SYSTEM = "You read text in photos exactly. You never guess.";
const std::string AGAIN_SYSTEM = "You find footage for YouTube videos in free stock libraries.";
const std::string CLOSER_SYSTEM = "You find footage for YouTube videos in free stock and archive libraries.";
const std::string SHOT_CHECK_SYSTEM = "You check B-roll for accuracy before it airs.";

std::string fill(const std::string& tmpl, const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{') {
      const std::size_t close = tmpl.find('}', i + 1);
      if (close != std::string::npos) {
        auto it = values.find(tmpl.substr(i + 1, close - i - 1));
        if (it != values.end()) {
          out += it->second;
          i = close + 1;
          continue;
        }
      }
    }
    out += tmpl[i++];
  }
  return out;
}

std::string candidate_images(const std::vector<Json>& candidates) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Json& c = candidates[i];
    lines.push_back("Image " + std::to_string(i + 1) + ": titled \"" +
                    base::cut_code_points(cand_text(c, "title"), 140) + "\" from " + cand_text(c, "source"));
  }
  return base::join(lines, "\n");
}

std::string frame_images(int frames) {
  std::vector<std::string> lines;
  for (int i = 1; i <= frames; ++i) {
    lines.push_back("Image " + std::to_string(i) + ": frame " + std::to_string(i) + " of the same clip");
  }
  return base::join(lines, "\n");
}

std::string verify_prompt(const std::string& describe, const std::string& line, const std::string& images) {
  return fill(VERIFY, {{"describe", describe}, {"line", line}, {"images", images}});
}

std::string again_prompt(const std::string& topic, const std::string& line, const std::string& story,
                         const std::vector<std::string>& tried, const std::vector<std::string>& avoid,
                         const std::vector<std::string>& around) {
  const std::string a = avoid.empty() ? "" : " Wrong here: " + base::join(avoid, "; ");
  const std::string n =
      around.empty()
          ? ""
          : "\nThe lines next to it already search for these, so show something different: " + base::join(around, ", ");
  return fill(AGAIN, {{"topic", topic},
                      {"line", line},
                      {"story", story},
                      {"tried", base::join(tried, ", ")},
                      {"avoid", a},
                      {"around", n}});
}

std::string closer_prompt(const std::string& topic, const std::string& line, const std::string& story,
                          const std::string& want, const std::vector<std::string>& tried,
                          const std::vector<std::string>& misses) {
  std::vector<std::string> once;
  std::set<std::string> seen;
  for (const auto& t : tried) {
    if (seen.insert(t).second) once.push_back(t);
  }
  std::vector<std::string> lines;
  for (const auto& m : misses) lines.push_back("- " + base::cut_code_points(m, 130));
  if (lines.empty()) lines.push_back("- nothing at all");
  return fill(CLOSER, {{"topic", topic},
                       {"line", line},
                       {"story", story},
                       {"want", want},
                       {"tried", base::join(once, ", ")},
                       {"misses", base::join(lines, "\n")}});
}

}  // namespace kestrio::durvex::matcher
