#include "durvex/styles.hpp"

#include <mutex>

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "core/stack.hpp"

namespace kestrio::base {

using durvex::styles::Style;

template <>
const RecordSpec<Style>& record_spec<Style>() {
  static const auto spec = RecordSpec<Style>("Style")
                               .field("id", &Style::id)
                               .field("name", &Style::name, Rule().required())
                               .field("voice", &Style::voice)
                               .field("tone", &Style::tone)
                               .field("audience", &Style::audience)
                               .field("hook_formula", &Style::hook_formula)
                               .field("banned_phrases", &Style::banned_phrases)
                               .field("notes", &Style::notes)
                               .ignore_unknown();
  return spec;
}

}  // namespace kestrio::base

namespace kestrio::durvex::styles {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

fs::path store_file() { return core::stack::data_dir() / "styles.json"; }

// Saves and removals read, change and write the whole store; they take turns.
std::mutex& store_lock() {
  static std::mutex lock;
  return lock;
}

void write_store(const std::vector<Style>& list) {
  Json out = Json::array();
  for (const Style& s : list) out.push_back(base::write_record(s));
  base::JsonStyle style;
  style.indent = 2;
  const fs::path file = store_file();
  base::write_atomic(file, base::json_text(out, style), file.parent_path() / "styles.tmp");
}

}  // namespace

std::string Style::as_prompt() const {
  std::vector<std::string> lines = {"Channel style: " + name};
  const std::pair<const char*, const std::string*> parts[] = {
      {"Narrator voice", &voice}, {"Tone", &tone}, {"Audience", &audience}, {"Hook formula", &hook_formula},
      {"Notes", &notes}};
  for (const auto& [label, value] : parts) {
    if (!value->empty()) lines.push_back(std::string(label) + ": " + *value);
  }
  if (!banned_phrases.empty()) {
    std::vector<std::string> quoted;
    for (const std::string& p : banned_phrases) quoted.push_back("\"" + p + "\"");
    lines.push_back("Never use these phrases: " + base::join(quoted, "; "));
  }
  return base::join(lines, "\n");
}

std::vector<Style> all_styles() {
  const auto text = base::read_file(store_file());
  if (!text) return {};
  const Json doc = base::json_parse(*text);
  if (!doc.is_array()) throw base::ValueError("styles.json must hold a list of styles.");
  std::vector<Style> out;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    out.push_back(base::read_record<Style>(doc[i], "[" + std::to_string(i) + "]"));
  }
  return out;
}

std::optional<Style> get(const std::optional<std::string>& style_id) {
  if (!style_id || style_id->empty()) return std::nullopt;
  for (Style& s : all_styles()) {
    if (s.id == *style_id) return std::move(s);
  }
  return std::nullopt;
}

Style save(const Style& style) {
  const std::lock_guard<std::mutex> hold(store_lock());
  std::vector<Style> kept;
  for (Style& s : all_styles()) {
    if (s.id != style.id) kept.push_back(std::move(s));
  }
  Style stored = style;
  if (stored.id.empty()) {
    const std::string uuid = base::uuid4();
    stored.id = uuid.substr(0, 8) + uuid.substr(9, 2);  // the first ten hex digits
  }
  kept.push_back(stored);
  write_store(kept);
  return stored;
}

void remove(const std::string& style_id) {
  const std::lock_guard<std::mutex> hold(store_lock());
  std::vector<Style> kept;
  for (Style& s : all_styles()) {
    if (s.id != style_id) kept.push_back(std::move(s));
  }
  write_store(kept);
}

std::vector<std::string> banned_hits(const std::string& text, const std::optional<Style>& style) {
  if (!style) return {};
  const std::string lower = base::to_lower(text);
  std::vector<std::string> hits;
  for (const std::string& phrase : style->banned_phrases) {
    if (base::strip(phrase).empty()) continue;
    if (lower.find(base::to_lower(phrase)) != std::string::npos) hits.push_back(phrase);
  }
  return hits;
}

}  // namespace kestrio::durvex::styles
