#include "kestovane_input/lib.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kestovane_base/log.hpp"
#include "kestovane_base/text.hpp"
#include "kestovane_input/windows.hpp"

namespace kestovane_input {

namespace json = kestovane_base::json;
using Input = kestovane_platform::keyboard::KeyInput;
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
  return Desktop{kestovane_platform::keyboard::current(),
                 kestovane_platform::clipboard::current(),
                 kestovane_platform::launcher::current(),
                 [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
                 pause_until_stopped,
                 kestovane_platform::input_method::current()};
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

namespace {

namespace keyboard = kestovane_platform::keyboard;
namespace clipboard = kestovane_platform::clipboard;

// How long a paste may take before the target is seen not to have taken it: the target reads
// the clipboard when it handles the chord, which a busy application does late.
constexpr auto kTakeLimit = std::chrono::seconds(3);
// A toolkit reads the pasted text in its main loop after asking for it, and drops the read
// when the clipboard changes meanwhile (GTK 3 on Wayland does): the earlier clipboard comes
// back only after this.
constexpr auto kRestoreAfterTaken = std::chrono::milliseconds(300);

// How long Ctrl stays down after the V at most, waiting for the target to take the paste. A
// compositor that hands the keys to its input method first (kwin with fcitx5 as its own) sends
// the window the modifier state at once but the keys only once the input method gave them back:
// a Ctrl released right after the V is up before the V arrives, and the window types "v".
constexpr auto kCtrlHold = std::chrono::milliseconds(500);

const Input kCtrlVPressed[] = {
    {0x11, 0, 0, 0, 0},
    {0x56, 0, 0, 0, 0},
    {0x56, 0, windows::KEYEVENTF_KEYUP, 0, 0},
};
const Input kCtrlUp[] = {{0x11, 0, windows::KEYEVENTF_KEYUP, 0, 0}};

// What became of a paste: the chord's report, and whether a program read the clipboard.
struct Paste {
  keyboard::SendReport chord;
  std::optional<bool> taken;  // nullopt: the clipboard cannot tell
  bool delivered() const { return chord.complete() && taken.value_or(true); }
};

Paste paste(const Desktop& desktop) {
  // The focused application must see the new clipboard owner before the paste arrives.
  desktop.sleep(kPastePause);
  Paste out;
  // Only a read after this counts as the target's paste: a clipboard manager has read the new
  // clipboard by now.
  desktop.clipboard->expect_paste();
  // A batch that stops short comes up whole (Ctrl included); a complete one leaves Ctrl down.
  out.chord = windows::send_releasing(*desktop.keyboard, kCtrlVPressed);
  if (out.chord.stop == keyboard::SendReport::Stop::Failed)
    kestovane_platform::input_route::report_failure(desktop.keyboard.get());
  if (!out.chord.complete()) return out;
  out.taken = desktop.clipboard->wait_taken(kCtrlHold);
  const keyboard::SendReport up = desktop.keyboard->send(kCtrlUp);
  if (!up.complete()) {
    kestovane_platform::input_route::report_failure(desktop.keyboard.get());
    // A paste seen taken arrived all the same; one not seen counts as failed with the route.
    if (out.taken != std::optional<bool>(true)) {
      out.chord = up;
      out.chord.stop = keyboard::SendReport::Stop::Failed;
      return out;
    }
    klog::warn(kTarget, "Ctrl did not come up after the paste: {}",
               up.failure.empty() ? desktop.keyboard->route_name() : up.failure);
  }
  if (out.taken && !*out.taken) out.taken = desktop.clipboard->wait_taken(kTakeLimit - kCtrlHold);
  return out;
}

std::string chord_failure(const Paste& p, const Desktop& desktop) {
  if (!p.chord.complete()) {
    return p.chord.failure.empty() ? desktop.keyboard->route_name() + ": Ctrl+V was not sent"
                                   : p.chord.failure;
  }
  return desktop.keyboard->route_name() + ": the focused window did not take the paste";
}

// What became of the earlier clipboard after a paste that was taken.
enum class Earlier {
  Restored,     // back on the clipboard
  NotRestored,  // our text stays there
  CopiedOver,   // the user copied something meanwhile, which stays
};

// Puts the earlier clipboard back once the target has read ours, and only while the clipboard
// still holds our text (the user may have copied something meanwhile): the back end checks and
// restores in one step. Where the back end cannot tell whether the target read the clipboard,
// a restore could come before the target's paste and hand it the earlier clipboard: the
// dictation stays on the clipboard instead.
Earlier restore_clipboard(const Desktop& desktop, const std::optional<clipboard::Snapshot>& before,
                          const Paste& p) {
  if (!before) return Earlier::NotRestored;
  if (!p.taken) {
    klog::info(kTarget,
               "no read of the clipboard can be seen here; the earlier clipboard is not put back");
    return Earlier::NotRestored;
  }
  if (!*p.taken) return Earlier::NotRestored;
  desktop.sleep(kRestoreAfterTaken);
  auto restored = desktop.clipboard->restore_if_ours(*before);
  if (!restored) {
    klog::warn(kTarget, "could not put the earlier clipboard back: {}", restored.error());
    return Earlier::NotRestored;
  }
  return *restored ? Earlier::Restored : Earlier::CopiedOver;
}

// A delivery that did not reach the target: the text stays on the clipboard so nothing is
// lost, and the note says what failed.
std::expected<InjectionOutcome, InputError> keep_on_clipboard(std::string_view text,
                                                              const std::string& why,
                                                              const Desktop& desktop) {
  klog::warn(kTarget, "text not delivered ({}); kept in clipboard", why);
  auto copied = copy_to_clipboard(text, desktop);
  if (!copied) {
    klog::warn(kTarget, "the clipboard failed too: {}", copied.error().display());
    return InjectionOutcome{
        "未能上屏（" + why + "），剪贴板也不可用（" + copied.error().message + "）", false, false};
  }
  return InjectionOutcome{"未能上屏（" + why + "），已保留在剪贴板", false, true};
}

// Pastes `text` in place of typing it, and puts the earlier clipboard back once the target
// has taken the paste.
std::expected<InjectionOutcome, InputError> paste_restoring(std::string_view text,
                                                            const Desktop& desktop) {
  std::optional<clipboard::Snapshot> before;
  if (auto snapshot = desktop.clipboard->snapshot()) {
    before = std::move(*snapshot);
  } else {
    // The dictation goes on; only the earlier clipboard is given up.
    klog::warn(kTarget,
               "the clipboard could not be saved before the paste ({}); it will not be put back",
               snapshot.error());
  }
  auto copied = copy_to_clipboard(text, desktop);
  if (!copied) return std::unexpected(copied.error());
  Paste p = paste(desktop);
  if (!p.delivered()) {
    std::string why = chord_failure(p, desktop);
    klog::warn(kTarget, "text not delivered ({}); kept in clipboard", why);
    return InjectionOutcome{"未能上屏（" + why + "），已保留在剪贴板", false, true};
  }
  const Earlier earlier = restore_clipboard(desktop, before, p);
  return InjectionOutcome{std::nullopt, true, earlier == Earlier::NotRestored};
}

// A line break or a tab can only be typed as the Return or Tab key, which a terminal or a
// form takes as a command; pasted, they are text.
bool has_acting_white_space(std::string_view text) {
  return text.find_first_of("\n\r\t") != std::string_view::npos;
}

// Key events reach the focused application through its input method: one that composes (pinyin)
// takes Latin letters into its composition and commits words of its own choosing. While one
// does, nothing is typed and the whole text goes the way of an untypable rest: pasted, with the
// earlier clipboard put back. The input method itself is left as the user set it.
keyboard::SendReport typed_around_input_method(std::span<const Input> records,
                                               const Desktop& desktop) {
  if (desktop.input_method) {
    if (auto composing = desktop.input_method->composing()) {
      klog::info(kTarget, "{} composes typed keys ({}): the text is pasted", composing->framework,
                 composing->engine);
      return keyboard::SendReport{0, keyboard::SendReport::Stop::Untypable, {}};
    }
  }
  return windows::send_releasing(*desktop.keyboard, records);
}

// Types the text; what the route cannot type goes through the clipboard and the paste chord,
// with the earlier clipboard put back.
std::expected<InjectionOutcome, InputError> type_text(std::string_view text,
                                                      const Desktop& desktop) {
  if (has_acting_white_space(text)) return paste_restoring(text, desktop);
  std::vector<Input> records = windows::unicode_text_inputs(text);
  keyboard::SendReport typed = typed_around_input_method(records, desktop);
  if (typed.complete()) return InjectionOutcome{std::nullopt, true, false};
  if (typed.stop == keyboard::SendReport::Stop::Failed) {
    kestovane_platform::input_route::report_failure(desktop.keyboard.get());
    std::string why = typed.failure.empty()
                          ? desktop.keyboard->route_name() + ": the keys were not all sent"
                          : typed.failure;
    // What was typed is there already (a character is typed by its key-down); the clipboard
    // gets what is missing.
    std::u16string units = kestovane_base::text::utf8_to_utf16(text);
    const std::size_t typed_units = std::min(units.size(), (typed.inserted + 1) / 2);
    if (typed_units == 0) return keep_on_clipboard(text, why, desktop);
    std::string rest =
        kestovane_base::text::utf16_to_utf8(std::u16string_view(units).substr(typed_units));
    return keep_on_clipboard(rest, why, desktop);
  }
  // Untypable from record `inserted` on (a key-down): two records per unit.
  std::u16string units = kestovane_base::text::utf8_to_utf16(text);
  std::string rest = kestovane_base::text::utf16_to_utf8(
      std::u16string_view(units).substr(std::min(units.size(), typed.inserted / 2)));
  return paste_restoring(rest, desktop);
}

}  // namespace

std::expected<InjectionOutcome, InputError> inject_text(std::string_view text, InjectionMode mode,
                                                        const Desktop& desktop) {
  if (text.empty()) return InjectionOutcome{"识别结果为空", false, false};
  switch (mode) {
    case InjectionMode::NativeIme:
    case InjectionMode::AutoPasteRestore:
      // Typed as key events; the clipboard is touched only for what the route cannot type, and
      // then put back.
      return type_text(text, desktop);
    case InjectionMode::AutoPasteKeepClipboard: {
      auto copied = copy_to_clipboard(text, desktop);
      if (!copied) return std::unexpected(copied.error());
      Paste p = paste(desktop);
      if (!p.delivered()) {
        std::string why = p.chord.complete()
                              ? chord_failure(p, desktop)
                              : InputError::key_simulation(chord_failure(p, desktop)).display();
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
  out["input_route"] = status.input_route;
  out["portal_input_granted"] =
      status.portal_input_granted ? json::Json(*status.portal_input_granted) : json::Json(nullptr);
  out["action"] = status.action;
  return out;
}

PermissionStatus permission_status(const kestovane_platform::input_route::Route* route,
                                   const std::vector<std::string>& passed_over) {
  PermissionStatus out;
  out.platform = "linux";
  out.input_monitoring_granted = true;  // the mouse's buttons come over Bluetooth, not the desktop
  if (!route) {
    out.accessibility_granted = false;
    out.detail = "没有可用的文字输入途径";
    for (const std::string& why : passed_over) out.detail += "；" + why;
    out.action =
        "请在桌面会话中启动（Wayland：sway 等 wlroots 桌面、KDE Plasma 或 GNOME；或 X11），"
        "KDE 需通过已安装的桌面文件启动本程序";
    return out;
  }
  out.input_route = route->name;
  kestovane_platform::input_route::RouteStatus status;
  if (route->status) status = route->status();
  out.portal_input_granted = status.input_granted;
  out.action = status.action;
  out.accessibility_granted = status.input_granted.value_or(true) && status.action.empty();
  out.detail = out.accessibility_granted ? route->name + "：可在当前焦点应用中输入文字"
                                         : route->name + "：" + status.action;
  return out;
}

PermissionStatus check_permissions() {
  auto route = kestovane_platform::input_route::current();
  return permission_status(route.get(), kestovane_platform::input_route::passed_over());
}

std::expected<void, std::string> request_input_access() {
  auto route = kestovane_platform::input_route::current();
  if (!route) return std::unexpected(std::string("没有可用的文字输入途径"));
  if (!route->request_access) return {};
  auto asked = route->request_access();
  if (!asked) klog::warn(kTarget, "input access not granted: {}", asked.error());
  return asked;
}

bool prompt_accessibility_if_missing_throttled() {
  return true;
}

}  // namespace kestovane_input
