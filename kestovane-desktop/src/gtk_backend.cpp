// The GTK 3 / WebKitGTK 4.1 back end: the entry points of gtk.hpp and the helpers its pieces
// share (gtk_internal.hpp). Everything in the back end that touches GTK, GLib objects of the
// windows or WebKit runs on the main thread; other threads reach it through App::post, whose
// queue the main loop empties in order.
#include "gtk_internal.hpp"

namespace kestovane_desktop::gtk {

namespace klog = kestovane_base::log;

// Only the exact value "1" turns automation on; an unset or empty variable, or a word such as
// "true", leaves it off.
bool automation_requested() {
  const char* v = std::getenv(kAutomationEnvVar);
  return v != nullptr && std::string_view(v) == "1";
}

// Follows the same strict rule as `automation_requested`: nothing but "1" counts as a request.
bool web_process_per_window_requested() {
  const char* v = std::getenv(kWebProcessPerWindowEnvVar);
  return v != nullptr && std::string_view(v) == "1";
}

// Gives the path that stands in for the user's choice in a file dialog. Without automation the
// variable is not even read, so one left set in the environment has no effect on a normal run. An
// empty value counts as unset, and the path is returned without checking that the file exists.
std::optional<std::filesystem::path> automation_file_answer(bool automation) {
  if (!automation) return std::nullopt;
  const char* v = std::getenv(kAutomationPickFileEnvVar);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

// Picks the type from the last extension alone: "js/app.min.js" is looked up as ".js" and
// "app.js.map" as ".map". The comparison is case-sensitive, so ".PNG" is not found and falls
// through to the default.
std::string mime_type_for(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name. For "v1.2/readme" the dot is at 2 and
  // the slash at 4, so the extension stays empty, matches no entry and gives the default type.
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

namespace internal {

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

// Builds the script once, on first use, and hands out the same string afterwards, so the reference
// stays valid for the rest of the process.
const std::string& bridge_script() {
  static const std::string script = [] {
    std::string s = kBridgeScript;
    constexpr std::string_view mark = "@MAX_DEPTH@";
    // Taking the limit from the reader's own constant keeps the page's check and the native check
    // in step. Only the first marker is replaced, and the script must contain it: without one,
    // `find` gives npos and `replace` throws.
    s.replace(s.find(mark), mark.size(), std::to_string(kestovane_base::json::max_nesting_depth));
    return s;
  }();
  return script;
}

std::string take_error(GError* error, std::string_view fallback) {
  // The message belongs to the error, so it has to be copied before the error is freed. A null
  // error is allowed and gives the fallback.
  std::string text = error != nullptr && error->message != nullptr ? std::string(error->message)
                                                                   : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return text;
}

// Writes compact JSON on one line. The `replace` handler puts U+FFFD in place of invalid UTF-8;
// the default handler would throw, and this runs inside callbacks that GTK and WebKit call from C.
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_app_uri(std::string_view uri) {
  return uri.starts_with(kAppOrigin);
}

std::filesystem::path xdg_dir(const char* var, const char* fallback_below_home) {
  // Testing the first character for a slash turns away an empty value as well as a relative path,
  // which would otherwise depend on the working directory.
  if (const char* v = std::getenv(var); v != nullptr && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/tmp") / fallback_below_home;
}

// The caller owns the returned pixbuf and must unref it. `image.rgba` must hold width * height * 4
// bytes, in rows without padding.
GdkPixbuf* pixbuf_of(const Image& image) {
  // The pixbuf copies the pixels, so it does not depend on `image` staying alive.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  // Eight bits per channel with alpha make four bytes a pixel, so a row of a 16 pixel wide image
  // is 64 bytes long.
  GdkPixbuf* pb =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  // The pixbuf holds its own reference to the bytes; this drops only the local one.
  g_bytes_unref(bytes);
  return pb;
}

// Dark wins if any of three signs says so: the prefer-dark setting, a theme name containing
// "dark", or GTK_THEME ending in ":dark". Without settings, as when there is no default screen,
// the answer is light.
Theme theme_of_settings() {
  GtkSettings* s = gtk_settings_get_default();
  if (s == nullptr) return Theme::Light;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  // `g_object_get` returns a fresh copy of the string, which is why `name` is freed once it has
  // been copied.
  g_object_get(s, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  std::string theme = name != nullptr ? name : "";
  g_free(name);
  // Lower-casing lets "Adwaita-Dark" match the search for "dark". The cast to unsigned char is
  // needed because `std::tolower` is undefined for negative values, which bytes outside ASCII can
  // be.
  for (char& c : theme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (prefer_dark || theme.find("dark") != std::string::npos) return Theme::Dark;
  if (const char* env = std::getenv("GTK_THEME");
      env != nullptr && std::string_view(env).ends_with(":dark"))
    return Theme::Dark;
  return Theme::Light;
}

// `index` serves only to make up a name, such as "monitor-0", when GDK knows no model for the
// monitor.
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
    // Position and size are both multiplied by this monitor's scale: at scale 2, a logical
    // 1280x720 area at (1280, 0) becomes 2560x1440 at (2560, 0).
    return PhysicalRect{{r.x * scale, r.y * scale},
                        {static_cast<std::uint32_t>(r.width * scale),
                         static_cast<std::uint32_t>(r.height * scale)}};
  };
  out.rect = physical(g);
  out.work_area = physical(w);
  return out;
}
}  // namespace internal

// ---- running --------------------------------------------------------------------------------

namespace {

using internal::GtkApp;

// What the primary instance gets back once its windows are built. It shares ownership of the
// application, so the application lives at least as long as this object.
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
  // The handler is left uncalled and 0 is returned at once, so a second start ends as a success.
  int run(RunHandler) override { return 0; }

 private:
  std::shared_ptr<GtkApp> app_;
};

}  // namespace

using internal::GtkApp;
using internal::GtkWin;

// Success means only that the script was handed to WebKit. Evaluation is asynchronous and no
// callback is passed, so neither its value nor an exception it throws comes back here.
Result run_script(App& app, std::string_view label, std::string script) {
  // The cast gives null when the `App` comes from another back end, which is reported as an error
  // instead of being used as a `GtkApp`.
  auto* gtk_app = dynamic_cast<GtkApp*>(&app);
  if (gtk_app == nullptr) return std::unexpected(std::string("not a GTK application"));
  GtkWin* w = gtk_app->find_window(label);
  if (w == nullptr || w->view() == nullptr)
    return std::unexpected("no window `" + std::string(label) + "`");
  // The length -1 makes WebKit read up to the terminating null, and the null world name selects
  // the page's own script world, where its globals are visible.
  webkit_web_view_evaluate_javascript(w->view(), script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return {};
}

// Reports the policy set on the window's view, not what the engine really draws with: every policy
// except NEVER gives true.
Expected<bool> hardware_accelerated(App& app, std::string_view label) {
  auto* gtk_app = dynamic_cast<GtkApp*>(&app);
  if (gtk_app == nullptr) return std::unexpected(std::string("not a GTK application"));
  GtkWin* w = gtk_app->find_window(label);
  if (w == nullptr || w->view() == nullptr)
    return std::unexpected("no window `" + std::string(label) + "`");
  return webkit_settings_get_hardware_acceleration_policy(
             webkit_web_view_get_settings(w->view())) != WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

// The options are captured by value, so the returned function can be called after the caller's
// copy is gone.
Backend backend(Options options) {
  return [options](AppSpec spec) -> Expected<std::unique_ptr<RunningApp>> {
    std::vector<Plugin> plugins = std::move(spec.plugins);
    SetupHook setup = std::move(spec.setup);
    // The plugins' commands are merged by the app; their set-ups run after the windows exist.
    AppSpec rest;
    rest.context = std::move(spec.context);
    rest.commands = std::move(spec.commands);
    // Commands are moved out but names are copied, because `plugins` is used again below for the
    // set-ups. The copy given to the app carries an empty set-up hook, so each hook stays in one
    // place.
    for (auto& p : plugins) rest.plugins.push_back(Plugin{p.name, std::move(p.commands), {}});
    auto app = std::make_shared<GtkApp>(std::move(rest), options);
    // This has three outcomes: an error, false when another instance took the request over, and
    // true for the primary instance. It must come before the windows are built, or a second start
    // would open windows of its own.
    auto primary = app->start();
    if (!primary) return std::unexpected(primary.error());
    if (!*primary) return std::make_unique<HandedOver>(app);
    // A failure here gives the caller the error text and no running app; the local `app` reference
    // goes away with the return.
    if (auto r = app->build_windows_and_setup(plugins, setup); !r)
      return std::unexpected(r.error());
    return std::make_unique<GtkRunningApp>(app);
  };
}

}  // namespace kestovane_desktop::gtk
