#pragma once
// UTF-8 text helpers with exact rules, because stored files and cache keys depend on them:
// lengths and cuts count code points, case mapping is the full Unicode mapping ("ß" upper-cases
// to "SS"), and white space is the Unicode set of white-space characters (is_unicode_space).
//
// Invalid UTF-8 never throws here. Where a function has to read characters it treats each
// maximal invalid subsequence as one U+FFFD, the usual rule for decoding with replacement; the
// functions that only count or cut (code_points, cut_code_points) leave the bytes as they are.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrio::base {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text);

// The length of `text` in code points.
std::size_t code_points(std::string_view text);

// The first `n` code points of `text` (all of it when shorter), never splitting a character.
std::string cut_code_points(std::string_view text, std::size_t n);
// The last `n` code points (the whole text when it is shorter), never splitting a character.
std::string last_code_points(std::string_view text, std::size_t n);

// UTF-8 to code points and back. encode_utf8 writes a lone surrogate or a value past U+10FFFF
// as U+FFFD.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view code_points);
// Appends one code point as UTF-8 (a lone surrogate or a value past U+10FFFF as U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// Full Unicode case mapping with no locale rules (upper, lower and case folding):
// to_upper("ß") == "SS", to_lower("İ") == "i̇" (i + U+0307), final sigma lowered to "ς".
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);
std::string casefold(std::string_view text);

// True for the Unicode white-space characters (ASCII white space, the separators
// U+001C..U+001F, U+0085, U+00A0, the Unicode space separators, U+2028 and U+2029).
bool is_unicode_space(char32_t c);

// Strips Unicode white space from both ends, the start or the end.
std::string strip(std::string_view text);
std::string lstrip(std::string_view text);
std::string rstrip(std::string_view text);

// Strips only the ASCII white space " \t\n\r\v\f".
std::string strip_ascii(std::string_view text);

// Only the letters A-Z and a-z changed to the other case; every other byte stays, for protocol
// words, hex digits and identifiers that must not take Unicode case rules.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Splits on `sep` at most `maxsplit` times: empty pieces are kept; a negative maxsplit means no
// limit.
// An empty separator is a programming error (std::invalid_argument).
std::vector<std::string> split(std::string_view text, std::string_view sep, int maxsplit = -1);

// Splits on white space: runs of Unicode white space separate, and no piece is empty.
std::vector<std::string> split_whitespace(std::string_view text, int maxsplit = -1);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// The text as an exact quoted string, as logs and prompts show it: between single quotes, or
// double quotes when it holds a single quote and no double quote; a backslash doubled, the
// enclosing quote escaped, tab, line feed and carriage return as \t, \n and \r, and other
// characters that don't print (controls, format characters, separators other than the space,
// unassigned and private-use code points) as \xHH, \uHHHH or \UHHHHHHHH. ("it's" -> "\"it's\"")
std::string quoted_text(std::string_view text);

// Replaces every non-overlapping `from`, left to right. An empty `from` puts `to` before every
// code point and at the end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Unicode normalisation forms C, KC and KD.
std::string nfc(std::string_view text);
std::string nfkc(std::string_view text);
std::string nfkd(std::string_view text);

}  // namespace kestrio::base
