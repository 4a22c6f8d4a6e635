// The Wayland typing tests' target: a GTK 3 window with a text view that holds the focus and
// writes everything it holds to a file after each change (GDK_BACKEND picks native Wayland or
// XWayland). Prints "ready" once it has the keyboard focus.
//
//   kestovane_gtk_recording_window OUTPUT TITLE
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string g_output;
bool g_ready = false;

void write_text(GtkTextBuffer* buffer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  // Whole file replaced at once, so a reader never sees half of it.
  const std::string partial = g_output + ".part";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename(partial.c_str(), g_output.c_str());
  g_free(text);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer) {
  if (!g_ready) {
    g_ready = true;
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: kestovane_gtk_recording_window OUTPUT TITLE\n", stderr);
    return 2;
  }
  g_output = argv[1];
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[2]);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  g_signal_connect(buffer, "changed", G_CALLBACK(+[](GtkTextBuffer* b, gpointer) { write_text(b); }),
                   nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  write_text(buffer);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  // On an X server without a window manager nobody gives the focus: take it once mapped.
  const char* backend = std::getenv("GDK_BACKEND");
  if (backend && std::string(backend) == "x11")
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) {
                     gdk_window_focus(gtk_widget_get_window(w), GDK_CURRENT_TIME);
                     return FALSE;
                   }),
                   nullptr);
  gtk_main();
  return 0;
}
