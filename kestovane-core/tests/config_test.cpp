/*
 * Checks how the AppConfig record is read from JSON, written back, masked for display, patched and
 * taken out of a command argument. Most tests start from the small valid record of minimal(),
 * change one key on a copy with with() or without(), and turn it into an AppConfig through read().
 * Error tests call the reader directly and compare the whole message, so its wording is part of
 * what is fixed here. The tests share no mutable state and can run in any order.
 */
#include "kestovane_core/config.hpp"

#include <gtest/gtest.h>

namespace json = kestovane_base::json;
using json::Json;
using kestovane_core::config::AppConfig;
using kestovane_core::config::ThemeMode;

namespace {

// The five required keys and nothing else.
Json minimal() {
  return json::parse_strict(R"({
    "recordings_dir": "/rec",
    "injection_mode": "clipboard_only",
    "show_hud_on_record": false,
    "auto_connect_on_launch": true,
    "asr": {"provider": "disabled", "model_dir": "/m", "threads": 2, "worker_python": null,
            "idle_unload_secs": 0, "cloud_base_url": "https://x/v1", "cloud_api_key": "sk-1",
            "cloud_model": "whisper-1"}
  })")
      .value();
}

// Takes the record by value, so the caller's copy stays as it was. An absent key is added and a
// present one is overwritten.
Json with(Json base, std::string_view key, Json value) {
  base[std::string(key)] = std::move(value);
  return base;
}

// Erasing a key that is not there changes nothing, so a misspelt key would silently hand back the
// full record.
Json without(Json base, std::string_view key) {
  base.erase(std::string(key));
  return base;
}

// Only for input that must be accepted, since it unwraps the result at once. Tests that expect a
// refusal call from_json themselves to get at the error.
AppConfig read(const Json& value) {
  return AppConfig::from_json(json::ValueRef(value)).value();
}

// The positional form of a record, cut to `count` values.
Json as_array(const AppConfig& c, std::size_t count) {
  // Relies on to_json() writing its keys in declaration order, as that order gives each value its
  // position. A count above 16 simply yields all 16 values.
  Json out = Json::array();
  // The object needs a name because items() refers to it while the loop runs.
  const Json object = c.to_json().value();
  for (auto& [key, value] : object.items()) {
    // Tested before the push, so a count of 0 gives an empty array.
    if (out.size() == count) break;
    out.push_back(value);
  }
  return out;
}

}  // namespace

TEST(AppConfigRead, AbsentKeysTakeTheirDefaults) {
  const AppConfig c = read(minimal());
  EXPECT_EQ(c.ble_address, std::nullopt);
  EXPECT_EQ(c.recordings_dir, std::filesystem::path("/rec"));
  EXPECT_EQ(c.injection_mode, kestovane_input::InjectionMode::ClipboardOnly);
  EXPECT_FALSE(c.wechat_dictation);
  EXPECT_EQ(c.theme_mode, ThemeMode::System);
  EXPECT_FALSE(c.debug_mode);
  EXPECT_TRUE(c.voice_macros_enabled);
  EXPECT_EQ(c.macro_preset_version, 0u);  // so that an old file is upgraded at load
  EXPECT_EQ(c.voice_macros, kestovane_core::macros::default_voice_macros());
  // The record sets cloud_base_url only inside asr. The top-level key of the same name is a
  // separate setting and still takes its default.
  EXPECT_EQ(c.cloud_base_url, kestovane_core::config::default_cloud_base_url());
  EXPECT_EQ(c.update_channel, "stable");
  EXPECT_EQ(c.install_id, "");
  EXPECT_TRUE(c.telemetry_enabled);
  EXPECT_EQ(c.asr.cloud_api_key, "sk-1");

  // Null and the empty string differ: null reads as no address, while "" is an address that is set
  // but empty.
  EXPECT_EQ(read(with(minimal(), "ble_address", nullptr)).ble_address, std::nullopt);
  EXPECT_EQ(read(with(minimal(), "ble_address", "")).ble_address, std::optional<std::string>(""));
  // The default macros stand in for an absent key only. A list given as empty stays empty, so a
  // user can remove all macros.
  EXPECT_TRUE(read(with(minimal(), "voice_macros", Json::array())).voice_macros.empty());
  // Values are not checked beyond their type.
  const AppConfig odd = read(with(with(minimal(), "update_channel", ""), "install_id", " x "));
  EXPECT_EQ(odd.update_channel, "");
  EXPECT_EQ(odd.install_id, " x ");
}

