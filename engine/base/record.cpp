#include "base/record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace kestrio::base {
namespace {

// A customer reads the sentence; past this many problems the rest are only counted.
constexpr std::size_t kIssuesInSentence = 10;

std::string issue_text(const std::string& record, const RecordIssue& issue) {
  if (issue.clause) return issue.path.empty() ? issue.message : issue.path + ": " + issue.message;
  return (issue.path.empty() ? (record.empty() ? std::string("value") : record) : issue.path) + " " +
         issue.message;
}

std::string issues_sentence(const std::string& record, const std::vector<RecordIssue>& issues) {
  std::string out;
  const std::size_t shown = std::min(issues.size(), kIssuesInSentence);
  for (std::size_t i = 0; i < shown; ++i) {
    std::string part = issue_text(record, issues[i]);
    while (!part.empty() && part.back() == '.') part.pop_back();
    if (i > 0) out += "; ";
    out += part;
  }
  if (issues.size() > shown) {
    const std::size_t more = issues.size() - shown;
    out += fmt::format("; and {} more problem{}", more, more == 1 ? "" : "s");
  }
  out += '.';
  return out;
}

// A bound as the customer wrote it: whole numbers without a fraction, others in their shortest round-trip form.
std::string number_text(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    return fmt::format("{}", static_cast<long long>(v));
  }
  return float_text(v);
}

bool check_bounds(double x, const Rule& rule, detail::Reader& r, const detail::Path& at) {
  // Written as negations so that NaN fails every bound.
  if (rule.min_value() && !(x >= *rule.min_value())) {
    r.fail(at, "greater_than_equal", "must be at least " + number_text(*rule.min_value()));
    return false;
  }
  if (rule.gt_value() && !(x > *rule.gt_value())) {
    r.fail(at, "greater_than", "must be greater than " + number_text(*rule.gt_value()));
    return false;
  }
  if (rule.max_value() && !(x <= *rule.max_value())) {
    r.fail(at, "less_than_equal", "must be at most " + number_text(*rule.max_value()));
    return false;
  }
  if (rule.lt_value() && !(x < *rule.lt_value())) {
    r.fail(at, "less_than", "must be less than " + number_text(*rule.lt_value()));
    return false;
  }
  return true;
}

std::string plural(std::size_t n, std::string_view word) {
  if (n == 1) return fmt::format("1 {}", word);
  if (word.back() == 'y') return fmt::format("{} {}ies", n, word.substr(0, word.size() - 1));
  return fmt::format("{} {}s", n, word);
}

bool check_length(std::size_t n, const Rule& rule, detail::Reader& r, const detail::Path& at, bool text,
                  const char* unit) {
  if (rule.min_length() && n < *rule.min_length()) {
    r.fail(at, text ? "string_too_short" : "too_short",
           text ? "must be at least " + plural(*rule.min_length(), unit) + " long"
                : "must have at least " + plural(*rule.min_length(), unit));
    return false;
  }
  if (rule.max_length() && n > *rule.max_length()) {
    r.fail(at, text ? "string_too_long" : "too_long",
           text ? "must be at most " + plural(*rule.max_length(), unit) + " long"
                : "must have at most " + plural(*rule.max_length(), unit));
    return false;
  }
  return true;
}

std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += ", ";
    out += json_text(Json(t), {.ascii = false});
  }
  return out;
}

// Reads a whole number into [lo, hi]; floats without a fraction count as whole numbers.
bool read_whole(const Json& v, std::int64_t lo, std::int64_t hi, std::int64_t& out, const Rule& rule,
                detail::Reader& r, const detail::Path& at) {
  std::int64_t n = 0;
  bool in_range = true;
  if (v.is_number_unsigned()) {
    in_range = false;  // only values above the signed 64-bit range are stored unsigned
  } else if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) {
      r.fail(at, "int_from_float", "must be a whole number");
      return false;
    }
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      in_range = false;
    } else {
      n = static_cast<std::int64_t>(d);
    }
  } else {
    r.fail(at, "int_type", "must be a whole number");
    return false;
  }
  if (!in_range || n < lo || n > hi) {
    r.fail(at, "int_range", fmt::format("must be a whole number from {} to {}", lo, hi));
    return false;
  }
  if (!check_bounds(static_cast<double>(n), rule, r, at)) return false;
  out = n;
  return true;
}

[[noreturn]] void bad_declaration(const std::string& where, const std::string& what) {
  throw std::logic_error("record field " + where + ": " + what);
}

const detail::Shape& unwrap(const detail::Shape& shape) {
  const detail::Shape* s = &shape;
  while (s->kind == detail::Kind::optional) s = s->item;
  return *s;
}

