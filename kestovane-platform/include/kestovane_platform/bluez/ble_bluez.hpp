// Bluetooth LE through BlueZ's D-Bus API (bluetoothd on the system bus).
//
// The back end speaks to bluetoothd over a private GDBus connection whose calls and signals
// all run on a GLib thread of its own (its own GMainContext, never the toolkit's), so that no
// bus traffic waits on the desktop's main loop and the link's coroutines never block on it.
// Failures are `Error` values whose text is BlueZ's own: "org.bluez.Error.Failed: Not
// connected". A read or write that BlueZ refuses because the mouse is not paired also says
// that it must first be paired in the system's Bluetooth settings.
//
// Notifications come through AcquireNotify sockets (one record per notification), and through
// StartNotify and PropertiesChanged signals where BlueZ refuses the socket. A mouse the system
// already holds (bonded: its HID profile keeps the link up) is never disconnected on release:
// the user's pointer rides on that link.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kestovane_platform/ble.hpp"

namespace kestovane_platform::ble::bluez {

struct Options {
  // A D-Bus address ("unix:path=…"); nullopt: the system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
  std::optional<std::string> bus_address;
};

// Whether bluetoothd answers on that bus: the name org.bluez has an owner. Blocks for at most
// a couple of seconds; false when the bus itself cannot be reached.
bool available(const Options& options = {});

// The back end over that bus. The connection is opened on first use (and again after the bus
// went away), so this never fails.
std::shared_ptr<Manager> make_manager(Options options = {});

// The hint added to BlueZ's text when the mouse must be paired first (ble.hpp).
using kestovane_platform::ble::kPairingHint;

}  // namespace kestovane_platform::ble::bluez
