/*
 * Checks how macro steps are read from JSON and written back. A step can be an object with a
 * "type" tag or an array that starts with the tag, and both forms lead to the same MacroStep
 * value. Reading is tested in two ways: through a helper that parses first and yields bare error
 * texts, and through from_json_str, whose errors also carry line and column. Written steps use the
 * object form, and a round trip ties writer and reader together.
 */
#include "kestovane_input/macro_exec.hpp"

#include <gtest/gtest.h>

namespace json = kestovane_base::json;
using namespace kestovane_input::macro_exec;

namespace {

// Syntax errors get a "parse: " prefix, so malformed JSON in a case cannot pass for an error of
// the step reader.
std::expected<MacroStep, std::string> read_value(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected("parse: " + value.error());
  return json::read<MacroStep>(*value);  // no positions: the bare reader texts
}

}  // namespace

// In an object the tag may stand anywhere, unknown fields are ignored and absent modifiers mean an
// empty list. An array gives its fields by position, after the tag. Reading does not tidy up:
// "Enter" keeps its capital and a doubled "cmd" stays doubled, as normalising and merging happen
// at run time. The largest 64-bit ms is accepted here too, since the cap belongs to execution.
TEST(MacroStepJson, ReadsEveryVariantInBothForms) {
  struct Case {
    const char* json;
    MacroStep expected;
  };
  const Case cases[] = {
      {R"({"type":"key_combo","modifiers":["ctrl","shift"],"key":"s"})",
       KeyCombo{{KeyModifier::Ctrl, KeyModifier::Shift}, "s"}},
      {R"({"type":"key_combo","key":"c"})", KeyCombo{{}, "c"}},
      {R"({"key":"Enter","modifiers":["cmd","cmd"],"type":"key_combo"})",
       KeyCombo{{KeyModifier::Cmd, KeyModifier::Cmd}, "Enter"}},
      {R"({"type":"type_text","text":""})", TypeText{""}},
      {R"({"text":"你好","type":"type_text","extra":[1,2]})", TypeText{"你好"}},
      {R"({"type":"open_app","app":"{app}"})", OpenApp{"{app}"}},
      {R"({"type":"delay","ms":0})", Delay{0}},
      {R"({"type":"delay","ms":18446744073709551615})", Delay{18446744073709551615ull}},
      {R"(["key_combo",["alt"],"f4"])", KeyCombo{{KeyModifier::Alt}, "f4"}},
      {R"(["type_text","x"])", TypeText{"x"}},
      {R"(["open_app","微信"])", OpenApp{"微信"}},
      {R"(["delay",50])", Delay{50}},
      {R"({"type":"key_combo","modifiers":[{"ctrl":null},{"alt":[]}],"key":"a"})",
       KeyCombo{{KeyModifier::Ctrl, KeyModifier::Alt}, "a"}},
  };
  for (const auto& c : cases) {
    auto step = read_value(c.json);
    // Asserted before the dereference below, which needs a value; the message shows the reader's
    // error.
    ASSERT_TRUE(step) << c.json << ": " << step.error();
    EXPECT_EQ(*step, c.expected) << c.json;
  }
}

