#pragma once
// The provider framework: the one vocabulary every adapter of an outside or local service takes.
// The nine slots a provider can fill, the description of a setting on a provider card (Field), a
// connection test's answer (TestResult), one piece of media a source offers with its licence
// metadata (Candidate), the licence ids a timeline accepts, the Provider base class and the
// registry that finds adapters by id.
//
// Adding an adapter is one unit in engine/providers/<slot>/ that defines a Provider subclass and
// registers it with KESTRIO_PROVIDER(ClassName); nothing else names it.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel.hpp"
#include "base/json_text.hpp"
#include "providers/net/errors.hpp"
#include "providers/net/net.hpp"

namespace kestrio::providers {

using Json = base::Json;

// The provider errors under the framework's own name, as the same classes.
using net::AuthError;
using net::BadRequest;
using net::BadResponse;
using net::NotFound;
using net::ProviderError;
using net::QuotaExceeded;
using net::RateLimited;
using net::TooLarge;
using net::Unavailable;
// And the network layer's helpers adapters use most.
using net::collect;
using net::Collected;
using net::dig;
using net::safe_url;
using net::USER_AGENT;

struct Slot {
  std::string id;
  std::string name;  // as the customer sees it
  bool multi;        // an ordered list of entries rather than one entry or none
  std::vector<std::string> required;  // the project modes that need the slot set up
};
// The slots in the order the Providers screen lists them.
extern const std::vector<Slot> SLOTS;
const Slot* find_slot(const std::string& id);

// One setting on a provider card.
struct Field {
  Field() = default;
  Field(std::string key, std::string label, std::string type = "text", bool required = false,
        Json default_value = nullptr, std::vector<std::string> options = {}, std::string help = "",
        std::string options_from = "", Json labels = Json::object())
      : key(std::move(key)), label(std::move(label)), type(std::move(type)), required(required),
        default_value(std::move(default_value)), options(std::move(options)), help(std::move(help)),
        options_from(std::move(options_from)), labels(std::move(labels)) {}
  std::string key;
  std::string label;
  std::string type = "text";  // "text", "secret", "select", "number", "bool" or "folder"
  bool required = false;
  Json default_value = nullptr;  // "default" in the card record
  std::vector<std::string> options;
  std::string help;
  std::string options_from;  // "models", "choices" or "" (then `options`)
  Json labels = Json::object();  // option value -> label, where they differ
  Json to_json() const;  // the card record, "default" for default_value
};

struct TestResult {
  bool ok;
  std::string message;
  bool pending = false;  // not ok yet, but not a failure: a local part is fetched when first needed
};

// The fifteen licence ids that may go on a timeline, and their words for the customer.
extern const std::vector<std::pair<std::string, std::string>> LICENSE_NAMES;
extern const std::set<std::string> ALLOWED_LICENSES;
// A licence id in the customer's words: the table's words, else a tidied form of the id.
std::string license_name(const std::string& lic);

// One piece of media a source offers for a beat. Checked when made, so a changed answer format
// can only make a result disappear, never put an unprovable one on a timeline.
struct Candidate {
  std::string source, asset_id, kind, url, page_url, license, author, attribution;
  std::int64_t width = 0, height = 0;
  double duration = 0.0;
  std::string preview_url, title;
  std::optional<double> clip_start, clip_end;
  std::string local_path;
  std::optional<double> score;
  std::optional<Json> shot;

