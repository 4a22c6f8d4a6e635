#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kestovane_base/log.hpp"
#include "kestovane_platform/keyboard.hpp"
#include "keysyms.hpp"
#include "x11_support.hpp"

namespace kestovane_platform::keyboard {

namespace {

using keysyms::keysym_for_code_point;
using keysyms::keysym_for_virtual_key;

constexpr std::string_view kTarget = "kestovane_platform::keyboard";

bool is_high_surrogate(std::uint16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(std::uint16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

// Applications look a key code up in the key map when they read its event, not when it was
// sent, so a spare code remapped while its last event is still unread arrives as the next
// character. A spare code that typed something is remapped only once the focused application
// proved it has read everything sent so far by answering a _NET_WM_PING sent after it (most
// toolkits answer one). When it does not take part, or does not answer within `kPingLimit`,
// the code keeps its key sym: the batch stops before the first character that would need it
// (SendReport::Stop::Untypable) and the caller pastes the rest. `kReadHold` is only how long
// the codes are left alone after their last press before they are given back at the end.
constexpr std::chrono::milliseconds kReadHold{500};
constexpr std::chrono::milliseconds kPingLimit{5000};

struct XTestKeyboard::State {
  using Clock = std::chrono::steady_clock;

  // A key code with no key sym in the map when we connected, ours to remap.
  struct Spare {
    KeyCode code = 0;
    KeySym sym = NoSymbol;  // what it types now
    // The run it last typed in (see `run`), and when the hold on its key sym ends.
    std::uint64_t run = 0;
    Clock::time_point held_until{};
    bool unread = false;  // it typed since the focused application last answered a ping
    int pressed = 0;      // key-downs not yet released: never remapped while down
  };

  // One record as a key: the key sym it presses or releases. A high surrogate's key-down is
  // typed with its low half, and the key-up of a unit releases the code its key-down pressed.
  struct Key {
    KeySym sym = NoSymbol;
    bool down = false;
    std::optional<std::uint16_t> unit;
  };

  std::atomic<bool> lost{false};
  Display* display = nullptr;
  int min_code = 0;
  int max_code = 0;
  int per_code = 0;
  int xkb_event = -1;  // the XKB extension's event code, -1 without it
  Atom wm_protocols = None;
  Atom net_wm_ping = None;
  long ping_serial = 0;
  // The focused application's window that answers pings, looked for once per batch.
  bool ping_looked_up = false;
  std::optional<Window> ping_window;
  bool map_changed = false;  // another program changed the layout's keys
  std::vector<Spare> spares;
  // A batch is typed in runs: each run first maps the spare codes it needs, then types, so
  // that an application that reads the key map once for several changes sees all of them. A
  // new run starts where a character would need more spare codes than there are; its codes
  // are remapped once their hold has passed.
  std::uint64_t run = 1;
  // Column-0 key sym → key code of the layout's own keys. Kept between batches and read again
  // only when another program changes the key map.
  std::unordered_map<KeySym, KeyCode> plain;

  ~State() {
    if (!display || lost) return;
    restore_spares();
    XCloseDisplay(display);
  }

  void restore_spares() {
    end_run();
    std::vector<const Spare*> mapped;
    for (const Spare& spare : spares) {
      if (spare.sym != NoSymbol) mapped.push_back(&spare);
    }
    // Giving the codes back happens as the client ends: no ping that may take seconds to be
    // answered, only the hold after each code's last press.
    for (const Spare* code : mapped) {
      if (code->unread) std::this_thread::sleep_until(code->held_until);
    }
    std::vector<KeySym> none(static_cast<std::size_t>(per_code), NoSymbol);
    for (Spare& spare : spares) {
      if (spare.sym == NoSymbol) continue;
      XChangeKeyboardMapping(display, spare.code, per_code, none.data(), 1);
      spare.sym = NoSymbol;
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
    // Key map changes reach a client that uses XKB only as XKB events it selected; without
    // XKB the server sends every client the core MappingNotify.
    int opcode = 0;
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    if (XkbQueryExtension(display, &opcode, &event_base, &error_base, &major, &minor)) {
      xkb_event = event_base;
      XkbSelectEvents(display, XkbUseCoreKbd, XkbNewKeyboardNotifyMask, XkbNewKeyboardNotifyMask);
      XkbSelectEventDetails(display, XkbUseCoreKbd, XkbMapNotify, XkbKeySymsMask, XkbKeySymsMask);
    }
    wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    net_wm_ping = XInternAtom(display, "_NET_WM_PING", False);
    XDisplayKeycodes(display, &min_code, &max_code);
    int count = max_code - min_code + 1;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), count, &per_code);
    if (!map) return false;
    for (int code = 0; code < count; ++code) {
      bool empty = true;
      for (int col = 0; col < per_code; ++col) empty &= map[code * per_code + col] == NoSymbol;
      if (empty) spares.push_back({.code = static_cast<KeyCode>(min_code + code)});
    }
    XFree(map);
    return load_plain_map();
  }

  bool is_spare(int code) const {
    for (const Spare& spare : spares) {
      if (spare.code == code) return true;
    }
    return false;
  }

  // True when a key sym change in [first, first + count) may have touched the layout's keys:
  // our own remapping of spare codes comes back as such changes too.
  bool touches_layout(int first, int count) const {
    for (int code = first; code < first + count; ++code) {
      if (!is_spare(code)) return true;
    }
    return false;
  }

  // Notes a key map change by another program in `map_changed`.
  void note(const XEvent& event) {
    if (event.type == MappingNotify) {
      const XMappingEvent& mapping = event.xmapping;
      map_changed |= mapping.request == MappingKeyboard &&
                     touches_layout(mapping.first_keycode, mapping.count);
    } else if (xkb_event >= 0 && event.type == xkb_event) {
      const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
      if (xkb.any.xkb_type == XkbNewKeyboardNotify) {
        map_changed = true;
      } else if (xkb.any.xkb_type == XkbMapNotify && (xkb.map.changed & XkbKeySymsMask)) {
        map_changed |= touches_layout(xkb.map.first_key_sym, xkb.map.num_key_syms);
      }
    }
  }

  // Reads the key map again when another program changed it since the last batch. Costs no
  // round trip when nothing changed: the server's notices are already in our socket.
  void follow_map_changes() {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      note(event);
    }
    if (map_changed) load_plain_map();
  }

  // The layout's keys, and what became of the spare codes: one that another program gave a
  // key sym of its own belongs to the layout from now on, one it cleared is free again.
  bool load_plain_map() {
    map_changed = false;
    plain.clear();
    int count = max_code - min_code + 1;
    int per = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), count, &per);
    if (!map) return false;
    std::erase_if(spares, [&](Spare& spare) {
      KeySym now = map[(spare.code - min_code) * per];
      if (now == spare.sym) return false;
      if (now != NoSymbol) return true;
      spare.sym = NoSymbol;
      return false;
    });
    for (int code = 0; code < count; ++code) {
      KeySym sym = map[code * per];
      auto key_code = static_cast<KeyCode>(min_code + code);
      if (sym == NoSymbol || is_spare(key_code)) continue;
      plain.emplace(sym, key_code);  // the lowest code wins, as XKeysymToKeycode
    }
    XFree(map);
    return true;
  }

