// The last look at a normal build's footage before shots are planned: a vision model sees each
// beat's top options next to the narration, one call per beat, and says which may play. Its
// verdicts stay on the candidates (so a rebuild never pays for one twice), the after-check rules
// read them again, and shots called wrong drop to the back of their beat's options.
#include <algorithm>
#include <atomic>
#include <future>

#include "base/pool.hpp"
#include "base/text.hpp"
#include "durvex/llm.hpp"
#include "durvex/match_checks.hpp"
#include "durvex/match_search.hpp"
#include "durvex/match_util.hpp"
#include "durvex/no_children.hpp"

namespace kestrio::durvex::matcher {

using util::num_at;
using util::text_at;

namespace {

constexpr int CHECK_WORKERS = 4;
constexpr long long TAGGED_TOKENS = 3000;
constexpr long long PLAIN_TOKENS = 1500;

const char* const WRONG_NOTE = "No option clearly shows this. Swap the shot or search for one.";
const char* const UNCHECKED_NOTE = "This shot couldn't be checked. Look at it before you publish.";

const char* const UNDIRECTED_RULE =
    "\n\nFor each image, judge whether it can play under this line without misleading a viewer. 'right' = shows "
    "the specific thing the line is about; 'fits' = a reasonable illustration (setting, era, general subject) that "
    "contradicts nothing; 'wrong' = shows a different specific thing than the line names (another year, model, "
    "person, place, event), an anachronism, something unrelated, or mostly text/logo. 'fits' needs a link a viewer "
    "would see: generic footage of a different activity (people, babies, families, games, sports, nature, crowds, "
    "food) under a technical or factual line is 'wrong', and so is a warning box, form, chart or screenshot about "
    "something else.";
const char* const STRIP_NOTE = "A frame strip shows the moment that would play. Use the title as a hint but trust what you see.";
const char* const DIRECTED_RULE =
    "\n\nFor each image, judge whether a viewer would accept it under THIS line in a video about this topic.\n"
    "- right: shows the specific thing the line names, or is clearly the planned picture.\n";
const char* const FITS_SPECIFIC =
    "- fits: shows the named thing from another angle or in another setting, or a close stand-in a viewer would "
    "accept.\n";
const char* const FITS_BROLL =
    "- fits: footage a documentary editor would plausibly cut to here: it shows the line's idea, or on-topic "
    "footage of the video's subject (for a computing topic: people at computers, screens, keyboards, code, servers, "
    "cables, phones). It need not match the planned picture, and the brand of generic hardware doesn't matter "
    "unless the line is about that brand.\n";
const char* const WRONG_RULE =
    "- wrong: the link is only a shared WORD (a speaker-brand logo for 'monitor', an electrical or physics diagram "
    "for a computing term, a farm field for 'data field', money or plates for 'stack'); anything on the wrong list; "
    "a technical diagram, chart, logo, icon, animated title card or text page that is not about this exact subject; "
    "a different product, person, place or event than the line names; footage from another period (old "
    "black-and-white film, vintage photos) unless the line is about that time; something unrelated to the topic: "
    "scenery, skies, clouds, landscapes, aerials, cities, crowds, families, children, food, sports, crafts, "
    "holidays; a visual metaphor built from unrelated objects (clocks, countdowns, boxes, maps, money, envelopes, "
    "lamps) unless the line is about those things; cartoons, anime, animated icons, green-screen elements and "
    "stylised AI art.";
const char* const WEATHER_RULE =
    "When the line or the topic is about weather, the sea, the sky or a landscape (a storm, a flood, waves, wind, "
    "rain, a desert), footage of that weather, sea, sky or landscape is not scenery: it is right or fits.\n";
const char* const STILL_RULE = "A still diagram or document is fine only if it shows what the line is about.\n";
const char* const TAGS_ASK =
    "\nAlso fill in, for each image, what is on screen (shows, subject, broader, things, place, shot, people, era) "
    "for the footage library. Name a subject only when you can actually identify it.";

std::string topic_or_default(const std::string& topic) { return topic.empty() ? "documentary" : topic; }

std::string visual_of(const Beat& b) { return b.visual.value_or(""); }

std::string verdict_of(const Json& c) {
  if (!c.is_object() || !c.contains("check") || !c["check"].is_object()) return "";
  return text_at(c["check"], "verdict");
}

int verdict_rank(const std::string& v) {
  if (v == "right") return 0;
  if (v == "fits") return 1;
  if (v == "wrong") return 3;
  return 2;
}

// The non-empty tag fields of one verdict, or an empty object.
Json tags_of_verdict(const ShotTags& t) {
  Json out = Json::object();
  const auto text = [&out](const char* k, const std::string& v) {
    if (!v.empty()) out[k] = v;
  };
  const auto list = [&out](const char* k, const std::vector<std::string>& v) {
    if (!v.empty()) out[k] = v;
  };
  text("shows", t.shows);
  text("subject", t.subject);
  list("broader", t.broader);
  list("things", t.things);
  text("place", t.place);
  text("shot", t.shot);
  text("people", t.people);
  text("era", t.era);
  return out;
}

}  // namespace

std::string candidate_list(const std::vector<Json>& shown) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    std::string title = text_at(shown[i], "title");
    if (title.empty()) title = "(untitled)";
    lines.push_back("Image " + std::to_string(i + 1) + ": " + title + " [" + text_at(shown[i], "source") + ", " +
                    text_at(shown[i], "kind") + "]");
  }
  return base::join(lines, "\n");
}

