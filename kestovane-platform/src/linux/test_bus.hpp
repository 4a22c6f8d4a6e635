// Synchronous D-Bus calls of the test peers (keyring, compositors, portal stand-in) on their
// private buses, through GDBus. Errors are GDBus's texts.
#pragma once

#include <gio/gio.h>

#include <expected>
#include <string>

namespace kestovane_platform::test_bus {

// A connection to the bus at `address` ("unix:path=…"); the caller closes and unrefs it.
std::expected<GDBusConnection*, std::string> connect_bus(const std::string& address);

// One call; the reply (the caller unrefs it). Takes `args` (floating), also on failure.
std::expected<GVariant*, std::string> call(GDBusConnection* connection, const char* dest,
                                           const char* path, const char* iface,
                                           const char* method, GVariant* args);
// The same on a connection of its own, closed after the reply.
std::expected<GVariant*, std::string> call(const std::string& address, const char* dest,
                                           const char* path, const char* iface,
                                           const char* method, GVariant* args);

// Whether someone owns `name` on the bus.
std::expected<bool, std::string> name_has_owner(GDBusConnection* connection, const char* name);
std::expected<bool, std::string> name_has_owner(const std::string& address, const char* name);

}  // namespace kestovane_platform::test_bus
