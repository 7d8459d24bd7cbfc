#include "durvex/taste.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>

#include "base/atomic_file.hpp"
#include "base/hashing.hpp"
#include "base/random.hpp"
#include "base/seqmatch.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "core/stack.hpp"
#include "durvex/llm.hpp"
#include "durvex/memory.hpp"

namespace kestrio::base {
template <>
const RecordSpec<durvex::taste::Habits>& record_spec<durvex::taste::Habits>() {
  static const auto spec = RecordSpec<durvex::taste::Habits>("Habits")
                               .ignore_unknown()
                               .field("habits", &durvex::taste::Habits::habits,
                                      Rule().schema_default(Json::array())
                                          .describe("0-3 short instructions to the writer, each under 20 words"));
  return spec;
}
}  // namespace kestrio::base

namespace kestrio::durvex::taste {

namespace {

std::filesystem::path file_of(const std::string& channel) {
  return core::stack::data_dir() / "taste" / (memory::slug(channel) + ".json");
}

constexpr const char* HABITS =
    "A customer had a YouTube script written for them, then changed it. What do the changes say about how they like\n"
    "their scripts written, whatever the subject?\n"
    "\n"
    "{changes}\n"
    "\n"
    "Already known about them:\n"
    "{known}\n"
    "\n"
    "Never say these (the customer removed them):\n"
    "{gone}\n"
    "\n"
    "Write 0 to 3 NEW instructions for whoever writes their next script, plain and specific (\"Use short sentences\", \"Say 'folks',\n"
    "not 'viewers'\", \"No rhetorical questions\", \"Cut the recap at the end\"). Only what the changes clearly show, at least twice or\n"
    "in a big cut. Nothing about this subject, its facts, names, spelling fixes or one-off corrections. An empty list is the right\n"
    "answer when the changes show no habit.";

constexpr std::size_t KEEP_READ = 200;

std::string text_at(const Json& v, const char* key) {
  const Json t = v.is_object() ? v.value(key, Json("")) : Json("");
  return t.is_string() ? t.get<std::string>() : "";
}

// Keeps the last `n` items of a list.
void keep_last(Json& list, std::size_t n) {
  if (list.size() > n) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - n));
}

}  // namespace

std::recursive_mutex& lock() {
  static std::recursive_mutex m;
  return m;
}

void save(const std::string& channel, const Json& record) {
  const auto path = file_of(channel);
  std::filesystem::create_directories(path.parent_path());
  base::JsonStyle style;
  style.indent = 1;
  base::write_atomic(path, base::json_text(record, style));
}

Json load(const std::string& channel) {
  Json out = Json::object();
  for (const char* key : {"never", "swaps", "declined", "script", "gone", "read"}) out[key] = Json::array();
  const auto doc = base::read_json_file(file_of(channel));
  if (!doc || !doc->is_object()) return out;
  for (auto& [key, list] : out.items()) {
    const auto it = doc->find(key);
    if (it != doc->end() && it->is_array()) list = *it;
  }
  return out;
}

void wrote(const core::project::Project& project, const std::vector<script::Beat>& beats) {
  Json texts = Json::array();
  for (const script::Beat& b : beats) texts.push_back(b.text);
  base::write_atomic(project.dir() / FIRST, base::json_text(texts));
}

std::vector<std::string> changes(const std::vector<std::string>& old, const std::vector<std::string>& now,
                                 std::size_t limit) {
  base::SequenceMatcher sm(old, now, false);
  std::vector<std::string> out;
  std::size_t i = 0, j = 0;
  const auto side = [](const std::vector<std::string>& v, std::size_t from, std::size_t to) {
    const std::vector<std::string> part(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to));
    return base::cut_code_points(base::join(part, " "), 600);
  };
  for (const base::MatchingBlock& b : sm.get_matching_blocks()) {
    // Everything between the last match and this one is one changed run.
    if (i < b.a || j < b.b) {
      const std::string was = side(old, i, b.a);
      const std::string is = side(now, j, b.b);
      if (!was.empty() && !is.empty()) {
        out.push_back("BEFORE: " + was + "\nAFTER: " + is);
      } else if (!was.empty()) {
        out.push_back("CUT: " + was);
      } else {
        out.push_back("ADDED: " + is);
      }
      if (out.size() == limit) break;
    }
    i = b.a + b.size;
    j = b.b + b.size;
  }
  return out;
}

