// Which display the windows open on, decided before GTK opens one: the facts of the session
// and the rule.
#include <wayland-client.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kestovane_desktop/gtk.hpp"

namespace kestovane_desktop::gtk {

DisplayChoice choose_display(const DisplayFacts& facts) {
  if (!facts.gdk_backend.empty())
    return {false, "GDK_BACKEND=" + facts.gdk_backend + " is set: the display as it asks"};
  if (!facts.wayland_session) return {false, "an X11 session"};
  if (!facts.overlay_panel) return {false, "Wayland"};
  if (!facts.layer_shell) return {false, "Wayland (the compositor's protocols could not be read)"};
  if (*facts.layer_shell) return {false, "Wayland, the panel windows on the layer shell"};
  if (facts.x11_display)
    return {true,
            "the Wayland compositor offers no layer shell: the windows open through XWayland, "
            "where the panel windows can be placed and kept from the keyboard focus"};
  return {false,
          "the Wayland compositor offers neither a layer shell nor XWayland: the panel windows "
          "are ordinary windows, placed by the compositor, which may give them the focus"};
}

namespace {

struct Globals {
  bool layer_shell = false;
};

void on_global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
  if (std::strcmp(interface, "zwlr_layer_shell_v1") == 0)
    static_cast<Globals*>(data)->layer_shell = true;
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener{on_global, on_global_remove};

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

std::optional<bool> compositor_offers_layer_shell() {
  // WAYLAND_SOCKET is a descriptor handed to this process for one connection, which GDK must
  // get; the compositor is not asked then.
  if (set("WAYLAND_SOCKET")) return std::nullopt;
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return std::nullopt;
  Globals globals;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &globals);
  const bool answered = wl_display_roundtrip(display) >= 0;
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!answered) return std::nullopt;
  return globals.layer_shell;
}

DisplayFacts probe_display(bool overlay_panel) {
  DisplayFacts facts;
  if (const char* v = std::getenv("GDK_BACKEND"); v != nullptr && *v != '\0') facts.gdk_backend = v;
  // As GDK decides: a Wayland display named (or the default socket, in a Wayland session).
  const char* type = std::getenv("XDG_SESSION_TYPE");
  facts.wayland_session = set("WAYLAND_DISPLAY") || set("WAYLAND_SOCKET") ||
                          (type != nullptr && std::string_view(type) == "wayland");
  facts.x11_display = set("DISPLAY");
  facts.overlay_panel = overlay_panel;
  if (facts.gdk_backend.empty() && facts.wayland_session && overlay_panel)
    facts.layer_shell = compositor_offers_layer_shell();
  return facts;
}

}  // namespace kestovane_desktop::gtk
