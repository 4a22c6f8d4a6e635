/*
 * Checks voice macros from the stored list to the steps a spoken phrase yields. The built-in
 * table, shared through one cached copy, is pinned down first. The tests then merge it into user
 * lists, and check how macros and test results are written and read as JSON. The text helpers come
 * next, since matching depends on what they drop and keep. The rest feeds utterances to the
 * matcher and compares ids, triggers, captures and steps for exact, template, chained and
 * spoken-key hits. Tables of cases use a null pointer to mean that no match is expected.
 */
#include "kestovane_core/macros.hpp"

#include <gtest/gtest.h>

#include <set>

#include "kestovane_base/text.hpp"

namespace json = kestovane_base::json;
namespace text = kestovane_base::text;
using namespace kestovane_core::macros;
using kestovane_input::macro_exec::Delay;
using kestovane_input::macro_exec::KeyCombo;
using kestovane_input::macro_exec::OpenApp;
using kestovane_input::macro_exec::TypeText;

namespace {

// Short names for the modifiers, so that the expected steps in the tables below stay readable.
// Spoken "win" and "command" both come out as Cmd.
constexpr auto Cmd = KeyModifier::Cmd;
constexpr auto Ctrl = KeyModifier::Ctrl;
constexpr auto Alt = KeyModifier::Alt;
constexpr auto Shift = KeyModifier::Shift;

// The name is built from the id, so "m" gives "name of m". The id is copied, not moved, because
// braces evaluate left to right and the second field still reads it.
VoiceMacro macro(std::string id, std::vector<std::string> triggers, std::vector<MacroStep> steps,
                 bool enabled = true) {
  return VoiceMacro{id, "name of " + id, enabled, std::move(triggers), std::move(steps)};
}

// Built on the first call and kept for the life of the process, so the reference stays valid. It
// is const because the tests share it; a test that needs to change the table takes a copy.
const std::vector<VoiceMacro>& builtins() {
  static const auto table = default_voice_macros();
  return table;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Built-in table

TEST(BuiltinMacros, TableInvariants) {
  const auto& table = builtins();
  // The merge test's count of 55 appended rows depends on this number.
  ASSERT_EQ(table.size(), 56u);
  std::set<std::string> ids;
  std::set<std::string> triggers;
  std::size_t trigger_count = 0;
  for (const auto& m : table) {
    EXPECT_TRUE(m.enabled) << m.id;
    EXPECT_TRUE(m.id.starts_with("builtin-")) << m.id;
    // insert() reports false when the id is already there, so a repeated id fails at its own row.
    EXPECT_TRUE(ids.insert(m.id).second) << m.id;
    EXPECT_FALSE(m.name.empty()) << m.id;
    for (const auto& t : m.triggers) {
      // The counter takes every trigger and the set only distinct ones. Both must reach 187 below,
      // which proves that no trigger phrase occurs twice in the table.
      ++trigger_count;
      triggers.insert(t);
    }
    // These three are not a single key press: clear-all has three steps, and the other two open an
    // application.
    const bool special = m.id == "builtin-clear-all" || m.id == "builtin-open-wechat" ||
                         m.id == "builtin-open-any-app";
    if (!special) {
      // Must be an ASSERT: it leaves the test before steps[0] is read from an empty list.
      ASSERT_EQ(m.steps.size(), 1u) << m.id;
      EXPECT_TRUE(m.steps[0].is<KeyCombo>()) << m.id;
    }
  }
  EXPECT_EQ(trigger_count, 187u);
  EXPECT_EQ(triggers.size(), 187u);
  EXPECT_EQ(table.front().id, "builtin-copy");
  EXPECT_EQ(table.back().id, "builtin-lock-screen");
}

TEST(BuiltinMacros, SpecialRows) {
  // Returns a copy. An unknown id records a failure and gives an empty macro, so the comparisons
  // that follow still have something to read.
  auto find = [](std::string_view id) {
    for (const auto& m : builtins())
      if (m.id == id) return m;
    ADD_FAILURE() << id;
    return VoiceMacro{};
  };
  EXPECT_EQ(find("builtin-clear-all").steps,
            (std::vector<MacroStep>{KeyCombo{{Ctrl}, "a"}, Delay{50}, KeyCombo{{}, "backspace"}}));
  EXPECT_EQ(find("builtin-open-wechat").steps, std::vector<MacroStep>{OpenApp{"微信"}});
  const auto any = find("builtin-open-any-app");
  EXPECT_EQ(any.triggers, (std::vector<std::string>{"打开{app}", "启动{app}"}));
  // The table keeps the placeholder as it is; it is filled in only when an utterance matches one
  // of the two templates.
  EXPECT_EQ(any.steps, std::vector<MacroStep>{OpenApp{"{app}"}});
  EXPECT_EQ(find("builtin-spotlight").steps, (std::vector<MacroStep>{KeyCombo{{}, "win"}}));
  EXPECT_EQ(find("builtin-screenshot").steps, find("builtin-screenshot-full").steps);
}

TEST(BuiltinMacros, EveryCallBuildsAFreshList) {
  auto a = default_voice_macros();
  // Changes only this copy. If the calls shared one list, the next call would return "copy"
  // without its triggers.
  a[0].triggers.clear();
  EXPECT_EQ(default_voice_macros()[0].triggers, (std::vector<std::string>{"复制", "拷贝", "copy"}));
}

TEST(BuiltinMacros, KeyMacroShape) {
  // The repeated Shift, the order of the modifiers and the capital in "Tab" must all survive:
  // key_macro stores what it is given and tidies nothing. The spoken-key parser, by contrast,
  // reduces "ctrl ctrl c" to one Ctrl.
  auto m = key_macro("id", "名", {"b", "a"}, {Shift, Ctrl, Shift}, "Tab");
  EXPECT_EQ(m, (VoiceMacro{"id", "名", true, {"b", "a"}, {KeyCombo{{Shift, Ctrl, Shift}, "Tab"}}}));
}

// ---------------------------------------------------------------------------------------------
// Preset upgrade

TEST(MergeMissingBuiltins, EmptyListGetsTheTableAndSecondRunChangesNothing) {
  std::vector<VoiceMacro> list;
  merge_missing_builtin_macros(list);
  // Vector equality compares order as well, so an empty list must receive the rows in table order.
  // The second run must then find every id present and add nothing.
  EXPECT_EQ(list, builtins());
  merge_missing_builtin_macros(list);
  EXPECT_EQ(list, builtins());
}

TEST(MergeMissingBuiltins, StoredBuiltinKeepsItsContentAndOthersAreAppended) {
  std::vector<VoiceMacro> list{macro("mine", {"我的"}, {Delay{1}}),
                               VoiceMacro{"builtin-copy", "改过", false, {"抄"}, {Delay{2}}}};
  // Taken before the merge, to show that the user's rows keep both content and place. The stored
  // "builtin-copy" is renamed, disabled and has other triggers and steps, so only its id can mark
  // it as present.
  const auto before = list;
  merge_missing_builtin_macros(list);
  // Two rows were there, and 55 of the 56 built-ins are added, because "builtin-copy" is already
  // in the list.
  ASSERT_EQ(list.size(), 2u + 55u);
  EXPECT_EQ(list[0], before[0]);
  EXPECT_EQ(list[1], before[1]);
  // Missing rows go behind the user's own in table order. With "builtin-copy" skipped, the first
  // one added is "builtin-paste".
  EXPECT_EQ(list[2].id, "builtin-paste");
  EXPECT_EQ(list.back().id, "builtin-lock-screen");
  std::size_t copies = 0;
  for (const auto& m : list) copies += m.id == "builtin-copy";
  EXPECT_EQ(copies, 1u);
}

TEST(MergeMissingBuiltins, RewritesLauncherMacros) {
  struct Case {
    const char* label;
    std::vector<MacroStep> steps;
    // The rewritten cases open with plain win or cmd+space, type a non-blank text and end with
    // plain enter. The first such text, trimmed, becomes the application's name: "  微信" with a
    // wide space behind it gives "微信". Five steps with pauses still qualify, six do not, and an
    // extra modifier on the first or last key rules the macro out.
    std::optional<std::string> app;  // nullopt: left unchanged
  };
  const Case cases[] = {
      {"win, name, enter", {KeyCombo{{}, "win"}, TypeText{"微信"}, KeyCombo{{}, "enter"}}, "微信"},
      {"cmd+space with pauses, padded name",
       {KeyCombo{{Cmd}, "space"}, Delay{300}, TypeText{"  微信\u3000"}, Delay{300},
        KeyCombo{{}, "enter"}},
       "微信"},
      {"key names in capitals", {KeyCombo{{}, "WIN"}, TypeText{"a"}, KeyCombo{{}, "Enter"}}, "a"},
      {"first non-blank text wins",
       {KeyCombo{{}, "win"}, TypeText{" "}, TypeText{"甲"}, TypeText{"乙"}, KeyCombo{{}, "enter"}},
       "甲"},
      {"six steps",
       {KeyCombo{{}, "win"}, Delay{1}, TypeText{"a"}, Delay{1}, Delay{1}, KeyCombo{{}, "enter"}},
       std::nullopt},
      {"two steps", {TypeText{"a"}, KeyCombo{{}, "enter"}}, std::nullopt},
      {"ctrl+space",
       {KeyCombo{{Ctrl}, "space"}, TypeText{"a"}, KeyCombo{{}, "enter"}},
       std::nullopt},
      {"cmd+shift+space",
       {KeyCombo{{Cmd, Shift}, "space"}, TypeText{"a"}, KeyCombo{{}, "enter"}},
       std::nullopt},
      {"ctrl+enter last",
       {KeyCombo{{}, "win"}, TypeText{"a"}, KeyCombo{{Ctrl}, "enter"}},
       std::nullopt},
      {"blank texts only",
       {KeyCombo{{}, "win"}, TypeText{" \t"}, KeyCombo{{}, "enter"}},
       std::nullopt},
      {"clear-all shape",
       {KeyCombo{{Ctrl}, "a"}, Delay{50}, KeyCombo{{}, "backspace"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Disabled and with two triggers, to show that a rewrite replaces the steps and leaves the
    // other four fields alone.
    std::vector<VoiceMacro> list{VoiceMacro{"x", "X", false, {"t1", "t2"}, c.steps}};
    merge_missing_builtin_macros(list);
    const auto expected_steps = c.app ? std::vector<MacroStep>{OpenApp{*c.app}} : c.steps;
    // Only the first element is compared, since the same call also appends the built-in rows
    // behind it.
    EXPECT_EQ(list[0], (VoiceMacro{"x", "X", false, {"t1", "t2"}, expected_steps})) << c.label;
  }
  // The upgrade must also leave the built-in table itself alone, clear-all included, which has
  // three steps and ends in a key press just as a launcher macro does.
  std::vector<VoiceMacro> table = builtins();
  merge_missing_builtin_macros(table);
  EXPECT_EQ(table, builtins());
}

// ---------------------------------------------------------------------------------------------
// Records

TEST(VoiceMacroJson, WritesFiveKeysInOrderAndDropsUnknownOnes) {
  // The keys arrive in reverse order with an unknown "window" among them; the output order must
  // come from the writer, not from the input.
  auto m = VoiceMacro::from_json_str(
      R"({"steps":[{"type":"delay","ms":5}],"window":1,"triggers":["a"],"enabled":false,"name":"N","id":"I"})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(
      json::dump_compact(m->to_json()),
      R"({"id":"I","name":"N","enabled":false,"triggers":["a"],"steps":[{"type":"delay","ms":5}]})");
  // A macro can also be read from an array, by position, and so can a step: ["delay",5] equals the
  // object with type and ms.
  auto array = VoiceMacro::from_json_str(R"(["I","N",false,["a"],[["delay",5]]])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, *m);
}

TEST(VoiceMacroJson, ReaderErrors) {
  struct Case {
    const char* json;
    // The same input is read by two routes. A value parsed beforehand has no positions left, so
    // its message has none; reading the text directly adds line and column. For the missing field,
    // column 46 is the closing brace. With six elements even the wording differs: the value route
    // knows the length, while the text route stops at the sixth element, in column 21.
    const char* from_value;
    const char* from_text;
  };
  const Case cases[] = {
      {R"({"id":"a","name":"b","triggers":[],"steps":[]})", "missing field `enabled`",
       "missing field `enabled` at line 1 column 46"},
      {R"(["a","b",true,[]])", "invalid length 4, expected struct VoiceMacro with 5 elements",
       "invalid length 4, expected struct VoiceMacro with 5 elements at line 1 column 17"},
      {R"(["a","b",true,[],[],1])", "invalid length 6, expected fewer elements in array",
       "trailing characters at line 1 column 21"},
      {R"("macro")", "invalid type: string \"macro\", expected struct VoiceMacro",
       "invalid type: string \"macro\", expected struct VoiceMacro at line 1 column 7"},
      {R"({"id":"a","name":"b","enabled":true,"triggers":"x","steps":[]})",
       "invalid type: string \"x\", expected a sequence",
       "invalid type: string \"x\", expected a sequence at line 1 column 50"},
  };
  for (const auto& c : cases) {
    auto value = json::parse_strict(c.json);
    ASSERT_TRUE(value);
    EXPECT_EQ(json::read<VoiceMacro>(*value).error(), c.from_value) << c.json;
    EXPECT_EQ(VoiceMacro::from_json_str(c.json).error(), c.from_text) << c.json;
  }
  // Column 14 is the end of the second "id" key, so the repeat is reported before its value is
  // read.
  EXPECT_EQ(VoiceMacro::from_json_str(R"({"id":"a","id":"b"})").error(),
            "duplicate field `id` at line 1 column 14");
  // One bad step fails the whole macro.
  EXPECT_FALSE(VoiceMacro::from_json_str(
      R"({"id":"a","name":"b","enabled":true,"triggers":[],"steps":[{"type":"delay","ms":1},{"type":"nap"}]})"));
}

TEST(MacroTestResultJson, EveryKeyWrittenNullsWhenNothingMatched) {
  // Left at its defaults: the three optional fields must appear as null and the steps as an empty
  // list, so a reader finds the same keys whether or not a macro matched.
  MacroTestResult none;
  none.message = "未匹配";
  EXPECT_EQ(none.to_json_string(),
            R"({"matched":false,"executed":false,"macro_id":null,"macro_name":null,)"
            R"("matched_trigger":null,"resolved_steps":[],"message":"未匹配"})");
  // Initialised by position, so this line also depends on the order in which the fields are
  // declared.
  MacroTestResult hit{true, true, "builtin-copy", "复制", "复制", {KeyCombo{{Ctrl}, "c"}}, "ok"};
  EXPECT_EQ(
      hit.to_json_string(),
      R"({"matched":true,"executed":true,"macro_id":"builtin-copy","macro_name":"复制",)"
      R"("matched_trigger":"复制","resolved_steps":[{"type":"key_combo","modifiers":["ctrl"],"key":"c"}],"message":"ok"})");
}

// ---------------------------------------------------------------------------------------------
// Text forms

TEST(NormalizeCompact, DropsNoiseAndLowerCasesFully) {
  // Lower-casing can lengthen text: "İ" becomes i plus a combining dot. It ignores context, so the
  // last sigma in "ΑΣ" becomes σ and not the final form ς. Full-width letters stay full-width, and
  // hyphens, plus signs, corner quotes and braces are not noise.
  const std::pair<const char*, const char*> cases[] = {
      {"Hello, World!", "helloworld"},
      {" Select  All ", "selectall"},
      {"\u3000复\u00a0制\u2028。", "复制"},
      {"İ", "i\u0307"},
      {"ΑΣ", "ασ"},
      {"ＡＢＣ１", "ａｂｃ１"},
      {"複製", "複製"},
      {"「a-b+c/d~[e]{f}」", "「a-b+c/d~[e]{f}」"},
      {"“引号”‘单’…—《书》【括】（全）！，：；？、", "引号单书括全"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_compact(in), out) << in;
}

TEST(NormalizeCompact, AgreesWithUnicodeTablesForEveryCodePoint) {
  // The matcher's own white-space test and its shortcut past the case tables must agree with
  // the Unicode data for every character.
  const std::u32string punct =
      U"!\"'(),.:;?\u2014\u2018\u2019\u201c\u201d\u2026\u3001\u3002\u300a"
      U"\u300b\u3010\u3011\uff01\uff08\uff09\uff0c\uff1a\uff1b\uff1f";
  // Guards the hand-written list against a lost or doubled character before the long loop relies
  // on it.
  ASSERT_EQ(punct.size(), 29u);
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    // Surrogates are not characters in their own right and have no valid UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string one;
    text::append_utf8(one, c);
    const bool noise = text::is_white_space(c) || punct.find(c) != std::u32string::npos;
    const std::string expected = noise ? "" : text::to_lower_full(one);
    // An ASSERT, so that a difference stops the loop at once; about 1.1 million characters pass
    // through here, and an EXPECT could print a message for each.
    ASSERT_EQ(normalize_compact(one), expected) << "U+" << std::hex << static_cast<unsigned>(c);
    ASSERT_EQ(is_match_punctuation(c), punct.find(c) != std::u32string::npos);
  }
}

TEST(TrimOuterNoise, KeepsInnerCharacters) {
  // The wide comma is noise too, but it stands between kept characters, so only the ends are
  // trimmed.
  EXPECT_EQ(trim_outer_noise(" 。复制，粘贴！\u3000"), "复制，粘贴");
  EXPECT_EQ(trim_outer_noise("。。"), "");
  EXPECT_EQ(trim_outer_noise("(a b)"), "a b");
  // A hyphen is not noise, so it stops the trimming even at the very edge.
  EXPECT_EQ(trim_outer_noise("-a-"), "-a-");
}

// ---------------------------------------------------------------------------------------------
// Matching

TEST(MatchVoiceMacro, BuiltinTable) {
  struct Case {
    const char* utterance;
    const char* id;  // nullptr: no match
    // The trigger is reported as the macro spells it, so "  Select  All  " gives "select all". A
    // spoken combination has no stored trigger and reports the utterance, and a chain joins its
    // parts with " + ".
    const char* trigger;
  };
  const Case cases[] = {
      {"复制。", "builtin-copy", "复制"},
      {"  Select  All  ", "builtin-select-all", "select all"},
      {"COPY", "builtin-copy", "copy"},
      {"删除", "builtin-backspace", "删除"},
      {"打开微信", "builtin-open-wechat", "打开微信"},  // exact beats the template
      {"打开网易云音乐。", "builtin-open-any-app", "打开{app}"},
      {"启动 记事本", "builtin-open-any-app", "启动{app}"},
      {"控制加上下", "spoken-combo", "控制加上下"},
      {"按下 Ctrl 加 C", "spoken-combo", "按下 Ctrl 加 C"},
      {"复制然后粘贴", "chained", "复制 + 粘贴"},
      {"复制粘贴", "chained", "复制 + 粘贴"},
      {"Copy, then paste", nullptr, nullptr},
      {"。。", nullptr, nullptr},
      {" ", nullptr, nullptr},
      {"\u3000\u00a0", nullptr, nullptr},
      {"打开", nullptr, nullptr},
      {"回车键盘", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto hit = match_voice_macro(builtins(), c.utterance);
    if (!c.id) {
      // The text behind << is evaluated only when the check fails, that is when there is a hit, so
      // an empty result is never dereferenced here.
      EXPECT_FALSE(hit) << c.utterance << " matched " << hit->id;
      continue;
    }
    ASSERT_TRUE(hit) << c.utterance;
    EXPECT_EQ(hit->id, c.id) << c.utterance;
    EXPECT_EQ(hit->matched_trigger, c.trigger) << c.utterance;
  }
}

TEST(MatchVoiceMacro, ExactHitCopiesTheMacro) {
  auto hit = match_voice_macro(builtins(), "复制。");
  ASSERT_TRUE(hit);
  // In order: id, name, matched trigger, captures and steps. An exact hit leaves the captures
  // empty.
  EXPECT_EQ(*hit,
            (ResolvedVoiceMacro{"builtin-copy", "复制", "复制", {}, {KeyCombo{{Ctrl}, "c"}}}));
  // Placeholders are substituted only for template matches.
  std::vector<VoiceMacro> list{macro("m", {"说"}, {TypeText{"{app}"}})};
  EXPECT_EQ(match_voice_macro(list, "说")->steps, std::vector<MacroStep>{TypeText{"{app}"}});
}

TEST(MatchVoiceMacro, TemplateCapturesTheTextAsSpoken) {
  auto hit = match_voice_macro(builtins(), "打开网易云音乐。");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->captures, (Captures{{"app", "网易云音乐"}}));
  EXPECT_EQ(hit->steps, std::vector<MacroStep>{OpenApp{"网易云音乐"}});
  // Literal text is compared without spaces and case, but the capture is cut from the utterance as
  // spoken, so the inner spaces and capitals survive and the final "。" goes.
  hit = match_voice_macro(builtins(), "打开 Visual Studio Code。");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->captures, (Captures{{"app", "Visual Studio Code"}}));
  // Noise around the literal "打开" is ignored. Noise at the ends of the capture is trimmed, while
  // the comma and space inside "Foo, Bar" stay.
  hit = match_voice_macro(builtins(), "“打开”，《Foo, Bar》！");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->captures, (Captures{{"app", "Foo, Bar"}}));
}

TEST(MatchVoiceMacro, TemplateScoresAndTies) {
  // Both templates fit "打开微信应用". The short one would capture "微信应用"; the one with more literal
  // text wins although it comes later, and captures "微信".
  const std::vector<VoiceMacro> scored{macro("short", {"打开{app}"}, {OpenApp{"{app}"}}),
                                       macro("long", {"打开{app}应用"}, {OpenApp{"{app}"}})};
  auto hit = match_voice_macro(scored, "打开微信应用");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->id, "long");
  EXPECT_EQ(hit->captures, (Captures{{"app", "微信"}}));

  // With equal scores the earlier macro wins, and within one macro the earlier trigger, so the
  // order of the user's list decides.
  const std::vector<VoiceMacro> tied{macro("first", {"打开{app}"}, {}),
                                     macro("second", {"打开{app}"}, {})};
  EXPECT_EQ(match_voice_macro(tied, "打开微信")->id, "first");
  const std::vector<VoiceMacro> tied_in_macro{macro("m", {"打开{a}", "打开{b}"}, {})};
  EXPECT_EQ(match_voice_macro(tied_in_macro, "打开微信")->matched_trigger, "打开{a}");
  // An exact trigger wins whatever the template's score.
  const std::vector<VoiceMacro> exact_later{macro("tpl", {"打开{app}应用"}, {}),
                                            macro("exact", {"打开微信应用"}, {})};
  EXPECT_EQ(match_voice_macro(exact_later, "打开微信应用")->id, "exact");
}

TEST(MatchVoiceMacro, TemplateEdgeCases) {
  const std::vector<VoiceMacro> list{
      macro("bare", {"{app}"}, {}),
      macro("suffix", {"{ thing }吧"}, {TypeText{"<{thing}> {other} { thing }"}}),
      macro("literal", {"按{ }键", "x}{y"}, {}),
  };
  // A trigger that is nothing but a placeholder matches nothing; otherwise it would swallow every
  // utterance.
  EXPECT_FALSE(match_voice_macro(list, "随便什么"));
  auto hit = match_voice_macro(list, "走吧");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->id, "suffix");
  EXPECT_EQ(hit->captures, (Captures{{"thing", "走"}}));
  // Spaces inside the braces are dropped when a trigger is read, so "{ thing }" captures as
  // "thing". In the steps only the exact "{thing}" is replaced.
  EXPECT_EQ(hit->steps, std::vector<MacroStep>{TypeText{"<走> {other} { thing }"}});
  // A capture may not be empty. In "。吧" below, the text before the literal is only noise, so
  // nothing is left of it either.
  EXPECT_FALSE(match_voice_macro(list, "吧"));
  EXPECT_FALSE(match_voice_macro(list, "。吧"));
  // Braces that make no placeholder are matched literally.
  EXPECT_EQ(match_voice_macro(list, "按{}键")->id, "literal");
  // Literal braces still go through the usual lower-casing, so capitals match the stored "x}{y".
  EXPECT_EQ(match_voice_macro(list, "X}{Y")->id, "literal");
}

TEST(MatchVoiceMacro, DisabledMacrosTakePartInNoStage) {
  const std::vector<VoiceMacro> list{
      macro("off-exact", {"复制"}, {}, false),
      macro("on", {"复制"}, {KeyCombo{{Ctrl}, "c"}}),
      macro("off-template", {"打开{app}"}, {}, false),
      macro("off-part", {"甲乙"}, {}, false),
      macro("part", {"丙丁"}, {}),
  };
  // The disabled macro comes first with the same trigger, so the search has to pass over it and go
  // on, not stop there.
  EXPECT_EQ(match_voice_macro(list, "复制")->id, "on");
  EXPECT_FALSE(match_voice_macro(list, "打开微信"));
  // Would be a chain of "甲乙" and "丙丁" if the disabled part counted.
  EXPECT_FALSE(match_voice_macro(list, "甲乙丙丁"));
  EXPECT_FALSE(match_voice_macro({macro("off", {"复制"}, {}, false)}, "复制"));
}

TEST(MatchVoiceMacro, Chains) {
  auto hit = match_voice_macro(builtins(), "复制然后粘贴");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->name, "复制 → 粘贴");
  EXPECT_TRUE(hit->captures.empty());
  // A 50 ms pause is put between the parts, and none before the first or after the last.
  EXPECT_EQ(hit->steps,
            (std::vector<MacroStep>{KeyCombo{{Ctrl}, "c"}, Delay{50}, KeyCombo{{Ctrl}, "v"}}));

  struct Case {
    const char* utterance;
    // A chain must use up the whole utterance, with connectors only between parts: one at the
    // start or the end fails, and so does a leftover "粘". Four parts are accepted, five are not.
    const char* trigger;  // nullptr: no match
  };
  const Case cases[] = {
      {"复制粘贴", "复制 + 粘贴"},
      {"复制，然后再粘贴。", "复制 + 粘贴"},  // connectors may follow one another
      {"全选并复制接着新建标签并且粘贴", "全选 + 复制 + 新建标签 + 粘贴"},
      {"全选删除复制", "全选删除 + 复制"},  // the longer trigger is tried first
      {"撤销撤销", "撤销 + 撤销"},
      {"Copy Paste", "copy + paste"},
      {"复制粘贴剪切撤销保存", nullptr},  // five parts
      {"然后复制粘贴", nullptr},
      {"复制粘贴然后", nullptr},
      {"复制然后", nullptr},
      {"复制粘", nullptr},
  };
  for (const auto& c : cases) {
    auto chained = match_voice_macro(builtins(), c.utterance);
    if (!c.trigger) {
      EXPECT_FALSE(chained) << c.utterance << " matched " << chained->matched_trigger;
      continue;
    }
    ASSERT_TRUE(chained) << c.utterance;
    EXPECT_EQ(chained->id, "chained") << c.utterance;
    EXPECT_EQ(chained->matched_trigger, c.trigger) << c.utterance;
  }
  // The name joins the macros' names with arrows, whereas the matched trigger joins the trigger
  // phrases, so the two differ here.
  EXPECT_EQ(match_chained_macros(builtins(), "全选删除复制")->name, "全选删除 / 清空 → 复制");
}

TEST(MatchVoiceMacro, ChainsSkipTemplatesAndOneCharacterTriggers) {
  const std::vector<VoiceMacro> list{macro("one", {"甲"}, {}), macro("tpl", {"乙{x}"}, {}),
                                     macro("two", {"丙丁"}, {Delay{1}})};
  // Would be a chain of "甲" and "丙丁" if one-character triggers could be parts.
  EXPECT_FALSE(match_chained_macros(list, "甲丙丁"));
  EXPECT_FALSE(match_chained_macros(list, "乙丙丁"));
  auto hit = match_chained_macros(list, "丙丁再丙丁");
  ASSERT_TRUE(hit);
  // "再" is a connector and adds no step of its own: 1 ms, the 50 ms pause, 1 ms.
  EXPECT_EQ(hit->steps, (std::vector<MacroStep>{Delay{1}, Delay{50}, Delay{1}}));
}

TEST(MatchVoiceMacro, ChainsTryThePlaceBehindAConnectorFirst) {
  const std::vector<VoiceMacro> list{macro("a", {"甲乙"}, {}), macro("long", {"然后丙丁"}, {}),
                                     macro("b", {"丙丁"}, {})};
  // After "甲乙" the rest can be read as the trigger "然后丙丁" or as the connector "然后" and then "丙丁".
  // The second reading is tried first.
  EXPECT_EQ(match_chained_macros(list, "甲乙然后丙丁")->matched_trigger, "甲乙 + 丙丁");
  // "并且" first, then "并" when the rest after the longer word leads nowhere.
  const std::vector<VoiceMacro> overlap{macro("a", {"甲乙"}, {}), macro("c", {"且丙丁"}, {})};
  EXPECT_EQ(match_chained_macros(overlap, "甲乙并且丙丁")->matched_trigger, "甲乙 + 且丙丁");
}

// The search must not go one call deeper per connector word: a long run of them is an utterance
// like any other.
TEST(MatchVoiceMacro, ChainsWithLongRunsOfConnectors) {
  std::string run;
  // Gives 30,000 connector words, 60,000 characters in all. "并且" can also be read as "并" with "且"
  // left over, so half of the words offer the search a second way to go.
  for (int i = 0; i < 30'000; ++i) run += i % 2 ? "然后" : "并且";
  EXPECT_EQ(match_voice_macro(builtins(), "复制" + run + "粘贴")->matched_trigger, "复制 + 粘贴");
  EXPECT_FALSE(match_voice_macro(builtins(), "复制粘贴" + run));
  // Neither "粘" nor "贴" completes a trigger across the second run, so the search has to give up
  // after reading through the connectors.
  EXPECT_FALSE(match_voice_macro(builtins(), "复制" + run + "粘" + run + "贴"));
}

TEST(SubstituteSteps, FillsTextAndAppOnly) {
  const std::vector<MacroStep> steps{TypeText{"{app}-{app}"}, OpenApp{"run {app}"},
                                     KeyCombo{{}, "{app}"}, Delay{7}, TypeText{"{other}"}};
  // The captured value itself contains "{app}". The result still has it once per placeholder, so
  // inserted text is not searched again. Key names are left alone, and "{other}" stays because
  // nothing was captured under that name.
  EXPECT_EQ(substitute_steps({{"app", "{app}X"}}, steps),
            (std::vector<MacroStep>{TypeText{"{app}X-{app}X"}, OpenApp{"run {app}X"},
                                    KeyCombo{{}, "{app}"}, Delay{7}, TypeText{"{other}"}}));
  EXPECT_EQ(substitute_steps({}, steps), steps);
}

// ---------------------------------------------------------------------------------------------
// Spoken key combinations

TEST(SpokenKeyCombo, Recognised) {
  struct Case {
    const char* utterance;
    // Modifiers are kept in the order spoken, each once.
    std::vector<KeyModifier> modifiers;
    const char* key;
    const char* name;
  };
  // Words may run together: "controlshifts" splits into control, shift and s, while "ctrlab"
  // leaves "ab", which is no key. The longer joining word is taken where it fits, so "控制加上下" is
  // Ctrl, "加上" and "下", giving down. Yet "加号" after ctrl is the key "=", not a joining word. F5
  // works without a modifier; "回车" and "删除" do not, which leaves "删除" to the built-in macro.
  const Case cases[] = {
      {"按下 Ctrl 加 C", {Ctrl}, "c", "快捷键 Ctrl + C"},
      {"Alt+F4", {Alt}, "f4", "快捷键 ⌥ + F4"},
      {"alt f4", {Alt}, "f4", "快捷键 ⌥ + F4"},
      {"altf4", {Alt}, "f4", "快捷键 ⌥ + F4"},
      {"F5", {}, "f5", "快捷键 F5"},
      {"按F5", {}, "f5", "快捷键 F5"},
      {"ctrl 回车", {Ctrl}, "enter", "快捷键 Ctrl + Enter"},
      {"ctrl shift s", {Ctrl, Shift}, "s", "快捷键 Ctrl + ⇧ + S"},
      {"controlshifts", {Ctrl, Shift}, "s", "快捷键 Ctrl + ⇧ + S"},
      {"ctrl ctrl c", {Ctrl}, "c", "快捷键 Ctrl + C"},
      {"command space", {Cmd}, "space", "快捷键 ⌘ + Space"},
      {"cmdspace", {Cmd}, "space", "快捷键 ⌘ + Space"},
      {"控制加上下", {Ctrl}, "down", "快捷键 Ctrl + ↓"},
      {"ctrl+加号", {Ctrl}, "=", "快捷键 Ctrl + ="},
      {"ctrl 加号", {Ctrl}, "=", "快捷键 Ctrl + ="},
      {"ctrl加号", {Ctrl}, "=", "快捷键 Ctrl + ="},
      {"shift 逗号", {Shift}, ",", "快捷键 ⇧ + ,"},
      {"ctrl c键", {Ctrl}, "c", "快捷键 Ctrl + C"},
      {"shift 回车键", {Shift}, "enter", "快捷键 ⇧ + Enter"},
      {"按一下 shift 加 tab", {Shift}, "tab", "快捷键 ⇧ + Tab"},
      {"ctrla", {Ctrl}, "a", "快捷键 Ctrl + A"},
      {"敲 ctrl ＋ v", {Ctrl}, "v", "快捷键 Ctrl + V"},
      {"命令键加空格", {Cmd}, "space", "快捷键 ⌘ + Space"},
      {"上档键 加上 1", {Shift}, "1", "快捷键 ⇧ + 1"},
      {"ctrl 一", {Ctrl}, "1", "快捷键 Ctrl + 1"},
      {"ctrl 删除", {Ctrl}, "backspace", "快捷键 Ctrl + Backspace"},
      {"ctrl delete", {Ctrl}, "delete", "快捷键 Ctrl + Delete"},
      {"Ctrl Page Down", {Ctrl}, "pagedown", "快捷键 Ctrl + PageDown"},
      {"alt 左键", {Alt}, "left", "快捷键 ⌥ + ←"},
      {"win shift [", {Cmd, Shift}, "[", "快捷键 ⌘ + ⇧ + ["},
      {"ctrl \\", {Ctrl}, "\\", "快捷键 Ctrl + \\"},
      {"optionf12", {Alt}, "f12", "快捷键 ⌥ + F12"},
      {"ＣＴＲＬ Ｃ", {}, nullptr, nullptr},  // full-width letters are other characters
      {"回车", {}, nullptr, nullptr},
      {"删除", {}, nullptr, nullptr},
      {"superman", {}, nullptr, nullptr},
      {"winkey", {}, nullptr, nullptr},
      {"ctrl+", {}, nullptr, nullptr},
      {"alt shift", {}, nullptr, nullptr},
      {"ctrl 回车键盘", {}, nullptr, nullptr},
      {"ctrlab", {}, nullptr, nullptr},
      {"。。", {}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto hit = parse_spoken_key_combo(c.utterance);
    // Has to come before the comparisons below, since a std::string must not be built from a null
    // pointer.
    if (!c.key) {
      EXPECT_FALSE(hit) << c.utterance << " gave " << hit->name;
      continue;
    }
    ASSERT_TRUE(hit) << c.utterance;
    EXPECT_EQ(hit->id, "spoken-combo");
    EXPECT_EQ(hit->name, c.name) << c.utterance;
    EXPECT_TRUE(hit->captures.empty());
    EXPECT_EQ(hit->steps, (std::vector<MacroStep>{KeyCombo{c.modifiers, c.key}})) << c.utterance;
  }
}

TEST(SpokenKeyCombo, MatchedTriggerIsTheUtteranceTrimmedOfWhiteSpaceOnly) {
  // The wide space and the blanks at the ends go, but "。" stays in the reported trigger even
  // though it plays no part in finding the key.
  EXPECT_EQ(parse_spoken_key_combo("\u3000 Ctrl + C。 ")->matched_trigger, "Ctrl + C。");
}
