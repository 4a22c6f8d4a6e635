// The engine's firmware flows end to end: the loopback update service on one side, the
// simulated mouse with its boot loader on the other, the engine's events and log in between.
#include "firmware_flow_support.hpp"

namespace kestovane_core::engine {
namespace {

// The shared helpers are declared here, beside the other files' helpers of this unity batch,
// rather than only reached through the directive, which those would hide.
using namespace firmware_test;
using firmware_test::as_text;
using firmware_test::describe;
using firmware_test::EventLog;
using firmware_test::FirmwareFlowTest;
using firmware_test::kMouseAddress;

// ---- the "+0" rule ------------------------------------------------------------------------------

TEST(FirmwareVersionRule, TrailingZeroBuildsAreIgnored) {
  // Each row puts one version in the slot and one in the target. The "+0" may stand on either
  // side, and repeats go too: "1.2.0+0+0" matches "1.2.0". Only the exact suffix counts, so "+00"
  // and "+1" still name different builds. Two empty versions match each other.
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
    // The slot starts out active and confirmed, so the first expectation depends on the two
    // version strings alone.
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
    // The row's own expectation plays no part from here on: even a row whose versions match has to
    // answer false.
    EXPECT_FALSE(runs_target_version(slots, c.target)) << c.slot;
    // The flag is put back before the other is cleared, so that each refusal can be blamed on a
    // single flag.
    slots[0].confirmed = true;
    slots[0].active = false;
    EXPECT_FALSE(runs_target_version(slots, c.target)) << c.slot;
  }
}

TEST(FirmwareRecords, OutcomeKeepsItsKeyOrderAndLeavesHashesOut) {
  // The hash is given real bytes so that its absence from the JSON shows it is left out, not
  // merely empty.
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
  // Comparing the dumped text pins the key order as well as the values. A missing from_version is
  // written as null; the key does not disappear.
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
  // The same read as above through the call that returns the record for the user interface, which
  // holds only the version and not the address.
  auto versions = run(read_device_firmware_versions(engine(), options()));
  EXPECT_EQ(json::dump_compact(versions.to_json()), R"({"mouse_version":"1.4.0"})");
  // Neither read may keep the mouse: both connections have to be closed by the time the calls
  // return.
  EXPECT_FALSE(mouse_->connected());
}

TEST_F(FirmwareFlowTest, ProbeGivesUpAfterFiftySeconds) {
  auto cfg = settings();
  // No mouse is added in this test. The address only has to travel from the settings to the
  // replaced read below.
  cfg.ble_address = "AA:BB:CC:DD:EE:FF";
  make(cfg);
  auto o = options();
  std::optional<std::string> asked;
  o.device.read_image_state = [&asked](std::optional<std::string> address)
      -> boost::asio::awaitable<FirmwareDevice::ImageState> {
    asked = address;
    // An hour lies far beyond the limit plus the tolerance checked below, so the error after it
    // can't be what ends the probe.
    co_await async::sleep_for(1h);  // a mouse that never answers
    co_return std::unexpected(kestovane_transport::TransportError::bluetooth("unreachable"));
  };
  const auto started = clock_.now();
  auto task = rt_.spawn(read_device_firmware_versions(engine(), o));
  // The clock may move only once the read is asleep on it. Time advanced earlier would pass before
  // the probe had begun to wait and would spoil the measured duration.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // This stops just short of the limit. The short real sleep then gives the runtime's threads a
  // chance to finish the task, so a limit that fires early is noticed.
  clock_.advance(kProbeLimit - 100ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(task.is_finished()) << "gave up early";
  // The clock now moves in 100 ms steps until the task ends. It may take a few steps more than
  // needed while the task winds up, which is what the 5 s tolerance below allows for.
  ASSERT_TRUE(clock_.advance_until([&] { return task.is_finished(); }, 100ms));
  const auto waited = clock_.now() - started;
  EXPECT_GE(waited, kProbeLimit);
  EXPECT_LT(waited, kProbeLimit + 5s);
  // Giving up is no failure for the caller: the task delivers its record with the version left
  // empty, and the reason goes to the log as a warning.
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
  // A sleeper on the clock means the probe has reached the image state read, so the link is
  // already paused and the status must show it.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(state([](const EngineInner& s) { return s.connection_status; }),
            ConnectionStatus::Checking);
  // The abort hits the probe in the middle of its wait. Code placed after that wait never runs, so
  // giving the link back can't depend on the probe reaching its normal end.
  task.abort();
  EXPECT_FALSE(task.join_blocking());
  // The link may be given back a little after the join returns, so the state is polled. No link
  // was running before the probe, hence Disconnected and not Connected.
  EXPECT_TRUE(eventually([&] {
    return state([](const EngineInner& s) {
      return !s.audio_paused && s.connection_status == ConnectionStatus::Disconnected;
    });
  }));
  // The lock is taken in a task of its own: if the probe still held it, the poll would run out and
  // fail instead of blocking the test for good.
  auto next = rt_.spawn(engine().lock_connection());
  EXPECT_TRUE(eventually([&] { return next.is_finished(); })) << "the connection lock is free";
}

TEST_F(FirmwareFlowTest, CheckWithoutAMouseAsksWithoutCurrentVersion) {
  service_.script_check(std::vector<json::Json>{
      json::Json{{"update_available", true}, {"version", "1.3.0"}, {"message", ""}}});
  auto checked = run(check_firmware_update(engine(), "mouse_fw", options()), false);
  ASSERT_TRUE(checked) << checked.error();
  // A mouse that can't be found does not fail the check. It only leaves the current version
  // unknown.
  EXPECT_EQ(checked->current_version, std::nullopt);
  EXPECT_TRUE(logged("warn", "读取鼠标固件版本失败：device not found: " +
                                 std::string(kestovane_transport::ble::kNotFoundText)))
      << logs().front().message;
  const auto checks = service_.requests_to("/v1/firmware/check");
  ASSERT_EQ(checks.size(), 1u);
  // The parameter is left out altogether, not sent with an empty value.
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
  // A block with no message keeps its empty text, hence the two spaces in the second row, while an
  // up-to-date reply with no message gets a standard sentence. The text for an available version
  // is put together from the new and the current version.
  const Case cases[] = {
      {testing::blocked_reply("请联系售后"), "blocked 100 请联系售后 +info"},
      {testing::blocked_reply(), "blocked 100  +info"},
      {testing::up_to_date_reply(), "up_to_date 100 当前固件已是最新版本 +info"},
      {testing::up_to_date_reply("已是稳定版"), "up_to_date 100 已是稳定版 +info"},
      {json::Json{{"update_available", true}, {"version", "1.5.0"}},
       "available 100 发现新版本 1.5.0（当前 1.4.0） +info"},
  };
  for (const auto& c : cases) {
    // The events start empty for each row, so the three statuses counted below are two checking
    // steps and one final status of this row alone.
    events().clear();
    service_.script_check(std::vector<json::Json>{c.reply});
    auto checked = run(check_for_device(engine(), "mouse_fw", options()));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->address, kMouseAddress);
    EXPECT_EQ(checked->info.current_version, "1.4.0");
    const auto statuses = events().statuses();
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(describe(statuses.back()), c.last);
    // The final status carries the very record that the caller gets, so a listener needs no second
    // query.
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
  // An address of spaces counts as not configured, and so does the one in the third row. In the
  // last row the service is reachable, but its policy asks for a newer client, and min_supported
  // is worked into the text.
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
    // The address is part of the settings, so every row needs an engine of its own.
    make(cfg);
    if (c.policy) service_.set_policy(*c.policy);
    auto checked = run(check_firmware_update(engine(), c.product, options()));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.text);
    EXPECT_TRUE(events().statuses().empty()) << c.text;
  }
  // Both counts run over all four rows, so a single connection or check request in any of them
  // would show here.
  EXPECT_EQ(mouse_->connect_requests(), 0u) << "the mouse is not touched";
  EXPECT_TRUE(service_.requests_to("/v1/firmware/check").empty());
}