  // Makes a candidate from its fields by name (an object with any of the eighteen names; the
  // values may be loosely typed as services send them). Throws base::ValueError with "result has
  // no id", "unknown kind '<kind>'" or "result has no license page to prove it".
  static Candidate make(const Json& fields);
  bool allowed() const;  // the licence is one of ALLOWED_LICENSES, exactly
  Json to_dict() const;  // all eighteen fields in order
};

// Groups of provider ids of one company that share one saved key.
extern const std::vector<std::vector<std::string>> KEY_FAMILIES;

// The class-level description of an adapter.
struct ProviderInfo {
  std::string id;
  std::string slot;
  std::string display_name;
  std::string signup_url;
  bool free = false;
  bool local = false;
  std::vector<Field> fields;
  Json license_info = Json::object();  // "license", "attribution", "note" where they apply
  bool reports_progress = false;
  // Footage sources: never read or store its searches in the matcher's search cache.
  bool no_cache = false;
  // Footage sources: seconds of working time above which one search counts as slow (0: the
  // matcher's own allowance).
  double slow_search = 0;
};

// What a caller hands `run` besides the request, for the slots whose adapters take it.
struct RunContext {
  const base::CancelToken* cancel = nullptr;
  base::ProgressFn on_progress;
  base::LogFn log;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual const ProviderInfo& info() const = 0;
  // Whether the Providers screen lists it; an adapter with nothing to offer yet says false.
  virtual bool offered() const { return true; }
  // The card record: id, slot, display_name, signup_url, free, local, fields (a "models" field
  // filled from the provider catalog), license_info, status (the catalog's notice or null).
  Json config_schema() const;
  // Whether the provider works with this configuration. Adapters supply it; the base throws
  // std::logic_error (a programming fault).
  virtual TestResult test(const Json& config);
  // The slot's work. Adapters supply it; the base throws std::logic_error.
  virtual Json run(const Json& request, const Json& config, const RunContext& context);
  // Dollars that run() with these would cost; 0.0 unless the adapter says otherwise.
  virtual double estimate_cost(const Json& request, const Json& config) const;
  // Options of a picker the service fills ({"value", "label"} maps); none by default.
  virtual Json choices(const std::string& field_key, const Json& config);
  // Fills in the file address of a chosen candidate (its map form); unchanged by default.
  virtual Json resolve(const Json& candidate, const Json& config);
  // config[key], trimmed; ProviderError "<label> is missing." when missing, null or blank.
  static std::string need(const Json& config, const std::string& key, const std::string& label);
  // The configuration's "api_key", trimmed, when not empty; otherwise the first saved "api_key"
  // (trimmed) among the key family of `share_with`, `share_with` first, this provider's own id
  // skipped; ProviderError "<label> is missing." when there is none.
  std::string shared_key(const Json& config, const std::string& label, const std::string& share_with) const;
};

struct HttpJsonOptions {
  Json params = nullptr;  // query parameters
  std::vector<std::pair<std::string, std::string>> headers;  // laid over Accept: application/json
  std::optional<Json> body;  // a JSON body; given (an empty object too) makes the call a POST
  Json form = nullptr;       // a form body; given makes the call a POST
  double timeout = 20;
  std::string provider;
  std::string label;
  int attempts = 3;
  const base::CancelToken* cancel = nullptr;
  bool costly = false;  // see net::RequestOptions::costly
};
// JSON over HTTP through the network layer, with its retries, limits and plain-English errors;
// the answer read as JSON (BadResponse when it isn't).
Json http_json(const std::string& url, const HttpJsonOptions& options = {});

using Factory = std::function<std::unique_ptr<Provider>()>;

struct Registered {
  std::string class_name;
  ProviderInfo info;
  Factory make;
  bool unit = false;  // from an adapter unit (KESTRIO_PROVIDER), not placed by register_provider
};

// The registered adapters in registration order.
class Registry {
 public:
  const std::vector<Registered>& all() const { return items_; }
  const Registered* find(const std::string& id) const;

 private:
  friend struct RegistryAccess;
  std::vector<Registered> items_;
};

// The registry, filled on first use from every adapter unit (slot folders in SLOTS order, units
// by file name). An adapter whose slot is not a slot id stops the loading with a ValueError
// "<Class>: unknown slot '<slot>'", on every call until fixed. The first class of an id stays.
const Registry& discover();
// A new instance of the adapter registered under `id`; ProviderError "Unknown provider: <id>".
std::unique_ptr<Provider> get(const std::string& id);
// The Providers screen: one record per slot (slot, name, multi, required, providers).
Json catalog();
// The engine's own media sources that are not providers, with their names.
extern const std::vector<std::pair<std::string, std::string>> SOURCE_NAMES;
// A source id as the customer sees it.
std::string source_name(const std::string& source);

// Places an adapter class in the registry directly (before or after loading; an id already
// registered keeps its first class).
void register_provider(const std::string& class_name, Factory make);

namespace detail {
// Called by KESTRIO_PROVIDER at program start: records the adapter unit for the loading.
bool add_unit(const char* file, const char* class_name, Factory make);
}  // namespace detail

}  // namespace kestrio::providers

// In an adapter unit, after the class: registers it for discovery.
#define KESTRIO_PROVIDER(Class)                                                          \
  static const bool kestrio_provider_unit_##Class [[maybe_unused]] =                     \
      ::kestrio::providers::detail::add_unit(__FILE__, #Class, [] {                      \
        return std::unique_ptr<::kestrio::providers::Provider>(std::make_unique<Class>()); \
      });