std::string Matcher::plain_prompt(const Beat& b, const std::string& topic, const std::string& lines) const {
  std::string out = "Video topic: " + topic_or_default(topic) + "\nNarration line: \"" + b.text + "\"\n";
  if (!visual_of(b).empty()) out += "Requested shot: " + visual_of(b) + "\n";
  out += "\nCandidate shots (title from the source):\n" + lines;
  out += UNDIRECTED_RULE;
  out += SAME_KIND;
  out += std::string(" ") + STRIP_NOTE;
  out += kb_rules();
  out += tags_ask();
  return out;
}

std::string Matcher::check_prompt(const Beat& b, const BeatQueries& d, const std::string& topic,
                                  const std::string& lines) const {
  const bool specific = d.shot == "specific";
  std::string era = text_at(look, "era");
  if (era.empty()) era = "present day";
  std::vector<std::string> wrong;
  const auto add = [&wrong](const std::string& w) {
    if (std::find(wrong.begin(), wrong.end(), w) == wrong.end()) wrong.push_back(w);
  };
  for (const auto& w : d.avoid) add(w);
  if (look.is_object() && look.contains("avoid") && look["avoid"].is_array()) {
    for (const Json& w : look["avoid"])
      if (w.is_string()) add(w.get<std::string>());
  }

  std::string out = "Video topic: " + topic_or_default(topic) + "\n";
  out += "Era of the film: " + era + ".\n";
  out += "Narration line: \"" + b.text + "\"" + in_story(b.text) + "\n";
  if (!visual_of(b).empty()) out += "Requested shot: " + visual_of(b) + "\n";
  out += std::string("Shot type: ") +
         (specific ? "a SPECIFIC thing: the shot must show the thing the line names"
                   : "B-ROLL: footage that illustrates the line or the video's subject") +
         ".\nPlanned picture (one example of a good shot, not a requirement): " + (d.idea.empty() ? "(see the line)" : d.idea) +
         "\n";
  if (!wrong.empty()) out += "Wrong for this line: " + base::join(wrong, "; ") + "\n";
  out += facts_prompt(d);
  out += "\nCandidate shots (title from the source):\n" + lines;
  out += DIRECTED_RULE;
  out += specific ? FITS_SPECIFIC : FITS_BROLL;
  out += WRONG_RULE;
  out += SAME_KIND + "\n";
  if (!specific) out += WEATHER_RULE;
  if (d.still_ok) out += STILL_RULE;
  out += no_children::CHECK_RULE + "\n";
  out += STRIP_NOTE;
  out += kb_rules(d.shot);
  out += tags_ask();
  return out;
}

std::string Matcher::facts_prompt(const BeatQueries& d) const {
  std::string out;
  if (!d.person.empty()) {
    out += "The line is about " + d.person + ": only a real photo or footage of " + d.person +
           " is right. A stock model, actor or anyone else standing in for " + d.person +
           " is WRONG, however well they fit.\n";
  }
  const std::string era = fence_era(d);
  const bool set_in = !d.place.empty() && d.shot != "specific";
  std::vector<std::string> pins;
  if (!era.empty()) pins.push_back("from " + era);
  if (!d.place.empty() && !set_in) pins.push_back("in " + d.place);
  if (!d.model.empty()) pins.push_back("the exact model " + d.model);
  if (set_in) {
    out += "The line is set in " + d.place +
           ". Generic footage that could have been filmed there (weather, sea, streets, buildings with nothing that "
           "names another place) is fine; footage that visibly shows another country, landmark or landscape is "
           "WRONG.\n";
  }
  if (!pins.empty()) {
    out += "The picture must be " + base::join(pins, ", ") +
           ". Footage from another decade, another country or landscape (alpine peaks for a prairie, another "
           "nation's streets), or another model, variant, year or nation's force (another aircraft, another car "
           "year, another air force's markings) is WRONG, even if it looks similar.\n";
  }
  return out;
}

