// The pieces of the GTK 3 / WebKitGTK 4.1 back end (internal to the desktop library): the
// window, tray and application classes and the helpers they share. gtk_windows.cpp,
// gtk_tray.cpp, gtk_app.cpp and gtk_bridge.cpp hold their members; gtk_backend.cpp the
// helpers and the entry points of gtk.hpp. Everything here runs on the main thread.
#pragma once

#include <gdk/gdkwayland.h>
#include <glib-unix.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovane_base/log.hpp"
#include "kestovane_desktop/gtk.hpp"
#include "kestovane_desktop/private_files.hpp"

namespace kestovane_desktop::gtk::internal {

namespace klog = kestovane_base::log;

constexpr std::string_view kTarget = "kestovane_desktop::gtk";
// The web process extension's file, and the message it answers.
constexpr const char* kWebExtensionFile = "libkestovane-web-extension.so";
constexpr const char* kReleaseMemoryMessage = "release-memory";
constexpr const char* kScheme = "kestovane";
constexpr std::string_view kAppOrigin = "kestovane://app/";
// Events that reach a page before its bridge is up wait here, this many per event name; the
// page keeps the same number until its first listen().
constexpr std::size_t kQueuedEventsPerName = 64;

// The page side of the bridge, with the JSON reader's nesting limit filled in.
const std::string& bridge_script();
// The error's text (or `fallback` without one); frees the error.
std::string take_error(GError* error, std::string_view fallback);
std::string dump(const Json& value);
bool is_app_uri(std::string_view uri);
// $`var` when it is absolute, else ~/`fallback_below_home`.
std::filesystem::path xdg_dir(const char* var, const char* fallback_below_home);
GdkPixbuf* pixbuf_of(const Image& image);
Theme theme_of_settings();
Monitor monitor_of(GdkMonitor* m, int index);

class GtkApp;

// ---- windows --------------------------------------------------------------------------------

class GtkWin final : public Window {
 public:
  GtkWin(GtkApp& app, WindowConfig config) : app_(app), config_(std::move(config)) {}
  ~GtkWin() override;

  // `related`, when given, is the window whose web process this window's page shares.
  void create(WebKitWebContext* context, bool automation, GtkWin* related);
  void load_page();

  const std::string& label() const override { return config_.label; }
  Result show() override;
  Result hide() override;
  Result unminimize() override;
  Result set_focus() override;
  Expected<bool> is_visible() override;
  Expected<PhysicalPosition> outer_position() override;
  Result set_outer_position(PhysicalPosition position) override;
  Result set_icon(const Image& icon) override;
  Expected<Theme> theme() override;
  Expected<std::optional<Monitor>> current_monitor() override;
  Result set_shadow(bool on) override;
  Result set_background_color(Rgba colour) override;
  Result set_webview_background_color(Rgba colour) override;
  Result set_always_on_top(bool on) override;
  Result set_visible_on_all_workspaces(bool on) override;
  void on_event(std::function<void(WindowEvent&)> handler) override {
    handler_ = std::move(handler);
  }

  WebKitWebView* view() const { return view_; }
  WebKitUserContentManager* content_manager() const { return ucm_; }
  GtkApp& app() const { return app_; }
  void deliver(WindowEvent& event) {
    if (handler_) handler_(event);
  }
  // Events for a page whose bridge is not up yet.
  void emit(const std::string& event, const Json& payload);
  void page_started();
  void page_unloaded() { bridge_ready_ = false; }
  void web_process_ended(WebKitWebProcessTerminationReason reason);

 private:
  Result closed() const { return std::unexpected(std::string("the window has been closed")); }
  int scale() const { return win_ != nullptr ? gtk_widget_get_scale_factor(GTK_WIDGET(win_)) : 1; }
  // A layer-shell panel: the compositor places it from its anchor and margin.
  void make_layer_surface();
  Result set_layer_position(PhysicalPosition p);
  // A transparent window on an X screen without a compositor is shaped to the pixels it
  // draws (see context.hpp); this follows the screen's compositor coming and going.
  void follow_compositing();
  void shape_to_drawing(cairo_t* cr);
  void apply_shape();
  void run_emit(const std::string& event, const Json& payload);
  void make_view(WebKitWebContext* context, bool automation);
  // A related window's page comes back after a crash in a new view related to the first
  // window's again, rather than reloaded in a web process of its own.
  static gboolean renew_view(gpointer self);

  GtkApp& app_;
  WindowConfig config_;
  GtkWindow* win_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  GtkWin* related_ = nullptr;
  guint renewal_ = 0;
  GtkCssProvider* css_ = nullptr;
  bool layer_ = false;
  // The window's shape in its own device pixels while it is shaped, else null.
  cairo_region_t* shape_ = nullptr;
  GdkScreen* screen_watched_ = nullptr;
  std::function<void(WindowEvent&)> handler_;
  bool bridge_ready_ = false;
  std::vector<std::pair<std::string, Json>> waiting_;
  // When the page was last reloaded for an ended web process, oldest first.
  std::deque<std::chrono::steady_clock::time_point> reloads_;

