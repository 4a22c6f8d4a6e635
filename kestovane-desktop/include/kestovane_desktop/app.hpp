// The application framework as the client sees it: the application and its event loop,
// windows by label, monitors and the cursor, events to pages, the tray, the file dialog and
// the opener. Two implementations: the GTK/WebKitGTK one (gtk.hpp) and a recording double
// (testing.hpp).
//
// Threads. `App::post`, `exit`, `restart`, `emit_*`, managed state, `open_url` and
// `pick_file` may be called from any thread. Everything else (windows, monitors, cursor,
// tray) is main-thread only: code on other threads posts a closure, and the main loop runs
// posted closures in the order they were posted.
//
//   app->post([](App& app) {
//     if (Window* hud = app.window("hud")) (void)hud->show();
//   });
#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "kestovane_desktop/commands.hpp"
#include "kestovane_desktop/context.hpp"
#include "kestovane_desktop/types.hpp"

namespace kestovane_desktop {

// ---- windows --------------------------------------------------------------------------------

struct WindowEvent {
  struct CloseRequested {
    // Set by the handler to keep the window open.
    bool prevent = false;
  };
  struct ThemeChanged {
    Theme theme = Theme::Light;
  };
  // The window became shown or hidden (what is_visible() answers changed), by any means.
  struct Shown {};
  struct Hidden {};
  // The window's page has loaded (its document and scripts), whether or not the window is on
  // screen; again after every reload.
  struct PageLoaded {};
  std::variant<CloseRequested, ThemeChanged, Shown, Hidden, PageLoaded> kind;
};

// One window with its web view. Main thread only; the App owns it for its whole life.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Result show() = 0;
  virtual Result hide() = 0;
  virtual Result unminimize() = 0;
  virtual Result set_focus() = 0;
  virtual Expected<bool> is_visible() = 0;
  // Top-left corner of the frame, physical pixels in desktop coordinates.
  virtual Expected<PhysicalPosition> outer_position() = 0;
  virtual Result set_outer_position(PhysicalPosition position) = 0;
  virtual Result set_icon(const Image& icon) = 0;
  virtual Expected<Theme> theme() = 0;
  // The monitor holding most of the window; nullopt when the platform cannot tell.
  virtual Expected<std::optional<Monitor>> current_monitor() = 0;

  virtual Result set_shadow(bool on) = 0;
  virtual Result set_background_color(Rgba colour) = 0;
  virtual Result set_webview_background_color(Rgba colour) = 0;
  virtual Result set_always_on_top(bool on) = 0;
  virtual Result set_visible_on_all_workspaces(bool on) = 0;

  // Replaces the window's event handler (called on the main thread).
  virtual void on_event(std::function<void(WindowEvent&)> handler) = 0;
};

// ---- tray -----------------------------------------------------------------------------------

struct MenuEntry {
  enum class Kind { Item, Check, Submenu, Separator };
  Kind kind = Kind::Item;
  std::string id;  // the id the menu handler gets (empty for a separator)
  std::string text;
  bool enabled = true;
  bool checked = false;             // Check only
  std::vector<MenuEntry> children;  // Submenu only

  static MenuEntry item(std::string id, std::string text, bool enabled = true);
  static MenuEntry check(std::string id, std::string text, bool checked = false,
                         bool enabled = true);
  static MenuEntry submenu(std::string id, std::string text, std::vector<MenuEntry> children);
  static MenuEntry separator();
};

struct TrayClick {
  enum class Button { Left, Middle, Right };
  enum class State { Down, Up };
  Button button = Button::Left;
  State state = State::Up;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::optional<Image> icon;
  std::vector<MenuEntry> menu;
  bool menu_on_left_click = true;
  // Called on the main thread with the clicked item's id; a check item's mark has already
  // been toggled by the click.
  std::function<void(App&, const std::string& item_id)> on_menu;
  std::function<void(App&, TrayClick)> on_click;
};

// The tray icon. Main thread only. Items are addressed by their ids.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  virtual Result set_icon(const Image& icon) = 0;
  virtual Result set_tooltip(std::string text) = 0;
  virtual Result set_item_text(std::string_view item_id, std::string text) = 0;
  // Changes the mark without calling the menu handler.
  virtual Result set_item_checked(std::string_view item_id, bool checked) = 0;
  virtual Expected<bool> is_item_checked(std::string_view item_id) = 0;
  virtual Result set_item_enabled(std::string_view item_id, bool enabled) = 0;
};

