// A recording double of the framework for tests of the client's own logic, without a display.
//
//   auto fake = FakeDesktop::create(context);          // windows from the context's table
//   fake->set_cursor(PhysicalPosition{1920, 0});
//   fake->set_monitors({...});
//   kestovane_client_lib::sync_hud_window(fake->handle(), true);
//   fake->run_posted();                                 // the "main thread" does its work
//   EXPECT_EQ(fake->requests(), (std::vector<std::string>{"hud.is_visible",
//             "hud.set_outer_position(3071,1292)", "hud.show"}));
//
// Every request and query is recorded as "<window label>.<operation>[(<arguments>)]",
// "tray.<operation>(...)" or "app.<operation>"; `fail(op, text)` makes the operation named
// without its arguments ("hud.show", "app.cursor_position", "app.post", "tray.set_icon",
// "app.emit") fail with `text` from then on. Posted closures run only in run_posted(), on the
// calling thread, in the order they were posted.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovane_desktop/app.hpp"

namespace kestovane_desktop::testing {

struct EmittedEvent {
  std::optional<std::string> target;  // nullopt: every window
  std::string event;
  Json payload;
  bool operator==(const EmittedEvent&) const = default;
};

class FakeDesktop;

class FakeWindow final : public Window {
 public:
  FakeWindow(FakeDesktop& owner, WindowConfig config);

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
  void on_event(std::function<void(WindowEvent&)> handler) override;

  // State as the requests left it.
  const WindowConfig& config() const { return config_; }
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool shadow = true;
  bool always_on_top = false;
  bool all_workspaces = false;
  PhysicalPosition position;
  std::optional<Image> icon;
  std::optional<Rgba> background;
  std::optional<Rgba> webview_background;
  // Scripted answers.
  std::optional<Theme> scripted_theme = Theme::Light;  // nullopt: theme() fails
  std::optional<Monitor> scripted_monitor;
  bool has_event_handler() const { return static_cast<bool>(handler_); }
  // Delivers an event as the platform would; returns it after the handler ran. show() and
  // hide() deliver Shown and Hidden when they change `visible` (setting the field does not).
  WindowEvent deliver(WindowEvent event);

 private:
  Result set_visible(Result recorded, bool shown);
  Result record(std::string op, std::string args = {});
  FakeDesktop& owner_;
  WindowConfig config_;
  std::function<void(WindowEvent&)> handler_;
};

class FakeTray final : public Tray {
 public:
  FakeTray(FakeDesktop& owner, TraySpec spec);
  const std::string& id() const override { return spec_.id; }
  Result set_icon(const Image& icon) override;
  Result set_tooltip(std::string text) override;
  Result set_item_text(std::string_view item_id, std::string text) override;
  Result set_item_checked(std::string_view item_id, bool checked) override;
  Expected<bool> is_item_checked(std::string_view item_id) override;
  Result set_item_enabled(std::string_view item_id, bool enabled) override;

  // The menu as it stands now (texts and marks after every change).
  const std::vector<MenuEntry>& menu() const { return spec_.menu; }
  const MenuEntry* item(std::string_view item_id) const;
  const std::optional<Image>& icon() const { return spec_.icon; }
  const std::string& tooltip() const { return spec_.tooltip; }
  bool menu_on_left_click() const { return spec_.menu_on_left_click; }
  // A user's click: toggles a check item, then calls the menu handler.
  void click_item(std::string_view item_id);
  void click_icon(TrayClick click);

 private:
  MenuEntry* find(std::string_view item_id);
  Result record(std::string op, std::string args = {});
  FakeDesktop& owner_;
  TraySpec spec_;
};

class FakeDesktop final : public App {
 public:
  // Windows are made from `context.windows`, in order, each hidden or shown as configured.
  static std::shared_ptr<FakeDesktop> create(Context context = {});
  // A back end that builds on a new fake: the client's start-up code can be run against it.
  // `made` receives the fake before the set-up hooks run. Its run() carries out posted
  // closures until exit() or restart() is asked for, then delivers the exit run event.
  static Backend backend(std::function<void(std::shared_ptr<FakeDesktop>)> made = {});

