#include "kestovane_platform/input_route.hpp"

#include <X11/Xlib.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "kestovane_base/log.hpp"
#include "wayland/wayland_routes.hpp"
#include "x11/x11_focus.hpp"
#include "x11/x11_support.hpp"

namespace kestovane_platform::input_route {

namespace {

constexpr std::string_view kTarget = "kestovane_platform::input_route";

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

void on_global(void* data, wl_registry*, std::uint32_t, const char* interface,
               std::uint32_t version) {
  static_cast<Session*>(data)->globals.push_back({interface, version});
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
constexpr wl_registry_listener kRegistryListener{on_global, on_global_remove};

// XTest on a Wayland session: its keys reach XWayland's windows only. A batch is sent only
// while the X input focus is on an X11 client's window; otherwise nothing is sent and the batch
// fails, so that the caller keeps the text on the clipboard instead of reporting it typed.
class XWaylandKeyboard final : public keyboard::Keyboard {
 public:
  XWaylandKeyboard() = default;
  ~XWaylandKeyboard() override {
    if (display_) XCloseDisplay(display_);
  }
  XWaylandKeyboard(const XWaylandKeyboard&) = delete;
  XWaylandKeyboard& operator=(const XWaylandKeyboard&) = delete;

  std::size_t send_input(std::span<const keyboard::KeyInput> records) override {
    return send(records).inserted;
  }
  keyboard::SendReport send(std::span<const keyboard::KeyInput> records) override {
    if (records.empty()) return {};
    if (!focus_reachable()) {
      return {.inserted = 0,
              .stop = keyboard::SendReport::Stop::Failed,
              .failure =
                  "X11 XTest: the focused window is not an X11 window (on Wayland, XTest "
                  "reaches XWayland windows only)"};
    }
    return inner_.send(records);
  }
  std::string route_name() const override { return inner_.route_name(); }

 private:
  bool focus_reachable() {
    std::lock_guard lock(mutex_);
    if (display_ && lost_) {
      XCloseDisplay(display_);
      display_ = nullptr;
    }
    if (!display_) {
      lost_ = false;
      display_ = x11::open_display(std::nullopt, &lost_);
    }
    return display_ && x11::focus_on_client_window(display_);
  }

  keyboard::XTestKeyboard inner_;
  std::mutex mutex_;
  Display* display_ = nullptr;
  std::atomic<bool> lost_{false};
};

// What the user can do where XTest serves a Wayland session.
std::string xwayland_action(const Session& session) {
  if (session.desktop.find("GNOME") != std::string::npos) {
    return "GNOME 的 Wayland 窗口需要通过桌面的远程交互门户输入文字：请安装或启用 "
           "xdg-desktop-portal-gnome 后重新登录；在此之前文字会留在剪贴板，可手动粘贴"
           "（XWayland 窗口可以直接输入）";
  }
  return "此桌面没有向 Wayland 窗口输入文字的途径：文字会留在剪贴板，可手动粘贴"
         "（XWayland 窗口可以直接输入）";
}

std::expected<Route, std::string> make_xtest_route(const Session& session) {
  if (!session.x_display) return std::unexpected(std::string("X11 XTest: no X display ($DISPLAY)"));
  if (session.wayland_display) {
    const std::string action = xwayland_action(session);
    return Route{.name = "X11 XTest",
                 .keyboard = std::make_shared<XWaylandKeyboard>(),
                 .clipboard = std::make_shared<clipboard::X11Clipboard>(),
                 .status = [action] {
                   return RouteStatus{.input_granted = std::nullopt, .action = action};
                 }};
  }
  return Route{.name = "X11 XTest",
               .keyboard = std::make_shared<keyboard::XTestKeyboard>(),
               .clipboard = std::make_shared<clipboard::X11Clipboard>()};
}

struct Chosen {
  std::shared_ptr<const Route> route;
  bool chosen = false;
  std::vector<std::string> passed_over;
  // Clipboards of routes given up that may still hold a text of ours: a delivery that failed
  // leaves its text there for the user to paste, and an X11 selection lasts only while its
  // owner does. Let go at a later choice once another program has taken the clipboard.
  std::vector<std::shared_ptr<clipboard::Clipboard>> kept;
};
std::mutex g_mutex;
// Never destroyed: the clipboards' serving threads keep serving until the process ends, and
// are not joined in the middle of the exit sequence.
Chosen& g = *new Chosen;

std::shared_ptr<const Route> choose_locked() {
  Choice choice = choose(probe_session(), candidates());
  std::string before = g.route ? g.route->name : std::string();
  // The route given up is kept too: the delivery that gave it up may put its text there yet.
  std::erase_if(g.kept, [](const auto& board) { return !board->holds_ours(); });
  if (g.route && g.route->clipboard) g.kept.push_back(g.route->clipboard);
  g.route = choice.route ? std::make_shared<const Route>(std::move(*choice.route)) : nullptr;
  g.passed_over = std::move(choice.passed_over);
  for (const std::string& why : g.passed_over)
    kestovane_base::log::info(kTarget, "passed over: {}", why);
  if (!g.route) {
    kestovane_base::log::warn(kTarget, "no route for text delivery in this session");
  } else if (!g.chosen) {
    kestovane_base::log::info(kTarget, "text delivery route: {}", g.route->name);
  } else if (before != g.route->name) {
    kestovane_base::log::info(kTarget, "text delivery route changed: {} -> {}",
                              before.empty() ? "none" : before, g.route->name);
  }
  g.chosen = true;
  return g.route;
}

}  // namespace

std::optional<std::uint32_t> Session::offers(std::string_view interface) const {
  for (const Global& global : globals) {
    if (global.interface == interface) return global.version;
  }
  return std::nullopt;
}

Session probe_session() {
  Session session;
  session.x_display = env("DISPLAY");
  session.desktop = env("XDG_CURRENT_DESKTOP").value_or("");
  std::optional<std::string> name = env("WAYLAND_DISPLAY");
  if (!name) {
    // libwayland's own default; only when it is really there.
    auto runtime = env("XDG_RUNTIME_DIR");
    if (runtime && std::filesystem::exists(std::filesystem::path(*runtime) / "wayland-0"))
      name = "wayland-0";
  }
  if (!name) return session;
  wl_display* display = wl_display_connect(name->c_str());
  if (!display) return session;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &session);
  if (wl_display_roundtrip(display) >= 0) session.wayland_display = name;
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!session.wayland_display) session.globals.clear();
  return session;
}

