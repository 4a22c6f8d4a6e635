// The GTK 3 / WebKitGTK 4.1 back end of the framework.
//
// Pages are served from the app's own scheme, kestovane://app/<path>, out of the context's
// embedded assets, with the context's content security policy; navigation anywhere else is
// refused, and bridge messages are accepted only from pages of that scheme. Website data
// (local storage) lives under $XDG_DATA_HOME/<identifier>/webview.
//
// Automation mode (WebKitWebDriver) is for tests only and is off unless asked for: it allows
// automation, makes the views automation-controlled, leaves loading to the driver, keeps the
// inspector variables the driver sets and drops single-instance. Without it the remote
// inspector variables are cleared before WebKit starts, and a second start of the same
// identifier in one user session hands over to the first one (which brings its main window
// forward) and exits with code 0.
//
// The tray is an Ayatana AppIndicator (a StatusNotifierItem on the session bus): its image is
// written as a PNG file to the runtime folder, and the host opens the menu on a click, so
// TraySpec::on_click and menu_on_left_click have no effect here.
//
// SIGINT and SIGTERM end the loop as exit(0) does, through the exit run event.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "kestovane_desktop/app.hpp"

namespace kestovane_desktop::gtk {

// The environment switch of automation mode: KESTOVANE_AUTOMATION=1.
inline constexpr const char* kAutomationEnvVar = "KESTOVANE_AUTOMATION";
bool automation_requested();

// Test-only: in automation mode a file dialog is answered with the path this variable names,
// without showing it, so that a driven test can pick a file. Ignored outside automation mode,
// and when unset or empty (the dialog shows as usual).
inline constexpr const char* kAutomationPickFileEnvVar = "KESTOVANE_AUTOMATION_PICK_FILE";
// The answer the file dialog gives in place of the user, if any.
std::optional<std::filesystem::path> automation_file_answer(bool automation);

// The windows' pages share one web process unless KESTOVANE_WEB_PROCESS_PER_WINDOW=1 gives
// each its own (for comparing the two, or when the shared process misbehaves with a driver).
inline constexpr const char* kWebProcessPerWindowEnvVar = "KESTOVANE_WEB_PROCESS_PER_WINDOW";
bool web_process_per_window_requested();

struct Options {
  bool automation = automation_requested();
  // Website data folder; default $XDG_DATA_HOME/<identifier>/webview (~/.local/share/...).
  std::optional<std::filesystem::path> data_dir;
  // Folder for the tray icon's image files; default $XDG_RUNTIME_DIR/<identifier>, else
  // <temporary directory>/<identifier>-<uid>. Used only when it is this user's own with mode
  // 0700; otherwise a fresh private folder under $XDG_CACHE_HOME/<identifier> takes its place.
  std::optional<std::filesystem::path> runtime_dir;
  // Keep one instance per user session (ignored in automation mode).
  bool single_instance = true;
  // Console messages of the pages (and their security errors) on standard output.
  bool console_to_stdout = false;
  // The main window's label, brought forward when a second instance starts.
  std::string main_window = "main";
  // A window whose web process ends (a crash, the memory limit, a kill) reloads its page, and
  // the page reads its state afresh. At most this many reloads per window within
  // `web_process_reload_period`: a page that keeps killing its process is left as it is
  // (logged), rather than restarted without end.
  std::size_t web_process_reloads = 3;
  std::chrono::seconds web_process_reload_period{60};
  // How often each web process measures its own memory against WebKit's limits. A measurement
  // reads the process's whole memory map (tens of thousands of lines for these pages), and at
  // WebKit's own 30 s it was most of what an idle client with hidden windows spends; the pages'
  // script heaps are a few megabytes and grow only while someone uses them.
  std::chrono::seconds web_process_memory_check{300};
  // Once none of the windows has been on screen for this long, the web processes give back
  // what the pages no longer use, as WebKit does under memory pressure: their script garbage,
  // the code compiled for them, decoded images, caches. A dictation leaves tens of megabytes of
  // it (the HUD's states, ten a second), which the script engine collects only when a page
  // allocates again; a client resting in the tray would keep it for good. The next page shown
  // compiles its scripts again as it runs them.
  std::chrono::milliseconds release_memory_after{2000};
  // The folder of the web process extension that does it. Default: "web-extensions" beside
  // the executable where there is one (a build tree), else lib/kestovane-client/web-extensions
  // beside the executable's bin folder (the package's /usr/lib/...).
  std::optional<std::filesystem::path> web_extensions_dir;
  // The first window's view is made on its own and every later one is related to it, so all
  // pages run in one web process (each keeps its own bridge, settings and navigation lock).
  bool shared_web_process = !web_process_per_window_requested();
  // The pages of windows hidden at start load once the pages of the windows shown at start
  // have loaded (their web process then works for what the user sees first), or after this
  // long at the latest. Under automation every page the shell loads starts at once.
  std::chrono::milliseconds hidden_pages_wait{10000};
};

Backend backend(Options options = {});

// How the web views draw, decided once at start before the first view exists. WebKit's
// accelerated (DMABUF) path is fast with a GPU and slow without one: on Xvfb, VNC or a VM it
// puts a window on screen seconds after its page is ready and redoes the whole window in
// software for every small change. So it stays on only where a GPU render node can be opened
// and, on X11, the server can take GPU buffers (DRI3); elsewhere the views draw without
// hardware acceleration. WEBKIT_DISABLE_DMABUF_RENDERER or WEBKIT_DISABLE_COMPOSITING_MODE in
// the environment are the user's choice and win: then nothing is changed.
struct RenderFacts {
  std::string user_setting;                // "NAME=value" of the first such variable set, or ""
  std::optional<std::string> render_node;  // a GPU render node this process can open
  bool x11 = false;
  bool x11_dri3 = false;
};
struct RenderChoice {
  bool hardware = true;  // false: hardware acceleration policy NEVER on every view
  std::string reason;    // for the process log
};
RenderChoice choose_rendering(const RenderFacts& facts);
// What this process and its display offer (after the display is open).
RenderFacts probe_rendering();
// True when, before the display opens, it is already plain that nothing will draw with GL:
// no GPU render node this process can open, and no WebKit renderer variable set.
bool gl_unused();
// While one lives, GL stays out of this process where gl_unused(): GDK (when made before the
// display opens: its visuals' GLX probe) and WebKit's UI side (when made around a first view:
// its EGL display) would each load Mesa's software renderer (libLLVM and swrast, about 17 MB
// a process) that nothing here draws with; the windows are cairo's and the pages are drawn in
// the web process. The environment is as it was once it ends, so that the web processes,
// started later, still open EGL, which they need. Only on an X display (`x11_display`: an X11
// session, or GDK limited to X11), the one where this is known to leave the pages painting. Main
// thread only, at start.
class GlKeptOut {
 public:
  explicit GlKeptOut(bool x11_display);
  ~GlKeptOut();
  GlKeptOut(const GlKeptOut&) = delete;
  GlKeptOut& operator=(const GlKeptOut&) = delete;

