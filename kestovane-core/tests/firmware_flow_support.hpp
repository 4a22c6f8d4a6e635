// What the firmware flow tests share: the engine on the simulated mouse with its boot loader
// and the loopback update service, and the log of what the engine broadcast.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine_support.hpp"
#include "kestovane_base/async_test.hpp"
#include "kestovane_base/digest.hpp"
#include "kestovane_base/test_support.hpp"
#include "kestovane_core/engine_firmware.hpp"
#include "kestovane_platform/ble_sim.hpp"
#include "kestovane_platform/ble_sim_smp.hpp"
#include "kestovane_transport/ble.hpp"
#include "kestovane_transport/link.hpp"
#include "support/update_service.hpp"

namespace kestovane_core::engine::firmware_test {

namespace fs = std::filesystem;
namespace json = kestovane_base::json;
namespace sim = kestovane_platform::ble::sim;
namespace phase = update::phase;
using namespace std::chrono_literals;
using kestovane_base::test_support::read_file;
using kestovane_base::test_support::TempDir;
using kestovane_transport::OtaProgress;
using testing::LoopbackUpdateService;
using testing::ReleaseFlaw;
using update::FirmwareUpdateStatus;

const std::string kMouseAddress = "C0:FF:EE:00:51:4D";

inline std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// "phase percent detail", and " +info" when the check's record rides along.
inline std::string describe(const FirmwareUpdateStatus& s) {
  return fmt::format("{} {} {}{}", s.phase, s.percent, s.detail, s.info ? " +info" : "");
}

using kestovane_base::test_support::eventually;

// Everything the engine broadcast since the log subscribed.
class EventLog {
 public:
  explicit EventLog(async::BroadcastReceiver<CoreEvent> rx) : rx_(std::move(rx)) {}

  void poll() {
    for (;;) {
      auto e = rx_.try_recv();
      if (!e) {
        if (e.error().is_lagged()) {
          lost_ += e.error().count;
          continue;
        }
        return;
      }
      if (auto* f = e->as<CoreEvent::FirmwareUpdate>()) statuses_.push_back(f->status);
      if (auto* o = e->as<CoreEvent::OtaProgress>()) ota_.push_back(o->progress);
      if (auto* s = e->as<CoreEvent::Snapshot>()) {
        ++snapshots_;
        shown_.push_back(s->snapshot->connection_status);
      }
    }
  }
  std::vector<FirmwareUpdateStatus> statuses() {
    poll();
    return statuses_;
  }
  std::vector<std::string> status_lines() {
    std::vector<std::string> out;
    for (const auto& s : statuses()) out.push_back(describe(s));
    return out;
  }
  std::vector<OtaProgress> ota() {
    poll();
    return ota_;
  }
  bool has_ota_stage(std::string_view stage) {
    poll();
    return std::any_of(ota_.begin(), ota_.end(),
                       [&](const OtaProgress& p) { return p.stage == stage; });
  }
  std::size_t snapshots() {
    poll();
    return snapshots_;
  }
  // The connection status of each snapshot, in order.
  std::vector<ConnectionStatus> shown() {
    poll();
    return shown_;
  }
  std::uint64_t lost() {
    poll();
    return lost_;
  }
  void clear() {
    poll();
    statuses_.clear();
    ota_.clear();
    shown_.clear();
    snapshots_ = 0;
  }

 private:
  async::BroadcastReceiver<CoreEvent> rx_;
  std::vector<FirmwareUpdateStatus> statuses_;
  std::vector<OtaProgress> ota_;
  std::vector<ConnectionStatus> shown_;
  std::size_t snapshots_ = 0;
  std::uint64_t lost_ = 0;
};

class FirmwareFlowTest : public ::testing::Test {
 protected:
  void SetUp() override { kestovane_platform::ble::set_system_manager(bt_.manager()); }
  void TearDown() override {
    rt_.shutdown();
    kestovane_platform::ble::set_system_manager(nullptr);
  }

  // The mouse runs 1.4.0 under the simulated boot loader.
  std::shared_ptr<sim::SimSmpServer> add_mouse(sim::SmpServerConfig server = {}) {
    mouse_ = bt_.add_mouse();
    return sim::SimSmpServer::attach(*mouse_, std::move(server));
  }