void check_value_rule(const std::string& where, const detail::Shape& declared, const Rule& rule) {
  using detail::Kind;
  const detail::Shape& shape = unwrap(declared);
  const Kind k = shape.kind;
  const bool bounds = rule.min_value() || rule.gt_value() || rule.max_value() || rule.lt_value();
  if (bounds && k != Kind::integer && k != Kind::number) bad_declaration(where, "bounds need a number");
  if (!rule.allowed().empty() && k != Kind::text) bad_declaration(where, "allowed texts need a text member");
  if ((rule.min_length() || rule.max_length()) && k != Kind::text && k != Kind::list && k != Kind::map) {
    bad_declaration(where, "lengths need text, a list or a map");
  }
  if ((rule.wants_object() || rule.wants_array() || rule.is_nullable()) && k != Kind::json) {
    bad_declaration(where, "object(), array() and nullable() need a Json member");
  }
  if (rule.wants_object() && rule.wants_array())
    bad_declaration(where, "object() and array() exclude each other");
  if (rule.has_item_rule()) {
    if (k != Kind::list && k != Kind::map) bad_declaration(where, "items() needs a list or a map");
    const Rule& each = rule.item_rule();
    if (each.is_required() || each.omits_null())
      bad_declaration(where, "required() and omit_null() belong to the field");
    check_value_rule(where + "[]", *shape.item, each);
  }
}

void render_path(const detail::Path* p, std::string& text, std::vector<std::string>& loc) {
  if (p == nullptr) return;
  render_path(p->parent, text, loc);
  if (p->is_index) {
    text += fmt::format("[{}]", p->index);
    loc.push_back(std::to_string(p->index));
  } else if (p->parent == nullptr) {  // the caller's prefix, if any
    text += p->key;
    if (!p->key.empty()) loc.emplace_back(p->key);
  } else {
    if (!text.empty()) text += '.';
    text += p->key.empty() ? std::string_view("\"\"") : p->key;  // an empty key still shows
    loc.emplace_back(p->key);
  }
}

}  // namespace

RecordError::RecordError(std::string record, std::vector<RecordIssue> issues)
    : ValueError(issues_sentence(record, issues)), record_(std::move(record)), issues_(std::move(issues)) {
  if (issues_.empty()) throw std::logic_error("RecordError needs at least one issue");
}

Rule::Rule() = default;
Rule::Rule(const Rule&) = default;
Rule::Rule(Rule&&) noexcept = default;
Rule& Rule::operator=(const Rule&) = default;
Rule& Rule::operator=(Rule&&) noexcept = default;
Rule::~Rule() = default;

Rule& Rule::required() {
  required_ = true;
  return *this;
}
Rule& Rule::min(double v) {
  min_ = v;
  return *this;
}
Rule& Rule::gt(double v) {
  gt_ = v;
  return *this;
}
Rule& Rule::max(double v) {
  max_ = v;
  return *this;
}
Rule& Rule::lt(double v) {
  lt_ = v;
  return *this;
}
Rule& Rule::one_of(std::vector<std::string> allowed) {
  allowed_ = std::move(allowed);
  return *this;
}
Rule& Rule::min_len(std::size_t n) {
  min_len_ = n;
  return *this;
}
Rule& Rule::max_len(std::size_t n) {
  max_len_ = n;
  return *this;
}
Rule& Rule::describe(std::string text) {
  description_ = std::move(text);
  return *this;
}
Rule& Rule::schema_default(Json value) {
  default_ = std::move(value);
  return *this;
}
Rule& Rule::items(const Rule& each) {
  items_ = std::make_shared<const Rule>(each);
  return *this;
}
Rule& Rule::object() {
  object_ = true;
  return *this;
}
Rule& Rule::array() {
  array_ = true;
  return *this;
}
Rule& Rule::nullable() {
  nullable_ = true;
  return *this;
}
Rule& Rule::omit_null() {
  omit_null_ = true;
  return *this;
}
const Rule& Rule::item_rule() const {
  static const Rule none;
  return items_ ? *items_ : none;
}

