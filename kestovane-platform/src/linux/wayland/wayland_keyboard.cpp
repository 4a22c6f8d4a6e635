/*
 * Types batches of KeyInput records into a Wayland session, either through virtual keyboards whose
 * keymap it supplies or through KDE's fake input with the layout the seat already has.
 * State::connect binds the protocol, reads the seat keyboard's keymap and indexes it in Layout.
 * For each batch, actions_of turns records into key syms, plan finds how far they can be typed and
 * which need a spare key code, new_device swaps the keymap if needed, and State::send presses the
 * keys and waits for the compositor's answer. WaylandKeyboard::send holds the mutex throughout and
 * reconnects after a lost connection.
 */
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fake-input-client.h"
#include "kestovane_base/log.hpp"
#include "kestovane_platform/wayland/wayland_input.hpp"
#include "keysyms.hpp"
#include "virtual-keyboard-unstable-v1-client.h"
#include "wayland_connection.hpp"

namespace kestovane_platform::wayland {

namespace {

using keyboard::KeyInput;
using keyboard::SendReport;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "kestovane_platform::wayland";
constexpr std::uint32_t kPressed = 1;  // wl_keyboard key_state, and fake input's button state
constexpr std::uint32_t kReleased = 0;
// The A key is evdev 30 and xkb 38. Layout stores xkb codes; key() subtracts the offset when it
// sends.
constexpr std::uint32_t kEvdevOffset = 8;  // xkb key code = evdev code + 8
constexpr xkb_keycode_t kHighestX11Code = 255;  // XWayland sees no code above this

std::string route_label(WaylandKeyboard::Protocol protocol) {
  return protocol == WaylandKeyboard::Protocol::VirtualKeyboard ? "Wayland virtual keyboard"
                                                                : "KDE fake input";
}

bool is_high_surrogate(std::uint16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(std::uint16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// One record as a key sym pressed or released. A character's key-up releases what its
// key-down pressed; a high surrogate's key-down waits for its low half (sym 0).
struct Action {
  std::uint32_t sym = 0;
  bool down = false;
  // Also tells a character from a virtual key, and is what a key-up is matched to its key-down by.
  std::optional<std::uint16_t> unit;  // set for the records of characters
};

// Gives one Action per record at the same index, so positions that plan and send work out in the
// result are positions in `records` too.
std::vector<Action> actions_of(std::span<const KeyInput> records) {
  std::vector<Action> out(records.size());
  // A high half waiting for its low half. Key-ups leave it alone, so it survives the high half's
  // own release, which comes between the two key-downs.
  std::optional<std::uint16_t> high;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const KeyInput& record = records[i];
    Action& action = out[i];
    action.down = !record.key_up();
    if (!record.unicode()) {
      action.sym = keyboard::keysyms::keysym_for_virtual_key(record.vk);
      continue;
    }
    action.unit = record.scan;
    // A character's key-up keeps sym 0; send finds the key to release by the unit.
    if (!action.down) continue;
    if (is_high_surrogate(record.scan)) {
      high = record.scan;
      continue;
    }
    char32_t cp = record.scan;
    if (is_low_surrogate(record.scan)) {
      // D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A low half with no high
      // half before it becomes the replacement character U+FFFD.
      cp = high ? 0x10000 + ((char32_t{*high} - 0xD800) << 10) + (record.scan - 0xDC00)
                : char32_t{0xFFFD};
    }
    high.reset();
    // A line feed or carriage return is the Enter key, as the user would press it.
    if (cp == U'\n' || cp == U'\r') {
      action.sym = XKB_KEY_Return;
      continue;
    }
    action.sym = keyboard::keysyms::keysym_for_code_point(cp);
  }
  return out;
}

// Where a key sym sits in the layout: its code, and whether Shift must be held.
struct Place {
  xkb_keycode_t code = 0;
  bool shift = false;
};

// The base layout indexed in reverse, from key sym to the key that produces it. load fills it once
// per connection. extended then derives keymap text without changing it, and adds symbols only on
// codes from `free_codes`, so `places` stays valid for the derived keymaps.
struct Layout {
  xkb_context* context = nullptr;
  xkb_keymap* keymap = nullptr;
  std::string text;  // the keymap as text, to extend with more characters
  std::unordered_map<std::uint32_t, Place> places;
  std::vector<xkb_keycode_t> free_codes;  // no symbols in the layout, ≤ 255
  xkb_keycode_t shift_code = 0;

  Layout() = default;
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;
  ~Layout() {
    if (keymap) xkb_keymap_unref(keymap);
    if (context) xkb_context_unref(context);
  }

  // The seat's keymap when it sent one, else the layout the environment names (XKB_DEFAULT_*,
  // "us" by default).
  bool load(const std::optional<std::string>& seat_keymap) {
    context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) return false;
    // A seat keymap that does not compile leaves `keymap` null, and the environment's layout is
    // tried next.
    if (seat_keymap) {
      keymap = xkb_keymap_new_from_string(context, seat_keymap->c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                          XKB_KEYMAP_COMPILE_NO_FLAGS);
    }
    if (!keymap) keymap = xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return false;
    char* serialized = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!serialized) return false;
    text = serialized;
    std::free(serialized);

    const xkb_mod_index_t shift_index = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
    // With no Shift modifier the mask is 0, which would equal the mask of a plain level; the test
    // on `masks` below therefore also requires it to be nonzero.
    const xkb_mod_mask_t shift_mask =
        shift_index == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t{1} << shift_index;
    const xkb_keycode_t lowest = xkb_keymap_min_keycode(keymap);
    const xkb_keycode_t highest = xkb_keymap_max_keycode(keymap);
    for (xkb_keycode_t code = lowest; code <= highest; ++code) {
      if (xkb_keymap_num_layouts_for_key(keymap, code) == 0) {
        // Codes start at 8 because key() subtracts 8 from an unsigned number.
        if (code <= kHighestX11Code && code >= 8) free_codes.push_back(code);
        continue;
      }
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, 0);
      // Only the first layout's two lowest levels are indexed. send holds no modifier but Shift
      // for a character, so a symbol found only on a higher level counts as missing from the
      // layout.
      for (xkb_level_index_t level = 0; level < levels && level < 2; ++level) {
        const xkb_keysym_t* syms = nullptr;
        int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
        if (count != 1) continue;
        xkb_mod_mask_t masks[4];
        std::size_t mask_count = xkb_keymap_key_get_mods_for_level(keymap, code, 0, level, masks, 4);
        // Several modifier masks can lead to one level. No modifiers at all or Shift alone will
        // do; a level that needs another modifier is passed over.
        bool plain = false, shifted = false;
        for (std::size_t m = 0; m < mask_count; ++m) {
          plain |= masks[m] == 0;
          shifted |= shift_mask != 0 && masks[m] == shift_mask;
        }
        if (!plain && !shifted) continue;
        // On a US layout, code 38 yields Place{38, false} for `a` from level 0 and Place{38, true}
        // for `A` from level 1.
        auto [it, inserted] = places.try_emplace(syms[0], Place{code, !plain});
        // The lowest code wins, a plain place over a shifted one.
        if (!inserted && it->second.shift && plain) it->second = Place{code, false};
        // Stays 0 when no key gives Shift_L by itself, so it must be tested before it is pressed.
        if (syms[0] == XKB_KEY_Shift_L && plain && !shift_code) shift_code = code;
      }
    }
    return true;
  }

