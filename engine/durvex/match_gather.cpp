// Gathering a beat's candidates from every source: the patient sources are searched on a pool of
// 4 workers, every other source is asked on the side pool at once and waited for at most LATE
// seconds in all; a late answer still lands in the search cache for the next beat.
#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <set>
#include <tuple>

#include "base/pool.hpp"
#include "base/text.hpp"
#include "durvex/match_search.hpp"
#include "durvex/match_util.hpp"
#include "durvex/no_children.hpp"

namespace kestrio::durvex::matcher {

using util::text_at;

namespace {

// A candidate's title and each of its tags, as the children rule reads them.
std::string title_and_tags(const Json& c) {
  std::vector<std::string> words = {text_at(c, "title")};
  if (c.is_object() && c.contains("tags") && c["tags"].is_array()) {
    for (const Json& t : c["tags"]) words.push_back(t.is_string() ? t.get<std::string>() : t.dump());
  }
  return base::join(words, " ");
}

bool waited_for(const std::string& id) { return std::find(WAIT_FOR.begin(), WAIT_FOR.end(), id) != WAIT_FOR.end(); }

}  // namespace

std::vector<Json> Matcher::candidates(const std::vector<std::string>& queries, long long per_query) {
  std::vector<Json> out;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  std::vector<std::string> kid_queries;
  for (const std::string& q : queries) {
    if (no_children::mentions(q)) kid_queries.push_back(q);
  }
  const std::string kids = base::join(kid_queries, " ");

  struct Pair {
    const Json* src;
    std::string id;
    std::string query;
    std::optional<std::shared_future<std::vector<Json>>> late;
  };
  std::vector<Pair> pairs;
  for (const Json& src : sources) {
    for (const std::string& q : queries) pairs.push_back(Pair{&src, text_at(src, "id"), q, std::nullopt});
  }
  for (Pair& p : pairs) {
    if (!waited_for(p.id)) p.late = ask_slow(*p.src, p.query, per_query);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(LATE);

  const auto one = [&](const Pair& p) -> std::vector<Json> {
    if (waited_for(p.id)) return search(*p.src, p.query, p.id == "my_media" ? per_query * 2 : per_query);
    if (!p.late) return {};
    if (p.late->wait_until(until) != std::future_status::ready) return {};
    return p.late->get();  // an error of the side search (a cancel) passes
  };

  std::vector<std::vector<Json>> answers(pairs.size());
  {
    base::ThreadPool pool("gather", 4);
    std::vector<std::future<std::vector<Json>>> jobs;
    jobs.reserve(pairs.size());
    for (const Pair& p : pairs) jobs.push_back(pool.submit([&one, &p] { return one(p); }));
    std::exception_ptr failed;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (failed) {
        // the pairs not yet started are dropped; running ones finish before the pool closes
        break;
      }
      try {
        answers[i] = jobs[i].get();
      } catch (...) {
        failed = std::current_exception();
        pool.drop_pending();
      }
    }
    if (failed) {
      for (auto& j : jobs) {
        if (j.valid()) j.wait();
      }
      std::rethrow_exception(failed);
    }
  }

  for (const auto& answer : answers) {
    for (const Json& c : answer) {
      if (!no_children::ok_title(title_and_tags(c), kids)) continue;
      if (text_at(c, "source") == "my_media" && other_media.contains(text_at(c, "asset_id"))) continue;
      if (ai_made(c)) continue;
      const auto key = std::make_tuple(text_at(c, "source"), base::to_lower(text_at(c, "asset_id")),
                                       util::present(c, "clip_start") ? text_at(c, "clip_start") : std::string("\x01"));
      if (!seen.insert(key).second) continue;
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace kestrio::durvex::matcher