namespace detail {

void Reader::fail(const Path& at, std::string_view code, std::string message, bool clause) {
  RecordIssue issue;
  render_path(&at, issue.path, issue.loc);
  issue.message = std::move(message);
  issue.code = code;
  issue.clause = clause;
  issues_.push_back(std::move(issue));
}

void add_field(RecordInfo& info, std::string_view key, const Rule& rule, const Shape& shape,
               const FieldOps& ops, std::size_t offset,
               std::function<std::optional<std::string>(const void*)> check) {
  const std::string where = info.name + "." + std::string(key);
  if (rule.omits_null() && shape.kind != Kind::optional) {
    bad_declaration(where, "omit_null() needs a std::optional");
  }
  check_value_rule(where, shape, rule);
  FieldInfo f;
  f.key = key;
  f.rule = rule;
  f.shape = &shape;
  f.ops = &ops;
  f.offset = offset;
  f.check = std::move(check);
  add_field(info, std::move(f));
}

void add_field(RecordInfo& info, FieldInfo field) {
  for (const auto& f : info.fields) {
    if (f.key == field.key) bad_declaration(info.name + "." + field.key, "declared twice");
  }
  info.fields.push_back(std::move(field));
}

void add_base(RecordInfo& info, const RecordInfo& base, std::size_t offset) {
  for (const auto& f : base.fields) {
    FieldInfo g = f;
    g.offset += offset;
    add_field(info, std::move(g));
  }
  for (const auto& rule : base.rules) {
    info.rules.push_back([rule, offset](void* rec) { return rule(static_cast<char*>(rec) + offset); });
  }
  if (base.extra && !info.extra) {
    info.unknown = Unknown::keep;
    info.extra = *base.extra + offset;
  }
}

void check_new_alternative(const UnionInfo& info, const std::string& tag, bool index_taken) {
  if (index_taken) bad_declaration(info.name + "." + info.key, "an alternative is registered twice");
  for (const auto& t : info.tags) {
    if (t == tag) bad_declaration(info.name + "." + info.key, "tag \"" + tag + "\" is registered twice");
  }
}

[[noreturn]] void throw_unregistered(const std::string& union_name) {
  throw std::logic_error("union " + union_name + ": the value holds an alternative with no tag");
}

[[noreturn]] void throw_record_error(const std::string& name, Reader& r) {
  throw RecordError(name, r.take());
}

bool read_record_into(const RecordInfo& info, void* record, const Json& value, Reader& r, const Path& at,
                      std::string_view skip_key) {
  if (!value.is_object()) {
    r.fail(at, "model_type", "must be an object");
    return false;
  }
  const std::size_t before = r.count();
  // The keys still to be read; each field erases its own, so what is left at the end is unknown.
  std::vector<const Json::object_t::value_type*> left;
  const auto& members = value.get_ref<const Json::object_t&>();
  left.reserve(members.size());
  for (const auto& m : members) {
    if (skip_key.empty() || m.first != skip_key) left.push_back(&m);
  }
  for (const auto& f : info.fields) {
    if (!skip_key.empty() && f.key == skip_key) {
      bad_declaration(info.name + "." + f.key,
                      "the union's discriminator can't be a field of its alternatives");
    }
    const Path child = at.key_child(f.key);
    auto it = std::find_if(left.begin(), left.end(), [&](const auto* m) { return m->first == f.key; });
    if (it == left.end()) {
      if (f.rule.is_required()) r.fail(child, "missing", "is required");
      continue;
    }
    const Json& v = (*it)->second;
    left.erase(it);
    void* member = static_cast<char*>(record) + f.offset;
    const std::size_t field_before = r.count();
    if (f.ops->read(v, member, f.rule, r, child) && f.check) {
      if (auto problem = f.check(member)) r.fail(child, "value_error", std::move(*problem));
    }
    if (info.defaults && r.count() != field_before) {
      r.forget_after(field_before);
      f.ops->copy(member, static_cast<const char*>(info.defaults) + f.offset);
    }
  }
  if (info.unknown == Unknown::keep) {
    Json& extra = *reinterpret_cast<Json*>(static_cast<char*>(record) + *info.extra);
    extra = Json::object();
    for (const auto* m : left) extra[m->first] = m->second;
  } else if (info.unknown == Unknown::refuse) {
    for (const auto* m : left) r.fail(at.key_child(m->first), "extra_forbidden", "is not a known field");
  }
  if (r.count() != before) return false;
  for (const auto& rule : info.rules) {
    if (auto problem = rule(record)) {
      r.fail(at, "value_error", std::move(*problem), true);
      return false;
    }
  }
  return true;
}

void write_record_into(const RecordInfo& info, const void* record, Json& object) {
  auto& members = object.get_ref<Json::object_t&>();
  const bool fresh = members.empty();
  // Declared keys are unique, so into a fresh object they go straight to the end.
  auto& plain = static_cast<Json::object_t::Container&>(members);
  for (const auto& f : info.fields) {
    const void* member = static_cast<const char*>(record) + f.offset;
    if (f.rule.omits_null() && f.ops->empty(member)) continue;
    if (!fresh && members.find(f.key) != members.end()) {
      bad_declaration(info.name + "." + f.key, "the key is written twice");
    }
    plain.emplace_back(f.key, f.ops->write(member, f.rule));
  }
  if (info.unknown == Unknown::keep) {
    const Json& extra = *reinterpret_cast<const Json*>(static_cast<const char*>(record) + *info.extra);
    if (!extra.is_object()) return;
    for (const auto& [key, v] : extra.items()) {
      if (members.find(key) == members.end()) plain.emplace_back(key, v);
    }
  }
}

void write_record_over(const RecordInfo& info, const void* record, Json& stored) {
  if (!stored.is_object()) stored = Json::object();
  Json fresh = Json::object();
  write_record_into(info, record, fresh);
  for (const auto& f : info.fields) {
    if (!fresh.contains(f.key)) stored.erase(f.key);
  }
  for (auto& [key, value] : fresh.items()) stored[key] = std::move(value);
}

void append_member(Json& object, const std::string& key, Json value) {
  static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>())
      .emplace_back(key, std::move(value));
}

