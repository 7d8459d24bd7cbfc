#pragma once
// Subject memory: what the engine has learned about each real subject that videos name (a car
// model, a person, a place), kept for the whole install in the table subject_memory of
// library.db and reused when later scripts name the same subjects. Each remembered subject can be
// mirrored as a Markdown note into a knowledge folder the customer picks (an Obsidian vault
// works); the owner's own "## My notes" section of a note survives every rewrite.
//
// Every function takes an optional Library; without one it opens the default library for that
// call. Memory is written only through learn().
#include "base/json_text.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrio::core::library {
class Library;
}

namespace kestrio::core::knowledge {

using library::Library;

// The CREATE statement of the subject_memory table.
extern const std::string_view SCHEMA;

// The keys of a remembered subject's data, in stored order, with their defaults: attributes,
// must_show, must_not_show, good_searches, weak_searches, aliases, videos, confirmed, rejected,
// notes.
extern const base::Json EMPTY;

// The list rule of every list of a record: entries trimmed, empty ones dropped, later entries
// equal to an earlier one ignoring case dropped, then the first `n` kept.
std::vector<std::string> uniq(const std::vector<std::string>& xs, std::size_t n = 12);

// The memory record of the subject whose normal name equals that of `name`: name, type, updated,
// then the keys of EMPTY (defaults for keys the stored data lacks). Throws RuntimeError when the
// stored data can't be read.
std::optional<base::Json> get(const std::string& name, Library* lib = nullptr);

// Every readable record, most recently learned first. A record whose stored data can't be read is
// left out and logged, so one damaged row never hides the rest of the memory.
std::vector<base::Json> all_subjects(Library* lib = nullptr);

// What one review, edit or upload taught about a subject; everything is optional.
struct Lesson {
  std::string type{};
  base::Json attributes{};  // an object of attribute name -> value, or null
  std::vector<std::string> must_show{};
  std::vector<std::string> must_not_show{};
  std::string good_search{};
  std::string weak_search{};
  std::string video{};
  std::int64_t confirmed = 0;
  std::int64_t rejected = 0;
  std::string note{};
  std::vector<std::string> aliases{};
};

// Merges the lesson into the subject's record, stores it and returns it as stored; then rewrites
// the subject's note when a knowledge folder is set (a failure there is ignored). Read, merge and
// write are one step that no other writer of the database comes between. Throws ValueError
// for a name without a letter or digit.
base::Json learn(const std::string& name, const Lesson& lesson = {}, Library* lib = nullptr);

// The remembered subjects whose name or an alias occurs in `text` as whole words (case, accents
// and punctuation ignored), most recently learned first, at most `limit`.
std::vector<base::Json> relevant(const std::string& text, Library* lib = nullptr, std::size_t limit = 40);

namespace detail {
struct SubjectFields {
  const std::string& canonical_name;
  bool edited;
  base::Json& attributes;
  std::vector<std::string>& must_show;
  std::vector<std::string>& must_not_show;
  std::vector<std::string>& search_queries;
};
void apply_fields(const SubjectFields& s, Library* lib);
}  // namespace detail

// Starts a freshly extracted subject from what is remembered about it, unless the customer edited
// it in this project: remembered attributes under its own, its own show lists then the remembered
// ones, and remembered good searches first with queries that only found wrong media dropped (6 at
// most). Works on any subject record with these members; writes nothing to the memory.
template <class Subject>
Subject& apply(Subject& subject, Library* lib = nullptr) {
  detail::apply_fields({subject.canonical_name, subject.edited, subject.attributes, subject.must_show,
                        subject.must_not_show, subject.search_queries},
                       lib);
  return subject;
}

// ---- Subject notes ----

// The knowledge-folder setting (knowledge.json in the data folder) as stored, or {"folder": ""}.
// Throws ValueError when the file is not valid JSON.
base::Json settings();

// Checks and stores the knowledge folder ("" turns notes off) and, when one is set, writes every
// subject note. The folder must exist and lie in the home folder or on an attached drive
// (ValueError otherwise, with the setting unchanged). Returns settings() read back.
base::Json set_folder(const std::string& folder);

// The whole note of one memory record, with its confirmed media (subject candidates).
std::string note(const base::Json& record, const std::vector<base::Json>& media);

// A note's file name without ".md": the characters that file systems and note links refuse made
// blanks, trimmed, cut to 100 characters, "subject" when nothing is left.
std::string note_filename(std::string_view name);

// Writes a note whole (through a temporary file of the call's own), keeping the owner's
// "## My notes" section of the file already there, or adding an empty one. A note that already
// holds exactly the new content is not written again.
void write_note(const std::filesystem::path& path, const std::string& text);

// Writes one subject's note; the path, or nullopt when no folder is set or the subject is unknown.
std::optional<std::filesystem::path> export_one(const std::string& name, Library* lib = nullptr);

// Writes the note of every remembered subject; how many were written.
int export_all(Library* lib = nullptr);

}  // namespace kestrio::core::knowledge
