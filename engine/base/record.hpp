#pragma once
// Records: one declaration per stored or exchanged record type, walked by one generic reader and
// writer. A record is a plain default-constructible struct; its RecordSpec lists the fields in their
// stored order with the JSON key, the member, a Rule (required, bounds, allowed texts, lengths) and
// optionally a check of its own, followed by record-level rules.
//
//   struct Canvas { int width = 1920; int height = 1080; double fps = 30; std::string aspect = "16:9"; };
//   template <> const RecordSpec<Canvas>& record_spec<Canvas>() {
//     static const auto spec = RecordSpec<Canvas>("canvas")
//         .field("width", &Canvas::width, Rule().min(16).max(7680), even)
//         .field("fps", &Canvas::fps, Rule().gt(0).max(120))
//         .field("aspect", &Canvas::aspect, Rule().one_of({"16:9", "9:16"}))
//         .rule([](Canvas& c) -> std::optional<std::string> { ... });
//     return spec;
//   }
//   Canvas c = read_record<Canvas>(json, "canvas");
//   Json j = write_record(c);
//
// Declare the specialisation next to the struct in its header
// (`template <> const RecordSpec<Canvas>& record_spec<Canvas>();`) and define it in the .cpp.
//
// Reading builds a fresh T (so absent fields keep the struct's defaults, fresh per record), reads
// every field, collects every failure with its path ("tracks.video[2].start must be at least 0"),
// then, only when every field passed, runs the record rules in order and stops at the first that
// refuses. Any failure throws one RecordError (a ValueError) listing them all; nothing is built.
//
// Member types: bool, int, std::int64_t, double, std::string, Json (any value), std::optional<X>
// (null or absent means empty), std::vector<X>, std::map<std::string, X> (written in key order),
// nested records (any other struct with a record_spec), and tagged unions: a std::variant of
// records chosen by a discriminator key, declared once with a union_spec (see UnionSpec).
//
// Type rules: a number field takes integers and floats but not true/false; a whole-number field
// takes integers and floats without a fraction; text fields take only strings; bool fields only
// true/false; null only where the member is a std::optional (or a Json the rule lets be null).
#include "base/errors.hpp"
#include "base/json_text.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kestrio::base {

// One refusal found while reading a record.
struct RecordIssue {
  std::string path;              // "tracks.video[2].start"; empty for the value read itself
  std::vector<std::string> loc;  // the same path in parts: {"tracks", "video", "2", "start"}
  std::string message;           // bare: "must be at least 0", or a record rule's own clause
  std::string code;              // missing, extra_forbidden, bool_type, int_type, int_from_float,
                                 // int_range, float_type, string_type, list_type, dict_type,
                                 // model_type, greater_than, greater_than_equal, less_than,
                                 // less_than_equal, literal_error, too_short, too_long,
                                 // string_too_short, string_too_long, union_tag_not_found,
                                 // union_tag_invalid, value_error (field checks and record rules)
  bool clause = false;           // true for a record rule's message, which is a clause of its own
};

// The one failure of reading a record: a ValueError whose sentence lists every issue, e.g.
// "tracks.video[2].start must be at least 0; canvas.width must be even." A record rule's message
// reads "path: message", or the message alone for the record at the root.
class RecordError : public ValueError {
 public:
  RecordError(std::string record, std::vector<RecordIssue> issues);
  const std::string& record() const noexcept { return record_; }  // name of the type read
  const std::vector<RecordIssue>& issues() const noexcept { return issues_; }
  const std::string& path() const noexcept { return issues_.front().path; }        // first issue
  const std::string& message() const noexcept { return issues_.front().message; }  // first issue

 private:
  std::string record_;
  std::vector<RecordIssue> issues_;
};

