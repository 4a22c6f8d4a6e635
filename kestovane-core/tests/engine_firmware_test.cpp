// The engine's firmware flows end to end: the loopback update service on one side, the
// simulated mouse with its boot loader on the other, the engine's events and log in between.

#include "kestovane_core/engine_firmware.hpp"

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
#include "kestovane_platform/ble_sim.hpp"
#include "kestovane_platform/ble_sim_smp.hpp"
#include "kestovane_transport/ble.hpp"
#include "kestovane_transport/link.hpp"
#include "support/update_service.hpp"

namespace kestovane_core::engine {
namespace {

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

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// "phase percent detail", and " +info" when the check's record rides along.
std::string describe(const FirmwareUpdateStatus& s) {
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

// ---- the "+0" rule ------------------------------------------------------------------------------

TEST(FirmwareVersionRule, TrailingZeroBuildsAreIgnored) {
  struct Case {
    std::string_view slot;
    std::string_view target;
    bool runs;
  };
  const Case cases[] = {
      {"1.4.0+0", "1.4.0", true},
      {"1.4.0", "1.4.0+0", true},
      {"1.2.0+0+0", "1.2.0", true},
      {"1.2.0+00", "1.2.0", false},
      {"1.2.0+1", "1.2.0", false},
      {"1.2.0", "1.2.1", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    ImageSlots slots{ImageSlotInfo{.slot = 0,
                                   .version = std::string(c.slot),
                                   .hash = {},
                                   .active = true,
                                   .confirmed = true,
                                   .pending = false,
                                   .bootable = true}};
    EXPECT_EQ(runs_target_version(slots, c.target), c.runs) << c.slot << " / " << c.target;
    // The version alone is not enough: the slot must run and be confirmed.
    slots[0].confirmed = false;
    EXPECT_FALSE(runs_target_version(slots, c.target)) << c.slot;
    slots[0].confirmed = true;
    slots[0].active = false;
    EXPECT_FALSE(runs_target_version(slots, c.target)) << c.slot;
  }
}

TEST(FirmwareRecords, OutcomeKeepsItsKeyOrderAndLeavesHashesOut) {
  update::FirmwareUpdateOutcome outcome{.product = "mouse_fw",
                                        .result = "success",
                                        .detail = "鼠标固件更新完成",
                                        .from_version = std::nullopt,
                                        .to_version = "1.5.0",
                                        .slots = {ImageSlotInfo{.slot = 0,
                                                                .version = "1.5.0",
                                                                .hash = {1, 2, 3},
                                                                .active = true,
                                                                .confirmed = true,
                                                                .pending = false,
                                                                .bootable = true}}};
  EXPECT_EQ(json::dump_compact(outcome.to_json()),
            R"({"product":"mouse_fw","result":"success","detail":"鼠标固件更新完成",)"
            R"("from_version":null,"to_version":"1.5.0","slots":[{"slot":0,"version":"1.5.0",)"
            R"("active":true,"confirmed":true,"pending":false,"bootable":true}]})");
}

// ---- probe and check
// ------------------------------------------------------------------------------

TEST_F(FirmwareFlowTest, ProbeReadsTheRunningVersion) {
  add_mouse();
  auto probe = run(probe_firmware(engine(), options()));
  EXPECT_EQ(probe.version, "1.4.0");
  EXPECT_EQ(probe.address, kMouseAddress);
  auto versions = run(read_device_firmware_versions(engine(), options()));
  EXPECT_EQ(json::dump_compact(versions.to_json()), R"({"mouse_version":"1.4.0"})");
  EXPECT_FALSE(mouse_->connected());
}

TEST_F(FirmwareFlowTest, ProbeGivesUpAfterFiftySeconds) {
  auto cfg = settings();
  cfg.ble_address = "AA:BB:CC:DD:EE:FF";
  make(cfg);
  auto o = options();
  std::optional<std::string> asked;
  o.device.read_image_state = [&asked](std::optional<std::string> address)
      -> boost::asio::awaitable<FirmwareDevice::ImageState> {
    asked = address;
    co_await async::sleep_for(1h);  // a mouse that never answers
    co_return std::unexpected(kestovane_transport::TransportError::bluetooth("unreachable"));
  };
  const auto started = clock_.now();
  auto task = rt_.spawn(read_device_firmware_versions(engine(), o));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(kProbeLimit - 100ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(task.is_finished()) << "gave up early";
  ASSERT_TRUE(clock_.advance_until([&] { return task.is_finished(); }, 100ms));
  const auto waited = clock_.now() - started;
  EXPECT_GE(waited, kProbeLimit);
  EXPECT_LT(waited, kProbeLimit + 5s);
  auto versions = task.join_blocking();
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->mouse_version, std::nullopt);
  EXPECT_EQ(asked, "AA:BB:CC:DD:EE:FF");  // the setting, as the pause hands it out
  EXPECT_TRUE(logged("warn", "读取鼠标固件版本失败：设备未及时回应"));
}

TEST_F(FirmwareFlowTest, AnAbandonedProbeStillGivesTheLinkBack) {
  auto o = options();
  o.device.read_image_state =
      [](std::optional<std::string>) -> boost::asio::awaitable<FirmwareDevice::ImageState> {
    co_await async::sleep_for(1h);
    co_return std::unexpected(kestovane_transport::TransportError::bluetooth("unreachable"));
  };
  auto task = rt_.spawn(probe_firmware(engine(), o));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(state([](const EngineInner& s) { return s.connection_status; }),
            ConnectionStatus::Checking);
  task.abort();
  EXPECT_FALSE(task.join_blocking());
  EXPECT_TRUE(eventually([&] {
    return state([](const EngineInner& s) {
      return !s.audio_paused && s.connection_status == ConnectionStatus::Disconnected;
    });
  }));
  auto next = rt_.spawn(engine().lock_connection());
  EXPECT_TRUE(eventually([&] { return next.is_finished(); })) << "the connection lock is free";
}

TEST_F(FirmwareFlowTest, CheckWithoutAMouseAsksWithoutCurrentVersion) {
  service_.script_check(std::vector<json::Json>{
      json::Json{{"update_available", true}, {"version", "1.3.0"}, {"message", ""}}});
  auto checked = run(check_firmware_update(engine(), "mouse_fw", options()), false);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->current_version, std::nullopt);
  EXPECT_TRUE(logged("warn", "读取鼠标固件版本失败：device not found: " +
                                 std::string(kestovane_transport::ble::kNotFoundText)))
      << logs().front().message;
  const auto checks = service_.requests_to("/v1/firmware/check");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].target.find("current="), std::string::npos) << checks[0].target;
  EXPECT_EQ(events().status_lines(),
            (std::vector<std::string>{"checking 5 正在读取设备固件版本…",
                                      "checking 40 正在向更新服务查询…",
                                      "available 100 发现新版本 1.3.0（当前 未知） +info"}));
}

TEST_F(FirmwareFlowTest, CheckEndsInOneFinalStatus) {
  add_mouse();
  struct Case {
    json::Json reply;
    std::string last;
  };
  const Case cases[] = {
      {testing::blocked_reply("请联系售后"), "blocked 100 请联系售后 +info"},
      {testing::blocked_reply(), "blocked 100  +info"},
      {testing::up_to_date_reply(), "up_to_date 100 当前固件已是最新版本 +info"},
      {testing::up_to_date_reply("已是稳定版"), "up_to_date 100 已是稳定版 +info"},
      {json::Json{{"update_available", true}, {"version", "1.5.0"}},
       "available 100 发现新版本 1.5.0（当前 1.4.0） +info"},
  };
  for (const auto& c : cases) {
    events().clear();
    service_.script_check(std::vector<json::Json>{c.reply});
    auto checked = run(check_for_device(engine(), "mouse_fw", options()));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->address, kMouseAddress);
    EXPECT_EQ(checked->info.current_version, "1.4.0");
    const auto statuses = events().statuses();
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(describe(statuses.back()), c.last);
    EXPECT_EQ(statuses.back().info, checked->info);
  }
}