std::vector<std::string> learn_script(const core::project::Project& project, const script::Script& sc,
                                      const llm::LLM& llm, const base::LogFn& log) {
  const auto first = base::read_json_file(project.dir() / FIRST);
  if (!first || !first->is_array()) return {};
  std::vector<std::string> old;
  for (const Json& t : *first) old.push_back(t.is_string() ? t.get<std::string>() : base::plain_text(t));
  std::vector<std::string> now;
  for (const script::Beat& b : sc.beats) now.push_back(b.text);
  const std::vector<std::string> found = changes(old, now);
  if (found.empty()) return {};

  const Json data = project.load();
  const std::string stored = data.contains("channel") && data["channel"].is_string() ? data["channel"].get<std::string>() : "";
  const std::string channel = stored.empty() ? std::string(memory::DEFAULT) : stored;
  const std::string sig =
      base::sha1_hex(base::json_text(Json::array({project.dir().string(), Json(old), Json(now)}))).substr(0, 12);
  const Json before = load(channel);
  for (const Json& r : before["read"]) {
    if (r == sig) return {};
  }

  std::vector<std::string> known, gone;
  for (const Json& h : before["script"]) known.push_back("- " + text_at(h, "text"));
  for (const Json& g : before["gone"]) gone.push_back("- " + (g.is_string() ? g.get<std::string>() : base::plain_text(g)));
  std::string prompt = HABITS;
  const auto fill = [&prompt](const std::string& key, const std::string& value) {
    prompt.replace(prompt.find(key), key.size(), value);
  };
  fill("{changes}", base::join(found, "\n\n"));
  fill("{known}", known.empty() ? "- nothing yet" : base::join(known, "\n"));
  fill("{gone}", gone.empty() ? "- nothing" : base::join(gone, "\n"));
  llm::JsonAsk ask;
  ask.max_tokens = 500;
  const Habits answer =
      llm.json<Habits>("You learn how a person likes their scripts written from the changes they make.", prompt, ask);

  std::vector<std::string> kept;
  {
    const std::lock_guard<std::recursive_mutex> hold(lock());
    Json record = load(channel);
    std::set<std::string> seen;
    for (const Json& h : record["script"]) seen.insert(base::to_lower(text_at(h, "text")));
    for (const Json& g : record["gone"]) seen.insert(base::to_lower(g.is_string() ? g.get<std::string>() : base::plain_text(g)));
    const std::string why = "Your changes to \u201c" + (sc.title.empty() ? std::string("a script") : sc.title) + "\u201d";
    for (std::size_t k = 0; k < answer.habits.size() && k < 3; ++k) {
      const std::string text = base::cut_code_points(base::join(base::split_whitespace(answer.habits[k]), " "), 200);
      if (text.empty() || !seen.insert(base::to_lower(text)).second) continue;
      record["script"].push_back(Json{{"id", base::uuid4().substr(0, 8)}, {"text", text}, {"why", why}, {"at", base::unix_now()}});
      kept.push_back(text);
    }
    keep_last(record["script"], KEEP_HABITS);
    record["read"].push_back(sig);
    keep_last(record["read"], KEEP_READ);
    save(channel, record);
  }
  if (log) {
    for (const std::string& h : kept) log("Learned from your script changes: " + h);
  }
  return kept;
}

std::string for_writer(const std::string& channel) {
  const Json habits = load(channel)["script"];
  if (habits.empty()) return "";
  std::string out = "How this customer likes their scripts (learned from their own changes; follow these):";
  for (const Json& h : habits) {
    const Json text = h.is_object() ? h.value("text", Json("")) : Json("");
    out += "\n- " + (text.is_string() ? text.get<std::string>() : base::json_text(text));
  }
  return out;
}

namespace {

// A project file's JSON: an empty object when there is no such file; a file that doesn't parse is
// an error of the project, which the caller turns into the empty taste.
Json project_file(const core::project::Project& project, const char* name) {
  const auto path = project.dir() / name;
  if (!std::filesystem::is_regular_file(path)) return Json::object();
  auto doc = base::read_json_file(path);
  if (!doc) throw base::ValueError(std::string(name) + " can't be read.");
  return *doc;
}

}  // namespace

Taste for_video(const core::project::Project* project, const std::vector<std::string>& main) {
  if (!project) return Taste();
  try {
    const Json record = project->load();
    const std::string named = base::plain_text(record.value("channel", Json("")));
    const std::string channel = named.empty() ? memory::DEFAULT : named;
    const Json sc = project_file(*project, "script.json");
    std::vector<std::string> subjects = main;
    if (subjects.empty()) {
      const Json plan = project_file(*project, "footage_plan.json");
      const Json look = plan.is_object() ? plan.value("look", Json::object()) : Json::object();
      if (look.is_object() && look.contains("main") && look["main"].is_array())
        for (const Json& m : look["main"]) subjects.push_back(m.get<std::string>());
    }
    std::vector<std::string> never;
    const Json record_of_taste = load(channel);
    for (const Json& item : record_of_taste["never"]) never.push_back(item.at("name").get<std::string>());
    const std::string title =
        base::plain_text(sc.value("title", Json(""))) + " " + base::plain_text(record.value("name", Json("")));
    std::vector<std::string> lines;
    if (sc.contains("beats") && sc["beats"].is_array())
      for (const Json& b : sc["beats"]) lines.push_back(base::plain_text(b.value("text", Json(""))));
    return Taste(never, title, lines, subjects);
  } catch (const std::exception&) {
    return Taste();
  }
}

}  // namespace kestrio::durvex::taste
