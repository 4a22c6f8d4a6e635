// The GTK 3 / WebKitGTK 4.1 back end. Everything here that touches GTK, GLib objects of the
// windows or WebKit runs on the main thread; other threads reach it through App::post, whose
// queue the main loop empties in order.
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

// Last: Xlib's macros (None, Bool, Status, ...) would reach into the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace kestovane_desktop::gtk {

namespace klog = kestovane_base::log;

bool automation_requested() {
  const char* v = std::getenv(kAutomationEnvVar);
  return v != nullptr && std::string_view(v) == "1";
}

bool web_process_per_window_requested() {
  const char* v = std::getenv(kWebProcessPerWindowEnvVar);
  return v != nullptr && std::string_view(v) == "1";
}

std::optional<std::filesystem::path> automation_file_answer(bool automation) {
  if (!automation) return std::nullopt;
  const char* v = std::getenv(kAutomationPickFileEnvVar);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

std::string mime_type_for(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  const std::string_view ext =
      dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)
          ? std::string_view{}
          : path.substr(dot);
  struct Entry {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr Entry kTable[] = {
      {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},       {".gif", "image/gif"},         {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},        {".ttf", "font/ttf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},        {".map", "application/json"},
  };
  for (const Entry& e : kTable)
    if (e.ext == ext) return std::string(e.mime);
  return "application/octet-stream";
}

namespace {

constexpr std::string_view kTarget = "kestovane_desktop::gtk";
constexpr const char* kScheme = "kestovane";
constexpr std::string_view kAppOrigin = "kestovane://app/";
// Events that reach a page before its bridge is up wait here, this many per event name; the
// page keeps the same number until its first listen().
constexpr std::size_t kQueuedEventsPerName = 64;

// The page side of the bridge, injected at document start into every top-level page. The
// object is frozen and the emit entry point is not writable, so page code cannot swap them.
//
// A request travels as JSON text, which the native side reads with its bounded reader. What
// that reader refuses for nesting is refused here already: WebKit drops a message it cannot
// carry (values nested beyond its own limit, functions, symbols) without ever settling its
// promise, and turning a page's object graph into text on the native side would let the page
// occupy the main thread.
constexpr const char* kBridgeScript = R"JS((() => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestovane;
  if (!h || window.__kestovane) return;
  const maxDepth = @MAX_DEPTH@;
  const nests = (v) => typeof v === 'object' && v !== null;
  // Whether arrays and objects nest more than maxDepth deep: iterative, each shared value
  // measured once; a cycle nests without end.
  const tooDeep = (root) => {
    if (!nests(root)) return false;
    const known = new Map();
    const path = [{ v: root, kids: Object.values(root), i: 0, d: 0 }];
    while (path.length) {
      if (path.length > maxDepth) return true;
      const top = path[path.length - 1];
      if (top.i < top.kids.length) {
        const c = top.kids[top.i++];
        if (!nests(c)) continue;
        const d = known.get(c);
        if (d === undefined) path.push({ v: c, kids: Object.values(c), i: 0, d: 0 });
        else if (path.length + d > maxDepth) return true;
        else if (d > top.d) top.d = d;
        continue;
      }
      path.pop();
      known.set(top.v, top.d + 1);
      if (path.length && top.d + 1 > path[path.length - 1].d) path[path.length - 1].d = top.d + 1;
    }
    return false;
  };
  const reason = (e) => String(e && e.message !== undefined ? e.message : e);
  const post = (msg) => {
    if (tooDeep(msg))
      return Promise.reject('refused: the bridge message cannot be read: recursion limit exceeded (more than ' +
        maxDepth + ' nested arrays and objects)');
    let text;
    try { text = JSON.stringify(msg); } catch (e) {
      return Promise.reject('refused: the bridge message cannot be written as JSON: ' + reason(e));
    }
    return h.postMessage(text);
  };
  const target = new EventTarget(), listeners = new Map(), queued = new Map();
  const invoke = (cmd, args) => post({ cmd: String(cmd), args: args === undefined ? {} : args })
    .catch((e) => {
      const text = reason(e);
      let value = text;
      try { value = JSON.parse(text); } catch (_) {}
      throw value;
    });
  const listen = (event, cb) => {
    const f = (e) => cb(e.detail);
    target.addEventListener(event, f);
    listeners.set(event, (listeners.get(event) || 0) + 1);
    const q = queued.get(event);
    if (q) { queued.delete(event); q.forEach((p) => queueMicrotask(() => cb(p))); }
    let on = true;
    return () => {
      if (!on) return; on = false;
      target.removeEventListener(event, f);
      listeners.set(event, listeners.get(event) - 1);
    };
  };
  Object.defineProperty(window, '__kestovane', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__kestovaneEmit', { value: (event, payload) => {
    if (listeners.get(event)) { target.dispatchEvent(new CustomEvent(event, { detail: payload })); return; }
    const q = queued.get(event) || [];
    if (q.length < 64) q.push(payload);
    queued.set(event, q);
  } });
  post({ cmd: 'framework:page.started', args: {} }).catch(() => {});
  const rendered = () => requestAnimationFrame(() => requestAnimationFrame(() =>
    post({ cmd: 'framework:page.rendered', args: {} }).catch(() => {})));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', rendered, { once: true });
  else rendered();
})();)JS";

const std::string& bridge_script() {
  static const std::string script = [] {
    std::string s = kBridgeScript;
    constexpr std::string_view mark = "@MAX_DEPTH@";
    s.replace(s.find(mark), mark.size(), std::to_string(kestovane_base::json::max_nesting_depth));
    return s;
  }();
  return script;
}

