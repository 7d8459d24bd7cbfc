#include "durvex/llm_json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <variant>

namespace kestrio::durvex::llm {
namespace {

struct Verdict {
  int shot = 0;
  bool keep = false;
  std::string why;
};
struct Box {
  double w = 0;
};
struct Label {
  std::string text;
};
using Layer = std::variant<Box, Label>;
struct Verdicts {
  std::vector<Verdict> verdicts;
  std::optional<std::string> note;
  std::map<std::string, int> counts;
  Layer layer;
};

}  // namespace
}  // namespace kestrio::durvex::llm

namespace kestrio::base {
using durvex::llm::Box;
using durvex::llm::Label;
using durvex::llm::Layer;
using durvex::llm::Verdict;
using durvex::llm::Verdicts;
template <>
const RecordSpec<Verdict>& record_spec<Verdict>() {
  static const auto spec = RecordSpec<Verdict>("verdict")
                               .field("shot", &Verdict::shot, Rule().required().min(1))
                               .field("keep", &Verdict::keep, Rule().required())
                               .field("why", &Verdict::why, Rule().max_len(200));
  return spec;
}
template <>
const RecordSpec<Box>& record_spec<Box>() {
  static const auto spec = RecordSpec<Box>("box").field("w", &Box::w, Rule().gt(0));
  return spec;
}
template <>
const RecordSpec<Label>& record_spec<Label>() {
  static const auto spec = RecordSpec<Label>("label").field("text", &Label::text, Rule().one_of({"a", "b"}));
  return spec;
}
template <>
const UnionSpec<Layer>& union_spec<Layer>() {
  static const auto spec = UnionSpec<Layer>("layer", "type").alt<Box>("box").alt<Label>("label");
  return spec;
}
template <>
const RecordSpec<Verdicts>& record_spec<Verdicts>() {
  static const auto spec = RecordSpec<Verdicts>("verdicts")
                               .field("verdicts", &Verdicts::verdicts, Rule().required().max_len(50))
                               .field("note", &Verdicts::note)
                               .field("counts", &Verdicts::counts)
                               .field("layer", &Verdicts::layer);
  return spec;
}
}  // namespace kestrio::base

namespace kestrio::durvex::llm {
namespace {

Json J(const char* text) { return base::json_parse(text); }

TEST(LlmSchema, ARecordDescribesItselfAsJsonSchema) {
  const Json expected = J(R"({
    "type": "object",
    "properties": {
      "verdicts": {"type": "array", "items": {
        "type": "object",
        "properties": {"shot": {"type": "integer", "minimum": 1}, "keep": {"type": "boolean"},
                       "why": {"type": "string", "maxLength": 200}},
        "required": ["shot", "keep"], "additionalProperties": false}, "maxItems": 50},
      "note": {"anyOf": [{"type": "string"}, {"type": "null"}]},
      "counts": {"type": "object", "additionalProperties": {"type": "integer"}},
      "layer": {"anyOf": [
        {"type": "object", "properties": {"type": {"const": "box"}, "w": {"type": "number", "exclusiveMinimum": 0}},
         "additionalProperties": false, "required": ["type"]},
        {"type": "object", "properties": {"type": {"const": "label"}, "text": {"type": "string", "enum": ["a", "b"]}},
         "additionalProperties": false, "required": ["type"]}]}
    },
    "required": ["verdicts"],
    "additionalProperties": false})");
  EXPECT_EQ(record_schema<Verdicts>(), expected) << base::json_text(record_schema<Verdicts>());
}

TEST(LlmExtractJson, FindsTheFirstObject) {
  struct Case {
    const char* name;
    std::string raw;
    const char* expected;
  };
  const Case cases[] = {
      {"prose around", "Sure! {\"a\": 1} Hope that helps.", R"({"a": 1})"},
      {"json fence", "```json\n{\"a\": [1, 2]}\n```", R"({"a": [1, 2]})"},
      {"bare fence", "Here:\n```\n{\"a\": 2}\n```\nbye", R"({"a": 2})"},
      {"cut inside a fence", "```json\n{\"a\": 3}", R"({"a": 3})"},
      {"brackets and quotes in strings", R"({"a": "x}]{\"[", "b": 1})", R"({"a": "x}]{\"[", "b": 1})"},
      {"two objects", R"({"a": 1} {"b": 2})", R"({"a": 1})"},
      {"first object of an array", R"([{"a": 1}, {"b": 2}])", R"({"a": 1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_json(c.raw), J(c.expected)) << c.name;
}

TEST(LlmExtractJson, RefusalsNameTheProblem) {
  struct Case {
    const char* name;
    std::string raw;
    bool partial;
    std::string message;  // empty: the parser's own sentence
  };
  const std::string not_closed = "JSON object is not closed (reply was cut off?)";
  const Case cases[] = {
      {"no object", "no braces here", false, "no JSON object found"},
      {"fence without object", "```\nnothing\n``` {\"a\": 1}", false, "no JSON object found"},
      {"cut off", R"({"items": [{"a": 1}, {"a": 2}, {"a")", false, not_closed},
      {"cut off in strings", R"({"items": ["x", "y)", true, not_closed},
      {"syntax error", R"({"a": 1,})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      extract_json(c.raw, c.partial);
      FAIL();
    } catch (const base::ValueError& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message);
      } else {  // the parser names the place
        EXPECT_NE(std::string(e.what()).find_first_of("0123456789"), std::string::npos) << e.what();
      }
    }
  }
  // Depth counts from the first "{": 65 open brackets are refused, with their own sentence.
  try {
    extract_json("{" + std::string(64, '['), true);
    FAIL();
  } catch (const base::ValueError& e) {
    EXPECT_STREQ(e.what(), "the JSON object is nested too deeply");
  }
  EXPECT_THROW(extract_json(std::string(MAX_JSON_BYTES + 1, ' ')), base::ValueError);
}

TEST(LlmExtractJson, PartialRescuesFinishedListItems) {
  const std::string cut = R"({"verdicts": [{"shot": 1, "keep": true}, {"shot": 2, "keep": false}, {"shot": 3, "ke)";
  EXPECT_EQ(extract_json(cut, true), J(R"({"verdicts": [{"shot": 1, "keep": true}, {"shot": 2, "keep": false}]})"));
  // The rescued object still has to pass the record's validation.
  EXPECT_EQ(base::read_record<Verdicts>(extract_json(cut, true)).verdicts.size(), 2u);
}

}  // namespace
}  // namespace kestrio::durvex::llm