 private:
  bool active_ = false;
  std::optional<std::string> gdk_gl_;
  std::optional<std::string> egl_vendors_;
};

// Where the windows open, decided once at start before GTK opens its display. A window of
// the configuration marked `overlay_panel` (the HUD) must be placed by the application and
// never take the keyboard focus. On Wayland only the layer shell allows that (a plain Wayland
// window cannot place itself and is focused when shown): where the compositor offers it, the
// panel becomes an overlay-layer surface anchored to the bottom edge, without keyboard, and
// the compositor shows it on the output the user works on. Where it offers none (GNOME's
// mutter) and XWayland is there, the whole process opens its windows through XWayland, where
// an X11 window can be placed, kept above and kept from the focus. GDK_BACKEND in the
// environment is the user's choice and wins. On X11 nothing changes.
struct DisplayFacts {
  std::string gdk_backend;          // GDK_BACKEND, or "" when unset
  bool wayland_session = false;     // GDK would open a Wayland display
  std::optional<bool> layer_shell;  // the compositor offers zwlr_layer_shell_v1; nullopt: unknown
  bool x11_display = false;         // DISPLAY is set (XWayland)
  bool overlay_panel = false;       // a window of the configuration is an overlay panel
};
struct DisplayChoice {
  bool x11 = false;    // true: GDK is limited to its X11 back end
  std::string reason;  // for the process log
};
DisplayChoice choose_display(const DisplayFacts& facts);
// What this session offers (asks the compositor for its globals only when that matters).
DisplayFacts probe_display(bool overlay_panel);
// Whether the compositor GDK would connect to offers the layer shell; nullopt when it cannot
// be asked.
std::optional<bool> compositor_offers_layer_shell();

// Whether the web view of window `label` draws with hardware acceleration (main thread). For
// tests and measurements.
Expected<bool> hardware_accelerated(App& app, std::string_view label);

// Runs a script in the page of window `label` (main thread). For tests and measurements.
Result run_script(App& app, std::string_view label, std::string script);

// The MIME type the scheme sends for a path, by its extension.
std::string mime_type_for(std::string_view path);

}  // namespace kestovane_desktop::gtk