// Tags and modifier names are case-sensitive. Array lengths in the messages leave out the tag:
// ["key_combo",[]] has length 1 of the 2 needed, and ["delay",1,2] has length 2 where 1 is
// expected. A modifier written as a map must have exactly one key with an empty value.
TEST(MacroStepJson, ReaderErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"ms":5})", "missing field `type`"},
      {R"({"type":"key_combo"})", "missing field `key`"},
      {R"({"type":"type_text"})", "missing field `text`"},
      {R"({"type":"open_app"})", "missing field `app`"},
      {R"({"type":"delay"})", "missing field `ms`"},
      {R"({"type":"Delay","ms":1})",
       "unknown variant `Delay`, expected one of `key_combo`, `type_text`, `open_app`, `delay`"},
      {R"({"type":0})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"type":"key_combo","modifiers":["Ctrl"],"key":"c"})",
       "unknown variant `Ctrl`, expected one of `cmd`, `ctrl`, `alt`, `shift`"},
      {R"({"type":"key_combo","modifiers":"ctrl","key":"c"})",
       "invalid type: string \"ctrl\", expected a sequence"},
      {R"({"type":"key_combo","modifiers":[1],"key":"c"})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"type":"key_combo","modifiers":[{"ctrl":1}],"key":"c"})",
       "invalid type: integer `1`, expected unit"},
      {R"({"type":"key_combo","modifiers":[{"ctrl":null,"alt":null}],"key":"c"})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"key_combo","key":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"delay","ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"delay","ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"delay","ms":"5"})", "invalid type: string \"5\", expected u64"},
      // Values are checked in the order they stand, before any absent field.
      {R"({"type":"key_combo","key":1,"modifiers":"x"})",
       "invalid type: integer `1`, expected a string"},
      {R"("delay")", "invalid type: string \"delay\", expected internally tagged enum MacroStep"},
      {"null", "invalid type: null, expected internally tagged enum MacroStep"},
      {"[]", "missing field `type`"},
      {R"(["delay"])", "invalid length 0, expected struct variant MacroStep::Delay with 1 element"},
      {R"(["key_combo",[]])",
       "invalid length 1, expected struct variant MacroStep::KeyCombo with 2 elements"},
      {R"(["delay",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["key_combo",[],"a","b"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["wait",1])",
       "unknown variant `wait`, expected one of `key_combo`, `type_text`, `open_app`, `delay`"},
  };
  for (const auto& c : cases) {
    auto step = read_value(c.json);
    ASSERT_FALSE(step) << c.json;
    // Compares the entire text, so a change of wording in the reader shows up here as well as a
    // change of rule.
    EXPECT_EQ(step.error(), c.error) << c.json;
  }
}

// Columns count from 1 and point at the last character read. In the first text that is the closing
// quote of "Delay", column 15.
TEST(MacroStepJson, ErrorsFromTextCarryTheirPlace) {
  // A bad tag is found where it stands; a bad field once the whole step was read.
  EXPECT_EQ(MacroStep::from_json_str(R"({"type":"Delay"})").error(),
            "unknown variant `Delay`, expected one of `key_combo`, `type_text`, `open_app`, "
            "`delay` at line 1 column 15");
  // The wrong ms value ends at column 24, but the error names column 25, the closing brace.
  EXPECT_EQ(MacroStep::from_json_str(R"({"type":"delay","ms":"5"})").error(),
            "invalid type: string \"5\", expected u64 at line 1 column 25");
  EXPECT_EQ(MacroStep::from_json_str("{\"type\":\"delay\",\n\"ms\":1,\"type\":\"delay\"}").error(),
            "duplicate field `type` at line 2 column 13");
}

// Comparing the dumped text fixes the field order, which comparing values would not. An empty
// modifier list is written as [] although the reader lets it be absent.
TEST(MacroStepJson, WritesTagFirstAndAlwaysModifiers) {
  EXPECT_EQ(json::dump_compact(MacroStep{KeyCombo{{}, "c"}}.to_json()),
            R"({"type":"key_combo","modifiers":[],"key":"c"})");
  EXPECT_EQ(json::dump_compact(
                MacroStep{KeyCombo{{KeyModifier::Cmd, KeyModifier::Shift}, "s"}}.to_json()),
            R"({"type":"key_combo","modifiers":["cmd","shift"],"key":"s"})");
  EXPECT_EQ(json::dump_compact(MacroStep{TypeText{"a"}}.to_json()),
            R"({"type":"type_text","text":"a"})");
  EXPECT_EQ(json::dump_compact(MacroStep{OpenApp{"b"}}.to_json()),
            R"({"type":"open_app","app":"b"})");
  EXPECT_EQ(json::dump_compact(MacroStep{Delay{300}}.to_json()), R"({"type":"delay","ms":300})");
}

// The samples are picked for what could get lost: a key name that must not turn into its alias, a
// newline and quotes that need escaping, an empty string and a zero.
TEST(MacroStepJson, WrittenStepsReadBackUnchanged) {
  const MacroStep steps[] = {KeyCombo{{KeyModifier::Alt, KeyModifier::Ctrl}, "回车"},
                             TypeText{"line\nbreak \"quoted\""}, OpenApp{""}, Delay{0}};
  for (const auto& step : steps) {
    // Uses the pretty form, so the reader also has to cope with whitespace between tokens.
    auto back = MacroStep::from_json_str(json::dump_pretty(step.to_json()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, step);
  }
}