TEST_F(FirmwareFlowTest, CheckRefusalsSendNoStatus) {
  add_mouse();
  struct Case {
    std::string base_url;
    std::string product;
    std::optional<testing::ScriptedReply> policy;
    std::string text;
  };
  const Case cases[] = {
      {service_.base_url(), "keyboard_fw", std::nullopt, "未知固件类型: keyboard_fw"},
      {"  ", "mouse_fw", std::nullopt, std::string(update::NOT_CONFIGURED_TEXT)},
      {"https://api.kestovane.com/", "mouse_fw", std::nullopt,
       std::string(update::NOT_CONFIGURED_TEXT)},
      {service_.base_url(), "mouse_fw",
       testing::json_reply(json::Json{{"update_required", true}, {"min_supported", "0.2.0"}}),
       "请先将桌面客户端更新至 0.2.0 或更高版本，再更新鼠标固件"},
  };
  for (const auto& c : cases) {
    auto cfg = settings();
    cfg.cloud_base_url = c.base_url;
    make(cfg);
    if (c.policy) service_.set_policy(*c.policy);
    auto checked = run(check_firmware_update(engine(), c.product, options()));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.text);
    EXPECT_TRUE(events().statuses().empty()) << c.text;
  }
  EXPECT_EQ(mouse_->connect_requests(), 0u) << "the mouse is not touched";
  EXPECT_TRUE(service_.requests_to("/v1/firmware/check").empty());
}