std::string take_error(GError* error, std::string_view fallback) {
  std::string text = error != nullptr && error->message != nullptr ? std::string(error->message)
                                                                   : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return text;
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_app_uri(std::string_view uri) {
  return uri.starts_with(kAppOrigin);
}

std::filesystem::path xdg_dir(const char* var, const char* fallback_below_home) {
  if (const char* v = std::getenv(var); v != nullptr && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/tmp") / fallback_below_home;
}

GdkPixbuf* pixbuf_of(const Image& image) {
  // The pixbuf copies the pixels, so it does not depend on `image` staying alive.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pb =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pb;
}

Theme theme_of_settings() {
  GtkSettings* s = gtk_settings_get_default();
  if (s == nullptr) return Theme::Light;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(s, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  std::string theme = name != nullptr ? name : "";
  g_free(name);
  for (char& c : theme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (prefer_dark || theme.find("dark") != std::string::npos) return Theme::Dark;
  if (const char* env = std::getenv("GTK_THEME");
      env != nullptr && std::string_view(env).ends_with(":dark"))
    return Theme::Dark;
  return Theme::Light;
}

Monitor monitor_of(GdkMonitor* m, int index) {
  Monitor out;
  const char* model = gdk_monitor_get_model(m);
  out.name = model != nullptr ? model : "monitor-" + std::to_string(index);
  const int scale = gdk_monitor_get_scale_factor(m);
  out.scale_factor = scale;
  GdkRectangle g, w;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  // GDK speaks logical pixels; the interface speaks physical ones.
  auto physical = [scale](const GdkRectangle& r) {
    return PhysicalRect{{r.x * scale, r.y * scale},
                        {static_cast<std::uint32_t>(r.width * scale),
                         static_cast<std::uint32_t>(r.height * scale)}};
  };
  out.rect = physical(g);
  out.work_area = physical(w);
  return out;
}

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

  // A page of `win` has finished loading (or failed to): the hidden windows' pages may start.
  void page_finished(GtkWin* win);

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_bridge_message(WebKitUserContentManager* ucm, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);

 private:
  static gboolean drain(gpointer self);
  void schedule_drain();
  void load_hidden_pages();
  void answer(WebKitScriptMessageReply* reply, JSCContext* jsc, CommandResult result);

  Context context_;
  CommandTable commands_;
  Options options_;
  RenderChoice render_;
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

// ---- GtkWin ---------------------------------------------------------------------------------

GtkWin::~GtkWin() {
  if (renewal_ != 0) g_source_remove(renewal_);
  if (screen_watched_ != nullptr) g_signal_handlers_disconnect_by_data(screen_watched_, this);
  if (shape_ != nullptr) cairo_region_destroy(shape_);
  if (win_ != nullptr) gtk_widget_destroy(GTK_WIDGET(win_));
  if (css_ != nullptr) g_object_unref(css_);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  WindowEvent event{WindowEvent::CloseRequested{}};
  w->deliver(event);
  return std::get<WindowEvent::CloseRequested>(event.kind).prevent ? TRUE : FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view u = uri != nullptr ? uri : "";
  // New windows are never opened; the app's pages (and a blank page) are the only places.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_app_uri(u) || u == "about:blank"))
    return FALSE;
  klog::warn(kTarget, "refused navigation to {}", u);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  if (event == WEBKIT_LOAD_STARTED) win->page_unloaded();
  // Loaded whether or not the window is on screen; the client benchmark times start-up by it.
  if (event == WEBKIT_LOAD_FINISHED) {
    klog::debug(kTarget, "window {}: page loaded", win->label());
    win->app().page_finished(win);
  }
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer self) {
  static_cast<GtkWin*>(self)->web_process_ended(reason);
}

void GtkWin::create(WebKitWebContext* context, bool automation, GtkWin* related) {
  related_ = related;
  win_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(win_);
  gtk_window_set_title(win_, config_.title.c_str());
  gtk_window_set_default_size(win_, static_cast<int>(config_.width),
                              static_cast<int>(config_.height));
  gtk_window_set_resizable(win_, config_.resizable);
  gtk_window_set_decorated(win_, config_.decorations);
  if (config_.min_width || config_.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config_.min_width.value_or(1));
    hints.min_height = static_cast<int>(config_.min_height.value_or(1));
    gtk_window_set_geometry_hints(win_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config_.centered) gtk_window_set_position(win_, GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(win_, config_.always_on_top);
  gtk_window_set_skip_taskbar_hint(win_, config_.skip_taskbar);
  gtk_window_set_skip_pager_hint(win_, config_.skip_taskbar);
  if (!config_.focusable) {
    gtk_window_set_accept_focus(win_, FALSE);
    gtk_window_set_focus_on_map(win_, FALSE);
    if (!config_.decorations) gtk_window_set_type_hint(win_, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  }
  if (config_.visible_on_all_workspaces) gtk_window_stick(win_);
  if (config_.transparent) {
    if (GdkVisual* v = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(win_))))
      gtk_widget_set_visual(GTK_WIDGET(win_), v);
    gtk_widget_set_app_paintable(GTK_WIDGET(win_), TRUE);
    follow_compositing();
  }
  if (config_.overlay_panel) make_layer_surface();

  ucm_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, "kestovane",
                                                                         nullptr);
  g_signal_connect(ucm_, "script-message-with-reply-received::kestovane",
                   G_CALLBACK(&GtkApp::on_bridge_message), &app_);
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm_, script);
  webkit_user_script_unref(script);

  make_view(context, automation);
  g_object_unref(ucm_);  // the view holds it
  g_signal_connect(win_, "delete-event", G_CALLBACK(on_delete), this);
  // Whoever shows or hides the window (our requests, the driver, the user's close), the
  // handler hears it from GTK itself.
  g_signal_connect(win_, "show", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     WindowEvent event{WindowEvent::Shown{}};
                     static_cast<GtkWin*>(self)->deliver(event);
                   }),
                   this);
  g_signal_connect(win_, "hide", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     WindowEvent event{WindowEvent::Hidden{}};
                     static_cast<GtkWin*>(self)->deliver(event);
                   }),
                   this);
  g_signal_connect(win_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* w = static_cast<GtkWin*>(self);
                     w->view_ = nullptr;
                     w->ucm_ = nullptr;
                     // Our reference goes with the window; every request now fails as closed.
                     GtkWindow* win = w->win_;
                     w->win_ = nullptr;
                     g_object_unref(win);
                   }),
                   this);
}

