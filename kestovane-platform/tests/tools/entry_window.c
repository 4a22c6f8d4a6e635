// A GTK 3 window with one entry, for the tests that type into a real window or must show
// that a window kept the keyboard focus (kestovane_platform/wayland/compositor_test.hpp). It opens on
// whatever display GDK_BACKEND and the environment name (native Wayland or X11).
//
//   entry_window TITLE
//
// The focus is the keyboard's, or the compositor's "activated" state of the window: a headless
// compositor whose seat has no keyboard yet sends no keyboard focus, only that state.
// Prints "ready" once it has the focus. Every line "state" on standard input is answered,
// after a round trip to the display server (so what it had sent before is in), with
//   state focused=<0|1> lost=<times the focus was lost> text=<the entry's text, hex>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static GtkWidget* window;
static GtkWidget* entry;
static int ready;
static int lost;
static int keyboard;   // the keyboard focus
static int activated;  // the compositor's activated (focused) state

// Either one lost counts: a panel that took only the keyboard took the typing.
static void changed(int now_keyboard, int now_activated) {
  if (keyboard && !now_keyboard) ++lost;
  if (activated && !now_activated) ++lost;
  keyboard = now_keyboard;
  activated = now_activated;
  if ((keyboard || activated) && !ready) {
    ready = 1;
    printf("ready\n");
    fflush(stdout);
  }
}

static gboolean on_focus(GtkWidget* w, GdkEventFocus* e, gpointer data) {
  (void)w, (void)data;
  changed(e->in != 0, activated);
  return FALSE;
}

static gboolean on_state(GtkWidget* w, GdkEventWindowState* e, gpointer data) {
  (void)w, (void)data;
  changed(keyboard, (e->new_window_state & GDK_WINDOW_STATE_FOCUSED) != 0);
  return FALSE;
}

// Low priority: the display's events, read by the round trip, are handled first.
static gboolean answer(gpointer data) {
  (void)data;
  const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
  printf("state focused=%d lost=%d text=", keyboard || activated, lost);
  for (const unsigned char* p = (const unsigned char*)text; *p; ++p) printf("%02x", *p);
  printf("\n");
  fflush(stdout);
  return G_SOURCE_REMOVE;
}

static gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer data) {
  (void)condition, (void)data;
  gchar* line = NULL;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, NULL, NULL);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_free(line);
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (line != NULL && strncmp(line, "state", 5) == 0) {
    gdk_display_sync(gdk_display_get_default());
    g_idle_add_full(G_PRIORITY_LOW, answer, NULL, NULL);
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argc > 1 ? argv[1] : "entry");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 120);
  entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), NULL);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), NULL);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, on_input, NULL);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}