// ---- the local-file upgrade --------------------------------------------------------------------

TEST_F(FirmwareFlowTest, LocalFileThatCannotBeReadNeverPausesTheLink) {
  add_mouse();
  const std::size_t entries = logs().size();
  for (const fs::path& path : {dir_ / "missing.bin", fs::path()}) {
    auto r = run(start_ble_ota(engine(), path, options()));
    ASSERT_FALSE(r);
    EXPECT_EQ(kestovane_transport::to_string(r.error()),
              "protocol mismatch: 读取固件文件失败：No such file or directory");
  }
  auto dir = run(start_ble_ota(engine(), dir_.path(), options()));
  ASSERT_FALSE(dir);
  EXPECT_EQ(kestovane_transport::to_string(dir.error()),
            "protocol mismatch: 读取固件文件失败：Is a directory");
  EXPECT_EQ(logs().size(), entries);
  EXPECT_TRUE(events().ota().empty());
  EXPECT_EQ(events().snapshots(), 0u);
  EXPECT_EQ(mouse_->connect_requests(), 0u);
  EXPECT_EQ(state([](const EngineInner& s) { return s.last_error; }), std::nullopt);
}

TEST_F(FirmwareFlowTest, LocalFileTooShortIsRefusedByTheUpload) {
  add_mouse();
  auto r = run(start_ble_ota(engine(), write_file("short.bin", std::vector<std::uint8_t>(10, 1)),
                             options()));
  ASSERT_FALSE(r);
  const std::string text = "protocol mismatch: 固件镜像文件无效或过小";
  EXPECT_EQ(kestovane_transport::to_string(r.error()), text);
  EXPECT_EQ(events().ota(), (std::vector<OtaProgress>{{"failed", 0, text}}));
  EXPECT_TRUE(logged("warn", text));
  EXPECT_EQ(state([](const EngineInner& s) { return s.last_error; }), text);
  EXPECT_FALSE(state([](const EngineInner& s) { return s.audio_paused || s.ota_running; }));
}

TEST_F(FirmwareFlowTest, LocalFileUpgradeReportsTheUploadAndReturnsTheSlots) {
  auto server = add_mouse();
  const auto image = sim::make_mcuboot_image(1000 - 80);
  auto r = run(start_ble_ota(engine(), write_file("fw.bin", image), options()));
  ASSERT_TRUE(r) << kestovane_transport::to_string(r.error());
  EXPECT_EQ(kestovane_transport::ble::active_slot_version(*r), "1.5.0");
  EXPECT_EQ(server->slot1_image(), image);
  const auto ota = events().ota();
  ASSERT_FALSE(ota.empty());
  EXPECT_EQ(ota.front().stage, "connecting");
  EXPECT_EQ(ota.back(), (OtaProgress{"done", 100, "目标固件已启动并由设备确认"}));
  EXPECT_TRUE(logged("success", "已核对设备、活动镜像哈希和固件自确认状态"));
  EXPECT_EQ(state([](const EngineInner& s) { return s.last_error; }), std::nullopt);
  EXPECT_TRUE(fs::exists(dir_ / "fw.bin"));  // only read
}

TEST_F(FirmwareFlowTest, FailedUploadReportsItsStageAtMost99) {
  using kestovane_transport::TransportError;
  struct Case {
    std::vector<std::uint8_t> reached;  // percents the upload reported before failing
    TransportError error;
    OtaProgress last;
  };
  const Case cases[] = {
      {{2, 40},
       TransportError::bluetooth("link lost"),
       {"failed", 40, "bluetooth error: link lost"}},
      {{2, 100}, TransportError::protocol("x"), {"failed", 99, "protocol mismatch: x"}},
      {{2, 99},
       TransportError::firmware_rolled_back("旧版"),
       {"rolled_back", 99, "固件已回退：旧版"}},
      {{},
       TransportError::firmware_pending("未确认"),
       {"pending_confirmation", 0, "固件待确认：未确认"}},
  };
  const fs::path file = write_file("fw.bin", std::vector<std::uint8_t>(100, 7));
  for (const auto& c : cases) {
    events().clear();
    auto o = options();
    std::optional<std::string> aimed;
    o.device.run_ota = [&c, &aimed](std::optional<std::string> target, std::vector<std::uint8_t>,
                                    kestovane_transport::OtaProgressCallback progress)
        -> boost::asio::awaitable<std::expected<ImageSlots, TransportError>> {
      aimed = target;
      for (auto p : c.reached) progress(OtaProgress{"uploading", p, "…"});
      co_return std::unexpected(c.error);
    };
    auto r = run(flash_mouse(engine(), file, std::string("11:22:33:44:55:66"), o));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(aimed, "11:22:33:44:55:66");
    const auto ota = events().ota();
    ASSERT_EQ(ota.size(), c.reached.size() + 1);
    EXPECT_EQ(ota.back(), c.last);
    EXPECT_EQ(state([](const EngineInner& s) { return s.last_error; }), c.last.detail);
    EXPECT_EQ(logs().front().message, c.last.detail);
  }
}