void GtkWin::make_view(WebKitWebContext* context, bool automation) {
  // Every view has a content manager of its own: it carries the window's bridge, and the
  // bridge tells the windows apart by it. A related view shares the web process of `related`
  // and takes its settings object as it is, already set: the settings are the same for every
  // window, and a related view whose own settings were changed after it was made (the
  // acceleration policy) crashed the shared web process.
  WebKitWebView* related = related_ != nullptr ? related_->view_ : nullptr;
  if (related == nullptr) {
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm_,
                     "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, automation);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                app_.options().console_to_stdout);
    if (!app_.render_choice().hardware)
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  } else {
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                     webkit_web_view_get_settings(related), "user-content-manager", ucm_,
                     "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  }
  if (config_.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
    // Without a size request the view asks for more than the window's size.
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(config_.width),
                                static_cast<int>(config_.height));
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  // A page closing its view only hides the window; WebDriver ending its session needs the
  // window gone.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     auto* w = static_cast<GtkWin*>(self);
                     if (w->win_ == nullptr) return;
                     if (w->app_.options().automation)
                       gtk_widget_destroy(GTK_WIDGET(w->win_));
                     else
                       gtk_widget_hide(GTK_WIDGET(w->win_));
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(win_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
}

gboolean GtkWin::renew_view(gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  w->renewal_ = 0;
  if (w->win_ == nullptr || w->view_ == nullptr) return G_SOURCE_REMOVE;
  // The content manager, and with it the window's bridge, goes over to the new view (and the
  // context too, should the first window have closed meanwhile).
  WebKitWebContext* context = webkit_web_view_get_context(w->view_);
  g_object_ref(w->ucm_);
  gtk_container_remove(GTK_CONTAINER(w->win_), GTK_WIDGET(w->view_));
  w->view_ = nullptr;
  w->make_view(context, w->app_.options().automation);
  g_object_unref(w->ucm_);
  w->load_page();
  return G_SOURCE_REMOVE;
}

void GtkWin::web_process_ended(WebKitWebProcessTerminationReason reason) {
  // Nothing runs the page any more: events wait for the next one.
  bridge_ready_ = false;
  if (view_ == nullptr || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const std::string_view why =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
  const auto now = std::chrono::steady_clock::now();
  const Options& options = app_.options();
  while (!reloads_.empty() && now - reloads_.front() >= options.web_process_reload_period)
    reloads_.pop_front();
  if (reloads_.size() >= options.web_process_reloads) {
    klog::error(kTarget,
                "window {}: web process {}; not reloading the page again after {} reloads "
                "within {} s",
                config_.label, why, reloads_.size(), options.web_process_reload_period.count());
    return;
  }
  reloads_.push_back(now);
  klog::warn(kTarget, "window {}: web process {}; reloading the page", config_.label, why);
  // The first window reloads its page at once, so that by the time this runs its page has a
  // new web process to share.
  if (related_ != nullptr && related_->view_ != nullptr) {
    if (renewal_ == 0) renewal_ = g_idle_add(&GtkWin::renew_view, this);
    return;
  }
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri != nullptr && is_app_uri(uri))
    webkit_web_view_reload(view_);
  else
    load_page();
}

void GtkWin::load_page() {
  if (view_ == nullptr) return;
  const std::string uri = std::string(kAppOrigin) + config_.page;
  webkit_web_view_load_uri(view_, uri.c_str());
}

Result GtkWin::show() {
  if (win_ == nullptr) return closed();
  if (config_.focusable)
    gtk_window_present(win_);
  else
    gtk_widget_show(GTK_WIDGET(win_));
  return {};
}
Result GtkWin::hide() {
  if (win_ == nullptr) return closed();
  gtk_widget_hide(GTK_WIDGET(win_));
  return {};
}
Result GtkWin::unminimize() {
  if (win_ == nullptr) return closed();
  gtk_window_deiconify(win_);
  return {};
}
Result GtkWin::set_focus() {
  if (win_ == nullptr) return closed();
  if (!config_.focusable) return std::unexpected(std::string("the window takes no focus"));
  gtk_window_present_with_time(win_, GDK_CURRENT_TIME);
  return {};
}
Expected<bool> GtkWin::is_visible() {
  if (win_ == nullptr) return std::unexpected(closed().error());
  return gtk_widget_get_visible(GTK_WIDGET(win_)) != FALSE;
}
Expected<PhysicalPosition> GtkWin::outer_position() {
  if (win_ == nullptr) return std::unexpected(closed().error());
  int x = 0, y = 0;
  gtk_window_get_position(win_, &x, &y);
  return PhysicalPosition{x * scale(), y * scale()};
}
Result GtkWin::set_outer_position(PhysicalPosition p) {
  if (win_ == nullptr) return closed();
  if (layer_) return set_layer_position(p);
  gtk_window_move(win_, p.x / scale(), p.y / scale());
  return {};
}

void GtkWin::make_layer_surface() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win_));
  if (!GDK_IS_WAYLAND_DISPLAY(display)) return;
  if (!gtk_layer_is_supported()) {
    klog::warn(kTarget,
               "window {}: the compositor offers no layer shell; it places the window and may "
               "give it the focus",
               config_.label);
    return;
  }
  // Before the window is realized: it then never becomes an ordinary toplevel.
  gtk_layer_init_for_window(win_);
  gtk_layer_set_namespace(win_, config_.label.c_str());
  gtk_layer_set_layer(win_, GTK_LAYER_SHELL_LAYER_OVERLAY);
  // Anchored to the bottom edge alone, the compositor centres it across the output's free
  // area (what panels leave) and keeps it off the panels.
  gtk_layer_set_anchor(win_, GTK_LAYER_SHELL_EDGE_BOTTOM, TRUE);
  gtk_layer_set_keyboard_mode(win_, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  gtk_layer_set_exclusive_zone(win_, 0);
  // No output named: the compositor shows it on the one the user works on, which only it
  // knows (Wayland tells no client where the pointer is).
  gtk_layer_set_monitor(win_, nullptr);
  layer_ = true;
  klog::info(kTarget, "window {}: a layer-shell overlay panel", config_.label);
}

Result GtkWin::set_layer_position(PhysicalPosition p) {
  // The position keeps its distance from the bottom of the monitor it was worked out for;
  // the compositor centres the panel and chooses the output.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win_));
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    const Monitor physical = monitor_of(m, i);
    const PhysicalRect& r = physical.rect;
    if (p.x < r.position.x || p.y < r.position.y ||
        p.x >= r.position.x + static_cast<std::int64_t>(r.size.width) ||
        p.y >= r.position.y + static_cast<std::int64_t>(r.size.height))
      continue;
    const int s = std::max(1, gdk_monitor_get_scale_factor(m));
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    const int bottom = g.y + g.height - p.y / s - static_cast<int>(config_.height);
    gtk_layer_set_margin(win_, GTK_LAYER_SHELL_EDGE_BOTTOM, std::max(0, bottom));
    return {};
  }
  return std::unexpected(std::string("the position is on no monitor"));
}

void GtkWin::follow_compositing() {
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(win_));
  if (!GDK_IS_X11_SCREEN(screen)) return;
  auto update = +[](GdkScreen* screen, gpointer self) {
    auto* w = static_cast<GtkWin*>(self);
    if (w->win_ == nullptr) return;
    const bool shaped = gdk_screen_is_composited(screen) == FALSE;
    if (shaped == (w->shape_ != nullptr)) return;
    if (shaped) {
      // Nothing shows until the window has drawn something.
      w->shape_ = cairo_region_create();
    } else {
      cairo_region_destroy(w->shape_);
      w->shape_ = nullptr;
    }
    klog::info(kTarget, "window {}: {}", w->config_.label,
               shaped ? "no compositor: shaped to what it draws" : "a compositor: unshaped");
    w->apply_shape();
    gtk_widget_queue_draw(GTK_WIDGET(w->win_));
  };
  update(screen, this);
  g_signal_connect(screen, "composited-changed", G_CALLBACK(update), this);
  screen_watched_ = screen;
  // The shape goes to the X window once it exists, and every showing draws the whole window
  // (an empty shape gets no exposures from the server).
  g_signal_connect_after(win_, "realize", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                           static_cast<GtkWin*>(self)->apply_shape();
                         }),
                         this);
  g_signal_connect_after(
      win_, "map", G_CALLBACK(+[](GtkWidget* w, gpointer) { gtk_widget_queue_draw(w); }), nullptr);
  g_signal_connect_after(win_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) {
                           static_cast<GtkWin*>(self)->shape_to_drawing(cr);
                           return FALSE;
                         }),
                         this);
}

