#include "kestovane_platform/input_route.hpp"

#include <wayland-client.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "kestovane_base/log.hpp"
#include "wayland/wayland_routes.hpp"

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

std::expected<Route, std::string> make_xtest_route(const Session& session) {
  if (!session.x_display) return std::unexpected(std::string("X11 XTest: no X display ($DISPLAY)"));
  return Route{.name = "X11 XTest",
               .keyboard = std::make_shared<keyboard::XTestKeyboard>(),
               .clipboard = std::make_shared<clipboard::X11Clipboard>()};
}

struct Chosen {
  std::shared_ptr<const Route> route;
  bool chosen = false;
  std::vector<std::string> passed_over;
  // Clipboards of routes given up that still hold a text of ours: a delivery that failed left
  // its text there for the user to paste, and an X11 selection lasts only while its owner
  // does. Let go once another program has taken the clipboard.
  std::vector<std::shared_ptr<clipboard::Clipboard>> kept;
};
std::mutex g_mutex;
// Never destroyed: the clipboards' serving threads keep serving until the process ends, and
// are not joined in the middle of the exit sequence.
Chosen& g = *new Chosen;

std::shared_ptr<const Route> choose_locked() {
  Choice choice = choose(probe_session(), candidates());
  std::string before = g.route ? g.route->name : std::string();
  std::erase_if(g.kept, [](const auto& board) { return !board->holds_ours(); });
  if (g.route && g.route->clipboard && g.route->clipboard->holds_ours())
    g.kept.push_back(g.route->clipboard);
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
