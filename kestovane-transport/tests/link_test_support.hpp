// Shared pieces of the link tests: a simulated mouse installed as the platform's Bluetooth,
// a test clock, and helpers to watch the link's events.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "kestovane_base/async.hpp"
#include "kestovane_base/async_test.hpp"
#include "kestovane_base/test_support.hpp"
#include "kestovane_platform/ble_sim.hpp"
#include "kestovane_transport/ble.hpp"
#include "kestovane_transport/lib.hpp"

namespace kestovane_transport::testing {

namespace asio = boost::asio;
namespace async = kestovane_base::async;
namespace sim = kestovane_platform::ble::sim;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using SessionResult = std::expected<void, TransportError>;

inline const std::string kAudioUuid = ble::kAudioStreamUuid.to_string();
inline const std::string kTouchpadUuid = ble::kTouchpadGainUuid.to_string();
inline const std::string kBatteryUuid = ble::kBatteryLevelUuid.to_string();

// One line per event, enough to compare orders and contents.
inline std::string describe(const TransportEvent& e) {
  if (auto* c = e.as<TransportEvent::Connecting>()) return "Connecting " + c->message;
  if (auto* c = e.as<TransportEvent::Connected>()) {
    return fmt::format("Connected {} {} {}", c->device.name, c->device.address,
                       c->device.supports_touchpad_gain ? "touchpad" : "no-touchpad");
  }
  if (auto* d = e.as<TransportEvent::Disconnected>()) return "Disconnected " + d->message;
  if (auto* a = e.as<TransportEvent::Audio>())
    return fmt::format("Audio {} bytes", a->bytes.size());
  if (auto* s = e.as<TransportEvent::Status>()) {
    return fmt::format(
        "Status {} {} {}",
        s->status.battery_percent ? std::to_string(*s->status.battery_percent) : "none",
        s->status.usb_charging, s->status.rssi_dbm);
  }
  if (auto* l = e.as<TransportEvent::Log>()) return "Log " + l->level + " " + l->message;
  return "?";
}

// Waits in real time (polling) for the next event; nullopt when none came within `limit`.
// The limit only keeps a broken test from hanging; nothing here measures time.
inline std::optional<TransportEvent> wait_event(async::Receiver<TransportEvent>& rx,
                                                std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto e = rx.try_recv()) return std::move(*e);
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
}

// What is queued right now.
inline std::vector<std::string> pending_events(async::Receiver<TransportEvent>& rx) {
  std::vector<std::string> out;
  while (auto e = rx.try_recv()) out.push_back(describe(*e));
  return out;
}

// Offers a touchpad request and returns where its reply will arrive.
inline async::OneshotReceiver<TouchpadReply> offer_touchpad(TouchpadSender& tx, bool write,
                                                            std::uint8_t value) {
  auto [reply_tx, reply_rx] = async::oneshot<TouchpadReply>();
  EXPECT_TRUE(tx.try_send(TouchpadRequest{std::move(reply_tx), write, value}));
  return std::move(reply_rx);
}

inline std::optional<TouchpadReply> reply_of(async::Runtime& rt,
                                             async::OneshotReceiver<TouchpadReply>& rx) {
  return async::block_on(rt, rx.recv());
}

// Waits (real time, polling) for a condition another thread makes true.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5000ms) {
  return kestovane_base::test_support::eventually(std::move(done), limit);
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { kestovane_platform::ble::set_system_manager(bt_.manager()); }
  void TearDown() override {
    rt_.shutdown();
    kestovane_platform::ble::set_system_manager(nullptr);
  }

  // Replaces the simulated world (for tables of cases).
  void fresh_bluetooth() {
    bt_ = sim::SimBluetooth();
    kestovane_platform::ble::set_system_manager(bt_.manager());
  }

  // A session against the mouse, run until its ready Log (or its end).
  struct Running {
    std::shared_ptr<sim::SimMouse> mouse;
    async::Receiver<TransportEvent> events;
    async::Sender<TransportEvent> events_tx;
    std::optional<async::WatchSender> stop;
    async::JoinHandle<SessionResult> task;
    std::vector<std::string> setup_events;  // up to and including the ready Log
    std::optional<TouchpadSender> touchpad;
  };

  Running start_session(sim::MouseConfig cfg = {}, std::optional<std::string> preferred = {}) {
    auto mouse = bt_.add_mouse(std::move(cfg));
    auto [tx, rx] = async::unbounded_channel<TransportEvent>();
    auto [stop_tx, stop_rx] = async::watch_flag(false);
    Running r{mouse, std::move(rx), tx, std::move(stop_tx), {}, {}, {}};
    r.task = rt_.spawn(ble::run_ble_session(std::move(preferred), tx, stop_rx));
    while (auto e = wait_event(r.events)) {
      r.setup_events.push_back(describe(*e));
      if (auto* c = e->as<TransportEvent::Connected>()) r.touchpad = c->touchpad;
      if (e->as<TransportEvent::Log>()) break;
    }
    return r;
  }

  // Runs the test clock until the task ends and returns its result.
  template <class T>
  T finish(async::JoinHandle<T>& task, async::Clock::duration step = 100ms) {
    EXPECT_TRUE(clock_.advance_until([&] { return task.is_finished(); }, step));
    auto r = task.join_blocking();
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if constexpr (!std::is_void_v<T>) return r ? std::move(*r) : T{};
  }

  async::TestClock clock_;
  async::Runtime rt_;
  sim::SimBluetooth bt_;
};

}  // namespace kestovane_transport::testing
