#include "core/keystore.hpp"

#include <cmath>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/numbers.hpp"
#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "core/diag.hpp"
#include "core/stack.hpp"
#include "platform/keychain.hpp"

namespace kestrio::core::keystore {

namespace {

std::mutex& backend_mutex() {
  static std::mutex m;
  return m;
}

// The store for the whole process: the system's when this build has one, else one in memory.
std::shared_ptr<Backend>& backend_slot() {
  static std::shared_ptr<Backend> b = platform::has_keychain() ? std::shared_ptr<Backend>(new SystemBackend)
                                                                : std::shared_ptr<Backend>(new Memory);
  return b;
}

std::shared_ptr<Backend> backend() {
  std::lock_guard lock(backend_mutex());
  return backend_slot();
}

// Read-modify-write of the slots file, one at a time in this process, so two records changed at
// once don't lose one another.
std::mutex& slots_mutex() {
  static std::mutex m;
  return m;
}

// A whole number from a JSON value as the slots file allows it: a number loses its fraction, text
// holding a whole decimal number (blanks around it, a sign, "_" between digits) is read. Anything
// else is nullopt.
std::optional<long long> whole_number(const base::Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<unsigned long long>() > static_cast<unsigned long long>(
                                                                      std::numeric_limits<long long>::max())) {
      return std::nullopt;
    }
    return v.get<long long>();
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (!v.is_string()) return std::nullopt;
  return base::whole_number_text(v.get<std::string>(), true);
}

long long slot_of(const std::string& entry_name) {
  const auto all = slots();
  const auto it = all.find(entry_name);
  return it == all.end() ? 0 : it->second;
}

// Far beyond any slot a run of saves reaches, and far from the ends of the integer range.
constexpr long long kMaxSlot = 1'000'000'000'000LL;

bool says_missing(const std::exception& e) {
  const std::string text = e.what();
  return base::to_lower(text).find("not found") != std::string::npos || text.find("-25300") != std::string::npos;
}

// A store that is locked or missing altogether: no other account or entry can fare better, so
// the operation stops at once. The store's own words go to the diagnostics log, which the customer
// can send; the customer's sentence says what to do.
bool store_unusable(const std::exception& e) {
  const auto* k = dynamic_cast<const platform::KeychainError*>(&e);
  return k && (k->reason() == platform::KeychainError::Reason::locked ||
               k->reason() == platform::KeychainError::Reason::unavailable);
}

void note_store_failure(const char* what) {
  const std::exception_ptr error = std::current_exception();
  try {
    std::rethrow_exception(error);
  } catch (const platform::KeychainError& k) {
    diag::Details details;
    details.message = k.detail();
    details.level = "warning";
    try {
      diag::record(std::string("keychain ") + what, error, details);
    } catch (const std::exception&) {
      // No data folder: the customer still gets the sentence.
    }
  } catch (...) {
  }
}

}  // namespace

// --- backends ---------------------------------------------------------------------------------

std::optional<std::string> SystemBackend::get_password(const std::string& service, const std::string& account) {
  return platform::keychain_get(service, account);
}

void SystemBackend::set_password(const std::string& service, const std::string& account, const std::string& value) {
  platform::keychain_set(service, account, value);
}

void SystemBackend::delete_password(const std::string& service, const std::string& account) {
  platform::keychain_delete(service, account);
}

std::optional<std::string> Memory::get_password(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  const auto it = d_.find({service, account});
  if (it == d_.end()) return std::nullopt;
  return it->second;
}

void Memory::set_password(const std::string& service, const std::string& account, const std::string& value) {
  std::lock_guard lock(mutex_);
  d_[{service, account}] = value;
}

void Memory::delete_password(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  d_.erase({service, account});
}

void use_memory_backend() { use_backend(std::make_shared<Memory>()); }

void use_backend(std::shared_ptr<Backend> b) {
  std::lock_guard lock(backend_mutex());
  backend_slot() = std::move(b);
}

// --- names and the slots file ------------------------------------------------------------------

std::string name(std::string_view provider_id, std::string_view field) {
  return std::string(provider_id) + "." + std::string(field);
}

std::string account(std::string_view entry_name, long long n) {
  if (n == 0) return std::string(entry_name);
  return std::string(entry_name) + "~" + std::to_string(n);
}

std::filesystem::path slots_path() { return stack::data_dir() / SLOTS_FILE; }

