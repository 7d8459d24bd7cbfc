#include "durvex/subjects.hpp"

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/hashing.hpp"
#include "base/text.hpp"
#include "core/project.hpp"
#include "durvex/script.hpp"

#include <algorithm>
#include <set>

namespace kestrio::base {

template <>
const RecordSpec<durvex::subjects::Subject>& record_spec<durvex::subjects::Subject>() {
  using durvex::subjects::Subject;
  static const auto spec = [] {
    std::vector<std::string> kinds(durvex::subjects::KINDS.begin(), durvex::subjects::KINDS.end());
    return RecordSpec<Subject>("Subject")
        .field("id", &Subject::id)
        .field("subject_type", &Subject::subject_type, Rule().required().one_of(kinds))
        .field("canonical_name", &Subject::canonical_name, Rule().required())
        .field("attributes", &Subject::attributes, Rule().object(),
               [](const Json& v) -> std::optional<std::string> {
                 for (const auto& [key, value] : v.items())
                   if (!value.is_string()) return "must map every attribute to text";
                 return std::nullopt;
               })
        .field("must_show", &Subject::must_show)
        .field("must_not_show", &Subject::must_not_show)
        .field("search_queries", &Subject::search_queries)
        .field("card_facts", &Subject::card_facts)
        .field("suggested_sources", &Subject::suggested_sources, Rule().items(Rule().object()))
        .field("part_of", &Subject::part_of)
        .field("edited", &Subject::edited)
        .ignore_unknown();
  }();
  return spec;
}

template <>
const RecordSpec<durvex::subjects::BeatSubject>& record_spec<durvex::subjects::BeatSubject>() {
  using durvex::subjects::BeatSubject;
  static const auto spec =
      RecordSpec<BeatSubject>("BeatSubject")
          .field("beat_id", &BeatSubject::beat_id, Rule().required())
          .field("subject", &BeatSubject::subject,
                 Rule().required().describe("canonical_name of this beat's main on-screen subject (reuse registry names)"))
          .field("search_queries", &BeatSubject::search_queries)
          .field("must_show", &BeatSubject::must_show)
          .field("also", &BeatSubject::also,
                 Rule().describe("canonical_names of the OTHER real subjects this beat names that a shot could show (a "
                                 "place, a part, a person, an animal...); each also described in subjects"))
          .ignore_unknown();
  return spec;
}

template <>
const RecordSpec<durvex::subjects::Registry>& record_spec<durvex::subjects::Registry>() {
  using durvex::subjects::Registry;
  static const auto spec = RecordSpec<Registry>("Registry")
                               .field("subjects", &Registry::subjects)
                               .field("beats", &Registry::beats)
                               .field("script_hash", &Registry::script_hash)
                               .ignore_unknown();
  return spec;
}

}  // namespace kestrio::base

namespace kestrio::durvex::subjects {

std::map<std::string, Subject*> Registry::by_id() {
  std::map<std::string, Subject*> out;
  for (auto& s : subjects) out[s.id] = &s;
  return out;
}

std::map<std::string, const Subject*> Registry::by_id() const {
  std::map<std::string, const Subject*> out;
  for (const auto& s : subjects) out[s.id] = &s;
  return out;
}

std::pair<Subject*, BeatSubject*> Registry::for_beat(const std::string& beat_id) {
  auto entry = std::find_if(beats.begin(), beats.end(), [&](const BeatSubject& b) { return b.beat_id == beat_id; });
  if (entry == beats.end()) return {nullptr, nullptr};
  const std::string id = sid(entry->subject);
  auto s = std::find_if(subjects.begin(), subjects.end(), [&](const Subject& x) { return x.id == id; });
  return {s == subjects.end() ? nullptr : &*s, &*entry};
}

std::string sid(std::string_view name) {
  const std::string lower = base::to_lower(name);
  std::string out;
  bool gap = false;
  for (const char ch : lower) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      if (gap && !out.empty()) out += '-';
      gap = false;
      out += ch;
    } else {
      gap = true;
    }
  }
  // Separators at both ends are gone already; the cut comes after, so a cut id may end in "-".
  if (out.size() > 60) out.resize(60);
  return out.empty() ? "subject" : out;
}

std::string script_hash(const script::Script& sc) {
  Json pairs = Json::array();
  for (const auto& b : sc.beats) pairs.push_back(Json::array({b.id, b.text}));
  return base::sha1_hex(base::json_text(pairs)).substr(0, 12);
}

Subject* parent(Registry& reg, const Subject* s) {
  if (!s || s->part_of.empty()) return nullptr;
  for (auto& x : reg.subjects)
    if (x.canonical_name == s->part_of) return &x;
  return nullptr;
}

