#pragma once
// The operating system's secret store, reached by service id and account: the Secret Service
// (gnome-keyring, KWallet ...) through libsecret on Linux, the login Keychain on macOS and the
// Credential Manager on Windows. Entries use the common generic layout that other keyring
// clients also read and write, so a key stored by any such client is found:
//   - Secret Service: a generic item with the attributes "service" and "username" (the account);
//   - Keychain: a generic password with the item's service and account;
//   - Credential Manager: a generic credential named "<account>@<service>" (the bare service
//     name is also read, for the last account saved under it).
//
// Nothing here logs, and no error text carries a secret. Safe to call from any thread; calls are
// served one at a time.
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace kestrio::platform {

// Whether this build talks to a real secret store. False only on systems the engine has no store
// adapter for; the functions below then throw KeychainError.
bool has_keychain();

// A failure of the secret store. The sentence is a plain one; `detail()` keeps the store's own
// text (never a secret) for diagnostics. `not_found()` marks a delete of an entry that isn't
// there; its sentence then contains "not found".
class KeychainError : public base::RuntimeError {
 public:
  KeychainError(const std::string& sentence, std::string detail, bool not_found = false);
  const std::string& detail() const noexcept { return detail_; }
  bool not_found() const noexcept { return not_found_; }

 private:
  std::string detail_;
  bool not_found_;
};

// The stored text, or nullopt when there is no such entry.
std::optional<std::string> keychain_get(std::string_view service, std::string_view account);
// Creates the entry or replaces its value. The value is stored exactly as given, empty included.
void keychain_set(std::string_view service, std::string_view account, std::string_view value);
// Removes the entry; a missing entry throws KeychainError with not_found() set.
void keychain_delete(std::string_view service, std::string_view account);

}  // namespace kestrio::platform
