#pragma once
// Public archives state an item's licence their own way: a Creative Commons or public-domain-mark
// address, a RightsStatements statement, or a short name such as "CC BY-SA 4.0". These turn such
// statements into the framework's licence ids. Anything unclear is "unknown" and known terms a
// video can't meet are "disallowed"; the archive adapters drop both, so an item reaches a timeline
// only with a licence the engine can show to be usable.
#include <map>
#include <optional>
#include <set>
#include <string>

namespace kestrio::providers::licenses {

// RightsStatements ids (lower case) that give a usable licence, and those that give "disallowed".
extern const std::map<std::string, std::string> RS_FREE;
extern const std::set<std::string> RS_BLOCKED;

// Each returns "public-domain", "cc0", "cc-by", "cc-by-sa", "disallowed" or "unknown"; none fails.
std::string from_cc_url(const std::optional<std::string>& url);
std::string from_label(const std::optional<std::string>& label);
std::string from_rights_url(const std::optional<std::string>& url);

}  // namespace kestrio::providers::licenses
