// Strict JSON reading for records, and the writing helpers every module uses.
//
// Reading produces the client's fixed error texts for records:
//   missing field `name`
//   duplicate field `name`
//   unknown field `x`, expected one of `a`, `b`, `c`      (two names: "expected `a` or `b`")
//   unknown variant `foo`, expected one of `a`, `b`, `c`  (same naming rules)
//   invalid type: string "abc", expected u8
//   invalid type: integer `5`, expected a boolean
//   invalid type: floating point `1.5`, expected u64
//   invalid type: null, expected path string
//   invalid type: sequence, expected a string   /  invalid type: map, expected ...
//   invalid value: integer `300`, expected u8
//   invalid length 3, expected struct VoiceMacro with 5 elements
// and, when the value was read from JSON text (`Document`, `read_text`), " at line L column C"
// is appended at the place where that reader stops (byte columns, 1-based lines):
//   - wrong type / range of a scalar, unknown variant: the last character of the value;
//   - wrong type of an array or object: the character before its opening bracket;
//   - missing field, and a too-short positional array: the closing bracket;
//   - duplicate or unknown field: the closing quote of the key;
//   - a too-long positional array: "trailing characters" at the first surplus element.
// A value that did not come from text (a merged patch, a command argument) gives the same
// texts without location (a too-long array then gives "invalid length N, expected fewer
// elements in array").
//
// A string, key or variant that a text repeats is cut to its first 64 bytes (at a code point
// boundary) followed by "…": the value comes from outside and may be megabytes long.
//
// Errors are plain `std::string`s that already carry their location, so a `from_json` just
// propagates them: the innermost error wins, as with the strict reader.
//
// Typical record reader:
//
//   std::expected<WorkerResp, std::string> WorkerResp::from_json(json::ValueRef v) {
//     auto obj = json::ObjectReader::open(v, "struct WorkerResp");
//     if (!obj) return std::unexpected(obj.error());
//     WorkerResp r;
//     KV_TRY(r.ok, obj->required<bool>("ok"));   // or spell out the if(!x) return ... dance
//     ...
//   }
//
// Types `read<T>` knows: bool, std::string, std::filesystem::path ("path string"), the fixed
// integers (u8..u64, i8..i64, named as such), float ("f32"), double ("f64"), Json (anything),
// std::optional<T> (null reads as nullopt), std::vector<T> ("a sequence"),
// std::map<std::string, T> ("a map"), and any T that provides either a static member
// `static std::expected<T, std::string> T::from_json(json::ValueRef)` or a free function
// `std::expected<T, std::string> from_json(json::ValueRef, json::Tag<T>)` found by ADL.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestovane_base::json {

using Json = nlohmann::ordered_json;

// Propagate an error out of a function returning std::expected<_, std::string>:
//   KV_TRY(out.name, obj->required<std::string>("name"));
#define KV_TRY(lhs, expr)                                       \
  do {                                                          \
    auto kv_try_result_ = (expr);                               \
    if (!kv_try_result_) return std::unexpected(std::move(kv_try_result_).error()); \
    lhs = std::move(*kv_try_result_);                           \
  } while (0)
// Same for expected<void, std::string>.
#define KV_TRY_VOID(expr)                                       \
  do {                                                          \
    auto kv_try_result_ = (expr);                               \
    if (!kv_try_result_) return std::unexpected(std::move(kv_try_result_).error()); \
  } while (0)

// ---------------------------------------------------------------------------------------------
// Parsing

// 1-based line; column as the strict reader counts it (bytes since the line start).
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

namespace detail {
struct PositionTable;  // where each value of a parsed text lies
}

// Arrays and objects nested deeper than this are refused by every reader here, so that code
// walking a parsed value may recurse.
inline constexpr std::size_t max_nesting_depth = 512;

class ValueRef;

// Parsed JSON text that remembers where each value was, so that record readers can add
// " at line L column C". Cheap to move; ValueRefs into it stay valid while it lives (even
// after a move of the Document).
class Document {
 public:
  // Strict parse: any key given twice in one object fails with
  // "duplicate field `k` at line L column C" (closing quote of the second key); syntax errors
  // read like the strict reader's ("expected value at line 1 column 1",
  // "EOF while parsing an object at line 3 column 1", "trailing characters at line 1 column 4",
  // "key must be a string ...", "expected `:` ...", "expected `,` or `}` ...", "trailing comma ...").
  // Only white space may surround the value: a NUL byte and what follows it are "trailing
  // characters", a leading byte-order mark is "expected value at line 1 column 1". Arrays and
  // objects nested deeper than `max_nesting_depth` fail with "recursion limit exceeded" at
  // the first bracket too many. Time and memory grow linearly with the text.
  static std::expected<Document, std::string> parse(std::string_view text);