  // The layout with `extra` (key code → key sym) added, as keymap text.
  std::string extended(const std::vector<std::pair<xkb_keycode_t, std::uint32_t>>& extra) const {
    // The symbols section refers to keys by name, so a code without one has to be declared first.
    // An unnamed code 120 becomes `<I120> = 120;` in the key codes and `key <I120>` in the
    // symbols.
    std::string names, symbols;
    for (auto [code, sym] : extra) {
      std::string name;
      if (const char* existing = xkb_keymap_key_get_name(keymap, code)) {
        name = existing;
      } else {
        name = fmt::format("I{}", code);
        names += fmt::format("\t<{}> = {};\n", name, code);
      }
      char sym_name[64];
      xkb_keysym_get_name(sym, sym_name, sizeof sym_name);
      symbols += fmt::format("\tkey <{}> {{ [ {} ] }};\n", name, sym_name);
    }
    std::string out = text;
    insert_before_section_end(out, "xkb_keycodes", names);
    insert_before_section_end(out, "xkb_symbols", symbols);
    return out;
  }

  // Looks for the first line beginning with `};` after the section's keyword; an indented closing
  // of an inner block does not match. The lines go in at end + 1, after the newline and before the
  // brace. The text stays as it is when the section is not found or there is nothing to add.
  static void insert_before_section_end(std::string& keymap, std::string_view section,
                                        const std::string& lines) {
    std::size_t start = keymap.find(section);
    if (start == std::string::npos || lines.empty()) return;
    std::size_t end = keymap.find("\n};", start);
    if (end == std::string::npos) return;
    keymap.insert(end + 1, lines);
  }
};

