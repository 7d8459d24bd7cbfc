#include "platform/keychain.hpp"

#include <mutex>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <libsecret/secret.h>
#elif defined(__APPLE__)
#include <Security/Security.h>
#elif defined(_WIN32)
#include <windows.h>
#include <wincred.h>
#endif

namespace kestrio::platform {

KeychainError::KeychainError(const std::string& sentence, std::string detail, Reason reason)
    : base::RuntimeError(sentence), detail_(std::move(detail)), reason_(reason) {}

namespace {

// One call at a time: the store libraries keep process-wide connections, and a second thread
// racing the first connection has bitten their users before.
std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

constexpr const char* kRefused = "The system keychain refused the request.";
constexpr const char* kNotFound = "The keychain entry was not found.";

// The prompt budget of the work running on this thread (see KeychainPromptScope).
thread_local int scope_depth = 0;
thread_local bool prompt_spent = false;

// Whether the operation about to unlock may show a prompt; spends the scope's one prompt.
[[maybe_unused]] bool take_prompt() {
  if (scope_depth == 0) return true;
  if (prompt_spent) return false;
  prompt_spent = true;
  return true;
}

}  // namespace

KeychainPromptScope::KeychainPromptScope() {
  if (scope_depth++ == 0) prompt_spent = false;
}

KeychainPromptScope::~KeychainPromptScope() {
  if (--scope_depth == 0) prompt_spent = false;
}

#if defined(__linux__)

namespace {

// The generic layout keyring clients share: any item with these two attributes matches,
// whatever schema name it was stored under.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.freedesktop.Secret.Generic";
    v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

// What a GError of libsecret or GDBus means for the caller. No session bus, or nobody owning the
// Secret Service's name on it, is a missing store; the service's "is locked" answer is a locked
// one. The error's own text is kept as the detail.
[[noreturn]] void fail(GError* error) {
  std::string detail = error && error->message ? error->message : "unknown failure";
  KeychainError::Reason reason = KeychainError::Reason::refused;
  if (error) {
    gchar* remote = g_dbus_error_get_remote_error(error);
    const std::string remote_name = remote ? remote : "";
    g_free(remote);
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
        remote_name == "org.freedesktop.Secret.Error.IsLocked") {
      reason = KeychainError::Reason::locked;
    } else if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
               remote_name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
               remote_name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
      reason = KeychainError::Reason::unavailable;
    }
    g_error_free(error);
  }
  const char* sentence = reason == KeychainError::Reason::locked        ? KEYCHAIN_LOCKED
                         : reason == KeychainError::Reason::unavailable ? KEYCHAIN_MISSING
                                                                        : kRefused;
  throw KeychainError(sentence, std::move(detail), reason);
}

[[noreturn]] void locked(std::string detail) {
  throw KeychainError(KEYCHAIN_LOCKED, std::move(detail), KeychainError::Reason::locked);
}

// Owns one reference of a GObject.
template <typename T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* ptr) : p(ptr) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) g_object_unref(p);
  }
};

// Owns a list of GObjects.
struct ObjectList {
  GList* list = nullptr;
  ObjectList() = default;
  ObjectList(const ObjectList&) = delete;
  ObjectList& operator=(const ObjectList&) = delete;
  ~ObjectList() { g_list_free_full(list, g_object_unref); }
};

// The connection to the Secret Service. Asking for it fails when there is no session bus at all.
// libsecret shares one such object per process; each call takes its own reference.
SecretService* service() {
  GError* error = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (error) {
    if (svc) g_object_unref(svc);
    // Without a session bus GIO reports its own error kinds; every one of them means there is no
    // store to reach.
    std::string detail = error->message ? error->message : "no session bus";
    const bool ours = error->domain == SECRET_ERROR || error->domain == G_DBUS_ERROR;
    if (ours) fail(error);
    g_error_free(error);
    throw KeychainError(KEYCHAIN_MISSING, std::move(detail), KeychainError::Reason::unavailable);
  }
  return svc;
}

// Every item of `service` and `account`, locked ones included, without unlocking anything (the
// library's own password calls would ask the desktop to unlock on every call).
GList* find_items(SecretService* svc, const std::string& service_id, const std::string& account) {
  GHashTable* attrs = secret_attributes_build(schema(), "service", service_id.c_str(), "username", account.c_str(),
                                              nullptr);
  GError* error = nullptr;
  GList* items = secret_service_search_sync(svc, schema(), attrs, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attrs);
  if (error) fail(error);
  return items;
}

// Unlocks `objects` (items or collections) with at most one prompt for this thread's work; the
// desktop may refuse or the prompt be dismissed, and then the store is locked.
void unlock(SecretService* svc, GList* objects, const char* what) {
  if (!take_prompt()) locked(std::string(what) + " is locked; the one unlock prompt of this request was used");
  GList* unlocked = nullptr;
  GError* error = nullptr;
  const gint count = secret_service_unlock_sync(svc, objects, nullptr, &unlocked, &error);
  g_list_free_full(unlocked, g_object_unref);
  if (error) {
    std::string detail = error->message ? error->message : "unlock failed";
    g_error_free(error);
    locked(std::string(what) + " is locked and could not be unlocked: " + detail);
  }
  if (count <= 0) locked(std::string(what) + " is locked; unlocking it was refused or dismissed");
}

