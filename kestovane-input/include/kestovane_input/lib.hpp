// Desktop actions: delivering recognized text to the focused application.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kestovane_base/json.hpp"

namespace kestovane_input {

// How recognized text reaches the focused application. Declared in the order the settings
// list them; the JSON form is the snake_case name.
enum class InjectionMode { NativeIme, AutoPasteRestore, AutoPasteKeepClipboard, ClipboardOnly };

// "native_ime", "auto_paste_restore", "auto_paste_keep_clipboard", "clipboard_only".
std::string_view injection_mode_json_name(InjectionMode mode);
// "NativeIme", "AutoPasteRestore", ... as the diagnostics show them.
std::string_view injection_mode_display_name(InjectionMode mode);

kestovane_base::json::Json to_json(InjectionMode mode);
// Only the four names, exactly; anything else fails with the reader's text.
std::expected<InjectionMode, std::string> from_json(kestovane_base::json::ValueRef value,
                                                    kestovane_base::json::Tag<InjectionMode>);

}  // namespace kestovane_input
