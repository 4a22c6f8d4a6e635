/*
 * Converts the application's settings between AppConfig and JSON, and keeps the cloud API key
 * intact when settings travel to the pages and back. Reading accepts an object with named keys or
 * an array in fixed field order; both start from the same absent-key values and overwrite what the
 * record supplies. Writing produces an object, which the two string forms dump. What was learned
 * about the settings file at load is held in loaded_file, outside the JSON, so a configuration
 * rebuilt from JSON has to take it over from the current one before it is saved.
 */
#include "kestovane_core/config.hpp"

#include <array>

#include "record_reader.hpp"

namespace kestovane_core::config {

namespace json = kestovane_base::json;
using json::Json;
using json::ValueRef;

namespace {

// Serves both reading and writing, so these strings are also what saved settings hold; renaming
// one changes what can be read back.
constexpr std::array<json::EnumEntry<ThemeMode>, 3> kThemeNames{{
    {"system", ThemeMode::System},
    {"dark", ThemeMode::Dark},
    {"light", ThemeMode::Light},
}};

// Quoted in the array form's errors; the count has to follow the number of fields from_array
// reads.
constexpr std::string_view kSeqLength = "struct AppConfig with 16 elements";

// A record read without these keys takes these values (a fresh installation differs in
// `macro_preset_version` and in the folders, see load_or_default).
AppConfig absent_key_defaults() {
  AppConfig c;
  // A record without the key counts as version 0, so load_or_default treats it as older than any
  // higher preset version and merges in the built-in macros it lacks.
  c.macro_preset_version = 0;
  c.cloud_base_url = default_cloud_base_url();
  c.update_channel = default_update_channel();
  return c;
}

std::expected<AppConfig, std::string> from_object(ValueRef value) {
  AppConfig c = absent_key_defaults();
  // Tells an absent key from an empty list: "voice_macros": [] sets the flag and stays empty,
  // while a record without the key gets the default macros.
  bool have_macros = false;
  using kestovane_core::detail::field;
  const kestovane_core::detail::Field fields[] = {
      field("ble_address", false, c.ble_address),
      field("recordings_dir", true, c.recordings_dir),
      field("injection_mode", true, c.injection_mode),
      field("wechat_dictation", false, c.wechat_dictation),
      field("show_hud_on_record", true, c.show_hud_on_record),
      field("auto_connect_on_launch", true, c.auto_connect_on_launch),
      field("theme_mode", false, c.theme_mode),
      field("debug_mode", false, c.debug_mode),
      field("voice_macros_enabled", false, c.voice_macros_enabled),
      field("macro_preset_version", false, c.macro_preset_version),
      {"voice_macros", false,
       [&](ValueRef v) -> std::expected<void, std::string> {
         KV_TRY(c.voice_macros, json::read<std::vector<macros::VoiceMacro>>(v));
         have_macros = true;
         return {};
       }},
      field("asr", true, c.asr),
      field("cloud_base_url", false, c.cloud_base_url),
      field("update_channel", false, c.update_channel),
      field("install_id", false, c.install_id),
      field("telemetry_enabled", false, c.telemetry_enabled),
  };
  KV_TRY_VOID(kestovane_core::detail::read_fields(value, fields));
  if (!have_macros) c.voice_macros = macros::default_voice_macros();
  return c;
}

// Values are taken strictly in order, so only the end of the array can be left out. With 6
// elements, the fields up to auto_connect_on_launch are filled, the next five take their defaults,
// and asr then fails with position 11. A record therefore needs at least 12 elements, and only the
// last four fields can really be absent.
std::expected<AppConfig, std::string> from_array(ValueRef value) {
  AppConfig c = absent_key_defaults();
  json::SeqReader seq(value);
  // A value without a default that is not there is named by its position in the record.
  auto required = [&]<typename T>(T& target,
                                  std::size_t position) -> std::expected<void, std::string> {
    if (seq.at_end())
      return std::unexpected(value.at_end(json::invalid_length_text(position, kSeqLength)));
    KV_TRY(target, seq.next<T>(kSeqLength));
    return {};
  };
  auto optional = [&]<typename T>(T& target) -> std::expected<void, std::string> {
    if (seq.at_end()) return {};
    KV_TRY(target, seq.next<T>(kSeqLength));
    return {};
  };
  // In this form `ble_address` too is required.
  KV_TRY_VOID(required(c.ble_address, 0));
  KV_TRY_VOID(required(c.recordings_dir, 1));
  KV_TRY_VOID(required(c.injection_mode, 2));
  KV_TRY_VOID(optional(c.wechat_dictation));
  KV_TRY_VOID(required(c.show_hud_on_record, 4));
  KV_TRY_VOID(required(c.auto_connect_on_launch, 5));
  KV_TRY_VOID(optional(c.theme_mode));
  KV_TRY_VOID(optional(c.debug_mode));
  KV_TRY_VOID(optional(c.voice_macros_enabled));
  KV_TRY_VOID(optional(c.macro_preset_version));
  if (seq.at_end()) {
    c.voice_macros = macros::default_voice_macros();
  } else {
    KV_TRY_VOID(optional(c.voice_macros));
  }
  KV_TRY_VOID(required(c.asr, 11));
  KV_TRY_VOID(optional(c.cloud_base_url));
  KV_TRY_VOID(optional(c.update_channel));
  KV_TRY_VOID(optional(c.install_id));
  KV_TRY_VOID(optional(c.telemetry_enabled));
  KV_TRY_VOID(seq.finish());
  return c;
}

}  // namespace

std::string_view theme_mode_name(ThemeMode mode) {
  return json::enum_name(kThemeNames, mode);
}

Json to_json(ThemeMode mode) {
  return std::string(theme_mode_name(mode));
}

// The Tag argument only selects the overload, since functions cannot be overloaded on their return
// type.
std::expected<ThemeMode, std::string> from_json(ValueRef value, json::Tag<ThemeMode>) {
  return json::read_enum(value, kThemeNames);
}

// Changing this value alone does not reach files that already store the old one: load_or_default
// replaces only an address equal to FORMER_DEFAULT_CLOUD_BASE_URL.
std::string default_cloud_base_url() {
  return "http://203.0.113.18:8080";
}

std::string default_update_channel() {
  return "stable";
}

// The key is written as the asr record holds it; save() puts the protected form into a copy before
// converting. loaded_file is not part of the result.
std::expected<Json, std::string> AppConfig::to_json() const {
  auto recordings = json::path_to_json(recordings_dir);
  if (!recordings) return std::unexpected(std::move(recordings).error());
  auto asr_json = asr.to_json();
  if (!asr_json) return std::unexpected(std::move(asr_json).error());
  Json list = Json::array();
  // Direct access to the underlying vector allows the reserve; the reference must not be used once
  // list is moved into the builder.
  auto& macros = list.get_ref<Json::array_t&>();
  macros.reserve(voice_macros.size());
  for (const auto& m : voice_macros) macros.push_back(m.to_json());
  return json::ObjectBuilder(16)
      .add("ble_address", ble_address ? Json(*ble_address) : Json(nullptr))
      .add("recordings_dir", std::move(*recordings))
      .add("injection_mode", kestovane_input::to_json(injection_mode))
      .add("wechat_dictation", wechat_dictation)
      .add("show_hud_on_record", show_hud_on_record)
      .add("auto_connect_on_launch", auto_connect_on_launch)
      .add("theme_mode", config::to_json(theme_mode))
      .add("debug_mode", debug_mode)
      .add("voice_macros_enabled", voice_macros_enabled)
      .add("macro_preset_version", macro_preset_version)
      .add("voice_macros", std::move(list))
      .add("asr", std::move(*asr_json))
      .add("cloud_base_url", cloud_base_url)
      .add("update_channel", update_channel)
      .add("install_id", install_id)
      .add("telemetry_enabled", telemetry_enabled)
      .take();
}

std::expected<std::string, std::string> AppConfig::to_json_string() const {
  auto value = to_json();
  if (!value) return std::unexpected(std::move(value).error());
  return json::try_dump_compact(*value);
}

std::expected<std::string, std::string> AppConfig::to_json_pretty() const {
  auto value = to_json();
  if (!value) return std::unexpected(std::move(value).error());
  return json::try_dump_pretty(*value);
}

std::expected<AppConfig, std::string> AppConfig::from_json(ValueRef value) {
  if (value->is_object()) return from_object(value);
  if (value->is_array()) return from_array(value);
  return std::unexpected(value.invalid_type("struct AppConfig"));
}

std::expected<AppConfig, std::string> AppConfig::from_json_str(std::string_view text) {
  return json::read_text<AppConfig>(text);
}

AppConfig AppConfig::masked_for_pages() const {
  AppConfig copy = *this;
  // An empty key stays empty, so the pages can tell "no key" from a hidden one.
  if (!copy.asr.cloud_api_key.empty()) copy.asr.cloud_api_key = std::string(API_KEY_MASK);
  return copy;
}

void AppConfig::keep_stored_api_key(const AppConfig& current) {
  // Must come before carry_loaded_file: the mask is itself a non-empty string and would count
  // there as a newly entered key.
  if (asr.cloud_api_key == API_KEY_MASK) asr.cloud_api_key = current.asr.cloud_api_key;
  carry_loaded_file(current);
}

void AppConfig::carry_loaded_file(const AppConfig& from) {
  loaded_file = from.loaded_file;
  // save() writes the unopened value back while the key is empty. A new key ends that, so emptying
  // the key later does not bring the old one back.
  if (!asr.cloud_api_key.empty()) loaded_file.unopened_api_key.clear();
}

std::expected<AppConfig, std::string> update_config_argument(const Json& args) {
  constexpr std::string_view kPrefix = "invalid args `config` for command `update_config`: ";
  // The key is checked first because operator[] on a const Json must not be given a missing key.
  if (!args.is_object() || !args.contains("config"))
    return std::unexpected(std::string(kPrefix) +
                           "command update_config missing required key config");
  auto config = AppConfig::from_json(ValueRef(args["config"]));
  if (!config) return std::unexpected(std::string(kPrefix) + config.error());
  return config;
}

}  // namespace kestovane_core::config