void GtkWin::shape_to_drawing(cairo_t* cr) {
  if (shape_ == nullptr) return;
  // What the window has just drawn (children included) is in the paint buffer: the drawn
  // area's pixels decide the shape there, and the rest of the shape stays as it was.
  cairo_surface_t* target = cairo_get_target(cr);
  cairo_surface_flush(target);
  double ox = 0, oy = 0;
  cairo_surface_get_device_offset(target, &ox, &oy);
  cairo_surface_t* image = cairo_surface_map_to_image(target, nullptr);
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS ||
      cairo_image_surface_get_format(image) != CAIRO_FORMAT_ARGB32) {
    cairo_surface_unmap_image(target, image);
    return;
  }
  const int iw = cairo_image_surface_get_width(image);
  const int ih = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  cairo_region_t* drawn = cairo_region_create();
  cairo_region_t* opaque = cairo_region_create();
  cairo_rectangle_list_t* clip = cairo_copy_clip_rectangle_list(cr);
  auto take = [&](double x, double y, double w, double h) {
    double x0 = x, y0 = y, x1 = x + w, y1 = y + h;
    cairo_user_to_device(cr, &x0, &y0);
    cairo_user_to_device(cr, &x1, &y1);
    // Buffer pixels, inside the buffer.
    const int bx0 = std::clamp(static_cast<int>(std::floor(std::min(x0, x1))), 0, iw);
    const int by0 = std::clamp(static_cast<int>(std::floor(std::min(y0, y1))), 0, ih);
    const int bx1 = std::clamp(static_cast<int>(std::ceil(std::max(x0, x1))), 0, iw);
    const int by1 = std::clamp(static_cast<int>(std::ceil(std::max(y0, y1))), 0, ih);
    if (bx1 <= bx0 || by1 <= by0) return;
    // The window's own pixels are the buffer's less its offset.
    const int wx = -static_cast<int>(ox), wy = -static_cast<int>(oy);
    const cairo_rectangle_int_t area{bx0 + wx, by0 + wy, bx1 - bx0, by1 - by0};
    cairo_region_union_rectangle(drawn, &area);
    for (int y = by0; y < by1; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      int run = -1;
      for (int x = bx0; x <= bx1; ++x) {
        // Half covered or more counts: edges and soft shadows cannot blend without a
        // compositor, and the fainter half of them would show as dark fringes.
        const bool solid = x < bx1 && (row[x] >> 24) >= 128;
        if (solid && run < 0) run = x;
        if (!solid && run >= 0) {
          const cairo_rectangle_int_t span{run + wx, y + wy, x - run, 1};
          cairo_region_union_rectangle(opaque, &span);
          run = -1;
        }
      }
    }
  };
  if (clip->status == CAIRO_STATUS_SUCCESS) {
    for (int i = 0; i < clip->num_rectangles; ++i)
      take(clip->rectangles[i].x, clip->rectangles[i].y, clip->rectangles[i].width,
           clip->rectangles[i].height);
  } else {
    double x1, y1, x2, y2;
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    take(x1, y1, x2 - x1, y2 - y1);
  }
  cairo_rectangle_list_destroy(clip);
  cairo_surface_unmap_image(target, image);
  cairo_region_t* next = cairo_region_copy(shape_);
  cairo_region_subtract(next, drawn);
  cairo_region_union(next, opaque);
  cairo_region_destroy(drawn);
  cairo_region_destroy(opaque);
  if (cairo_region_equal(next, shape_)) {
    cairo_region_destroy(next);
    return;
  }
  cairo_region_destroy(shape_);
  shape_ = next;
  apply_shape();
}

void GtkWin::apply_shape() {
  GdkWindow* gw = win_ != nullptr ? gtk_widget_get_window(GTK_WIDGET(win_)) : nullptr;
  if (gw == nullptr || !GDK_IS_X11_WINDOW(gw)) return;
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  // Straight to the X window: GDK would also clip its own drawing to a shape it knows of,
  // and the window must keep drawing where the shape may grow.
  if (shape_ == nullptr) {
    XShapeCombineMask(dpy, GDK_WINDOW_XID(gw), ShapeBounding, 0, 0, None, ShapeSet);
    return;
  }
  const int n = cairo_region_num_rectangles(shape_);
  std::vector<XRectangle> rects(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(shape_, i, &r);
    rects[static_cast<std::size_t>(i)] = {static_cast<short>(r.x), static_cast<short>(r.y),
                                          static_cast<unsigned short>(r.width),
                                          static_cast<unsigned short>(r.height)};
  }
  XShapeCombineRectangles(dpy, GDK_WINDOW_XID(gw), ShapeBounding, 0, 0, rects.data(), n, ShapeSet,
                          Unsorted);
}
Result GtkWin::set_icon(const Image& icon) {
  if (win_ == nullptr) return closed();
  if (icon.width == 0 || icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
    return std::unexpected(std::string("the icon has no pixels or a wrong size"));
  GdkPixbuf* pb = pixbuf_of(icon);
  gtk_window_set_icon(win_, pb);
  g_object_unref(pb);
  return {};
}
Expected<Theme> GtkWin::theme() {
  if (win_ == nullptr) return std::unexpected(closed().error());
  return theme_of_settings();
}
Expected<std::optional<Monitor>> GtkWin::current_monitor() {
  if (win_ == nullptr) return std::unexpected(closed().error());
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win_));
  GdkDisplay* display = gdk_display_get_default();
  if (gw == nullptr || display == nullptr) return std::optional<Monitor>{};
  GdkMonitor* m = gdk_display_get_monitor_at_window(display, gw);
  if (m == nullptr) return std::optional<Monitor>{};
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    if (gdk_display_get_monitor(display, i) == m) return std::optional<Monitor>{monitor_of(m, i)};
  return std::optional<Monitor>{monitor_of(m, 0)};
}
Result GtkWin::set_shadow(bool) {
  // Server-side decorated X11 windows get their shadow (if any) from the window manager; an
  // undecorated window has none. Nothing to ask of GTK.
  if (win_ == nullptr) return closed();
  return {};
}
Result GtkWin::set_background_color(Rgba c) {
  if (win_ == nullptr) return closed();
  if (css_ == nullptr) {
    css_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(win_)),
                                   GTK_STYLE_PROVIDER(css_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const std::string css = "window { background-color: rgba(" + std::to_string(c.r) + "," +
                          std::to_string(c.g) + "," + std::to_string(c.b) + "," +
                          std::to_string(c.a / 255.0) + "); }";
  gtk_css_provider_load_from_data(css_, css.c_str(), -1, nullptr);
  return {};
}
Result GtkWin::set_webview_background_color(Rgba c) {
  if (view_ == nullptr) return closed();
  const GdkRGBA colour{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
  webkit_web_view_set_background_color(view_, &colour);
  return {};
}
Result GtkWin::set_always_on_top(bool on) {
  if (win_ == nullptr) return closed();
  gtk_window_set_keep_above(win_, on);
  return {};
}
Result GtkWin::set_visible_on_all_workspaces(bool on) {
  if (win_ == nullptr) return closed();
  if (on)
    gtk_window_stick(win_);
  else
    gtk_window_unstick(win_);
  return {};
}

void GtkWin::emit(const std::string& event, const Json& payload) {
  if (view_ == nullptr) return;
  if (bridge_ready_) return run_emit(event, payload);
  std::size_t same = 0;
  for (const auto& [name, _] : waiting_) same += name == event ? 1 : 0;
  if (same < kQueuedEventsPerName) waiting_.emplace_back(event, payload);
}

void GtkWin::page_started() {
  bridge_ready_ = true;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (const auto& [event, payload] : waiting) run_emit(event, payload);
}

void GtkWin::run_emit(const std::string& event, const Json& payload) {
  const std::string js = "window.__kestovaneEmit && window.__kestovaneEmit(" + dump(Json(event)) +
                         "," + dump(payload) + ")";
  webkit_web_view_evaluate_javascript(view_, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// ---- GtkTray --------------------------------------------------------------------------------

GtkTray::~GtkTray() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) g_object_unref(menu_);
  std::error_code ec;
  if (!icon_file_.empty()) std::filesystem::remove(icon_file_, ec);
}

struct ItemRef {
  GtkTray* tray;
  std::string id;
};

void GtkTray::on_activate(GtkMenuItem*, gpointer data) {
  auto* ref = static_cast<ItemRef*>(data);
  if (ref->tray->spec_.on_menu) ref->tray->spec_.on_menu(ref->tray->app_, ref->id);
}

GtkMenu* GtkTray::build_menu(const std::vector<MenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuEntry& e : entries) {
    GtkWidget* w = nullptr;
    Item item;
    switch (e.kind) {
      case MenuEntry::Kind::Separator:
        w = gtk_separator_menu_item_new();
        break;
      case MenuEntry::Kind::Check:
        w = gtk_check_menu_item_new_with_label(e.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), e.checked);
        item.check = true;
        break;
      case MenuEntry::Kind::Item:
        w = gtk_menu_item_new_with_label(e.text.c_str());
        break;
      case MenuEntry::Kind::Submenu:
        w = gtk_menu_item_new_with_label(e.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), GTK_WIDGET(build_menu(e.children)));
        break;
    }
    if (e.kind != MenuEntry::Kind::Separator) gtk_widget_set_sensitive(w, e.enabled);
    if (e.kind == MenuEntry::Kind::Item || e.kind == MenuEntry::Kind::Check) {
      auto* ref = new ItemRef{this, e.id};
      item.handler = g_signal_connect_data(
          w, "activate", G_CALLBACK(&GtkTray::on_activate), ref,
          +[](gpointer data, GClosure*) { delete static_cast<ItemRef*>(data); }, GConnectFlags{});
    }
    if (!e.id.empty()) {
      item.widget = w;
      items_.insert_or_assign(e.id, item);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  return GTK_MENU(menu);
}

// Where no tray host (StatusNotifierWatcher) is on the bus, the indicator falls back to a
// GtkStatusIcon after a while. That is an X11 system-tray icon: on any other display it has no
// image widget, shows nothing and prints "gtk_widget_get_scale_factor: assertion
// 'GTK_IS_WIDGET (widget)' failed" for every icon it is given. Off X11 the indicator is made
// from a subclass without that fallback.
GType indicator_without_fallback_type() {
  static const GType type = [] {
    GTypeQuery parent{};
    g_type_query(APP_INDICATOR_TYPE, &parent);
    return g_type_register_static_simple(
        APP_INDICATOR_TYPE, "KestovaneIndicatorWithoutFallback", parent.class_size,
        +[](gpointer klass, gpointer) {
          auto* c = static_cast<AppIndicatorClass*>(klass);
          c->fallback = nullptr;
          c->unfallback = nullptr;
        },
        parent.instance_size, nullptr, GTypeFlags{});
  }();
  return type;
}

AppIndicator* new_indicator(const std::string& id) {
  constexpr const char* kIcon = "application-x-executable";
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default()))
    return app_indicator_new(id.c_str(), kIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  return APP_INDICATOR(g_object_new(indicator_without_fallback_type(), "id", id.c_str(), "category",
                                    "ApplicationStatus", "icon-name", kIcon, nullptr));
}