// ---- the cloud update
// ----------------------------------------------------------------------------

TEST_F(FirmwareFlowTest, CloudUpdateFromCheckToConfirmedVersion) {
  auto server = add_mouse();
  // Without a declared length the file comes in several chunks.
  auto release = publish("1.5.0", ReleaseFlaw::no_length);
  service_.script_check(std::vector<json::Json>{testing::available_reply(release)});
  const auto started = clock_.now();
  auto outcome = run(start_cloud_firmware_update(engine(), "mouse_fw", options()));
  ASSERT_TRUE(outcome) << outcome.error();

  EXPECT_EQ(outcome->product, "mouse_fw");
  EXPECT_EQ(outcome->result, "success");
  EXPECT_EQ(outcome->detail, "鼠标固件更新完成");
  EXPECT_EQ(outcome->from_version, "1.4.0");
  EXPECT_EQ(outcome->to_version, "1.5.0");
  ASSERT_FALSE(outcome->slots.empty());
  EXPECT_TRUE(outcome->slots[0].active && outcome->slots[0].confirmed);
  EXPECT_EQ(outcome->slots[0].version, "1.5.0");
  EXPECT_EQ(server->slot1_image(), image_);

  // Statuses in order; the chunks' own statuses carry no record.
  std::vector<std::string> steps;
  std::vector<FirmwareUpdateStatus> chunks;
  for (const auto& s : events().statuses()) {
    if (s.phase == phase::kDownloading && !s.info)
      chunks.push_back(s);
    else
      steps.push_back(describe(s));
  }
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "checking 5 正在读取设备固件版本…",
                       "checking 40 正在向更新服务查询…",
                       "available 100 发现新版本 1.5.0（当前 1.4.0） +info",
                       "downloading 10 正在下载固件… +info",
                       "verifying 52 SHA-256 校验通过，准备刷写 +info",
                       "applying 55 正在刷写固件… +info",
                       "done 100 鼠标固件更新完成 +info",
                   }));
  ASSERT_FALSE(chunks.empty());
  std::uint64_t previous = 0;
  for (const auto& c : chunks) {
    std::uint64_t received = 0;
    ASSERT_EQ(std::sscanf(c.detail.c_str(), "已下载 %lu/1000 B", &received), 1) << c.detail;
    EXPECT_GT(received, previous);
    EXPECT_EQ(c.percent, update::download_percent(received, 1000)) << c.detail;
    previous = received;
  }
  EXPECT_EQ(chunks.back().detail, "已下载 1000/1000 B");
  EXPECT_EQ(chunks.back().percent, 50);
  EXPECT_EQ(events().lost(), 0u);

  // The file stays; its partial sibling is gone.
  EXPECT_EQ(read_file(dir_ / "updates" / "mouse-1.5.0.bin"), as_text(image_));
  EXPECT_FALSE(fs::exists(dir_ / "updates" / "mouse-1.5.0.partial"));

  // Both checks carry the version read from the mouse.
  const auto checks = service_.requests_to("/v1/firmware/check");
  ASSERT_EQ(checks.size(), 2u);
  for (const auto& c : checks)
    EXPECT_EQ(c.target,
              "/v1/firmware/check?product=mouse_fw&channel=stable&current=1.4.0&install_id=" +
                  settings().install_id);

  // The report, key by key; the time covers at least the mouse's 33 s self-test.
  const auto reports = ota_reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& body = reports[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"install_id", "product", "from_version", "to_version",
                                            "result", "error", "duration_ms"}));
  EXPECT_EQ(body["install_id"], settings().install_id);
  EXPECT_EQ(body["product"], "mouse_fw");
  EXPECT_EQ(body["from_version"], "1.4.0");
  EXPECT_EQ(body["to_version"], "1.5.0");
  EXPECT_EQ(body["result"], "success");
  EXPECT_EQ(body["error"], "");
  const auto duration = std::chrono::milliseconds(body["duration_ms"].get<std::uint64_t>());
  EXPECT_GE(duration, 33s);
  EXPECT_LE(duration, ended_at_ - started);

  EXPECT_TRUE(logged("success", "mouse_fw 云端固件更新完成: 鼠标固件更新完成"));
  EXPECT_TRUE(logged("success", "已核对设备、活动镜像哈希和固件自确认状态"));
  EXPECT_GE(events().snapshots(), 1u);
}