// What a field accepts beyond its type. Built by chaining: Rule().required().min(0).max(5).
// Bounds apply to number fields, allowed texts to text fields, lengths to text (code points),
// lists and maps; items() gives the rule for each item of a list or map. On a std::optional
// member the rule applies to the value when there is one. A rule that can't apply to the field's
// type is a programming error, thrown as std::logic_error when the field is declared.
class Rule {
 public:
  // Out of line, so that the many rules of a declaration don't each inline their members' code.
  Rule();
  Rule(const Rule&);
  Rule(Rule&&) noexcept;
  Rule& operator=(const Rule&);
  Rule& operator=(Rule&&) noexcept;
  ~Rule();

  Rule& required();     // the key must be given; otherwise the struct's default is used
  Rule& min(double v);  // at least v
  Rule& gt(double v);   // greater than v
  Rule& max(double v);  // at most v
  Rule& lt(double v);   // less than v
  Rule& one_of(std::vector<std::string> allowed);
  Rule& min_len(std::size_t n);
  Rule& max_len(std::size_t n);
  Rule& items(const Rule& each);
  Rule& object();     // Json member: the value must be a JSON object
  Rule& array();      // Json member: the value must be a JSON list
  Rule& nullable();   // Json member with object() or array(): null is accepted too
  Rule& omit_null();  // std::optional member: an empty value is left out when written, not null
  // What the field means and the value it takes when left out, as a record describes itself to
  // others (a language model's answer schema); neither changes how a value is read.
  Rule& describe(std::string text);
  Rule& schema_default(Json value);

  bool is_required() const { return required_; }
  const std::optional<double>& min_value() const { return min_; }
  const std::optional<double>& gt_value() const { return gt_; }
  const std::optional<double>& max_value() const { return max_; }
  const std::optional<double>& lt_value() const { return lt_; }
  const std::vector<std::string>& allowed() const { return allowed_; }
  const std::optional<std::size_t>& min_length() const { return min_len_; }
  const std::optional<std::size_t>& max_length() const { return max_len_; }
  const Rule& item_rule() const;  // an empty rule when none was given
  bool has_item_rule() const { return items_ != nullptr; }
  bool wants_object() const { return object_; }
  bool wants_array() const { return array_; }
  bool is_nullable() const { return nullable_; }
  bool omits_null() const { return omit_null_; }
  const std::string& description() const { return description_; }
  const std::optional<Json>& default_value() const { return default_; }

 private:
  bool required_ = false;
  std::optional<double> min_, gt_, max_, lt_;
  std::vector<std::string> allowed_;
  std::optional<std::size_t> min_len_, max_len_;
  std::shared_ptr<const Rule> items_;
  bool object_ = false;
  bool array_ = false;
  bool nullable_ = false;
  bool omit_null_ = false;
  std::string description_;
  std::optional<Json> default_;
};

// What happens to keys that are no field of the record.
enum class Unknown { refuse, ignore, keep };

template <class T>
class RecordSpec;
template <class V>
class UnionSpec;

// The declaration of record type T; specialise it once per record type.
template <class T>
const RecordSpec<T>& record_spec();
// The declaration of tagged union type V (a std::variant of records); specialise it once per union.
template <class V>
const UnionSpec<V>& union_spec();

namespace detail {

// Where a value sits, as a chain of stack frames; it is turned into text only for a refusal.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;  // a key, or at the root the caller's prefix (may be empty)
  std::size_t index = 0;
  bool is_index = false;

  Path key_child(std::string_view k) const { return Path{this, k, 0, false}; }
  Path index_child(std::size_t i) const { return Path{this, {}, i, true}; }
};

class Reader {
 public:
  void fail(const Path& at, std::string_view code, std::string message, bool clause = false);
  std::size_t count() const { return issues_.size(); }
  std::vector<RecordIssue> take() { return std::move(issues_); }
  // Forgets the refusals after the first `n` (a lenient field's, which falls back to its default).
  void forget_after(std::size_t n) { issues_.resize(n); }

 private:
  std::vector<RecordIssue> issues_;
};

struct RecordInfo;
struct UnionInfo;

// The shape of a member type, used to check at declaration that its rule fits, and to describe
// the type to others (a JSON Schema of a record for a language model).
enum class Kind { boolean, integer, number, text, json, optional, list, map, record, tagged_union };
struct Shape {
  Kind kind;
  const Shape* item = nullptr;  // the value inside an optional, list or map
  const RecordInfo& (*record)() = nullptr;  // a nested record's declaration
  const UnionInfo& (*tagged)() = nullptr;   // a tagged union's declaration
};