Result GtkTray::create() {
  indicator_ = new_indicator(spec_.id);
  if (indicator_ == nullptr) return std::unexpected(std::string("cannot create the tray icon"));
  app_indicator_set_title(indicator_, spec_.tooltip.c_str());
  menu_ = build_menu(spec_.menu);
  g_object_ref_sink(menu_);
  app_indicator_set_menu(indicator_, menu_);
  if (spec_.icon) {
    if (auto r = set_icon(*spec_.icon); !r) return r;
  }
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

Result GtkTray::set_icon(const Image& icon) {
  auto png = icon.to_png();
  if (!png) return std::unexpected(png.error());
  // A new file name for every image: indicator hosts cache icons by name. A name left by an
  // earlier process of the same id is skipped, never reused.
  std::filesystem::path file;
  for (int attempt = 0;; ++attempt) {
    file = dir_ / (spec_.id + "-" + std::to_string(::getpid()) + "-" +
                   std::to_string(++icon_serial_) + ".png");
    auto written = private_files::write_new_file(file, *png);
    if (written) break;
    std::error_code ec;
    if (attempt >= 100 || !std::filesystem::exists(std::filesystem::symlink_status(file, ec)))
      return std::unexpected("cannot write the tray icon: " + written.error());
  }
  app_indicator_set_icon_full(indicator_, file.c_str(), spec_.tooltip.c_str());
  std::error_code ec;
  if (!icon_file_.empty()) std::filesystem::remove(icon_file_, ec);
  icon_file_ = file;
  spec_.icon = icon;
  return {};
}

Result GtkTray::set_tooltip(std::string text) {
  spec_.tooltip = std::move(text);
  app_indicator_set_title(indicator_, spec_.tooltip.c_str());
  return {};
}

Expected<GtkTray::Item*> GtkTray::find(std::string_view item_id) {
  auto it = items_.find(item_id);
  if (it == items_.end()) return std::unexpected("no menu item `" + std::string(item_id) + "`");
  return &it->second;
}

Result GtkTray::set_item_text(std::string_view item_id, std::string text) {
  auto item = find(item_id);
  if (!item) return std::unexpected(item.error());
  gtk_menu_item_set_label(GTK_MENU_ITEM((*item)->widget), text.c_str());
  return {};
}

Result GtkTray::set_item_checked(std::string_view item_id, bool checked) {
  auto item = find(item_id);
  if (!item) return std::unexpected(item.error());
  if (!(*item)->check) return std::unexpected("`" + std::string(item_id) + "` is no check item");
  // The click handler is for the user's clicks only.
  g_signal_handler_block((*item)->widget, (*item)->handler);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM((*item)->widget), checked);
  g_signal_handler_unblock((*item)->widget, (*item)->handler);
  return {};
}

Expected<bool> GtkTray::is_item_checked(std::string_view item_id) {
  auto item = find(item_id);
  if (!item) return std::unexpected(item.error());
  if (!(*item)->check) return std::unexpected("`" + std::string(item_id) + "` is no check item");
  return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM((*item)->widget)) != FALSE;
}

Result GtkTray::set_item_enabled(std::string_view item_id, bool enabled) {
  auto item = find(item_id);
  if (!item) return std::unexpected(item.error());
  gtk_widget_set_sensitive((*item)->widget, enabled);
  return {};
}

// ---- GtkApp ---------------------------------------------------------------------------------

GtkApp::GtkApp(AppSpec spec, Options options)
    : context_(std::move(spec.context)), options_(std::move(options)) {
  for (auto& p : spec.plugins) commands_.merge(std::move(p.commands));
  commands_.merge(std::move(spec.commands));
  if (!context_.default_icon_png.empty()) {
    if (auto img = Image::from_png(context_.default_icon_png)) default_icon_ = std::move(*img);
  }
  {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) executable_.assign(self, static_cast<std::size_t>(n));
  }
  runtime_dir_ = options_.runtime_dir.value_or(std::filesystem::path{});
  if (runtime_dir_.empty()) {
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r != nullptr && *r == '/')
      runtime_dir_ = std::filesystem::path(r) / context_.identity.identifier;
    else
      runtime_dir_ = std::filesystem::temp_directory_path() /
                     (context_.identity.identifier + "-" + std::to_string(::getuid()));
  }
}

