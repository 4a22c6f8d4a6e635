// The tests' target window: a GTK 3 window with a text view (or one entry) that takes the
// keyboard focus, on whatever display GDK_BACKEND and the environment name (native Wayland, or
// X11 / XWayland).
//
//   kestovane_target_window [--entry] [--title TITLE] [--output FILE] [--focus-file FILE]
//                           [--activated-counts] [--state-on-stdin] [--paste-late MS]
//                           [--preedit FILE]
//
//   --output FILE       writes what it holds to FILE after every change (written aside and
//                       renamed, so a reader never sees half of it).
//   --activated-counts  the compositor's "activated" state of the window counts as the focus
//                       too: a headless compositor whose seat has no keyboard yet sends no
//                       keyboard focus, only that state (and a panel that took only the keyboard
//                       took the typing, so losing either counts as lost).
//   --focus-file FILE   writes "focused=<0|1> lost=<times the focus was lost>" to FILE after
//                       every change of the focus (a dialog of another program took it).
//   --preedit FILE      writes the input method's open composition (empty when none) to FILE
//                       after every change, as --output does.
//   --state-on-stdin    every line "state" on standard input is answered, after a round trip to
//                       the display server (so what it had sent before is in), with
//                         state focused=<0|1> lost=<times the focus was lost> text=<text, hex>
//                       and the window closes at the end of standard input.
//   --paste-late MS     handles Ctrl+V MS late, as a busy application does: the clipboard is
//                       asked for only then.
//
// Prints "ready" once it has the focus. On an X server nobody may give the focus (no window
// manager): an X11 window asks for it once mapped.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Options {
  bool entry = false;
  bool activated_counts = false;
  bool state_on_stdin = false;
  std::string title = "kestovane target";
  std::string output;
  int paste_late_ms = 0;
  std::string focus_file;
  std::string preedit;
};

Options g_options;
GtkWidget* g_widget = nullptr;  // the text view or the entry
bool g_ready = false;
int g_lost = 0;
bool g_keyboard = false;   // the keyboard focus
bool g_activated = false;  // the compositor's activated (focused) state

void write_file(const std::string& path, const char* bytes, std::size_t size) {
  const std::string temporary = path + ".new";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file) return;
  std::fwrite(bytes, 1, size, file);
  std::fclose(file);
  std::rename(temporary.c_str(), path.c_str());
}

// What the window holds (the caller frees it).
gchar* held_text() {
  if (g_options.entry) return g_strdup(gtk_entry_get_text(GTK_ENTRY(g_widget)));
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_widget));
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  return gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
}

void on_changed() {
  if (g_options.output.empty()) return;
  gchar* text = held_text();
  write_file(g_options.output, text, std::strlen(text));
  g_free(text);
}

void on_preedit(const gchar* preedit) {
  if (g_options.preedit.empty()) return;
  write_file(g_options.preedit, preedit, std::strlen(preedit));
}

void focus_changed(bool keyboard, bool activated) {
  if (!g_options.activated_counts) activated = false;
  if (g_keyboard && !keyboard) ++g_lost;
  if (g_activated && !activated) ++g_lost;
  g_keyboard = keyboard;
  g_activated = activated;
  if (!g_options.focus_file.empty()) {
    const std::string state = "focused=" + std::to_string((g_keyboard || g_activated) ? 1 : 0) +
                              " lost=" + std::to_string(g_lost);
    write_file(g_options.focus_file, state.data(), state.size());
  }
  if ((g_keyboard || g_activated) && !g_ready) {
    g_ready = true;
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
  }
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer) {
  focus_changed(event->in != 0, g_activated);
  return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
  focus_changed(g_keyboard, (event->new_window_state & GDK_WINDOW_STATE_FOCUSED) != 0);
  return FALSE;
}

gboolean on_map(GtkWidget* window, GdkEvent*, gpointer) {
  gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
  return FALSE;
}

// Low priority: the display's events, read by the round trip, are handled first.
gboolean answer_state(gpointer) {
  gchar* text = held_text();
  std::printf("state focused=%d lost=%d text=", (g_keyboard || g_activated) ? 1 : 0, g_lost);
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    std::printf("%02x", *p);
  std::printf("\n");
  std::fflush(stdout);
  g_free(text);
  return G_SOURCE_REMOVE;
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_free(line);
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (line != nullptr && std::strncmp(line, "state", 5) == 0) {
    gdk_display_sync(gdk_display_get_default());
    g_idle_add_full(G_PRIORITY_LOW, answer_state, nullptr, nullptr);
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

gboolean paste_now(gpointer) {
  g_signal_emit_by_name(g_widget, "paste-clipboard");
  return G_SOURCE_REMOVE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  if (g_options.paste_late_ms <= 0 || !(event->state & GDK_CONTROL_MASK) ||
      (event->keyval != GDK_KEY_v && event->keyval != GDK_KEY_V))
    return FALSE;
  g_timeout_add(static_cast<guint>(g_options.paste_late_ms), paste_now, nullptr);
  return TRUE;
}

bool parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--entry") {
      g_options.entry = true;
    } else if (arg == "--activated-counts") {
      g_options.activated_counts = true;
    } else if (arg == "--state-on-stdin") {
      g_options.state_on_stdin = true;
    } else if (arg == "--paste-late" && i + 1 < argc) {
      g_options.paste_late_ms = std::atoi(argv[++i]);
    } else if ((arg == "--title" || arg == "--output") && i + 1 < argc) {
      (arg == "--title" ? g_options.title : g_options.output) = argv[++i];
    } else if (arg == "--focus-file" && i + 1 < argc) {
      g_options.focus_file = argv[++i];
    } else if (arg == "--preedit" && i + 1 < argc) {
      g_options.preedit = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (!parse(argc, argv)) {
    std::fputs(
        "usage: kestovane_target_window [--entry] [--title TITLE] [--output FILE] "
        "[--focus-file FILE] [--activated-counts] [--state-on-stdin] [--paste-late MS] "
        "[--preedit FILE]\n",
        stderr);
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), g_options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 640, g_options.entry ? 120 : 400);
  if (g_options.entry) {
    g_widget = gtk_entry_new();
    g_signal_connect(g_widget, "changed", G_CALLBACK(+[](GtkEditable*, gpointer) { on_changed(); }),
                     nullptr);
  } else {
    g_widget = gtk_text_view_new();
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_widget)), "changed",
                     G_CALLBACK(+[](GtkTextBuffer*, gpointer) { on_changed(); }), nullptr);
  }
  g_signal_connect(g_widget, "preedit-changed",
                   G_CALLBACK(+[](GtkWidget*, const gchar* preedit, gpointer) { on_preedit(preedit); }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), g_widget);
  g_signal_connect(g_widget, "key-press-event", G_CALLBACK(on_key), nullptr);
  on_preedit("");
  on_changed();  // the file exists, empty, before the window shows
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (g_options.state_on_stdin) {
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  }
  const char* backend = std::getenv("GDK_BACKEND");
  if (backend && std::string(backend) == "x11")
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(g_widget);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
