#pragma once
// The subject registry of Accuracy Mode: for every beat of an approved script, the one main thing
// that must be on screen while it is spoken, with what a correct shot must and must not show. One
// record per project, stored as subjects.json in the project folder, so that different wordings of
// one thing in different beats resolve to one subject and the customer can correct any of it.
//
// References between records are names, never ids: a beat entry's `subject` and `also` names resolve
// through the subject id of the name (`sid`), a subject's `part_of` through the exact canonical name.
// The records are plain values owned by whoever loaded or made them; nothing here locks or caches.
#include "base/json_text.hpp"
#include "base/record.hpp"

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrio::core::project {
class Project;
}

namespace kestrio::durvex::script {
struct Script;
}

namespace kestrio::durvex::subjects {

using base::Json;

// The eleven subject types, in order; the first nine are things of the real world that must be
// shown as themselves.
inline constexpr std::array<std::string_view, 11> KINDS = {"vehicle", "part",  "person", "place",   "product", "animal",
                                                           "food",    "weapon", "event", "concept", "generic"};
inline constexpr std::array<std::string_view, 9> REAL = {"vehicle", "part", "person", "place", "product",
                                                         "animal",  "food", "weapon", "event"};

struct Subject {
  std::string id;
  std::string subject_type;
  std::string canonical_name;
  Json attributes = Json::object();  // text to text, in stored order
  std::vector<std::string> must_show;
  std::vector<std::string> must_not_show;
  std::vector<std::string> search_queries;
  std::vector<std::string> card_facts;
  std::vector<Json> suggested_sources;  // objects, by convention {"name", "url"}; never fetched
  std::string part_of;
  bool edited = false;

  friend bool operator==(const Subject&, const Subject&) = default;
};

struct BeatSubject {
  std::string beat_id;
  std::string subject;  // the canonical name of the beat's main subject
  std::vector<std::string> search_queries;
  std::vector<std::string> must_show;
  std::vector<std::string> also;

  friend bool operator==(const BeatSubject&, const BeatSubject&) = default;
};

struct Registry {
  std::vector<Subject> subjects;
  std::vector<BeatSubject> beats;
  std::string script_hash;

  // Subject id to subject (pointers into this registry; a later subject of a repeated id wins).
  std::map<std::string, Subject*> by_id();
  std::map<std::string, const Subject*> by_id() const;
  // The beat's subject and its entry (the first entry of that beat id), each null when missing.
  std::pair<Subject*, BeatSubject*> for_beat(const std::string& beat_id);

  friend bool operator==(const Registry&, const Registry&) = default;
};

// The subject id of a name: lower-cased, every run outside a-z and 0-9 one "-", "-" trimmed from
// both ends, cut to 60 characters; "subject" when nothing is left.
std::string sid(std::string_view name);
// 12 hex digits over the script's beat ids and texts: a stored registry made for another script
// no longer matches.
std::string script_hash(const script::Script& sc);
// The subject that `s` is a part of (the exact canonical name in `part_of`), or null.
Subject* parent(Registry& reg, const Subject* s);

// The project's subjects.json.
std::filesystem::path path(const core::project::Project& project);
// The stored registry; nothing when the project has none. A broken file throws (RecordError,
// ValueError) and is left as it is.
std::optional<Registry> load(const core::project::Project& project);
// Replaces subjects.json whole; a reader sees the old or the new file.
void save(const core::project::Project& project, const Registry& reg);
// The file's text: one space of indent per level, every field written, text unescaped.
std::string file_text(const Registry& reg);

// The block of text a picture check judges a candidate against, for the subject and optionally
// its beat entry.
std::string describe(const Subject& s, const BeatSubject* b = nullptr);
// The facts a spec card prints under the subject's name: for a person who they are (their role and
// facts that name them, never a claim of their line); for anything else the script's facts about
// it, else the line itself.
std::vector<std::string> shown_facts(const Subject& s, const std::string& line = "");

}  // namespace kestrio::durvex::subjects

namespace kestrio::base {
template <>
const RecordSpec<durvex::subjects::Subject>& record_spec<durvex::subjects::Subject>();
template <>
const RecordSpec<durvex::subjects::BeatSubject>& record_spec<durvex::subjects::BeatSubject>();
template <>
const RecordSpec<durvex::subjects::Registry>& record_spec<durvex::subjects::Registry>();
}  // namespace kestrio::base
