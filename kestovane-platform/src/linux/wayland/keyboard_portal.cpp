/*
 * Types into other programs' windows through the desktop's RemoteDesktop portal on D-Bus. send()
 * reads the compositor's layout from its Wayland seat, turns the records into a plan of key calls,
 * opens a session if none is alive and sends the calls one by one; when one fails, a single new
 * session may take up the rest. Impl keeps the connection, the session and the user's consent. Its
 * signals run on a private main context, so they are seen only while one of its methods iterates
 * that context. send() and request_access() hold mutex_ throughout.
 */
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

#include "kestovane_base/files.hpp"
#include "kestovane_base/log.hpp"
#include "kestovane_platform/known_folders.hpp"
#include "kestovane_platform/wayland/portal_keyboard.hpp"
#include "keysyms.hpp"

namespace kestovane_platform::keyboard {

namespace {

namespace klog = kestovane_base::log;

constexpr std::string_view kTarget = "kestovane_platform::keyboard";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
// A bit in the portal's mask of devices: asked for as "types", and tested in what the desktop
// offers and in what the user granted.
constexpr std::uint32_t kKeyboardDevice = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;
// For single D-Bus calls that need no user. The wait for the user's answer has its own limit,
// options.answer_limit.
constexpr int kCallLimitMs = 5000;

// Prefixes a failure with the route's name. get_property() and notify() return bare texts for
// their callers to wrap; request() and open_session() return wrapped ones, which must not be
// wrapped again.
std::string route(std::string_view text) {
  return std::string(kPortalRouteName) + ": " + std::string(text);
}

// Takes over `error` and frees it, so the caller must not touch it afterwards. Null gives "unknown
// error".
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// ---- the compositor's layout, from the Wayland seat ----

struct KeymapReader {
  // Collects what the Wayland callbacks report during one read_layout(), which hands it to them as
  // their data pointer and later releases everything in it.
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  bool has_keyboard = false;
  xkb_context* context = nullptr;
  xkb_keymap* keymap = nullptr;
  // Stays 0, the first group, unless a modifiers event arrives.
  std::uint32_t group = 0;
};

// The compositor sends the layout as a file descriptor that now belongs to us, so it is closed on
// every path. If the format or the mapping fails, `keymap` stays as it was, and read_layout()
// reports a seat without a layout when it is null.
void on_keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd,
               std::uint32_t size) {
  auto* reader = static_cast<KeymapReader*>(data);
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      // A seat may send its layout again; the newer one replaces the older.
      if (reader->keymap) xkb_keymap_unref(reader->keymap);
      // The string is NUL-terminated within `size`.
      reader->keymap =
          xkb_keymap_new_from_buffer(reader->context, static_cast<const char*>(map),
                                     ::strnlen(static_cast<const char*>(map), size),
                                     XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
      ::munmap(map, size);
    }
  }
  ::close(fd);
}
// The empty handlers are needed: libwayland ends the program when an event arrives for which the
// listener has no function.
void on_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
// Only the group matters, as it says which of the loaded layouts is active; which modifiers are
// held is not used.
void on_modifiers(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                  std::uint32_t, std::uint32_t group) {
  static_cast<KeymapReader*>(data)->group = group;
}
void on_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
constexpr wl_keyboard_listener kKeyboardListener{on_keymap, on_enter,     on_leave,
                                                 on_key,    on_modifiers, on_repeat};

// read_layout() must know this before it asks for a keyboard: asking a seat without one is a
// protocol error.
void on_capabilities(void* data, wl_seat*, std::uint32_t capabilities) {
  static_cast<KeymapReader*>(data)->has_keyboard =
      (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
}
void on_seat_name(void*, wl_seat*, const char*) {}
constexpr wl_seat_listener kSeatListener{on_capabilities, on_seat_name};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t version) {
  auto* reader = static_cast<KeymapReader*>(data);
  // The first seat wins; further ones are ignored.
  if (!reader->seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
    // Bound at version 5 at most, because the listeners above cover the events up to there and a
    // newer version could send others.
    reader->seat = static_cast<wl_seat*>(
        wl_registry_bind(registry, name, &wl_seat_interface, std::min<std::uint32_t>(version, 5)));
    wl_seat_add_listener(reader->seat, &kSeatListener, reader);
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
constexpr wl_registry_listener kRegistryListener{on_global, on_global_remove};

// The layout the compositor types with, and its current group.
struct Layout {
  xkb_keymap* keymap = nullptr;
  xkb_layout_index_t group = 0;

  Layout() = default;
  // The object owns one reference to the keymap, and a copy would release it a second time.
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;
  ~Layout() {
    if (keymap) xkb_keymap_unref(keymap);
  }

  // The key code (evdev) and level of `keysym` in the current group, levels 0 and 1 only
  // (the compositor adds Shift itself; other levels are not worth the risk of a wrong
  // character).
  struct Place {
    // Counted as xkbcommon does, which is the evdev code plus 8; plan_calls() takes the 8 off
    // again.
    xkb_keycode_t keycode;
    xkb_level_index_t level;
  };
  // Goes through keys, groups and levels in ascending order and returns the first place that has
  // the sym. Without `in_group` any group will do. `keymap` must not be null, which read_layout()
  // ensures for the layouts it returns.
  std::optional<Place> find(xkb_keysym_t keysym, std::optional<xkb_layout_index_t> in_group) const {
    const xkb_keycode_t min = xkb_keymap_min_keycode(keymap);
    const xkb_keycode_t max = xkb_keymap_max_keycode(keymap);
    for (xkb_keycode_t code = min; code <= max; ++code) {
      const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap, code);
      for (xkb_layout_index_t g = 0; g < layouts; ++g) {
        if (in_group && g != *in_group) continue;
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, g);
        // Level 0 is the plain key and level 1 usually the one with Shift.
        for (xkb_level_index_t level = 0; level < levels && level < 2; ++level) {
          const xkb_keysym_t* syms = nullptr;
          const int n = xkb_keymap_key_get_syms_by_level(keymap, code, g, level, &syms);
          for (int i = 0; i < n; ++i) {
            if (syms[i] == keysym) return Place{code, level};
          }
        }
      }
    }
    return std::nullopt;
  }
};

