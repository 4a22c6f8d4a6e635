// The client's tests: a real engine on the test clock in a temporary home (the engine tests'
// fixture, with its hand-driven link), the framework's recording double with the client's two
// windows, AppState stored and the client's command table installed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine_control_support.hpp"
#include "kestovane_base/text.hpp"
#include "kestovane_client_lib/app_config.hpp"
#include "kestovane_client_lib/app_state.hpp"
#include "kestovane_client_lib/setup.hpp"
#include "kestovane_desktop/testing.hpp"
#include "kestovane_platform/clipboard.hpp"
#include "kestovane_platform/keyboard.hpp"
#include "kestovane_platform/launcher.hpp"

namespace client_test {

namespace async = kestovane_base::async;
namespace engine = kestovane_core::engine;
namespace fs = std::filesystem;
using kestovane_desktop::CommandResult;
using kestovane_desktop::Json;
using kestovane_desktop::testing::EmittedEvent;
using kestovane_desktop::testing::FakeDesktop;

inline kestovane_desktop::Context client_context() {
  kestovane_desktop::Context context;
  context.identity = kestovane_client_lib::identity();
  context.windows = kestovane_client_lib::window_table();
  return context;
}

class ClientTest : public engine_test::ControlTest {
 protected:
  void TearDown() override {
    fake_.reset();
    ControlTest::TearDown();
  }

  // The engine with `cfg`, a desktop double for macros and the clipboard, and a counter of
  // permission probes; the application with AppState and the command table.
  void start(kestovane_core::config::AppConfig cfg,
             const std::function<void(engine::EngineOptions&)>& change = {}) {
    cfg.telemetry_enabled = false;
    build(std::move(cfg), [this, change](engine::EngineOptions& o) {
      o.services.desktop = [this] {
        return kestovane_input::Desktop{keyboard_, clipboard_, launcher_,
                                        [](std::chrono::milliseconds) {}};
      };
      o.services.check_permissions = [probes = probes_] {
        probes->fetch_add(1);
        return kestovane_input::check_permissions();
      };
      if (change) change(o);
    });
    fake_ = FakeDesktop::create(client_context());
    fake_->manage(
        std::make_shared<kestovane_client_lib::AppState>(kestovane_client_lib::AppState{engine()}));
    fake_->set_commands(kestovane_client_lib::make_command_table(rt_));
  }
  void start() { start(config()); }

  CommandResult call(std::string command, Json args = Json::object(), std::string window = "main") {
    return fake_->invoke_blocking(std::move(window), std::move(command), std::move(args));
  }
  std::vector<std::string> requests_of(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& r : fake_->requests())
      if (r.starts_with(prefix)) out.push_back(r);
    return out;
  }

  std::shared_ptr<FakeDesktop> fake_;
  std::shared_ptr<kestovane_platform::keyboard::FakeKeyboard> keyboard_ =
      std::make_shared<kestovane_platform::keyboard::FakeKeyboard>();
  std::shared_ptr<kestovane_platform::clipboard::FakeClipboard> clipboard_ =
      std::make_shared<kestovane_platform::clipboard::FakeClipboard>();
  std::shared_ptr<kestovane_platform::launcher::FakeLauncher> launcher_ =
      std::make_shared<kestovane_platform::launcher::FakeLauncher>();
  std::shared_ptr<std::atomic<int>> probes_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace client_test
