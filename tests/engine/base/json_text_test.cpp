#include "base/json_text.hpp"

#include "base/errors.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

// Expected texts below are the exact stored forms: shortest round-trip floats, halves to even.

namespace kestrio::base {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FloatText, ShortestRoundTripText) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1.234e-05, "1.234e-05"},
      {-1.5e-07, "-1.5e-07"},
      {1700000000.0, "1700000000.0"},
      {1e+15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {9007199254740994.0, "9007199254740994.0"},
      {1e+16, "1e+16"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {1e+22, "1e+22"},
      {1.5e+300, "1.5e+300"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.675, "2.675"},
      {0.3333333333333333, "0.3333333333333333"},
      {0.30000000000000004, "0.30000000000000004"},
      {100.0, "100.0"},
      {-12345.678, "-12345.678"},
      {kInf, "Infinity"},
      {-kInf, "-Infinity"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

TEST(FloatText, ReadsBackToTheSameDouble) {
  std::mt19937_64 gen(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = gen();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string text = float_text(v);
    EXPECT_EQ(json_parse(text).get<double>(), v) << text;
  }
}

TEST(RoundHalfEven, RoundsTheExactBinaryValue) {
  const struct {
    double value;
    int places;
    double expected;
  } cases[] = {
      {2.675, 2, 2.67},  // the stored value lies just below the tie
      {0.5, 0, 0.0},          {1.5, 0, 2.0},           {2.5, 0, 2.0},
      {-0.5, 0, -0.0},        {-2.5, 0, -2.0},         {0.125, 2, 0.12},  // exact ties go to the even digit
      {0.375, 2, 0.38},       {0.285, 2, 0.28},        {1.005, 2, 1.0},
      {0.0005, 3, 0.001},  // just above the tie
      {0.0015, 3, 0.002},     {1.0005, 3, 1.0},        {2.5e-05, 5, 3e-05},
      {-0.04, 1, -0.0},       {99.95, 1, 100.0},       {999999.5, 0, 1000000.0},
      {1234.5, -2, 1200.0},   {1250.0, -2, 1200.0},    {1350.0, -2, 1400.0},
      {1250.4, -2, 1300.0},  // a single rounding of the exact value, not two steps
      {7.0, -1, 10.0},        {4.9, -1, 0.0},          {1234567890000000.0, -14, 1200000000000000.0},
      {1e+300, -300, 1e+300}, {123.456, 400, 123.456}, {-1.5, -400, -0.0},
      {5e-324, 323, 0.0},     {5e-324, 400, 5e-324},   {3.7e-320, 320, 4e-320},
  };
  for (const auto& c : cases) {
    const double got = round_half_even(c.value, c.places);
    EXPECT_EQ(float_text(got), float_text(c.expected)) << float_text(c.value) << " to " << c.places;
  }
  EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 2)));
  EXPECT_EQ(round_half_even(-kInf, 2), -kInf);
  EXPECT_THROW(round_half_even(1.7976931348623157e+308, -308), ValueError);
}

TEST(Truthy, EmptyAndZeroAreFalse) {
  const struct {
    const char* json;
    bool expected;
  } cases[] = {
      {"null", false},
      {"false", false},
      {"true", true},
      {"0", false},
      {"0.0", false},
      {"-0.0", false},
      {"7", true},
      {"-1", true},
      {"0.5", true},
      {"NaN", true},
      {"\"\"", false},
      {"\" \"", true},
      {"\"0\"", true},
      {"[]", false},
      {"[0]", true},
      {"{}", false},
      {"{\"a\": null}", true},
      {"18446744073709551615", true},
  };
  for (const auto& c : cases) EXPECT_EQ(truthy(json_parse(c.json)), c.expected) << c.json;
}