  // Ends the current run: once the server has the run's events, the hold on each of its codes
  // starts.
  void end_run() {
    XSync(display, False);
    auto until = Clock::now() + kReadHold;
    for (Spare& spare : spares) {
      if (spare.run == run) {
        spare.held_until = until;
        spare.unread = true;
      }
    }
    ++run;
  }

  bool run_used() const {
    return std::any_of(spares.begin(), spares.end(), [&](const Spare& s) { return s.run == run; });
  }

  Spare* spare_with(KeySym sym) {
    for (Spare& spare : spares) {
      if (spare.sym == sym) return &spare;
    }
    return nullptr;
  }

  // Starts a run at keys[first] and maps the spare codes it needs; returns where it ends: at
  // the first key that would need one spare code more than there are free, or at the end.
  // `stopped`: no code could be freed for that key (the caller ends the batch there).
  std::size_t plan_run(std::span<const Key> keys, std::size_t first, bool& stopped) {
    if (run_used()) end_run();
    stopped = false;
    std::vector<KeySym> wanted;  // not in the layout and not on a code that is down
    auto is_wanted = [&](KeySym sym) {
      return std::find(wanted.begin(), wanted.end(), sym) != wanted.end();
    };
    // A spare code may take another key sym only once the focused application has read what
    // it typed (it answered a ping since): never on a guess about how late it reads.
    auto remappable = [&](const Spare& spare) {
      return spare.pressed == 0 && !is_wanted(spare.sym) && (spare.sym == NoSymbol || !spare.unread);
    };
    std::size_t needed = 0;  // wanted key syms that have no spare code yet
    std::size_t end = first;
    for (; end < keys.size(); ++end) {
      const Key& key = keys[end];
      // A unit's key-up releases the code its key-down pressed; a virtual key's needs a code.
      if ((key.unit && !key.down) || key.sym == NoSymbol || plain.contains(key.sym)) continue;
      if (is_wanted(key.sym)) continue;
      if (const Spare* spare = spare_with(key.sym)) {
        if (spare->pressed == 0) wanted.push_back(key.sym);
        continue;
      }
      auto available = [&] {
        return static_cast<std::size_t>(std::count_if(spares.begin(), spares.end(), remappable));
      };
      if (available() <= needed) {
        const bool any_unread = std::any_of(spares.begin(), spares.end(),
                                            [](const Spare& sp) { return sp.unread && sp.pressed == 0; });
        XFlush(display);  // what is typed so far need not wait
        if (any_unread && ping_focused_window()) {
          for (Spare& spare : spares) spare.unread = false;
        }
        if (available() <= needed) {
          stopped = true;
          break;
        }
      }
      wanted.push_back(key.sym);
      ++needed;
    }
    // The codes to remap: free ones first.
    std::vector<Spare*> free;
    for (Spare& spare : spares) {
      if (remappable(spare)) free.push_back(&spare);
    }
    std::stable_sort(free.begin(), free.end(), [](const Spare* a, const Spare* b) {
      return (a->sym == NoSymbol) && (b->sym != NoSymbol);
    });
    std::size_t next = 0;
    for (KeySym sym : wanted) {
      if (spare_with(sym)) continue;
      Spare* spare = free[next++];
      std::vector<KeySym> syms(static_cast<std::size_t>(per_code), sym);
      XChangeKeyboardMapping(display, spare->code, per_code, syms.data(), 1);
      spare->sym = sym;
    }
    for (KeySym sym : wanted) spare_with(sym)->run = run;
    return end;
  }