using RecordRule = std::function<std::optional<std::string>(void* record)>;

// How a member of one type is read, written and seen as empty. One table per member type, shared
// by every field of that type in every record, keeps the code made per field small.
struct FieldOps {
  bool (*read)(const Json& value, void* member, const Rule& rule, Reader& r, const Path& at);
  Json (*write)(const void* member, const Rule& rule);
  bool (*empty)(const void* member);  // an optional that holds nothing
  void (*copy)(void* member, const void* from);  // assigns the value of another member of the type
};

struct FieldInfo {
  std::string key;
  Rule rule;
  const Shape* shape = nullptr;
  const FieldOps* ops = nullptr;
  std::size_t offset = 0;                                               // of the member in the record
  std::function<std::optional<std::string>(const void* member)> check;  // field check, may be unset
};

struct RecordInfo {
  std::string name;
  Unknown unknown = Unknown::refuse;
  std::vector<FieldInfo> fields;
  std::optional<std::size_t> extra;  // offset of the Json member that keeps unknown keys (Unknown::keep)
  std::vector<RecordRule> rules;
  const void* defaults = nullptr;  // a default-made record whose fields a lenient read falls back to
  std::string description;  // what the record is, as it describes itself to others; may be empty
};

struct UnionInfo {
  std::string name;
  std::string key;                // the discriminator key, e.g. "type"
  std::vector<std::string> tags;  // in declaration order
  std::vector<const RecordInfo& (*)()> alternatives;  // the record of each tag, in the same order
};

template <class M>
const RecordInfo& record_info_of() {
  return record_spec<M>().info();
}
template <class V>
const UnionInfo& union_info_of() {
  return union_spec<V>().info();
}

// The non-template core, in record.cpp.
void add_field(RecordInfo& info, FieldInfo field);
// Declares a field after checking that its rule fits its type (std::logic_error otherwise).
void add_field(RecordInfo& info, std::string_view key, const Rule& rule, const Shape& shape,
               const FieldOps& ops, std::size_t offset,
               std::function<std::optional<std::string>(const void*)> check);
// Takes in the fields and rules of a base record whose subobject sits at `offset` in the record.
void add_base(RecordInfo& info, const RecordInfo& base, std::size_t offset);
bool read_record_into(const RecordInfo& info, void* record, const Json& value, Reader& r, const Path& at,
                      std::string_view skip_key = {});
void write_record_into(const RecordInfo& info, const void* record, Json& object);
void write_record_over(const RecordInfo& info, const void* record, Json& stored);
// Appends a member to an object whose keys are known to differ from `key` (skips the key lookup).
void append_member(Json& object, const std::string& key, Json value);
// Finds the tag of a union value: its index in info.tags, or nullopt after recording the refusal.
std::optional<std::size_t> read_union_tag(const UnionInfo& info, const Json& value, Reader& r,
                                          const Path& at);
[[noreturn]] void throw_record_error(const std::string& name, Reader& r);
// Refuses (std::logic_error) a tag or an alternative registered twice.
void check_new_alternative(const UnionInfo& info, const std::string& tag, bool index_taken);
[[noreturn]] void throw_unregistered(const std::string& union_name);

bool read_bool(const Json& v, bool& out, const Rule& rule, Reader& r, const Path& at);
bool read_int(const Json& v, int& out, const Rule& rule, Reader& r, const Path& at);
bool read_int64(const Json& v, std::int64_t& out, const Rule& rule, Reader& r, const Path& at);
bool read_number(const Json& v, double& out, const Rule& rule, Reader& r, const Path& at);
bool read_text(const Json& v, std::string& out, const Rule& rule, Reader& r, const Path& at);
bool read_json(const Json& v, Json& out, const Rule& rule, Reader& r, const Path& at);
// Type and length of a list or map value; false when it is not one (the items are then not read).
bool check_list(const Json& v, const Rule& rule, Reader& r, const Path& at);
bool check_map(const Json& v, const Rule& rule, Reader& r, const Path& at);