// Hands `text` to the compositor as a keymap file: sealed memory it maps.
int keymap_fd(const std::string& text) {
  // The caller owns the returned descriptor and closes it.
  int fd = memfd_create("kestovane-keymap", MFD_CLOEXEC);
  if (fd < 0) return -1;
  // new_device announces this same size to the compositor, so the two must change together.
  const std::size_t size = text.size() + 1;  // with its terminating zero
  std::size_t written = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped.
  while (written < size) {
    ssize_t n = ::write(fd, text.c_str() + written, size - written);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    written += static_cast<std::size_t>(n);
  }
  return fd;
}

// Milliseconds of a monotonic clock cut to the 32 bits of the request's time field; the value
// wraps about every 49.7 days.
std::uint32_t now_ms() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count());
}

}  // namespace

// What belongs to one connection. Listeners hold raw pointers to it, so it lives at a fixed heap
// address and is replaced as a whole after the connection is lost.
struct WaylandKeyboard::State {
  Protocol protocol;
  Timing timing;
  std::string route;
  Connection connection;
  std::optional<std::string> seat_keymap;
  // Whether a keyboard was seen on the seat; connect picks the first device's settle time by it.
  bool seat_had_keyboard = false;
  wl_keyboard* seat_keyboard = nullptr;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
  org_kde_kwin_fake_input* fake = nullptr;
  Layout layout;
  // The virtual keyboard now in use, the characters its keymap adds, and when it may type.
  zwp_virtual_keyboard_v1* device = nullptr;
  std::vector<std::pair<xkb_keycode_t, std::uint32_t>> extra;
  Clock::time_point ready_at{};
  // The device's modifier state: the compositor takes a virtual keyboard's modifiers from its
  // requests, not from its keys.
  xkb_keymap* device_keymap = nullptr;
  xkb_state* device_state = nullptr;
  // Union of the depressed, latched and locked masks last sent for this device.
  xkb_mod_mask_t sent_mods = 0;

