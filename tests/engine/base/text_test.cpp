#include "base/text.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

namespace kestrio::base {
namespace {

// Lengths and cuts count code points; invalid bytes count as one U+FFFD per maximal invalid
// subsequence.
TEST(Text, CodePointLengthsAndCuts) {
  struct Case {
    std::string text;
    std::size_t length;
    std::size_t cut;
    std::string prefix;
  };
  const Case cases[] = {
      {"", 0, 3, ""},
      {"abc", 3, 2, "ab"},
      {"naïve", 5, 3, "naï"},           // two-byte character kept whole
      {"日本語テキスト", 7, 2, "日本"},  // three-byte characters
      {"a😀b", 3, 2, "a😀"},            // four-byte character
      {"e\u0301", 2, 1, "e"},           // a combining mark is its own code point
      {"abc", 3, 10, "abc"},
      // Invalid bytes: counted as replacement characters and never split.
      {"\xe0\x80" "abc\xf0\x9f\x98", 6, 4, "\xe0\x80" "ab"},
      {"\xed\xa0\x80", 3, 1, "\xed"},            // an encoded surrogate is three errors
      {"\xf4\x90\x80\x80", 4, 2, "\xf4\x90"},    // past U+10FFFF
      {"\xc0\xaf", 2, 1, "\xc0"},                // overlong form
      {"a\xf0\x9f\x98", 2, 2, "a\xf0\x9f\x98"},  // cut at the end of a truncated character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_points(c.text), c.length) << c.text;
    EXPECT_EQ(cut_code_points(c.text, c.cut), c.prefix) << c.text;
  }
}

TEST(Text, ValidUtf8) {
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_TRUE(valid_utf8("plain ascii"));
  EXPECT_TRUE(valid_utf8("ß 日本 😀 \xef\xbf\xbd"));
  EXPECT_TRUE(valid_utf8(std::string("nul\0inside", 10)));
  for (const char* bad : {"\x80", "\xc3", "\xc0\x80", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                          "\xf8\x88\x80\x80\x80", "ok\xff"}) {
    EXPECT_FALSE(valid_utf8(bad)) << bad;
  }
}

TEST(Text, DecodeAndEncodeRoundTrip) {
  EXPECT_EQ(decode_utf8("aß😀"), std::u32string(U"aß😀"));
  EXPECT_EQ(encode_utf8(U"aß😀"), "aß😀");
  EXPECT_EQ(decode_utf8("a\xff" "b"), std::u32string(U"a\uFFFDb"));
  EXPECT_EQ(encode_utf8(std::u32string{0xD800, 0x110000}), "\uFFFD\uFFFD");
}

TEST(Text, FullUnicodeCaseMapping) {
  struct Case {
    const char* text;
    const char* upper;
    const char* lower;
    const char* folded;
  };
  const Case cases[] = {
      {"ß", "SS", "ß", "ss"},
      {"İ", "İ", "i̇", "i̇"},
      {"ﬁ", "FI", "ﬁ", "fi"},
      {"ΣΑΣ ΟΔΟΣ", "ΣΑΣ ΟΔΟΣ", "σας οδος", "σασ οδοσ"},  // final sigma when lowering only
      {"ŉ", "ʼN", "ŉ", "ʼn"},
      {"Straße", "STRASSE", "straße", "strasse"},
      {"ǅ", "Ǆ", "ǆ", "ǆ"},
      {"\u0390", "\u0399\u0308\u0301", "\u0390", "\u03b9\u0308\u0301"},
      {"Mixed 123 ascii", "MIXED 123 ASCII", "mixed 123 ascii", "mixed 123 ascii"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_upper(c.text), c.upper) << c.text;
    EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
    EXPECT_EQ(casefold(c.text), c.folded) << c.text;
  }
  EXPECT_EQ(to_upper("a\xff" "b"), "A\uFFFDB");
}

TEST(Text, StripUsesUnicodeWhiteSpace) {
  // The Unicode white-space set, including the information separators and U+0085.
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x00, 0x08, 0x0E, 0x21, 0x200B, 0xFEFF, 0x180E}) {
    EXPECT_FALSE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  const std::string padded = "\u3000\t x y\u00a0\n\u2029";
  EXPECT_EQ(strip(padded), "x y");
  EXPECT_EQ(lstrip(padded), "x y\u00a0\n\u2029");
  EXPECT_EQ(rstrip(padded), "\u3000\t x y");
  EXPECT_EQ(strip(" \t "), "");
  EXPECT_EQ(strip("\xff "), "\xff");  // invalid bytes are not white space and stay as they are
  // bytes.strip(): ASCII only, so the no-break space survives.
  EXPECT_EQ(strip_ascii(" \t\v\f\r\nx\u00a0 \n"), "x\u00a0");
  EXPECT_EQ(strip_ascii("\x1c" "x"), "\x1c" "x");
}

TEST(Text, SplitAndJoin) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split("a,,b", ","), (V{"a", "", "b"}));
  EXPECT_EQ(split("", ","), (V{""}));
  EXPECT_EQ(split("a<>b<>c", "<>"), (V{"a", "b", "c"}));
  EXPECT_EQ(split("a,b,c", ",", 1), (V{"a", "b,c"}));
  EXPECT_EQ(split("a,b", ",", 0), (V{"a,b"}));
  EXPECT_THROW(split("a", ""), std::invalid_argument);

  EXPECT_EQ(split_whitespace(" a\u3000b \n"), (V{"a", "b"}));
  EXPECT_EQ(split_whitespace(""), V{});
  EXPECT_EQ(split_whitespace("   "), V{});
  EXPECT_EQ(split_whitespace("  a b c ", 1), (V{"a", "b c "}));
  EXPECT_EQ(split_whitespace("a b", 0), (V{"a b"}));
  EXPECT_EQ(split_whitespace(" a  ", 1), (V{"a"}));

  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"only"}, "-"), "only");
}

