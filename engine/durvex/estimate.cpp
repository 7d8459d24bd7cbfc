#include "durvex/estimate.hpp"

#include <cmath>
#include <map>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "core/catalog.hpp"
#include "core/spend.hpp"
#include "core/stack.hpp"
#include "durvex/build_picks.hpp"
#include "durvex/build_voice.hpp"
#include "durvex/llm.hpp"
#include "durvex/match_records.hpp"
#include "durvex/own_voice.hpp"
#include "durvex/service.hpp"
#include "providers/base/base.hpp"
#include "providers/llm/adapter.hpp"

namespace kestrio::durvex::estimate {
namespace fs = std::filesystem;

namespace {

bool has(const Json& entry) { return entry.is_object() && !entry.empty(); }

// An option's truth: present and not false, empty, zero or null.
bool on(const Json& o, const char* key, bool absent = false) {
  const auto it = o.find(key);
  return it == o.end() ? absent : base::truthy(*it);
}

long long word_count(const std::vector<script::Beat>& beats) {
  long long n = 0;
  for (const auto& b : beats) n += static_cast<long long>(base::split_whitespace(b.text).size());
  return n;
}

std::optional<double> price_in(const Json& facts) {
  if (!facts.is_object()) return std::nullopt;
  const auto it = facts.find("in");
  if (it == facts.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

Json facts_for(const std::string& pid, const std::string& model) {
  if (pid.empty()) return Json::object();
  return core::catalog::price(pid, core::catalog::resolve_model(pid, model));
}

// The picks of the last build; none when they can't be read at all, so every line then counts as
// fresh.
std::vector<matcher::Pick> last_picks(const core::project::Project& project) {
  try {
    return build::load_picks(project);
  } catch (const std::exception&) {
    return {};
  }
}

std::string lines_text(long long n) { return std::to_string(n); }

Json part(const char* id, const char* label, double low, double high, const std::string& note) {
  return Json{{"id", id}, {"label", label}, {"low", low}, {"high", high}, {"note", note}};
}

bool sees_pictures(const std::string& pid) {
  if (providers::discover().find(pid) == nullptr) return false;
  const auto prov = providers::get(pid);
  const auto* llm = dynamic_cast<const providers::llm::LlmProvider*>(prov.get());
  return llm != nullptr && llm->vision();
}

}  // namespace

std::optional<double> blended(const std::string& pid, const std::string& model) {
  const Json facts = facts_for(pid, model);
  const auto in = price_in(facts);
  if (!in) return std::nullopt;
  const auto out = facts.find("out");
  return *in + 0.2 * (out != facts.end() && out->is_number() ? out->get<double>() : 0.0);
}

std::optional<double> checker_in(const std::string& pid, const std::string& model, const Json& config) {
  const auto cheap = llm::CHECKERS.find(pid);
  const bool main_model = config.is_object() && config.contains("checks_with_main_model") &&
                          base::truthy(config["checks_with_main_model"]);
  const std::string priced = cheap != llm::CHECKERS.end() && !main_model ? cheap->second : model;
  return price_in(facts_for(pid, priced));
}

AiParts ai_parts(long long words, long long fresh_words, bool graphics, bool checks, std::optional<double> price,
                 std::optional<double> check_price) {
  if (!price) return {};
  const double scale = *price / REF_PRICE;
  const double g = graphics ? FIXED_GRAPHICS_USD + GRAPHICS_PER_WORD * static_cast<double>(words) : 0.0;
  AiParts out;
  out.writing = (FIXED_USD + g + PLAN_PER_WORD * static_cast<double>(fresh_words)) * scale;
  if (checks) {
    out.checks = static_cast<double>(fresh_words) * CHECK_TOKENS_PER_WORD / 1'000'000.0 * check_price.value_or(0.0);
  }
  return out;
}

VoicePart voice_part(const core::project::Project& project, const std::vector<script::Beat>& beats, const Json& entry) {
  if (!has(entry)) return {};
  std::vector<const script::Beat*> to_record;
  std::error_code ec;
  // The key of each file is made before the guarded pricing: an entry naming no registered
  // provider fails here, as it would when the build records.
  for (const auto& b : beats) {
    if (!fs::exists(build::voice_path(project, b.id, b.text, entry), ec)) to_record.push_back(&b);
  }
  VoicePart out;
  out.to_record = static_cast<int>(to_record.size());
  const std::string id = entry.contains("id") && entry["id"].is_string() ? entry["id"].get<std::string>() : "";
  try {
    const auto prov = providers::get(id);
    const Json config = entry.contains("config") ? entry["config"] : Json::object();
    double cost = 0;
    for (const script::Beat* b : to_record) cost += prov->estimate_cost(Json{{"text", b->text}}, config);
    if (!std::isfinite(cost)) throw std::domain_error("not a price");
    out.cost = cost;
    out.name = prov->info().display_name;
  } catch (const std::exception&) {
    out.cost = 0;
    out.name = id;
  }
  return out;
}

std::vector<script::Beat> fresh(const core::project::Project& project, const std::vector<script::Beat>& beats,
                                const Json& o) {
  if (on(o, "refind")) return beats;
  std::map<std::string, matcher::Pick> old;
  for (auto& p : last_picks(project)) old[p.beat_id] = std::move(p);
  const std::string level = on(o, "accuracy") && o["accuracy"].is_string() ? o["accuracy"].get<std::string>()
                                                                             : std::string("standard");
  std::vector<script::Beat> out;
  for (const auto& b : beats) {
    const auto it = old.find(b.id);
    if (it == old.end() || it->second.text != b.text) {
      out.push_back(b);
      continue;
    }
    const std::string mode = it->second.mode.empty() ? "loose" : it->second.mode;
    if (mode.substr(0, mode.find('/')) != level) out.push_back(b);
  }
  return out;
}

std::pair<double, std::vector<std::string>> makers(int n_fresh) {
  double high = 0;
  std::vector<std::string> names;
  for (const char* slot : {"ai_image", "ai_video"}) {
    try {
      const Json entries = core::stack::active_entries(slot, false);
      if (!entries.is_array() || entries.empty()) continue;
      const Json& e = entries[0];
      const Json automatic = core::stack::ai_auto(slot);
      if (!base::truthy(automatic.value("auto_fill", Json(false)))) continue;
      const long long limit = automatic.at("max_per_video").get<long long>();
      const auto prov = providers::get(e.at("id").get<std::string>());
      const double each = prov->estimate_cost(Json{{"prompt", "x"}, {"aspect", "16:9"}, {"duration", 5}},
                                              e.contains("config") ? e["config"] : Json::object());
      const long long n = std::min(limit, static_cast<long long>(std::ceil(n_fresh * MAKER_SHARE)));
      if (n != 0 && each != 0) {
        high += static_cast<double>(n) * each;
        names.push_back(prov->info().display_name);
      }
    } catch (const std::exception&) {
      // A maker that can't be priced is left out.
    }
  }
  return {high, names};
}

Json estimate(const core::project::Project& project, const Json& options) {
  const auto sc = service::load_script(project);
  const std::vector<script::Beat> lines = sc ? sc->beats : std::vector<script::Beat>{};
  const Json saved_doc = project.load();
  Json o = saved_doc.contains("build_options") && saved_doc["build_options"].is_object()
               ? saved_doc["build_options"]
               : Json::object();
  if (options.is_object()) {
    for (const auto& [key, value] : options.items()) o[key] = value;
  }
  const long long words = word_count(lines);
  const Json llm_entry = core::stack::active_entries("llm", false);
  const Json vo = core::stack::active_entries("voiceover", false);
  const std::vector<script::Beat> fresh_lines = fresh(project, lines, o);
  const long long fresh_words = word_count(fresh_lines);
  const bool graphics = on(o, "graphics");
  const std::string n_lines = lines_text(static_cast<long long>(lines.size()));
  const long long n_fresh = static_cast<long long>(fresh_lines.size());

  Json parts = Json::array();
  const VoicePart voice = voice_part(project, lines, has(vo) ? vo : Json::object());
  if (own_voice::active(project)) {
    parts.push_back(part("voice", "Voice", 0, 0, "Your own recording"));
  } else if (has(vo)) {
    const std::string note = voice.to_record > 0
                                 ? voice.name + ": " + std::to_string(voice.to_record) + " of " + n_lines + " lines to record"
                                 : voice.name + ": all " + n_lines + " lines already recorded, reused";
    parts.push_back(part("voice", "Voice", voice.cost * VOICE_LOW, voice.cost * VOICE_HIGH, note));
  }
  if (has(llm_entry)) {
    const std::string pid = llm_entry.value("id", std::string());
    const Json config = llm_entry.contains("config") && llm_entry["config"].is_object() ? llm_entry["config"] : Json::object();
    const std::string model = config.contains("model") && config["model"].is_string() ? config["model"].get<std::string>() : "";
    const bool sees = sees_pictures(pid);
    const bool loose = o.contains("accuracy") && o["accuracy"] == "loose";
    const bool checks = sees && (!loose || on(o, "check_shots", true));
    const auto price = blended(pid, model);
    const AiParts ai = ai_parts(words, fresh_words, graphics, checks, price, checker_in(pid, model, config));
    const providers::Registered* reg = providers::discover().find(pid);
    const std::string name = reg ? reg->info.display_name : pid;
    const std::string reuse = n_fresh < static_cast<long long>(lines.size())
                                  ? lines_text(static_cast<long long>(lines.size()) - n_fresh) + " of " + n_lines +
                                        " lines keep last build's footage"
                                  : "every line gets new footage";
    const std::string note = name + (price ? "" : " (price unknown, counted as $0)") + ": " +
                             (graphics ? "graphics plan and frame review, " : "") + "footage plan; " + reuse;
    parts.push_back(part("writing", "AI writing and planning", ai.writing * LOW, ai.writing * HIGH, note));
    if (checks) {
      const std::string check_note = n_fresh > 0 ? "Picture checks for " + lines_text(n_fresh) + " line" +
                                                       (n_fresh == 1 ? "" : "s")
                                                 : "No new footage to check";
      parts.push_back(part("checks", "Footage checks", ai.checks * LOW, ai.checks * HIGH, check_note));
    }
  }
  const auto [makers_high, maker_names] = makers(static_cast<int>(n_fresh));
  if (makers_high != 0) {
    parts.push_back(part("makers", "Pictures/video AI", 0.0, makers_high,
                         base::join(maker_names, ", ") + ": only for lines with no footage at all, up to your limit"));
  }
  double low = 0, high = 0;
  for (Json& p : parts) {
    p["low"] = base::round_half_even(p["low"].get<double>(), 3);
    p["high"] = base::round_half_even(p["high"].get<double>(), 3);
    low += p["low"].get<double>();
    high += p["high"].get<double>();
  }
  low = base::round_half_even(low, 2);
  high = base::round_half_even(high + (parts.empty() ? 0.0 : 0.01), 2);
  const bool stop = on(o, "stop_before_render");
  if (stop && !parts.empty()) {
    parts.push_back(part("render", "Rendering the video", 0, 0,
                         "Later, when you click Render my video: made on this computer, no AI cost"));
  }
  std::string over_cap;
  try {
    core::spend::check_start(high);
  } catch (const core::spend::OverCap& e) {
    over_cap = e.what();
  }
  Json out = Json::object();
  out["low"] = low;
  out["high"] = high;
  out["parts"] = parts;
  out["words"] = words;
  out["beats"] = static_cast<long long>(lines.size());
  out["stop_before_render"] = stop;
  out["fresh_beats"] = n_fresh;
  out["month"] = core::spend::month_total();
  out["settings"] = core::spend::settings().to_json();
  out["over_cap"] = over_cap;
  return out;
}

}  // namespace kestrio::durvex::estimate