GtkApp::~GtkApp() {
  if (hidden_pages_timer_ != 0) g_source_remove(hidden_pages_timer_);
  // The desktop's settings object outlives this application: its theme handlers go first.
  if (theme_watched_ != nullptr) g_signal_handlers_disconnect_by_data(theme_watched_, this);
  trays_.clear();
  if (tray_folder_ && tray_folder_->fresh) {
    std::error_code ec;
    std::filesystem::remove(tray_folder_->path, ec);  // empty once the trays are gone
  }
  windows_.clear();
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (gapp_ != nullptr) g_object_unref(gapp_);
}

Expected<bool> GtkApp::start() {
  if (!options_.automation) {
    // WebKit opens a remote inspector port when these are set; only automation wants that.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  // The windows carry the application's id as their WM_CLASS (X11) and app id (Wayland),
  // whatever the executable is called: the desktop entry named after the id matches them.
  // The name before the display opens; the class after, as GTK's start-up sets its own (the
  // name with a capital) and the windows take it when they are realized.
  const bool named = g_application_id_is_valid(context_.identity.identifier.c_str());
  if (named) g_set_prgname(context_.identity.identifier.c_str());
  bool overlay_panel = false;
  for (const WindowConfig& w : context_.windows) overlay_panel = overlay_panel || w.overlay_panel;
  const DisplayChoice display = choose_display(probe_display(overlay_panel));
  if (display.x11) gdk_set_allowed_backends("x11");
  // Before the application registers: its start-up would end the process without a display.
  if (gtk_init_check(nullptr, nullptr) == FALSE)
    return std::unexpected(std::string("cannot open the display (is DISPLAY set?)"));
  if (named) gdk_set_program_class(context_.identity.identifier.c_str());
  klog::info(kTarget, "display: {}", display.reason);
  render_ = choose_rendering(probe_rendering());
  klog::info(kTarget, "web views: {}", render_.reason);
  const bool unique = options_.single_instance && !options_.automation &&
                      g_application_id_is_valid(context_.identity.identifier.c_str());
  gapp_ = gtk_application_new(unique ? context_.identity.identifier.c_str() : nullptr,
                              unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
  g_signal_connect(gapp_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     auto* app = static_cast<GtkApp*>(self);
                     // The first activation is our own start; later ones come from a second
                     // start of the client, which wants the main window.
                     if (!app->activated_once_) {
                       app->activated_once_ = true;
                       return;
                     }
                     if (GtkWin* main = app->find_window(app->options_.main_window)) {
                       (void)main->unminimize();
                       (void)main->show();
                       (void)main->set_focus();
                     }
                   }),
                   this);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(gapp_), nullptr, &error)) {
    // No session bus: run on our own, without the single-instance guard.
    klog::warn(kTarget,
               "cannot register on the session bus ({}); running without the "
               "single-instance guard",
               take_error(error, "unknown error"));
  }
  if (g_application_get_is_remote(G_APPLICATION(gapp_))) {
    klog::info(kTarget, "another instance is running; bringing it forward");
    g_application_activate(G_APPLICATION(gapp_));
    return false;
  }
  return true;
}