  friend class GtkApp;
};

// ---- tray -----------------------------------------------------------------------------------

class GtkTray final : public Tray {
 public:
  GtkTray(GtkApp& app, TraySpec spec, std::filesystem::path dir)
      : app_(app), spec_(std::move(spec)), dir_(std::move(dir)) {}
  ~GtkTray() override;
  Result create();

  const std::string& id() const override { return spec_.id; }
  Result set_icon(const Image& icon) override;
  Result set_tooltip(std::string text) override;
  Result set_item_text(std::string_view item_id, std::string text) override;
  Result set_item_checked(std::string_view item_id, bool checked) override;
  Expected<bool> is_item_checked(std::string_view item_id) override;
  Result set_item_enabled(std::string_view item_id, bool enabled) override;

 private:
  struct Item {
    GtkWidget* widget = nullptr;
    gulong handler = 0;
    bool check = false;
  };
  GtkMenu* build_menu(const std::vector<MenuEntry>& entries);
  Expected<Item*> find(std::string_view item_id);
  static void on_activate(GtkMenuItem* item, gpointer self);

  GtkApp& app_;
  TraySpec spec_;
  std::filesystem::path dir_;
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  std::map<std::string, Item, std::less<>> items_;
  std::uint64_t icon_serial_ = 0;
  std::filesystem::path icon_file_;
};

// ---- the application ------------------------------------------------------------------------

class GtkApp final : public App {
 public:
  GtkApp(AppSpec spec, Options options);
  ~GtkApp() override;

  // Registers with the session bus; false when another instance took over the request.
  Expected<bool> start();
  Result build_windows_and_setup(std::vector<Plugin>& plugins, SetupHook& setup);
  int run_loop(const RunHandler& handler);

  Result post(std::function<void(App&)> task) override;
  void exit(int code) override;
  void restart() override;
  Result emit_to(std::string_view label, std::string event, Json payload) override;
  Result emit_all(std::string event, Json payload) override;
  Result open_url(std::string url) override;
  void pick_file(FileDialogOptions options,
                 std::function<void(std::optional<std::filesystem::path>)> done) override;
  const Identity& identity() const override { return context_.identity; }
  Window* window(std::string_view label) override { return find_window(label); }
  std::vector<Window*> windows() override;
  Expected<std::vector<Monitor>> available_monitors() override;
  Expected<std::optional<Monitor>> primary_monitor() override;
  Expected<PhysicalPosition> cursor_position() override;
  Expected<Tray*> create_tray(TraySpec spec) override;
  Tray* tray_by_id(std::string_view id) override;
  std::optional<Image> default_window_icon() override { return default_icon_; }

  GtkWin* find_window(std::string_view label);
  GtkWin* window_of(WebKitUserContentManager* ucm);
  const Context& context() const { return context_; }
  const Options& options() const { return options_; }
  const RenderChoice& render_choice() const { return render_; }
  // Ends what start() began: GL kept out of this process until its first view is made (GDK's
  // visuals and WebKit's UI side have looked for it by then), and no later.
  void let_gl_in() { no_gl_.reset(); }

  // A page of `win` has finished loading (or failed to): the hidden windows' pages may start.
  void page_finished(GtkWin* win);
  // A window was shown or hidden: with none on screen, the pages' memory is released soon.
  void visibility_changed();

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_bridge_message(WebKitUserContentManager* ucm, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);

 private:
  static gboolean drain(gpointer self);
  void load_hidden_pages();
  void schedule_drain();
  void answer(WebKitScriptMessageReply* reply, JSCContext* jsc, CommandResult result);
  void use_web_extension();
  void release_memory();

  Context context_;
  CommandTable commands_;
  Options options_;
  RenderChoice render_;
  std::optional<GlKeptOut> no_gl_;
  std::optional<Image> default_icon_;
  GtkApplication* gapp_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  // The desktop settings whose theme this application follows (they outlive it).
  GtkSettings* theme_watched_ = nullptr;
  std::vector<std::unique_ptr<GtkWin>> windows_;
  std::vector<std::unique_ptr<GtkTray>> trays_;
  // Windows shown at start whose pages have not finished loading yet, and the hidden windows
  // whose pages wait for them (with the timer that stops the wait).
  std::vector<GtkWin*> shown_loading_;
  std::vector<GtkWin*> hidden_waiting_;
  guint hidden_pages_timer_ = 0;
  // Runs `release_memory` once no window has been on screen for a while; 0 while one is.
  guint release_timer_ = 0;
  bool web_extension_ = false;  // the extension that releases the pages' memory was found
  std::filesystem::path runtime_dir_;
  std::optional<private_files::PrivateFolder> tray_folder_;
  // Where this process was started from. A self-update renames a new executable over that path,
  // after which /proc/self/exe names the replaced file ("... (deleted)"): a restart must start
  // the path, not the inode.
  std::string executable_;
  bool activated_once_ = false;
  std::atomic<bool> restart_{false};
  std::atomic<int> exit_code_{0};

  std::mutex m_;
  std::deque<std::function<void(App&)>> queue_;
  bool drain_scheduled_ = false;
  bool ended_ = false;
  std::atomic<bool> running_{false};
};

}  // namespace kestovane_desktop::gtk::internal