// ---- the local-file upgrade --------------------------------------------------------------------

TEST_F(FirmwareFlowTest, LocalFileThatCannotBeReadNeverPausesTheLink) {
  add_mouse();
  // The number of entries is noted first, so the comparison at the end shows that no refusal wrote
  // to the log.
  const std::size_t entries = logs().size();
  // An empty path is treated like a missing file and gives the same text.
  for (const fs::path& path : {dir_ / "missing.bin", fs::path()}) {
    auto r = run(start_ble_ota(engine(), path, options()));
    ASSERT_FALSE(r);
    EXPECT_EQ(kestovane_transport::to_string(r.error()),
              "protocol mismatch: 读取固件文件失败：No such file or directory");
  }
  // A directory exists but can't be read as a file, so it fails with a different system message.
  auto dir = run(start_ble_ota(engine(), dir_.path(), options()));
  ASSERT_FALSE(dir);
  EXPECT_EQ(kestovane_transport::to_string(dir.error()),
            "protocol mismatch: 读取固件文件失败：Is a directory");
  EXPECT_EQ(logs().size(), entries);
  EXPECT_TRUE(events().ota().empty());
  EXPECT_EQ(events().snapshots(), 0u);
  EXPECT_EQ(mouse_->connect_requests(), 0u);
  // The error goes to the caller only and is not kept as the engine's last error, unlike an image
  // refused by the upload.
  EXPECT_EQ(state([](const EngineInner& s) { return s.last_error; }), std::nullopt);
}

