#include "durvex/match_search.hpp"
#include "durvex/taste.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <typeinfo>

#include "base/errors.hpp"
#include "base/pool.hpp"
#include "base/text.hpp"
#include "core/diag.hpp"
#include "core/stack.hpp"
#include "durvex/match_util.hpp"
#include "providers/base/base.hpp"
#include "providers/net/net.hpp"

namespace kestrio::durvex::matcher {

namespace fs = std::filesystem;
using util::mono;
using util::num_at;
using util::text_at;

namespace {

constexpr const char* CLOSING =
    "Use these only to understand the narration line: the picture is for that line. Exact: a viewer sees what the "
    "line means here (that action, that moment). The same world but not that action or moment is close, whatever "
    "else is said above about general scenes. Wrong: it fits the words but not the meaning, or its main thing is "
    "something else (a cat in a hardware store, flowers for \"try it on grass\").";

bool waited_for(const std::string& id) {
  return std::find(WAIT_FOR.begin(), WAIT_FOR.end(), id) != WAIT_FOR.end();
}

// The source's b-roll weight (0 for a source the table doesn't list).
double broll_weight(const std::string& id) {
  const auto it = SOURCE_WEIGHT.find("broll");
  if (it == SOURCE_WEIGHT.end()) return 0;
  const auto w = it->second.find(id);
  return w == it->second.end() ? 0 : w->second;
}

// A short name of an unexpected error's class for the log.
std::string class_name(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const base::Error& err) {
    return err.kind();
  } catch (const std::exception& err) {
    return typeid(err).name();
  } catch (...) {
    return "unknown";
  }
}


}  // namespace

Matcher::Matcher(core::project::Project project_, const Json& sources_, base::LogFn log_,
                 const base::CancelToken* cancel_)
    : project(std::move(project_)),
      log(log_ ? std::move(log_) : base::LogFn([](const std::string&) {})),
      cancel(cancel_),
      sources([&] {
        std::vector<Json> out;
        if (!sources_.is_array()) return out;
        for (const Json& e : sources_) {
          if (!e.is_object()) continue;
          if (e.contains("enabled") && !base::truthy(e["enabled"])) continue;
          out.push_back(e);
        }
        return out;
      }()),
      cache([&] {
        fs::create_directories(project.dir() / "cache" / "previews");
        return SearchCache::open(project.dir() / "cache" / SEARCH_FOLDER);
      }()),
      preview_dir(project.dir() / "cache" / "previews") {
  preview_roots = {preview_dir};
  try {
    preview_roots.push_back(core::stack::data_dir() / "media");  // My Media's own pictures
  } catch (const std::exception&) {
    // No data folder: only the preview folder may be read.
  }
}

Matcher::~Matcher() {
  // The side searches still running hold this matcher; they end before it goes.
  side_.reset();
}

// ---- story and source order ----

void Matcher::set_story(const std::vector<Beat>& beats, const std::map<std::string, BeatQueries>* plans) {
  story.clear();
  const std::string whole = text_at(look, "story");
  for (std::size_t i = 0; i < beats.size(); ++i) {
    const Beat& b = beats[i];
    std::string about;
    if (plans) {
      const auto it = plans->find(b.id);
      if (it != plans->end()) about = it->second.about;
    }
    std::vector<std::string> before_parts, after_parts;
    for (std::size_t j = i >= 2 ? i - 2 : 0; j < i; ++j) before_parts.push_back(beats[j].text);
    for (std::size_t j = i + 1; j <= i + 2 && j < beats.size(); ++j) after_parts.push_back(beats[j].text);
    const std::string before = base::last_code_points(base::join(before_parts, " "), 350);
    const std::string after = base::cut_code_points(base::join(after_parts, " "), 200);
    std::vector<std::string> parts;
    if (!whole.empty()) parts.push_back("The whole video: " + whole);
    if (!about.empty()) parts.push_back("What the line means here: " + about + ".");
    if (!before.empty()) parts.push_back("Said just before it: \"" + before + "\"");
    if (!after.empty()) parts.push_back("Said just after it: \"" + after + "\"");
    if (!parts.empty() && !story.contains(b.text)) story[b.text] = base::join(parts, "\n") + "\n" + CLOSING;
  }
}

std::string Matcher::in_story(const std::string& line) const {
  const auto it = story.find(line);
  const std::string told = it == story.end() || it->second.empty() ? "" : "\n" + it->second;
  return told + video_taste().rule(line);
}

const taste::Taste& Matcher::video_taste() const {
  std::call_once(taste_once_, [this] {
    if (!taste) taste = taste::for_video(&project);
  });
  return *taste;
}

