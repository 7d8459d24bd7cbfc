#include "durvex/llm_json.hpp"

#include <vector>

#include "base/errors.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

namespace kestrio::durvex::llm {

namespace {

using base::detail::Kind;
using base::detail::Shape;

Json schema_for(const Shape& shape, const base::Rule& rule, int depth);

Json record_schema_at(const base::detail::RecordInfo& info, int depth) {
  if (depth > 32) return Json{{"type", "object"}};  // a record that holds itself: stop describing
  Json props = Json::object();
  Json required = Json::array();
  for (const auto& f : info.fields) {
    Json prop = schema_for(*f.shape, f.rule, depth + 1);
    if (!f.rule.description().empty()) prop["description"] = f.rule.description();
    if (f.rule.default_value()) prop["default"] = *f.rule.default_value();
    props[f.key] = std::move(prop);
    if (f.rule.is_required()) required.push_back(f.key);
  }
  Json out = Json::object();
  out["type"] = "object";
  if (!info.description.empty()) out["description"] = info.description;
  out["properties"] = std::move(props);
  if (!required.empty()) out["required"] = std::move(required);
  if (info.unknown == base::Unknown::refuse) out["additionalProperties"] = false;
  return out;
}

void add_bounds(Json& out, const base::Rule& rule) {
  if (rule.min_value()) out["minimum"] = *rule.min_value();
  if (rule.gt_value()) out["exclusiveMinimum"] = *rule.gt_value();
  if (rule.max_value()) out["maximum"] = *rule.max_value();
  if (rule.lt_value()) out["exclusiveMaximum"] = *rule.lt_value();
}

Json schema_for(const Shape& shape, const base::Rule& rule, int depth) {
  Json out = Json::object();
  switch (shape.kind) {
    case Kind::boolean:
      out["type"] = "boolean";
      break;
    case Kind::integer:
      out["type"] = "integer";
      add_bounds(out, rule);
      break;
    case Kind::number:
      out["type"] = "number";
      add_bounds(out, rule);
      break;
    case Kind::text:
      out["type"] = "string";
      if (!rule.allowed().empty()) out["enum"] = rule.allowed();
      if (rule.min_length()) out["minLength"] = *rule.min_length();
      if (rule.max_length()) out["maxLength"] = *rule.max_length();
      break;
    case Kind::json:
      if (rule.wants_object() || rule.wants_array()) {
        const char* t = rule.wants_object() ? "object" : "array";
        out["type"] = rule.is_nullable() ? Json::array({t, "null"}) : Json(t);
      }
      break;
    case Kind::optional:
      out["anyOf"] = Json::array({schema_for(*shape.item, rule, depth + 1), Json{{"type", "null"}}});
      break;
    case Kind::list:
      out["type"] = "array";
      out["items"] = schema_for(*shape.item, rule.item_rule(), depth + 1);
      if (rule.min_length()) out["minItems"] = *rule.min_length();
      if (rule.max_length()) out["maxItems"] = *rule.max_length();
      break;
    case Kind::map:
      out["type"] = "object";
      out["additionalProperties"] = schema_for(*shape.item, rule.item_rule(), depth + 1);
      break;
    case Kind::record:
      if (shape.record) return record_schema_at(shape.record(), depth + 1);
      out["type"] = "object";
      break;
    case Kind::tagged_union: {
      if (!shape.tagged) {
        out["type"] = "object";
        break;
      }
      const auto& u = shape.tagged();
      Json any = Json::array();
      for (std::size_t i = 0; i < u.tags.size() && i < u.alternatives.size(); ++i) {
        Json alt = record_schema_at(u.alternatives[i](), depth + 1);
        Json props = Json::object();
        props[u.key] = Json{{"const", u.tags[i]}};
        for (auto& [k, v] : alt["properties"].items()) props[k] = v;
        alt["properties"] = std::move(props);
        Json req = Json::array({u.key});
        if (alt.contains("required")) {
          for (const Json& r : alt["required"]) req.push_back(r);
        }
        alt["required"] = std::move(req);
        any.push_back(std::move(alt));
      }
      out["anyOf"] = std::move(any);
      break;
    }
  }
  return out;
}

const char* NOT_CLOSED = "JSON object is not closed (reply was cut off?)";

}  // namespace

Json schema_of(const base::detail::RecordInfo& record) { return record_schema_at(record, 0); }

Json extract_json(const std::string& raw, bool partial) {
  if (raw.size() > MAX_JSON_BYTES) throw base::ValueError("the reply is too long to read as JSON");
  static const base::Regex fence(R"(```(?:json)?\s*(.*?)```)", base::RegexFlags{false, false, true});
  std::string text = base::strip(raw);
  if (auto m = fence.find(text)) text = base::strip(*m->group(1));
  const std::size_t first = text.find('{');
  if (first == std::string::npos) throw base::ValueError("no JSON object found");

  std::vector<char> stack;
  bool in_str = false;
  bool esc = false;
  std::optional<std::size_t> cut_at;
  std::vector<char> cut_stack;
  for (std::size_t i = first; i < text.size(); ++i) {
    const char c = text[i];
    if (in_str) {
      if (esc) {
        esc = false;
      } else if (c == '\\') {
        esc = true;
      } else if (c == '"') {
        in_str = false;
      }
      continue;
    }
    if (c == '"') {
      in_str = true;
    } else if (c == '{' || c == '[') {
      stack.push_back(c);
      if (stack.size() > MAX_JSON_DEPTH) throw base::ValueError("the JSON object is nested too deeply");
    } else if (c == '}' || c == ']') {
      stack.pop_back();
      if (stack.empty()) return base::json_parse(std::string_view(text).substr(first, i - first + 1));
      if (c == '}' && stack.back() == '[') {
        cut_at = i;
        cut_stack = stack;
      }
    }
  }
  if (!partial || !cut_at) throw base::ValueError(NOT_CLOSED);
  std::string rescued = text.substr(first, *cut_at - first + 1);
  for (auto it = cut_stack.rbegin(); it != cut_stack.rend(); ++it) rescued += (*it == '[') ? ']' : '}';
  try {
    return base::json_parse(rescued);
  } catch (const base::ValueError&) {
    throw base::ValueError(NOT_CLOSED);
  }
}

}  // namespace kestrio::durvex::llm
