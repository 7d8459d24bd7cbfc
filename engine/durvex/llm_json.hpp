#pragma once
// Structured answers: the JSON Schema of a record type (what a language model is asked to match),
// and the first JSON object found in a model's reply.
//
// Answer schemas are record types of base/record.hpp: the same declaration that validates a stored
// record validates a model's answer, and describes itself to the model as a JSON Schema (nested
// records inline, tagged unions as "anyOf" with the discriminator as a "const").
#include <cstddef>
#include <string>

#include "base/record.hpp"

namespace kestrio::durvex::llm {

using Json = base::Json;

// The longest reply extract_json reads, and the deepest nesting of brackets it accepts.
inline constexpr std::size_t MAX_JSON_BYTES = 2000000;
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// The JSON Schema of a declared record.
Json schema_of(const base::detail::RecordInfo& record);

template <class T>
Json record_schema() {
  return schema_of(base::record_spec<T>().info());
}

// The first JSON object in `raw`: inside the first code fence when there is one, from its first
// "{" to the bracket that closes it. With `partial`, a reply cut off inside a list of objects
// gives the object up to the last finished item, every open bracket closed. Throws ValueError
// "no JSON object found", "JSON object is not closed (reply was cut off?)", the parser's sentence
// for a complete object that is not valid JSON, or a sentence for a reply past the size or depth
// limit.
Json extract_json(const std::string& raw, bool partial = false);

}  // namespace kestrio::durvex::llm