  // A key code that types `sym` with no modifier held: the layout's own key, or the spare
  // code the run mapped to it. 0 when there is none.
  KeyCode code_of(KeySym sym) {
    if (auto it = plain.find(sym); it != plain.end()) return it->second;
    if (Spare* spare = spare_with(sym)) {
      spare->run = run;
      return spare->code;
    }
    return 0;
  }

  // The focused window, or the nearest of its ancestors, that lists _NET_WM_PING in its
  // WM_PROTOCOLS.
  std::optional<Window> find_ping_window() {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    Window window = focus;
    for (int depth = 0; depth < 16 && window != None && window != PointerRoot; ++depth) {
      Atom* protocols = nullptr;
      int count = 0;
      if (XGetWMProtocols(display, window, &protocols, &count)) {
        bool pings = std::find(protocols, protocols + count, net_wm_ping) != protocols + count;
        XFree(protocols);
        if (pings) return window;
      }
      Window root = None, parent = None;
      Window* children = nullptr;
      unsigned int child_count = 0;
      if (!XQueryTree(display, window, &root, &parent, &children, &child_count)) break;
      if (children) XFree(children);
      if (parent == root) break;
      window = parent;
    }
    return std::nullopt;
  }

  // Pings the focused application and waits for its answer. Its events are read in order, so
  // the answer shows it has read every key event and key map change sent before the ping.
  bool ping_focused_window() {
    if (!ping_looked_up) {
      ping_window = find_ping_window();
      ping_looked_up = true;
    }
    if (!ping_window) return false;
    const Window root = DefaultRootWindow(display);
    // The answer goes to the root window, to the clients that listen for its children's changes.
    XSelectInput(display, root, SubstructureNotifyMask);
    XEvent ping{};
    ping.xclient.type = ClientMessage;
    ping.xclient.window = *ping_window;
    ping.xclient.message_type = wm_protocols;
    ping.xclient.format = 32;
    ping.xclient.data.l[0] = static_cast<long>(net_wm_ping);
    ping.xclient.data.l[1] = ++ping_serial;
    ping.xclient.data.l[2] = static_cast<long>(*ping_window);
    XSendEvent(display, *ping_window, False, NoEventMask, &ping);
    XFlush(display);
    const bool answered = wait_for_pong(root, ping_serial, Clock::now() + kPingLimit);
    XSelectInput(display, root, NoEventMask);
    if (!answered) {
      kestovane_base::log::debug(kTarget, "window 0x{:x} did not answer a ping within {} ms",
                                 *ping_window, kPingLimit.count());
      ping_window.reset();  // not again in this batch
    }
    return answered;
  }

