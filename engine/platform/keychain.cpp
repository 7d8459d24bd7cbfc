#include "platform/keychain.hpp"

#include <mutex>
#include <utility>

#if defined(__linux__)
#include <libsecret/secret.h>
#elif defined(__APPLE__)
#include <Security/Security.h>
#elif defined(_WIN32)
#include <windows.h>
#include <wincred.h>
#endif

namespace kestrio::platform {

KeychainError::KeychainError(const std::string& sentence, std::string detail, bool not_found)
    : base::RuntimeError(sentence), detail_(std::move(detail)), not_found_(not_found) {}

namespace {

// One call at a time: the store libraries keep process-wide connections, and a second thread
// racing the first connection has bitten their users before.
std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

constexpr const char* kRefused = "The system keychain refused the request.";
constexpr const char* kNotFound = "The keychain entry was not found.";

}  // namespace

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

[[noreturn]] void fail(GError* error) {
  std::string detail = error && error->message ? error->message : "unknown failure";
  if (error) g_error_free(error);
  throw KeychainError(kRefused, std::move(detail));
}

}  // namespace

bool has_keychain() { return true; }

std::optional<std::string> keychain_get(std::string_view service, std::string_view account) {
  const std::string svc(service), acct(account);
  std::lock_guard lock(store_mutex());
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", svc.c_str(), "username",
                                             acct.c_str(), nullptr);
  if (error) fail(error);
  if (!found) return std::nullopt;
  std::string value(found);
  secret_password_free(found);  // wipes the library's copy
  return value;
}

void keychain_set(std::string_view service, std::string_view account, std::string_view value) {
  const std::string svc(service), acct(account), text(value);
  const std::string label = "Password for '" + acct + "' on '" + svc + "'";
  std::lock_guard lock(store_mutex());
  GError* error = nullptr;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                                 nullptr, &error, "service", svc.c_str(), "username", acct.c_str(),
                                                 nullptr);
  if (error) fail(error);
  if (!ok) throw KeychainError(kRefused, "the secret service did not store the item");
}

void keychain_delete(std::string_view service, std::string_view account) {
  const std::string svc(service), acct(account);
  std::lock_guard lock(store_mutex());
  GError* error = nullptr;
  const gboolean removed =
      secret_password_clear_sync(schema(), nullptr, &error, "service", svc.c_str(), "username", acct.c_str(), nullptr);
  if (error) fail(error);
  if (!removed) throw KeychainError(kNotFound, "no matching item", true);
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
  if (status == kItemNotFound) throw KeychainError(kNotFound, detail + " (-25300)", true);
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
  if (!removed) throw KeychainError(kNotFound, "no matching credential", true);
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
