// GET /providers/health: every provider switched on in the active profile is tested at once, each
// check on one of eight workers, all under one shared deadline, so a provider that hangs or crashes
// is reported and never holds up the others.
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "core/catalog.hpp"
#include "core/diag.hpp"
#include "core/stack.hpp"
#include "providers/base/base.hpp"
#include "server/handlers.hpp"

namespace kestrio::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kWorkers = 8;

struct Check {
  std::string slot;
  Json entry;
  std::string id() const { return entry.value("id", ""); }
};

Json notice(const std::string& id) {
  const auto status = core::catalog::status(id);
  return status ? *status : Json(nullptr);
}

Json one(const Check& c) {
  const auto start = Clock::now();
  const std::string id = c.id();
  bool ok = false;
  bool pending = false;
  std::string message;
  try {
    const auto provider = providers::get(id);
    const providers::TestResult r = provider->test(core::stack::resolved_config(c.entry));
    ok = r.ok;
    pending = r.pending;
    message = r.message;
  } catch (const providers::ProviderError& e) {
    message = e.sentence();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    const std::string report = core::diag::record("check " + id, error, {"", {{"provider", id}, {"slot", c.slot}}});
    message = "Unexpected problem (" + base::describe_error(error).type + "). Report " + report + " saved.";
  }
  if (!ok && !pending && message.find("Report ") == std::string::npos) {
    core::diag::record("check " + id, nullptr, {message, {{"provider", id}, {"slot", c.slot}}, "warning"});
  }
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return Json{{"slot", c.slot},
              {"id", id},
              {"ok", ok},
              {"pending", pending},
              {"message", base::cut_code_points(message, 300)},
              {"ms", ms},
              {"notice", notice(id)}};
}

// Checks still running from earlier calls, by slot, provider and settings: a provider that hangs
// is waited for again rather than started once more, so hung checks can't pile up threads.
// Never destroyed: a check may still finish on its worker while the program is ending.
std::mutex& inflight_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<std::string, std::shared_future<Json>>& inflight() {
  static auto* m = new std::map<std::string, std::shared_future<Json>>;
  return *m;
}

struct Queue {
  std::mutex m;
  std::deque<std::function<void()>> tasks;
  std::function<void()> next() {
    std::lock_guard<std::mutex> hold(m);
    if (tasks.empty()) return {};
    auto t = std::move(tasks.front());
    tasks.pop_front();
    return t;
  }
};

std::vector<Check> checks_of(Json& data) {
  const std::string active = data.contains("active") && data["active"].is_string() ? data["active"].get<std::string>() : "";
  if (!data.contains("profiles") || !data["profiles"].contains(active)) throw base::KeyError(active);
  std::vector<Check> out;
  for (auto& [slot, value] : data["profiles"][active].items()) {
    std::vector<const Json*> items;
    if (value.is_array()) {
      for (const Json& e : value) items.push_back(&e);
    } else if (base::truthy(value)) {
      items.push_back(&value);
    }
    for (const Json* e : items) {
      if (!e->is_object() || e->empty()) continue;
      if (e->contains("enabled") && !base::truthy((*e)["enabled"])) continue;
      out.push_back(Check{slot, *e});
    }
  }
  return out;
}

}  // namespace

Json health(std::chrono::milliseconds deadline) {
  Json data = core::stack::load();
  const std::vector<Check> checks = checks_of(data);
  auto queue = std::make_shared<Queue>();
  std::vector<std::shared_future<Json>> futures;
  for (const Check& c : checks) {
    const std::string key = c.slot + "\n" + base::json_text(c.entry);
    std::lock_guard<std::mutex> hold(inflight_mutex());
    auto found = inflight().find(key);
    if (found != inflight().end()) {
      futures.push_back(found->second);
      continue;
    }
    auto promise = std::make_shared<std::promise<Json>>();
    std::shared_future<Json> future = promise->get_future().share();
    inflight()[key] = future;
    futures.push_back(future);
    queue->tasks.push_back([c, key, promise] {
      try {
        promise->set_value(one(c));
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
      std::lock_guard<std::mutex> hold(inflight_mutex());
      inflight().erase(key);
    });
  }
  const std::size_t workers = std::min(kWorkers, queue->tasks.size());
  for (std::size_t i = 0; i < workers; ++i) {
    base::start_daemon("provider-health", [queue] {
      while (auto task = queue->next()) task();
    });
  }
  const auto due = Clock::now() + deadline;
  Json results = Json::array();
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const auto wait_until = std::max(due, Clock::now() + std::chrono::milliseconds(100));
    if (futures[i].wait_until(wait_until) == std::future_status::ready) {
      try {
        Json r = futures[i].get();
        r["slot"] = checks[i].slot;  // a shared check may have come from another slot's entry
        results.push_back(std::move(r));
        continue;
      } catch (...) {
        // one() answers every failure itself; anything else is reported like a hang below
      }
    }
    const std::string id = checks[i].id();
    results.push_back(Json{{"slot", checks[i].slot},
                           {"id", id},
                           {"ok", false},
                           {"message", "Didn't answer within 45 seconds."},
                           {"ms", deadline.count()},
                           {"notice", notice(id)}});
  }
  return Json{{"results", results}, {"catalog", core::catalog::info()}};
}

Json h_health_providers(const Json&, const Query&) { return health(); }

}  // namespace kestrio::server