// ---- dialog ---------------------------------------------------------------------------------

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots: "bin"
};

struct FileDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
};

// ---- run events and the builder -------------------------------------------------------------

struct RunEvent {
  // The loop is about to run its first iteration.
  struct Ready {};
  // The last event before the loop ends (after exit(), restart() or the framework's own end).
  struct Exit {
    int code = 0;
  };
  std::variant<Ready, Exit> kind;
};

using SetupHook = std::function<Result(App&)>;
using RunHandler = std::function<void(App&, const RunEvent&)>;

// A facility of the framework: commands the pages may call besides the client's, and a
// set-up of its own run before the client's.
struct Plugin {
  std::string name;
  CommandTable commands;
  SetupHook setup;
};

// ---- the application ------------------------------------------------------------------------

class App : public std::enable_shared_from_this<App> {
 public:
  virtual ~App() = default;

  // -- any thread
  // Queues `task` for the main thread (FIFO). Fails when the loop has ended.
  virtual Result post(std::function<void(App&)> task) = 0;
  // Ends the loop with `code` (the exit run event comes first).
  virtual void exit(int code) = 0;
  // Ends the loop like exit(0) and starts the executable again once it has ended.
  virtual void restart() = 0;
  // Sends a page event to the window `label` / to every window. Fails for an unknown label.
  virtual Result emit_to(std::string_view label, std::string event, Json payload) = 0;
  virtual Result emit_all(std::string event, Json payload) = 0;
  // Opens a URL (or a file:// folder) with the user's default handler.
  virtual Result open_url(std::string url) = 0;
  // Shows the file-open dialog for one file; `done` gets the path, or nullopt when cancelled,
  // on the main thread.
  virtual void pick_file(FileDialogOptions options,
                         std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  virtual const Identity& identity() const = 0;

  // -- main thread
  virtual Window* window(std::string_view label) = 0;
  virtual std::vector<Window*> windows() = 0;
  virtual Expected<std::vector<Monitor>> available_monitors() = 0;
  virtual Expected<std::optional<Monitor>> primary_monitor() = 0;
  virtual Expected<PhysicalPosition> cursor_position() = 0;
  // Builds the tray icon; one per id.
  virtual Expected<Tray*> create_tray(TraySpec spec) = 0;
  virtual Tray* tray_by_id(std::string_view id) = 0;
  // The default window icon of the configuration, when there is one.
  virtual std::optional<Image> default_window_icon() = 0;

  // -- managed state, by type (any thread). The first stored value of a type stays.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lk(state_mutex_);
    return state_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)))
        .second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lk(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  AppHandle handle() { return shared_from_this(); }

 private:
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
};

// Everything a back end needs to build an application.
struct AppSpec {
  Context context;
  std::vector<Plugin> plugins;  // in registration order
  CommandTable commands;
  SetupHook setup;
};

// A built application, ready to run its loop.
class RunningApp {
 public:
  virtual ~RunningApp() = default;
  virtual AppHandle app() = 0;
  // Runs the loop on the calling (main) thread until the application exits; `handler` gets
  // every run event. Returns the exit code.
  virtual int run(RunHandler handler) = 0;
};

// Builds an application: creates the windows of the context, then runs the plugins' set-ups
// and the client's set-up hook. Fails with the first set-up error.
using Backend = std::function<Expected<std::unique_ptr<RunningApp>>(AppSpec spec)>;

class Builder {
 public:
  Builder& plugin(Plugin plugin);
  Builder& invoke_handler(CommandTable commands);
  Builder& setup(SetupHook hook);
  Expected<std::unique_ptr<RunningApp>> build(Context context, const Backend& backend) &&;

 private:
  AppSpec spec_;
};

// The framework's built-in page commands (the file dialog and the opener).
//   "framework:dialog.open" {title?: text, filters?: [{name, extensions}]} -> path text or null
//   "framework:opener.open_url" {url: text} -> null (only http, https, mailto and file URLs)
Plugin file_dialog_plugin();
Plugin opener_plugin();

}  // namespace kestovane_desktop
