/*
 * Pins the behaviour of a JSON reading and writing layer, down to the wording and position of its
 * errors. Text goes through read_text or Document::parse, then as a ValueRef into an ObjectReader,
 * a SeqReader or a from_json function, and the first failure travels back as a string inside
 * std::expected. Rec, Inner and the two enums are sample types that show different ways to hook a
 * type into that path. Positions come from the parsed text, so values built in code give messages
 * without them. Later tests cover output formats and very deep, large or malformed text.
 */
#include "kestovane_base/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace json = kestovane_base::json;
using json::Json;

namespace {

enum class Provider { disabled, local_sense_voice, open_ai_compatible };
// This table is passed by hand to optional_enum_or and enum_name, unlike the Modifier one, which
// is looked up by type. Its order is also the order in which an unknown variant error lists the
// names.
constexpr json::EnumEntry<Provider> kProviders[] = {
    {"disabled", Provider::disabled},
    {"local_sense_voice", Provider::local_sense_voice},
    {"open_ai_compatible", Provider::open_ai_compatible},
};

enum class Modifier { cmd, ctrl, alt, shift };
// Found by argument-dependent lookup: Tag<Modifier> brings in the namespace of Modifier, so
// read_text<std::vector<Modifier>> and enum_to_string work without being handed a table. The
// function must stay in that namespace.
constexpr std::array<json::EnumEntry<Modifier>, 4> enum_table(json::Tag<Modifier>) {
  return {{{"cmd", Modifier::cmd}, {"ctrl", Modifier::ctrl}, {"alt", Modifier::alt},
           {"shift", Modifier::shift}}};
}

struct Inner {
  std::uint16_t level = 0;
  // Member form of the reader hook, where Rec uses a free function. open checks for an object
  // first and puts the given name into the error, so the number 7 gives "expected struct Inner".
  static std::expected<Inner, std::string> from_json(json::ValueRef v) {
    auto obj = json::ObjectReader::open(v, "struct Inner");
    if (!obj) return std::unexpected(obj.error());
    Inner in;
    // 70000 fails here, since std::uint16_t ends at 65535, and the error returns at once.
    KV_TRY(in.level, obj->required<std::uint16_t>("level"));
    return in;
  }
};

struct Rec {
  std::string name;
  bool enabled = false;
  std::uint8_t small = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  Provider provider = Provider::disabled;
  Inner inner;
  std::uint64_t count = 0;
  double ratio = 0;
};

// from_json has tested is_object before calling, so the reader is built directly and not through
// open. KV_TRY stores a value or returns the error at once, so the order of these lines decides
// which of several errors is reported: {} names `name` and not `enabled`.
std::expected<Rec, std::string> read_rec_object(json::ValueRef v) {
  json::ObjectReader obj(v);
  Rec r;
  KV_TRY(r.name, obj.required<std::string>("name"));
  KV_TRY(r.enabled, obj.required<bool>("enabled"));
  // An absent key gives 7, but a null one is an error, since null is no u8.
  KV_TRY(r.small, obj.optional_or<std::uint8_t>("small", 7));
  // Null is accepted here and leaves the optional empty, unlike with optional_or above.
  KV_TRY(r.note, obj.optional<std::string>("note"));
  KV_TRY(r.tags, obj.optional_or<std::vector<std::string>>("tags", {}));
  KV_TRY(r.provider, obj.optional_enum_or("provider", kProviders, Provider::disabled));
  KV_TRY(r.inner, obj.optional_or<Inner>("inner", Inner{}));
  KV_TRY(r.count, obj.optional_or<std::uint64_t>("count", 0));
  KV_TRY(r.ratio, obj.optional_or<double>("ratio", 0.0));
  return r;
}

// Positional form: the index takes the place of the key, and fields after the third keep their
// member defaults. Two elements are enough, as small falls back to 7.
std::expected<Rec, std::string> read_rec_seq(json::ValueRef v) {
  json::SeqReader seq(v);
  // Wording for an array that ends too early, to which the count found is added: ["a"] gives
  // "invalid length 1, expected struct Rec with 3 elements".
  constexpr std::string_view len = "struct Rec with 3 elements";
  Rec r;
  KV_TRY(r.name, seq.next<std::string>(len));
  KV_TRY(r.enabled, seq.next<bool>(len));
  KV_TRY(r.small, seq.next_or<std::uint8_t>(7));
  // Refuses elements left over after the third; without it ["a", true, 1, 2] would be read as if
  // the 2 were not there.
  KV_TRY_VOID(seq.finish());
  return r;
}

// ADL reader for Rec (the free-function form), found through Rec's namespace.
std::expected<Rec, std::string> from_json(json::ValueRef v, json::Tag<Rec>) {
  if (v->is_object()) return read_rec_object(v);
  if (v->is_array()) return read_rec_seq(v);
  return std::unexpected(v.invalid_type("struct Rec"));
}

struct Case {
  const char* text;
  const char* error;
};

// GoogleTest finds this by argument-dependent lookup and prints the JSON text for a parameter;
// otherwise it would dump the raw bytes of the struct, here two pointers.
void PrintTo(const Case& c, std::ostream* os) { *os << c.text; }

class ReadErrors : public ::testing::TestWithParam<Case> {};

TEST_P(ReadErrors, ExactText) {
  auto r = json::read_text<Rec>(GetParam().text);
  // Must stop the test on success, because calling error() on an expected that holds a value is
  // undefined.
  ASSERT_FALSE(r.has_value()) << GetParam().text;
  EXPECT_EQ(r.error(), GetParam().error) << GetParam().text;
}

// Lines count from 1; the column depends on the kind of error. A scalar reports its end: in
// {"name": "abc", "enabled": "yes"} the closing quote of "yes" is column 32. A missing field or a
// short array reports the closing bracket, so {} gives column 2. A container of the wrong type
// reports the column before its opening bracket: in {"name": [1]} the bracket is column 10 and the
// error says 9. A wrong token reports itself, as the ] of [1,] at column 4, and an early end
// reports the length read, 0 for empty text.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadErrors,
    ::testing::Values(
        Case{"{}", "missing field `name` at line 1 column 2"},
        Case{R"({"name": "a"})", "missing field `enabled` at line 1 column 13"},
        Case{"{\n  \"name\": \"a\"\n}", "missing field `enabled` at line 3 column 1"},
        Case{R"({"name": 5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        Case{R"({"name": "abc", "enabled": "yes"})",
             "invalid type: string \"yes\", expected a boolean at line 1 column 32"},
        Case{R"({"name":"a","enabled":true,"small":300})",
             "invalid value: integer `300`, expected u8 at line 1 column 38"},
        Case{R"({"name":"a","enabled":true,"small":-1})",
             "invalid value: integer `-1`, expected u8 at line 1 column 37"},
        Case{R"({"name":"a","enabled":true,"small":"abc"})",
             "invalid type: string \"abc\", expected u8 at line 1 column 40"},
        Case{R"({"name":"a","enabled":true,"small":1.5})",
             "invalid type: floating point `1.5`, expected u8 at line 1 column 38"},
        Case{R"({"name":"a","enabled":true,"small":null})",
             "invalid type: null, expected u8 at line 1 column 39"},
        Case{R"({"name": [1]})", "invalid type: sequence, expected a string at line 1 column 9"},
        Case{R"({"name":"a","enabled":true,"tags":{}})",
             "invalid type: map, expected a sequence at line 1 column 34"},
        Case{R"({"name":"a","enabled":true,"tags":["x",2]})",
             "invalid type: integer `2`, expected a string at line 1 column 40"},
        Case{R"({"name":"a","enabled":true,"note":false})",
             "invalid type: boolean `false`, expected a string at line 1 column 39"},
        Case{R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
        Case{R"({"name":"a","enabled":true,"provider":"Disabled"})",
             "unknown variant `Disabled`, expected one of `disabled`, `local_sense_voice`, "
             "`open_ai_compatible` at line 1 column 48"},
        Case{R"({"name":"a","enabled":true,"provider":3})",
             "invalid type: integer `3`, expected variant identifier at line 1 column 39"},
        Case{R"({"name":"a","enabled":true,"inner":{}})",
             "missing field `level` at line 1 column 37"},
        Case{R"({"name":"a","enabled":true,"inner":{"level":70000}})",
             "invalid value: integer `70000`, expected u16 at line 1 column 49"},
        Case{R"({"name":"a","enabled":true,"inner":7})",
             "invalid type: integer `7`, expected struct Inner at line 1 column 36"},
        Case{R"({"name":"a","enabled":true,"count":-5})",
             "invalid value: integer `-5`, expected u64 at line 1 column 37"},
        Case{R"({"name":"a","enabled":true,"ratio":"x"})",
             "invalid type: string \"x\", expected f64 at line 1 column 38"},
        Case{"5", "invalid type: integer `5`, expected struct Rec at line 1 column 1"},
        Case{R"("x")", "invalid type: string \"x\", expected struct Rec at line 1 column 3"},
        Case{"null", "invalid type: null, expected struct Rec at line 1 column 4"},
        Case{R"(["a"])", "invalid length 1, expected struct Rec with 3 elements at line 1 column 5"},
        Case{"[]", "invalid length 0, expected struct Rec with 3 elements at line 1 column 2"},
        Case{R"(["a", true, 1, 2])", "trailing characters at line 1 column 16"},
        Case{R"(["a", "b"])", "invalid type: string \"b\", expected a boolean at line 1 column 9"},
        // Syntax errors.
        Case{"", "EOF while parsing a value at line 1 column 0"},
        Case{R"({"a": 1)", "EOF while parsing an object at line 1 column 7"},
        Case{R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        Case{"[1,]", "trailing comma at line 1 column 4"},
        Case{R"({"a":1,})", "trailing comma at line 1 column 8"},
        Case{R"({"a" 1})", "expected `:` at line 1 column 6"},
        Case{"{} x", "trailing characters at line 1 column 4"},
        Case{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        Case{R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        Case{"{1:2}", "key must be a string at line 1 column 2"},
        Case{"x", "expected value at line 1 column 1"},
        Case{"[", "EOF while parsing a list at line 1 column 1"},
        Case{R"(["abc)", "EOF while parsing a string at line 1 column 5"}));

// Keys come in another order than the reader asks for them, small is absent and extra is unknown,
// and none of that is an error. The count is 2^64 - 1, beyond a signed 64-bit integer, and the
// integer 2 is taken for a double.
TEST(Json, ReadsGoodRecord) {
  auto r = json::read_text<Rec>(
      R"({"provider":"open_ai_compatible","name":"n","enabled":true,"tags":["a","b"],)"
      R"("note":null,"inner":{"level":9},"count":18446744073709551615,"ratio":2,"extra":1})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->name, "n");
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(r->small, 7);
  EXPECT_FALSE(r->note.has_value());
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->provider, Provider::open_ai_compatible);
  EXPECT_EQ(r->inner.level, 9);
  EXPECT_EQ(r->count, 18446744073709551615ull);
  EXPECT_EQ(r->ratio, 2.0);
}

// The array ends after the second element, so small comes from the default of next_or in
// read_rec_seq.
TEST(Json, PositionalFormWithDefault) {
  auto r = json::read_text<Rec>(R"(["a", true])");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->small, 7);
}

// read works on a tree built in code, which has no text behind it, so the messages stop before "at
// line".
TEST(Json, ValueErrorsHaveNoLocation) {
  Json j = {{"name", 5}};
  EXPECT_EQ(json::read<Rec>(j).error(), "invalid type: integer `5`, expected a string");
  Json empty = Json::object();
  EXPECT_EQ(json::read<Rec>(empty).error(), "missing field `name`");
  Json longer = Json::array({"a", true, 1, 2});
  // The same four elements read from text give "trailing characters" and a column; here the
  // message names the full length instead.
  EXPECT_EQ(json::read<Rec>(longer).error(), "invalid length 4, expected fewer elements in array");
  Json shorter = Json::array({"a"});
  EXPECT_EQ(json::read<Rec>(shorter).error(), "invalid length 1, expected struct Rec with 3 elements");
  // Integers made in code are signed in nlohmann; range checks still apply.
  Json small = {{"name", "a"}, {"enabled", true}, {"small", 256}};
  EXPECT_EQ(json::read<Rec>(small).error(), "invalid value: integer `256`, expected u8");
}

// deny_unknown compares the object's keys with the caller's list and reports a stranger at the end
// of its key: {"name":"a", is 12 characters and "bogus" with its quotes 7, hence column 19. The
// wording changes with the length of the list: one name, two joined by "or", or "one of" for
// three.
TEST(Json, DenyUnknown) {
  auto doc = json::Document::parse(R"({"name":"a","bogus":1})");
  ASSERT_TRUE(doc.has_value());
  json::ObjectReader obj(doc->ref());
  EXPECT_EQ(obj.deny_unknown({"name", "enabled", "small"}).error(),
            "unknown field `bogus`, expected one of `name`, `enabled`, `small` at line 1 column 19");
  EXPECT_EQ(obj.deny_unknown({"name", "enabled"}).error(),
            "unknown field `bogus`, expected `name` or `enabled` at line 1 column 19");
  EXPECT_EQ(obj.deny_unknown({"name"}).error(),
            "unknown field `bogus`, expected `name` at line 1 column 19");
  EXPECT_TRUE(obj.deny_unknown({"name", "bogus"}).has_value());
  // With an empty list even name is unknown, and being first in the text it is the one reported,
  // at column 7.
  EXPECT_EQ(obj.deny_unknown(std::span<const std::string_view>{}).error(),
            "unknown field `name`, there are no fields at line 1 column 7");
}

// The repeat sits in a nested object, so the check must reach below the root. In the third line of
// the text the second "x" fills columns 17 to 19.
TEST(Json, ParseStrictRefusesDuplicates) {
  EXPECT_EQ(json::parse_strict("{\n  \"a\": 1,\n  \"b\": {\"x\": 1, \"x\": 2}\n}").error(),
            "duplicate field `x` at line 3 column 19");
  auto ok = json::parse_strict(R"({"b":1,"a":[1,{"c":null}]})");
  ASSERT_TRUE(ok.has_value());
  // b stays before a: objects keep the order of the text and are not sorted by key.
  EXPECT_EQ(ok->dump(), R"({"b":1,"a":[1,{"c":null}]})");
  // The lenient parse keeps the later value in the first place.
  auto lenient = json::parse(R"({"a":1,"b":2,"a":{"z":3}})");
  ASSERT_TRUE(lenient.has_value()) << lenient.error();
  EXPECT_EQ(lenient->dump(), R"({"a":{"z":3},"b":2})");
}

// Positions are asked for after the move, through a reference taken from the moved document. In
// [1, {"k": "v"}] the object closes at column 14 and its key ends at column 8. child carries the
// positions down to a nested value, so at_end can append them to a message.
TEST(Json, DocumentPositionsSurviveMove) {
  auto doc = json::Document::parse("[1, {\"k\": \"v\"}]");
  ASSERT_TRUE(doc.has_value());
  json::Document moved = std::move(*doc);
  const Json& obj = moved.root()[1];
  auto end = moved.end_of(obj);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, (json::Position{1, 14}));
  json::ValueRef ref = moved.ref().child(obj);
  EXPECT_EQ(ref.at_end("boom"), "boom at line 1 column 14");
  EXPECT_EQ(*ref.key_end_position("k"), (json::Position{1, 8}));
}

TEST(Json, Unexpected) {
  EXPECT_EQ(json::ValueRef(Json(true)).unexpected(), "boolean `true`");
  EXPECT_EQ(json::ValueRef(Json(-3)).unexpected(), "integer `-3`");
  EXPECT_EQ(json::ValueRef(Json(1.0)).unexpected(), "floating point `1.0`");
  EXPECT_EQ(json::ValueRef(Json("a\"b\n\t\\中")).unexpected(), "string \"a\\\"b\\n\\t\\\\中\"");
  EXPECT_EQ(json::ValueRef(Json("\u3000x\u0301")).unexpected(), "string \"\\u{3000}x\\u{301}\"");
  EXPECT_EQ(json::ValueRef(Json(nullptr)).unexpected(), "null");
  EXPECT_EQ(json::ValueRef(Json::array()).unexpected(), "sequence");
  EXPECT_EQ(json::ValueRef(Json::object()).unexpected(), "map");
}

// In these samples plain decimals run from 1e-5 up to 1e15, and an exponent takes over at 1e-6 and
// at 1e16. A whole number in plain form gets .0, so it still reads as floating point, while 1e16
// gets none; a positive exponent has no plus sign.
TEST(Json, FloatFormatting) {
  EXPECT_EQ(json::format_float_like_reader(1.5), "1.5");
  EXPECT_EQ(json::format_float_like_reader(1.0), "1.0");
  EXPECT_EQ(json::format_float_like_reader(-2.0), "-2.0");
  EXPECT_EQ(json::format_float_like_reader(123.456), "123.456");
  EXPECT_EQ(json::format_float_like_reader(1e15), "1000000000000000.0");
  EXPECT_EQ(json::format_float_like_reader(1e16), "1e16");
  EXPECT_EQ(json::format_float_like_reader(1e20), "1e20");
  EXPECT_EQ(json::format_float_like_reader(0.0001), "0.0001");
  EXPECT_EQ(json::format_float_like_reader(0.00001), "0.00001");
  EXPECT_EQ(json::format_float_like_reader(0.000001), "1e-6");
  EXPECT_EQ(json::format_float_like_reader(1.5e-7), "1.5e-7");
  EXPECT_EQ(json::format_float_like_reader(1.25e30), "1.25e30");
  EXPECT_EQ(json::format_float_like_reader(0.0), "0.0");
}

// A float stored in a Json directly is widened to double, so 0.1f would print as
// 0.10000000149011612. f32 gives a value that prints with just the digits a float needs. A large
// exponent carries a plus sign here, as in 3.4028235e+38, unlike in format_float_like_reader.
TEST(Json, F32WritesShortestForm) {
  EXPECT_EQ(json::f32(0.1235f).dump(), "0.1235");
  EXPECT_EQ(json::f32(0.1f).dump(), "0.1");
  EXPECT_EQ(json::f32(1.0f).dump(), "1.0");
  EXPECT_EQ(json::f32(3.4028235e38f).dump(), "3.4028235e+38");
  Json obj = {{"gain", json::f32(0.75f)}, {"level", json::f32(0.1235f)}};
  EXPECT_EQ(json::dump_compact(obj), R"({"gain":0.75,"level":0.1235})");
  // A float read back is the same float.
  EXPECT_EQ(json::read<float>(json::f32(0.1235f)).value(), 0.1235f);
}

// Keys appear in the order they were added, b before a, and empty containers stay on one line even
// in the pretty form.
TEST(Json, PrettyDump) {
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = Json::array({1, "x"});
  j["e"] = Json::array();
  j["o"] = Json::object();
  EXPECT_EQ(json::dump_pretty(j),
            "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    \"x\"\n  ],\n  \"e\": [],\n  \"o\": {}\n}");
  EXPECT_EQ(json::dump_compact(j), R"({"b":1,"a":[1,"x"],"e":[],"o":{}})");
  EXPECT_EQ(json::dump_compact(Json("中")), "\"中\"");
  // The byte 0xFF can't occur in UTF-8. nlohmann's dump throws on it by default, while
  // try_dump_compact returns an error value.
  EXPECT_FALSE(json::try_dump_compact(Json(std::string("\xff"))).has_value());
}

TEST(Json, OneOfAndTexts) {
  EXPECT_EQ(json::one_of({"a"}), "`a`");
  EXPECT_EQ(json::one_of({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(json::one_of({"a", "b", "c"}), "one of `a`, `b`, `c`");
  std::string_view mods[] = {"cmd", "ctrl", "alt", "shift"};
  EXPECT_EQ(json::unknown_variant_text("Ctrl", mods),
            "unknown variant `Ctrl`, expected one of `cmd`, `ctrl`, `alt`, `shift`");
  EXPECT_EQ(json::invalid_length_text(2, "struct VoiceMacro with 5 elements"),
            "invalid length 2, expected struct VoiceMacro with 5 elements");
}

// Texts repeat at most the first 64 bytes of a value from outside, which may be megabytes.
TEST(Json, LongValuesAreCutInErrorTexts) {
  const std::string huge(5 * 1024 * 1024, 'x');
  // What may be shown of the value: 64 bytes, then an ellipsis inside the quotes to mark the cut.
  const std::string shown = std::string(64, 'x') + "…";
  std::string_view modes[] = {"system", "dark", "light"};
  EXPECT_EQ(json::unknown_variant_text(huge, modes),
            "unknown variant `" + shown + "`, expected one of `system`, `dark`, `light`");
  EXPECT_EQ(json::unknown_field_text(huge, modes),
            "unknown field `" + shown + "`, expected one of `system`, `dark`, `light`");
  EXPECT_EQ(json::duplicate_field_text(huge), "duplicate field `" + shown + "`");
  EXPECT_EQ(json::ValueRef(Json(huge)).invalid_type("struct AppConfig"),
            "invalid type: string \"" + shown + "\", expected struct AppConfig");
  // Read from text: the location still follows.
  const std::string key(1000, 'x');
  auto parsed = json::Document::parse("{\"" + key + "\": 1, \"" + key + "\": 2}");
  ASSERT_FALSE(parsed);
  // The cut touches the shown key alone, while the column counts the whole text: 1 for the brace,
  // 1002 for the first quoted key, 5 for the colon, number, comma and spaces, and 1002 for the
  // second key, 2010 in all.
  EXPECT_EQ(parsed.error(), "duplicate field `" + shown + "` at line 1 column 2010");
}

// A key can be present, null or absent. optional_or takes its default for an absent key and
// refuses null; optional turns null into empty; required with a std::optional type accepts an
// absent key as empty.
TEST(Json, OptionalAndPath) {
  auto doc = json::Document::parse(R"({"p":null,"q":"/tmp/x"})");
  ASSERT_TRUE(doc.has_value());
  json::ObjectReader obj(doc->ref());
  EXPECT_EQ(obj.optional_or<std::filesystem::path>("p", "d").error(),
            "invalid type: null, expected path string at line 1 column 9");
  EXPECT_EQ(obj.optional_or<std::filesystem::path>("q", "d").value(), "/tmp/x");
  EXPECT_EQ(obj.optional_or<std::filesystem::path>("r", "d").value(), "d");
  EXPECT_FALSE(obj.required<std::optional<std::string>>("absent").value().has_value());
  EXPECT_FALSE(obj.optional<std::string>("p").value().has_value());
  // A POSIX path is a string of bytes and need not be UTF-8, but a JSON string must be, so the
  // conversion can fail.
  EXPECT_EQ(json::path_to_json(std::filesystem::path("\xff")).error(),
            "path contains invalid UTF-8 characters");
}

TEST(Json, RequiredWith) {
  auto doc = json::Document::parse(R"({"n":"x"})");
  ASSERT_TRUE(doc.has_value());
  json::ObjectReader obj(doc->ref());
  // The return type is spelled out because the two returns have different types, std::unexpected
  // and int, and a lambda can't deduce one from both.
  auto reader = [](json::ValueRef v) -> std::expected<int, std::string> {
    if (!v->is_number()) return std::unexpected(v.invalid_type("i32"));
    return 1;
  };
  EXPECT_EQ(obj.required_with("n", reader).error(),
            "invalid type: string \"x\", expected i32 at line 1 column 8");
  EXPECT_EQ(obj.required_with("m", reader).error(), "missing field `m` at line 1 column 9");
  // 5 is the fallback and not the reader's 1, which shows that an absent key doesn't take its
  // value from the reader.
  EXPECT_EQ(obj.optional_with_or<int>("m", reader, 5).value(), 5);
}

// Names are compared with case, so Shift fails. The error points at the end of that element,
// column 15, and not at the end of the array.
TEST(Json, EnumNames) {
  auto mods = json::read_text<std::vector<Modifier>>(R"(["ctrl","shift"])");
  ASSERT_TRUE(mods.has_value());
  EXPECT_EQ(*mods, (std::vector<Modifier>{Modifier::ctrl, Modifier::shift}));
  EXPECT_EQ(json::read_text<std::vector<Modifier>>(R"(["ctrl","Shift"])").error(),
            "unknown variant `Shift`, expected one of `cmd`, `ctrl`, `alt`, `shift` at line 1 "
            "column 15");
  EXPECT_EQ(json::enum_to_string(Modifier::alt), "alt");
  EXPECT_EQ(json::enum_name(kProviders, Provider::local_sense_voice), "local_sense_voice");
}

using I8Map = std::map<std::string, std::int8_t>;
using IntMap = std::map<std::string, int>;

// Both ends of std::int8_t pass and 128, one above, fails; 9223372036854775808 is 2^63, one above
// the largest std::int64_t. The map types go by aliases because the comma between template
// arguments would split a macro argument. The last error has column 0, the place before a bracket
// in column 1.
TEST(Json, MapsAndSignedRanges) {
  auto m = json::read_text<I8Map>(R"({"a":-128,"b":127})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("a"), -128);
  EXPECT_EQ(json::read_text<I8Map>(R"({"a":128})").error(),
            "invalid value: integer `128`, expected i8 at line 1 column 8");
  EXPECT_EQ(json::read_text<std::int64_t>("9223372036854775808").error(),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(json::read_text<IntMap>("[]").error(),
            "invalid type: sequence, expected a map at line 1 column 0");
}

// ---------------------------------------------------------------------------------------------
// Text from outside: depth, size and what may follow the value

using namespace std::string_view_literals;

// Lets a test compare texts without checking for failure first: a result that holds a value gives
// "(no error)", where calling error() would be undefined.
template <typename T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string("(no error)") : result.error();
}

// `depth` nested containers around one number.
std::string nested(std::size_t depth, std::string_view open, std::string_view close) {
  std::string text;
  // The exact size: nested(2, "[", "]") is [[1]], and 2 * (1 + 1) + 1 = 5 characters.
  text.reserve(depth * (open.size() + close.size()) + 1);
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += '1';
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(Json, NestingPastTheLimitIsAReaderError) {
  struct Nesting {
    std::string_view open, close;
    // Where the 513th opening starts. {"a": is 5 characters, so 512 of them fill 2560 columns and
    // the next begins at 2561.
    std::size_t column_of_513th;
  };
  for (const Nesting& n : {Nesting{"[", "]", 513}, Nesting{"{\"a\":", "}", 512 * 5 + 1}}) {
    // The limit itself is allowed: 512 containers parse and 513 don't.
    const std::string at_limit = nested(512, n.open, n.close);
    auto doc = json::Document::parse(at_limit);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    // Walks down to the number in a loop. It stands right after 512 openings, so it has the column
    // at which a 513th would start.
    const Json* innermost = &doc->root();
    while (innermost->is_structured()) innermost = &innermost->front();
    EXPECT_EQ(doc->end_of(*innermost), (json::Position{1, 512 * n.open.size() + 1}));

    const std::string expected =
        "recursion limit exceeded at line 1 column " + std::to_string(n.column_of_513th);
    // Far past what the stack holds: still only a reader error, from every reader.
    for (std::size_t depth : {std::size_t{513}, std::size_t{100'000}}) {
      // Both depths give the same message, since the error belongs to the 513th opening however
      // much text follows.
      const std::string text = nested(depth, n.open, n.close);
      EXPECT_EQ(error_of(json::Document::parse(text)), expected) << depth;
      EXPECT_EQ(error_of(json::parse_strict(text)), expected) << depth;
      EXPECT_EQ(error_of(json::parse(text)), expected) << depth;
    }
  }
}

// 200,000 keys: a check that scans the object per key takes minutes on this.
TEST(Json, DuplicateCheckOverManyKeys) {
  constexpr std::size_t kKeys = 200'000;
  std::string text = "{";
  std::size_t last_value_end = 0;
  for (std::size_t i = 0; i < kKeys; ++i) {
    text += fmt::format("\"k{}\":{}", i, i);
    // Taken before the comma goes in, so the size equals the column of the number's last digit.
    last_value_end = text.size();
    text += ',';
  }
  const std::size_t duplicate_key_end = text.size() + 9;  // just past `"k123456"`
  text += "\"k123456\":\"again\"}";

  EXPECT_EQ(error_of(json::parse_strict(text)),
            "duplicate field `k123456` at line 1 column " + std::to_string(duplicate_key_end));
  // The tail "k123456":"again"} is 18 characters, so 17 from the end is the k behind the opening
  // quote. The new name also has 7 characters, so the column worked out above still holds, and the
  // key is now unique.
  text.replace(text.size() - 17, 7, "knew000");
  auto doc = json::Document::parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->root().size(), kKeys + 1);
  EXPECT_EQ(doc->ref().key_end_position("knew000"), (json::Position{1, duplicate_key_end}));
  EXPECT_EQ(doc->end_of(doc->root()["k199999"]), (json::Position{1, last_value_end}));
}

// k0 to k39 take places 0 to 39, so k7 is the entry at index 7. The repeat must change that
// entry's value and add none: the size stays 40.
TEST(Json, LenientParseReplacesADuplicateInPlaceInALargeObject) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += fmt::format("\"k{}\":{},", i, i);
  text += "\"k7\":\"again\"}";
  auto lenient = json::parse(text);
  ASSERT_TRUE(lenient.has_value()) << lenient.error();
  EXPECT_EQ(lenient->size(), 40u);
  EXPECT_EQ(std::next(lenient->begin(), 7).key(), "k7");
  EXPECT_EQ(std::next(lenient->begin(), 7).value(), "again");
}

// A string_view carries its length, so the texts may hold NUL bytes; a const char* as in Case
// would end at the first one.
struct TextCase {
  std::string_view text;
  std::string_view error;
};

// Some texts hold NUL bytes or line breaks, so they are quoted before printing.
void PrintTo(const TextCase& c, std::ostream* os) { *os << json::debug_quote(c.text); }

class OnlyOneValue : public ::testing::TestWithParam<TextCase> {};

// Every reader takes one value with white space around it and nothing else: not what follows a
// NUL byte, not a byte-order mark.
TEST_P(OnlyOneValue, EveryReaderRefuses) {
  const TextCase& c = GetParam();
  // The lenient parse differs from the other two over duplicate keys, but here all three must give
  // the same text and position.
  EXPECT_EQ(error_of(json::Document::parse(c.text)), c.error);
  EXPECT_EQ(error_of(json::parse_strict(c.text)), c.error);
  EXPECT_EQ(error_of(json::parse(c.text)), c.error);
}

// nlohmann's own lexer takes a NUL byte as the end of input and skips a leading byte-order mark;
// these readers do neither. After {"ok": true}, 12 characters, the NUL is column 13 and is itself
// the trailing character. A byte-order mark, whole or cut short, is refused at the column where it
// starts.
INSTANTIATE_TEST_SUITE_P(
    Table, OnlyOneValue,
    ::testing::Values(
        TextCase{"{\"ok\": true}\0{\"ok\": false}"sv, "trailing characters at line 1 column 13"},
        TextCase{"{}\0"sv, "trailing characters at line 1 column 3"},
        TextCase{"12\0"sv, "trailing characters at line 1 column 3"},
        TextCase{"[1] \n\0 "sv, "trailing characters at line 2 column 1"},
        TextCase{"{} \"open"sv, "trailing characters at line 1 column 4"},
        TextCase{"\0"sv, "expected value at line 1 column 1"},
        TextCase{"[\0]"sv, "expected value at line 1 column 2"},
        TextCase{"{\"a\":1\0}"sv, "expected `,` or `}` at line 1 column 7"},
        TextCase{"\xEF\xBB\xBF{}"sv, "expected value at line 1 column 1"},
        TextCase{"\xEF\xBB\xBF"sv, "expected value at line 1 column 1"},
        TextCase{"\xEF\xBB{}"sv, "expected value at line 1 column 1"},
        TextCase{"\n\xEF\xBB\xBF{}"sv, "expected value at line 2 column 1"}));

}  // namespace
