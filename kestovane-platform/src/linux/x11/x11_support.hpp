// Shared pieces of the X11 back ends (keyboard, clipboard).
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <optional>
#include <string>

namespace kestovane_platform::x11 {

// Opens a connection whose protocol errors are logged instead of ending the process, and
// whose loss sets `*lost` instead of calling exit. `lost` must outlive the connection.
Display* open_display(const std::optional<std::string>& name, std::atomic<bool>* lost);

// The display's name as the user would give it, for messages.
std::string display_label(const std::optional<std::string>& name);

}  // namespace kestovane_platform::x11
