#include "kestovane_input/lib.hpp"

#include <array>

namespace kestovane_input {

namespace json = kestovane_base::json;

namespace {

constexpr std::array<json::EnumEntry<InjectionMode>, 4> kModeNames{{
    {"native_ime", InjectionMode::NativeIme},
    {"auto_paste_restore", InjectionMode::AutoPasteRestore},
    {"auto_paste_keep_clipboard", InjectionMode::AutoPasteKeepClipboard},
    {"clipboard_only", InjectionMode::ClipboardOnly},
}};

}  // namespace

std::string_view injection_mode_json_name(InjectionMode mode) {
  return json::enum_name(kModeNames, mode);
}

std::string_view injection_mode_display_name(InjectionMode mode) {
  switch (mode) {
    case InjectionMode::NativeIme:
      return "NativeIme";
    case InjectionMode::AutoPasteRestore:
      return "AutoPasteRestore";
    case InjectionMode::AutoPasteKeepClipboard:
      return "AutoPasteKeepClipboard";
    case InjectionMode::ClipboardOnly:
      return "ClipboardOnly";
  }
  return {};
}

json::Json to_json(InjectionMode mode) {
  return std::string(injection_mode_json_name(mode));
}

std::expected<InjectionMode, std::string> from_json(json::ValueRef value,
                                                    json::Tag<InjectionMode>) {
  return json::read_enum(value, kModeNames);
}

}  // namespace kestovane_input