std::string Matcher::kb_rules(const std::string& shot) const {
  if (!kb) return "";
  std::string fence, rules;
  try {
    fence = kb->fence_text(kb_niche);
    rules = kb->lessons_text(kb_niche, shot);
  } catch (const std::exception&) {
    return "";  // the prompt goes out without the block
  }
  std::string body;
  if (!fence.empty()) body += fence + "\n";
  if (!rules.empty()) body += "Rules from the owner's reviews:\n" + rules + "\n";
  return body.empty() ? "" : "\n" + body;
}

std::string Matcher::tags_ask() const { return kb ? TAGS_ASK : ""; }

// The options of one beat to look at: the first per_beat (under b-roll one place held for an
// option of another tier), then the customer's own media, then web-page media from further down.
std::vector<Json*> Matcher::check_choice(std::vector<Json*>& options, const std::optional<BeatQueries>& d, bool modern,
                                         int per_beat) const {
  std::vector<Json*> chosen;
  const auto taken = [&chosen](const Json* o) { return std::find(chosen.begin(), chosen.end(), o) != chosen.end(); };
  const std::size_t per = static_cast<std::size_t>(std::max(per_beat, 0));
  if (d && d->shot != "specific") {
    const std::size_t n = per + BROLL_EXTRA_CHECKS;
    std::vector<Json*> first, others;
    for (Json* o : options) (tier(*o, &*d, modern) == 0 ? first : others).push_back(o);
    const std::size_t lead = others.empty() ? n : (n == 0 ? 0 : n - 1);
    for (std::size_t i = 0; i < first.size() && chosen.size() < lead; ++i) chosen.push_back(first[i]);
    for (std::size_t i = 0; i < others.size() && chosen.size() < n; ++i) chosen.push_back(others[i]);
  } else {
    for (std::size_t i = 0; i < options.size() && i < per; ++i) chosen.push_back(options[i]);
  }
  int own = 0;
  for (Json* o : options) {
    if (own >= OWN_EXTRA_CHECKS) break;
    if (text_at(*o, "source") == "my_media" && !taken(o)) {
      chosen.push_back(o);
      ++own;
    }
  }
  int pages = 0;
  for (std::size_t i = per; i < options.size() && pages < PAGE_EXTRA_CHECKS; ++i) {
    if (text_at(*options[i], "source") == "pages") {
      chosen.push_back(options[i]);
      ++pages;
    }
  }
  return chosen;
}