TEST(Text, ReplaceAll) {
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");  // non-overlapping, left to right
  EXPECT_EQ(replace_all("a.b.c", ".", ""), "abc");
  EXPECT_EQ(replace_all("abc", "x", "y"), "abc");
  EXPECT_EQ(replace_all("héllo", "é", "e"), "hello");
  // An empty pattern inserts between code points, never inside a character.
  EXPECT_EQ(replace_all("aé", "", "-"), "-a-é-");
  EXPECT_EQ(replace_all("", "", "-"), "-");
}

TEST(Text, Normalisation) {
  EXPECT_EQ(nfc("e\u0301"), "é");
  EXPECT_EQ(nfc("ﬁ"), "ﬁ");  // compatibility forms are kept by NFC
  EXPECT_EQ(nfkc("ﬁ①"), "fi1");
  EXPECT_EQ(nfkc("Ａ\u0301"), "Á");
  EXPECT_EQ(nfkd("Á½"), "A\u03011\u20442");  // decomposed, compatibility forms included
  EXPECT_EQ(nfc(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(nfc("x\xff"), "x\uFFFD");
}

}  // namespace
}  // namespace kestrio::base

namespace kestrio::base {
namespace {

TEST(TextLastCodePoints, KeepsWholeCharactersFromTheEnd) {
  EXPECT_EQ(last_code_points("h\xC3\xA9llo", 4), "\xC3\xA9llo");
  EXPECT_EQ(last_code_points("ab", 5), "ab");
  EXPECT_EQ(last_code_points("a\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(last_code_points("abc", 0), "");
}

TEST(TextQuoted, PicksTheQuoteAndEscapesWhatDoesNotPrint) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dir", "'dir'"},
      {"it's", "\"it's\""},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"a\\b", "'a\\\\b'"},
      {"t\tn\nr\r", "'t\\tn\\nr\\r'"},
      {std::string("\x01") + "\x7f", "'\\x01\\x7f'"},
      {"\u00a0\u200b\ue000", "'\\xa0\\u200b\\ue000'"},
      {"Caf\u00e9 \U0001F600", "'Caf\u00e9 \U0001F600'"},
      {"", "''"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(quoted_text(text), want) << text;
}

}  // namespace
}  // namespace kestrio::base
