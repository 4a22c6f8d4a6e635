// How text reaches the focused application on this desktop: a route is a keyboard and a
// clipboard that work together (the paste chord must reach the program that reads the
// clipboard). The route is chosen at run time from what the session offers: the Wayland
// registry's globals, the portals on the session bus, an X display.
//
// The candidates are tried in a fixed order (`candidates()`); the first one whose `make`
// succeeds is the route. `keyboard::current()` and `clipboard::current()` give the chosen
// route's back ends unless a test installed an override.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovane_platform/clipboard.hpp"
#include "kestovane_platform/keyboard.hpp"

namespace kestovane_platform::input_route {

// What the session offers, read when a route is chosen.
struct Session {
  struct Global {
    std::string interface;
    std::uint32_t version = 0;
  };
  // The Wayland display's name when a compositor answered on it ($WAYLAND_DISPLAY, or
  // "wayland-0" when unset but $XDG_RUNTIME_DIR has it), and the globals its registry lists.
  std::optional<std::string> wayland_display;
  std::vector<Global> globals;
  // $DISPLAY when set (XWayland under a Wayland session, or an X11 session).
  std::optional<std::string> x_display;
  // $XDG_CURRENT_DESKTOP, for the user's texts only: never used to pick a route.
  std::string desktop;

  // The version the registry lists `interface` at; nullopt when it lists it not.
  std::optional<std::uint32_t> offers(std::string_view interface) const;
};

// Reads the session: connects to the Wayland display (if any), lists its globals, and
// disconnects.
Session probe_session();

// A route's state as the probes show it.
struct RouteStatus {
  // Whether the portal granted input: nullopt where the route does not use a portal or it has
  // not been asked yet; false when refused or left unanswered.
  std::optional<bool> input_granted;
  // What the user must do for text to arrive; empty when nothing.
  std::string action;
};

struct Route {
  std::string name;  // as the log and the user's texts name it, e.g. "Wayland virtual keyboard"
  std::shared_ptr<keyboard::Keyboard> keyboard;
  std::shared_ptr<clipboard::Clipboard> clipboard;
  // The route's state now (the portal's consent can change at run time). Unset: granted,
  // nothing to do.
  std::function<RouteStatus()> status = {};
  // Whether the route still serves after a delivery through it failed. Unset: it does not,
  // and the route is chosen again. The portal's does while the user's refusal (or a request
  // left unanswered) stands: choosing again would forget it, ask at every delivery and show
  // the overview nothing to do.
  std::function<bool()> serves_after_failure = {};
  // Asks the user for the route's consent now (also after a refusal). Unset where the route
  // needs nobody's consent. The error names the route.
  std::function<std::expected<void, std::string>()> request_access = {};
};

struct Candidate {
  std::string name;
  // The route when this session can serve it, else a text for the user saying why not (it
  // names the route).
  std::function<std::expected<Route, std::string>(const Session&)> make;
};

// The portal route (RemoteDesktop, GNOME and Plasma 6). Declared here, defined in
// src/linux/wayland/route_portal.cpp. Must not ask the user for consent while making the route:
// the keyboard asks at its first delivery (or the pages ask), and holds the session.
std::expected<Route, std::string> make_portal_route(const Session& session);

// wlroots virtual keyboard + data-control; KDE fake input + data-control; the portal;
// XTest + the X11 selection.
std::vector<Candidate> candidates();

struct Choice {
  std::optional<Route> route;
  // Why each candidate before the chosen one (all of them when none was) was passed over.
  std::vector<std::string> passed_over;
};
Choice choose(const Session& session, const std::vector<Candidate>& candidates);

// The process-wide route: chosen at the first call from `probe_session()` and
// `candidates()`, logged, and chosen again by `reselect()` (the log names the new one when
// it changed). nullptr when no candidate could serve the session.
std::shared_ptr<const Route> current();
// Chooses again (after the route failed, e.g. the compositor went away). Returns the route.
std::shared_ptr<const Route> reselect();
// A delivery through `keyboard` failed (e.g. the compositor went away): when it is the
// process-wide route's, the route is chosen again, so the next delivery uses what the session
// offers now.
void report_failure(const keyboard::Keyboard* keyboard);
// The texts of why the candidates were passed over at the last choice.
std::vector<std::string> passed_over();

}  // namespace kestovane_platform::input_route