// How one member type is read and written. The primary template handles nested records.
template <class M>
struct Codec {
  static_assert(std::is_class_v<M>,
                "unsupported record member type: use bool, int, std::int64_t, double, std::string, Json, "
                "std::optional, std::vector, std::map<std::string, X>, a record or a std::variant union");
  static constexpr Kind kind = Kind::record;
  static const Shape& shape() {
    static const Shape s{kind, nullptr, &record_info_of<M>};
    return s;
  }
  static bool read(const Json& v, M& out, const Rule&, Reader& r, const Path& at) {
    return read_record_into(record_spec<M>().info(), &out, v, r, at);
  }
  static Json write(const M& v, const Rule&) {
    Json out = Json::object();
    write_record_into(record_spec<M>().info(), &v, out);
    return out;
  }
};

#define KESTRIO_RECORD_SCALAR(Type, KindName, reader)                                         \
  template <>                                                                                 \
  struct Codec<Type> {                                                                        \
    static constexpr Kind kind = Kind::KindName;                                              \
    static const Shape& shape() {                                                             \
      static const Shape s{kind};                                                             \
      return s;                                                                               \
    }                                                                                         \
    static bool read(const Json& v, Type& out, const Rule& rule, Reader& r, const Path& at) { \
      return reader(v, out, rule, r, at);                                                     \
    }                                                                                         \
    static Json write(const Type& v, const Rule&) { return Json(v); }                         \
  };
KESTRIO_RECORD_SCALAR(bool, boolean, read_bool)
KESTRIO_RECORD_SCALAR(int, integer, read_int)
KESTRIO_RECORD_SCALAR(std::int64_t, integer, read_int64)
KESTRIO_RECORD_SCALAR(double, number, read_number)
KESTRIO_RECORD_SCALAR(std::string, text, read_text)
KESTRIO_RECORD_SCALAR(Json, json, read_json)
#undef KESTRIO_RECORD_SCALAR

template <class U>
struct Codec<std::optional<U>> {
  static constexpr Kind kind = Kind::optional;
  static const Shape& shape() {
    static const Shape s{kind, &Codec<U>::shape()};
    return s;
  }
  static bool read(const Json& v, std::optional<U>& out, const Rule& rule, Reader& r, const Path& at) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    U value{};
    if (!Codec<U>::read(v, value, rule, r, at)) return false;
    out = std::move(value);
    return true;
  }
  static Json write(const std::optional<U>& v, const Rule& rule) {
    return v ? Codec<U>::write(*v, rule) : Json(nullptr);
  }
};

template <class U>
struct Codec<std::vector<U>> {
  static constexpr Kind kind = Kind::list;
  static const Shape& shape() {
    static const Shape s{kind, &Codec<U>::shape()};
    return s;
  }
  static bool read(const Json& v, std::vector<U>& out, const Rule& rule, Reader& r, const Path& at) {
    const std::size_t before = r.count();
    if (!check_list(v, rule, r, at)) return false;
    const Rule& each = rule.item_rule();
    std::vector<U> items;
    items.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      U item{};
      Codec<U>::read(v[i], item, each, r, at.index_child(i));
      items.push_back(std::move(item));
    }
    if (r.count() != before) return false;
    out = std::move(items);
    return true;
  }
  static Json write(const std::vector<U>& v, const Rule& rule) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(Codec<U>::write(item, rule.item_rule()));
    return out;
  }
};

