#include "providers/footage.hpp"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "providers/base/base.hpp"

namespace kestrio::providers::footage {

Json search(const std::vector<std::string>& queries, const Json& sources, long long want, const base::LogFn& log) {
  Json found = Json::array();
  long long dropped = 0;
  Json errors = Json::array();
  std::set<std::pair<std::string, std::string>> seen;
  const auto result = [&] { return Json{{"candidates", found}, {"dropped", dropped}, {"errors", errors}}; };
  if (!sources.is_array()) return result();
  for (const Json& entry : sources) {
    if (!entry.is_object()) continue;
    if (entry.contains("enabled") && !base::truthy(entry["enabled"])) continue;
    const std::string id = entry.contains("id") && entry["id"].is_string() ? entry["id"].get<std::string>() : "";
    const auto provider = get(id);
    const Json config = entry.contains("config") && entry["config"].is_object() ? entry["config"] : Json::object();
    for (const std::string& query : queries) {
      Json got;
      try {
        got = provider->run(Json{{"query", query}, {"limit", want}}, config, RunContext{});
      } catch (const ProviderError& e) {
        errors.push_back(Json{{"source", id}, {"message", e.sentence()}});
        if (log) {
          // Provider sentences usually name their service already ("Pexels: ..."); say it once.
          const std::string name = provider->info().display_name + ": ";
          log(e.sentence().rfind(name, 0) == 0 ? e.sentence() : name + e.sentence());
        }
        break;
      }
      if (got.is_array()) {
        for (const Json& fields : got) {
          Candidate c;
          try {
            c = Candidate::make(fields);
          } catch (const base::ValueError&) {
            continue;  // a result the source can't prove is no candidate
          }
          if (!seen.insert({c.source, c.asset_id}).second) continue;
          if (!c.allowed()) {
            ++dropped;
            continue;
          }
          found.push_back(c.to_dict());
        }
      }
      if (static_cast<long long>(found.size()) >= want) return result();
    }
  }
  return result();
}

}  // namespace kestrio::providers::footage
