#include "kestovane_input/lib.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kestovane_base/log.hpp"
#include "kestovane_input/windows.hpp"

namespace kestovane_input {

namespace json = kestovane_base::json;
namespace klog = kestovane_base::log;

namespace {

constexpr std::array<json::EnumEntry<InjectionMode>, 4> kModeNames{{
    {"native_ime", InjectionMode::NativeIme},
    {"auto_paste_restore", InjectionMode::AutoPasteRestore},
    {"auto_paste_keep_clipboard", InjectionMode::AutoPasteKeepClipboard},
    {"clipboard_only", InjectionMode::ClipboardOnly},
}};

constexpr std::string_view kTarget = "kestovane_input";
constexpr auto kPastePause = std::chrono::milliseconds(35);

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

std::string InputError::display() const {
  switch (kind) {
    case Kind::Clipboard:
      return "clipboard unavailable: " + message;
    case Kind::KeySimulation:
      return "key simulation failed: " + message;
  }
  return message;
}

Desktop Desktop::current() {
  return Desktop{kestovane_platform::keyboard::current(), kestovane_platform::clipboard::current(),
                 kestovane_platform::launcher::current(),
                 [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
                 pause_until_stopped};
}

void pause_until_stopped(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any woken;
  std::unique_lock lock(m);
  // Nothing but the stop ends the wait early; spurious wake-ups are waited out.
  woken.wait_for(lock, stop, duration, [] { return false; });
}

std::expected<InjectionOutcome, InputError> inject_text(std::string_view text, InjectionMode mode) {
  return inject_text(text, mode, Desktop::current());
}

std::expected<InjectionOutcome, InputError> inject_text(std::string_view text, InjectionMode mode,
                                                        const Desktop& desktop) {
  if (text.empty()) return InjectionOutcome{"识别结果为空", false, false};
  switch (mode) {
    case InjectionMode::NativeIme:
    case InjectionMode::AutoPasteRestore: {
      // Typed as key events, so the clipboard is never touched and has nothing to restore.
      auto typed = windows::send_unicode_text(text, *desktop.keyboard);
      if (!typed) return std::unexpected(typed.error());
      return InjectionOutcome{std::nullopt, true, false};
    }
    case InjectionMode::AutoPasteKeepClipboard: {
      auto copied = copy_to_clipboard(text, desktop);
      if (!copied) return std::unexpected(copied.error());
      // The focused application must see the new clipboard owner before the paste arrives.
      desktop.sleep(kPastePause);
      auto pasted = windows::simulate_ctrl_v(*desktop.keyboard);
      if (!pasted) {
        std::string why = pasted.error().display();
        klog::warn(kTarget, "auto-paste unavailable ({}); text kept in clipboard", why);
        return InjectionOutcome{"自动粘贴不可用（" + why + "），已保留在剪贴板", false, true};
      }
      return InjectionOutcome{std::nullopt, true, true};
    }
    case InjectionMode::ClipboardOnly: {
      auto copied = copy_to_clipboard(text, desktop);
      if (!copied) return std::unexpected(copied.error());
      return InjectionOutcome{"已复制到剪贴板", false, true};
    }
  }
  return std::unexpected(InputError::key_simulation("unknown injection mode"));
}

std::expected<void, InputError> copy_to_clipboard(std::string_view text) {
  return copy_to_clipboard(text, Desktop::current());
}

std::expected<void, InputError> copy_to_clipboard(std::string_view text, const Desktop& desktop) {
  auto set = desktop.clipboard->set_text(text);
  if (!set) return std::unexpected(InputError::clipboard(set.error()));
  return {};
}

json::Json to_json(const PermissionStatus& status) {
  json::Json out = json::Json::object();
  out["platform"] = status.platform;
  out["accessibility_granted"] = status.accessibility_granted;
  out["input_monitoring_granted"] = status.input_monitoring_granted;
  out["detail"] = status.detail;
  return out;
}

PermissionStatus check_permissions() {
#if defined(_WIN32)
  return PermissionStatus{"windows", true, true,
                          "Windows SendInput 可直接输入，管理员权限窗口需同步提权"};
#else
  // The pages word their hints (theme, shortcuts) by this platform name.
  return PermissionStatus{"linux", true, true, "X11 XTest 可直接输入，无需额外授权"};
#endif
}

bool prompt_accessibility_if_missing_throttled() {
  return true;
}

}  // namespace kestovane_input