  const Json& root() const;
  ValueRef ref() const;  // root with positions
  // Where the value ends / begins (value must belong to this document).
  std::optional<Position> end_of(const Json& value) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// parse_strict: Document::parse without keeping positions.
std::expected<Json, std::string> parse_strict(std::string_view text);

// Lenient parse (no duplicate check, last value wins); errors as parse_strict. For replies of
// foreign services whose records allow anything.
std::expected<Json, std::string> parse(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Value views and error texts

// A JSON value together with (optionally) where it was in its text. Implicitly made from a
// Json (no positions). Does not own; the Json (or Document) must outlive it.
class ValueRef {
 public:
  ValueRef(const Json& value) : value_(&value) {}  // NOLINT(google-explicit-constructor)
  ValueRef(const Json& value, const detail::PositionTable* positions)
      : value_(&value), positions_(positions) {}

  const Json& json() const { return *value_; }
  const Json* operator->() const { return value_; }
  const Json& operator*() const { return *value_; }
  bool from_text() const { return positions_ != nullptr; }
  const detail::PositionTable* positions() const { return positions_; }
  // The same value without positions (errors then carry no location).
  ValueRef unpositioned() const { return ValueRef(*value_); }

  // A child of this object / array with the same position table.
  ValueRef child(const Json& element) const { return ValueRef(element, positions_); }

  // "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null",
  // "sequence", "map" — the strict reader's naming of what it found.
  std::string unexpected() const;

  // "invalid type: <unexpected()>, expected <expected>" + location.
  std::string invalid_type(std::string_view expected) const;
  // "invalid value: <unexpected()>, expected <expected>" + location (end of the value).
  std::string invalid_value(std::string_view expected) const;
  // `message` + " at line L column C" at the value's end (last character of a scalar, closing
  // bracket of an array/object); `message` unchanged when not from text. Use it for errors a
  // record reader raises after looking at the whole value.
  std::string at_end(std::string message) const;
  // `message` + location just before the value starts (as for a wrong-typed array/object).
  std::string before_start(std::string message) const;
  // Location text " at line L column C" for the value's end, or "" when not from text.
  std::string location_suffix() const;

  // Position of the value's end / of the closing quote of `key` in this object.
  std::optional<Position> end_position() const;
  std::optional<Position> key_end_position(std::string_view key) const;

 private:
  const Json* value_;
  const detail::PositionTable* positions_ = nullptr;
};

// "`a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
std::string one_of(std::initializer_list<std::string_view> names);

// "missing field `name`" (no location).
std::string missing_field_text(std::string_view field);
// "duplicate field `name`".
std::string duplicate_field_text(std::string_view field);
// "unknown field `x`, expected one of ..." ("unknown field `x`, there are no fields" if none).
std::string unknown_field_text(std::string_view field, std::span<const std::string_view> expected);
// "unknown variant `x`, expected one of ..." ("..., there are no variants" if none).
std::string unknown_variant_text(std::string_view variant,
                                 std::span<const std::string_view> expected);
// "invalid length N, expected <expected>".
std::string invalid_length_text(std::size_t length, std::string_view expected);

// Debug-style quoting used for strings in error texts: "a\"b\n" etc.
std::string debug_quote(std::string_view text);
// The strict reader's float rendering (shortest round-trip, ".0" on whole numbers,
// exponents as "1e20" / "1.5e-7"): used in "floating point `1.5`".
std::string format_float_like_reader(double value);

// ---------------------------------------------------------------------------------------------
// Typed reading

template <typename T>
struct Tag {};

template <typename E>
struct EnumEntry {
  std::string_view name;
  E value;
};

template <typename T>
std::expected<T, std::string> read(ValueRef v);
template <typename E>
std::expected<E, std::string> read_enum(ValueRef v, std::span<const EnumEntry<E>> table);

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct is_string_map : std::false_type {};
template <typename T, typename C, typename A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <typename T>
concept HasMemberFromJson = requires(ValueRef v) {
  { T::from_json(v) } -> std::same_as<std::expected<T, std::string>>;
};
template <typename T>
concept HasAdlFromJson = requires(ValueRef v) {
  { from_json(v, Tag<T>{}) } -> std::same_as<std::expected<T, std::string>>;
};
// An enumeration whose namespace declares `enum_table(json::Tag<E>)` returning a
// (reference to a) C array or std::array of EnumEntry<E>.
template <typename T>
concept HasEnumTable = std::is_enum_v<T> && requires {
  std::span<const EnumEntry<T>>(enum_table(Tag<T>{}));
};

std::expected<bool, std::string> read_bool(ValueRef v);
std::expected<std::string, std::string> read_string(ValueRef v, std::string_view expected);
// A path string; one holding a NUL is an invalid value, as the file system would see only
// the text before it.
std::expected<std::filesystem::path, std::string> read_path(ValueRef v);
// Integer in [min, max]; `name` is "u8", "i32", ... Unsigned and signed paths both via int128
// bounds so u64 and i64 extremes work.
std::expected<std::uint64_t, std::string> read_unsigned(ValueRef v, std::uint64_t max,
                                                        std::string_view name);
std::expected<std::int64_t, std::string> read_signed(ValueRef v, std::int64_t min,
                                                     std::int64_t max, std::string_view name);
std::expected<double, std::string> read_double(ValueRef v, std::string_view name);
std::string sequence_error(ValueRef v);  // wrong type for a sequence
std::string map_error(ValueRef v);       // wrong type for a map
}  // namespace detail

template <typename T>
std::expected<T, std::string> read(ValueRef v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v.json();
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::read_bool(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::read_string(v, "a string");
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return detail::read_path(v);
  } else if constexpr (std::is_same_v<T, float>) {
    auto d = detail::read_double(v, "f32");
    if (!d) return std::unexpected(std::move(d).error());
    return static_cast<float>(*d);
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::read_double(v, "f64");
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    constexpr std::string_view name = sizeof(T) == 1   ? "u8"
                                      : sizeof(T) == 2 ? "u16"
                                      : sizeof(T) == 4 ? "u32"
                                                       : "u64";
    auto u = detail::read_unsigned(v, static_cast<std::uint64_t>(std::numeric_limits<T>::max()),
                                   name);
    if (!u) return std::unexpected(std::move(u).error());
    return static_cast<T>(*u);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    constexpr std::string_view name = sizeof(T) == 1   ? "i8"
                                      : sizeof(T) == 2 ? "i16"
                                      : sizeof(T) == 4 ? "i32"
                                                       : "i64";
    auto s = detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 name);
    if (!s) return std::unexpected(std::move(s).error());
    return static_cast<T>(*s);
  } else if constexpr (detail::is_optional<T>::value) {
    if (v->is_null()) return T{};
    auto inner = read<typename T::value_type>(v);
    if (!inner) return std::unexpected(std::move(inner).error());
    return T{std::move(*inner)};
  } else if constexpr (detail::is_vector<T>::value) {
    if (!v->is_array()) return std::unexpected(detail::sequence_error(v));
    T out;
    out.reserve(v->size());
    for (const auto& element : *v) {
      auto item = read<typename T::value_type>(v.child(element));
      if (!item) return std::unexpected(std::move(item).error());
      out.push_back(std::move(*item));
    }
    return out;
  } else if constexpr (detail::is_string_map<T>::value) {
    if (!v->is_object()) return std::unexpected(detail::map_error(v));
    T out;
    for (auto it = v->begin(); it != v->end(); ++it) {
      auto item = read<typename T::mapped_type>(v.child(it.value()));
      if (!item) return std::unexpected(std::move(item).error());
      out.emplace(it.key(), std::move(*item));
    }
    return out;
  } else if constexpr (detail::HasMemberFromJson<T>) {
    return T::from_json(v);
  } else if constexpr (detail::HasAdlFromJson<T>) {
    return from_json(v, Tag<T>{});
  } else if constexpr (detail::HasEnumTable<T>) {
    const auto& table = enum_table(Tag<T>{});
    return read_enum<T>(v, std::span<const EnumEntry<T>>(table));
  } else {
    static_assert(sizeof(T) == 0, "kestovane_base::json::read: no reader for this type");
  }
}

