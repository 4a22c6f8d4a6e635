// Desktop actions: delivering recognized text to the focused application, the clipboard,
// and the input-permission probes.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kestovane_base/json.hpp"
#include "kestovane_platform/clipboard.hpp"
#include "kestovane_platform/input_method.hpp"
#include "kestovane_platform/input_route.hpp"
#include "kestovane_platform/keyboard.hpp"
#include "kestovane_platform/launcher.hpp"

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

// The error of every desktop action. `display()` is what the user sees.
struct InputError {
  enum class Kind { Clipboard, KeySimulation };
  Kind kind;
  std::string message;

  static InputError clipboard(std::string message) { return {Kind::Clipboard, std::move(message)}; }
  static InputError key_simulation(std::string message) {
    return {Kind::KeySimulation, std::move(message)};
  }
  // "clipboard unavailable: {}" or "key simulation failed: {}".
  std::string display() const;
  bool operator==(const InputError&) const = default;
};

// The result of a delivery that did not fail.
struct InjectionOutcome {
  std::optional<std::string> message;  // for the user; none when the text was typed or pasted
  bool pasted = false;                 // the text reached the focused application
  bool clipboard = false;              // the text is on the clipboard afterwards
  bool operator==(const InjectionOutcome&) const = default;
};

// The platform the desktop actions reach: keyboard, clipboard, launcher, and the sleeps of
// the paste path and of macros. `current()` gives the process-wide back ends and a real sleep.
struct Desktop {
  std::shared_ptr<kestovane_platform::keyboard::Keyboard> keyboard;
  std::shared_ptr<kestovane_platform::clipboard::Clipboard> clipboard;
  std::shared_ptr<kestovane_platform::launcher::Launcher> launcher;
  std::function<void(std::chrono::milliseconds)> sleep;
  // A macro's pause: waits the time or until `stop` is requested, whichever comes first.
  // Unset, macros pause with `sleep`, which a stop does not cut short (doubles that only
  // record the pauses).
  std::function<void(std::chrono::milliseconds, std::stop_token stop)> pause = {};
  // The desktop's input method: while it composes typed keys (pinyin), text that would be
  // typed is pasted instead. Unset: typing goes ahead (doubles that know no input method).
  std::shared_ptr<kestovane_platform::input_method::InputMethod> input_method = {};

  static Desktop current();
};

// Waits `duration`, or less when `stop` is requested meanwhile (at once when it already is).
void pause_until_stopped(std::chrono::milliseconds duration, std::stop_token stop);

// Delivers `text` to the focused application by `mode`. Blocking: run it on the pool for
// blocking calls.
std::expected<InjectionOutcome, InputError> inject_text(std::string_view text, InjectionMode mode);
std::expected<InjectionOutcome, InputError> inject_text(std::string_view text, InjectionMode mode,
                                                        const Desktop& desktop);

// Replaces the clipboard's contents with `text`. Blocking.
std::expected<void, InputError> copy_to_clipboard(std::string_view text);
std::expected<void, InputError> copy_to_clipboard(std::string_view text, const Desktop& desktop);

// The input permissions as the pages show them. On Linux: the route text takes to the focused
// window, and what the user must do for it (`accessibility_granted` false when text cannot be
// delivered as things are).
struct PermissionStatus {
  std::string platform;
  bool accessibility_granted = false;
  bool input_monitoring_granted = false;
  std::string detail;
  std::string input_route = {};               // "Wayland virtual keyboard", ...; empty: none
  std::optional<bool> portal_input_granted = {};  // where the route is the portal; null otherwise
  std::string action = {};                    // what the user must do; empty when nothing
  bool operator==(const PermissionStatus&) const = default;
};
kestovane_base::json::Json to_json(const PermissionStatus& status);

// The probes' answer for the session's route: `route` null when no route could serve the session
// (`passed_over` says why each was passed over).
PermissionStatus permission_status(const kestovane_platform::input_route::Route* route,
                                   const std::vector<std::string>& passed_over);

// The session's route (chosen at the first call, see kestovane_platform/input_route.hpp).
PermissionStatus check_permissions();
// Asks the user for the session's route's consent now (the RemoteDesktop portal's dialog, also
// after a refusal). Blocking while the dialog is open. Succeeds at once where the route needs
// nobody's consent; fails with a text naming the route when refused, or when no route serves
// the session.
std::expected<void, std::string> request_input_access();
// There is nothing to ask for; returns true at once.
bool prompt_accessibility_if_missing_throttled();

}  // namespace kestovane_input