Result GtkApp::build_windows_and_setup(std::vector<Plugin>& plugins, SetupHook& setup) {
  const std::string& ident = context_.identity.identifier;
  const std::filesystem::path data =
      options_.data_dir.value_or(xdg_dir("XDG_DATA_HOME", ".local/share") / ident / "webview");
  const std::filesystem::path cache = xdg_dir("XDG_CACHE_HOME", ".cache") / ident / "webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(
      memory, static_cast<double>(options_.web_process_memory_check.count()));
  web_context_ =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                      "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_context_, kScheme, &GtkApp::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  // Emitted just before a web process is spawned: the start's records time its launch by it.
  g_signal_connect(web_context_, "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext*, gpointer) {
                     klog::debug(kTarget, "a web process is starting");
                   }),
                   nullptr);

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(
        web_context_, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          auto* app = static_cast<GtkApp*>(self);
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, app->context_.identity.product_name.c_str());
          webkit_application_info_set_version(info, 0, 1, 0);
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(
              session, "create-web-view",
              G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                auto* app = static_cast<GtkApp*>(self);
                if (app->windows_.empty()) return nullptr;
                GtkWin* first = app->windows_.front().get();
                if (first->win_ != nullptr) gtk_widget_show(GTK_WIDGET(first->win_));
                return first->view();
              }),
              self);
        }),
        this);
  }

  // One web process for all the windows: the first window's view (the main window, the one
  // the driver gets under automation) is made on its own, every later one is related to it.
  // A crash of that process ends every page: the first window reloads its page, and every
  // other window's page comes back in a new view related to it (a view reloaded on its own
  // would get a web process of its own).
  if (context_.windows.size() > 1)
    klog::info(kTarget, "{}",
               options_.shared_web_process ? "the windows share one web process"
                                           : "each window has a web process of its own");
  for (const WindowConfig& config : context_.windows) {
    auto w = std::make_unique<GtkWin>(*this, config);
    w->create(web_context_, options_.automation,
              options_.shared_web_process && !windows_.empty() ? windows_.front().get() : nullptr);
    gtk_application_add_window(gapp_, w->win_);
    windows_.push_back(std::move(w));
  }
  if (default_icon_) {
    for (auto& w : windows_) (void)w->set_icon(*default_icon_);
  }
  // The theme of every window follows the desktop's settings.
  if (GtkSettings* s = gtk_settings_get_default()) {
    auto changed = +[](GObject*, GParamSpec*, gpointer self) {
      auto* app = static_cast<GtkApp*>(self);
      const Theme theme = theme_of_settings();
      for (auto& w : app->windows_) {
        WindowEvent event{WindowEvent::ThemeChanged{theme}};
        w->deliver(event);
      }
    };
    g_signal_connect(s, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(changed), this);
    g_signal_connect(s, "notify::gtk-theme-name", G_CALLBACK(changed), this);
    theme_watched_ = s;
  }
  // What is on screen first gets the web process first: the hidden windows' pages wait for
  // the shown windows' pages (the HUD's boot would otherwise share the one web process's
  // thread with the main page's).
  for (auto& w : windows_)
    if (w->config_.visible && !options_.automation) shown_loading_.push_back(w.get());
  for (std::size_t i = 0; i < windows_.size(); ++i) {
    GtkWin& w = *windows_[i];
    const bool shown = w.config_.visible && !options_.automation;
    if (!shown && !shown_loading_.empty()) {
      hidden_waiting_.push_back(&w);
      continue;
    }
    // Under automation the driver loads the first window's page itself.
    if (!(options_.automation && i == 0)) w.load_page();
    if (shown) (void)w.show();
  }
  if (!hidden_waiting_.empty()) {
    hidden_pages_timer_ = g_timeout_add(
        static_cast<guint>(options_.hidden_pages_wait.count()),
        +[](gpointer self) -> gboolean {
          auto* app = static_cast<GtkApp*>(self);
          app->hidden_pages_timer_ = 0;
          app->load_hidden_pages();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  klog::debug(kTarget, "windows created, their pages loading");

  for (auto& p : plugins) {
    if (!p.setup) continue;
    if (auto r = p.setup(*this); !r) return r;
  }
  if (setup) {
    if (auto r = setup(*this); !r) return r;
  }
  klog::debug(kTarget, "set-up done");
  return {};
}

void GtkApp::page_finished(GtkWin* win) {
  std::erase(shown_loading_, win);
  if (shown_loading_.empty()) load_hidden_pages();
}

void GtkApp::load_hidden_pages() {
  shown_loading_.clear();
  if (hidden_pages_timer_ != 0) {
    g_source_remove(hidden_pages_timer_);
    hidden_pages_timer_ = 0;
  }
  auto waiting = std::exchange(hidden_waiting_, {});
  for (GtkWin* w : waiting) w->load_page();
}

int GtkApp::run_loop(const RunHandler& handler) {
  // The windows and the tray keep the process alive, not a window count.
  g_application_hold(G_APPLICATION(gapp_));
  // Ctrl+C in a terminal, or a session ending, quits as the tray's quit does: through the
  // exit event, so the engine shuts down in order.
  auto quit = +[](gpointer self) -> gboolean {
    static_cast<GtkApp*>(self)->exit(0);
    return G_SOURCE_CONTINUE;
  };
  const guint sigint = g_unix_signal_add(SIGINT, quit, this);
  const guint sigterm = g_unix_signal_add(SIGTERM, quit, this);
  running_ = true;
  schedule_drain();
  if (handler) handler(*this, RunEvent{RunEvent::Ready{}});
  klog::debug(kTarget, "event loop running");
  g_application_run(G_APPLICATION(gapp_), 0, nullptr);
  g_source_remove(sigint);
  g_source_remove(sigterm);
  running_ = false;
  // What is still queued runs before the exit event, so no request is lost silently.
  drain(this);
  {
    std::lock_guard lk(m_);
    ended_ = true;
    queue_.clear();
  }
  const int code = exit_code_.load();
  if (handler) handler(*this, RunEvent{RunEvent::Exit{code}});
  if (restart_) {
    // The new process must be able to take the single-instance name.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gapp_)))
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
    if (!executable_.empty()) {
      char* argv[] = {executable_.data(), nullptr};
      ::execv(executable_.c_str(), argv);
    }
    klog::error(kTarget, "restart failed: cannot start {} again",
                executable_.empty() ? std::string("the client") : executable_);
  }
  return code;
}

Result GtkApp::post(std::function<void(App&)> task) {
  {
    std::lock_guard lk(m_);
    if (ended_) return std::unexpected(std::string("the event loop has ended"));
    queue_.push_back(std::move(task));
  }
  schedule_drain();
  return {};
}

void GtkApp::schedule_drain() {
  {
    std::lock_guard lk(m_);
    if (drain_scheduled_ || queue_.empty()) return;
    drain_scheduled_ = true;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::drain, this, nullptr);
}

gboolean GtkApp::drain(gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  for (;;) {
    std::function<void(App&)> task;
    {
      std::lock_guard lk(app->m_);
      if (app->queue_.empty()) {
        app->drain_scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      task = std::move(app->queue_.front());
      app->queue_.pop_front();
    }
    task(*app);
  }
}

void GtkApp::exit(int code) {
  exit_code_ = code;
  // Through the main context, so a call from any thread ends the loop on the main thread.
  g_main_context_invoke(
      nullptr,
      +[](gpointer self) -> gboolean {
        g_application_quit(G_APPLICATION(static_cast<GtkApp*>(self)->gapp_));
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkApp::restart() {
  restart_ = true;
  exit(0);
}

Result GtkApp::emit_to(std::string_view label, std::string event, Json payload) {
  bool known = false;
  for (const WindowConfig& w : context_.windows) known = known || w.label == label;
  if (!known) return std::unexpected("no window `" + std::string(label) + "`");
  return post(
      [label = std::string(label), event = std::move(event), payload = std::move(payload)](App& a) {
        if (GtkWin* w = static_cast<GtkApp&>(a).find_window(label)) w->emit(event, payload);
      });
}

Result GtkApp::emit_all(std::string event, Json payload) {
  return post([event = std::move(event), payload = std::move(payload)](App& a) {
    for (auto& w : static_cast<GtkApp&>(a).windows_) w->emit(event, payload);
  });
}

Result GtkApp::open_url(std::string url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
    return std::unexpected(take_error(error, "cannot open " + url));
  return {};
}

void GtkApp::pick_file(FileDialogOptions options,
                       std::function<void(std::optional<std::filesystem::path>)> done) {
  auto posted = post([options = std::move(options), done](App& a) mutable {
    auto& app = static_cast<GtkApp&>(a);
    if (auto answer = automation_file_answer(app.options_.automation)) {
      done(std::move(*answer));
      return;
    }
    GtkWin* main = app.find_window(app.options_.main_window);
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(options.title.c_str(), main != nullptr ? main->win_ : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    for (const FileFilter& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const std::string& ext : f.extensions)
        gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    auto* held = new std::function<void(std::optional<std::filesystem::path>)>(std::move(done));
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* cb = static_cast<std::function<void(std::optional<std::filesystem::path>)>*>(data);
          std::optional<std::filesystem::path> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              chosen = path;
              g_free(path);
            }
          }
          (*cb)(chosen);
          delete cb;
          g_object_unref(d);
        }),
        held);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  if (!posted) done(std::nullopt);
}

std::vector<Window*> GtkApp::windows() {
  std::vector<Window*> out;
  for (auto& w : windows_) out.push_back(w.get());
  return out;
}

GtkWin* GtkApp::find_window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

GtkWin* GtkApp::window_of(WebKitUserContentManager* ucm) {
  for (auto& w : windows_)
    if (w->content_manager() == ucm) return w.get();
  return nullptr;
}

Expected<std::vector<Monitor>> GtkApp::available_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::unexpected(std::string("no display"));
  std::vector<Monitor> out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    out.push_back(monitor_of(gdk_display_get_monitor(display, i), i));
  return out;
}

Expected<std::optional<Monitor>> GtkApp::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::unexpected(std::string("no display"));
  // Wayland has no primary monitor: the first one stands in.
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (primary == nullptr && gdk_display_get_n_monitors(display) > 0)
    primary = gdk_display_get_monitor(display, 0);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    if (gdk_display_get_monitor(display, i) == primary)
      return std::optional<Monitor>{monitor_of(primary, i)};
  return std::optional<Monitor>{};
}

Expected<PhysicalPosition> GtkApp::cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  // GDK would answer with the pointer's place on one of our own surfaces, if any, taken for
  // desktop coordinates: no answer is better.
  if (display != nullptr && GDK_IS_WAYLAND_DISPLAY(display))
    return std::unexpected(std::string("Wayland does not tell clients where the pointer is"));
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::unexpected(std::string("no pointer"));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
  const int scale = m != nullptr ? gdk_monitor_get_scale_factor(m) : 1;
  return PhysicalPosition{x * scale, y * scale};
}

Expected<Tray*> GtkApp::create_tray(TraySpec spec) {
  if (tray_by_id(spec.id) != nullptr)
    return std::unexpected("a tray icon `" + spec.id + "` exists already");
  if (!tray_folder_) {
    // The cache folder is the fall-back when the runtime folder's place is not private.
    auto folder = private_files::private_folder(
        runtime_dir_, xdg_dir("XDG_CACHE_HOME", ".cache") / context_.identity.identifier);
    if (!folder) return std::unexpected("cannot create the tray icon folder: " + folder.error());
    tray_folder_ = std::move(*folder);
  }
  auto tray = std::make_unique<GtkTray>(*this, std::move(spec), tray_folder_->path);
  if (auto r = tray->create(); !r) return std::unexpected(r.error());
  trays_.push_back(std::move(tray));
  return trays_.back().get();
}

Tray* GtkApp::tray_by_id(std::string_view id) {
  for (auto& t : trays_)
    if (t->id() == id) return t.get();
  return nullptr;
}

// ---- the scheme -----------------------------------------------------------------------------

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  const char* uri_text = webkit_uri_scheme_request_get_uri(request);
  const std::string_view uri = uri_text != nullptr ? uri_text : "";
  std::string path = webkit_uri_scheme_request_get_path(request) != nullptr
                         ? webkit_uri_scheme_request_get_path(request)
                         : "";
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  // Only the app's own host serves anything; the asset table is looked up by exact path, so
  // no path can reach outside it.
  const Asset* asset = is_app_uri(uri) ? app->context_.assets.find(path) : nullptr;

  static constexpr std::string_view kNotFound = "not found";
  GBytes* bytes = asset != nullptr ? g_bytes_new_static(asset->data.data(), asset->data.size())
                                   : g_bytes_new_static(kNotFound.data(), kNotFound.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  const std::string mime = asset != nullptr ? mime_type_for(path) : "text/plain";
  webkit_uri_scheme_response_set_status(response, asset != nullptr ? 200 : 404,
                                        asset != nullptr ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (!app->context_.content_security_policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy",
                                app->context_.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  if (asset == nullptr) klog::debug(kTarget, "no page file for {}", uri);
}

// ---- the bridge -----------------------------------------------------------------------------

void GtkApp::answer(WebKitScriptMessageReply* reply, JSCContext* jsc, CommandResult result) {
  if (result) {
    JSCValue* v = jsc_value_new_from_json(jsc, dump(*result).c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  } else {
    // The page's promise rejects with the text itself (the bridge script parses it back).
    webkit_script_message_reply_return_error_message(reply, dump(Json(result.error())).c_str());
  }
  webkit_script_message_reply_unref(reply);
  g_object_unref(jsc);
}

namespace {
void return_null(WebKitScriptMessageReply* reply, JSCValue* value) {
  JSCValue* null = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, null);
  g_object_unref(null);
}
}  // namespace

gboolean GtkApp::on_bridge_message(WebKitUserContentManager* ucm, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  GtkWin* win = app->window_of(ucm);
  const char* page =
      win != nullptr && win->view() != nullptr ? webkit_web_view_get_uri(win->view()) : nullptr;
  auto refuse = [&](const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, dump(Json(text)).c_str());
    return TRUE;
  };
  // Pages can change settings the engine acts on; only the app's own pages may ask.
  if (win == nullptr || page == nullptr || !is_app_uri(page)) {
    klog::warn(kTarget, "refused a bridge message from {}",
               page != nullptr ? page : "an unknown page");
    return refuse("refused: the bridge answers only the app's own pages");
  }
  // The bridge script sends JSON text; the reader bounds the nesting and the work.
  if (!jsc_value_is_string(value)) return refuse("refused: a bridge message is {cmd, args}");
  gchar* raw = jsc_value_to_string(value);
  auto request = kestovane_base::json::parse(raw != nullptr ? raw : "");
  g_free(raw);
  if (!request) return refuse("refused: the bridge message cannot be read: " + request.error());
  if (!request->is_object() || !request->contains("cmd") || !(*request)["cmd"].is_string())
    return refuse("refused: a bridge message is {cmd, args}");
  const std::string command = (*request)["cmd"].get<std::string>();
  const Json args = request->contains("args") ? (*request)["args"] : Json::object();

  if (command == "framework:page.started") {
    klog::debug(kTarget, "window {}: page started ({})", win->label(), page);
    win->page_started();
    return_null(reply, value);
    return TRUE;
  }
  if (command == "framework:page.rendered") {
    klog::debug(kTarget, "window {}: page rendered ({})", win->label(), page);
    return_null(reply, value);
    return TRUE;
  }

  webkit_script_message_reply_ref(reply);
  JSCContext* jsc = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  std::weak_ptr<App> weak = app->weak_from_this();
  Reply answer(command, [weak, reply, jsc](CommandResult result) {
    auto strong = weak.lock();
    if (!strong) return;
    auto* gapp = static_cast<GtkApp*>(strong.get());
    (void)gapp->post([gapp, reply, jsc, result = std::move(result)](App&) mutable {
      gapp->answer(reply, jsc, std::move(result));
    });
  });
  app->commands_.dispatch(Invocation{app->handle(), win->label(), command}, args, answer);
  return TRUE;
}

// ---- running --------------------------------------------------------------------------------

class GtkRunningApp final : public RunningApp {
 public:
  explicit GtkRunningApp(std::shared_ptr<GtkApp> app) : app_(std::move(app)) {}
  AppHandle app() override { return app_; }
  int run(RunHandler handler) override { return app_->run_loop(handler); }

 private:
  std::shared_ptr<GtkApp> app_;
};

// A second start: the first instance has been asked to come forward; nothing runs here.
class HandedOver final : public RunningApp {
 public:
  explicit HandedOver(std::shared_ptr<GtkApp> app) : app_(std::move(app)) {}
  AppHandle app() override { return app_; }
  int run(RunHandler) override { return 0; }

 private:
  std::shared_ptr<GtkApp> app_;
};

}  // namespace

Result run_script(App& app, std::string_view label, std::string script) {
  auto* gtk_app = dynamic_cast<GtkApp*>(&app);
  if (gtk_app == nullptr) return std::unexpected(std::string("not a GTK application"));
  GtkWin* w = gtk_app->find_window(label);
  if (w == nullptr || w->view() == nullptr)
    return std::unexpected("no window `" + std::string(label) + "`");
  webkit_web_view_evaluate_javascript(w->view(), script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return {};
}

Expected<bool> hardware_accelerated(App& app, std::string_view label) {
  auto* gtk_app = dynamic_cast<GtkApp*>(&app);
  if (gtk_app == nullptr) return std::unexpected(std::string("not a GTK application"));
  GtkWin* w = gtk_app->find_window(label);
  if (w == nullptr || w->view() == nullptr)
    return std::unexpected("no window `" + std::string(label) + "`");
  return webkit_settings_get_hardware_acceleration_policy(
             webkit_web_view_get_settings(w->view())) != WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

Backend backend(Options options) {
  return [options](AppSpec spec) -> Expected<std::unique_ptr<RunningApp>> {
    std::vector<Plugin> plugins = std::move(spec.plugins);
    SetupHook setup = std::move(spec.setup);
    // The plugins' commands are merged by the app; their set-ups run after the windows exist.
    AppSpec rest;
    rest.context = std::move(spec.context);
    rest.commands = std::move(spec.commands);
    for (auto& p : plugins) rest.plugins.push_back(Plugin{p.name, std::move(p.commands), {}});
    auto app = std::make_shared<GtkApp>(std::move(rest), options);
    auto primary = app->start();
    if (!primary) return std::unexpected(primary.error());
    if (!*primary) return std::make_unique<HandedOver>(app);
    if (auto r = app->build_windows_and_setup(plugins, setup); !r)
      return std::unexpected(r.error());
    return std::make_unique<GtkRunningApp>(app);
  };
}

}  // namespace kestovane_desktop::gtk
