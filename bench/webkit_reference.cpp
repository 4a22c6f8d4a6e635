// The memory reference of the client benchmark (bench/client/client.mjs): the least a
// WebKitGTK program with the client's windows can cost. One or two toplevel windows on the
// display it is started on, each with a web view showing a small static page; a second view
// is related to the first, so both share one web process. The hardware-acceleration policy is
// the one the client chooses on this display (the same rule, the same facts). Once every page
// has loaded and been on screen, the windows are hidden, as the client's are when it idles,
// and "ready" is printed on standard output; it then runs until it is ended by a signal. With
// --shown the first window stays on screen (the client idling with its main window open and
// its HUD hidden); the others are hidden all the same. With --quit_when_ready it ends once
// ready (a smoke run). Pages that have not loaded within 30 s end it with status 1.
//   bench_webkit_reference --windows=1|2 [--shown] [--quit_when_ready]
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "kestovane_desktop/gtk.hpp"

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>reference</title></head>"
    "<body><p>reference page</p></body></html>";

struct Reference {
  std::vector<GtkWidget*> windows;
  int loading = 0;
  bool shown = false;
  bool quit_when_ready = false;
  int status = 0;
};

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* ref = static_cast<Reference*>(data);
  if (event != WEBKIT_LOAD_FINISHED || --ref->loading > 0) return;
  // Left on screen a moment, so that each page is painted once as the client's are.
  g_timeout_add(
      500,
      +[](gpointer data) -> gboolean {
        auto* ref = static_cast<Reference*>(data);
        for (std::size_t i = ref->shown ? 1 : 0; i < ref->windows.size(); ++i)
          gtk_widget_hide(ref->windows[i]);
        std::printf("ready\n");
        std::fflush(stdout);
        if (ref->quit_when_ready) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      ref);
}

}  // namespace

int main(int argc, char** argv) {
  Reference ref;
  int count = 2;
  bool shown = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--windows=1") == 0) {
      count = 1;
    } else if (std::strcmp(argv[i], "--windows=2") == 0) {
      count = 2;
    } else if (std::strcmp(argv[i], "--shown") == 0) {
      shown = true;
    } else if (std::strcmp(argv[i], "--quit_when_ready") == 0) {
      ref.quit_when_ready = true;
    } else {
      std::fprintf(stderr,
                   "usage: bench_webkit_reference --windows=1|2 [--shown] [--quit_when_ready]\n");
      return 2;
    }
  }
  gtk_init(&argc, &argv);
  const auto choice =
      kestovane_desktop::gtk::choose_rendering(kestovane_desktop::gtk::probe_rendering());
  std::fprintf(stderr, "web views: %s\n", choice.reason.c_str());

  WebKitWebContext* context = webkit_web_context_new();
  ref.shown = shown;
  WebKitWebView* first = nullptr;
  for (int i = 0; i < count; ++i) {
    // The related view takes the first view's settings, the policy already in them: with
    // settings of its own, changed after it was made, the shared web process crashed at once.
    auto* view = WEBKIT_WEB_VIEW(
        first == nullptr ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr)
                         : g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "settings",
                                        webkit_web_view_get_settings(first), nullptr));
    if (first == nullptr) first = view;
    if (!choice.hardware) {
      webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), i == 0 ? 960 : 200, i == 0 ? 640 : 60);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &ref);
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
          std::fprintf(stderr, "web process ended (%s)\n",
                       reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "other");
        }),
        nullptr);
    ++ref.loading;
    webkit_web_view_load_html(view, kPage, "about:blank");
    gtk_widget_show_all(window);
    ref.windows.push_back(window);
  }
  auto quit = +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  };
  g_timeout_add_seconds(
      30,
      +[](gpointer data) -> gboolean {
        auto* ref = static_cast<Reference*>(data);
        if (ref->loading > 0) {
          std::fprintf(stderr, "%d page(s) not loaded after 30 s\n", ref->loading);
          ref->status = 1;
          gtk_main_quit();
        }
        return G_SOURCE_REMOVE;
      },
      &ref);
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  gtk_main();
  for (GtkWidget* w : ref.windows) gtk_widget_destroy(w);
  g_object_unref(context);
  return ref.status;
}
