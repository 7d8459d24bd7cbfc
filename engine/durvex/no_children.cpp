#include "durvex/no_children.hpp"

#include <algorithm>

namespace kestrio::durvex::no_children {

namespace {

using base::Regex;

const Regex::Flags ANY_CASE{.case_insensitive = true};

const char* const BAD_SCENE_TEXT =
    R"(\b(?:sick\w*|ill|illness\w*|disease\w*|diseased|rash\w*|fever\w*|spots|patients?|hospital\w*|clinic\w*|ward|medical|medicine|doctors?|nurses?|vaccin\w*|inject\w*|needles?|syringes?|surger\w*|operation|bandage\w*|injur\w*|hurt\w*|wound\w*|bleed\w*|blood\w*|bruis\w*|pain\w*|cry|crying|cries|cried|tears?|tearful|upset|sad|sadness|scared|afraid|fear\w*|frighten\w*|terrif\w*|distress\w*|alone|lonely|lost|abandon\w*|neglect\w*|abuse\w*|bully\w*|danger\w*|unsafe|violen\w*|fight\w*|weapons?|guns?|knife|knives|war|wars|soldiers?|military|bomb\w*|refugees?|disaster\w*|flood\w*|fires?|burn\w*|rubble|ruins?|earthquake\w*|storm\w*|poverty|poor|hunger|hungry|starv\w*|malnourish\w*|homeless\w*|slums?|orphan\w*|detain\w*|cage\w*|riot\w*|protest\w*|accident\w*|crash\w*|drown\w*|dead|death|dying|died|funeral\w*|graves?|coffins?|smok\w*|alcohol|drunk|drugs?|police|arrest\w*|hardship)\b)";

const Regex& WORDS() {
  static const Regex rx(
      R"(\b(?:child|children|childs|kid(?!\s+gloves)|kids|kiddo|baby(?!\s+(?:monitor|monitors|food|bottle|bottles|formula|powder|oil|wipes|shampoo|carriage|stroller|gate|shower|steps|boomer|boomers|blue|grand))|babies|infant|infants|newborn|newborns|toddler|toddlers|preschool(?:er|ers)?|kindergarten(?:er|ers)?|schoolchild|schoolchildren|schoolboy|schoolboys|schoolgirl|schoolgirls|little (?:girl|girls|boy|boys)|young (?:girl|girls|boy|boys)|(?:baby|little) (?:son|daughter)|boy|boys|girl|girls|pediatric patient|teen|teens|teenager|teenagers|youngster|youngsters|tween|tweens|juvenile|juveniles|son and daughter|ni[nñ]o|ni[nñ]os|ni[nñ]a|ni[nñ]as|crian[cç]a|crian[cç]as|infantil|infantis|enfant|enfants|bambino|bambini|bambina|bambine|kinder(?!garten teacher)|kindern|beb[eê]|beb[eê]s)\b)",
      ANY_CASE);
  return rx;
}

const Regex& KIN() {
  static const Regex rx(
      R"(\b(?:famil(?:y|ies)|parent(?:s|ing|hood)?|moms?|mothers?|dads?|fathers?|grandchild\w*|grandkids?|schools?|classrooms?|playgrounds?|daycare|childcare|kindergarten)\b)",
      ANY_CASE);
  return rx;
}

const Regex& BAD_TAG() {
  static const Regex rx(R"(child[- ]?bad\b)", ANY_CASE);
  return rx;
}

const Regex& CALM_TAG() {
  static const Regex rx(R"(child[- ]?calm\b:?)", ANY_CASE);
  return rx;
}

const Regex& UNSURE() {
  static const Regex rx(
      R"(\bage (?:can'?t|cannot|can not|isn'?t|is not|couldn'?t) (?:be )?(?:told|clear|known|determined|confirmed|judged)|\bage is (?:unclear|unknown|uncertain|ambiguous)|\bunclear age|\b(?:may|might|could) be (?:a )?(?:child|kid|minor|teen(?:ager)?)\b)",
      ANY_CASE);
  return rx;
}

const Regex& DENIES() {
  static const Regex rx(
      R"(\b(?:no|not a|not any|without(?: a| any)?|zero)\s+(?:visible\s+)?(?:child|children|kids?|bab(?:y|ies)|minors?)\b)",
      ANY_CASE);
  return rx;
}

// Tags such as "little_girl" read as words.
std::string prepared(std::string text) {
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

}  // namespace

const Regex& BAD_SCENE() {
  static const Regex rx(BAD_SCENE_TEXT, ANY_CASE);
  return rx;
}

const Regex& LINE_BAD() {
  static const Regex rx = [] {
    std::string text = BAD_SCENE_TEXT;
    text.resize(text.size() - 3);  // the closing ")" and the final "\b"
    text +=
        R"(|measles|polio|virus\w*|viral|infect\w*|outbreak\w*|epidemic\w*|pandemic\w*|contagio\w*|cases|symptom\w*|kill\w*|murder\w*|shoot\w*|crime\w*|victims?)\b)";
    return Regex(text, ANY_CASE);
  }();
  return rx;
}

const std::string CHECK_RULE =
    "Children: when a child, baby, toddler, kid or teenager is anywhere in frame (drawings, posters, stamps, "
    "cartoons and paintings of children too), start the reason with CHILD-BAD: or CHILD-CALM:. CHILD-BAD when "
    "they are sick, hurt, upset, crying, scared, alone, in danger, in a hospital, clinic or medical procedure, or "
    "in a scene of violence, war, disaster, poverty or hardship: that shot is WRONG whatever the line says. If you "
    "can't tell whether someone is an adult (a patient photo, a small body, a close-up of skin) and the scene is "
    "like that, it is CHILD-BAD too. CHILD-CALM when the scene is calm and everyday (playing, learning, a family "
    "meal): judge that shot on fit as usual.";

const std::string PLAN_RULE =
    "Keep children, babies, kids and teenagers out of the plan: only a line about children or families that isn't "
    "about illness, harm or danger may plan a calm, everyday shot of them (kids playing in a park, a family at "
    "dinner). Never plan children who are sick, hurt, scared or in danger, or in a hospital, a disaster or "
    "violence: show the adults, places, objects or documents around it instead (a clinic, a vial, a doctor, a "
    "chart, an empty classroom).";

const std::string AI_RULE = "No children, babies or teenagers anywhere in the picture.";

bool mentions(const std::string& text) { return !text.empty() && WORDS().search(prepared(text)); }

bool kid_line(const std::string& line) {
  const std::string l = prepared(line);
  return (mentions(l) || KIN().search(l)) && !LINE_BAD().search(l);
}

bool in_verdict(const std::string& reason) {
  if (reason.rfind("shows a child", 0) == 0) return true;
  if (BAD_TAG().search(reason)) return true;
  if (CALM_TAG().search(reason)) return BAD_SCENE().search(CALM_TAG().replace(reason, ""));
  if (UNSURE().search(reason)) return true;
  return mentions(reason) && !DENIES().search(reason);
}

bool calm(const std::string& reason) { return CALM_TAG().search(reason) && !in_verdict(reason); }

bool ok_title(const std::string& title, const std::string& line) {
  if (!mentions(title)) return true;
  return kid_line(line) && !BAD_SCENE().search(prepared(title));
}

bool blocked(const std::string& title, const std::string& reason, const std::string& line) {
  if (in_verdict(reason)) return true;
  if (!ok_title(title, line)) return true;
  return calm(reason) && !kid_line(line);
}

bool has_kid(const std::string& title, const std::string& reason) {
  return mentions(title) || calm(reason) || in_verdict(reason);
}

}  // namespace kestrio::durvex::no_children
