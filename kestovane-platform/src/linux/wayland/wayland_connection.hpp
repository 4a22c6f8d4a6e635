// One connection to a Wayland compositor: its registry's globals and the first seat (internal to
// the platform library).
#pragma once

#include <wayland-client.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kestovane_platform::wayland {

struct Connection {
  struct Global {
    std::uint32_t name = 0;
    std::string interface;
    std::uint32_t version = 0;
  };

  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  std::vector<Global> globals;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Connects (`name` nullopt: $WAYLAND_DISPLAY), lists the globals and binds the first seat.
  // The error names `route`.
  std::expected<void, std::string> open(const std::optional<std::string>& name,
                                        const std::string& route);
  std::optional<std::uint32_t> version_of(const char* interface) const;
  // Binds the global of `interface` at `version` (at most what the compositor offers).
  void* bind(const wl_interface* interface, std::uint32_t version);
  // True when the compositor answered (every request before it has been handled).
  bool roundtrip();
  // The connection failed (compositor gone, or a protocol error).
  bool lost() const;
};

}  // namespace kestovane_platform::wayland