std::map<std::string, long long> slots() {
  std::map<std::string, long long> out;
  try {
    const auto text = base::read_file(slots_path());
    if (!text) return {};
    const base::Json doc = base::json_parse(*text);
    if (!doc.is_object()) return {};
    for (const auto& [key, value] : doc.items()) {
      const auto n = whole_number(value);
      // One bad value loses every record; so does an absurd one, which no save could have made.
      if (!n || *n > kMaxSlot || *n < -kMaxSlot) return {};
      out[key] = *n;
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

void set_slot(const std::string& entry_name, long long n) {
  std::lock_guard lock(slots_mutex());
  auto all = slots();
  const auto it = all.find(entry_name);
  if ((it == all.end() ? 0 : it->second) == n) return;
  if (n != 0) {
    all[entry_name] = n;
  } else {
    all.erase(entry_name);
  }
  base::Json doc = base::Json::object();
  for (const auto& [key, value] : all) doc[key] = value;
  base::JsonStyle style;
  style.indent = 1;
  style.sort_keys = true;
  style.ascii = true;
  base::write_atomic(slots_path(), base::json_text(doc, style));
}

// --- the operations ----------------------------------------------------------------------------

std::string get(std::string_view provider_id, std::string_view field) {
  const std::string entry = name(provider_id, field);
  const long long n = slot_of(entry);
  const auto store = backend();
  std::string value;
  try {
    value = store->get_password(std::string(SERVICE), account(entry, n)).value_or("");
  } catch (const platform::KeychainError& e) {
    // Without any secret store nothing can have been saved: no key, and the settings screens still
    // show the stack. A locked store holds keys it won't give: that is said, not hidden as "none".
    if (e.reason() == platform::KeychainError::Reason::unavailable) return "";
    note_store_failure("read");
    throw;
  }
  // A recorded keychain slot is final, even when empty: the key was deleted or moved on purpose.
  if (!value.empty() || n != 0) return value;
  for (const auto legacy : LEGACY_SERVICES) {
    std::string old;
    try {
      old = store->get_password(std::string(legacy), entry).value_or("");
    } catch (const std::exception&) {
      continue;
    }
    if (old.empty()) continue;
    try {
      put(provider_id, field, old);
    } catch (const std::exception&) {
      // The key is still usable; the copy is tried again at the next read.
    }
    return old;
  }
  return "";
}

void put(std::string_view provider_id, std::string_view field, std::string_view value) {
  const std::string entry = name(provider_id, field);
  const long long cur = slot_of(entry);
  const auto store = backend();
  const std::string text(value);
  std::exception_ptr first;
  for (long long n = cur; n < cur + MAX_TRIES; ++n) {
    try {
      store->set_password(std::string(SERVICE), account(entry, n), text);
    } catch (const std::exception& e) {
      if (store_unusable(e)) {
        note_store_failure("write");
        throw;
      }
      if (!first) first = std::current_exception();
      continue;
    } catch (...) {
      if (!first) first = std::current_exception();
      continue;
    }
    if (n == cur) return;
    set_slot(entry, n);
    try {
      store->delete_password(std::string(SERVICE), account(entry, cur));
    } catch (const std::exception&) {
      // The old entry is no longer read: the record names the new account.
    }
    return;
  }
  std::rethrow_exception(first);
}

bool remove(std::string_view provider_id, std::string_view field) {
  const std::string entry = name(provider_id, field);
  const long long cur = slot_of(entry);
  const auto store = backend();
  bool stuck = false;
  for (long long n = 0; n <= cur; ++n) {
    try {
      store->delete_password(std::string(SERVICE), account(entry, n));
    } catch (const std::exception& e) {
      // The key stays while the store is locked or gone: nothing is recorded, so it reads back
      // once the store is open again, and the caller says why it stayed.
      if (store_unusable(e)) {
        note_store_failure("delete");
        throw;
      }
      if (!says_missing(e)) stuck = true;
    }
  }
  for (const auto legacy : LEGACY_SERVICES) {
    try {
      store->delete_password(std::string(legacy), entry);
    } catch (const std::exception&) {
      // Legacy entries are only sources; one that stays is never read while a slot is recorded.
    }
  }
  set_slot(entry, stuck ? cur + 1 : 0);
  return !stuck;
}

std::string masked(std::string_view value) {
  const std::u32string cps = base::decode_utf8(value);
  if (cps.empty()) return "";
  static constexpr char32_t kEllipsis = U'\u2026';
  std::u32string out;
  if (cps.size() <= 8) {
    out += kEllipsis;
    out += cps.substr(cps.size() >= 2 ? cps.size() - 2 : 0);
  } else {
    out += cps.substr(0, cps[2] == U'-' ? 3 : 2);
    out += kEllipsis;
    out += cps.substr(cps.size() - 4);
  }
  return base::encode_utf8(out);
}

}  // namespace kestrio::core::keystore
