// Desktop actions: delivering recognized text to the focused application, and the records
// of the input probes and the mouse-input monitor that the engine shows to the pages.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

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

// The input permissions as the pages show them.
struct PermissionStatus {
  std::string platform;
  bool accessibility_granted = false;
  bool input_monitoring_granted = false;
  std::string detail;

  bool operator==(const PermissionStatus&) const = default;
};

// {"platform", "accessibility_granted", "input_monitoring_granted", "detail"} in that order.
kestovane_base::json::Json to_json(const PermissionStatus& status);

// What this platform answers to a permission probe: SendInput needs no grant.
PermissionStatus platform_permission_status();

// The native input method's state as the pages show it. The default is what a platform
// without a native input method reports.
struct ImeStatus {
  bool supported = false;
  bool installed = false;
  bool registered = false;
  bool enabled = false;
  bool connected = false;
  bool active = false;
  std::string detail = "当前平台暂使用系统事件注入";

  bool operator==(const ImeStatus&) const = default;
};

// The six flags, then "detail".
kestovane_base::json::Json to_json(const ImeStatus& status);

// One record of the mouse-input monitor, tagged by "kind" in its JSON form.
struct MouseInputEvent {
  struct Button {
    std::string channel;
    bool pressed = false;
    bool operator==(const Button&) const = default;
  };
  struct Scroll {
    std::int32_t delta = 0;
    bool operator==(const Scroll&) const = default;
  };
  struct Motion {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    bool operator==(const Motion&) const = default;
  };
  struct Reset {
    bool operator==(const Reset&) const = default;
  };

  std::variant<Button, Scroll, Motion, Reset> kind;

  bool operator==(const MouseInputEvent&) const = default;
};

// {"kind":"motion","dx":3,"dy":-1} and the like.
kestovane_base::json::Json to_json(const MouseInputEvent& event);

}  // namespace kestovane_input
