// Real windows for tests: one private Xvfb per test process (CTest runs each test in its own
// process, so each test has its own display), the GTK back end built from a small context, and
// a scenario thread that drives the main loop from outside and ends it.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestovane_base/test_support.hpp"
#include "kestovane_desktop/gtk.hpp"
#include "kestovane_platform/x11/x11_test.hpp"

namespace kestovane_desktop::gtk_test {

// Starts the process's display once; GTK opens one display per process.
inline const std::string& display() {
  static std::optional<kestovane_platform::x11_test::XvfbServer> server;
  static std::string name;
  if (!server) {
    auto started = kestovane_platform::x11_test::XvfbServer::start();
    if (!started) {
      ADD_FAILURE() << started.error();
      return name;
    }
    server.emplace(std::move(*started));
    name = server->display();
    ::setenv("DISPLAY", name.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  return name;
}

// Assets live as long as the process: the context only points at them.
struct PageFiles {
  std::map<std::string, std::string> files;
  std::vector<Asset> table;
  AssetTable assets() {
    table.clear();
    for (const auto& [path, body] : files)
      table.push_back(
          Asset{path, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}});
    return AssetTable{table};
  }
};

// What pages report through the test's own commands; waited for from the scenario thread.
class Mailbox {
 public:
  void put(const std::string& key, Json value) {
    {
      std::lock_guard lk(m_);
      values_[key].push_back(std::move(value));
    }
    cv_.notify_all();
  }
  // The first value under `key`, waiting (real time, bounded) for it.
  std::optional<Json> wait(const std::string& key, std::size_t count = 1,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, limit, [&] { return values_[key].size() >= count; })) return std::nullopt;
    return values_[key][count - 1];
  }
  std::size_t count(const std::string& key) {
    std::lock_guard lk(m_);
    return values_[key].size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Json>> values_;
};

inline gtk::Options test_options(const std::filesystem::path& dir) {
  gtk::Options o;
  o.automation = false;
  o.single_instance = false;
  o.data_dir = dir / "data";
  o.runtime_dir = dir / "run";
  o.console_to_stdout = true;
  return o;
}

// Runs the loop of `running` on this thread while `scenario` runs on another; the scenario
// ends the application when it returns (also when an assertion in it failed).
inline int run_scenario(RunningApp& running, std::function<void(AppHandle)> scenario) {
  AppHandle app = running.app();
  std::thread driver([app, scenario] {
    scenario(app);
    app->exit(0);
  });
  const int code = running.run({});
  driver.join();
  return code;
}

// Runs `f` on the main thread and waits for its result.
template <class F>
auto on_main(const AppHandle& app, F f) -> decltype(f(std::declval<App&>())) {
  using R = decltype(f(std::declval<App&>()));
  std::mutex m;
  std::condition_variable cv;
  std::optional<R> out;
  (void)app->post([&](App& a) {
    R r = f(a);
    std::lock_guard lk(m);
    out = std::move(r);
    cv.notify_all();
  });
  std::unique_lock lk(m);
  cv.wait_for(lk, std::chrono::seconds(30), [&] { return out.has_value(); });
  return std::move(*out);
}

// The toplevel window with this title, or null.
inline GtkWindow* toplevel(std::string_view title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t != nullptr && std::string_view(t) == title) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

}  // namespace kestovane_desktop::gtk_test
