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
// text (never a secret) for diagnostics. The reason tells the callers what to make of it:
// - not_found: a delete of an entry that isn't there; the sentence then contains "not found";
// - locked: the store (or the entry's collection) is locked and was not unlocked; the sentence
//   is KEYCHAIN_LOCKED;
// - unavailable: there is no secret store to talk to (no session bus, or no Secret Service on
//   it); the sentence is KEYCHAIN_MISSING;
// - refused: any other failure.
// Locked and unavailable are the customer's to fix, so they are expected failures.
class KeychainError : public base::RuntimeError {
 public:
  enum class Reason { refused, not_found, locked, unavailable };
  KeychainError(const std::string& sentence, std::string detail, Reason reason = Reason::refused);
  const std::string& detail() const noexcept { return detail_; }
  Reason reason() const noexcept { return reason_; }
  bool not_found() const noexcept { return reason_ == Reason::not_found; }
  const char* kind() const noexcept override { return "KeychainError"; }
  bool expected() const noexcept override { return reason_ == Reason::locked || reason_ == Reason::unavailable; }

 private:
  std::string detail_;
  Reason reason_;
};

inline constexpr const char* KEYCHAIN_LOCKED = "The system keychain is locked. Unlock it and try again.";
inline constexpr const char* KEYCHAIN_MISSING =
    "API keys are kept in the system keychain, and none is running. Start one (GNOME Keyring, KWallet or "
    "KeePassXC with its Secret Service switched on), then try again.";

// Bounds the unlock prompts of one piece of work (a request, a job) on this thread to one: while
// a scope lives, the first operation that meets a locked store may ask the desktop to unlock it
// once; later ones answer "locked" straight away. Scopes nest (the outermost one counts). Without
// a scope every operation may ask once.
class KeychainPromptScope {
 public:
  KeychainPromptScope();
  ~KeychainPromptScope();
  KeychainPromptScope(const KeychainPromptScope&) = delete;
  KeychainPromptScope& operator=(const KeychainPromptScope&) = delete;
};

// The stored text, or nullopt when there is no such entry.
std::optional<std::string> keychain_get(std::string_view service, std::string_view account);
// Creates the entry or replaces its value. The value is stored exactly as given, empty included.
void keychain_set(std::string_view service, std::string_view account, std::string_view value);
// Removes the entry; a missing entry throws KeychainError with not_found() set.
void keychain_delete(std::string_view service, std::string_view account);

}  // namespace kestrio::platform