// Opens a connection of its own for each reading, so a layout switched since the last call is
// seen, and a compositor that has gone shows up as an error. send() uses the second effect after
// it has sent the keys.
std::expected<std::unique_ptr<Layout>, std::string> read_layout(
    const std::optional<std::string>& display_name) {
  const char* name = display_name ? display_name->c_str() : nullptr;
  wl_display* display = wl_display_connect(name);
  if (!display) return std::unexpected(route("the compositor is gone (no Wayland display)"));
  KeymapReader reader;
  reader.context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &reader);
  // The first round trip brings the list of globals, from which on_global() binds the seat. Its
  // capabilities can only come in the one after.
  bool ok = wl_display_roundtrip(display) >= 0 && reader.seat;
  if (ok) ok = wl_display_roundtrip(display) >= 0;  // the seat's capabilities
  if (ok && reader.has_keyboard) {
    reader.keyboard = wl_seat_get_keyboard(reader.seat);
    wl_keyboard_add_listener(reader.keyboard, &kKeyboardListener, &reader);
    // A third round trip, for the keymap that the compositor sends once the keyboard object
    // exists.
    ok = wl_display_roundtrip(display) >= 0;
  }
  // The objects go before the connection they belong to.
  if (reader.keyboard) wl_keyboard_destroy(reader.keyboard);
  if (reader.seat) wl_seat_destroy(reader.seat);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  // Takes the keymap over before the checks below, so that it is released on their error returns
  // too.
  auto layout = std::make_unique<Layout>();
  layout->keymap = reader.keymap;
  layout->group = reader.group;
  // The keymap holds its own reference to the context, so ours can go now.
  xkb_context_unref(reader.context);
  if (!ok) return std::unexpected(route("the compositor did not answer on its Wayland display"));
  if (!layout->keymap)
    return std::unexpected(route("the compositor's seat has no keyboard layout"));
  return layout;
}

// ---- what the records become ----

// The key sym that types one character. Control characters become the keys that type them
// in a text field (a line feed is Return: no layout has a Linefeed key).
xkb_keysym_t keysym_for_character(char32_t cp) {
  switch (cp) {
    case 0x08:
      return XKB_KEY_BackSpace;
    case 0x09:
      return XKB_KEY_Tab;
    case 0x0A:
    case 0x0D:
      return XKB_KEY_Return;
    case 0x1B:
      return XKB_KEY_Escape;
    case 0x7F:
      return XKB_KEY_Delete;
    default:
      // A code point without a key sym gives XKB_KEY_NoSymbol, which plan_calls() treats as
      // untypable.
      return xkb_utf32_to_keysym(cp);
  }
}

