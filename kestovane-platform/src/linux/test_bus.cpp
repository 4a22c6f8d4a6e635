/*
 * Wraps GDBus's blocking calls so that results and error texts come back as std::expected. The
 * variants taking an address open a connection, run the variant taking a connection on it, and
 * close it again. Use the connection variants for several calls in a row, or where the connection
 * must outlive one call.
 */
#include "test_bus.hpp"

namespace kestovane_platform::test_bus {

namespace {

// Copies the message and frees the error, so `error` must be set and must not be used afterwards.
std::string taken_text(GError* error) {
  std::string text = error->message;
  g_error_free(error);
  return text;
}

}  // namespace

std::expected<GDBusConnection*, std::string> connect_bus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!c) return std::unexpected(taken_text(error));
  return c;
}

std::expected<GVariant*, std::string> call(GDBusConnection* connection, const char* dest,
                                           const char* path, const char* iface,
                                           const char* method, GVariant* args) {
  GError* error = nullptr;
  // The call consumes floating `args`, even when it fails, and gives up after 5000 ms.
  GVariant* reply = g_dbus_connection_call_sync(connection, dest, path, iface, method, args,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                &error);
  if (!reply) return std::unexpected(taken_text(error));
  return reply;
}

std::expected<GVariant*, std::string> call(const std::string& address, const char* dest,
                                           const char* path, const char* iface,
                                           const char* method, GVariant* args) {
  auto c = connect_bus(address);
  if (!c) {
    // No call will be made to consume the arguments, so the floating reference is sunk and dropped
    // here.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return std::unexpected(c.error());
  }
  // The result is kept until the connection is closed and released, so a failed call cleans up in
  // the same way as a good one.
  auto reply = call(*c, dest, path, iface, method, args);
  g_dbus_connection_close_sync(*c, nullptr, nullptr);
  g_object_unref(*c);
  return reply;
}

std::expected<bool, std::string> name_has_owner(GDBusConnection* connection, const char* name) {
  auto reply = call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name));
  if (!reply) return std::unexpected(reply.error());
  gboolean owned = FALSE;
  // "b" writes a gboolean, which is an int; passing the address of a bool would overwrite its
  // neighbours.
  g_variant_get(*reply, "(b)", &owned);
  g_variant_unref(*reply);
  return owned != FALSE;
}

std::expected<bool, std::string> name_has_owner(const std::string& address, const char* name) {
  auto c = connect_bus(address);
  if (!c) return std::unexpected(c.error());
  auto owned = name_has_owner(*c, name);
  g_dbus_connection_close_sync(*c, nullptr, nullptr);
  g_object_unref(*c);
  return owned;
}

}  // namespace kestovane_platform::test_bus