  // The body runs before the members are destroyed, so the display is still connected: proxies go
  // first, then the flush pushes out the queued requests before ~Connection disconnects.
  ~State() {
    if (device_state) xkb_state_unref(device_state);
    if (device_keymap) xkb_keymap_unref(device_keymap);
    if (device) zwp_virtual_keyboard_v1_destroy(device);
    // wl_proxy_destroy frees the client's object without sending a request.
    if (manager) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(manager));
    if (fake) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(fake));
    if (seat_keyboard) wl_keyboard_destroy(seat_keyboard);
    if (connection.display) wl_display_flush(connection.display);
  }

  static void on_capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
    auto* self = static_cast<State*>(data);
    // Capabilities can be announced more than once; the second test keeps it to one wl_keyboard.
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !self->seat_keyboard) {
      self->seat_had_keyboard = true;
      self->seat_keyboard = wl_seat_get_keyboard(seat);
      wl_keyboard_add_listener(self->seat_keyboard, &kKeyboardListener, self);
    }
  }
  static void on_seat_name(void*, wl_seat*, const char*) {}
  // The empty handlers are needed: libwayland aborts when an event arrives for a null slot. The
  // seat is bound at version 5 at most, which limits the events these two tables must cover.
  static constexpr wl_seat_listener kSeatListener{on_capabilities, on_seat_name};

  static void on_keymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
    auto* self = static_cast<State*>(data);
    // Only the first keymap is kept. The layout is built from it once, and later ones may come
    // from the devices created here.
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && !self->seat_keymap) {
      void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) {
        // The text ends at its zero byte, but strnlen never reads past the mapped size if there is
        // none.
        self->seat_keymap = std::string(static_cast<const char*>(map), strnlen(static_cast<const char*>(map), size));
        munmap(map, size);
      }
    }
    ::close(fd);
  }
  static void on_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
  static void on_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
  static void on_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
  static void on_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                           std::uint32_t, std::uint32_t) {}
  static void on_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
  static constexpr wl_keyboard_listener kKeyboardListener{on_keymap, on_enter, on_leave,
                                                          on_key, on_modifiers, on_repeat};

  std::expected<void, std::string> connect(const std::optional<std::string>& name) {
    auto opened = connection.open(name, route);
    if (!opened) return opened;
    if (!connection.seat)
      return std::unexpected(route + ": the compositor has no seat");
    if (protocol == Protocol::VirtualKeyboard) {
      auto version = connection.version_of(zwp_virtual_keyboard_manager_v1_interface.name);
      if (!version)
        return std::unexpected(route +
                               ": the compositor offers no virtual keyboard "
                               "(zwp_virtual_keyboard_manager_v1)");
      // Not null: version_of has just found the global in the same list.
      manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
          connection.bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    } else {
      auto version = connection.version_of(org_kde_kwin_fake_input_interface.name);
      // Version 4 is the first with the keyboard_key request, which key() sends.
      if (!version || *version < 4)
        return std::unexpected(route +
                               ": the compositor does not offer fake input (org_kde_kwin_fake_input "
                               "4) to this program; install its desktop file with "
                               "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input and start it "
                               "from there");
      fake = static_cast<org_kde_kwin_fake_input*>(
          connection.bind(&org_kde_kwin_fake_input_interface, 4));
      org_kde_kwin_fake_input_authenticate(fake, "Kestovane", "types dictated text");
    }
    // open() bound the seat after its own roundtrip and nothing has been dispatched since, so the
    // first capabilities event is still to come. Its handler asks for the keyboard, whose keymap
    // takes a second roundtrip.
    wl_seat_add_listener(connection.seat, &kSeatListener, this);
    // Capabilities, then the seat keyboard's keymap.
    if (!connection.roundtrip() || !connection.roundtrip())
      return std::unexpected(route + ": the compositor went away");
    if (!layout.load(seat_keymap))
      return std::unexpected(route + ": cannot build a keymap for the layout");
    if (protocol == Protocol::VirtualKeyboard) {
      // The settle time is chosen before the device exists. Creating it can itself give the seat a
      // keyboard and set the flag.
      if (!new_device({}, seat_had_keyboard ? timing.new_keymap_settle : timing.first_device_settle))
        return std::unexpected(route + ": the compositor refused the virtual keyboard");
    }
    return {};
  }

  // Replaces the device with one whose keymap is the layout plus `wanted`. The old device
  // goes only once the new one is there, so the seat never loses its keyboard.
  bool new_device(std::vector<std::pair<xkb_keycode_t, std::uint32_t>> wanted,
                  std::chrono::milliseconds settle) {
    // Built before `wanted` is moved into `extra` below.
    std::string text = layout.extended(wanted);
    int fd = keymap_fd(text);
    if (fd < 0) return false;
    auto* created = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, connection.seat);
    // libwayland duplicates the descriptor when it queues the request, so this one can be closed
    // at once.
    zwp_virtual_keyboard_v1_keymap(created, XKB_KEYMAP_FORMAT_TEXT_V1, fd,
                                   static_cast<std::uint32_t>(text.size() + 1));
    ::close(fd);
    // A failure is reported only after the swap below, so that `device`, `extra` and
    // `device_state` still describe the same keymap.
    bool ok = connection.roundtrip();
    if (device) zwp_virtual_keyboard_v1_destroy(device);
    device = created;
    if (device_state) xkb_state_unref(device_state);
    if (device_keymap) xkb_keymap_unref(device_keymap);
    // Compiled from the very text the compositor received, so the modifiers key() works out match
    // the device's keymap.
    device_keymap = xkb_keymap_new_from_string(layout.context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                               XKB_KEYMAP_COMPILE_NO_FLAGS);
    device_state = device_keymap ? xkb_state_new(device_keymap) : nullptr;
    sent_mods = 0;
    extra = std::move(wanted);
    // send sleeps until this moment before the first key, whether it has just made the device or
    // reuses it.
    ready_at = Clock::now() + settle;
    return ok;
  }

  std::optional<xkb_keycode_t> extra_code(std::uint32_t sym) const {
    for (auto [code, s] : extra) {
      if (s == sym) return code;
    }
    return std::nullopt;
  }

  // How far the batch can be typed (the first record of a character there is no code for),
  // and for the virtual keyboard the characters it needs beyond the layout.
  std::size_t plan(const std::vector<Action>& actions,
                   std::vector<std::pair<xkb_keycode_t, std::uint32_t>>& wanted) const {
    // Distinct missing syms, since a repeated character needs one code only. With two free codes
    // and three new characters, the third one's key-down is record 4, so `end` becomes 4 and the
    // first two are typed.
    std::vector<std::uint32_t> syms;
    std::size_t end = actions.size();
    for (std::size_t i = 0; i < actions.size() && end == actions.size(); ++i) {
      const Action& a = actions[i];
      if (!a.down || a.sym == 0 || layout.places.contains(a.sym)) continue;
      if (!a.unit) continue;  // a virtual key the layout lacks fails when it is pressed
      // A character outside the basic plane starts at its high half's key-down.
      const std::size_t start =
          i >= 2 && is_low_surrogate(*a.unit) && actions[i - 2].unit && is_high_surrogate(*actions[i - 2].unit)
              ? i - 2
              : i;
      // Fake input is given no keymap here, so the batch has to end at the first character the
      // layout lacks.
      if (protocol == Protocol::FakeInput) {
        end = start;
      } else if (std::find(syms.begin(), syms.end(), a.sym) == syms.end()) {
        if (syms.size() == layout.free_codes.size()) {
          end = start;
        } else {
          syms.push_back(a.sym);
        }
      }
    }
    // Characters the current device has keep their codes, so that it can stay.
    std::vector<xkb_keycode_t> taken;
    for (std::uint32_t sym : syms) {
      if (auto code = extra_code(sym)) {
        wanted.emplace_back(*code, sym);
        taken.push_back(*code);
      }
    }
    // This cannot run off the end: `syms` has no more entries than there are free codes, and the
    // codes kept above come from the same list. With free codes 93 and 97 and one wanted character
    // already on 93, that one stays and a new one gets 97.
    auto next_free = layout.free_codes.begin();
    for (std::uint32_t sym : syms) {
      if (extra_code(sym)) continue;
      while (std::find(taken.begin(), taken.end(), *next_free) != taken.end()) ++next_free;
      wanted.emplace_back(*next_free++, sym);
    }
    return end;
  }

  // Sends one key change. For the virtual keyboard it also runs the change through a local xkb
  // state, from which the modifiers to announce are read.
  void key(xkb_keycode_t code, bool down) {
    const std::uint32_t evdev = code - kEvdevOffset;
    if (protocol == Protocol::VirtualKeyboard) {
      zwp_virtual_keyboard_v1_key(device, now_ms(), evdev, down ? kPressed : kReleased);
      // Without a compiled keymap there are no modifiers to work out; the key itself has already
      // been sent.
      if (!device_state) return;
      xkb_state_update_key(device_state, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
      const xkb_mod_mask_t depressed = xkb_state_serialize_mods(device_state, XKB_STATE_MODS_DEPRESSED);
      const xkb_mod_mask_t latched = xkb_state_serialize_mods(device_state, XKB_STATE_MODS_LATCHED);
      const xkb_mod_mask_t locked = xkb_state_serialize_mods(device_state, XKB_STATE_MODS_LOCKED);
      const xkb_mod_mask_t all = depressed | latched | locked;
      // For a capital letter, Shift down changes the mask and is announced, the letter's own press
      // and release leave it alone, and Shift up announces the change back.
      if (all != sent_mods) {
        zwp_virtual_keyboard_v1_modifiers(device, depressed, latched, locked,
                                          xkb_state_serialize_layout(device_state, XKB_STATE_LAYOUT_EFFECTIVE));
        sent_mods = all;
      }
    } else {
      org_kde_kwin_fake_input_keyboard_key(fake, evdev, down ? kPressed : kReleased);
    }
  }

  SendReport send(std::span<const KeyInput> records) {
    SendReport report;
    std::vector<Action> actions = actions_of(records);
    std::vector<std::pair<xkb_keycode_t, std::uint32_t>> wanted;
    const std::size_t end = plan(actions, wanted);
    if (protocol == Protocol::VirtualKeyboard) {
      // An empty `wanted` counts as covered, so text within the layout keeps the current device. A
      // replacement carries only this batch's extra characters; others the old device had are
      // dropped.
      bool covered = std::all_of(wanted.begin(), wanted.end(),
                                 [&](const auto& w) { return extra_code(w.second).has_value(); });
      if (!covered && !new_device(std::move(wanted), timing.new_keymap_settle)) {
        report.stop = SendReport::Stop::Failed;
        report.failure = route + ": the compositor went away";
        return report;
      }
      // Returns at once when the device settled long ago.
      std::this_thread::sleep_until(ready_at);
    }
    // The code and Shift each character's key-down pressed, for its key-up.
    std::unordered_map<std::uint16_t, Place> held;
    for (std::size_t i = 0; i < end; ++i) {
      const Action& a = actions[i];
      if (a.unit && !a.down) {
        // A high half's key-up finds nothing here, because its key-down pressed nothing. Shift is
        // released after the key, the reverse of pressing, so the key never goes up unshifted.
        if (auto it = held.find(*a.unit); it != held.end()) {
          key(it->second.code, false);
          if (it->second.shift) key(layout.shift_code, false);
          held.erase(it);
        }
        continue;
      }
      if (a.sym == 0 && a.unit) continue;  // a high surrogate
      Place place;
      if (auto it = layout.places.find(a.sym); it != layout.places.end()) {
        place = it->second;
      } else if (auto code = extra_code(a.sym)) {
        place = Place{*code, false};
      } else {
        // Lets the compositor read the keys already sent, then counts only the records before this
        // one. Virtual keys missing from the layout end up here, since plan passes over them.
        connection.roundtrip();
        report.inserted = i;
        report.stop = SendReport::Stop::Failed;
        report.failure = fmt::format("{}: the layout has no key for key sym 0x{:x}", route, a.sym);
        return report;
      }
      // For example, a shifted virtual key comes with its own Shift records; pressing Shift here
      // too would release it too early or twice.
      if (!a.unit) place.shift = false;  // virtual keys press their own modifiers
      // A Place in `held` thus has `shift` set only with a real Shift code. Code 0 would wrap to a
      // huge number in key()'s subtraction.
      if (place.shift && !layout.shift_code) place.shift = false;
      if (a.down && place.shift) key(layout.shift_code, true);
      key(place.code, a.down);
      // For a surrogate pair this is the low half, whose key-up then releases the key.
      if (a.unit) held[*a.unit] = place;
    }
    // The compositor has read every key once it answers.
    if (!connection.roundtrip()) {
      report.stop = SendReport::Stop::Failed;
      report.failure = route + ": the compositor went away";
      return report;
    }
    // Over fake input, two characters of which the layout lacks the second are four records with
    // `end` 2: two are inserted and the stop is Untypable.
    report.inserted = end;
    if (end < records.size()) report.stop = SendReport::Stop::Untypable;
    return report;
  }
};