  config::AppConfig settings() {
    auto cfg = engine_test::fixed_config(dir_ / "recordings");
    cfg.cloud_base_url = service_.base_url();
    return cfg;
  }

  KestovaneEngine& engine() {
    if (!engine_) make(settings());
    return engine_->engine;
  }
  void make(config::AppConfig cfg) {
    engine_.emplace(engine_test::make_engine(rt_, std::move(cfg)));
    events_.emplace(engine_->engine.subscribe());
  }
  // With the engine's link task running the real reconnect loop over the simulated adapter,
  // its link-event consumer applying what the loop reports; `starts` counts link tasks.
  void make_with_link(config::AppConfig cfg, std::shared_ptr<std::atomic<std::size_t>> starts) {
    auto options = engine_test::fixed_options(rt_, std::move(cfg));
    options.services.run_link = [starts](std::optional<std::string> address,
                                         async::Sender<kestovane_transport::TransportEvent> events,
                                         async::WatchReceiver stop) {
      starts->fetch_add(1);
      return kestovane_transport::run_transport_loop(std::move(address), std::move(events),
                                                     std::move(stop));
    };
    auto [e, q] = KestovaneEngine::create(std::move(options));
    consumer_ = e.spawn_transport_consumer(std::move(q.transport));
    engine_.emplace(engine_test::TestEngine{std::move(e), std::move(q)});
    events_.emplace(engine_->engine.subscribe());
  }
  EventLog& events() {
    engine();
    return *events_;
  }

  FirmwareOptions options() {
    FirmwareOptions o;
    o.updates_dir = dir_ / "updates";
    return o;
  }

  // A firmware release the mouse can boot: an MCUboot image of version 1.5.0.
  testing::Release publish(std::string version = "1.5.0", ReleaseFlaw flaw = ReleaseFlaw::none) {
    image_ = sim::make_mcuboot_image(1000 - 80);
    return service_.publish_release(std::move(version), as_text(image_), flaw);
  }

  fs::path write_file(std::string name, const std::vector<std::uint8_t>& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << as_text(bytes);
    return path;
  }

  // Runs a flow to its end. With a mouse nothing waits on the test clock until the mouse is
  // reset (or the flow ended), so the clock stands still while the real transfers run; then it
  // is driven. Without one, the search for it is driven from the start.
  template <class T>
  T drive(async::JoinHandle<T>& task, bool mouse_present = true) {
    if (mouse_present) {
      EXPECT_TRUE(eventually(
          [&] { return task.is_finished() || events().has_ota_stage("rebooting"); }, 60000ms));
    }
    EXPECT_TRUE(clock_.advance_until([&] { return task.is_finished(); }, 100ms));
    auto r = task.join_blocking();
    EXPECT_TRUE(r);
    ended_at_ = clock_.now();
    return std::move(*r);
  }
  template <class T>
  T run(boost::asio::awaitable<T> flow, bool mouse_present = true) {
    auto task = rt_.spawn(std::move(flow));
    return drive(task, mouse_present);
  }

  std::vector<LogEntry> logs() {
    auto copy = [](const EngineInner& s) {
      return std::vector<LogEntry>(s.logs.begin(), s.logs.end());
    };
    return async::block_on(rt_, engine().read(std::move(copy)));
  }
  bool logged(std::string_view level, std::string_view message) {
    const auto all = logs();
    return std::any_of(all.begin(), all.end(),
                       [&](const LogEntry& e) { return e.level == level && e.message == message; });
  }
  template <class F>
  auto state(F f) {
    return async::block_on(rt_, engine().read(std::move(f)));
  }

  std::vector<json::Json> ota_reports() {
    std::vector<json::Json> out;
    for (const auto& r : service_.requests_to("/v1/telemetry/ota"))
      out.push_back(json::Json::parse(r.body));
    return out;
  }

  async::TestClock clock_;
  async::Runtime rt_;
  sim::SimBluetooth bt_;
  LoopbackUpdateService service_;
  TempDir dir_;
  std::shared_ptr<sim::SimMouse> mouse_;
  std::vector<std::uint8_t> image_;
  std::optional<engine_test::TestEngine> engine_;
  async::JoinHandle<void> consumer_;
  std::optional<EventLog> events_;
  async::Clock::time_point ended_at_{};
};

}  // namespace kestovane_core::engine::firmware_test