bool Matcher::check_beat(const Beat& b, Pick& p, const llm::LLM& llm, const std::string& topic, int per_beat,
                         bool modern) {
  if (cancelled()) return false;
  const std::optional<BeatQueries> d = detail::dir(p.direction);
  const bool broll = d && d->shot != "specific";

  // The option list as values, the lead first; pointers into it name the records throughout.
  std::vector<Json> list;
  if (!p.candidate.is_null() && !(p.candidate.is_object() && p.candidate.empty())) list.push_back(p.candidate);
  for (const Json& a : p.alternates)
    if (!a.is_null() && !(a.is_object() && a.empty())) list.push_back(a);
  std::vector<Json*> options;
  for (Json& o : list) options.push_back(&o);

  const std::vector<Json*> chosen = check_choice(options, d, modern, per_beat);
  std::vector<Json*> ask;
  for (Json* o : chosen)
    if (!(o->is_object() && o->contains("check"))) ask.push_back(o);

  if (!ask.empty()) {
    std::vector<Json*> shown;
    std::vector<std::string> pictures;
    for (Json* o : ask) {
      std::optional<std::string> picture;
      try {
        picture = moment_preview(*o);
        if (!picture) picture = preview_path(*o);
      } catch (const std::exception&) {
        picture.reset();  // no picture: this option waits for the next build
      }
      if (picture) {
        shown.push_back(o);
        pictures.push_back(*picture);
      }
    }
    if (!shown.empty()) {
      std::vector<Json> shown_values;
      for (const Json* o : shown) shown_values.push_back(*o);
      const std::string lines = candidate_list(shown_values);
      const std::string prompt = d ? check_prompt(b, *d, topic, lines) : plain_prompt(b, topic, lines);
      llm::JsonAsk how;
      how.images = pictures;
      std::vector<TaggedVerdict> verdicts;
      try {
        if (kb) {
          how.max_tokens = TAGGED_TOKENS;
          verdicts = llm.json<TaggedCheck>(SHOT_CHECK_SYSTEM, prompt, how).verdicts;
        } else {
          how.max_tokens = PLAIN_TOKENS;
          for (const ShotVerdict& v : llm.json<ShotCheck>(SHOT_CHECK_SYSTEM, prompt, how).verdicts) {
            TaggedVerdict t;
            static_cast<ShotVerdict&>(t) = v;
            verdicts.push_back(t);
          }
        }
      } catch (const llm::LLMError& e) {
        std::lock_guard hold(lock);
        errors.push_back(Json{{"source", "check"}, {"message", base::cut_code_points(e.what(), 200)}});
        verdicts.clear();
      }
      const std::string beat_text = b.text + " " + visual_of(b);
      for (const TaggedVerdict& v : verdicts) {
        if (v.image < 1 || static_cast<std::size_t>(v.image) > shown.size()) continue;
        Json& c = *shown[static_cast<std::size_t>(v.image) - 1];
        c["check"] = Json{{"verdict", v.verdict}, {"reason", base::cut_code_points(v.reason, 200)}};
        if (kb) {
          if (Json tags = tags_of_verdict(tags_of(v)); !tags.empty()) c["check"]["tags"] = std::move(tags);
        }
        fence_check(c, beat_text);
        facts_check(c, d);
      }
    }
  }

  // Order every option: checked-right first, wrong last, the current lead first among equals.
  std::vector<std::size_t> order(list.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto key = [&](std::size_t i) {
    const Json& c = list[i];
    const std::string v = verdict_of(c);
    const int rank = verdict_rank(v);
    const double score = num_at(c, "score");
    if (broll) {
      const int band = (v == "right" || v == "fits") ? 0 : v == "wrong" ? 2 : 1;
      return std::make_tuple(band, tier(c, &*d, modern), rank, -score);
    }
    return std::make_tuple(0, 0, rank, -score);
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b2) { return key(a) < key(b2); });
  std::vector<std::size_t> kept;
  for (std::size_t i : order) {
    const std::string v = verdict_of(list[i]);
    if (text_at(list[i], "source") == "pages" && v != "right" && v != "fits") continue;
    kept.push_back(i);
  }
  if (kept.empty()) kept = order;

  bool changed = false;
  if (kept.empty()) return false;
  // Index 0 of `list` is the pick's current lead (when it has one).
  if (kept.front() != 0 || p.candidate.is_null()) {
    changed = true;
    p.candidate = list[kept.front()];
    p.alternates.clear();
    for (std::size_t k = 1; k < kept.size(); ++k) p.alternates.push_back(list[kept[k]]);
    p.score = num_at(p.candidate, "score");
  } else {
    // The lead stays; its record and the alternates take the verdicts stored this time.
    p.candidate = list[0];
    std::vector<Json> alts;
    for (std::size_t i = 1; i < list.size(); ++i) alts.push_back(list[i]);
    p.alternates = std::move(alts);
  }

  const std::string lead = verdict_of(p.candidate);
  if (lead == "wrong") {
    p.low_confidence = true;
    p.note = WRONG_NOTE;
  } else if (!(p.candidate.is_object() && p.candidate.contains("check")) && !ask.empty()) {
    p.low_confidence = true;
    p.note = UNCHECKED_NOTE;
  } else if (lead == "right" && p.note.starts_with("Weak match")) {
    p.low_confidence = false;
    p.note = "";
  }
  return changed;
}

int Matcher::check(const std::vector<Beat>& beats, std::vector<Pick>& picks, const llm::LLM& llm,
                   const std::string& topic, int per_beat,
                   const std::function<void(std::size_t done, std::size_t total)>& on_beat) {
  std::map<std::string, const Beat*> by_id;
  for (const Beat& b : beats) by_id.emplace(b.id, &b);
  std::vector<std::pair<const Beat*, Pick*>> work;
  for (Pick& p : picks) {
    if (p.candidate.is_null() || (p.candidate.is_object() && p.candidate.empty())) continue;
    const auto it = by_id.find(p.beat_id);
    if (it != by_id.end()) work.emplace_back(it->second, &p);
  }
  if (work.empty()) return 0;
  const bool is_modern = modern();
  std::atomic<int> count{0};
  base::ThreadPool pool("check", CHECK_WORKERS);
  std::vector<std::future<void>> jobs;
  for (const auto& [b, p] : work) {
    jobs.push_back(pool.submit([&, b = b, p = p] {
      if (check_beat(*b, *p, llm, topic, per_beat, is_modern)) ++count;
    }));
  }
  std::exception_ptr failed;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    try {
      jobs[i].get();
    } catch (...) {
      if (!failed) failed = std::current_exception();
    }
    if (!failed && on_beat) on_beat(i + 1, work.size());
  }
  if (failed) std::rethrow_exception(failed);
  return count.load();
}

}  // namespace kestrio::durvex::matcher
