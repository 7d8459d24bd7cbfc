#include "durvex/match_queries.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/errors.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "core/clip.hpp"
#include "durvex/llm.hpp"
#include "durvex/match_settings.hpp"

namespace kestrio::base {

template <>
const RecordSpec<durvex::matcher::QueryPlan>& record_spec<durvex::matcher::QueryPlan>() {
  static const auto spec = RecordSpec<durvex::matcher::QueryPlan>("QueryPlan")
                               .ignore_unknown()
                               .field("beats", &durvex::matcher::QueryPlan::beats, Rule().required());
  return spec;
}

}  // namespace kestrio::base

namespace kestrio::durvex::matcher {

namespace {

const char* const SYSTEM = "You are a documentary video editor finding B-roll.";
const char* const ASK =
    "For each narration beat, write 2-4 search queries for stock footage and archive libraries (Pixabay, NASA, "
    "Internet Archive). Queries describe what should be ON SCREEN: concrete subjects, places, objects, actions, 2-4 "
    "words each, no abstract ideas, no full sentences. For historical events include the subject and era (e.g. "
    "'1960s rocket launch'). When a beat has a forced shot, base the queries on it. kind = video when motion "
    "matters, image for portraits/documents/maps, else any. Use the ids in brackets.";

std::string forced_shot(const script::Beat& b) { return b.visual.value_or(""); }

void normalise(std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  const double len = std::sqrt(sum);
  if (len < 1e-12) return;
  for (float& x : v) x = static_cast<float>(x / len);
}

// a * wa + b * wb, element by element.
std::vector<float> mix(const std::vector<float>& a, double wa, const std::vector<float>& b, double wb) {
  if (a.size() != b.size()) throw base::RuntimeError("The picture model gave vectors of different sizes.");
  std::vector<float> out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = static_cast<float>(a[i] * wa + b[i] * wb);
  return out;
}

}  // namespace

std::vector<std::string> keyword_queries(const std::string& text, int n) {
  static const base::Regex names_rx(R"((?:[A-Z][a-z]+(?:\s+[A-Z][a-z0-9]+)+))");
  static const base::Regex words_rx(R"([A-Za-z][A-Za-z'-]{3,})");
  std::vector<std::string> words;
  std::set<std::string> seen;
  for (const auto& m : words_rx.find_all(text)) {
    if (STOP.count(base::to_lower(m.str())) || !seen.insert(m.str()).second) continue;
    words.push_back(m.str());
  }
  std::stable_sort(words.begin(), words.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::vector<std::string> out;
  std::set<std::string> named;
  for (const auto& m : names_rx.find_all(text)) {
    if (out.size() >= 2) break;
    if (named.insert(m.str()).second) out.push_back(m.str());
  }
  for (std::size_t i = 0; i < words.size(); i += 2) {
    if (static_cast<int>(out.size()) >= n) break;
    out.push_back(base::to_lower(i + 1 < words.size() ? words[i] + " " + words[i + 1] : words[i]));
  }
  if (static_cast<int>(out.size()) > n) out.resize(static_cast<std::size_t>(std::max(n, 0)));
  if (out.empty()) out.push_back(base::cut_code_points(text, 40));
  return out;
}

std::map<std::string, BeatQueries> make_queries(const std::vector<script::Beat>& beats, const llm::LLM* llm,
                                                const std::string& topic, int batch, const base::LogFn& log) {
  if (batch < 1) throw base::ValueError("The batch of beats per question must be at least 1.");
  std::map<std::string, BeatQueries> out;
  for (std::size_t start = 0; start < beats.size(); start += static_cast<std::size_t>(batch)) {
    const std::size_t end = std::min(beats.size(), start + static_cast<std::size_t>(batch));
    if (llm) {
      std::vector<std::string> lines;
      for (std::size_t i = start; i < end; ++i) {
        const auto& b = beats[i];
        std::string line = "[" + b.id + "] " + b.text;
        if (!forced_shot(b).empty()) line += "  (forced shot: " + forced_shot(b) + ")";
        lines.push_back(std::move(line));
      }
      const std::string prompt = "Video topic: " + (topic.empty() ? std::string("documentary") : topic) + "\n" +
                                 ASK + "\n\n" + base::join(lines, "\n");
      try {
        llm::JsonAsk ask;
        ask.max_tokens = 6000;
        const QueryPlan plan = llm->json<QueryPlan>(SYSTEM, prompt, ask);
        for (BeatQueries q : plan.beats) {
          std::vector<std::string> kept;
          for (const auto& s : q.queries) {
            std::string t = base::strip(s);
            if (!t.empty() && kept.size() < 4) kept.push_back(std::move(t));
          }
          if (kept.empty()) continue;
          q.queries = std::move(kept);
          out[q.beat_id] = std::move(q);
        }
      } catch (const llm::LLMError& e) {
        if (log) log(std::string(KEYWORD_FALLBACK) + e.what());
      }
    }
    for (std::size_t i = start; i < end; ++i) {
      const auto& b = beats[i];
      if (out.count(b.id)) continue;
      BeatQueries q;
      q.beat_id = b.id;
      q.queries = keyword_queries(forced_shot(b).empty() ? b.text : forced_shot(b), 3);
      out[b.id] = std::move(q);
    }
  }
  return out;
}

std::vector<float> clip_text(const std::string& text) { return core::clip::embed_text_prompts(text); }

std::vector<float> beat_vector(const script::Beat& beat, const std::vector<std::string>& queries,
                               const std::string& idea, const std::string& look, const TextEmbed& embed) {
  std::vector<std::vector<float>> vecs;
  const std::string shot = forced_shot(beat);
  const std::string lead = !shot.empty() ? shot : idea;
  if (!lead.empty()) {
    auto v = embed(lead);
    vecs.push_back(v);
    vecs.push_back(std::move(v));
  }
  for (const auto& q : queries) vecs.push_back(embed(q));
  const double w = !idea.empty() && shot.empty() ? 0.1 : 0.25;
  std::vector<float> v = embed(base::cut_code_points(beat.text, 300));
  // A plan with no searches, forced shot or idea has nothing else to say: the line alone stands.
  if (!vecs.empty()) {
    std::vector<float> mean(vecs.front().size(), 0.0f);
    for (const auto& x : vecs) mean = mix(mean, 1.0, x, 1.0 / static_cast<double>(vecs.size()));
    v = mix(mean, 1.0 - w, v, w);
  }
  normalise(v);
  if (!look.empty()) {
    v = mix(v, 0.9, embed(look), 0.1);
    normalise(v);
  }
  return v;
}

}  // namespace kestrio::durvex::matcher
