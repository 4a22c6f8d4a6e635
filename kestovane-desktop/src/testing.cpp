/*
 * Plays a desktop in memory, with windows, tray icons and an event loop, so that application code
 * can be driven without a display. Window and tray requests pass through FakeDesktop::record,
 * which logs them and returns a scripted failure if one is set; the fake state changes only after
 * it succeeds. Posted tasks wait in a queue until run_posted runs them, called directly, by
 * invoke_blocking or by the loop in run(). backend() joins the parts: it builds the fake, fills
 * its command table, runs the setups and returns the app to run. The desktop's lock is not held
 * while a task or handler runs, so these may call back into it.
 */
#include "kestovane_desktop/testing.hpp"

#include <fmt/format.h>

#include <chrono>

namespace kestovane_desktop::testing {

namespace {

std::string bool_text(bool b) {
  return b ? "true" : "false";
}

std::string rgba_text(Rgba c) {
  return fmt::format("{},{},{},{}", c.r, c.g, c.b, c.a);
}

// Searches depth first, testing an entry before its children, so the first of several equal ids
// wins. Separators never match. The pointer leads into the vector itself and is good only until
// the menu's entries are moved or replaced.
MenuEntry* find_in(std::vector<MenuEntry>& entries, std::string_view id) {
  for (MenuEntry& e : entries) {
    if (e.kind != MenuEntry::Kind::Separator && e.id == id) return &e;
    if (MenuEntry* child = find_in(e.children, id)) return child;
  }
  return nullptr;
}

// A request that changes `field` once it is recorded, unless the script fails it.
template <class T, class U>
Result apply(Result recorded, T& field, const U& value) {
  if (recorded) field = value;
  return recorded;
}

// A query's answer once it is recorded, unless the script fails it.
template <class T>
Expected<T> answer(Result recorded, const T& value) {
  if (!recorded) return std::unexpected(recorded.error());
  return value;
}

}  // namespace

// ---- windows --------------------------------------------------------------------------------

FakeWindow::FakeWindow(FakeDesktop& owner, WindowConfig config)
    : owner_(owner), config_(std::move(config)) {
  // The live state starts from the config but is kept apart from it, so `config_` still tells how
  // the window was created.
  visible = config_.visible;
  shadow = config_.shadow;
  always_on_top = config_.always_on_top;
  all_workspaces = config_.visible_on_all_workspaces;
}

// Puts the window's label in front, so show() on a window labelled `main` is logged as
// `main.show`, which is also the name that fail() needs.
Result FakeWindow::record(std::string op, std::string args) {
  return owner_.record(config_.label + "." + op, std::move(args));
}

Result FakeWindow::show() {
  return set_visible(record("show"), true);
}
Result FakeWindow::hide() {
  return set_visible(record("hide"), false);
}
// The event follows a real change only: a second show() is logged but delivers nothing. The flag
// is set first, so a handler that looks at the window sees the new state.
Result FakeWindow::set_visible(Result recorded, bool shown) {
  if (!recorded || visible == shown) return recorded;
  visible = shown;
  // As the platform does, from inside the request.
  if (shown)
    deliver(WindowEvent{WindowEvent::Shown{}});
  else
    deliver(WindowEvent{WindowEvent::Hidden{}});
  return recorded;
}
Result FakeWindow::unminimize() {
  return apply(record("unminimize"), minimized, false);
}
Result FakeWindow::set_focus() {
  return apply(record("set_focus"), focused, true);
}
Expected<bool> FakeWindow::is_visible() {
  return answer(record("is_visible"), visible);
}
Expected<PhysicalPosition> FakeWindow::outer_position() {
  return answer(record("outer_position"), position);
}
Result FakeWindow::set_outer_position(PhysicalPosition p) {
  return apply(record("set_outer_position", fmt::format("{},{}", p.x, p.y)), position, p);
}
Result FakeWindow::set_icon(const Image& image) {
  return apply(record("set_icon", fmt::format("{}x{}", image.width, image.height)), icon, image);
}
// Does not use answer(), because a theme that was not scripted is an error here and not an empty
// value.
Expected<Theme> FakeWindow::theme() {
  auto r = record("theme");
  if (!r) return std::unexpected(r.error());
  if (!scripted_theme) return std::unexpected(std::string("the window has no theme"));
  return *scripted_theme;
}
Expected<std::optional<Monitor>> FakeWindow::current_monitor() {
  return answer(record("current_monitor"), scripted_monitor);
}
Result FakeWindow::set_shadow(bool on) {
  return apply(record("set_shadow", bool_text(on)), shadow, on);
}
Result FakeWindow::set_background_color(Rgba c) {
  return apply(record("set_background_color", rgba_text(c)), background, c);
}
Result FakeWindow::set_webview_background_color(Rgba c) {
  return apply(record("set_webview_background_color", rgba_text(c)), webview_background, c);
}
Result FakeWindow::set_always_on_top(bool on) {
  return apply(record("set_always_on_top", bool_text(on)), always_on_top, on);
}
Result FakeWindow::set_visible_on_all_workspaces(bool on) {
  return apply(record("set_visible_on_all_workspaces", bool_text(on)), all_workspaces, on);
}
void FakeWindow::on_event(std::function<void(WindowEvent&)> handler) {
  handler_ = std::move(handler);
}

// The handler gets the event by reference and may set `prevent`. Only afterwards is a close
// request acted on: unless prevented, the window becomes invisible, without a Hidden event. The
// event is returned so that a caller can see what the handler wrote into it.
WindowEvent FakeWindow::deliver(WindowEvent event) {
  if (handler_) handler_(event);
  if (auto* close = std::get_if<WindowEvent::CloseRequested>(&event.kind);
      close != nullptr && !close->prevent)
    visible = false;
  return event;
}

// ---- tray -----------------------------------------------------------------------------------

FakeTray::FakeTray(FakeDesktop& owner, TraySpec spec) : owner_(owner), spec_(std::move(spec)) {}

// The prefix is the same for every tray, whatever its id, so a failure scripted for
// `tray.set_icon` hits all of them.
Result FakeTray::record(std::string op, std::string args) {
  return owner_.record("tray." + op, std::move(args));
}

MenuEntry* FakeTray::find(std::string_view item_id) {
  return find_in(spec_.menu, item_id);
}

const MenuEntry* FakeTray::item(std::string_view item_id) const {
  // The cast lets one search serve both forms; find_in changes nothing, and the result is const
  // again for the caller.
  return find_in(const_cast<std::vector<MenuEntry>&>(spec_.menu), item_id);
}

Result FakeTray::set_icon(const Image& image) {
  return apply(record("set_icon", fmt::format("{}x{}", image.width, image.height)), spec_.icon,
               image);
}
Result FakeTray::set_tooltip(std::string text) {
  // The text is copied into the log because it is moved into the spec afterwards.
  auto r = record("set_tooltip", text);
  if (r) spec_.tooltip = std::move(text);
  return r;
}
Result FakeTray::set_item_text(std::string_view item_id, std::string text) {
  // Logged before the item is looked up, so a request for an unknown id still shows in the log,
  // and a scripted failure takes precedence over the missing item.
  auto r = record("set_item_text", fmt::format("{},{}", item_id, text));
  if (!r) return r;
  MenuEntry* e = find(item_id);
  if (e == nullptr) return std::unexpected(fmt::format("no menu item `{}`", item_id));
  e->text = std::move(text);
  return {};
}
Result FakeTray::set_item_checked(std::string_view item_id, bool checked) {
  auto r = record("set_item_checked", fmt::format("{},{}", item_id, bool_text(checked)));
  if (!r) return r;
  MenuEntry* e = find(item_id);
  // Only check items have a checked state; an id that belongs to another kind of entry is refused
  // just like an unknown one.
  if (e == nullptr || e->kind != MenuEntry::Kind::Check)
    return std::unexpected(fmt::format("no check item `{}`", item_id));
  e->checked = checked;
  return {};
}
Expected<bool> FakeTray::is_item_checked(std::string_view item_id) {
  auto r = record("is_item_checked", std::string(item_id));
  if (!r) return std::unexpected(r.error());
  MenuEntry* e = find(item_id);
  if (e == nullptr || e->kind != MenuEntry::Kind::Check)
    return std::unexpected(fmt::format("no check item `{}`", item_id));
  return e->checked;
}
Result FakeTray::set_item_enabled(std::string_view item_id, bool enabled) {
  auto r = record("set_item_enabled", fmt::format("{},{}", item_id, bool_text(enabled)));
  if (!r) return r;
  MenuEntry* e = find(item_id);
  if (e == nullptr) return std::unexpected(fmt::format("no menu item `{}`", item_id));
  e->enabled = enabled;
  return {};
}

// Plays the user's click, so nothing is logged. A check item flips before the handler runs, and
// the handler therefore reads the new state through is_item_checked(). An unknown id does nothing.
void FakeTray::click_item(std::string_view item_id) {
  MenuEntry* e = find(item_id);
  if (e == nullptr) return;
  if (e->kind == MenuEntry::Kind::Check) e->checked = !e->checked;
  if (spec_.on_menu) spec_.on_menu(owner_, e->id);
}

void FakeTray::click_icon(TrayClick click) {
  if (spec_.on_click) spec_.on_click(owner_, click);
}

// ---- the application ------------------------------------------------------------------------

FakeDesktop::FakeDesktop(Context context) : context_(std::move(context)) {
  // Each window keeps a reference to this desktop, so the desktop must outlive its windows and
  // stay at its address.
  for (const WindowConfig& w : context_.windows)
    windows_.push_back(std::make_unique<FakeWindow>(*this, w));
  if (!context_.default_icon_png.empty()) {
    // An icon that cannot be decoded is no error: the desktop then simply has no default icon.
    if (auto img = Image::from_png(context_.default_icon_png)) default_icon_ = std::move(*img);
  }
}

std::shared_ptr<FakeDesktop> FakeDesktop::create(Context context) {
  return std::make_shared<FakeDesktop>(std::move(context));
}

// The request is logged before failures are looked up, so failed requests appear in the log too.
// Failures match the name without arguments: set_shadow(true) on `main` is logged as
// `main.set_shadow(true)` but fails under `main.set_shadow`. This takes the lock itself, so the
// callers here lock only after it has returned.
Result FakeDesktop::record(std::string op, std::string args) {
  std::lock_guard lk(m_);
  requests_.push_back(args.empty() ? op : fmt::format("{}({})", op, args));
  if (auto it = failures_.find(op); it != failures_.end()) return std::unexpected(it->second);
  return {};
}

// Can be called from other threads; the task only joins the queue and runs later, on the thread
// that calls run_posted. Posts are not logged, but a failure scripted for `app.post` refuses them.
Result FakeDesktop::post(std::function<void(App&)> task) {
  {
    std::lock_guard lk(m_);
    if (auto it = failures_.find("app.post"); it != failures_.end())
      return std::unexpected(it->second);
    // Set by run() when its loop is over; a task accepted after that would have no loop to run it.
    if (ended_) return std::unexpected(std::string("the event loop has ended"));
    posted_.push_back(std::move(task));
  }
  cv_.notify_all();
  return {};
}

void FakeDesktop::exit(int code) {
  {
    std::lock_guard lk(m_);
    requests_.push_back(fmt::format("app.exit({})", code));
    // The first code wins: exit(3) followed by exit(0) ends with 3, though both calls are logged.
    if (!exit_code_) exit_code_ = code;
  }
  cv_.notify_all();
}

// Ends the loop as exit(0) would, unless a code is already set; the restart flag is set in either
// case.
void FakeDesktop::restart() {
  {
    std::lock_guard lk(m_);
    requests_.push_back("app.restart");
    restart_ = true;
    if (!exit_code_) exit_code_ = 0;
  }
  cv_.notify_all();
}

// Emitted events have their own lists and stay out of the request log. A scripted `app.emit`
// failure puts the event among the refused ones, and is tested before the label, so it applies
// even to an unknown window. An unknown label alone is an error that leaves the event in neither
// list.
Result FakeDesktop::emit_to(std::string_view label, std::string event, Json payload) {
  std::lock_guard lk(m_);
  if (auto it = failures_.find("app.emit"); it != failures_.end()) {
    refused_.push_back(EmittedEvent{std::string(label), std::move(event), std::move(payload)});
    return std::unexpected(it->second);
  }
  bool known = false;
  for (const auto& w : windows_) known = known || w->label() == label;
  if (!known) return std::unexpected(fmt::format("no window `{}`", label));
  events_.push_back(EmittedEvent{std::string(label), std::move(event), std::move(payload)});
  return {};
}

// Stored once with no label, not once per window, which is how a test tells it from emit_to. It
// shares the `app.emit` failure.
Result FakeDesktop::emit_all(std::string event, Json payload) {
  std::lock_guard lk(m_);
  if (auto it = failures_.find("app.emit"); it != failures_.end()) {
    refused_.push_back(EmittedEvent{std::nullopt, std::move(event), std::move(payload)});
    return std::unexpected(it->second);
  }
  events_.push_back(EmittedEvent{std::nullopt, std::move(event), std::move(payload)});
  return {};
}

Result FakeDesktop::open_url(std::string url) {
  auto r = record("app.open_url", url);
  if (!r) return r;
  std::lock_guard lk(m_);
  // Reached only if the request succeeded, so this list holds accepted addresses while the log
  // holds every attempt.
  opened_.push_back(std::move(url));
  return {};
}

void FakeDesktop::pick_file(FileDialogOptions options,
                            std::function<void(std::optional<std::filesystem::path>)> done) {
  std::optional<std::filesystem::path> result;
  {
    std::lock_guard lk(m_);
    requests_.push_back("app.pick_file");
    dialogs_.push_back(std::move(options));
    // The answer is fixed at the time of the request: a set_dialog_result() made before the posted
    // task runs affects only later dialogs.
    result = dialog_result_;
  }
  // The answer comes on the main thread, as a real dialog's would.
  (void)post([done = std::move(done), result](App&) { done(result); });
}

Window* FakeDesktop::window(std::string_view label) {
  return fake_window(label);
}

// The pointers stay owned by the desktop; callers must not delete them.
std::vector<Window*> FakeDesktop::windows() {
  std::vector<Window*> out;
  for (auto& w : windows_) out.push_back(w.get());
  return out;
}

FakeWindow* FakeDesktop::fake_window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

Expected<std::vector<Monitor>> FakeDesktop::available_monitors() {
  auto r = record("app.available_monitors", {});
  if (!r) return std::unexpected(r.error());
  std::lock_guard lk(m_);
  return monitors_;
}

Expected<std::optional<Monitor>> FakeDesktop::primary_monitor() {
  auto r = record("app.primary_monitor", {});
  if (!r) return std::unexpected(r.error());
  std::lock_guard lk(m_);
  return primary_;
}

Expected<PhysicalPosition> FakeDesktop::cursor_position() {
  auto r = record("app.cursor_position", {});
  if (!r) return std::unexpected(r.error());
  std::lock_guard lk(m_);
  return cursor_;
}

Expected<Tray*> FakeDesktop::create_tray(TraySpec spec) {
  auto r = record("app.create_tray", spec.id);
  if (!r) return std::unexpected(r.error());
  // Checked after logging, so a refused duplicate still shows as a request. Ids must be unique
  // because tray_by_id returns the first match.
  if (fake_tray(spec.id) != nullptr)
    return std::unexpected(fmt::format("a tray icon `{}` exists already", spec.id));
  // Trays are held by pointer, so the address returned here stays valid when the vector grows.
  trays_.push_back(std::make_unique<FakeTray>(*this, std::move(spec)));
  return trays_.back().get();
}

Tray* FakeDesktop::tray_by_id(std::string_view id) {
  return fake_tray(id);
}

FakeTray* FakeDesktop::fake_tray(std::string_view id) {
  for (auto& t : trays_)
    if (t->id() == id) return t.get();
  return nullptr;
}

std::optional<Image> FakeDesktop::default_window_icon() {
  std::lock_guard lk(m_);
  return default_icon_;
}

// Each task is taken out under the lock but run without it, so a task may itself post. Tasks added
// that way run in the same call and are counted: one task that posts another gives 2. A task that
// posts itself again each time would keep this from returning.
std::size_t FakeDesktop::run_posted() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void(App&)> task;
    {
      std::lock_guard lk(m_);
      if (posted_.empty()) return ran;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task(*this);
    ++ran;
  }
}