TEST_F(FirmwareFlowTest, CloudUpdateEndingsAfterTheTransfer) {
  struct Case {
    std::string version;  // what the service announces; the image is 1.5.0
    sim::BootOutcome boot;
    std::string last;     // the last status
    std::string result;   // the report's result
    std::string failure;  // empty: success
  };
  const Case cases[] = {
      {"1.5.0+0", sim::BootOutcome::Confirm, "done 100 鼠标固件更新完成 +info", "success", ""},
      {"1.5.0", sim::BootOutcome::Pending,
       "pending_confirmation 99 固件待确认：目标镜像尚未成为已确认的活动镜像",
       "pending_confirmation", "固件待确认：目标镜像尚未成为已确认的活动镜像"},
      {"1.5.0", sim::BootOutcome::RollBack, "", "rolled_back", "固件已回退："},
      // The mouse confirmed an image, but not the version announced.
      {"1.6.0", sim::BootOutcome::Confirm,
       "pending_confirmation 99 设备尚未确认运行目标固件，请重连鼠标并检查版本",
       "pending_confirmation", "设备尚未确认运行目标固件，请重连鼠标并检查版本"},
  };
  for (const auto& c : cases) {
    bt_ = sim::SimBluetooth();
    kestovane_platform::ble::set_system_manager(bt_.manager());
    sim::SmpServerConfig server;
    server.outcome = c.boot;
    add_mouse(server);
    make(settings());
    auto release = publish(c.version);
    service_.script_check(std::vector<json::Json>{testing::available_reply(release)});
    auto outcome = run(start_cloud_firmware_update(engine(), "mouse_fw", options()));
    const auto statuses = events().statuses();
    ASSERT_FALSE(statuses.empty());
    const auto reports = ota_reports();
    ASSERT_FALSE(reports.empty());
    const auto& report = reports.back();
    EXPECT_EQ(report["result"], c.result) << c.version;
    EXPECT_EQ(report["to_version"], c.version);
    if (c.failure.empty()) {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(outcome->to_version, c.version);
      EXPECT_EQ(report["error"], "");
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_TRUE(outcome.error().starts_with(c.failure)) << outcome.error();
      EXPECT_EQ(report["error"], outcome.error());
      EXPECT_EQ(statuses.back().detail, outcome.error());
      EXPECT_EQ(statuses.back().percent, 99);
      EXPECT_EQ(statuses.back().phase, c.result);
    }
    if (!c.last.empty()) {
      EXPECT_EQ(describe(statuses.back()), c.last);
    }
  }
}

TEST_F(FirmwareFlowTest, CloudUpdateStopsWhenTheReleaseChangedMeanwhile) {
  auto server = add_mouse();
  auto release = publish("1.5.0");
  const auto available = testing::available_reply(release);
  auto other_digest = available;
  other_digest["artifact"]["sha256"] = std::string(64, 'a');
  auto other_version = available;
  other_version["version"] = "1.5.1";
  struct Case {
    testing::ScriptedReply second;
    std::string text;
  };
  const Case cases[] = {
      {testing::json_reply(other_version), "发布状态已变化，请重新检查鼠标固件"},
      {testing::json_reply(other_digest), "发布状态已变化，请重新检查鼠标固件"},
      {testing::json_reply(testing::blocked_reply("撤回")), "发布状态已变化，请重新检查鼠标固件"},
      {testing::json_reply(testing::up_to_date_reply()), "发布状态已变化，请重新检查鼠标固件"},
      {testing::ScriptedReply{.status = 503,
                              .body = "维护中",
                              .content_type = "text/plain",
                              .declare_length = true,
                              .trickle = false},
       "刷写前无法复查固件发布状态：更新服务返回 HTTP 503: 维护中"},
  };
  for (const auto& c : cases) {
    events().clear();
    service_.script_check({testing::json_reply(available), c.second});
    auto outcome = run(start_cloud_firmware_update(engine(), "mouse_fw", options()));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.text);
    const auto lines = events().status_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "verifying 52 SHA-256 校验通过，准备刷写 +info");
    EXPECT_EQ(lines.back(), "error 100 " + c.text);
    EXPECT_EQ(ota_reports().back()["result"], "aborted");
    EXPECT_EQ(ota_reports().back()["error"], c.text);
    EXPECT_TRUE(events().ota().empty()) << "no transfer";
    // The verified file stays for a later run.
    EXPECT_TRUE(fs::exists(dir_ / "updates" / "mouse-1.5.0.bin"));
  }
  for (const auto& line : server->requests()) EXPECT_FALSE(line.starts_with("1/1 ")) << line;
}