void Matcher::set_accuracy(const Accuracy& acc) {
  accuracy = acc;
  if (!acc.on() && !acc.only_my_clips) return;
  if (acc.only_my_clips) {
    std::vector<Json> mine;
    for (const Json& s : sources) {
      if (text_at(s, "id") == "my_media") mine.push_back(s);
    }
    sources = std::move(mine);
    return;
  }
  std::vector<std::string> order(PRIORITY.begin(), PRIORITY.end());
  if (!acc.prefer_my_clips) {
    order.erase(std::remove(order.begin(), order.end(), "my_media"), order.end());
    order.push_back("my_media");
  }
  std::vector<std::pair<std::size_t, Json>> keyed;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto at = std::find(order.begin(), order.end(), text_at(sources[i], "id"));
    keyed.emplace_back(at != order.end() ? static_cast<std::size_t>(at - order.begin()) : order.size() + i, sources[i]);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  sources.clear();
  for (auto& [k, s] : keyed) sources.push_back(std::move(s));
}

// ---- searching ----

bool Matcher::cancelled() const { return cancel && cancel->cancelled(); }

std::vector<Json> Matcher::search(const Json& src, const std::string& query, long long limit) {
  const std::string id = text_at(src, "id");
  const auto* registered = providers::discover().find(id);
  const bool no_cache = registered && registered->info.no_cache;
  if (!no_cache) {
    if (auto hit = cache->get(id, query)) return *hit;
  }
  {
    std::lock_guard hold(lock);
    if (skipped.contains(id)) return {};
  }
  if (cancelled()) return {};
  {
    std::lock_guard hold(lock);
    const auto r = rest.find(id);
    if (r != rest.end() && mono() < r->second) return {};
  }
  // One search is one call of the provider's quota: the network layer's first request of this
  // search uses the count taken here, while `paid` lives. A source whose quota stays used up for
  // a long while steps aside at once.
  try {
    [[maybe_unused]] const auto paid = limits.wait(id, cancel);
    return run_search(src, query, limit);
  } catch (const providers::QuotaExceeded& e) {
    source_error(id, query, e.sentence());
    maybe_skip(id, std::current_exception());
    return {};
  }
}

std::vector<Json> Matcher::run_search(const Json& src, const std::string& query, long long limit) {
  const std::string id = text_at(src, "id");
  const auto* registered = providers::discover().find(id);
  const bool no_cache = registered && registered->info.no_cache;
  const double t0 = mono();
  const double p0 = providers::net::paced();
  std::vector<Json> out;
  bool ran = false;
  try {
    providers::net::Hurry hurry(!waited_for(id));
    auto provider = providers::get(id);
    const Json config = src.contains("config") && src["config"].is_object() ? src["config"] : Json::object();
    providers::RunContext context;
    context.cancel = cancel;
    const Json answer = provider->run(Json{{"query", query}, {"limit", limit}}, config, context);
    ran = true;
    if (answer.is_array()) {
      for (const Json& row : answer) {
        try {
          const auto c = providers::Candidate::make(row);
          if (c.allowed()) out.push_back(c.to_dict());
        } catch (const base::ValueError&) {
          // a result that can't prove its licence is no candidate
        }
      }
    }
  } catch (const providers::ProviderError& e) {
    source_error(id, query, e.sentence());
    maybe_skip(id, std::current_exception());
  } catch (const std::exception&) {
    const auto err = std::current_exception();
    const std::string report =
        core::diag::record("footage search " + id, err, core::diag::Details{.context = {{"provider", id}}});
    source_error(id, query,
                 "unexpected problem (" + class_name(err) + "); skipped this source. Report " + report + " saved.");
  }

  const double working = (mono() - t0) - (providers::net::paced() - p0);
  const double allowance = registered && registered->info.slow_search > 0 ? registered->info.slow_search : SLOW_SEARCH;
  if (working > allowance) {
    maybe_skip(id, nullptr, true);
  } else if (ran) {
    std::lock_guard hold(lock);
    source_down[id] = 0;
  }
  if (!ran) return {};
  if (id != "my_media" && !no_cache) cache->put(id, query, out);
  return out;
}