std::vector<Candidate> candidates() {
  return {
      {"Wayland virtual keyboard", make_virtual_keyboard_route},
      {"KDE fake input", make_fake_input_route},
      {"RemoteDesktop portal", make_portal_route},
      {"X11 XTest", make_xtest_route},
  };
}

Choice choose(const Session& session, const std::vector<Candidate>& list) {
  Choice choice;
  for (const Candidate& candidate : list) {
    auto route = candidate.make(session);
    if (route) {
      choice.route = std::move(*route);
      return choice;
    }
    choice.passed_over.push_back(std::move(route.error()));
  }
  return choice;
}

std::shared_ptr<const Route> current() {
  std::lock_guard lock(g_mutex);
  if (!g.chosen) return choose_locked();
  return g.route;
}

std::shared_ptr<const Route> reselect() {
  std::lock_guard lock(g_mutex);
  return choose_locked();
}

void report_failure(const keyboard::Keyboard* keyboard) {
  std::lock_guard lock(g_mutex);
  if (!g.chosen || !g.route || g.route->keyboard.get() != keyboard) return;
  if (g.route->serves_after_failure && g.route->serves_after_failure()) return;
  kestovane_base::log::warn(kTarget, "the route {} failed; choosing again", g.route->name);
  choose_locked();
}

std::vector<std::string> passed_over() {
  std::lock_guard lock(g_mutex);
  return g.passed_over;
}

}  // namespace kestovane_platform::input_route