  // -- App
  Result post(std::function<void(App&)> task) override;
  void exit(int code) override;
  void restart() override;
  Result emit_to(std::string_view label, std::string event, Json payload) override;
  Result emit_all(std::string event, Json payload) override;
  Result open_url(std::string url) override;
  void pick_file(FileDialogOptions options,
                 std::function<void(std::optional<std::filesystem::path>)> done) override;
  const Identity& identity() const override { return context_.identity; }
  Window* window(std::string_view label) override;
  std::vector<Window*> windows() override;
  Expected<std::vector<Monitor>> available_monitors() override;
  Expected<std::optional<Monitor>> primary_monitor() override;
  Expected<PhysicalPosition> cursor_position() override;
  Expected<Tray*> create_tray(TraySpec spec) override;
  Tray* tray_by_id(std::string_view id) override;
  std::optional<Image> default_window_icon() override;

  // -- the main thread
  // Runs queued closures in order (also those they post) and returns how many ran.
  std::size_t run_posted();
  // Waits (real time, bounded) until a closure is queued; for tests whose code posts from the
  // runtime.
  bool wait_for_posted(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::size_t posted_count() const;

  // -- records
  std::vector<std::string> requests() const;
  void clear_requests();
  std::vector<EmittedEvent> events() const;
  void clear_events();
  // The events an emit was asked for while "app.emit" was set to fail, in order.
  std::vector<EmittedEvent> refused_events() const;
  std::vector<std::string> opened_urls() const;
  std::vector<FileDialogOptions> dialogs() const;
  std::optional<int> exit_code() const;
  bool restart_requested() const;

  // -- scripting
  void fail(std::string op, std::string text);
  void clear_failures();
  void set_monitors(std::vector<Monitor> monitors);
  void set_primary_monitor(std::optional<Monitor> monitor);
  void set_cursor(PhysicalPosition position);
  void set_dialog_result(std::optional<std::filesystem::path> path);
  void set_default_window_icon(std::optional<Image> icon);

  FakeWindow* fake_window(std::string_view label);
  FakeTray* fake_tray(std::string_view id);

  // -- pages
  // Sends a request as the page in window `label` would; the reply (from any thread) goes
  // to `done`. Unknown names and bad arguments are refused by the table, as in the real bridge.
  void invoke(std::string label, std::string command, Json args,
              std::function<void(CommandResult)> done);
  // Same, waiting (real time, bounded) for the reply; runs posted closures meanwhile.
  CommandResult invoke_blocking(std::string label, std::string command, Json args,
                                std::chrono::milliseconds limit = std::chrono::seconds(10));
  void set_commands(CommandTable commands);

  // Used by the fake windows and tray.
  Result record(std::string op, std::string args);

  explicit FakeDesktop(Context context);

 private:
  friend class FakeWindow;
  friend class FakeTray;

  Context context_;
  std::vector<std::unique_ptr<FakeWindow>> windows_;
  std::vector<std::unique_ptr<FakeTray>> trays_;
  CommandTable commands_;

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void(App&)>> posted_;
  std::vector<std::string> requests_;
  std::map<std::string, std::string, std::less<>> failures_;
  std::vector<EmittedEvent> events_;
  std::vector<EmittedEvent> refused_;
  std::vector<std::string> opened_;
  std::vector<FileDialogOptions> dialogs_;
  std::vector<Monitor> monitors_;
  std::optional<Monitor> primary_;
  PhysicalPosition cursor_;
  std::optional<std::filesystem::path> dialog_result_;
  std::optional<Image> default_icon_;
  std::optional<int> exit_code_;
  bool restart_ = false;
  bool ended_ = false;

  friend class FakeRunningApp;
};

}  // namespace kestovane_desktop::testing