void Matcher::maybe_skip(const std::string& source, const std::exception_ptr& err, bool slow) {
  bool blocked = false, hard = false, timeout = false, unavailable = false, limited = false;
  double told = 0;
  if (err) {
    try {
      std::rethrow_exception(err);
    } catch (const providers::net::Blocked&) {
      blocked = hard = true;
    } catch (const providers::AuthError&) {
      hard = true;
    } catch (const providers::QuotaExceeded&) {
      hard = true;
    } catch (const providers::Unavailable& e) {
      unavailable = true;
      timeout = e.sentence().find("too slow") != std::string::npos;
    } catch (const providers::RateLimited& e) {
      limited = true;
      told = e.retry_after.value_or(0);
    } catch (...) {
    }
  }
  if (!hard && !slow && !unavailable && !limited) return;

  bool fresh = false;
  double wait = 0;
  {
    std::lock_guard hold(lock);
    if (hard) {
      fresh = skipped.insert(source).second;
    } else {
      const int n = ++source_down[source];
      const bool rests_now = timeout || n >= 2 || (told > providers::net::HURRY_WAIT && !waited_for(source));
      if (!rests_now) return;
      source_down[source] = 0;
      const int k = ++rests[source];
      wait = std::min(REST_MAX, std::max(told, REST * std::pow(2.0, k - 1)));
      const double now = mono();
      const auto r = rest.find(source);
      fresh = now >= (r == rest.end() ? 0.0 : r->second);
      rest[source] = now + wait;
    }
  }
  if (!fresh) return;
  if (hard) {
    log(source + ": skipping it for the rest of this build (" +
        (blocked ? "its website is blocking automated searches" : "key or credit problem") + "); other sources carry on");
  } else {
    const char* why = slow || timeout ? "too slow" : limited ? "busy" : "not answering";
    log(fmt::format("{}: {}; resting it for {:.0f} s, then trying again (other sources carry on)", source, why, wait));
  }
}

void Matcher::source_error(const std::string& source, const std::string& query, const std::string& message) {
  int n = 0;
  {
    std::lock_guard hold(lock);
    errors.push_back(Json{{"source", source}, {"query", query}, {"message", message}});
    n = ++source_fail[source];
  }
  if (n != 1) return;
  std::string reason = message;
  if (!reason.empty() && reason.back() == '.') reason.pop_back();
  log("Couldn't search " + source + " (" + reason + "); other sources carry on");
}

std::optional<std::shared_future<std::vector<Json>>> Matcher::ask_slow(const Json& src, const std::string& query,
                                                                       long long limit) {
  const std::string id = text_at(src, "id");
  {
    std::lock_guard hold(lock);
    if (!side_) side_ = std::make_unique<base::ThreadPool>("search", 12);
    if (asked[id] >= SIDE_JOBS) return std::nullopt;
    ++asked[id];
  }
  auto job = side_->submit([this, src, query, limit, id] {
    struct Done {
      Matcher* m;
      std::string id;
      ~Done() {
        std::lock_guard hold(m->lock);
        --m->asked[id];
      }
    } done{this, id};
    return search(src, query, limit);
  });
  return job.share();
}

std::vector<Json> Matcher::shortlist(const std::vector<Json>& cands, long long limit, bool broll) {
  std::vector<Json> out;
  std::vector<std::string> order;
  std::map<std::string, std::vector<Json>> groups;
  for (const Json& c : cands) {
    const std::string source = text_at(c, "source");
    if (util::set_at(c, "score") || source == "pages") {
      out.push_back(c);
      continue;
    }
    if (!groups.contains(source)) order.push_back(source);
    groups[source].push_back(c);
  }
  if (broll) {
    for (auto& [source, g] : groups) {
      std::stable_partition(g.begin(), g.end(), [](const Json& c) { return text_at(c, "kind") == "video"; });
    }
  }
  std::map<std::string, std::size_t> next;
  long long taken = 0;
  std::vector<std::string> turns = order;
  while (!turns.empty() && taken < limit) {
    std::vector<std::string> left;
    for (const std::string& source : turns) {
      const auto& g = groups[source];
      const int per_turn = broll && broll_weight(source) > 0 ? 2 : 1;
      for (int i = 0; i < per_turn && taken < limit && next[source] < g.size(); ++i) {
        out.push_back(g[next[source]++]);
        ++taken;
      }
      if (next[source] < g.size()) left.push_back(source);
      if (taken >= limit) break;
    }
    turns = std::move(left);
  }
  return out;
}

std::vector<Json> Matcher::merge_learned(const std::vector<Json>& cands, const std::vector<Json>& learned) {
  if (learned.empty()) return cands;
  std::map<std::string, std::vector<std::pair<double, double>>> spans;
  for (const Json& l : learned) spans[text_at(l, "asset_id")].emplace_back(num_at(l, "shot_start"), num_at(l, "shot_end"));
  std::vector<Json> out = learned;
  for (const Json& c : cands) {
    bool inside = false;
    if (text_at(c, "source") == "my_media") {
      const auto it = spans.find(text_at(c, "asset_id"));
      const double start = num_at(c, "clip_start");
      if (it != spans.end()) {
        for (const auto& [s0, s1] : it->second) inside = inside || (s0 - 0.05 <= start && start < s1);
      }
    }
    if (!inside) out.push_back(c);
  }
  return out;
}

}  // namespace kestrio::durvex::matcher
