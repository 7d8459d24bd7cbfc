#pragma once
// The long-form script: the Script record and its Beat lines (stored as script.json), the cues a
// customer writes into a script that must never be spoken, the parser that turns script text into
// beats without changing a word of the narration, and the import of pasted text and script files
// (.txt/.md, .docx, .html).
//
// Script text: paragraphs separated by blank lines, "# " headings naming the section of the beats
// below them, visual notes "[VISUAL: ...]" and pause markers "[PAUSE <seconds>s]".
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "base/regex.hpp"

namespace kestrio::durvex::script {

using Json = nlohmann::ordered_json;

// Default narration pace in words per minute.
inline constexpr double WPM = 155;
// A beat is never closed for size before it holds MIN_WORDS words, and is closed rather than grow
// past MAX_WORDS once it has them; MAX_WORDS is also the most words of one piece of a long sentence.
inline constexpr int MIN_WORDS = 10;
inline constexpr int MAX_WORDS = 28;
// A group of clauses is closed only when it already holds this many words.
inline constexpr int CLAUSE_MIN = 6;
// A first line of more words than this is never a title.
inline constexpr int TITLE_WORDS = 12;

// One group of whole sentences sized for one shot.
struct Beat {
  std::string id;
  std::string text;
  std::string section;
  std::optional<std::string> visual;
  double pause_after = 0.0;
  std::vector<std::string> queries;
  std::vector<std::string> citations;
  double est_seconds = 0.0;
};

struct Script {
  std::string title;
  std::string source;
  std::vector<Beat> beats;
  bool locked = false;
  std::vector<Json> sources;
  std::vector<Json> flags;
  std::optional<std::string> style_id;
  double wpm = WPM;
  std::vector<std::string> skipped;
  Json voice = Json::object();

  // Total words of all beats.
  int words() const;
  // Estimated seconds with pauses, to one decimal place.
  double runtime() const;
  // The beats' texts joined by a blank line.
  std::string spoken_text() const;

  // Validates (refusing a beat without id or text, or a value of the wrong kind; keys that are no
  // field are dropped) and fills missing lengths: a wpm of 0 or less becomes WPM, a beat with no
  // length and some text gets est_seconds at the script's pace.
  static Script from_json(const Json& value);
  Json to_json() const;
};

// A beat's estimated narration length: (words + 1.5 x numbers) / wpm x 60, two places, half to even.
double est_seconds(const std::string& text, double wpm);

// The text of a written pause length in the marker's form: at most six significant digits.
std::string seconds_text(double seconds);

// ---- Cues ----------------------------------------------------------------------------------------

// A visual note; group 1 is the wanted shot.
const base::Regex& VISUAL_RE();
// A pause marker ("[PAUSE 0.4s]", also a plain "[pause]"); group 1 the seconds, absent for 0.75.
const base::Regex& PAUSE_RE();

// The text with every written pause made a pause marker (" [PAUSE 0.4s] ") and every other note or
// stage direction replaced by one blank, and the notes taken out (each once, in order).
std::pair<std::string, std::vector<std::string>> read_cues(const std::string& text);

// A copy of `sc` with cue markup taken out of its lines: pauses become pause_after, a visual note
// the beat's visual, other notes go to skipped; a line left without words is dropped.
Script without_cues(const Script& sc);

// ---- Parsing -------------------------------------------------------------------------------------

struct ParseOptions {
  std::string title;  // empty: the text's own title line, if any
  double wpm = WPM;
  int min_words = MIN_WORDS;
  int max_words = MAX_WORDS;
};

// Script text to a Script of beats: the customer's words are kept, only split, grouped and cleared
// of markup and extra white space.
Script parse(const std::string& text, const ParseOptions& options = {});

// The sentences of a line of script text, trimmed and non-empty.
std::vector<std::string> split_sentences(const std::string& text);
// One over-long sentence broken at clause marks, then by words, into pieces of at most max_words.
std::vector<std::string> split_long(const std::string& sentence, int max_words = MAX_WORDS);
// Markdown links and emphasis removed, runs of blanks and tabs made one blank, trimmed.
std::string clean_inline(const std::string& s);
// Every white-space run made one blank, no blank before , . ; : ! ?, trimmed.
std::string tidy_spaces(const std::string& s);

namespace detail {
// A beat's id: ten hex digits of the SHA-1 of its lower-cased, space-collapsed text, with "-2",
// "-3" ... for repeats counted in `seen`.
std::string beat_id(const std::string& text, std::map<std::string, int>& seen);
// A written pause's seconds from its size word or written length.
double pause_seconds(const std::optional<std::string>& size, const std::optional<std::string>& length);
// The text without a first line that reads as a title, and that title ("" when none).
std::pair<std::string, std::string> title_line(const std::string& text);
}  // namespace detail

// ---- Import --------------------------------------------------------------------------------------

// The lower-cased last suffix of a file name (".docx"), "" when it has none.
std::string suffix_of(const std::string& file_name);
// True for the suffixes read_file knows.
bool importable_suffix(const std::string& lower_suffix);

// A file's script text by its suffix: .docx, .html/.htm, or plain text through the encoding chain
// (UTF-16 with a byte-order mark, UTF-8, Windows-1252, UTF-8 with replacement characters).
// ValueError "Can't import <suffix> files. ..." for any other suffix.
std::string read_file(const std::filesystem::path& path);
// The paragraphs of a Word document's word/document.xml as lines; heading and title paragraphs
// as "# " lines.
std::string read_docx(const std::filesystem::path& path);
// The text of a web page, read by an HTML5 parser: headings as "# " lines, line breaks, a blank
// line after each paragraph, division and list item; scripts and styles left out.
std::string html_to_text(const std::string& html);

// Pasted text, or the file at `path` (which wins; its name without suffix, "_" made blanks, is the
// title unless options.title is set), parsed. ValueError "The script is empty." for blank text.
Script import_script(const std::optional<std::string>& text, const std::optional<std::filesystem::path>& path,
                     ParseOptions options = {});

}  // namespace kestrio::durvex::script

namespace kestrio::base {
template <>
const RecordSpec<durvex::script::Beat>& record_spec<durvex::script::Beat>();
template <>
const RecordSpec<durvex::script::Script>& record_spec<durvex::script::Script>();
}  // namespace kestrio::base