// The items among `items` that can be read now, after one unlock of the locked ones when there is
// no other; `what` names them for the diagnostics.
std::vector<SecretItem*> usable(SecretService* svc, GList* items, const char* what) {
  std::vector<SecretItem*> open;
  GList* shut = nullptr;
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      shut = g_list_append(shut, item);
    } else {
      open.push_back(item);
    }
  }
  if (shut) {
    try {
      unlock(svc, shut, what);
    } catch (...) {
      g_list_free(shut);
      throw;
    }
    g_list_free(shut);
    open.clear();
    for (GList* l = items; l; l = l->next) open.push_back(static_cast<SecretItem*>(l->data));
  }
  return open;
}

}  // namespace

bool has_keychain() { return true; }

std::optional<std::string> keychain_get(std::string_view service_id, std::string_view account) {
  const std::string svc_id(service_id), acct(account);
  std::lock_guard lock(store_mutex());
  Ref<SecretService> svc(service());
  ObjectList items;
  items.list = find_items(svc.p, svc_id, acct);
  if (!items.list) return std::nullopt;
  // An unlocked match is read as it is; only when every match is locked is an unlock asked for.
  SecretItem* item = nullptr;
  for (GList* l = items.list; l && !item; l = l->next) {
    if (!secret_item_get_locked(static_cast<SecretItem*>(l->data))) item = static_cast<SecretItem*>(l->data);
  }
  if (!item) item = usable(svc.p, items.list, "the keychain entry").front();
  GError* error = nullptr;
  secret_item_load_secret_sync(item, nullptr, &error);
  if (error) fail(error);
  SecretValue* value = secret_item_get_secret(item);
  if (!value) locked("the keychain entry gave no secret");
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string text(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  return text;
}

void keychain_set(std::string_view service_id, std::string_view account, std::string_view value) {
  const std::string svc_id(service_id), acct(account), text(value);
  const std::string label = "Password for '" + acct + "' on '" + svc_id + "'";
  std::lock_guard lock(store_mutex());
  Ref<SecretService> svc(service());
  // The default collection is where the entry goes; a locked one is unlocked once here, so that
  // the store call below never prompts on its own.
  GError* error = nullptr;
  Ref<SecretCollection> collection(
      secret_collection_for_alias_sync(svc.p, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (error) fail(error);
  if (collection.p && secret_collection_get_locked(collection.p)) {
    GList* one = g_list_append(nullptr, collection.p);
    try {
      unlock(svc.p, one, "the keychain's default collection");
    } catch (...) {
      g_list_free(one);
      throw;
    }
    g_list_free(one);
  }
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                                 nullptr, &error, "service", svc_id.c_str(), "username", acct.c_str(),
                                                 nullptr);
  if (error) fail(error);
  if (!ok) throw KeychainError(kRefused, "the secret service did not store the item");
}

void keychain_delete(std::string_view service_id, std::string_view account) {
  const std::string svc_id(service_id), acct(account);
  std::lock_guard lock(store_mutex());
  Ref<SecretService> svc(service());
  ObjectList items;
  items.list = find_items(svc.p, svc_id, acct);
  if (!items.list) throw KeychainError(kNotFound, "no matching item", KeychainError::Reason::not_found);
  // A locked entry is not "not found": it stays until the store is unlocked.
  for (SecretItem* item : usable(svc.p, items.list, "the keychain entry")) {
    GError* error = nullptr;
    secret_item_delete_sync(item, nullptr, &error);
    if (error) fail(error);
  }
}

#elif defined(__APPLE__)

namespace {

// errSecItemNotFound; its number is part of the error text so that callers recognise it.
constexpr OSStatus kItemNotFound = -25300;

struct CfRelease {
  CFTypeRef ref;
  ~CfRelease() {
    if (ref) CFRelease(ref);
  }
};

CFStringRef cf_string(const std::string& s) {
  return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(s.data()), static_cast<CFIndex>(s.size()),
                                 kCFStringEncodingUTF8, false);
}

[[noreturn]] void fail(OSStatus status) {
  std::string detail = "status " + std::to_string(status);
  if (CFStringRef text = SecCopyErrorMessageString(status, nullptr)) {
    char buf[512];
    if (CFStringGetCString(text, buf, sizeof buf, kCFStringEncodingUTF8)) detail += std::string(": ") + buf;
    CFRelease(text);
  }
  if (status == kItemNotFound) throw KeychainError(kNotFound, detail + " (-25300)", KeychainError::Reason::not_found);
  throw KeychainError(kRefused, detail);
}

// A query for the generic password of `service` and `account`; the caller releases it.
CFMutableDictionaryRef query(const std::string& service, const std::string& account) {
  CFMutableDictionaryRef q =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFStringRef svc = cf_string(service);
  CFStringRef acct = cf_string(account);
  CFDictionarySetValue(q, kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(q, kSecAttrService, svc);
  CFDictionarySetValue(q, kSecAttrAccount, acct);
  CFRelease(svc);
  CFRelease(acct);
  return q;
}

}  // namespace

bool has_keychain() { return true; }

std::optional<std::string> keychain_get(std::string_view service, std::string_view account) {
  std::lock_guard lock(store_mutex());
  CFMutableDictionaryRef q = query(std::string(service), std::string(account));
  CfRelease q_guard{q};
  CFDictionarySetValue(q, kSecReturnData, kCFBooleanTrue);
  CFDictionarySetValue(q, kSecMatchLimit, kSecMatchLimitOne);
  CFTypeRef result = nullptr;
  const OSStatus status = SecItemCopyMatching(q, &result);
  if (status == kItemNotFound) return std::nullopt;
  if (status != errSecSuccess) fail(status);
  CfRelease result_guard{result};
  CFDataRef data = static_cast<CFDataRef>(result);
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), static_cast<size_t>(CFDataGetLength(data)));
}

