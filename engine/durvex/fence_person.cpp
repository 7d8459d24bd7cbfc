#include "durvex/fence_person.hpp"

#include <vector>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "durvex/match_records.hpp"

namespace kestrio::durvex::fence {

namespace {

using matcher::cand_text;

const Json& sub(const Json& c, const char* key) {
  static const Json empty = Json::object();
  if (!c.is_object()) return empty;
  auto it = c.find(key);
  return it == c.end() || !it->is_object() ? empty : *it;
}

// The candidate's describing words in one text: title, description, the check tags' subject and
// shows, and the customer's tag, underscores read as spaces.
std::string described(const Json& c) {
  const Json& tags = sub(sub(c, "check"), "tags");
  const std::string t = cand_text(c, "title") + " " + cand_text(c, "description") + " " + cand_text(tags, "subject") +
                        " " + cand_text(tags, "shows") + " " + cand_text(c, "tagged");
  return base::replace_all(t, "_", " ");
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (std::string_view("\\^$.|?*+()[]{}-/#").find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out;
}

}  // namespace

const std::set<std::string> STOCK = {"ai_image", "ai_video", "coverr", "mixkit",
                                     "pexels",   "pixabay",  "unsplash", "videvo"};

std::string surname(const std::string& person) {
  static const base::Regex breaks(R"([\s.]+)");
  static const base::Regex letter(R"(^\p{L})");
  static const std::set<std::string> skip = {"jr", "sr", "ii", "iii", "van", "von", "de", "the", "of"};
  std::string last;
  for (const auto& piece : breaks.split(person)) {
    if (piece.empty() || !letter.search(piece)) continue;
    const std::string low = base::to_lower(piece);
    if (!skip.count(low)) last = low;
  }
  return last;
}

bool names_person(const Json& c, const std::string& person) {
  const std::string s = surname(person);
  if (base::code_points(s) < 3) return false;
  return base::Regex("\\b" + escaped(s) + "\\b").search(base::to_lower(described(c)));
}

bool shows_person(const Json& c, const std::string& person) {
  if (person.empty()) return false;
  const std::string verdict = cand_text(sub(c, "check"), "verdict");
  if (verdict == "wrong") return false;
  const std::string level = cand_text(sub(c, "match"), "level");
  if (level == "exact" || level == "user") return true;
  if (!cand_text(c, "tagged").empty()) return true;
  if (STOCK.count(cand_text(c, "source"))) return false;
  if (cand_text(c, "license") == "ai-generated") return false;
  if (!names_person(c, person)) return false;
  return verdict.empty() || verdict == "right" || verdict == "fits";
}

bool stand_in(const Json& c, const std::string& person) {
  static const base::Regex people(
      R"(\b(man|men|woman|women|person|people|businessman|businesswoman|guy|girl|boy|lady|gentleman|portrait|face|actor|actress|model|worker|employee|executive|ceo|boss|speaker|leader|politician|soldier|officer|detective|suspect|criminal|scientist|doctor|athlete|player|crowd|couple|family|smiling|posing|selfie|headshot)\b)",
      {.case_insensitive = true});
  if (person.empty() || !cand_text(c, "local_path").empty()) return false;
  if (!STOCK.count(cand_text(c, "source")) && cand_text(c, "license") != "ai-generated") return false;
  const std::string seen = base::to_lower(cand_text(sub(sub(c, "check"), "tags"), "people"));
  if (!seen.empty()) return seen != "none" && seen != "no people" && seen != "0";
  return people.search(cand_text(c, "title"));
}

}  // namespace kestrio::durvex::fence