bool is_high_surrogate(std::uint16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(std::uint16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// One portal call: a key sym or a key code, pressed or released.
struct KeyCall {
  bool keysym;
  // A key sym for characters and an evdev code for virtual keys. The two go to different portal
  // methods, and resume_point() treats them differently.
  std::int32_t value;
  bool down;
  std::size_t record;  // the last record this call belongs to
};

// Planning stops at the first record it cannot serve, so at most one of `untypable` and `failure`
// is set. The calls planned before that point are still meant to be sent.
struct Plan {
  std::vector<KeyCall> calls;
  std::size_t sendable = 0;  // records [0, sendable) are covered
  bool untypable = false;    // stopped before a character the layout lacks
  std::string failure;       // a virtual key the layout lacks
};

// A record is either a virtual key, whose press and release are passed on as they come, or one
// UTF-16 unit of text, whose key-down alone gives both press and release. `sendable` moves on with
// each record that is dealt with, including those that need no call.
Plan plan_calls(std::span<const KeyInput> records, const Layout& layout) {
  Plan plan;
  std::optional<std::size_t> pending_high;  // index of a high surrogate's key-down
  // Set by a carriage return and cleared by the next character or virtual key. Key-ups of text
  // leave it alone, so the one between "\r" and "\n" does not split the pair.
  bool after_return_cr = false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const KeyInput& r = records[i];
    if (!r.unicode()) {
      after_return_cr = false;
      const xkb_keysym_t sym = keysyms::keysym_for_virtual_key(r.vk);
      std::optional<Layout::Place> place;
      if (sym != XKB_KEY_NoSymbol) {
        // The current group first; a key that only another group has still carries its
        // shortcut meaning (Ctrl+V on a Cyrillic layout).
        place = layout.find(sym, layout.group);
        if (!place) place = layout.find(sym, std::nullopt);
      }
      if (!place) {
        // The records before this one stay covered, as `sendable` is not moved.
        plan.failure = route(fmt::format("the key 0x{:02X} is not on the keyboard layout", r.vk));
        return plan;
      }
      // evdev codes are the X key codes less 8.
      plan.calls.push_back({false, static_cast<std::int32_t>(place->keycode - 8), !r.key_up(), i});
      plan.sendable = i + 1;
      continue;
    }
    const std::uint16_t unit = r.scan;
    // While a high surrogate waits for its other half, its own key-up is not counted, so
    // `sendable` does not end inside the pair.
    if (r.key_up()) {
      // The key-down sent the character whole; a lone key-up has nothing left to send.
      if (!pending_high) plan.sendable = i + 1;
      continue;
    }
    char32_t cp = unit;
    std::size_t first = i;
    if (is_high_surrogate(unit)) {
      // Nothing can be typed yet; the index is kept so that the low half can fetch this unit and,
      // if need be, give back both.
      pending_high = i;
      continue;
    }
    if (is_low_surrogate(unit)) {
      if (!pending_high) {
        plan.sendable = i + 1;  // half a character: nothing to type
        continue;
      }
      // Example: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((static_cast<char32_t>(records[*pending_high].scan) - 0xD800) << 10) +
           (unit - 0xDC00);
      first = *pending_high;
      pending_high.reset();
    }
    // "\r\n" is one line break.
    if (cp == 0x0A && after_return_cr) {
      after_return_cr = false;
      plan.sendable = i + 1;
      continue;
    }
    after_return_cr = cp == 0x0D;
    const xkb_keysym_t sym = keysym_for_character(cp);
    // Characters are looked for in the current group only, unlike virtual keys, which may come
    // from any.
    if (sym == XKB_KEY_NoSymbol || !layout.find(sym, layout.group)) {
      // For a surrogate pair `first` is the high half, so the caller gets the whole character back
      // and not its second half alone.
      plan.sendable = first;
      plan.untypable = true;
      return plan;
    }
    plan.calls.push_back({true, static_cast<std::int32_t>(sym), true, i});
    plan.calls.push_back({true, static_cast<std::int32_t>(sym), false, i});
    plan.sendable = i + 1;
  }
  // A high half still waiting at the end is left to the caller. With "a" pressed and released in
  // records 0 and 1 and the high half in record 2, `sendable` is 2. The minimum matters when a
  // later record has already moved it on.
  if (pending_high) plan.sendable = std::min(plan.sendable, *pending_high);
  return plan;
}

// Control, Shift, Alt and Super, left and right (evdev codes).
bool is_modifier_code(std::int32_t evdev) {
  constexpr std::int32_t kModifiers[] = {29, 97, 42, 54, 56, 100, 125, 126};
  return std::find(std::begin(kModifiers), std::end(kModifiers), evdev) != std::end(kModifiers);
}

// Where a new session may take up calls that an ended one left off at `failed`, without typing
// anything twice or leaving a key down: nullopt where it cannot. A session that ends takes the
// keys it held down with it, so a character whose key sym went down is typed, and a
// combination is sent again whole while only its modifiers were down.
std::optional<std::size_t> resume_point(std::span<const KeyCall> calls, std::size_t failed) {
  if (failed >= calls.size()) return std::nullopt;
  const KeyCall& at = calls[failed];
  // Example with a down, a up, b down as calls 0, 1, 2: a failure at 1 resumes at 2, as "a" is
  // already typed, and a failure at 2 resumes there too, as "b" is not.
  if (at.keysym) return at.down ? failed : failed + 1;
  // Neighbouring key code calls count as one combination. For Ctrl down, V down, V up, Ctrl up a
  // failure at 1 starts over at 0, since only Ctrl was down. A failure at 2 resumes at 4, since
  // the paste has happened and only releases are left.
  std::size_t start = failed;
  while (start > 0 && !calls[start - 1].keysym) --start;
  bool only_modifiers_down = true;
  for (std::size_t i = start; i < failed; ++i)
    only_modifiers_down = only_modifiers_down && calls[i].down && is_modifier_code(calls[i].value);
  if (only_modifiers_down) return start;
  // The combination took effect; what is left of it is releases, which a new session has no
  // key for.
  std::size_t end = failed;
  while (end < calls.size() && !calls[end].keysym) {
    // Another press still follows, perhaps under a modifier that the ended session took with it:
    // neither repeating nor skipping would be right.
    if (calls[end].down) return std::nullopt;
    ++end;
  }
  // May equal the number of calls. The new session then has nothing to send, and the batch counts
  // as taken.
  return end;
}

// ---- the restore token's file ----

std::optional<std::string> read_token(const std::filesystem::path& path) {
  // O_NOFOLLOW turns down a symbolic link in the file's place. The checks use fstat on the open
  // file, so they apply to the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // Only a token of this user's own, that nobody else could have read or planted.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) == 0 && st.st_size > 0 && st.st_size < 4096) {
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    // A short read counts as no token. Without one the session can still be opened, but the
    // desktop asks the user.
    if (::read(fd, bytes.data(), bytes.size()) == st.st_size) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

}  // namespace

// ---- the session ----

struct PortalKeyboard::Impl {
  Options options;
  std::filesystem::path token_path;
  // Private to this object. GDBus delivers a signal or an answer to the context that was the
  // thread's default at the time of the subscription or call, hence the push and pop around those.
  GMainContext* context = nullptr;
  // A connection of our own and not the shared one of the process, so it can be closed without
  // harm to other users of the bus.
  GDBusConnection* connection = nullptr;
  std::string session;  // the session's object path while one is held
  guint closed_subscription = 0;
  // The portal leaving the bus (a crash, an update): the new one knows none of the old
  // sessions.
  guint owner_subscription = 0;
  std::atomic<bool> closed{false};  // set from the connection's thread-default context
  std::uint32_t version = 0;
  // Atomic because consent() and action() read it without the mutex, for instance while send()
  // waits for the user's answer.
  std::atomic<Consent> consent{Consent::NotAsked};
  unsigned next_token = 0;
  bool request_timed_out = false;  // the last request's answer did not come in time

  // The session is closed while its connection still stands, and the context goes last because
  // signals are delivered to it.
  ~Impl() {
    close_session();
    drop_connection();
    if (context) g_main_context_unref(context);
  }

  // The callbacks hold a pointer to this object, so they must be gone before it is. Zeroed ids
  // make a second call harmless.
  void unsubscribe_session() {
    if (connection && closed_subscription)
      g_dbus_connection_signal_unsubscribe(connection, closed_subscription);
    if (connection && owner_subscription)
      g_dbus_connection_signal_unsubscribe(connection, owner_subscription);
    closed_subscription = 0;
    owner_subscription = 0;
  }

  void drop_connection() {
    if (!connection) return;
    unsubscribe_session();
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    connection = nullptr;
  }

  void close_session() {
    if (session.empty()) return;
    // Close is sent only to a session that may still exist; with the portal or the bus gone it
    // would only fail. `consent` is left alone, since the callers know why the session ends.
    if (connection && !g_dbus_connection_is_closed(connection) && !closed) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection, kPortal, session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
          nullptr, G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
    }
    unsubscribe_session();
    session.clear();
  }

  // Lets signals that arrived meanwhile run (the session's Closed).
  void dispatch() {
    // FALSE keeps it from waiting: it returns as soon as nothing is pending.
    while (g_main_context_iteration(context, FALSE)) {
    }
  }

  // A held session that is still alive.
  bool live() {
    // `closed` changes only when the context runs, so pending signals must be handled before it is
    // tested.
    dispatch();
    if (session.empty()) return false;
    if (closed || !connection || g_dbus_connection_is_closed(connection)) {
      klog::warn(kTarget, "{}: the session ended", kPortalRouteName);
      unsubscribe_session();
      session.clear();
      // Unlike Refused, this state lets send() open a new session on its own.
      consent = Consent::Lost;
      return false;
    }
    return true;
  }

  // Keeps an open connection and replaces a closed one. Nothing here touches the portal yet.
  std::expected<void, std::string> connect() {
    if (connection && !g_dbus_connection_is_closed(connection)) return {};
    drop_connection();
    GError* error = nullptr;
    if (options.bus_address) {
      // MESSAGE_BUS_CONNECTION makes GLib introduce itself to the bus, which gives the connection
      // the unique name that escaped_sender() needs.
      connection = g_dbus_connection_new_for_address_sync(
          options.bus_address->c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    } else {
      // Only the address is looked up here; the connection is then made anew, as g_bus_get would
      // return the shared one.
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (address) {
        connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
      }
    }
    if (!connection) return std::unexpected(route("no session bus (" + take_error(error) + ")"));
    // The bus may go away, for example at logout, and that must not end the whole program.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return {};
  }

  // The caller owns the returned value and must unref it. The reply must have the type "(v)", or
  // GLib turns it into an error.
  std::expected<GVariant*, std::string> get_property(const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kRemoteDesktop, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        kCallLimitMs, nullptr, &error);
    if (!reply) return std::unexpected(take_error(error));
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  // Also the test of whether this route exists at all, which is why probe() needs nothing more:
  // the portal must answer and must offer a keyboard.
  std::expected<std::uint32_t, std::string> read_version() {
    auto devices = get_property("AvailableDeviceTypes");
    if (!devices)
      return std::unexpected(route("not offered on the session bus (" + devices.error() + ")"));
    // A value of another type counts as no devices. A mask of 3 has the keyboard bit, a mask of 2
    // has not.
    const std::uint32_t types =
        g_variant_is_of_type(*devices, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(*devices) : 0;
    g_variant_unref(*devices);
    if ((types & kKeyboardDevice) == 0)
      return std::unexpected(route("the desktop offers no keyboard through it"));
    auto value = get_property("version");
    if (!value)
      return std::unexpected(route("not offered on the session bus (" + value.error() + ")"));
    // Falls back to 1, with which open_session() uses no restore token.
    const std::uint32_t v =
        g_variant_is_of_type(*value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(*value) : 1;
    g_variant_unref(*value);
    return v;
  }

  // The form in which the portal puts our bus name into object paths: ":1.42" becomes "1_42".
  std::string escaped_sender() const {
    std::string name = g_dbus_connection_get_unique_name(connection);
    std::string out;
    for (char c : name.substr(1)) out.push_back(c == '.' ? '_' : c);
    return out;
  }

  struct Answer {
    std::uint32_t response = 2;
    // Owned by whoever holds the answer: each caller of request() has to unref it when it is set.
    GVariant* results = nullptr;  // a{sv}
    bool done = false;
    bool portal_gone = false;
  };

  // Calls a method that answers through a Request object, and waits for its Response (at most
  // `limit`). `build` makes the arguments given the handle token.
  std::expected<Answer, std::string> request(const char* method, const std::string& token,
                                             GVariant* args, std::chrono::milliseconds limit) {
    // The portal derives the path of the Request from our bus name and the handle token, so it is
    // known before the call, such as
    // /org/freedesktop/portal/desktop/request/1_42/kestovane_start_77_4. `token` must therefore be
    // the same as "handle_token" in `args`.
    const std::string path =
        std::string(kPortalPath) + "/request/" + escaped_sender() + "/" + token;
    Answer answer;
    request_timed_out = false;
    g_main_context_push_thread_default(context);
    // Subscribed before the call, so that a quick Response is not missed; only the portal's
    // own name may answer.
    const guint response = g_dbus_connection_signal_subscribe(
        connection, kPortal, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
          auto* a = static_cast<Answer*>(data);
          // Only the first well-formed Response counts; a second would overwrite `results` and
          // leak the first.
          if (a->done || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
          g_variant_get(parameters, "(u@a{sv})", &a->response, &a->results);
          a->done = true;
        },
        &answer, nullptr);
    const guint owner = g_dbus_connection_signal_subscribe(
        connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kPortal, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
          const gchar* new_owner = nullptr;
          g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
          // An empty new owner means that the portal left. If the call below starts the portal,
          // the owner changes as well, but then the new one is not empty and the wait goes on.
          if (new_owner && !*new_owner) static_cast<Answer*>(data)->portal_gone = true;
        },
        &answer, nullptr);
    GError* error = nullptr;
    // Does not run our context, so a Response that arrives during the call stays queued until the
    // loop below.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, kPortal, kPortalPath, kRemoteDesktop, method, args, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &error);
    std::string failure;
    if (!reply) {
      failure = route(std::string(method) + " failed (" + take_error(error) + ")");
    } else {
      g_variant_unref(reply);
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (!answer.done && !answer.portal_gone && !g_dbus_connection_is_closed(connection)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // The iteration below blocks until something happens on the context. The timer wakes it
        // after 200 ms at most, so that the deadline and a closed connection are noticed without
        // any signal.
        GSource* timer =
            g_timeout_source_new(static_cast<guint>(std::min<long>(left.count(), 200)));
        g_source_set_callback(
            timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timer, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
      }
      if (!answer.done) {
        if (answer.portal_gone || g_dbus_connection_is_closed(connection)) {
          failure = route("the portal left the session bus");
        } else {
          failure = route("nobody answered the request for input access");
          // The error is only a text, so this flag tells open_session() that the user did not
          // answer, as opposed to a failure of the portal.
          request_timed_out = true;
          // Withdraws the request, so that a dialog nobody is waiting for does not stay on the
          // screen.
          GVariant* closed_reply = g_dbus_connection_call_sync(
              connection, kPortal, path.c_str(), "org.freedesktop.portal.Request", "Close", nullptr,
              nullptr, G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr);
          if (closed_reply) g_variant_unref(closed_reply);
        }
      }
    }
    // Both callbacks point at `answer` on this stack, so they must be unsubscribed before it goes;
    // dispatch() then runs what is still queued while it exists.
    g_dbus_connection_signal_unsubscribe(connection, response);
    g_dbus_connection_signal_unsubscribe(connection, owner);
    dispatch();
    g_main_context_pop_thread_default(context);
    if (!failure.empty()) {
      // A Response can arrive even though the call itself failed; its results would otherwise
      // leak.
      if (answer.results) g_variant_unref(answer.results);
      return std::unexpected(failure);
    }
    return answer;
  }

  // Process id and counter make each token distinct, so the answer to an earlier request cannot be
  // taken for this one's.
  std::string token(const char* what) {
    return fmt::format("kestovane_{}_{}_{}", what, ::getpid(), ++next_token);
  }

  // Nullopt removes the file, so a used token is not offered again. Failures to write are only
  // logged: access is already granted, and the cost is another question next time. An empty
  // token_path means that nothing is kept.
  void store_token(const std::optional<std::string>& value) {
    if (token_path.empty()) return;
    std::error_code ec;
    if (!value) {
      std::filesystem::remove(token_path, ec);
      return;
    }
    if (auto made = kestovane_base::files::create_private_directories(token_path.parent_path());
        !made) {
      klog::warn(kTarget, "{}: cannot keep the restore token: {}", kPortalRouteName,
                 made.error().message());
      return;
    }
    if (auto written = kestovane_base::files::write_atomic(token_path, *value); !written)
      klog::warn(kTarget, "{}: cannot keep the restore token: {}", kPortalRouteName,
                 written.error().message());
  }

  // CreateSession, SelectDevices (keyboard), Start: the user is asked unless a restore token
  // lets the session through.
  std::expected<void, std::string> open_session() {
    if (auto connected = connect(); !connected) return connected;
    auto v = read_version();
    if (!v) return std::unexpected(v.error());
    version = *v;

    const std::string session_token = token("session");
    // Hides the member of the same name for the rest of this method. g_variant_new uses the
    // builder up, which is why it is initialised again before each request.
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    const std::string create_token = token("create");
    g_variant_builder_add(&options, "{sv}", "handle_token",
                          g_variant_new_string(create_token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(session_token.c_str()));
    auto created = request("CreateSession", create_token, g_variant_new("(a{sv})", &options),
                           std::chrono::milliseconds(kCallLimitMs));
    if (!created) return std::unexpected(created.error());
    std::string handle;
    if (created->results) {
      const gchar* s = nullptr;
      // "&s" points into the results, so the string is copied before they are released.
      if (g_variant_lookup(created->results, "session_handle", "&s", &s)) handle = s;
      g_variant_unref(created->results);
    }
    if (created->response != 0 || handle.empty())
      return std::unexpected(route("the desktop could not create a session"));
    session = handle;
    // A flag left over from an earlier session would make live() give this one up at once.
    closed = false;
    g_main_context_push_thread_default(context);
    closed_subscription = g_dbus_connection_signal_subscribe(
        connection, kPortal, "org.freedesktop.portal.Session", "Closed", session.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer data) { static_cast<Impl*>(data)->closed = true; },
        this, nullptr);
    // Here any change of owner ends the session, even one that names a new owner, because the
    // portal that knew the session is then gone.
    owner_subscription = g_dbus_connection_signal_subscribe(
        connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kPortal, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer data) { static_cast<Impl*>(data)->closed = true; },
        this, nullptr);
    g_main_context_pop_thread_default(context);

    const bool persistent = version >= 2;
    // Without a token `stored` is empty, which also tells the end of this method that a dialog was
    // shown.
    const std::optional<std::string> stored =
        persistent && !token_path.empty() ? read_token(token_path) : std::nullopt;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    const std::string select_token = token("select");
    g_variant_builder_add(&options, "{sv}", "handle_token",
                          g_variant_new_string(select_token.c_str()));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
    if (persistent) {
      g_variant_builder_add(&options, "{sv}", "persist_mode",
                            g_variant_new_uint32(kPersistUntilRevoked));
      if (stored)
        g_variant_builder_add(&options, "{sv}", "restore_token",
                              g_variant_new_string(stored->c_str()));
    }
    auto selected =
        request("SelectDevices", select_token, g_variant_new("(oa{sv})", session.c_str(), &options),
                std::chrono::milliseconds(kCallLimitMs));
    // From here on each failure must close the session that CreateSession opened, or live() would
    // take it for usable.
    if (!selected) {
      close_session();
      return std::unexpected(selected.error());
    }
    if (selected->results) g_variant_unref(selected->results);
    if (selected->response != 0) {
      close_session();
      return std::unexpected(route("the desktop refused the keyboard"));
    }

    klog::info(kTarget, "{}: asking for input access (portal version {})", kPortalRouteName,
               version);
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    const std::string start_token = token("start");
    g_variant_builder_add(&options, "{sv}", "handle_token",
                          g_variant_new_string(start_token.c_str()));
    // The only step that may wait for the user, hence the longer limit. The empty string means
    // that there is no parent window for the dialog.
    auto started =
        request("Start", start_token, g_variant_new("(osa{sv})", session.c_str(), "", &options),
                options_answer_limit());
    if (!started) {
      close_session();
      // Other failures leave `consent` as it was. Of all its states only Refused keeps send() from
      // asking again.
      if (request_timed_out) {
        consent = Consent::Unanswered;
        return std::unexpected(
            route("nobody answered the request for input access; ask again from the overview"));
      }
      return std::unexpected(started.error());
    }
    // Stays 0 when the answer lacks "devices", which then counts as not granted.
    std::uint32_t devices = 0;
    std::optional<std::string> renewed;
    if (started->results) {
      g_variant_lookup(started->results, "devices", "u", &devices);
      const gchar* s = nullptr;
      if (g_variant_lookup(started->results, "restore_token", "&s", &s) && *s) renewed = s;
      g_variant_unref(started->results);
    }
    if (started->response == 1) {
      close_session();
      consent = Consent::Refused;
      klog::warn(kTarget, "{}: the user refused input access", kPortalRouteName);
      return std::unexpected(route("the user refused input access; allow it from the overview"));
    }
    if (started->response == 2) {
      // The dialog was closed without an answer.
      close_session();
      consent = Consent::Unanswered;
      klog::warn(kTarget, "{}: the request for input access was closed unanswered",
                 kPortalRouteName);
      return std::unexpected(
          route("the request for input access was closed unanswered; ask again from the overview"));
    }
    if (started->response != 0) {
      close_session();
      return std::unexpected(route("the desktop could not start the session"));
    }
    // The session may start without the keyboard, for instance when the user unticked it, and
    // would then take no keys.
    if ((devices & kKeyboardDevice) == 0) {
      close_session();
      consent = Consent::Refused;
      return std::unexpected(route("the keyboard was not granted"));
    }
    // The token was single-use: keep the new one, or none.
    if (persistent) store_token(renewed);
    consent = Consent::Granted;
    klog::info(kTarget, "{}: input access granted", kPortalRouteName);
    // Without a restore token the user was asked: the dialog's window is still closing, and
    // the target gets the focus back only after it (a paste chord sent at once was lost).
    if (!stored) std::this_thread::sleep_for(dialog_settle());
    return {};
  }

  // These two reach the member `options`, which open_session() hides behind its local builder.
  std::chrono::milliseconds options_answer_limit() const { return options.answer_limit; }
  std::chrono::milliseconds dialog_settle() const { return options.dialog_settle; }

  // Sends the calls one at a time, each once the portal has answered the one before: the
  // portal hands every method call to a thread of its own and passes them on to the desktop in
  // whatever order those threads run, so calls sent ahead of their answers arrive reordered
  // (keys pressed twice, released before they were pressed, held down). Returns how many calls
  // were taken before the first failure, and its text.
  std::pair<std::size_t, std::string> notify(std::span<const KeyCall> calls) {
    struct Pending {
      bool done = false;
      bool failed = false;
      std::string failure;
    };
    // The answer of an asynchronous call goes to the thread's default context, and that must be
    // the one iterated below.
    g_main_context_push_thread_default(context);
    std::size_t taken = 0;
    std::string failure;
    for (; taken < calls.size(); ++taken) {
      const KeyCall& c = calls[taken];
      // The callback writes into this variable on the stack, so the loop below must not be left
      // before `done` is set. The call's time limit sees to it that the callback comes even if the
      // portal stays silent.
      Pending pending;
      GVariantBuilder empty;
      g_variant_builder_init(&empty, G_VARIANT_TYPE_VARDICT);
      g_dbus_connection_call(
          connection, kPortal, kPortalPath, kRemoteDesktop,
          c.keysym ? "NotifyKeyboardKeysym" : "NotifyKeyboardKeycode",
          g_variant_new("(oa{sv}iu)", session.c_str(), &empty, c.value, c.down ? 1u : 0u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* one = static_cast<Pending*>(data);
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply) {
              g_variant_unref(reply);
            } else {
              one->failed = true;
              one->failure = take_error(error);
            }
            one->done = true;
          },
          &pending);
      // The session's signals (Closed, the portal leaving) run meanwhile on this context.
      while (!pending.done) g_main_context_iteration(context, TRUE);
      if (pending.failed) {
        failure = std::move(pending.failure);
        break;
      }
    }
    g_main_context_pop_thread_default(context);
    dispatch();
    // On failure the number is also the index of the call that was not taken, which is what
    // resume_point() expects.
    return {taken, failure};
  }

  // Tells the user what to do in the present state of consent; empty once access is granted, when
  // there is nothing to do.
  std::string action() const {
    switch (consent.load()) {
      case Consent::Granted:
        return {};
      case Consent::Refused:
        return "桌面的输入权限已被拒绝，文字只能留在剪贴板：点击“重新请求输入权限”，在桌面弹出的对"
               "话框中允许远程交互";
      case Consent::Unanswered:
        return "桌面询问输入权限时没有得到答复，文字只能留在剪贴板：点击“重新请求输入权限”，在桌面"
               "弹出的对话框中允许远程交互";
      case Consent::Lost:
        return "与桌面的输入会话已结束：下次输入时桌面可能再次询问，请允许远程交互";
      case Consent::NotAsked:
        return "首次输入时桌面会询问是否允许远程交互，请选择“允许”";
    }
    return {};
  }
};

// Does not touch the bus: the first send() that has keys to send, or request_access(), connects
// and asks.
PortalKeyboard::PortalKeyboard(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->context = g_main_context_new();
  // If neither a file is given nor a data folder is known, the path stays empty, and the token is
  // neither read nor stored.
  if (impl_->options.token_file) {
    impl_->token_path = *impl_->options.token_file;
  } else if (auto dirs = known_folders::project_dirs()) {
    impl_->token_path = dirs->data_dir / "remote-desktop-token";
  }
}

PortalKeyboard::PortalKeyboard() : PortalKeyboard(Options{}) {}

PortalKeyboard::~PortalKeyboard() = default;

// Gives the count alone; a caller that must tell an untypable character from a failure needs
// send().
std::size_t PortalKeyboard::send_input(std::span<const KeyInput> records) {
  return send(records).inserted;
}

// `inserted` is the number of leading records that are done, so the caller can deal with the rest
// by other means. The mutex is held throughout, also while the user is being asked, so a second
// caller waits for that answer.
SendReport PortalKeyboard::send(std::span<const KeyInput> records) {
  std::lock_guard lock(mutex_);
  SendReport report;
  if (records.empty()) return report;
  Impl& impl = *impl_;
  auto failed = [&](std::string text, std::size_t inserted = 0) {
    report.inserted = inserted;
    report.stop = SendReport::Stop::Failed;
    report.failure = std::move(text);
    return report;
  };
  auto layout = read_layout(impl.options.wayland_display);
  if (!layout) return failed(layout.error());
  Plan plan = plan_calls(records, **layout);
  // When the very first key is missing from the layout there is nothing to send, and the user need
  // not be asked for access.
  if (!plan.failure.empty() && plan.calls.empty()) return failed(plan.failure);
  // Records can be covered without any call, such as lone key-ups; no session is opened for those.
  if (!plan.calls.empty()) {
    if (!impl.live()) {
      // Asked at the first batch that needs it; after a refusal only the pages ask again. A
      // session that ended (the portal restarted) is opened again here.
      if (impl.consent == Consent::Refused)
        return failed(route("the user refused input access; allow it from the overview"));
      if (auto opened = impl.open_session(); !opened) return failed(opened.error());
    }
    const std::span<const KeyCall> calls(plan.calls);
    auto [taken, failure] = impl.notify(calls);
    if (taken < calls.size()) {
      // The portal refused a key: the session is no use any more (a portal that restarted
      // answers "Invalid session"). One new session takes up the rest.
      klog::warn(kTarget, "{}: a key was not taken: {}", kPortalRouteName, failure);
      // Lets a Closed signal that is under way arrive first, so that close_session() does not call
      // a session that no longer exists.
      impl.dispatch();
      impl.close_session();
      impl.consent = Consent::Lost;
      std::string why = route("the desktop did not take the keys (" + failure + ")");
      // Without a point to resume from, `taken` keeps its value and the failure is reported for
      // that call.
      if (auto resume = resume_point(calls, taken)) {
        klog::info(kTarget, "{}: opening a new session for the rest", kPortalRouteName);
        if (auto opened = impl.open_session(); !opened) {
          why = opened.error();
        } else {
          auto [again, failure_again] = impl.notify(calls.subspan(*resume));
          // `again` counts from the resume point: resuming at 2 with 3 calls taken makes 5 in all.
          taken = *resume + again;
          if (taken < calls.size()) {
            klog::warn(kTarget, "{}: a key was not taken by the new session either: {}",
                       kPortalRouteName, failure_again);
            impl.dispatch();
            impl.close_session();
            impl.consent = Consent::Lost;
            why = route("the desktop did not take the keys (" + failure_again + ")");
          }
        }
      }
      // The records before the one whose key was refused went through whole.
      if (taken < calls.size()) return failed(why, calls[taken].record);
    }
    // The compositor may have gone while the portal answered: the keys then reached nobody.
    auto after = read_layout(impl.options.wayland_display);
    // Zero records are reported even though the portal took the calls, so the caller treats the
    // whole text as not typed.
    if (!after) return failed(after.error(), 0);
  }
  // Covers more than the calls: key-ups of text, skipped line feeds and lone surrogate halves
  // count as well.
  report.inserted = plan.sendable;
  // The keys before the missing one have been sent by now, so the failure comes with their count
  // and not with zero.
  if (!plan.failure.empty()) return failed(plan.failure, plan.sendable);
  if (plan.untypable) report.stop = SendReport::Stop::Untypable;
  return report;
}

// Does not look at `consent`, so it asks again even after a refusal, which send() does not. With a
// live session it returns at once.
std::expected<void, std::string> PortalKeyboard::request_access() {
  std::lock_guard lock(mutex_);
  if (impl_->live()) return {};
  return impl_->open_session();
}

PortalKeyboard::Consent PortalKeyboard::consent() const {
  return impl_->consent.load();
}

std::string PortalKeyboard::action() const {
  return impl_->action();
}

// Works on an Impl of its own that is dropped at the end, so it neither opens a session nor asks
// the user, and leaves the state of any PortalKeyboard alone.
std::expected<std::uint32_t, std::string> PortalKeyboard::probe(
    const std::optional<std::string>& bus_address) {
  Impl impl;
  impl.options.bus_address = bus_address;
  impl.context = g_main_context_new();
  if (auto connected = impl.connect(); !connected) return std::unexpected(connected.error());
  return impl.read_version();
}

}  // namespace kestovane_platform::keyboard