// Parse text strictly and read a T from it; errors carry " at line L column C".
template <typename T>
std::expected<T, std::string> read_text(std::string_view text) {
  auto doc = Document::parse(text);
  if (!doc) return std::unexpected(std::move(doc).error());
  return read<T>(doc->ref());
}

// ---------------------------------------------------------------------------------------------
// Enumerations as snake_case strings
//
// Either pass the table to read_enum / ObjectReader::required_enum, or declare next to the
// enumeration
//   constexpr std::array<json::EnumEntry<ThemeMode>, 3> enum_table(json::Tag<ThemeMode>) {...}
// (or returning a reference to a static array) so that read<ThemeMode>, vectors of it etc.
// work, and enum_to_string(value) gives its name.

// Reads a unit-variant enumeration from its string. A string outside the table fails with
// "unknown variant `x`, expected one of ..." (location: end of the string); any other JSON type
// with "invalid type: ..., expected variant identifier". Matching is exact (case matters).
template <typename E>
std::expected<E, std::string> read_enum(ValueRef v, std::span<const EnumEntry<E>> table) {
  if (!v->is_string()) return std::unexpected(v.invalid_type("variant identifier"));
  const auto& s = v->template get_ref<const std::string&>();
  for (const auto& entry : table)
    if (entry.name == s) return entry.value;
  std::vector<std::string_view> names;
  names.reserve(table.size());
  for (const auto& entry : table) names.push_back(entry.name);
  return std::unexpected(v.at_end(unknown_variant_text(s, names)));
}
template <typename E, std::size_t N>
std::expected<E, std::string> read_enum(ValueRef v, const EnumEntry<E> (&table)[N]) {
  return read_enum<E>(v, std::span<const EnumEntry<E>>(table, N));
}
template <typename E, std::size_t N>
std::expected<E, std::string> read_enum(ValueRef v, const std::array<EnumEntry<E>, N>& table) {
  return read_enum<E>(v, std::span<const EnumEntry<E>>(table.data(), N));
}