TEST(AppConfigRead, ReaderErrors) {
  // Writing a parsed record out gives all 16 keys, so each case below that alters one key can fail
  // only because of that key.
  const Json full = read(minimal()).to_json().value();
  // Sixteen values plus the one pushed next make 17, one more than the record has fields.
  Json huge = as_array(read(minimal()), 16);
  huge.push_back(1);
  struct Case {
    const char* label;
    Json value;
    const char* error;
  };
  // In object form a bad value is reported ahead of absent keys. In array form the length in the
  // message is the zero-based position of the first value that is missing and has no default, not
  // the size of the array: with 3 values, position 3 (wechat_dictation) is filled in and position
  // 4 (show_hud_on_record) fails, hence "invalid length 4". An empty array fails at 0, because
  // ble_address may be left out by key but not by position.
  const Case cases[] = {
      {"empty object", Json::object(), "missing field `recordings_dir`"},
      {"first absent required key in declaration order",
       without(without(full, "asr"), "show_hud_on_record"), "missing field `show_hud_on_record`"},
      {"bad value before absent key", with(Json::object(), "theme_mode", "Dark"),
       "unknown variant `Dark`, expected one of `system`, `dark`, `light`"},
      {"injection mode by display name", with(full, "injection_mode", "ClipboardOnly"),
       "unknown variant `ClipboardOnly`, expected one of `native_ime`, `auto_paste_restore`, "
       "`auto_paste_keep_clipboard`, `clipboard_only`"},
      {"negative version", with(full, "macro_preset_version", -1),
       "invalid value: integer `-1`, expected u32"},
      {"version beyond 32 bits", with(full, "macro_preset_version", 4294967296ull),
       "invalid value: integer `4294967296`, expected u32"},
      {"fractional version", with(full, "macro_preset_version", 3.0),
       "invalid type: floating point `3.0`, expected u32"},
      {"numeric address", with(full, "ble_address", 5),
       "invalid type: integer `5`, expected a string"},
      {"null folder", with(full, "recordings_dir", nullptr),
       "invalid type: null, expected path string"},
      {"null channel", with(full, "update_channel", nullptr),
       "invalid type: null, expected a string"},
      {"string flag", with(full, "debug_mode", "yes"),
       "invalid type: string \"yes\", expected a boolean"},
      {"bad macro", with(full, "voice_macros", Json::array({1})),
       "invalid type: integer `1`, expected struct VoiceMacro"},
      {"recognizer without threads", with(full, "asr", without(full["asr"], "threads")),
       "missing field `threads`"},
      {"number", Json(5), "invalid type: integer `5`, expected struct AppConfig"},
      {"null", Json(nullptr), "invalid type: null, expected struct AppConfig"},
      {"empty array", Json::array(),
       "invalid length 0, expected struct AppConfig with 16 elements"},
      {"array without show_hud_on_record", as_array(read(minimal()), 3),
       "invalid length 4, expected struct AppConfig with 16 elements"},
      {"array without asr", as_array(read(minimal()), 6),
       "invalid length 11, expected struct AppConfig with 16 elements"},
      {"array of 17", huge, "invalid length 17, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto result = AppConfig::from_json(json::ValueRef(c.value));
    // Stops here if the input was accepted, as there would be no error to read on the next line.
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error(), c.error) << c.label;
  }
}

TEST(AppConfigRead, ErrorsFromTextCarryTheirPlace) {
  EXPECT_EQ(AppConfig::from_json_str("{}").error(),
            "missing field `recordings_dir` at line 1 column 2");
  EXPECT_EQ(
      AppConfig::from_json_str("{\n  \"theme_mode\": \"Dark\"\n}").error(),
      "unknown variant `Dark`, expected one of `system`, `dark`, `light` at line 2 column 22");
  // The second key ends at column 31, so the repeat is refused at the key, before its value is
  // read.
  EXPECT_EQ(AppConfig::from_json_str(R"({"debug_mode":true,"debug_mode":false})").error(),
            "duplicate field `debug_mode` at line 1 column 31");
  EXPECT_EQ(AppConfig::from_json_str("{").error(),
            "EOF while parsing an object at line 1 column 1");
}

