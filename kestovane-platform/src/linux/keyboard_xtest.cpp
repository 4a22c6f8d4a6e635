#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kestovane_base/log.hpp"
#include "kestovane_platform/keyboard.hpp"
#include "x11_support.hpp"

namespace kestovane_platform::keyboard {

namespace {

constexpr std::string_view kTarget = "kestovane_platform::keyboard";

// The key syms of the virtual keys the client sends (key combinations, Ctrl+V, the WeChat
// shortcut, and the letters and digits).
KeySym keysym_for_virtual_key(std::uint16_t vk) {
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  switch (vk) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0D:
      return XK_Return;
    case 0x10:
    case 0xA0:
      return XK_Shift_L;
    case 0xA1:
      return XK_Shift_R;
    case 0x11:
    case 0xA2:
      return XK_Control_L;
    case 0xA3:
      return XK_Control_R;
    case 0x12:
    case 0xA4:
      return XK_Alt_L;
    case 0xA5:
      return XK_Alt_R;
    case 0x1B:
      return XK_Escape;
    case 0x20:
      return XK_space;
    case 0x21:
      return XK_Prior;
    case 0x22:
      return XK_Next;
    case 0x23:
      return XK_End;
    case 0x24:
      return XK_Home;
    case 0x25:
      return XK_Left;
    case 0x26:
      return XK_Up;
    case 0x27:
      return XK_Right;
    case 0x28:
      return XK_Down;
    case 0x2D:
      return XK_Insert;
    case 0x2E:
      return XK_Delete;
    case 0x5B:
      return XK_Super_L;
    case 0x5C:
      return XK_Super_R;
    case 0xBA:
      return XK_semicolon;
    case 0xBB:
      return XK_equal;
    case 0xBC:
      return XK_comma;
    case 0xBD:
      return XK_minus;
    case 0xBE:
      return XK_period;
    case 0xBF:
      return XK_slash;
    case 0xC0:
      return XK_grave;
    case 0xDB:
      return XK_bracketleft;
    case 0xDC:
      return XK_backslash;
    case 0xDD:
      return XK_bracketright;
    case 0xDE:
      return XK_apostrophe;
    default:
      return NoSymbol;
  }
}

// The key sym that stands for one character. The control characters that have keys of
// their own in X11 (line feed, tab, return, ...) get those key syms, since that is how an
// X11 application turns a key back into the character.
KeySym keysym_for_code_point(char32_t cp) {
  switch (cp) {
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0D:
    case 0x1B:
      return 0xFF00 | cp;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 | cp;
}

bool is_high_surrogate(std::uint16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(std::uint16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

struct XTestKeyboard::State {
  std::atomic<bool> lost{false};
  Display* display = nullptr;
  int min_code = 0;
  int max_code = 0;
  int per_code = 0;
  // Key codes with no key sym in the map when we connected, ours to remap; `spare_sym` is
  // what each one is mapped to now (NoSymbol when free), `spare_used` the generation it
  // last served in, so that the least recently used is remapped first. A generation starts
  // with each batch and each pause for the applications (below).
  std::vector<KeyCode> spares;
  std::vector<KeySym> spare_sym;
  std::vector<std::uint64_t> spare_used;
  std::uint64_t generation = 0;
  // Column-0 key sym → key code of the map as it was at the start of this batch.
  std::unordered_map<KeySym, KeyCode> plain;

  ~State() {
    if (!display || lost) return;
    restore_spares();
    XCloseDisplay(display);
  }

  void restore_spares() {
    std::vector<KeySym> none(static_cast<std::size_t>(per_code), NoSymbol);
    for (std::size_t i = 0; i < spares.size(); ++i) {
      if (spare_sym[i] == NoSymbol) continue;
      XChangeKeyboardMapping(display, spares[i], per_code, none.data(), 1);
      spare_sym[i] = NoSymbol;
    }
    XSync(display, False);
  }

  bool connect(const std::optional<std::string>& name) {
    display = x11::open_display(name, &lost);
    if (!display) {
      kestovane_base::log::warn(kTarget, "cannot open X display {}", x11::display_label(name));
      return false;
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
      kestovane_base::log::warn(kTarget, "X display {} has no XTest extension",
                                x11::display_label(name));
      return false;
    }
    XDisplayKeycodes(display, &min_code, &max_code);
    int count = max_code - min_code + 1;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), count, &per_code);
    if (!map) return false;
    for (int code = 0; code < count; ++code) {
      bool empty = true;
      for (int col = 0; col < per_code; ++col) empty &= map[code * per_code + col] == NoSymbol;
      if (empty) spares.push_back(static_cast<KeyCode>(min_code + code));
    }
    XFree(map);
    spare_sym.assign(spares.size(), NoSymbol);
    spare_used.assign(spares.size(), 0);
    return true;
  }

  // The map can change under us (the user switches layout), so it is read once per batch.
  void load_plain_map() {
    plain.clear();
    int count = max_code - min_code + 1;
    int per = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), count, &per);
    if (!map) return;
    for (int code = 0; code < count; ++code) {
      KeySym sym = map[code * per];
      auto key_code = static_cast<KeyCode>(min_code + code);
      if (sym == NoSymbol) continue;
      bool ours = false;
      for (std::size_t i = 0; i < spares.size(); ++i) ours |= spares[i] == key_code;
      if (!ours) plain.emplace(sym, key_code);  // the lowest code wins, as XKeysymToKeycode
    }
    XFree(map);
  }

