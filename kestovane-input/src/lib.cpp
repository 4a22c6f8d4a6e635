#include "kestovane_input/lib.hpp"

#include <array>
#include <type_traits>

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

json::Json to_json(const PermissionStatus& status) {
  json::Json j = json::Json::object();
  j["platform"] = status.platform;
  j["accessibility_granted"] = status.accessibility_granted;
  j["input_monitoring_granted"] = status.input_monitoring_granted;
  j["detail"] = status.detail;
  return j;
}

PermissionStatus platform_permission_status() {
  return PermissionStatus{
      .platform = "windows",
      .accessibility_granted = true,
      .input_monitoring_granted = true,
      .detail = "Windows SendInput 可直接输入，管理员权限窗口需同步提权",
  };
}

json::Json to_json(const ImeStatus& status) {
  json::Json j = json::Json::object();
  j["supported"] = status.supported;
  j["installed"] = status.installed;
  j["registered"] = status.registered;
  j["enabled"] = status.enabled;
  j["connected"] = status.connected;
  j["active"] = status.active;
  j["detail"] = status.detail;
  return j;
}

json::Json to_json(const MouseInputEvent& event) {
  json::Json j = json::Json::object();
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, MouseInputEvent::Button>) {
          j["kind"] = "button";
          j["channel"] = e.channel;
          j["pressed"] = e.pressed;
        } else if constexpr (std::is_same_v<E, MouseInputEvent::Scroll>) {
          j["kind"] = "scroll";
          j["delta"] = e.delta;
        } else if constexpr (std::is_same_v<E, MouseInputEvent::Motion>) {
          j["kind"] = "motion";
          j["dx"] = e.dx;
          j["dy"] = e.dy;
        } else {
          j["kind"] = "reset";
        }
      },
      event.kind);
  return j;
}

}  // namespace kestovane_input