template <class U>
struct Codec<std::map<std::string, U>> {
  static constexpr Kind kind = Kind::map;
  static const Shape& shape() {
    static const Shape s{kind, &Codec<U>::shape()};
    return s;
  }
  static bool read(const Json& v, std::map<std::string, U>& out, const Rule& rule, Reader& r,
                   const Path& at) {
    const std::size_t before = r.count();
    if (!check_map(v, rule, r, at)) return false;
    const Rule& each = rule.item_rule();
    std::map<std::string, U> entries;
    for (const auto& [key, value] : v.items()) {
      U item{};
      Codec<U>::read(value, item, each, r, at.key_child(key));
      entries.insert_or_assign(key, std::move(item));
    }
    if (r.count() != before) return false;
    out = std::move(entries);
    return true;
  }
  static Json write(const std::map<std::string, U>& v, const Rule& rule) {
    Json out = Json::object();
    for (const auto& [key, item] : v) append_member(out, key, Codec<U>::write(item, rule.item_rule()));
    return out;
  }
};

template <class... A>
struct Codec<std::variant<A...>> {
  using V = std::variant<A...>;
  static constexpr Kind kind = Kind::tagged_union;
  static const Shape& shape() {
    static const Shape s{kind, nullptr, nullptr, &union_info_of<V>};
    return s;
  }
  static bool read(const Json& v, V& out, const Rule&, Reader& r, const Path& at) {
    return union_spec<V>().read(v, out, r, at);
  }
  static Json write(const V& v, const Rule&) { return union_spec<V>().write(v); }
};

template <class M>
struct Ops {
  static bool read(const Json& v, void* m, const Rule& rule, Reader& r, const Path& at) {
    return Codec<M>::read(v, *static_cast<M*>(m), rule, r, at);
  }
  static Json write(const void* m, const Rule& rule) {
    return Codec<M>::write(*static_cast<const M*>(m), rule);
  }
  static bool empty(const void* m) {
    if constexpr (Codec<M>::kind == Kind::optional) {
      return !static_cast<const M*>(m)->has_value();
    } else {
      return false;
    }
  }
  static void copy(void* m, const void* from) { *static_cast<M*>(m) = *static_cast<const M*>(from); }
  static constexpr FieldOps table{&read, &write, &empty, &copy};
};

// How far `part`, a member or base subobject of `probe`, sits from the start of `probe`. Records
// are plain structs without virtual bases, so the distance is the same in every record of a type.
template <class T, class P>
std::size_t offset_in(const T& probe, const P& part) {
  return static_cast<std::size_t>(reinterpret_cast<const char*>(std::addressof(part)) -
                                  reinterpret_cast<const char*>(std::addressof(probe)));
}

}  // namespace detail

// The declaration of record type T: its fields in stored order and its rules.
template <class T>
class RecordSpec {
  static_assert(std::is_default_constructible_v<T>, "a record type must be default-constructible");

 public:
  explicit RecordSpec(std::string name) { info_.name = std::move(name); }

  // A field stored under `key` in member `member` (a member of T or of a base of T).
  template <class M, class C>
  RecordSpec& field(std::string_view key, M C::*member, const Rule& rule = Rule()) {
    return add<M, C>(key, member, rule, {});
  }

  // The same, with a check of its own on the value, run after the type and the rule passed. It
  // returns the refusal as a predicate on the field ("must be even"), or nothing.
  template <class M, class C, class Check>
  RecordSpec& field(std::string_view key, M C::*member, const Rule& rule, Check check) {
    static_assert(std::is_same_v<std::invoke_result_t<Check, const M&>, std::optional<std::string>>,
                  "a field check takes the member's value and returns std::optional<std::string>");
    std::function<std::optional<std::string>(const void*)> wrapped = [check](const void* m) {
      return check(*static_cast<const M*>(m));
    };
    return add<M, C>(key, member, rule, std::move(wrapped));
  }

  // A record rule: runs on the whole record after every field passed, in declaration order; the
  // first that returns a message refuses the record. It may change the record (normalise a value).
  RecordSpec& rule(std::function<std::optional<std::string>(T&)> check) {
    info_.rules.push_back([check = std::move(check)](void* rec) { return check(*static_cast<T*>(rec)); });
    return *this;
  }

  // Takes in the fields and rules of base record B (a base class of T), in their place: call it
  // before T's own fields to store B's fields first. B's rules run before T's own.
  template <class B>
  RecordSpec& base() {
    static_assert(std::is_base_of_v<B, T>, "base<B>() needs B to be a base class of the record");
    detail::add_base(info_, record_spec<B>().info(),
                     detail::offset_in(*probe_, static_cast<const B&>(*probe_)));
    return *this;
  }

