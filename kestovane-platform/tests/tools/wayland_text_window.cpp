// The Wayland typing tests' window: a GTK 3 text view that holds the keyboard focus and writes
// everything it holds to a file after every change (written aside and renamed, so a reader
// never sees half of it). Once it has the focus it creates "<file>.focus". Run it with
// GDK_BACKEND=wayland for a native window, or x11 for one under XWayland.
//
//   kestovane_wayland_text_window <file> [title]
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string g_output;

void write_file(const std::string& path, const char* bytes, std::size_t size) {
  const std::string temporary = path + ".new";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file) return;
  std::fwrite(bytes, 1, size, file);
  std::fclose(file);
  std::rename(temporary.c_str(), path.c_str());
}

void on_changed(GtkTextBuffer* buffer, gpointer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  write_file(g_output, text, std::char_traits<char>::length(text));
  g_free(text);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer) {
  write_file(g_output + ".focus", "", 0);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [TITLE]\n", argv[0]);
    return 2;
  }
  g_output = argv[1];
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argc > 2 ? argv[2] : "kestovane target");
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 400);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  write_file(g_output, "", 0);
  g_signal_connect(buffer, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