  bool wait_for_pong(Window root, long serial, Clock::time_point deadline) {
    for (;;) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        const XClientMessageEvent& message = event.xclient;
        if (event.type == ClientMessage && message.window == root &&
            message.message_type == wm_protocols && message.format == 32 &&
            static_cast<Atom>(message.data.l[0]) == net_wm_ping && message.data.l[1] == serial)
          return true;
        note(event);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || lost) return false;
      pollfd p{ConnectionNumber(display), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    }
  }

  bool press(KeyCode code, bool down) {
    if (code == 0 || XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime) == 0)
      return false;
    for (Spare& spare : spares) {
      if (spare.code == code)
        spare.pressed = down ? spare.pressed + 1 : std::max(0, spare.pressed - 1);
    }
    return true;
  }
};

XTestKeyboard::XTestKeyboard(std::optional<std::string> display_name)
    : display_name_(std::move(display_name)) {}

XTestKeyboard::~XTestKeyboard() = default;

std::size_t XTestKeyboard::send_input(std::span<const KeyInput> records) {
  return send(records).inserted;
}

SendReport XTestKeyboard::send(std::span<const KeyInput> records) {
  if (records.empty()) return {};
  const auto failed = [&](std::string why) {
    return SendReport{0, SendReport::Stop::Failed, "X11 XTest: " + why};
  };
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
      return failed("cannot reach the X display " + x11::display_label(display_name_));
    }
    state_ = std::move(state);
  }
  State& s = *state_;
  s.follow_map_changes();
  s.ping_looked_up = false;  // the focus may have moved since the last batch

  std::vector<State::Key> keys(records.size());
  std::optional<std::uint16_t> pending_high;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const KeyInput& record = records[i];
    State::Key& key = keys[i];
    key.down = !record.key_up();
    if (!record.unicode()) {
      key.sym = keysym_for_virtual_key(record.vk);
      continue;
    }
    std::uint16_t unit = record.scan;
    key.unit = unit;
    if (!key.down) continue;
    if (is_high_surrogate(unit)) {
      pending_high = unit;  // typed with its low half
      continue;
    }
    char32_t cp = unit;
    if (is_low_surrogate(unit)) {
      cp = pending_high ? 0x10000 + ((char32_t{*pending_high} - 0xD800) << 10) + (unit - 0xDC00)
                        : char32_t{0xFFFD};
    }
    pending_high.reset();
    key.sym = keysym_for_code_point(cp);
  }

  SendReport report;
  std::size_t inserted = 0;
  std::size_t run_end = 0;
  // UTF-16 unit of a key-down → the code pressed for it, so its key-up releases that code.
  std::unordered_map<std::uint16_t, KeyCode> held_units;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const State::Key& key = keys[i];
    if (i == run_end) {
      bool stopped = false;
      std::size_t end = s.plan_run(keys, i, stopped);
      if (stopped && end == i) {
        // No code can be freed for this character without risking a wrong one: the rest is
        // left to the caller. A character outside the basic plane starts at its high half.
        if (i >= 2 && key.unit && is_low_surrogate(*key.unit) && keys[i - 2].unit &&
            is_high_surrogate(*keys[i - 2].unit))
          inserted = i - 2;
        report.stop = SendReport::Stop::Untypable;
        break;
      }
      run_end = std::max(end, i + 1);
    }
    bool ok = true;
    if (key.unit && !key.down) {
      if (auto it = held_units.find(*key.unit); it != held_units.end()) {
        ok = s.press(it->second, false);
        held_units.erase(it);
      }
    } else if (key.unit && key.sym == NoSymbol) {
      // a high surrogate: nothing to press yet
    } else {
      KeyCode code = key.sym == NoSymbol ? 0 : s.code_of(key.sym);
      ok = s.press(code, key.down);
      if (ok && key.unit) held_units[*key.unit] = code;
    }
    if (!ok || s.lost) {
      report.stop = SendReport::Stop::Failed;
      report.failure = "X11 XTest: the keys were not all sent";
      break;
    }
    ++inserted;
  }
  s.end_run();
  if (s.lost) {
    kestovane_base::log::warn(kTarget, "X display {} went away", x11::display_label(display_name_));
    return failed("the X display " + x11::display_label(display_name_) + " went away");
  }
  report.inserted = inserted;
  return report;
}

}  // namespace kestovane_platform::keyboard
