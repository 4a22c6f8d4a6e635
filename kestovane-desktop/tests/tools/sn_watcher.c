/* A stand-in for a desktop's tray host on a private session bus: owns
 * org.kde.StatusNotifierWatcher, accepts item registrations and prints each one as
 * "registered <bus name> <object path>" on standard output. Tests read the tray from there. */
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

/* The introspection data that main parses. GDBus checks each incoming call against it, so on_call
   and on_get are reached just for names declared here, with arguments of the declared types. */
static const char kXml[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

/* Holds heap strings that it frees with g_free. main creates it before asking for the bus name, so
   the handlers find it set, and they run on the main loop, so it needs no lock. */
static GPtrArray* items;

static void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path,
                    const gchar* iface, const gchar* method, GVariant* params,
                    GDBusMethodInvocation* inv, gpointer data) {
  (void)path;
  (void)iface;
  (void)data;
  if (strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* arg = NULL;
    /* The & borrows the string from params, so entry below has to be a copy of its own to outlive
       this call. */
    g_variant_get(params, "(&s)", &arg);
    /* An item names either its object path (on the caller's connection) or a bus name. */
    gchar* entry = arg[0] == '/' ? g_strdup_printf("%s%s", sender, arg) : g_strdup(arg);
    g_ptr_array_add(items, entry);
    /* An item that gave a bus name is printed with the conventional path. The flush matters
       because output to a pipe is buffered and the main loop does not end by itself. */
    printf("registered %s %s\n", sender, arg[0] == '/' ? arg : "/StatusNotifierItem");
    fflush(stdout);
    g_dbus_connection_emit_signal(bus, NULL, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", entry), NULL);
  }
  /* Reached for host registration too, which gets an empty reply and changes nothing. */
  g_dbus_method_invocation_return_value(inv, NULL);
}

static GVariant* on_get(GDBusConnection* bus, const gchar* sender, const gchar* path,
                        const gchar* iface, const gchar* prop, GError** error, gpointer data) {
  (void)bus;
  (void)sender;
  (void)path;
  (void)iface;
  (void)error;
  (void)data;
  if (strcmp(prop, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder b;
    /* Naming the type up front makes an empty list a valid value before the first registration. */
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (guint i = 0; i < items->len; ++i) g_variant_builder_add(&b, "s", items->pdata[i]);
    return g_variant_builder_end(&b);
  }
  if (strcmp(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

static const GDBusInterfaceVTable kVtable = {on_call, on_get, NULL, {0}};

/* Runs once connected but before the name is requested, so the object already answers when clients
   see the name. */
static void on_bus(GDBusConnection* bus, const gchar* name, gpointer data) {
  (void)name;
  GDBusNodeInfo* info = data;
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &kVtable,
                                    NULL, NULL, NULL);
}

static void on_name(GDBusConnection* bus, const gchar* name, gpointer data) {
  (void)bus;
  (void)data;
  printf("owned %s\n", name);
  fflush(stdout);
}

int main(void) {
  items = g_ptr_array_new_with_free_func(g_free);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, NULL);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_name, NULL, info, NULL);
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