// Only waits and runs nothing. It returns true at once if a task is already queued, and false when
// the limit passes with the queue still empty; the wakeup from exit() does not end the wait.
bool FakeDesktop::wait_for_posted(std::chrono::milliseconds limit) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limit, [&] { return !posted_.empty(); });
}

// Returns a copy made under the lock, as the getters below do for their lists, so a test can walk
// it while other threads go on adding.
std::vector<EmittedEvent> FakeDesktop::refused_events() const {
  std::lock_guard lk(m_);
  return refused_;
}

std::size_t FakeDesktop::posted_count() const {
  std::lock_guard lk(m_);
  return posted_.size();
}

std::vector<std::string> FakeDesktop::requests() const {
  std::lock_guard lk(m_);
  return requests_;
}
// Empties the log alone; scripted failures and the fake state stay, so a test can look at one step
// at a time.
void FakeDesktop::clear_requests() {
  std::lock_guard lk(m_);
  requests_.clear();
}
std::vector<EmittedEvent> FakeDesktop::events() const {
  std::lock_guard lk(m_);
  return events_;
}
void FakeDesktop::clear_events() {
  std::lock_guard lk(m_);
  events_.clear();
}
std::vector<std::string> FakeDesktop::opened_urls() const {
  std::lock_guard lk(m_);
  return opened_;
}
std::vector<FileDialogOptions> FakeDesktop::dialogs() const {
  std::lock_guard lk(m_);
  return dialogs_;
}
std::optional<int> FakeDesktop::exit_code() const {
  std::lock_guard lk(m_);
  return exit_code_;
}
bool FakeDesktop::restart_requested() const {
  std::lock_guard lk(m_);
  return restart_;
}

