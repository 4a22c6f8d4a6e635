#include "kestovane_platform/input_route.hpp"
#include "kestovane_platform/wayland/portal_keyboard.hpp"

namespace kestovane_platform::input_route {

// The portal serves a Wayland session only: on X11, XTest needs nobody's consent. Nothing is
// asked here; the keyboard asks at its first delivery, or when the pages ask.
std::expected<Route, std::string> make_portal_route(const Session& session) {
  const std::string name(keyboard::kPortalRouteName);
  if (!session.wayland_display) return std::unexpected(name + ": not a Wayland session");
  auto version = keyboard::PortalKeyboard::probe(std::nullopt);
  if (!version) return std::unexpected(version.error());
  keyboard::PortalKeyboard::Options options;
  options.wayland_display = session.wayland_display;
  auto portal = std::make_shared<keyboard::PortalKeyboard>(std::move(options));
  std::weak_ptr<keyboard::PortalKeyboard> weak = portal;
  // mutter hands the X11 CLIPBOARD on to Wayland applications, so the X11 selection (through
  // XWayland) serves the paste; a native window's paste shows as mutter's read of it.
  return Route{.name = name,
               .keyboard = portal,
               .clipboard = std::make_shared<clipboard::X11Clipboard>(
                   session.x_display, std::chrono::seconds(2),
                   clipboard::X11Clipboard::PasteReads::ByCompositorToo),
               .status = [weak]() -> RouteStatus {
                 auto keyboard = weak.lock();
                 if (!keyboard) return {};
                 using Consent = keyboard::PortalKeyboard::Consent;
                 RouteStatus status;
                 switch (keyboard->consent()) {
                   case Consent::Granted:
                     status.input_granted = true;
                     break;
                   case Consent::Refused:
                   case Consent::Unanswered:
                     status.input_granted = false;
                     break;
                   case Consent::NotAsked:
                   case Consent::Lost:
                     break;
                 }
                 status.action = keyboard->action();
                 return status;
               },
               .serves_after_failure =
                   [weak] {
                     auto keyboard = weak.lock();
                     if (!keyboard) return false;
                     const auto consent = keyboard->consent();
                     return consent == keyboard::PortalKeyboard::Consent::Refused ||
                            consent == keyboard::PortalKeyboard::Consent::Unanswered;
                   },
               .request_access = [weak]() -> std::expected<void, std::string> {
                 auto keyboard = weak.lock();
                 if (!keyboard)
                   return std::unexpected(std::string(keyboard::kPortalRouteName) + ": no session");
                 return keyboard->request_access();
               }};
}

}  // namespace kestovane_platform::input_route