TEST_F(FirmwareFlowTest, CloudUpdateDiscardsADownloadThatDoesNotMatch) {
  auto server = add_mouse();
  struct Case {
    ReleaseFlaw flaw;
    std::string text;  // prefix
  };
  const Case cases[] = {
      {ReleaseFlaw::missing_file, "下载固件失败: HTTP 404"},
      {ReleaseFlaw::wrong_digest, "固件校验失败：期望 SHA-256 "},
      {ReleaseFlaw::wrong_size, "固件大小不符：期望 1016 B，实际 1000 B，已丢弃文件"},
      {ReleaseFlaw::over_long, "固件大小不符：期望 500 B，实际超过 500 B，已丢弃文件"},
  };
  for (const auto& c : cases) {
    events().clear();
    auto release = publish("1.5.0", c.flaw);
    service_.script_check(std::vector<json::Json>{testing::available_reply(release)});
    auto outcome = run(start_cloud_firmware_update(engine(), "mouse_fw", options()));
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with(c.text)) << outcome.error();
    const auto statuses = events().statuses();
    EXPECT_EQ(describe(statuses.back()), "error 100 " + outcome.error());
    EXPECT_EQ(ota_reports().back()["result"], "failed");
    EXPECT_EQ(ota_reports().back()["error"], outcome.error());
    EXPECT_FALSE(fs::exists(dir_ / "updates" / "mouse-1.5.0.partial")) << c.text;
    EXPECT_FALSE(fs::exists(dir_ / "updates" / "mouse-1.5.0.bin")) << c.text;
    EXPECT_TRUE(events().ota().empty());
  }
  EXPECT_EQ(service_.requests_to("/v1/firmware/check").size(), std::size(cases));
  for (const auto& line : server->requests()) EXPECT_FALSE(line.starts_with("1/1 ")) << line;
}

TEST_F(FirmwareFlowTest, CloudUpdateRefusalsBeforeTheDownload) {
  auto release = publish("1.5.0");
  auto no_artifact = testing::available_reply(release);
  no_artifact.erase("artifact");
  struct Case {
    bool mouse;
    std::string product;
    json::Json reply;
    std::string text;
    std::size_t statuses;
  };
  const Case cases[] = {
      {true, "keyboard_fw", testing::available_reply(release), "未知固件类型: keyboard_fw", 0},
      {true, "mouse_fw", testing::blocked_reply(), "当前固件版本过旧，无法直接升级，请联系售后", 3},
      {true, "mouse_fw", testing::blocked_reply("请联系售后"), "请联系售后", 3},
      // Nothing to do and nothing said: the user still reads why.
      {true, "mouse_fw", testing::up_to_date_reply(), "当前固件已是最新版本", 3},
      {true, "mouse_fw", testing::up_to_date_reply("已是最新"), "已是最新", 3},
      {true, "mouse_fw", no_artifact, "该版本缺少固件文件", 3},
      {false, "mouse_fw", testing::available_reply(release), "尚未识别目标鼠标，请连接后重试", 3},
  };
  for (const auto& c : cases) {
    bt_ = sim::SimBluetooth();
    kestovane_platform::ble::set_system_manager(bt_.manager());
    if (c.mouse) add_mouse();
    make(settings());
    service_.script_check(std::vector<json::Json>{c.reply});
    auto outcome = run(start_cloud_firmware_update(engine(), c.product, options()), c.mouse);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.text);
    EXPECT_EQ(events().statuses().size(), c.statuses) << c.text;
  }
  EXPECT_TRUE(service_.requests_to("/v1/telemetry/ota").empty());
  EXPECT_FALSE(fs::exists(dir_ / "updates"));
}

