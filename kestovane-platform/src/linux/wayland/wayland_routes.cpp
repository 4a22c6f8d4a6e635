/*
 * Builds the two Wayland input routes, each pairing a keyboard protocol with a clipboard. The
 * public factories only choose the protocol, the global it needs and a display name; one shared
 * builder then checks the session, opens the keyboard and picks the clipboard. The first step that
 * fails ends the build with its message, so a Route that comes back has both halves.
 */
#include "kestovane_platform/wayland/wayland_input.hpp"
#include "wayland_routes.hpp"

namespace kestovane_platform::input_route {

namespace {

// Data-control where the compositor offers it; else the X11 selection through XWayland, which
// the compositor passes on to Wayland windows at least while an X11 window has the focus.
std::expected<std::shared_ptr<clipboard::Clipboard>, std::string> wayland_clipboard(
    const Session& session) {
  if (session.offers("zwlr_data_control_manager_v1")) {
    auto opened = wayland::DataControlClipboard::open(session.wayland_display);
    if (opened) return std::shared_ptr<clipboard::Clipboard>(std::move(*opened));
    // A failed open is final only without an X display; with one, its error is dropped and the X11
    // clipboard below is used.
    if (!session.x_display) return std::unexpected(opened.error());
  }
  // The constructor only starts the serving thread, so an X display that cannot be opened shows up
  // later, as an error from a set or a read.
  if (session.x_display) return std::make_shared<clipboard::X11Clipboard>();
  return std::unexpected(std::string(
      "Wayland clipboard: the compositor offers no data-control (zwlr_data_control_manager_v1) "
      "and there is no XWayland display"));
}

std::expected<Route, std::string> make_wayland_route(const Session& session,
                                                     wayland::WaylandKeyboard::Protocol protocol,
                                                     const char* global, const char* name) {
  if (!session.wayland_display)
    return std::unexpected(std::string(name) + ": not a Wayland session");
  if (!session.offers(global))
    return std::unexpected(std::string(name) + ": the compositor does not offer " + global);
  auto keyboard = wayland::WaylandKeyboard::open(protocol, session.wayland_display);
  if (!keyboard) return std::unexpected(keyboard.error());
  // If no clipboard can be had, the keyboard opened above is destroyed on return.
  auto clipboard = wayland_clipboard(session);
  if (!clipboard) return std::unexpected(clipboard.error());
  return Route{.name = name, .keyboard = std::move(*keyboard), .clipboard = std::move(*clipboard)};
}

}  // namespace

std::expected<Route, std::string> make_virtual_keyboard_route(const Session& session) {
  return make_wayland_route(session, wayland::WaylandKeyboard::Protocol::VirtualKeyboard,
                            "zwp_virtual_keyboard_manager_v1", "Wayland virtual keyboard");
}

std::expected<Route, std::string> make_fake_input_route(const Session& session) {
  return make_wayland_route(session, wayland::WaylandKeyboard::Protocol::FakeInput,
                            "org_kde_kwin_fake_input", "KDE fake input");
}

}  // namespace kestovane_platform::input_route
