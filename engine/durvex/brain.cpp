#include "durvex/brain.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "base/atomic_file.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "durvex/memory.hpp"
#include "planner/shape.hpp"

namespace kestrio::durvex::brain {

namespace fs = std::filesystem;

namespace {

// brain.json as an object; an empty one when it is missing or can't be read as one.
Json brain_file(const std::string& channel) {
  try {
    auto doc = base::read_json_file(folder(channel) / "brain.json");
    return doc && doc->is_object() ? std::move(*doc) : Json::object();
  } catch (const base::Error&) {
    return Json::object();  // an unreadable brain has learned nothing
  }
}

bool non_empty_object(const Json& parent, const char* key) {
  if (!parent.is_object()) return false;
  const auto it = parent.find(key);
  return it != parent.end() && it->is_object() && !it->empty();
}

// A reference's value of `key` when it is a number above 0; values of 0 and below are unknown.
std::optional<double> known(const Json& ref, const char* key) {
  const auto it = ref.find(key);
  if (it == ref.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  return v > 0 ? std::optional<double>(v) : std::nullopt;
}

// Each reference's value against the median of the known values, square-rooted; 1.0 when unknown.
std::vector<double> relative(const std::vector<Json>& refs, const char* key) {
  std::vector<double> values;
  for (const Json& r : refs) {
    if (auto v = known(r, key)) values.push_back(*v);
  }
  const double mid = values.empty() ? 0 : base::median(values);
  std::vector<double> out;
  for (const Json& r : refs) {
    const auto v = known(r, key);
    out.push_back(mid != 0 && v ? std::sqrt(*v / mid) : 1.0);
  }
  return out;
}

// The weighted mean of (value, weight) pairs; nothing when the weights sum to zero.
std::optional<double> wavg(const std::vector<std::pair<double, double>>& items) {
  double sum = 0, weight = 0;
  for (const auto& [v, w] : items) {
    sum += v * w;
    weight += w;
  }
  if (weight == 0) return std::nullopt;
  return sum / weight;
}

// Text as a quoted literal: single quotes, or double quotes when it holds a single quote and no
// double quote; backslashes, the quote and control characters escaped.
std::string quoted(const std::string& text) {
  const char q = text.find('\'') != std::string::npos && text.find('"') == std::string::npos ? '"' : '\'';
  std::string out(1, q);
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == q) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out + q;
}

std::string text_of(const Json& g, const char* key) {
  const Json v = g.value(key, Json(""));
  return v.is_string() ? v.get<std::string>() : "";
}

std::vector<std::string> texts_of(const Json& g, const char* key) {
  std::vector<std::string> out;
  const Json v = g.value(key, Json::array());
  if (!v.is_array()) return out;
  for (const Json& t : v) {
    if (t.is_string()) out.push_back(t.get<std::string>());
  }
  return out;
}

}  // namespace

fs::path folder(const std::string& channel) { return memory::channels_dir() / (memory::slug(channel) + ".brain"); }

std::vector<Json> load(const std::string& channel) {
  const Json doc = brain_file(channel);
  std::vector<Json> out;
  const Json refs = doc.value("refs", Json::array());
  if (!refs.is_array()) return out;
  for (const Json& r : refs) out.push_back(r);
  return out;
}

std::set<std::string> media_ids(const std::string& channel) {
  std::set<std::string> out;
  for (const Json& ref : load(channel)) {
    if (!ref.is_object() || ref.value("own", Json(false)) != Json(true)) continue;
    const auto ids = ref.find("media_ids");
    if (ids == ref.end() || !ids->is_array()) continue;
    for (const Json& id : *ids) {
      if (id.is_string()) out.insert(id.get<std::string>());
    }
  }
  return out;
}

Json guidelines(const std::string& channel) {
  const Json doc = brain_file(channel);
  const Json g = doc.value("guidelines", Json::object());
  return g.is_object() ? g : Json::object();
}

std::vector<double> perf_weights(const std::vector<Json>& refs) {
  const std::vector<double> views = relative(refs, "views");
  const std::vector<double> retention = relative(refs, "retention");
  std::vector<double> out;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const bool winner = refs[i].is_object() && refs[i].value("winner", Json(false)) == Json(true);
    const double f = (winner ? WINNER : 1.0) * views[i] * std::pow(retention[i], 1.5);
    out.push_back(base::round_half_even(std::clamp(f, PERF_MIN, PERF_MAX), 3));
  }
  return out;
}

