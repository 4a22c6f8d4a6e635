/*
 * Connects to a Wayland compositor and records what it offers, so that callers can look up
 * interfaces and bind them. open() installs the registry listener and waits one roundtrip, during
 * which on_global fills `globals`. version_of() and bind() search that list, so they find nothing
 * before that roundtrip. The object owns the display and the registry and seat proxies until it is
 * destroyed.
 */
#include "wayland_connection.hpp"

#include <algorithm>

namespace kestovane_platform::wayland {

namespace {

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface,
               std::uint32_t version) {
  static_cast<Connection*>(data)->globals.push_back({name, interface, version});
}
// The event carries only the numeric name, so the entry is found by that and not by its interface.
void on_global_remove(void* data, wl_registry*, std::uint32_t name) {
  std::erase_if(static_cast<Connection*>(data)->globals,
                [&](const Connection::Global& g) { return g.name == name; });
}
constexpr wl_registry_listener kRegistryListener{on_global, on_global_remove};

}  // namespace

Connection::~Connection() {
  if (!display) return;
  // Proxies belong to the display and must go before it is disconnected.
  if (seat) wl_seat_destroy(seat);
  if (registry) wl_registry_destroy(registry);
  wl_display_disconnect(display);
}

std::expected<void, std::string> Connection::open(const std::optional<std::string>& name,
                                                  const std::string& route) {
  display = wl_display_connect(name ? name->c_str() : nullptr);
  if (!display)
    return std::unexpected(route + ": cannot reach the Wayland compositor (" +
                           name.value_or("$WAYLAND_DISPLAY") + ")");
  registry = wl_display_get_registry(display);
  // The listener keeps `this`, so the Connection must stay at one address while it is open.
  wl_registry_add_listener(registry, &kRegistryListener, this);
  if (!roundtrip()) return std::unexpected(route + ": the compositor went away");
  if (version_of(wl_seat_interface.name))
    seat = static_cast<wl_seat*>(bind(&wl_seat_interface, 5));
  return {};
}

std::optional<std::uint32_t> Connection::version_of(const char* interface) const {
  for (const Global& global : globals) {
    if (global.interface == interface) return global.version;
  }
  return std::nullopt;
}

// The first announced match wins: asking for 5 where the compositor offers 3 binds 3. Null when
// the interface is not offered.
void* Connection::bind(const wl_interface* interface, std::uint32_t version) {
  for (const Global& global : globals) {
    if (global.interface == interface->name)
      return wl_registry_bind(registry, global.name, interface, std::min(version, global.version));
  }
  return nullptr;
}

bool Connection::roundtrip() {
  return display && wl_display_roundtrip(display) >= 0;
}

bool Connection::lost() const {
  return !display || wl_display_get_error(display) != 0;
}

}  // namespace kestovane_platform::wayland
