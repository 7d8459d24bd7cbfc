#pragma once
// The update check: the maker's manifest (JSON with `version`, `notes`, `pub_date` and either
// `platforms` keyed "<os>-<arch>" or `url` and `signature` at the top), and the minisign check of
// a downloaded archive against the app's update key.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrio::shell::updater {

struct Update {
  std::string version;
  std::string current_version;
  std::string date;
  std::string body;
  std::string url;
  std::string signature;
  nlohmann::json raw;
};

// -1, 0 or 1 as `a` is earlier than, equal to or later than `b` in semantic-version order
// ("v" prefix allowed; a pre-release sorts before its release). Throws std::runtime_error for a
// text that isn't a version.
int compare_versions(std::string_view a, std::string_view b);

// The update the manifest offers for `platform` ("linux-x86_64"), or nothing when its version is
// not later than `current`. Throws std::runtime_error for a malformed manifest or one without an
// entry for this platform.
std::optional<Update> read_manifest(const nlohmann::json& manifest, const std::string& current,
                                    const std::string& platform);

// Fetches the manifest at `endpoint` over HTTPS and reads it. Throws std::runtime_error.
std::optional<Update> check(const std::string& endpoint, const std::string& current, const std::string& platform);

// Checks downloaded archive bytes against the update's minisign signature (base64 of the .sig
// file) made with `pubkey` (base64 of the .pub file). Throws std::runtime_error on a mismatch.
void verify_archive(std::string_view bytes, std::string_view signature, std::string_view pubkey);

// This computer's platform key, e.g. "linux-x86_64".
std::string platform_key();

}  // namespace kestrio::shell::updater
