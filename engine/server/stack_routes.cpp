// The Settings screens' routes for the provider stack, keys, key help, provider tests and pickers,
// and the footage search. Every answer that shows the stack shows keys only masked.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "core/diag.hpp"
#include "core/keyhelp.hpp"
#include "core/keystore.hpp"
#include "core/stack.hpp"
#include "providers/base/base.hpp"
#include "providers/footage.hpp"
#include "server/handlers.hpp"

namespace kestrio::server {
namespace {

namespace stack = core::stack;

// A member the request must carry: a missing one is the "Missing or unknown" answer.
const Json& required(const Json& b, const std::string& key) {
  if (!b.is_object() || !b.contains(key)) throw base::KeyError(key);
  return b[key];
}

std::string as_text(const Json& v, const std::string& key) {
  if (!v.is_string()) throw base::ValueError(key + " must be text.");
  return v.get<std::string>();
}

std::string required_text(const Json& b, const std::string& key) { return as_text(required(b, key), key); }

// An optional text member; absent or null gives `fallback`.
std::string optional_text(const Json& b, const std::string& key, const std::string& fallback = "") {
  if (!b.is_object() || !b.contains(key) || b[key].is_null()) return fallback;
  return as_text(b[key], key);
}

Json view_of(const Json& doc) { return stack::public_view(doc); }

// The settings a card sends, without object values: a masked placeholder (or any other object)
// never stands in for a setting, least of all for a saved key.
Json card_config(const Json& b) {
  Json out = Json::object();
  if (!b.is_object() || !b.contains("config") || !b["config"].is_object()) return out;
  for (const auto& [k, v] : b["config"].items()) {
    if (!v.is_object()) out[k] = v;
  }
  return out;
}

// The provider's call settings: its defaults, the card's settings and the saved keys, then the
// card's non-empty settings once more, so a key typed on the card wins over the saved one.
Json call_config(const std::string& id, const Json& card) {
  Json config = stack::resolved_config(Json{{"id", id}, {"config", card}});
  for (const auto& [k, v] : card.items()) {
    if (base::truthy(v)) config[k] = v;
  }
  return config;
}

}  // namespace

Json card_call_config(const std::string& id, const Json& body) { return call_config(id, card_config(body)); }

Json h_providers(const Json&, const Query&) { return providers::catalog(); }

Json h_stack_get(const Json&, const Query&) { return view_of(stack::load()); }

Json h_stack_put(const Json& b, const Query&) { return view_of(stack::replace(b)); }

Json h_stack_slot(const Json& b, const Query&) {
  const std::string slot = required_text(b, "slot");
  const Json value = b.contains("value") ? b["value"] : Json(nullptr);
  return view_of(stack::set_slot(slot, value, optional_text(b, "profile")));
}

Json h_stack_active(const Json& b, const Query&) { return view_of(stack::set_active(required_text(b, "name"))); }

Json h_stack_duplicate(const Json& b, const Query&) {
  const std::string from = required_text(b, "from");
  return view_of(stack::duplicate_profile(from, required_text(b, "name")));
}

Json h_key_put(const Json& b, const Query&) {
  const std::string provider = required_text(b, "provider");
  const std::string field = required_text(b, "field");
  const std::string value = required_text(b, "value");
  // Only a registered provider's secret settings belong in the keychain.
  const auto secrets = stack::secret_keys(provider);
  if (std::find(secrets.begin(), secrets.end(), field) == secrets.end()) {
    throw base::ValueError("That isn't a key setting of this service.");
  }
  core::keystore::put(provider, field, value);
  if (!value.empty()) {
    stack::update([&](Json& data) {
      const std::string active = data.value("active", "");
      if (!data.contains("profiles") || !data["profiles"].contains(active)) return;
      for (auto& [slot, v] : data["profiles"][active].items()) {
        (void)slot;
        if (!v.is_array()) continue;
        for (Json& e : v) {
          if (e.is_object() && e.value("id", Json(nullptr)) == provider) e["enabled"] = true;
        }
      }
    });
  }
  return Json{{"masked", core::keystore::masked(value)}};
}

Json h_key_forget(const Json& b, const Query&) {
  const std::string provider = required_text(b, "provider");
  const std::vector<std::string> forgot = stack::forget_key(provider, optional_text(b, "field", "api_key"));
  return Json{{"forgot", forgot}, {"stack", view_of(stack::load())}};
}

Json h_stack_ai_auto(const Json& b, const Query&) {
  const std::string slot = required_text(b, "slot");
  Json values = Json::object();
  for (const std::string& k : stack::AI_AUTO_KEYS) {
    if (b.contains(k)) values[k] = b[k];
  }
  return view_of(stack::set_ai_auto(slot, values, optional_text(b, "profile")));
}

Json h_key_check(const Json& b, const Query&) {
  const std::string provider = required_text(b, "provider");
  const core::keyhelp::KeyService keys{[](const Json& body) { h_key_put(body, Query{}); },
                                       [](const Json& body) { return h_test(body, Query{}); }};
  return core::keyhelp::check(provider, optional_text(b, "field", "api_key"), optional_text(b, "value"), keys);
}

Json h_key_guide(const Json&, const Query&) { return Json{{"guides", core::keyhelp::guides()}}; }

Json h_test(const Json& b, const Query&) {
  const std::string id = required_text(b, "id");
  const Json config = call_config(id, card_config(b));
  const providers::TestResult result = providers::get(id)->test(config);
  if (result.pending) return Json{{"ok", false}, {"pending", true}, {"message", result.message}};
  if (result.ok) return Json{{"ok", true}, {"message", result.message}};
  core::diag::record("test " + id, nullptr, {result.message, {{"provider", id}}, "warning"});
  Json out = Json{{"ok", false}, {"message", result.message}};
  const Json advice = core::keyhelp::explain(id, result.message);
  for (const auto& [k, v] : advice.items()) out[k] = v;
  return out;
}

Json h_choices(const Json& b, const Query&) {
  const std::string id = required_text(b, "id");
  const auto provider = providers::get(id);
  const std::string wanted = b.contains("field") && b["field"].is_string() ? b["field"].get<std::string>() : "";
  const providers::Field* field = nullptr;
  for (const providers::Field& f : provider->info().fields) {
    if (f.key == wanted && f.options_from == "choices") {
      field = &f;
      break;
    }
  }
  if (!field) throw base::ValueError("That setting has no picker.");
  const Json config = call_config(id, card_config(b));
  Json got;
  try {
    got = provider->choices(field->key, config);
  } catch (const providers::ProviderError& e) {
    return Json{{"choices", Json::array()}, {"error", e.sentence()}};
  }
  if (!got.is_array()) throw base::RuntimeError(id + " gave choices that are not a list.");
  Json out = Json::array();
  for (const Json& c : got) {
    if (out.size() == 500) break;
    if (!c.is_object() || !c.contains("value") || !c["value"].is_string() || c["value"].get<std::string>().empty()) {
      continue;
    }
    const Json label = c.contains("label") && base::truthy(c["label"]) ? c["label"] : c["value"];
    const std::string text = label.is_string() ? label.get<std::string>() : base::json_text(label);
    out.push_back(Json{{"value", c["value"]}, {"label", base::cut_code_points(text, 120)}});
  }
  return Json{{"choices", out}, {"error", ""}};
}

Json h_footage(const Json& b, const Query&) {
  const Json& q = required(b, "queries");
  if (!q.is_array()) throw base::ValueError("queries must be a list of texts.");
  std::vector<std::string> queries;
  for (const Json& one : q) queries.push_back(as_text(one, "queries"));
  Json sources = b.contains("sources") && b["sources"].is_array() ? b["sources"] : Json::array();
  if (sources.empty()) {
    Json data = stack::load();
    const Json& prof = data["profiles"][data.value("active", "")];
    if (prof.is_object() && prof.contains("stock_footage") && prof["stock_footage"].is_array()) {
      sources = prof["stock_footage"];
    }
  }
  Json resolved = Json::array();
  for (const Json& entry : sources) {
    if (!entry.is_object()) continue;
    Json copy = entry;
    // A switched-off source isn't searched, so its keys are not read.
    if (!copy.contains("enabled") || base::truthy(copy["enabled"])) copy["config"] = stack::resolved_config(copy);
    resolved.push_back(std::move(copy));
  }
  long long want = 8;
  if (b.contains("want")) {
    if (!b["want"].is_number_integer() || b["want"].get<long long>() < 0) {
      throw base::ValueError("want must be a whole number of 0 or more.");
    }
    want = b["want"].get<long long>();
  }
  // A source that fails is noted in the log and the search goes on with the others.
  return providers::footage::search(queries, resolved, want, [](const std::string& line) {
    core::diag::record("footage search", nullptr, {line, {}, "warning"});
  });
}

}  // namespace kestrio::server