void keychain_set(std::string_view service, std::string_view account, std::string_view value) {
  std::lock_guard lock(store_mutex());
  CFMutableDictionaryRef q = query(std::string(service), std::string(account));
  CfRelease q_guard{q};
  CFDataRef data =
      CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(value.data()), static_cast<CFIndex>(value.size()));
  CfRelease data_guard{data};
  CFMutableDictionaryRef change =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CfRelease change_guard{change};
  CFDictionarySetValue(change, kSecValueData, data);
  OSStatus status = SecItemUpdate(q, change);
  if (status == kItemNotFound) {
    CFDictionarySetValue(q, kSecValueData, data);
    status = SecItemAdd(q, nullptr);
  }
  if (status != errSecSuccess) fail(status);
}

void keychain_delete(std::string_view service, std::string_view account) {
  std::lock_guard lock(store_mutex());
  CFMutableDictionaryRef q = query(std::string(service), std::string(account));
  CfRelease q_guard{q};
  const OSStatus status = SecItemDelete(q);
  if (status != errSecSuccess) fail(status);
}

#elif defined(_WIN32)

namespace {

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* s, size_t length) {
  if (length == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

[[noreturn]] void fail(DWORD code) { throw KeychainError(kRefused, "Credential Manager error " + std::to_string(code)); }

std::wstring compound(std::string_view service, std::string_view account) {
  return wide(std::string(account) + "@" + std::string(service));
}

// The credential named `target` when it exists and, with `account` given, belongs to it.
struct Found {
  bool present = false;
  std::string value;
};

Found read_credential(const std::wstring& target, const std::wstring* account) {
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return {};
    fail(code);
  }
  Found found;
  if (!account || (cred->UserName && *account == cred->UserName)) {
    found.present = true;
    found.value = narrow(reinterpret_cast<const wchar_t*>(cred->CredentialBlob), cred->CredentialBlobSize / sizeof(wchar_t));
  }
  CredFree(cred);
  return found;
}

bool erase_credential(const std::wstring& target) {
  if (CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_NOT_FOUND) return false;
  fail(code);
}

}  // namespace

bool has_keychain() { return true; }

std::optional<std::string> keychain_get(std::string_view service, std::string_view account) {
  std::lock_guard lock(store_mutex());
  const std::wstring user = wide(account);
  Found f = read_credential(compound(service, account), nullptr);
  if (!f.present) f = read_credential(wide(service), &user);
  if (!f.present) return std::nullopt;
  return f.value;
}

void keychain_set(std::string_view service, std::string_view account, std::string_view value) {
  std::lock_guard lock(store_mutex());
  const std::wstring target = compound(service, account);
  const std::wstring user = wide(account);
  std::wstring blob = wide(value);
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = const_cast<LPWSTR>(target.c_str());
  cred.UserName = const_cast<LPWSTR>(user.c_str());
  cred.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
  cred.CredentialBlob = blob.empty() ? nullptr : reinterpret_cast<LPBYTE>(blob.data());
  cred.Persist = CRED_PERSIST_ENTERPRISE;
  const BOOL ok = CredWriteW(&cred, 0);
  SecureZeroMemory(blob.data(), blob.size() * sizeof(wchar_t));
  if (!ok) fail(GetLastError());
}

void keychain_delete(std::string_view service, std::string_view account) {
  std::lock_guard lock(store_mutex());
  const std::wstring user = wide(account);
  bool removed = erase_credential(compound(service, account));
  if (read_credential(wide(service), &user).present) removed = erase_credential(wide(service)) || removed;
  if (!removed) throw KeychainError(kNotFound, "no matching credential", KeychainError::Reason::not_found);
}

#else

bool has_keychain() { return false; }

std::optional<std::string> keychain_get(std::string_view, std::string_view) {
  throw KeychainError(kRefused, "this system has no secret store adapter");
}
void keychain_set(std::string_view, std::string_view, std::string_view) {
  throw KeychainError(kRefused, "this system has no secret store adapter");
}
void keychain_delete(std::string_view, std::string_view) {
  throw KeychainError(kRefused, "this system has no secret store adapter");
}

#endif

}  // namespace kestrio::platform
