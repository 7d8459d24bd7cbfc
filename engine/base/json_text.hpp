#pragma once
// JSON text in and out, and the small numeric rules that stored files and cache keys depend on.
// The stored files and API answers have exact text forms (", " and ": " separators, ASCII escapes,
// floats as `1.0` and `1e-05`), so every form written here is fixed byte for byte, and the reader
// also accepts NaN, Infinity and -Infinity, which the writer emits for non-finite floats.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrio::base {

using Json = nlohmann::ordered_json;

struct JsonStyle {
  int indent = -1;         // -1: one line; >= 0: pretty, that many blanks per level (0 = newlines only)
  bool sort_keys = false;  // object keys in code-point order, at every level
  bool ascii = true;       // true: every non-ASCII character as \uXXXX (surrogate pairs above U+FFFF)
  bool tight = false;      // "," and ":" instead of ", " and ": " (pretty form: ":" after keys)
};

// The exact text of `value` in `style`. Floats go through float_text, integers stay integers.
// Throws ValueError when a string or key is not valid UTF-8 (nothing half-written is returned).
std::string json_text(const Json& value, const JsonStyle& style = {});

// Parses one JSON value surrounded by optional white space. Throws ValueError with one sentence
// naming the problem and its line and column. A leading UTF-8 byte order mark is skipped, or refused
// when `refuse_bom` is set. Objects keep their keys in text order; a repeated key keeps its first
// place and takes its last value. Integers beyond 64 bits become floats.
Json json_parse(std::string_view text, bool refuse_bom = false);

// The JSON value a file holds; nothing when there is no file or its text isn't JSON. A file that
// exists but can't be read throws as base::read_file does.
std::optional<Json> read_json_file(const std::filesystem::path& path);

// A float as text: the shortest text that reads back as the same double, in exponent
// form when the decimal exponent is below -4 or at least 16 ("1.0", "0.0001", "1e-05",
// "1700000000.0", "1e+16", "-0.0"); non-finite values as JSON writes them ("Infinity",
// "-Infinity", "NaN").
std::string float_text(double v);

// round(v, places): rounds the exact binary value to the nearest multiple of 10^-places
// (places may be negative), an exact tie going to the even digit; round(2.675, 2) is 2.67 because
// the stored value lies below the tie. Non-finite values come back unchanged. Throws ValueError when
// the result is too large for a double.
double round_half_even(double v, int places = 0);

// Truthiness of a JSON value: null, false, 0, 0.0, "", [] and {} are false; all else true.
bool truthy(const Json& v);

}  // namespace kestrio::base