// The name must be the full one without arguments, such as `main.show` or `app.open_url`. A second
// call for the same name replaces the text, and the failure applies to each later request until
// clear_failures().
void FakeDesktop::fail(std::string op, std::string text) {
  std::lock_guard lk(m_);
  failures_.insert_or_assign(std::move(op), std::move(text));
}
void FakeDesktop::clear_failures() {
  std::lock_guard lk(m_);
  failures_.clear();
}
void FakeDesktop::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lk(m_);
  monitors_ = std::move(monitors);
}
void FakeDesktop::set_primary_monitor(std::optional<Monitor> monitor) {
  std::lock_guard lk(m_);
  primary_ = std::move(monitor);
}
void FakeDesktop::set_cursor(PhysicalPosition position) {
  std::lock_guard lk(m_);
  cursor_ = position;
}
void FakeDesktop::set_dialog_result(std::optional<std::filesystem::path> path) {
  std::lock_guard lk(m_);
  dialog_result_ = std::move(path);
}
void FakeDesktop::set_default_window_icon(std::optional<Image> icon) {
  std::lock_guard lk(m_);
  default_icon_ = std::move(icon);
}
// Replaces the whole table instead of adding to it, so everything must be merged beforehand, as
// backend() does.
void FakeDesktop::set_commands(CommandTable commands) {
  commands_ = std::move(commands);
}