Json writing_profile(const std::vector<Json>& refs) {
  std::vector<Json> usable;
  for (const Json& r : refs) {
    if (!r.is_object() || !non_empty_object(r, "profile") || !non_empty_object(r["profile"], "editing")) continue;
    usable.push_back(r);
  }
  Json out = Json::object();
  if (usable.empty()) return out;
  const std::vector<double> perf = perf_weights(usable);
  std::vector<double> weights;
  std::vector<Json> shapes;
  for (std::size_t i = 0; i < usable.size(); ++i) {
    const Json& profile = usable[i]["profile"];
    const Json duration = profile["editing"].value("duration", Json(nullptr));
    const double d = duration.is_null() || duration.get<double>() == 0 ? 1.0 : duration.get<double>();
    weights.push_back(std::max(1.0, d) * perf[i]);
    shapes.push_back(non_empty_object(profile, "shape") ? profile["shape"] : Json::object());
  }
  Json combined_shape = planner::shape::combine(shapes, weights);
  if (!combined_shape.empty()) out["shape"] = std::move(combined_shape);

  std::vector<std::pair<const Json*, double>> scripts;
  for (std::size_t i = 0; i < usable.size(); ++i) {
    if (non_empty_object(usable[i]["profile"], "script")) scripts.emplace_back(&usable[i]["profile"]["script"], weights[i]);
  }
  if (scripts.empty()) return out;
  Json script = Json::object();
  for (const char* key : {"wpm", "sentence_words", "questions_per_min", "you_per_min"}) {
    std::vector<std::pair<double, double>> items;
    for (const auto& [s, w] : scripts) {
      if (s->contains(key) && !(*s)[key].is_null()) items.emplace_back((*s)[key].get<double>(), w);
    }
    const auto mean = wavg(items);
    if (!mean) continue;
    if (std::string(key) == "wpm") {
      script[key] = static_cast<long long>(base::round_half_even(*mean));
    } else {
      script[key] = base::round_half_even(*mean, 1);
    }
  }
  std::stable_sort(scripts.begin(), scripts.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<std::string> openings;
  for (const auto& [s, w] : scripts) {
    const Json o = s->value("opening", Json(""));
    if (o.is_string() && !o.get<std::string>().empty()) openings.push_back(o.get<std::string>());
  }
  if (openings.size() > 5) openings.erase(openings.begin(), openings.end() - 5);
  script["openings"] = openings;
  script["opening"] = openings.empty() ? "" : openings.back();
  out["script"] = std::move(script);
  return out;
}

std::optional<styles::Style> writing_style(const std::string& channel) {
  if (!fs::exists(folder(channel) / "brain.json")) return std::nullopt;
  const Json g = guidelines(channel);
  const Json profile = writing_profile(load(channel));
  const Json sp = profile.value("script", Json::object());
  std::vector<std::string> lines;
  if (const std::string structure = text_of(g, "structure"); !structure.empty()) {
    lines.push_back("How the videos are built: " + structure);
  }
  if (const std::string notes = text_of(g, "notes"); !notes.empty()) lines.push_back(notes);
  const Json wpm = sp.value("wpm", Json(nullptr));
  if (wpm.is_number() && wpm.get<double>() != 0) {
    const Json sw = sp.value("sentence_words", Json(nullptr));
    const Json qpm = sp.value("questions_per_min", Json(nullptr));
    lines.push_back(fmt::format("Pace: about {} words a minute; sentences average {} words; about {} questions a minute",
                                base::json_text(wpm), sw.is_null() ? "?" : base::json_text(sw),
                                qpm.is_null() ? "0" : base::json_text(qpm)));
  }
  const std::string notes =
      planner::shape::as_notes(profile.value("shape", Json(nullptr)), wpm.is_number() ? wpm.get<double>() : 0);
  if (!notes.empty()) lines.push_back(notes);
  if (const auto phrases = texts_of(g, "phrases"); !phrases.empty()) {
    lines.push_back("Signature phrases (use a few, naturally, never all at once): " + base::join(phrases, "; "));
  }
  std::vector<std::string> openings;
  for (const std::string& o : texts_of(sp, "openings")) {
    if (!o.empty()) openings.push_back(o);
  }
  if (openings.size() > 2) openings.erase(openings.begin(), openings.end() - 2);
  if (!openings.empty()) {
    std::vector<std::string> shown;
    for (const std::string& o : openings) shown.push_back(quoted(base::cut_code_points(o, 200)));
    lines.push_back("Openings from the reference videos, for their rhythm only (never reuse their words): " +
                    base::join(shown, " / "));
  }
  styles::Style style;
  style.name = channel + " (from the channel brain)";
  style.voice = text_of(g, "voice");
  style.tone = text_of(g, "tone");
  style.audience = text_of(g, "audience");
  style.hook_formula = text_of(g, "hook_formula");
  style.banned_phrases = texts_of(g, "avoid");
  if (lines.empty() && style.voice.empty() && style.tone.empty() && style.hook_formula.empty() && style.audience.empty() &&
      style.banned_phrases.empty()) {
    return std::nullopt;
  }
  style.notes = base::join(lines, "\n") + "\nNever copy sentences from the reference videos: match how they sound, with new words.";
  return style;
}

}  // namespace kestrio::durvex::brain