TEST(AppConfigRead, PositionalFormFillsTheTail) {
  // These fields get values other than their defaults, so a value lost or read from the wrong
  // position shows up in the comparison.
  AppConfig full = read(minimal());
  full.ble_address = "AA:BB";
  full.theme_mode = ThemeMode::Light;
  full.macro_preset_version = 7;
  full.install_id = "id";
  EXPECT_EQ(read(as_array(full, 16)), full);
  // Twelve values end with asr, the last field without a default. The four after it are filled in,
  // which is why install_id comes back empty and not as "id".
  AppConfig head = read(as_array(full, 12));
  EXPECT_EQ(head.ble_address, full.ble_address);
  EXPECT_EQ(head.macro_preset_version, 7u);
  EXPECT_EQ(head.asr, full.asr);
  EXPECT_EQ(head.install_id, "");
  EXPECT_EQ(head.update_channel, "stable");
}

TEST(AppConfigWrite, KeysInDeclarationOrderAndUnknownKeysDropped) {
  // The reader ignores a key it does not know, and writing then loses it. A patch with such a key
  // is refused instead.
  const AppConfig c = read(with(minimal(), "window_size", Json::array({800, 600})));
  const Json value = c.to_json().value();
  std::vector<std::string> keys;
  for (auto& [key, v] : value.items()) keys.push_back(key);
  // This order is also the positional form, so moving a field would change the meaning of records
  // stored as arrays.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "ble_address", "recordings_dir", "injection_mode", "wechat_dictation",
                      "show_hud_on_record", "auto_connect_on_launch", "theme_mode", "debug_mode",
                      "voice_macros_enabled", "macro_preset_version", "voice_macros", "asr",
                      "cloud_base_url", "update_channel", "install_id", "telemetry_enabled"}));
  // An unset address is written as null and not left out, which keeps every later value at its
  // position.
  EXPECT_TRUE(value["ble_address"].is_null());
  EXPECT_EQ(value["install_id"], "");

  const std::string compact = c.to_json_string().value();
  EXPECT_TRUE(compact.starts_with(
      R"({"ble_address":null,"recordings_dir":"/rec","injection_mode":"clipboard_only",)"));
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  EXPECT_EQ(compact.find("\": "), std::string::npos);
  const std::string pretty = c.to_json_pretty().value();
  EXPECT_TRUE(pretty.starts_with("{\n  \"ble_address\": null,\n  \"recordings_dir\": \"/rec\",\n"));
  EXPECT_TRUE(pretty.ends_with("\n  \"telemetry_enabled\": true\n}"));
  EXPECT_EQ(AppConfig::from_json_str(pretty).value(), c);
}