void FakeDesktop::invoke(std::string label, std::string command, Json args,
                         std::function<void(CommandResult)> done) {
  // The command name is copied here, not moved, because the Reply on the next line needs it too.
  Invocation inv{handle(), std::move(label), command};
  commands_.dispatch(std::move(inv), args, Reply(command, std::move(done)));
}

// Starts the command, then takes turns between running posted tasks on the calling thread and
// waiting briefly for the reply. Without running the tasks here, a command that answers through
// post() would never finish.
CommandResult FakeDesktop::invoke_blocking(std::string label, std::string command, Json args,
                                           std::chrono::milliseconds limit) {
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<CommandResult> result;
  };
  // Shared with the callback, because a reply may come after the time limit, when this call has
  // already returned and its locals are gone.
  auto slot = std::make_shared<Slot>();
  invoke(std::move(label), std::move(command), std::move(args), [slot](CommandResult r) {
    {
      std::lock_guard lk(slot->m);
      slot->result = std::move(r);
    }
    slot->cv.notify_all();
  });
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    run_posted();
    std::unique_lock lk(slot->m);
    // New tasks signal the desktop's condition variable and not this one, so the wait is kept to 2
    // ms and the queue is then looked at again.
    if (slot->cv.wait_for(lk, std::chrono::milliseconds(2),
                          [&] { return slot->result.has_value(); }))
      return std::move(*slot->result);
    // Tested after the tasks and the wait, so even a limit of zero allows at least one full round.
    // A task that is already running is not cut short.
    if (std::chrono::steady_clock::now() > until)
      return std::unexpected(std::string("no reply within the test's limit"));
  }
}

