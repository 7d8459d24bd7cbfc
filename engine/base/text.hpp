#pragma once
// UTF-8 text helpers that behave like Python 3's str, because stored files and cache keys were
// defined by those rules: lengths and cuts count code points, case mapping is the full Unicode
// mapping ("ß" upper-cases to "SS"), and white space is Python's set of white-space characters.
//
// Invalid UTF-8 never throws here. Where a function has to read characters it treats each
// maximal invalid subsequence as one U+FFFD, the way Python decodes with errors="replace"; the
// functions that only count or cut (code_points, cut_code_points) leave the bytes as they are.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrio::base {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text);

// The length of `text` in code points, as Python's len(str).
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

// Full Unicode case mapping with no locale rules, as Python's str.upper(), str.lower() and
// str.casefold(): to_upper("ß") == "SS", to_lower("İ") == "i̇" (i + U+0307), final sigma lowered
// to "ς".
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);
std::string casefold(std::string_view text);

// True for the characters Python's str.isspace() accepts (ASCII white space, the separators
// U+001C..U+001F, U+0085, U+00A0, the Unicode space separators, U+2028 and U+2029).
bool is_unicode_space(char32_t c);

// Python's str.strip() / lstrip() / rstrip() without arguments: Unicode white space.
std::string strip(std::string_view text);
std::string lstrip(std::string_view text);
std::string rstrip(std::string_view text);

// Python's bytes.strip() without arguments: only " \t\n\r\v\f".
std::string strip_ascii(std::string_view text);

// Python's str.split(sep, maxsplit): empty pieces are kept; a negative maxsplit means no limit.
// An empty separator is a programming error (std::invalid_argument), as in Python.
std::vector<std::string> split(std::string_view text, std::string_view sep, int maxsplit = -1);

// Python's str.split() without a separator: runs of Unicode white space separate, and no piece
// is empty.
std::vector<std::string> split_whitespace(std::string_view text, int maxsplit = -1);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Python's str.replace(old, new): every non-overlapping `from`, left to right. An empty `from`
// puts `to` before every code point and at the end, as Python does.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Unicode normalisation forms C, KC and KD (Python's unicodedata.normalize("NFC"/"NFKC"/"NFKD",
// text)).
std::string nfc(std::string_view text);
std::string nfkc(std::string_view text);
std::string nfkd(std::string_view text);

}  // namespace kestrio::base