TEST_F(FirmwareFlowTest, ASecondUpdateOrTransferIsRefusedWhileOneRuns) {
  add_mouse();
  auto release = publish("1.5.0");
  service_.script_check(std::vector<json::Json>{testing::available_reply(release)});
  auto first = rt_.spawn(start_cloud_firmware_update(engine(), "mouse_fw", options()));
  // The mouse is rebooting; the test clock stands still until driven.
  ASSERT_TRUE(eventually([&] { return events().has_ota_stage("rebooting"); }, 60000ms));
  const auto statuses = events().statuses().size();

  auto second = async::block_on(rt_, start_cloud_firmware_update(engine(), "mouse_fw", options()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "已有固件更新任务正在进行");
  auto local =
      async::block_on(rt_, start_ble_ota(engine(), write_file("fw.bin", image_), options()));
  ASSERT_FALSE(local);
  EXPECT_EQ(kestovane_transport::to_string(local.error()), "bluetooth error: 已有固件升级任务");
  EXPECT_EQ(events().statuses().size(), statuses) << "the refusals send nothing";
  EXPECT_EQ(service_.requests_to("/v1/firmware/check").size(), 2u);

  auto outcome = drive(first);
  ASSERT_TRUE(outcome) << outcome.error();
  // Free again afterwards.
  EXPECT_TRUE(engine().try_lock_firmware_update().has_value());
  EXPECT_TRUE(engine().try_lock_ota().has_value());
}

// ---- the link given back ------------------------------------------------------------------------

class LinkGivenBack : public FirmwareFlowTest {
 protected:
  // A fresh adapter with the mouse, and an engine whose link is connected to it.
  void connect_link(sim::SmpServerConfig server = {}) {
    if (consumer_) consumer_.abort();
    bt_ = sim::SimBluetooth();
    kestovane_platform::ble::set_system_manager(bt_.manager());
    add_mouse(std::move(server));
    starts_ = std::make_shared<std::atomic<std::size_t>>(0);
    make_with_link(settings(), starts_);
    async::block_on(rt_, engine().connect());
    ASSERT_TRUE(eventually([&] { return link_is_up(); }));
    events().clear();
  }
  bool link_is_up() {
    return state([](const EngineInner& s) {
             return s.transport_task && s.connection_status == ConnectionStatus::Connected;
           }) &&
           mouse_->subscribed(sim::kAudioStream);
  }
  std::uint64_t connect_attempts() {
    return state([](const EngineInner& s) { return s.connect_attempts; });
  }

  std::shared_ptr<std::atomic<std::size_t>> starts_;
};

// Every way a firmware operation ends hands the running link back: a new link task per pause,
// connected to the mouse again, nothing left paused.
TEST_F(LinkGivenBack, AfterEveryEndingOfAFirmwareOperation) {
  using Flow = std::function<boost::asio::awaitable<bool>(KestovaneEngine, FirmwareOptions)>;
  const auto never_answers =
      [](std::optional<std::string>) -> boost::asio::awaitable<FirmwareDevice::ImageState> {
    co_await async::sleep_for(1h);
    co_return std::unexpected(TransportError::bluetooth("unreachable"));
  };
  const auto probe = [](KestovaneEngine e, FirmwareOptions o) -> boost::asio::awaitable<bool> {
    auto probing = probe_firmware(std::move(e), std::move(o));
    FirmwareProbe p = co_await std::move(probing);
    co_return p.version.has_value();
  };
  const auto flash = [](fs::path file) -> Flow {
    return [file](KestovaneEngine e, FirmwareOptions o) -> boost::asio::awaitable<bool> {
      auto flashing = start_ble_ota(std::move(e), file, std::move(o));
      auto r = co_await std::move(flashing);
      co_return r.has_value();
    };
  };
  const auto cloud = [](KestovaneEngine e, FirmwareOptions o) -> boost::asio::awaitable<bool> {
    auto updating = start_cloud_firmware_update(std::move(e), "mouse_fw", std::move(o));
    auto r = co_await std::move(updating);
    co_return r.has_value();
  };
  constexpr auto checking = ConnectionStatus::Checking;
  constexpr auto ota = ConnectionStatus::Ota;
  struct Case {
    std::string name;
    Flow flow;
    bool succeeds;
    std::size_t pauses;                       // each gives the link back once
    std::vector<ConnectionStatus> paused_as;  // in order, repeats left out
    sim::BootOutcome boot = sim::BootOutcome::Confirm;
    ReleaseFlaw flaw = ReleaseFlaw::none;
    bool hangs = false;  // the image state read never answers
  };
  const Case cases[] = {
      {"probe", probe, true, 1, {checking}},
      {"probe time-out", probe, false, 1, {checking}, {}, {}, true},
      {"unreadable file", flash(dir_ / "missing.bin"), false, 0, {}},
      {"refused image",
       flash(write_file("short.bin", std::vector<std::uint8_t>(10, 1))),
       false,
       1,
       {ota}},
      {"download failure", cloud, false, 1, {checking}, {}, ReleaseFlaw::missing_file},
      {"rollback", cloud, false, 2, {checking, ota}, sim::BootOutcome::RollBack},
      {"success", cloud, true, 2, {checking, ota}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SmpServerConfig server;
    server.outcome = c.boot;
    connect_link(server);
    service_.script_check(
        std::vector<json::Json>{testing::available_reply(publish("1.5.0", c.flaw))});
    auto o = options();
    if (c.hangs) o.device.read_image_state = never_answers;

    const auto started = clock_.now();
    auto task = rt_.spawn(c.flow(engine(), o));
    EXPECT_EQ(drive(task, !c.hangs), c.succeeds);
    // The time-out is the only wait of a probe that is never answered.
    if (c.hangs) {
      EXPECT_EQ(ended_at_ - started, kProbeLimit);
    }

    ASSERT_TRUE(eventually([&] { return link_is_up(); }));
    EXPECT_EQ(starts_->load(), 1 + c.pauses);
    EXPECT_EQ(connect_attempts(), 1 + c.pauses);
    EXPECT_FALSE(state([](const EngineInner& s) { return s.audio_paused || s.ota_running; }));
    const auto shown = events().shown();
    std::vector<ConnectionStatus> paused;
    for (auto status : shown) {
      if ((status == checking || status == ota) && (paused.empty() || paused.back() != status))
        paused.push_back(status);
    }
    EXPECT_EQ(paused, c.paused_as);
    if (c.pauses > 0) {
      ASSERT_FALSE(shown.empty());
      EXPECT_EQ(shown.back(), ConnectionStatus::Connected);
    }
    EXPECT_EQ(events().lost(), 0u);
    async::block_on(rt_, engine().disconnect());
  }
}

TEST_F(LinkGivenBack, ALinkStoppedBeforeAProbeStaysStopped) {
  connect_link();
  async::block_on(rt_, engine().disconnect());
  auto probe = run(probe_firmware(engine(), options()));
  EXPECT_EQ(probe.version, "1.4.0");
  // Well past the reconnect pause: nothing starts a link of its own.
  clock_.advance(10s);
  EXPECT_EQ(starts_->load(), 1u);
  EXPECT_EQ(connect_attempts(), 1u);
  state([](const EngineInner& s) {
    EXPECT_FALSE(s.transport_task || s.audio_paused);
    EXPECT_EQ(s.connection_status, ConnectionStatus::Disconnected);
  });
  EXPECT_FALSE(mouse_->connected());
  const auto shown = events().shown();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), ConnectionStatus::Disconnected);
}

