#pragma once
// The one home of the customer's API keys and every other secret provider setting: the operating
// system's secret store (see platform/keychain.hpp), one entry per provider id and field key.
//
// - Entries are written under SERVICE only. Keys saved by the product under its earlier name
//   (LEGACY_SERVICES) are read, copied forward on first read, and removed by remove(); never written.
// - When the store refuses to write an entry's usual account, the key goes to a numbered alternate
//   account ("<name>~<n>") and the small file SLOTS_FILE in the data folder records which one
//   ("keychain slot"). That file holds names and numbers only, never a secret.
// - Nothing here logs a key, and only get() returns a whole key (for the engine's own provider calls);
//   whatever a customer sees goes through masked().
// - Nothing is cached: every call reads the slots file and the store afresh. No lock is taken
//   around store calls; changes of the slots file are serialised inside this process.
//
// Errors: what the store raises (platform::KeychainError) or the file system raises reaches the
// caller; the module has no sentences of its own. A store that is locked, or missing altogether,
// stops an operation at once (no other account is tried, nothing is recorded) and its own words go
// to the diagnostics log as a warning; the error carries the customer's sentence.
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrio::core::keystore {

// The service id every entry is written under, and the earlier ones that are only read and deleted
// (under those an entry's account is always the bare entry name).
inline constexpr std::string_view SERVICE = "com.kestrio.app";
inline constexpr std::array<std::string_view, 1> LEGACY_SERVICES = {"ai.pramble.app"};
// The slots file in the data folder; the uninstall step reads it to find every saved name.
inline constexpr std::string_view SLOTS_FILE = "keychain_slots.json";
// How many consecutive keychain slots one save tries, starting at the recorded one.
inline constexpr int MAX_TRIES = 20;

// The three operations the module needs of a secret store.
class Backend {
 public:
  virtual ~Backend() = default;
  // The stored text, or nullopt when there is no such entry.
  virtual std::optional<std::string> get_password(const std::string& service, const std::string& account) = 0;
  // Creates the entry or replaces its value.
  virtual void set_password(const std::string& service, const std::string& account, const std::string& value) = 0;
  // Removes the entry. A store that reports a missing entry must say "not found" in its error.
  virtual void delete_password(const std::string& service, const std::string& account) = 0;
};

// The operating system's secret store (platform/keychain.hpp).
class SystemBackend : public Backend {
 public:
  std::optional<std::string> get_password(const std::string& service, const std::string& account) override;
  void set_password(const std::string& service, const std::string& account, const std::string& value) override;
  void delete_password(const std::string& service, const std::string& account) override;
};

// Keys kept in this process only. Deleting a missing pair does nothing.
class Memory : public Backend {
 public:
  std::optional<std::string> get_password(const std::string& service, const std::string& account) override;
  void set_password(const std::string& service, const std::string& account, const std::string& value) override;
  void delete_password(const std::string& service, const std::string& account) override;

 protected:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> d_;
};

// The saved secret as stored (not trimmed), or "" when none. A key found only under a legacy
// service is copied forward to SERVICE (a failure of that copy is ignored). A store failure while
// reading SERVICE is raised, except that no store at all means no key; one while reading a legacy
// service counts as no value.
std::string get(std::string_view provider_id, std::string_view field);
// Saves `value` exactly as given (an empty value is stored empty and reads back as no key),
// trying up to MAX_TRIES accounts from the recorded keychain slot on. When every write fails the
// first failure is raised and nothing has changed.
void put(std::string_view provider_id, std::string_view field, std::string_view value);
// Removes the entry at every keychain slot up to the recorded one and under every legacy service.
// A missing entry is no error; an entry that refuses to go is stepped over (the record is raised
// by one, so the key reads as absent). A locked or missing store is raised and changes nothing;
// otherwise only a failure to write the slots file is raised. Returns false when an entry under
// SERVICE refused to go (it is then hidden, not gone).
bool remove(std::string_view provider_id, std::string_view field);
// A short display form of a key, never the key itself: "" for "", "…" and the last 2 characters
// up to 8 characters, else the first 2 characters (3 when the third is "-"), "…" and the last 4.
std::string masked(std::string_view value);

// Replaces the store with a new, empty in-memory one for the rest of the process (development
// runs and tests that must leave the system's keychain alone).
void use_memory_backend();
// Replaces the store with `backend` (tests that need a store which refuses).
void use_backend(std::shared_ptr<Backend> backend);

// "<provider_id>.<field>", the entry name.
std::string name(std::string_view provider_id, std::string_view field);
// The account of keychain slot `n`: the name itself for 0, else "<name>~<n>".
std::string account(std::string_view entry_name, long long n);
// The slots file: SLOTS_FILE in the data folder (which is created when missing).
std::filesystem::path slots_path();
// Every record of the slots file. A missing, unreadable or damaged file (not an object, or one
// value that isn't a whole number) gives an empty map.
std::map<std::string, long long> slots();
// Records keychain slot `n` for `entry_name` (0 removes the record). Writes nothing when the record
// already says so; otherwise replaces the file whole through "<file>.tmp". Failures are raised.
void set_slot(const std::string& entry_name, long long n);

}  // namespace kestrio::core::keystore