  // A field whose value doesn't fit (wrong type, out of bounds, refused by its check) keeps the
  // struct's default instead of refusing the record, for stored files written by hand or by an
  // older release, where one bad setting must not cost the others. Record rules still refuse.
  RecordSpec& lenient() {
    info_.defaults = probe_.get();
    return *this;
  }

  // What the record is, as it describes itself to others (a language model's answer schema).
  // A record that takes in a base does not take in the base's description.
  RecordSpec& describe(std::string text) {
    info_.description = std::move(text);
    return *this;
  }

  // Keys that are no field are dropped without a word (the default refuses them).
  RecordSpec& ignore_unknown() {
    info_.unknown = Unknown::ignore;
    return *this;
  }

  // Keys that are no field are kept, in their order, in the Json member `extra` (an object) and
  // written back after the fields.
  template <class C>
  RecordSpec& keep_unknown(Json C::*extra) {
    static_assert(std::is_base_of_v<C, T> || std::is_same_v<C, T>);
    info_.unknown = Unknown::keep;
    info_.extra = detail::offset_in(*probe_, (*probe_).*extra);
    return *this;
  }

  const std::string& name() const { return info_.name; }
  const detail::RecordInfo& info() const { return info_; }

 private:
  template <class M, class C>
  RecordSpec& add(std::string_view key, M C::*member, const Rule& rule,
                  std::function<std::optional<std::string>(const void*)> check) {
    static_assert(std::is_base_of_v<C, T> || std::is_same_v<C, T>, "the member must belong to the record");
    detail::add_field(info_, key, rule, detail::Codec<M>::shape(), detail::Ops<M>::table,
                      detail::offset_in(*probe_, (*probe_).*member), std::move(check));
    return *this;
  }

  // A default-made record, to measure where members sit.
  std::shared_ptr<const T> probe_ = std::make_shared<const T>();
  detail::RecordInfo info_;
};

// The declaration of a tagged union: a std::variant of record types, each stored as an object
// whose discriminator key (`key`, e.g. "type") names the alternative. The discriminator is the
// union's: reading consumes it before the alternative's fields are read, and writing puts it first,
// so an alternative record does not declare that key itself.
//
//   using Layer = std::variant<TextLayer, BoxLayer>;
//   template <> const UnionSpec<Layer>& union_spec<Layer>() {
//     static const auto spec = UnionSpec<Layer>("layer", "type").alt<TextLayer>("text").alt<BoxLayer>("box");
//     return spec;
//   }
template <class... A>
class UnionSpec<std::variant<A...>> {
 public:
  using Value = std::variant<A...>;

  UnionSpec(std::string name, std::string key) {
    info_.name = std::move(name);
    info_.key = std::move(key);
    by_index_.resize(sizeof...(A));
  }

  // Registers alternative Alt (one of A...) under discriminator value `tag`.
  template <class Alt>
  UnionSpec& alt(std::string tag) {
    constexpr std::size_t index = index_of<Alt>();
    static_assert(index < sizeof...(A), "alt<Alt>() needs Alt to be one of the variant's types");
    Alternative a;
    a.tag = info_.tags.size();
    a.read = [](const Json& v, Value& out, detail::Reader& r, const detail::Path& at, std::string_view key) {
      Alt value{};
      if (!detail::read_record_into(record_spec<Alt>().info(), &value, v, r, at, key)) return false;
      out = std::move(value);
      return true;
    };
    a.write = [](const Value& v, Json& out) {
      detail::write_record_into(record_spec<Alt>().info(), &std::get<Alt>(v), out);
    };
    detail::check_new_alternative(info_, tag, by_index_[index].has_value());
    info_.tags.push_back(std::move(tag));
    info_.alternatives.push_back(&detail::record_info_of<Alt>);
    by_tag_.push_back(index);
    by_index_[index] = std::move(a);
    return *this;
  }