  // A key code that types `sym` with no modifier held: the layout's own key when it has
  // one, else a spare code mapped to `sym`. 0 when no code can be had.
  KeyCode code_for(KeySym sym) {
    if (auto it = plain.find(sym); it != plain.end()) return it->second;
    std::size_t pick = spares.size();
    for (std::size_t i = 0; i < spares.size(); ++i) {
      if (spare_sym[i] == sym) {
        spare_used[i] = generation;
        return spares[i];
      }
      if (pick == spares.size() || spare_used[i] < spare_used[pick]) pick = i;
    }
    if (pick == spares.size()) return 0;
    if (spare_used[pick] == generation) {
      // Every spare code already typed something since the last pause. The applications
      // look a code up when they read its event, so give them a moment to read the earlier
      // ones before the codes mean something else; then all of them are free again.
      XSync(display, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ++generation;
    }
    std::vector<KeySym> syms(static_cast<std::size_t>(per_code), sym);
    XChangeKeyboardMapping(display, spares[pick], per_code, syms.data(), 1);
    spare_sym[pick] = sym;
    spare_used[pick] = generation;
    return spares[pick];
  }

  bool press(KeyCode code, bool down) {
    return code != 0 && XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime) != 0;
  }
};

XTestKeyboard::XTestKeyboard(std::optional<std::string> display_name)
    : display_name_(std::move(display_name)) {}

XTestKeyboard::~XTestKeyboard() = default;

std::size_t XTestKeyboard::send_input(std::span<const KeyInput> records) {
  if (records.empty()) return 0;
  std::lock_guard lock(mutex_);
  if (state_ && state_->lost) {
    // The server went away; the dead connection is left as it is (Xlib cannot close it
    // safely) and a new one is tried.
    state_->display = nullptr;
    state_.reset();
  }
  if (!state_) {
    auto state = std::make_unique<State>();
    if (!state->connect(display_name_)) {
      if (state->display) XCloseDisplay(state->display);
      state->display = nullptr;
      return 0;
    }
    state_ = std::move(state);
  }
  State& s = *state_;
  ++s.generation;
  s.load_plain_map();

  std::size_t inserted = 0;
  std::optional<std::uint16_t> pending_high;
  // UTF-16 unit of a key-down → the code pressed for it, so its key-up releases that code.
  std::unordered_map<std::uint16_t, KeyCode> held_units;
  for (const KeyInput& record : records) {
    bool ok = true;
    if (record.unicode()) {
      std::uint16_t unit = record.scan;
      if (!record.key_up()) {
        if (is_high_surrogate(unit)) {
          pending_high = unit;  // typed with its low half
        } else {
          char32_t cp = unit;
          if (is_low_surrogate(unit)) {
            cp = pending_high
                     ? 0x10000 + ((char32_t{*pending_high} - 0xD800) << 10) + (unit - 0xDC00)
                     : char32_t{0xFFFD};
          }
          pending_high.reset();
          KeyCode code = s.code_for(keysym_for_code_point(cp));
          ok = s.press(code, true);
          if (ok) held_units[unit] = code;
        }
      } else if (auto it = held_units.find(unit); it != held_units.end()) {
        ok = s.press(it->second, false);
        held_units.erase(it);
      }
    } else {
      KeySym sym = keysym_for_virtual_key(record.vk);
      ok = sym != NoSymbol && s.press(s.code_for(sym), !record.key_up());
    }
    if (!ok || s.lost) break;
    ++inserted;
  }
  XSync(s.display, False);
  if (s.lost) {
    kestovane_base::log::warn(kTarget, "X display {} went away", x11::display_label(display_name_));
    return 0;
  }
  return inserted;
}

}  // namespace kestovane_platform::keyboard