// ---- the back end ---------------------------------------------------------------------------

class FakeRunningApp final : public RunningApp {
 public:
  explicit FakeRunningApp(std::shared_ptr<FakeDesktop> fake) : fake_(std::move(fake)) {}
  AppHandle app() override { return fake_; }
  // Delivers Ready before the first task, loops until an exit code is set, then delivers Exit and
  // returns that code. The calling thread plays the main thread: handler and tasks run on it.
  int run(RunHandler handler) override {
    if (handler) handler(*fake_, RunEvent{RunEvent::Ready{}});
    for (;;) {
      fake_->run_posted();
      std::unique_lock lk(fake_->m_);
      // Looked at only after the queue was run, so tasks posted before an exit() still run before
      // the loop ends.
      if (fake_->exit_code_) break;
      // A task posted between run_posted() and taking the lock has already sent its signal, so
      // this wait could miss it; the 5 ms cap bounds the delay. No predicate is needed, as the
      // loop checks everything again.
      fake_->cv_.wait_for(lk, std::chrono::milliseconds(5));
    }
    // Leaving the loop has released `lk`, which matters because exit_code() takes the same lock.
    const int code = *fake_->exit_code();
    if (handler) handler(*fake_, RunEvent{RunEvent::Exit{code}});
    {
      std::lock_guard lk(fake_->m_);
      // Set only after the Exit handler has returned, so posts made inside that handler are still
      // accepted, while later ones are refused.
      fake_->ended_ = true;
    }
    return code;
  }