  const std::string& name() const { return info_.name; }
  const std::string& key() const { return info_.key; }
  const detail::UnionInfo& info() const { return info_; }
  // The discriminator value of the alternative `v` holds.
  const std::string& tag_of(const Value& v) const { return info_.tags[alternative(v).tag]; }

  bool read(const Json& v, Value& out, detail::Reader& r, const detail::Path& at) const {
    const auto which = detail::read_union_tag(info_, v, r, at);
    if (!which) return false;
    return by_index_[by_tag_[*which]]->read(v, out, r, at, info_.key);
  }

  Json write(const Value& v) const {
    const Alternative& a = alternative(v);
    Json out = Json::object();
    out[info_.key] = info_.tags[a.tag];
    a.write(v, out);
    return out;
  }

 private:
  struct Alternative {
    std::size_t tag = 0;  // index into info_.tags
    std::function<bool(const Json&, Value&, detail::Reader&, const detail::Path&, std::string_view)> read;
    std::function<void(const Value&, Json&)> write;
  };

  template <class Alt>
  static constexpr std::size_t index_of() {
    constexpr bool matches[] = {std::is_same_v<Alt, A>...};
    for (std::size_t i = 0; i < sizeof...(A); ++i) {
      if (matches[i]) return i;
    }
    return sizeof...(A);
  }

  const Alternative& alternative(const Value& v) const {
    const auto& a = by_index_[v.index()];
    if (!a) detail::throw_unregistered(info_.name);
    return *a;
  }

  detail::UnionInfo info_;
  std::vector<std::size_t> by_tag_;                   // tag index -> variant index
  std::vector<std::optional<Alternative>> by_index_;  // variant index -> alternative
};

namespace detail {
template <class T>
std::string_view root_name() {
  if constexpr (Codec<T>::kind == Kind::tagged_union) {
    return union_spec<T>().name();
  } else {
    return record_spec<T>().name();
  }
}
}  // namespace detail

// Reads `value` as record T declared by `spec`. `path` names where the value sits, for the
// messages ("tracks.video[2]"); empty for a value read on its own. Throws RecordError.
template <class T>
T read_record(const RecordSpec<T>& spec, const Json& value, std::string_view path = {}) {
  detail::Reader r;
  T out{};
  const detail::Path root{nullptr, path};
  if (!detail::read_record_into(spec.info(), &out, value, r, root))
    detail::throw_record_error(spec.name(), r);
  return out;
}

// Reads `value` as record type T, or as tagged union T (a std::variant with a union_spec).
template <class T>
T read_record(const Json& value, std::string_view path = {}) {
  static_assert(
      detail::Codec<T>::kind == detail::Kind::record || detail::Codec<T>::kind == detail::Kind::tagged_union,
      "read_record reads records and tagged unions");
  detail::Reader r;
  T out{};
  const detail::Path root{nullptr, path};
  if (!detail::Codec<T>::read(value, out, Rule(), r, root))
    detail::throw_record_error(std::string(detail::root_name<T>()), r);
  return out;
}

// Writes record `record` as a JSON object: every field in declared order (defaults included; an
// empty optional as null, or left out where its rule says omit_null), then kept unknown keys.
template <class T>
Json write_record(const RecordSpec<T>& spec, const T& record) {
  Json out = Json::object();
  detail::write_record_into(spec.info(), &record, out);
  return out;
}

// Writes a record, or a tagged union value with its discriminator first.
template <class T>
Json write_record(const T& record) {
  return detail::Codec<T>::write(record, Rule());
}

// Writes `record` over `stored`, an object read from a file that keeps its members' places: each
// member the record writes replaces the stored one where it stands, or follows the others in
// declared order; a declared member the record leaves out (an empty optional with omit_null) is
// removed; keys that are no field stay as they are. Anything but an object is replaced whole.
template <class T>
void write_record_over(const RecordSpec<T>& spec, const T& record, Json& stored) {
  detail::write_record_over(spec.info(), &record, stored);
}

}  // namespace kestrio::base
