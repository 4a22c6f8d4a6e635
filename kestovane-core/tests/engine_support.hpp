// Builds engines for the tests: fixed settings, probes, process facts and local time, so
// snapshots are the same on every run.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <utility>

#include "kestovane_base/async.hpp"
#include "kestovane_core/engine.hpp"

namespace engine_test {

namespace async = kestovane_base::async;
namespace engine = kestovane_core::engine;

// Hands every event to `log->add` until the broadcast closes; a lag only skips what was lost.
template <class Log>
boost::asio::awaitable<void> collect_events(async::BroadcastReceiver<engine::CoreEvent> rx,
                                            std::shared_ptr<Log> log) {
  while (true) {
    auto e = co_await rx.recv();
    if (e) {
      log->add(*e);
    } else if (!e.error().is_lagged()) {
      co_return;
    }
  }
}

// 2026-03-14 09:26:53.589 local time.
inline kestovane_base::time::SystemTime fixed_wall_time() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 14;
  tm.tm_hour = 9;
  tm.tm_min = 26;
  tm.tm_sec = 53;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(589);
}

inline kestovane_core::config::AppConfig fixed_config(std::filesystem::path recordings_dir) {
  kestovane_core::config::AppConfig cfg;
  cfg.recordings_dir = std::move(recordings_dir);
  cfg.asr.model_dir = "/models/sensevoice";
  cfg.cloud_base_url = "https://updates.example.test";
  cfg.update_channel = "stable";
  cfg.install_id = "0123456789abcdef0123456789abcdef";
  return cfg;
}

inline engine::EngineOptions fixed_options(async::Runtime& rt, kestovane_core::config::AppConfig cfg) {
  engine::EngineOptions options;
  options.executor = rt.executor();
  options.config = std::move(cfg);
  options.model_status = kestovane_asr::ModelStatus{
      .installed = false,
      .model_dir = "/models/sensevoice",
      .runtime_available = false,
      .runtime_hint = "",
  };
  // A fixed answer: the real probe depends on the session the tests run in.
  kestovane_platform::input_route::Route route;
  route.name = "X11 XTest";
  options.permissions = kestovane_input::permission_status(&route, {});
  options.facts = engine::RuntimeFacts{
      .pid = 4242, .config_path = "/config/settings.json", .exe_path = "/opt/kestovane/client"};
  options.services.wall_clock = fixed_wall_time;
  return options;
}

struct TestEngine {
  engine::KestovaneEngine engine;
  engine::EngineQueues queues;
};

inline TestEngine make_engine(async::Runtime& rt, kestovane_core::config::AppConfig cfg) {
  auto [e, q] = engine::KestovaneEngine::create(fixed_options(rt, std::move(cfg)));
  return TestEngine{std::move(e), std::move(q)};
}

inline TestEngine make_engine(async::Runtime& rt) {
  return make_engine(rt, fixed_config("/recordings"));
}

}  // namespace engine_test