WaylandKeyboard::WaylandKeyboard(Protocol protocol, std::optional<std::string> display, Timing timing)
    : protocol_(protocol), display_(std::move(display)), timing_(timing) {}

// Defined here because State is a complete type only in this source.
WaylandKeyboard::~WaylandKeyboard() = default;

// Connects right away, so a missing protocol or seat is reported to the caller instead of at the
// first send.
std::expected<std::shared_ptr<WaylandKeyboard>, std::string> WaylandKeyboard::open(
    Protocol protocol, std::optional<std::string> display, Timing timing) {
  std::shared_ptr<WaylandKeyboard> keyboard(new WaylandKeyboard(protocol, std::move(display), timing));
  auto state = std::make_unique<State>();
  state->protocol = protocol;
  state->timing = timing;
  state->route = route_label(protocol);
  if (auto connected = state->connect(keyboard->display_); !connected)
    return std::unexpected(connected.error());
  // Moves only the pointer; the State the listeners point to stays where it is.
  keyboard->state_ = std::move(state);
  return keyboard;
}

std::string WaylandKeyboard::route_name() const {
  return route_label(protocol_);
}

// Gives just the number of records typed; callers that need the reason for a stop use send.
std::size_t WaylandKeyboard::send_input(std::span<const KeyInput> records) {
  return send(records).inserted;
}

SendReport WaylandKeyboard::send(std::span<const KeyInput> records) {
  if (records.empty()) return {};
  // State has no lock of its own, and interleaved batches would share device and modifiers. The
  // lock also covers connecting and the settle sleep, so a second caller waits through both.
  std::lock_guard lock(mutex_);
  if (state_ && state_->connection.lost()) state_.reset();
  // Reconnecting reads the seat's keymap afresh and, for the virtual keyboard, makes a new device.
  // If it fails, `state_` stays empty and the next call tries again.
  if (!state_) {
    auto state = std::make_unique<State>();
    state->protocol = protocol_;
    state->timing = timing_;
    state->route = route_label(protocol_);
    if (auto connected = state->connect(display_); !connected) {
      kestovane_base::log::warn(kTarget, "{}", connected.error());
      return SendReport{0, SendReport::Stop::Failed, connected.error()};
    }
    state_ = std::move(state);
  }
  SendReport report = state_->send(records);
  if (report.stop == SendReport::Stop::Failed) kestovane_base::log::warn(kTarget, "{}", report.failure);
  return report;
}

}  // namespace kestovane_platform::wayland