TEST(AppConfigWrite, PathThatIsNotUnicodeCannotBeWritten) {
  AppConfig c = read(minimal());
  // The byte 0xff never occurs in valid UTF-8, so this path has no JSON string form. Both writers
  // return an error in place of a damaged path.
  c.recordings_dir = std::string("/rec/\xff");
  EXPECT_EQ(c.to_json().error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(c.to_json_pretty().error(), "path contains invalid UTF-8 characters");
}

TEST(AppConfigApiKey, MaskedTowardsThePagesAndKeptWhenSentBack) {
  const AppConfig stored = read(minimal());  // key "sk-1"
  const AppConfig page = stored.masked_for_pages();
  EXPECT_EQ(page.asr.cloud_api_key, kestovane_core::config::API_KEY_MASK);
  // Searches the whole text, so a key copied into any other field would be found too.
  EXPECT_EQ(page.to_json_string().value().find("sk-1"), std::string::npos);

  // Goes through JSON as a page's answer would, so the mask itself has to survive writing and
  // reading.
  AppConfig back = read(page.to_json().value());
  back.theme_mode = ThemeMode::Dark;
  // Only a key equal to the mask is replaced by the stored one. The other fields keep what was
  // sent back, here the dark theme.
  back.keep_stored_api_key(stored);
  EXPECT_EQ(back.asr.cloud_api_key, "sk-1");
  EXPECT_EQ(back.theme_mode, ThemeMode::Dark);

  // An empty key means the user cleared it, so it must not bring the stored key back.
  AppConfig cleared = page;
  cleared.asr.cloud_api_key = "";
  cleared.keep_stored_api_key(stored);
  EXPECT_EQ(cleared.asr.cloud_api_key, "");
  AppConfig replaced = page;
  replaced.asr.cloud_api_key = "sk-2";
  replaced.keep_stored_api_key(stored);
  EXPECT_EQ(replaced.asr.cloud_api_key, "sk-2");

  // With no key stored, the mask is not shown, so a page can tell an unset key from a hidden one.
  AppConfig empty = stored;
  empty.asr.cloud_api_key.clear();
  EXPECT_EQ(empty.masked_for_pages().asr.cloud_api_key, "");
}

TEST(UpdateConfigArgument, ReadsTheRecordOrNamesTheProblem) {
  const std::string prefix = "invalid args `config` for command `update_config`: ";
  EXPECT_EQ(kestovane_core::config::update_config_argument(Json::object()).error(),
            prefix + "command update_config missing required key config");
  EXPECT_EQ(
      kestovane_core::config::update_config_argument(Json{{"config", Json::object()}}).error(),
      prefix + "missing field `recordings_dir`");
  // A null under the key counts as present and fails on its type, unlike the absent key above.
  EXPECT_EQ(kestovane_core::config::update_config_argument(Json{{"config", nullptr}}).error(),
            prefix + "invalid type: null, expected struct AppConfig");
  auto ok = kestovane_core::config::update_config_argument(Json{{"config", minimal()}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, read(minimal()));
}

TEST(AppConfigPatch, MergesAndRefuses) {
  const AppConfig base = read(minimal());
  struct Case {
    const char* patch;
    const char* error;  // nullptr: succeeds
  };
  // Unknown keys are refused at the top level and inside asr, and the message gives the bare key
  // without its parent. With several, the alphabetically first is named: alpha, though zeta is
  // written before it. Bad values carry the same messages as the reader.
  const Case refused[] = {
      {R"({"asr": 5})", "配置更改必须是对象"},
      {"[1]", "配置更改必须是对象"},
      {"null", "配置更改必须是对象"},
      {R"({"foo": 1})", "未知配置字段 foo"},
      {R"({"zeta": 1, "alpha": 2})", "未知配置字段 alpha"},
      {R"({"asr": {"nope": 1}})", "未知配置字段 nope"},
      {R"({"theme_mode": "Dark"})",
       "unknown variant `Dark`, expected one of `system`, `dark`, `light`"},
      {R"({"recordings_dir": null})", "invalid type: null, expected path string"},
      {R"({"voice_macros": [{"id": "x"}]})", "missing field `name`"},
  };
  for (const auto& c : refused) {
    auto result = base.patched(json::parse_strict(c.patch).value());
    ASSERT_FALSE(result) << c.patch;
    EXPECT_EQ(result.error(), c.error) << c.patch;
  }

  // The file system would see only the text before a NUL: every path setting refuses one,
  // and the settings stay as they were.
  const std::string nul("/tmp/rec\0/etc", 13);
  // The length of 13 counts 8 characters, the NUL and 4 more. Without it the string would end
  // after "/tmp/rec" and the patches would hold no NUL.
  const Json with_nul[] = {
      Json{{"recordings_dir", nul}},
      Json{{"asr", {{"model_dir", nul}}}},
      Json{{"asr", {{"worker_python", nul}}}},
  };
  for (const auto& patch : with_nul) {
    auto result = base.patched(patch);
    ASSERT_FALSE(result) << patch.dump();
    EXPECT_EQ(result.error(), "invalid value: string \"/tmp/rec\\0/etc\", expected path string")
        << patch.dump();
  }
  auto from_text = AppConfig::from_json_str(R"({"recordings_dir":"/a\u0000b"})");
  ASSERT_FALSE(from_text);
  EXPECT_TRUE(from_text.error().starts_with(
      "invalid value: string \"/a\\0b\", expected path string at line 1"))
      << from_text.error();

  EXPECT_EQ(base.patched(Json::object()).value(), base);
  AppConfig expected = base;
  expected.theme_mode = ThemeMode::Dark;
  EXPECT_EQ(base.patched(Json{{"theme_mode", "dark"}}).value(), expected);
  expected = base;
  // Objects merge key by key: a patch naming only threads leaves the other asr settings alone.
  expected.asr.threads = 2 + 1;
  EXPECT_EQ(base.patched(json::parse_strict(R"({"asr": {"threads": 3}})").value()).value(),
            expected);
  // Lists are replaced whole, so an empty voice_macros removes the defaults instead of adding
  // nothing to them.
  expected = base;
  expected.voice_macros.clear();
  expected.ble_address = "AA";
  expected.debug_mode = true;
  EXPECT_EQ(base.patched(json::parse_strict(
                             R"({"voice_macros": [], "ble_address": "AA", "debug_mode": true})")
                             .value())
                .value(),
            expected);
  // The key as held in memory goes through the merge unchanged.
  EXPECT_EQ(base.patched(Json{{"debug_mode", true}})->asr.cloud_api_key, "sk-1");
}