// The name of `value` in `table` (empty when absent, which is a programming error).
template <typename E>
std::string_view enum_name(std::span<const EnumEntry<E>> table, E value) {
  for (const auto& entry : table)
    if (entry.value == value) return entry.name;
  return {};
}
template <typename E, std::size_t N>
std::string_view enum_name(const EnumEntry<E> (&table)[N], E value) {
  return enum_name<E>(std::span<const EnumEntry<E>>(table, N), value);
}
template <typename E, std::size_t N>
std::string_view enum_name(const std::array<EnumEntry<E>, N>& table, E value) {
  return enum_name<E>(std::span<const EnumEntry<E>>(table.data(), N), value);
}

// Name of an enumeration value through its ADL enum_table.
template <typename E>
  requires detail::HasEnumTable<E>
std::string_view enum_to_string(E value) {
  const auto& table = enum_table(Tag<E>{});
  return enum_name<E>(std::span<const EnumEntry<E>>(table), value);
}

// ---------------------------------------------------------------------------------------------
// Records in object form

class ObjectReader {
 public:
  // Precondition: v is an object. Prefer `open`.
  explicit ObjectReader(ValueRef v) : v_(v) {}
  // Fails with "invalid type: X, expected <expecting>" (e.g. "struct AppConfig") when v is not
  // an object.
  static std::expected<ObjectReader, std::string> open(ValueRef v, std::string_view expecting);

  ValueRef value() const { return v_; }
  bool has(std::string_view key) const;
  // The member, when present.
  std::optional<ValueRef> get(std::string_view key) const;

  // A required key. Absent: "missing field `key`" (location: closing brace). Exception, as with
  // the strict reader: for T = std::optional<U> an absent key reads as nullopt.
  template <typename T>
  std::expected<T, std::string> required(std::string_view key) const {
    auto member = get(key);
    if (!member) {
      if constexpr (detail::is_optional<T>::value) {
        return T{};
      } else {
        return std::unexpected(missing_field(key));
      }
    }
    return read<T>(*member);
  }

  // An optional value: absent or null → nullopt.
  template <typename T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    auto member = get(key);
    if (!member || (*member)->is_null()) return std::optional<T>{};
    auto value = read<T>(*member);
    if (!value) return std::unexpected(std::move(value).error());
    return std::optional<T>{std::move(*value)};
  }

  // A key with a default: absent → `fallback`; present → read as T, so a
  // null fails unless T is an optional ("invalid type: null, expected a string").
  template <typename T>
  std::expected<T, std::string> optional_or(std::string_view key, T fallback) const {
    auto member = get(key);
    if (!member) return fallback;
    return read<T>(*member);
  }

  // A required / defaulted member read by a function of the caller's (a lambda taking a
  // ValueRef and returning std::expected<T, std::string>), for members whose reading depends
  // on context.
  template <typename F>
  std::invoke_result_t<F&, ValueRef> required_with(std::string_view key, F&& reader) const {
    auto member = get(key);
    if (!member) return std::unexpected(missing_field(key));
    return reader(*member);
  }
  template <typename T, typename F>
  std::expected<T, std::string> optional_with_or(std::string_view key, F&& reader,
                                                 T fallback) const {
    auto member = get(key);
    if (!member) return fallback;
    return reader(*member);
  }

  // Enumeration member (see read_enum).
  template <typename E, typename Table>
  std::expected<E, std::string> required_enum(std::string_view key, const Table& table) const {
    auto member = get(key);
    if (!member) return std::unexpected(missing_field(key));
    return read_enum(*member, table);
  }
  template <typename E, typename Table>
  std::expected<E, std::string> optional_enum_or(std::string_view key, const Table& table,
                                                 E fallback) const {
    auto member = get(key);
    if (!member) return fallback;
    return read_enum(*member, table);
  }

  // For records that refuse unknown keys: the first key (in document order) not in `known`
  // fails with "unknown field `x`, expected one of `a`, `b`" (location: closing quote of the
  // key). Call it before reading the members, as the strict reader meets keys in order.
  std::expected<void, std::string> deny_unknown(std::span<const std::string_view> known) const;
  std::expected<void, std::string> deny_unknown(std::initializer_list<std::string_view> known) const;

  // "missing field `key`" with the object's location (closing brace).
  std::string missing_field(std::string_view key) const;
  // "duplicate field `key`" at the key (for records assembled by hand).
  std::string duplicate_field(std::string_view key) const;
  // Any message at the closing brace.
  std::string error_at_end(std::string message) const { return v_.at_end(std::move(message)); }

 private:
  ValueRef v_;
};

