#pragma once
// The engine's data folder and the provider stack.
//
// Every store of the engine (settings, logs, caches, databases, models, tools) lives in the folder
// data_dir() names; no module builds that path on its own. The product was renamed once, so an
// install that only has the folder under its earlier name keeps using it.
//
// The provider stack is the customer's named profiles, each saying which provider fills each slot
// and with which settings, kept in "stacks.json" in the data folder. It never holds a secret:
// secret settings live in the keychain (core/keystore) and are filled in only for a call. Every
// read goes to the file afresh (a change made in Settings reaches the very next provider call);
// every change goes through update(), which loads, edits and saves under one re-entrant lock.
//
// The stack sits below the provider framework, which tells it about slots and providers through
// set_provider_source() (the framework installs its source when it is linked in; tests install
// their own).
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "base/json_text.hpp"

namespace kestrio::core::stack {

using Json = base::Json;

// The data folder's name, and its name before the rename.
inline constexpr std::string_view APP_NAME = "Kestrio";
inline constexpr std::string_view OLD_NAME = "pramble";

// The entry `new_name` inside `parent`, unless only the entry `old_name` exists there (as a folder
// or anything else). Creates nothing.
std::filesystem::path named(const std::filesystem::path& parent, std::string_view new_name = APP_NAME,
                            std::string_view old_name = OLD_NAME);

// The data folder, created with its parents when missing: PRAMBLE_DATA when it is set and not
// empty (taken as it is: no "~" expansion, a relative path stays relative to the working folder),
// else named() inside platform::data_home() ($XDG_DATA_HOME or ~/.local/share on Linux,
// ~/Library/Application Support on a Mac). Nothing is remembered between
// calls, so a folder deleted while the engine runs comes back at the next call. Safe on any
// thread. Throws std::filesystem::filesystem_error when the folder can't be created.
std::filesystem::path data_dir();

// ---- The provider framework as the stack sees it -------------------------------------------

struct FieldFacts {
  std::string key;
  std::string type = "text";  // "secret" marks a setting kept only in the keychain
  bool required = false;
  Json default_value = nullptr;  // null: no default
};

struct ProviderFacts {
  std::string id;
  std::string slot;
  std::string display_name;
  std::vector<FieldFacts> fields;
  std::function<bool()> offered;  // whether the provider can be chosen now (asked when needed)
};

struct SlotFacts {
  std::string id;
  std::string name;  // as the customer sees it
  bool multi = false;
};

// One look at the provider registry.
struct Providers {
  std::vector<SlotFacts> slots;                        // in the Providers screen's order
  std::vector<std::vector<std::string>> key_families;  // ids of one company sharing one "api_key"
  std::vector<ProviderFacts> providers;                // in registration order
  const SlotFacts* slot(std::string_view id) const;
  const ProviderFacts* find(std::string_view id) const;
};

using ProviderSource = std::function<Providers()>;
void set_provider_source(ProviderSource source);
// A fresh look at the registry; RuntimeError when no source was installed.
Providers providers();

// ---- Tables ----------------------------------------------------------------------------------

// Profile keys of the backup script writers (a list of "llm" entries) and the backup narrator
// voice (one "voiceover" entry or null).
inline constexpr std::string_view BACKUP = "llm_backup";
inline constexpr std::string_view VOICE_BACKUP = "voiceover_backup";
// The stock-footage sources in their standing order.
extern const std::vector<std::string> FOOTAGE;
// The no-key footage sources that join switched on once per install.
extern const std::vector<std::string> JOIN_ON;
// The slots with an automatic-AI setting, and the setting's keys.
extern const std::vector<std::string> AI_AUTO_SLOTS;
extern const std::vector<std::string> AI_AUTO_KEYS;
// The AI companies' own web searches (research id -> script-writer id of the same company), in
// the order they are tried, and every research provider that searches the web.
extern const std::vector<std::pair<std::string, std::string>> AI_SEARCH;
extern const std::set<std::string> WEB_SEARCH;
// Starter name -> slot -> provider id (single slots) or list of ids (list slots).
const Json& starters();

// A required slot has nothing usable.
class SlotMissing : public base::ValueError {
 public:
  using base::ValueError::ValueError;
  const char* kind() const noexcept override { return "SlotMissing"; }
};

// ---- Starter setups ---------------------------------------------------------------------------

// Whether the provider needs a key of the customer's: a required secret field, or a member of a
// key family (it can run on a key saved for its company). Unregistered ids need none.
bool needs_key(const std::string& pid);
// A new entry {id, enabled, config}; a list entry that needs a key starts switched off.
Json slot_entry(const std::string& pid, bool multi = false);
// A brand-new profile from STARTERS ("free" or "recommended"; another name is a KeyError).
Json starter(const std::string& name);

// ---- Secrets ----------------------------------------------------------------------------------

// The entries of one profile in walking order: each item of a list, each other non-empty value.
std::vector<Json*> entries(Json& profile);
// The keys of the provider's secret fields in field order; empty for an unregistered id.
std::vector<std::string> secret_keys(const std::string& pid);
// Moves the entry's secret values into the keychain and removes them from its config. Only a
// non-empty text is saved; anything else under a secret key (a masked placeholder sent back by
// the settings screen, an empty value) is dropped and the saved key stays as it was.
void strip_secrets(Json& entry);
// The providers that share one saved value of `field`: `pid` first, then its key family.
std::vector<std::string> key_family(const std::string& pid, const std::string& field = "api_key");
// Deletes the saved key for the whole family and returns the ids. ValueError "That service has no
// saved key to remove." for an unknown provider or a field that isn't one of its secrets; a
// ValueError too when the keychain kept an entry it was asked to delete.
std::vector<std::string> forget_key(const std::string& pid, const std::string& field = "api_key");

// ---- Upgrades on load -------------------------------------------------------------------------

// Brings a stored document up to this version in place: providers no longer offered are cleared,
// new sources join every list (switched off, but JOIN_ON sources on once per install), the backup
// voice is set where it never was, and old per-service automatic-AI settings move to `ai_auto`.
Json& with_new_sources(Json& data);
void move_ai_auto(Json& data);
// A clean automatic-AI setting {auto_fill: bool, max_per_video: 0..50} from any value.
Json clean_auto(const Json& v);
Json auto_defaults();

// ---- Store ------------------------------------------------------------------------------------

std::filesystem::path file();
// The stack document, upgraded; a fresh default document (not written) when there is no file.
// A file that can't be read or parsed throws, and is left as it is.
Json load();
// Under the stack lock: load, let `fn` change the document in place, save; returns it as saved.
Json update(const std::function<void(Json&)>& fn);
// Moves every secret to the keychain, then writes the whole document atomically (indent 2,
// ASCII-escaped, through "stacks.tmp").
void save(Json& data);
// Replaces the whole document with one the settings screen sent: checks its shape, slots and
// entries first (ValueError naming the problem; nothing is written), then saves it and returns a
// fresh load, all under the stack lock.
Json replace(Json data);

// ---- Slot resolution ----------------------------------------------------------------------------

// Field defaults, then the entry's saved config, then every secret field from the keychain. An
// unregistered id is a KeyError naming it.
Json resolved_config(const Json& entry);
// The active profile's entry (single slot: an object or null) or switched-on entries (list slot:
// an array), configs resolved. SlotMissing when `required` and nothing is usable.
Json active_entries(const std::string& slot, bool required = true);
// The backup narrator voice, resolved, unless it is empty, switched off or `main_id` itself.
Json voice_backup(const std::string& main_id);
// The research sources; switches on an AI company's web search once per profile when its key is
// saved. `log` gets at most one line.
Json research_entries(const std::function<void(const std::string&)>& log = {});

// ---- Editing ----------------------------------------------------------------------------------

Json set_slot(const std::string& slot, Json value, const std::string& profile = "");
Json set_active(const std::string& name);
Json duplicate_profile(const std::string& src, const std::string& name);
// The settings screen's copy of a document: every secret field of every entry as {"masked": ...}.
Json public_view(const Json& data);
// The active profile's automatic-AI setting for `slot`, clean; `data` spares a load when given.
Json ai_auto(const std::string& slot, const Json& data = nullptr);
Json set_ai_auto(const std::string& slot, const Json& value, const std::string& profile = "");

}  // namespace kestrio::core::stack