TEST_F(FirmwareFlowTest, NoReportWhenTelemetryIsOffOrHasNoInstallation) {
  add_mouse();
  auto release = publish("1.5.0", ReleaseFlaw::missing_file);
  struct Case {
    bool telemetry;
    std::string install_id;
  };
  for (const Case& c : {Case{false, "0123456789abcdef0123456789abcdef"}, Case{true, "   "}}) {
    auto cfg = settings();
    cfg.telemetry_enabled = c.telemetry;
    cfg.install_id = c.install_id;
    make(cfg);
    service_.script_check(std::vector<json::Json>{testing::available_reply(release)});
    auto outcome = run(start_cloud_firmware_update(engine(), "mouse_fw", options()));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "下载固件失败: HTTP 404");
  }
  EXPECT_TRUE(service_.requests_to("/v1/telemetry/ota").empty());
  EXPECT_TRUE(service_.requests_to("/v1/telemetry/install").empty());
}

TEST_F(FirmwareFlowTest, InstallationReportOnceWithItsFourKeys) {
  async::block_on(rt_, send_install_heartbeat(engine()));
  const auto sent = service_.requests_to("/v1/telemetry/install");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"install_id":")" + settings().install_id +
                              R"(","app_version":"0.1.0","os":"windows","arch":"x86_64"})");
  auto cfg = settings();
  cfg.telemetry_enabled = false;
  make(cfg);
  async::block_on(rt_, send_install_heartbeat(engine()));
  EXPECT_EQ(service_.requests_to("/v1/telemetry/install").size(), 1u);
}

}  // namespace
}  // namespace kestovane_core::engine