// ---------------------------------------------------------------------------------------------
// Records in positional (array) form

// Reads a record given as an array of its values in declaration order.
//   auto seq = json::SeqReader::open(v, "struct VoiceMacro");   // non-array: invalid type
//   KV_TRY(m.id, seq->next<std::string>("struct VoiceMacro with 5 elements"));
//   ...
//   KV_TRY_VOID(seq->finish());
class SeqReader {
 public:
  // Precondition: v is an array.
  explicit SeqReader(ValueRef v) : v_(v) {}
  static std::expected<SeqReader, std::string> open(ValueRef v, std::string_view expecting);

  ValueRef value() const { return v_; }
  std::size_t size() const { return v_->size(); }
  std::size_t index() const { return index_; }
  bool at_end() const { return index_ >= v_->size(); }

  // The next element read as T; when none is left: "invalid length <index>, expected
  // <length_expectation>" (e.g. "struct AppConfig with 16 elements"), located at the
  // closing bracket.
  template <typename T>
  std::expected<T, std::string> next(std::string_view length_expectation) {
    if (at_end()) return std::unexpected(invalid_length(length_expectation));
    return read<T>(v_.child((*v_)[index_++]));
  }
  // The next element, or `fallback` when none is left (a field with a default).
  template <typename T>
  std::expected<T, std::string> next_or(T fallback) {
    if (at_end()) return fallback;
    return read<T>(v_.child((*v_)[index_++]));
  }
  // The next element as a raw view, nullopt when none is left.
  std::optional<ValueRef> next_value();

  // "invalid length <index>, expected <expectation>" at the closing bracket.
  std::string invalid_length(std::string_view expectation) const;

  // Every element must have been taken. Surplus from text: "trailing characters at line L
  // column C" (first surplus element); from a value: "invalid length <size>, expected fewer
  // elements in array".
  std::expected<void, std::string> finish() const;

 private:
  ValueRef v_;
  std::size_t index_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Writing

// Pretty form: two spaces per level, keys in insertion order, no final newline. Strings that
// are not valid UTF-8 have the bad bytes replaced by U+FFFD.
std::string dump_pretty(const Json& value);
// Compact form: no spaces, no line breaks.
std::string dump_compact(const Json& value);
// Strict variants: invalid UTF-8 in a string fails with the writer's message.
std::expected<std::string, std::string> try_dump_pretty(const Json& value);
std::expected<std::string, std::string> try_dump_compact(const Json& value);

// A JSON number that is written as the float's shortest form: f32(0.1235f) dumps as "0.1235"
// (not 0.12349999696016312); whole values dump as "1.0".
Json f32(float value);

// The Json of a path, or the writer's error "path contains invalid UTF-8 characters".
std::expected<Json, std::string> path_to_json(const std::filesystem::path& path);

// A record's object, its members added in order, each key once (not checked). The members are
// reserved up front: `out["key"] = v` searches the keys and regrows the members at each key,
// which is most of what a snapshot of the settings costs.
//
//   return json::ObjectBuilder(2).add("id", id).add("enabled", enabled).take();
class ObjectBuilder {
 public:
  explicit ObjectBuilder(std::size_t members) : value_(Json::object()) {
    value_.get_ref<Json::object_t&>().reserve(members);
  }
  ObjectBuilder& add(std::string_view key, Json value) {
    value_.get_ref<Json::object_t&>().emplace_back(std::string(key), std::move(value));
    return *this;
  }
  Json take() { return std::move(value_); }

 private:
  Json value_;
};

}  // namespace kestovane_base::json
