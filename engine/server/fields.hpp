#pragma once
// Reading a handler's inputs out of a request body or query: required ones by key (a missing one
// answers "Missing or unknown: '<key>'"), optional ones with the route's default.
#include <string>

#include "server/routes.hpp"

namespace kestrio::server {

// A required text member of the body; KeyError when it is missing or not text.
std::string required_text(const Json& body, const char* key);
// A required member of the body, any JSON value; KeyError when it is missing.
const Json& required_value(const Json& body, const char* key);
// A required query field; KeyError when it is missing (the query drops blank values).
std::string required_query(const Query& query, const char* key);
// An optional text member: `fallback` when absent, "" for null; ValueError "<key> must be text."
// for any other non-text value.
std::string text_or(const Json& body, const char* key, const std::string& fallback);
// A yes/no member taken by its truth: absent, null, false, 0 and empty values are false.
bool flag(const Json& body, const char* key);

}  // namespace kestrio::server