TEST_F(FirmwareFlowTest, LocalFileTooShortIsRefusedByTheUpload) {
  add_mouse();
  // Ten bytes can be read without trouble, so the flow gets past the file and fails in the upload.
  // From there the same text goes to the caller, the upload events, the log and the last error.
  auto r = run(start_ble_ota(engine(), write_file("short.bin", std::vector<std::uint8_t>(10, 1)),
                             options()));
  ASSERT_FALSE(r);
  const std::string text = "protocol mismatch: 固件镜像文件无效或过小";
  EXPECT_EQ(kestovane_transport::to_string(r.error()), text);
  // Nothing was reported before the refusal, so the single event stands at 0 percent.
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
  // The file has to arrive in the mouse's second slot byte for byte.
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
  // The final event keeps the last percent reached, capped at 99: 40 stays 40, 100 becomes 99, and
  // with nothing reported it is 0. The kind of error picks the stage, so a rollback or a missing
  // confirmation is not shown as plain "failed".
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
  // The content is no real image. The upload is replaced below, so the file only has to be
  // readable.
  const fs::path file = write_file("fw.bin", std::vector<std::uint8_t>(100, 7));
  for (const auto& c : cases) {
    events().clear();
    auto o = options();
    std::optional<std::string> aimed;
    // The replacement refers to the row and to the local address, both of which outlive it because
    // run waits for the outcome inside the loop body.
    o.device.run_ota = [&c, &aimed](std::optional<std::string> target, std::vector<std::uint8_t>,
                                    kestovane_transport::OtaProgressCallback progress)
        -> boost::asio::awaitable<std::expected<ImageSlots, TransportError>> {
      aimed = target;
      for (auto p : c.reached) progress(OtaProgress{"uploading", p, "…"});
      co_return std::unexpected(c.error);
    };
    auto r = run(flash_mouse(engine(), file, std::string("11:22:33:44:55:66"), o));
    ASSERT_FALSE(r);
    // The caller gets the typed error unchanged, while the event, the last error and the log carry
    // its text.
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(aimed, "11:22:33:44:55:66");
    const auto ota = events().ota();
    // One event for each percent reported, plus the final one.
    ASSERT_EQ(ota.size(), c.reached.size() + 1);
    EXPECT_EQ(ota.back(), c.last);
    EXPECT_EQ(state([](const EngineInner& s) { return s.last_error; }), c.last.detail);
    // The newest log entry comes first, so the front one belongs to this row.
    EXPECT_EQ(logs().front().message, c.last.detail);
  }
}

}  // namespace
}  // namespace kestovane_core::engine