TEST(JsonText, WritesEveryStyleExactly) {
  // One document holding every kind of value and every escape, in the ASCII form.
  const Json doc = json_parse(
      "{\"zeta\": 1, \"alpha\": [1, 2.5, -0.0, 1e-05, 1700000000.0, true, false, null, [], {}], \"text\": "
      "\"quote\\\" back\\\\ slash/ nl\\n cr\\r tab\\t bs\\b ff\\f nul\\u0000 us\\u001f del\\u007f \\u00e9 "
      "\\u2603 \\ud83d\\ude00\", \"nested\": {\"b\": {\"y\": [], \"x\": {}}, \"a\": [{\"k\": \"v\"}]}, "
      "\"\\u00c9mile\": \"\\u00fc\", \"big\": 18446744073709551615, \"neg\": -9223372036854775808, \"inf\": "
      "Infinity, \"ninf\": -Infinity}");
  const struct {
    JsonStyle style;
    const char* expected;
  } cases[] = {
      {JsonStyle{},
       "{\"zeta\": 1, \"alpha\": [1, 2.5, -0.0, 1e-05, 1700000000.0, true, false, null, [], {}], \"text\": "
       "\"quote\\\" back\\\\ slash/ nl\\n cr\\r tab\\t bs\\b ff\\f nul\\u0000 us\\u001f del\\u007f \\u00e9 "
       "\\u2603 \\ud83d\\ude00\", \"nested\": {\"b\": {\"y\": [], \"x\": {}}, \"a\": [{\"k\": \"v\"}]}, "
       "\"\\u00c9mile\": \"\\u00fc\", \"big\": 18446744073709551615, \"neg\": -9223372036854775808, \"inf\": "
       "Infinity, \"ninf\": -Infinity}"},
      {JsonStyle{.indent = 2},
       "{\n  \"zeta\": 1,\n  \"alpha\": [\n    1,\n    2.5,\n    -0.0,\n    1e-05,\n    1700000000.0,\n    "
       "true,\n    false,\n    null,\n    [],\n    {}\n  ],\n  \"text\": \"quote\\\" back\\\\ slash/ nl\\n "
       "cr\\r tab\\t bs\\b ff\\f nul\\u0000 us\\u001f del\\u007f \\u00e9 \\u2603 \\ud83d\\ude00\",\n  "
       "\"nested\": {\n    \"b\": {\n      \"y\": [],\n      \"x\": {}\n    },\n    \"a\": [\n      {\n      "
       "  \"k\": \"v\"\n      }\n    ]\n  },\n  \"\\u00c9mile\": \"\\u00fc\",\n  \"big\": "
       "18446744073709551615,\n  \"neg\": -9223372036854775808,\n  \"inf\": Infinity,\n  \"ninf\": "
       "-Infinity\n}"},
      {JsonStyle{.indent = 0},
       "{\n\"zeta\": 1,\n\"alpha\": "
       "[\n1,\n2.5,\n-0.0,\n1e-05,\n1700000000.0,\ntrue,\nfalse,\nnull,\n[],\n{}\n],\n\"text\": \"quote\\\" "
       "back\\\\ slash/ nl\\n cr\\r tab\\t bs\\b ff\\f nul\\u0000 us\\u001f del\\u007f \\u00e9 \\u2603 "
       "\\ud83d\\ude00\",\n\"nested\": {\n\"b\": {\n\"y\": [],\n\"x\": {}\n},\n\"a\": [\n{\n\"k\": "
       "\"v\"\n}\n]\n},\n\"\\u00c9mile\": \"\\u00fc\",\n\"big\": 18446744073709551615,\n\"neg\": "
       "-9223372036854775808,\n\"inf\": Infinity,\n\"ninf\": -Infinity\n}"},
      {JsonStyle{.sort_keys = true},
       "{\"alpha\": [1, 2.5, -0.0, 1e-05, 1700000000.0, true, false, null, [], {}], \"big\": "
       "18446744073709551615, \"inf\": Infinity, \"neg\": -9223372036854775808, \"nested\": {\"a\": [{\"k\": "
       "\"v\"}], \"b\": {\"x\": {}, \"y\": []}}, \"ninf\": -Infinity, \"text\": \"quote\\\" back\\\\ slash/ "
       "nl\\n cr\\r tab\\t bs\\b ff\\f nul\\u0000 us\\u001f del\\u007f \\u00e9 \\u2603 \\ud83d\\ude00\", "
       "\"zeta\": 1, \"\\u00c9mile\": \"\\u00fc\"}"},
      {JsonStyle{.ascii = false},
       "{\"zeta\": 1, \"alpha\": [1, 2.5, -0.0, 1e-05, 1700000000.0, true, false, null, [], {}], \"text\": "
       "\"quote\\\" back\\\\ slash/ nl\\n cr\\r tab\\t bs\\b ff\\f nul\\u0000 us\\u001f del\177 \303\251 "
       "\342\230\203 \360\237\230\200\", \"nested\": {\"b\": {\"y\": [], \"x\": {}}, \"a\": [{\"k\": "
       "\"v\"}]}, \"\303\211mile\": \"\303\274\", \"big\": 18446744073709551615, \"neg\": "
       "-9223372036854775808, \"inf\": Infinity, \"ninf\": -Infinity}"},
      {JsonStyle{.tight = true},
       "{\"zeta\":1,\"alpha\":[1,2.5,-0.0,1e-05,1700000000.0,true,false,null,[],{}],\"text\":\"quote\\\" "
       "back\\\\ slash/ nl\\n cr\\r tab\\t bs\\b ff\\f nul\\u0000 us\\u001f del\\u007f \\u00e9 \\u2603 "
       "\\ud83d\\ude00\",\"nested\":{\"b\":{\"y\":[],\"x\":{}},\"a\":[{\"k\":\"v\"}]},\"\\u00c9mile\":"
       "\"\\u00fc\",\"big\":18446744073709551615,\"neg\":-9223372036854775808,\"inf\":Infinity,\"ninf\":-"
       "Infinity}"},
      {JsonStyle{.indent = 2, .sort_keys = true, .ascii = false},
       "{\n  \"alpha\": [\n    1,\n    2.5,\n    -0.0,\n    1e-05,\n    1700000000.0,\n    true,\n    "
       "false,\n    null,\n    [],\n    {}\n  ],\n  \"big\": 18446744073709551615,\n  \"inf\": Infinity,\n  "
       "\"neg\": -9223372036854775808,\n  \"nested\": {\n    \"a\": [\n      {\n        \"k\": \"v\"\n      "
       "}\n    ],\n    \"b\": {\n      \"x\": {},\n      \"y\": []\n    }\n  },\n  \"ninf\": -Infinity,\n  "
       "\"text\": \"quote\\\" back\\\\ slash/ nl\\n cr\\r tab\\t bs\\b ff\\f nul\\u0000 us\\u001f del\177 "
       "\303\251 \342\230\203 \360\237\230\200\",\n  \"zeta\": 1,\n  \"\303\211mile\": \"\303\274\"\n}"},
      {JsonStyle{.indent = 1, .tight = true},
       "{\n \"zeta\":1,\n \"alpha\":[\n  1,\n  2.5,\n  -0.0,\n  1e-05,\n  1700000000.0,\n  true,\n  false,\n "
       " null,\n  [],\n  {}\n ],\n \"text\":\"quote\\\" back\\\\ slash/ nl\\n cr\\r tab\\t bs\\b ff\\f "
       "nul\\u0000 us\\u001f del\\u007f \\u00e9 \\u2603 \\ud83d\\ude00\",\n \"nested\":{\n  \"b\":{\n   "
       "\"y\":[],\n   \"x\":{}\n  },\n  \"a\":[\n   {\n    \"k\":\"v\"\n   }\n  ]\n },\n "
       "\"\\u00c9mile\":\"\\u00fc\",\n \"big\":18446744073709551615,\n \"neg\":-9223372036854775808,\n "
       "\"inf\":Infinity,\n \"ninf\":-Infinity\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text(doc, c.style), c.expected)
        << "indent " << c.style.indent << " sort " << c.style.sort_keys << " ascii " << c.style.ascii
        << " tight " << c.style.tight;
    EXPECT_EQ(json_text(json_parse(json_text(doc, c.style)), c.style), c.expected);
  }
}

TEST(JsonText, NumbersKeepTheirKind) {
  Json v = Json::array({1, 1.0, -3, 2.5e-7, std::uint64_t{18446744073709551615ULL}, std::nan("")});
  EXPECT_EQ(json_text(v), "[1, 1.0, -3, 2.5e-07, 18446744073709551615, NaN]");
  EXPECT_EQ(json_text(Json("caf\xC3\xA9/\xF0\x9F\x98\x80")), "\"caf\\u00e9/\\ud83d\\ude00\"");
  EXPECT_EQ(json_text(Json::object()), "{}");
  EXPECT_EQ(json_text(Json::array(), {.indent = 2}), "[]");
}

TEST(JsonText, RefusesTextThatIsNotUtf8) {
  const char* bad[] = {
      "\xFF",              // never valid
      "ab\xC3",            // cut short
      "\xC0\xAF",          // overlong "/"
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xE2\x28\xA1",      // bad continuation
  };
  for (const char* s : bad) {
    for (bool ascii : {true, false}) {
      EXPECT_THROW(json_text(Json(s), {.ascii = ascii}), ValueError) << s;
      Json obj = Json::object();
      obj[s] = 1;
      EXPECT_THROW(json_text(obj, {.ascii = ascii}), ValueError) << s;
    }
  }
}

TEST(JsonParse, ReadsNonFiniteNumbersAndRepeatedKeys) {
  EXPECT_TRUE(json_parse(" \t\r\n[1]\n ").is_array());
  EXPECT_TRUE(json_parse("1").is_number_integer());
  EXPECT_TRUE(json_parse("1.0").is_number_float());
  EXPECT_TRUE(json_parse("1e2").is_number_float());
  EXPECT_TRUE(json_parse("-9223372036854775808").is_number_integer());
  EXPECT_TRUE(json_parse("18446744073709551615").is_number_unsigned());
  EXPECT_EQ(json_parse("123456789012345678901234567890").get<double>(), 1.2345678901234568e+29);
  EXPECT_EQ(json_parse("1e400").get<double>(), kInf);
  EXPECT_EQ(json_parse("-1e400").get<double>(), -kInf);
  EXPECT_EQ(json_parse("0.0000001e400").get<double>(), kInf);
  const double tiny = json_parse("-1e-400").get<double>();
  EXPECT_EQ(tiny, 0.0);
  EXPECT_TRUE(std::signbit(tiny));
  EXPECT_EQ(json_parse("-Infinity").get<double>(), -kInf);
  EXPECT_TRUE(std::isnan(json_parse("NaN").get<double>()));
  EXPECT_EQ(json_parse(R"("\u00e9\ud83d\ude00\/")").get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80/");

  // A repeated key keeps its first place and its last value.
  EXPECT_EQ(json_text(json_parse(R"({"a": 1, "b": 2, "a": 3})")), R"({"a": 3, "b": 2})");
  std::string many = "{";
  for (int i = 0; i < 500; ++i) many += "\"k" + std::to_string(i % 300) + "\": " + std::to_string(i) + ",";
  many.back() = '}';
  const Json m = json_parse(many);
  ASSERT_EQ(m.size(), 300u);
  EXPECT_EQ(m.begin().key(), "k0");
  EXPECT_EQ(m["k0"], 300);
  EXPECT_EQ(m["k299"], 299);

  // A byte order mark is skipped unless the format refuses it.
  EXPECT_EQ(json_parse("\xEF\xBB\xBF{}"), Json::object());
  EXPECT_THROW(json_parse("\xEF\xBB\xBF{}", true), ValueError);
  EXPECT_EQ(json_parse("{}", true), Json::object());
}

TEST(JsonParse, RefusesBadTextWithOneSentence) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"", "Not valid JSON: expecting value at line 1 column 1."},
      {"{\n  \"a\": 1,\n  \"b\" 2}", "Not valid JSON: expecting ':' delimiter at line 3 column 7."},
      {"[1,]", "Not valid JSON: expecting value at line 1 column 4."},
      {"[1 2]", "Not valid JSON: expecting ',' delimiter at line 1 column 4."},
      {"{'a': 1}", "Not valid JSON: expecting property name enclosed in double quotes at line 1 column 2."},
      {"{\"a\": 1,}",
       "Not valid JSON: expecting property name enclosed in double quotes at line 1 column 9."},
      {"01", "Not valid JSON: extra data at line 1 column 2."},
      {"1 2", "Not valid JSON: extra data at line 1 column 3."},
      {"1.", "Not valid JSON: extra data at line 1 column 2."},
      {"-", "Not valid JSON: expecting value at line 1 column 1."},
      {"nul", "Not valid JSON: expecting value at line 1 column 1."},
      {"\"\xC3\xA9\xC3\xA9\\x\"", "Not valid JSON: invalid \\escape at line 1 column 4."},
      {"\"abc", "Not valid JSON: unterminated string at line 1 column 1."},
      {"\"a\tb\"", "Not valid JSON: invalid control character at line 1 column 3."},
      {"\"\\u12g4\"", "Not valid JSON: invalid \\uXXXX escape at line 1 column 2."},
      {"\"\\ud800\"", "Not valid JSON: a lone surrogate \\uXXXX escape at line 1 column 2."},
      {"\"\\udc00\\ud800\"", "Not valid JSON: a lone surrogate \\uXXXX escape at line 1 column 2."},
      {"\"\xFF\"", "Not valid JSON: text that is not UTF-8 at line 1 column 2."},
      {"\xEF\xBB\xBF", "Not valid JSON: expecting value at line 1 column 1."},
      {std::string(5000, '['), "Not valid JSON: nesting too deep at line 1 column 1001."},
  };
  for (const auto& c : cases) {
    try {
      json_parse(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.sentence(), c.message) << c.text;
    }
  }
}

TEST(PlainText, TextAsItIsNullAsNothingTheRestAsJson) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {"caf\u00e9", "caf\u00e9"}, {nullptr, ""},   {true, "true"},    {7, "7"},
      {1.5, "1.5"},           {1e-5, "1e-05"}, {Json::array({1, "\u00e9"}), "[1, \"\u00e9\"]"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(plain_text(value), want) << value.dump();
}

}  // namespace
}  // namespace kestrio::base