std::filesystem::path path(const core::project::Project& project) { return project.dir() / "subjects.json"; }

std::optional<Registry> load(const core::project::Project& project) {
  const auto bytes = base::read_file(path(project));
  if (!bytes) return std::nullopt;
  if (!base::valid_utf8(*bytes)) throw base::ValueError("subjects.json is not UTF-8 text.");
  return base::read_record<Registry>(base::json_parse(*bytes), "subjects");
}

std::string file_text(const Registry& reg) {
  base::JsonStyle style;
  style.indent = 1;
  style.ascii = false;
  return base::json_text(base::write_record(reg), style);
}

void save(const core::project::Project& project, const Registry& reg) {
  const auto target = path(project);
  auto tmp = target;
  tmp.replace_extension(".tmp");
  base::write_atomic(target, file_text(reg), tmp);
}

std::string describe(const Subject& s, const BeatSubject* b) {
  std::vector<std::string> lines{"Subject: " + s.canonical_name + " (" + s.subject_type + ")"};
  const bool generic = s.subject_type == "generic";
  if (generic)
    lines.push_back(
        "This is a general kind of thing, not one named item: any real footage of this kind of scene is exact "
        "(people at work, the place, the equipment, close-ups). Judge the kind of scene, not the exact model of "
        "equipment.");
  std::vector<std::string> attrs;
  if (s.attributes.is_object())
    for (const auto& [key, value] : s.attributes.items()) {
      const std::string v = value.is_string() ? value.get<std::string>() : base::plain_text(value);
      if (!v.empty()) attrs.push_back(key + ": " + v);
    }
  if (!attrs.empty()) lines.push_back("Key attributes: " + base::join(attrs, "; "));
  if (!s.part_of.empty())
    lines.push_back("It is part of: " + s.part_of + ". Show it on or as part of " + s.part_of +
                    " (or that kind of thing); the same kind of part on something else (another kind of vehicle, "
                    "a boat, a machine) is WRONG.");
  std::vector<std::string> shown = s.must_show;
  if (b) shown.insert(shown.end(), b->must_show.begin(), b->must_show.end());
  if (!shown.empty())
    lines.push_back((generic ? "For example, it might show: " : "A correct shot shows: ") + base::join(shown, "; "));
  if (!s.must_not_show.empty()) lines.push_back("Common mistakes (these are WRONG): " + base::join(s.must_not_show, "; "));
  return base::join(lines, "\n");
}

namespace {

// The runs of a-z and 0-9 in the lower-cased text.
std::set<std::string> word_set(const std::string& text) {
  std::set<std::string> out;
  std::string word;
  for (const char ch : base::to_lower(text)) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      word += ch;
    } else if (!word.empty()) {
      out.insert(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.insert(std::move(word));
  return out;
}

}  // namespace

std::vector<std::string> shown_facts(const Subject& s, const std::string& line) {
  if (s.subject_type == "person") {
    std::string role;
    if (s.attributes.is_object() && s.attributes.contains("role")) role = base::strip(base::plain_text(s.attributes["role"]));
    const auto words = base::split_whitespace(s.canonical_name);
    const std::string surname = words.empty() ? "" : base::to_lower(words.back());
    std::vector<std::string> out;
    if (!role.empty()) {
      // The first character upper-cased, the rest as written.
      std::size_t first = 1;
      while (first < role.size() && (static_cast<unsigned char>(role[first]) & 0xC0) == 0x80) ++first;
      out.push_back(base::to_upper(role.substr(0, first)) + role.substr(first));
    }
    int naming = 0;
    for (const auto& fact : s.card_facts) {
      if (naming == 3 || surname.empty()) break;
      const std::string lower = base::to_lower(fact);
      if (lower.find(surname) == std::string::npos) continue;
      if (base::to_lower(base::strip(fact)) == base::to_lower(role)) continue;
      out.push_back(fact);
      ++naming;
    }
    return out;
  }
  std::vector<std::set<std::string>> sets;
  for (const auto& f : s.card_facts) sets.push_back(word_set(f));
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    bool drop = false;
    for (std::size_t j = 0; j < sets.size() && !drop; ++j) {
      if (j == i) continue;
      const bool within = std::includes(sets[j].begin(), sets[j].end(), sets[i].begin(), sets[i].end());
      if (within && sets[j].size() > sets[i].size()) drop = true;  // strictly inside another fact
      if (j < i && sets[j] == sets[i]) drop = true;                 // the same words as an earlier one
    }
    if (!drop) kept.push_back(s.card_facts[i]);
  }
  if (kept.empty() && !line.empty()) kept.push_back(line);
  return kept;
}

}  // namespace kestrio::durvex::subjects