std::optional<std::size_t> read_union_tag(const UnionInfo& info, const Json& value, Reader& r,
                                          const Path& at) {
  if (!value.is_object()) {
    r.fail(at, "model_type", "must be an object");
    return std::nullopt;
  }
  const Path child = at.key_child(info.key);
  const auto found = value.find(info.key);
  if (found == value.end()) {
    r.fail(child, "union_tag_not_found", "is required");
    return std::nullopt;
  }
  if (found->is_string()) {
    const auto& tag = found->get_ref<const std::string&>();
    for (std::size_t i = 0; i < info.tags.size(); ++i) {
      if (info.tags[i] == tag) return i;
    }
  }
  r.fail(child, "union_tag_invalid", "must be one of " + quoted_list(info.tags));
  return std::nullopt;
}

bool read_bool(const Json& v, bool& out, const Rule&, Reader& r, const Path& at) {
  if (!v.is_boolean()) {
    r.fail(at, "bool_type", "must be true or false");
    return false;
  }
  out = v.get<bool>();
  return true;
}

bool read_int(const Json& v, int& out, const Rule& rule, Reader& r, const Path& at) {
  std::int64_t n = 0;
  if (!read_whole(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), n, rule, r, at))
    return false;
  out = static_cast<int>(n);
  return true;
}

bool read_int64(const Json& v, std::int64_t& out, const Rule& rule, Reader& r, const Path& at) {
  return read_whole(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                    out, rule, r, at);
}

bool read_number(const Json& v, double& out, const Rule& rule, Reader& r, const Path& at) {
  if (!v.is_number()) {  // booleans are not numbers here
    r.fail(at, "float_type", "must be a number");
    return false;
  }
  const double d = v.get<double>();
  if (!check_bounds(d, rule, r, at)) return false;
  out = d;
  return true;
}

bool read_text(const Json& v, std::string& out, const Rule& rule, Reader& r, const Path& at) {
  if (!v.is_string()) {
    r.fail(at, "string_type", "must be text");
    return false;
  }
  const auto& s = v.get_ref<const std::string&>();
  if (!rule.allowed().empty() &&
      std::find(rule.allowed().begin(), rule.allowed().end(), s) == rule.allowed().end()) {
    r.fail(at, "literal_error", "must be one of " + quoted_list(rule.allowed()));
    return false;
  }
  if ((rule.min_length() || rule.max_length()) &&
      !check_length(code_points(s), rule, r, at, true, "character")) {
    return false;
  }
  out = s;
  return true;
}

bool read_json(const Json& v, Json& out, const Rule& rule, Reader& r, const Path& at) {
  const bool null_ok = rule.is_nullable() && v.is_null();
  if (rule.wants_object() && !v.is_object() && !null_ok) {
    r.fail(at, "dict_type", rule.is_nullable() ? "must be an object or null" : "must be an object");
    return false;
  }
  if (rule.wants_array() && !v.is_array() && !null_ok) {
    r.fail(at, "list_type", rule.is_nullable() ? "must be a list or null" : "must be a list");
    return false;
  }
  out = v;
  return true;
}

bool check_list(const Json& v, const Rule& rule, Reader& r, const Path& at) {
  if (!v.is_array()) {
    r.fail(at, "list_type", "must be a list");
    return false;
  }
  check_length(v.size(), rule, r, at, false, "item");
  return true;
}

bool check_map(const Json& v, const Rule& rule, Reader& r, const Path& at) {
  if (!v.is_object()) {
    r.fail(at, "dict_type", "must be an object");
    return false;
  }
  check_length(v.size(), rule, r, at, false, "entry");
  return true;
}

}  // namespace detail
}  // namespace kestrio::base