 private:
  std::shared_ptr<FakeDesktop> fake_;
};

// Returns a factory that can be used in place of a real back end; `made` hands the test its fake.
// The first setup that fails ends the start with its error, and no running app is returned.
Backend FakeDesktop::backend(std::function<void(std::shared_ptr<FakeDesktop>)> made) {
  return [made = std::move(made)](AppSpec spec) -> Expected<std::unique_ptr<RunningApp>> {
    auto fake = FakeDesktop::create(std::move(spec.context));
    CommandTable table;
    // Only the commands are moved out of the plugins; their setup functions are still needed in
    // the second loop. Plugin tables are merged in list order, the application's own last.
    for (auto& p : spec.plugins) table.merge(std::move(p.commands));
    table.merge(std::move(spec.commands));
    fake->set_commands(std::move(table));
    // Called when the commands are in place but before any setup, so a test can script failures
    // and answers that the setups will already meet.
    if (made) made(fake);
    for (auto& p : spec.plugins) {
      if (!p.setup) continue;
      if (auto r = p.setup(*fake); !r) return std::unexpected(r.error());
    }
    if (spec.setup) {
      if (auto r = spec.setup(*fake); !r) return std::unexpected(r.error());
    }
    return std::make_unique<FakeRunningApp>(fake);
  };
}

}  // namespace kestovane_desktop::testing
