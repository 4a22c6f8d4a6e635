// The engine's cloud firmware update end to end, the link given back after every firmware
// operation, and the installation report: the loopback update service on one side, the
// simulated mouse with its boot loader on the other.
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

// ---- the cloud update
// ----------------------------------------------------------------------------

TEST_F(FirmwareFlowTest, CloudUpdateFromCheckToConfirmedVersion) {
  auto server = add_mouse();
  // Without a declared length the file comes in several chunks.
  auto release = publish("1.5.0", ReleaseFlaw::no_length);
  // The one scripted reply serves both checks of an update: the first before the download, and the
  // second just before flashing.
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
  // What reached the mouse is compared with the published image byte for byte, so the success does
  // not rest on the version text alone.
  EXPECT_EQ(server->slot1_image(), image_);

  // Statuses in order; the chunks' own statuses carry no record.
  std::vector<std::string> steps;
  std::vector<FirmwareUpdateStatus> chunks;
  for (const auto& s : events().statuses()) {
    // The first downloading status carries the record and belongs to the fixed steps. Those
    // without one come from the chunks, and their number depends on how the transfer was split, so
    // they are checked apart.
    if (s.phase == phase::kDownloading && !s.info)
      chunks.push_back(s);
    else
      steps.push_back(describe(s));
  }
  // The second check sends no status of its own: "verifying" is followed directly by "applying".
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
    // The byte count is read back out of the text, so that the percent can be checked against the
    // same amount. The total of 1000 comes from the release, since the response declares no
    // length.
    ASSERT_EQ(std::sscanf(c.detail.c_str(), "已下载 %lu/1000 B", &received), 1) << c.detail;
    // Each chunk status must report more than the one before, so neither a repeat nor a step back
    // passes.
    EXPECT_GT(received, previous);
    EXPECT_EQ(c.percent, update::download_percent(received, 1000)) << c.detail;
    previous = received;
  }
  EXPECT_EQ(chunks.back().detail, "已下载 1000/1000 B");
  // The download ends at 50 of the overall percent: 1000 of 1000 bytes gives 50, and the verifying
  // status continues at 52.
  EXPECT_EQ(chunks.back().percent, 50);
  EXPECT_EQ(events().lost(), 0u);

  // The file stays; its partial sibling is gone.
  EXPECT_EQ(read_file(dir_ / "updates" / "mouse-1.5.0.bin"), as_text(image_));
  EXPECT_FALSE(fs::exists(dir_ / "updates" / "mouse-1.5.0.partial"));

  // Both checks carry the version read from the mouse.
  const auto checks = service_.requests_to("/v1/firmware/check");
  ASSERT_EQ(checks.size(), 2u);
  // The repeated check has to ask the same question as the first, down to the channel and the
  // installation, or its answer could not be compared.
  for (const auto& c : checks)
    EXPECT_EQ(c.target,
              "/v1/firmware/check?product=mouse_fw&channel=stable&current=1.4.0&install_id=" +
                  settings().install_id);

  // The report, key by key; the time covers at least the mouse's 33 s self-test.
  const auto reports = ota_reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& body = reports[0];
  // The keys are gathered in the order of the body and compared as a sequence. The expected order
  // is not alphabetical, so this also relies on the JSON type keeping the order of insertion.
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
  // The upper bound is the whole run as the test clock saw it, so the reported time can't be
  // longer than the update itself.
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
  // The first row passes by the "+0" rule: the mouse runs 1.5.0 and the service announced 1.5.0+0.
  // In the last row the mouse confirms 1.5.0 while 1.6.0 was announced, which counts as pending
  // and not as success. The rollback row leaves its last status empty, so only the start of its
  // text is checked.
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
    // Each row needs a mouse that has not been updated yet, so the adapter and the mouse on it are
    // made anew.
    bt_ = sim::SimBluetooth();
    // The engine finds the adapter through this global setting, so it must point to the new one
    // before the row's engine is used.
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
    // The service outlives the rows and keeps collecting reports, so the last one is the one that
    // belongs to this row.
    const auto reports = ota_reports();
    ASSERT_FALSE(reports.empty());
    const auto& report = reports.back();
    EXPECT_EQ(report["result"], c.result) << c.version;
    // The report names the version as announced, with its "+0", and not the one read from the
    // mouse.
    EXPECT_EQ(report["to_version"], c.version);
    if (c.failure.empty()) {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(outcome->to_version, c.version);
      EXPECT_EQ(report["error"], "");
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_TRUE(outcome.error().starts_with(c.failure)) << outcome.error();
      // One text serves the caller, the report and the last status, so the three can be matched
      // with each other.
      EXPECT_EQ(report["error"], outcome.error());
      EXPECT_EQ(statuses.back().detail, outcome.error());
      // Once the transfer has begun, an unfinished update stops at 99. Failures before it end in
      // an "error" status at 100.
      EXPECT_EQ(statuses.back().percent, 99);
      // The phase and the report's result use the same word for these endings.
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
  // Only the digest differs here; the version stays the same. Comparing versions alone would let
  // this replaced file through.
  auto other_digest = available;
  other_digest["artifact"]["sha256"] = std::string(64, 'a');
  auto other_version = available;
  other_version["version"] = "1.5.1";
  struct Case {
    testing::ScriptedReply second;
    std::string text;
  };
  // A reply that differs in any of these ways ends with the same request to check again. Only a
  // check that itself fails has a text of its own, with the service's HTTP status and body in it.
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
    // The replies are used in order: the first one starts the update, and the second answers the
    // check made just before flashing.
    service_.script_check({testing::json_reply(available), c.second});
    auto outcome = run(start_cloud_firmware_update(engine(), "mouse_fw", options()));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.text);
    const auto lines = events().status_lines();
    ASSERT_GE(lines.size(), 2u);
    // The status before the error shows that the download was complete and its digest matched, so
    // it was the second check that stopped the update.
    EXPECT_EQ(lines[lines.size() - 2], "verifying 52 SHA-256 校验通过，准备刷写 +info");
    EXPECT_EQ(lines.back(), "error 100 " + c.text);
    // A release that changed is reported as "aborted", whereas a download that does not match is
    // reported as "failed".
    EXPECT_EQ(ota_reports().back()["result"], "aborted");
    EXPECT_EQ(ota_reports().back()["error"], c.text);
    EXPECT_TRUE(events().ota().empty()) << "no transfer";
    // The verified file stays for a later run.
    EXPECT_TRUE(fs::exists(dir_ / "updates" / "mouse-1.5.0.bin"));
  }
  // The mouse is read for its version in every row, so requests as such are expected. None of them
  // may begin with "1/1 ", whichever row sent it.
  for (const auto& line : server->requests()) EXPECT_FALSE(line.starts_with("1/1 ")) << line;
}

TEST_F(FirmwareFlowTest, CloudUpdateDiscardsADownloadThatDoesNotMatch) {
  auto server = add_mouse();
  struct Case {
    ReleaseFlaw flaw;
    std::string text;  // prefix
  };
  // The sizes tell two cases apart. With 1016 bytes announced the file ends early at 1000, and
  // both numbers are known. With 500 announced the text says only "more than 500", as the count is
  // not followed past the limit.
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
    // Only the start is compared, because the digest message goes on with values that are not
    // written out in the table.
    EXPECT_TRUE(outcome.error().starts_with(c.text)) << outcome.error();
    const auto statuses = events().statuses();
    EXPECT_EQ(describe(statuses.back()), "error 100 " + outcome.error());
    EXPECT_EQ(ota_reports().back()["result"], "failed");
    EXPECT_EQ(ota_reports().back()["error"], outcome.error());
    // Neither name may be left behind: a file under the final name would pass for a verified one
    // in a later run.
    EXPECT_FALSE(fs::exists(dir_ / "updates" / "mouse-1.5.0.partial")) << c.text;
    EXPECT_FALSE(fs::exists(dir_ / "updates" / "mouse-1.5.0.bin")) << c.text;
    EXPECT_TRUE(events().ota().empty());
  }
  // One check for each row: the update ended before the second check, which is made only for a
  // file that has been verified.
  EXPECT_EQ(service_.requests_to("/v1/firmware/check").size(), std::size(cases));
  for (const auto& line : server->requests()) EXPECT_FALSE(line.starts_with("1/1 ")) << line;
}

TEST_F(FirmwareFlowTest, CloudUpdateRefusalsBeforeTheDownload) {
  auto release = publish("1.5.0");
  auto no_artifact = testing::available_reply(release);
  // The release is still announced as available, but without the part that describes its file.
  no_artifact.erase("artifact");
  struct Case {
    bool mouse;
    std::string product;
    json::Json reply;
    std::string text;
    std::size_t statuses;
  };
  // An unknown product is refused before anything is sent, hence 0 statuses. The other rows count
  // 3: two checking steps and one final status. The row without a mouse gets that far as well,
  // because the check works without a version; only then is there no device to aim at.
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
    // The row without a mouse leaves the new adapter empty, so the version read finds nothing.
    if (c.mouse) add_mouse();
    make(settings());
    service_.script_check(std::vector<json::Json>{c.reply});
    auto outcome = run(start_cloud_firmware_update(engine(), c.product, options()), c.mouse);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.text);
    EXPECT_EQ(events().statuses().size(), c.statuses) << c.text;
  }
  // An installation is reported only once a download has been tried, so these refusals send no
  // report and do not even create the folder for the files.
  EXPECT_TRUE(service_.requests_to("/v1/telemetry/ota").empty());
  EXPECT_FALSE(fs::exists(dir_ / "updates"));
}

TEST_F(FirmwareFlowTest, ASecondUpdateOrTransferIsRefusedWhileOneRuns) {
  add_mouse();
  auto release = publish("1.5.0");
  service_.script_check(std::vector<json::Json>{testing::available_reply(release)});
  // The first update is spawned and left alone, so it is still in progress while the other two are
  // tried.
  auto first = rt_.spawn(start_cloud_firmware_update(engine(), "mouse_fw", options()));
  // The mouse is rebooting; the test clock stands still until driven.
  ASSERT_TRUE(eventually([&] { return events().has_ota_stage("rebooting"); }, 60000ms));
  // The number of statuses is noted now, so the comparison below shows that the refusals added
  // none.
  const auto statuses = events().statuses().size();

  // These calls are waited for without moving the test clock. Moving it would let the mouse finish
  // its reboot and the first update come to its end.
  auto second = async::block_on(rt_, start_cloud_firmware_update(engine(), "mouse_fw", options()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "已有固件更新任务正在进行");
  auto local =
      async::block_on(rt_, start_ble_ota(engine(), write_file("fw.bin", image_), options()));
  ASSERT_FALSE(local);
  // The local upgrade is refused at the transfer and not at the cloud update, so it has its own
  // text and comes back as a Bluetooth error.
  EXPECT_EQ(kestovane_transport::to_string(local.error()), "bluetooth error: 已有固件升级任务");
  EXPECT_EQ(events().statuses().size(), statuses) << "the refusals send nothing";
  // Both requests are the first update's own checks, so the refused one never got as far as asking
  // the service.
  EXPECT_EQ(service_.requests_to("/v1/firmware/check").size(), 2u);

  auto outcome = drive(first);
  ASSERT_TRUE(outcome) << outcome.error();
  // Free again afterwards.
  EXPECT_TRUE(engine().try_lock_firmware_update().has_value());
  // Both locks are tried because each of them stood behind one of the refusals above; a leftover
  // hold on either would block the next update or transfer.
  EXPECT_TRUE(engine().try_lock_ota().has_value());
}

// ---- the link given back ------------------------------------------------------------------------

class LinkGivenBack : public FirmwareFlowTest {
 protected:
  // A fresh adapter with the mouse, and an engine whose link is connected to it.
  void connect_link(sim::SmpServerConfig server = {}) {
    // A consumer left from the preceding call is stopped before its engine is replaced. On the
    // first call there is none.
    if (consumer_) consumer_.abort();
    bt_ = sim::SimBluetooth();
    kestovane_platform::ble::set_system_manager(bt_.manager());
    add_mouse(std::move(server));
    // The count starts from 0 on every call. A new counter is made instead of resetting the old
    // one, so a link still holding the old one can't add to this row's number.
    starts_ = std::make_shared<std::atomic<std::size_t>>(0);
    make_with_link(settings(), starts_);
    async::block_on(rt_, engine().connect());
    // An ASSERT leaves only the function it stands in and needs that function to return void, so
    // this helper can't hand back a value.
    ASSERT_TRUE(eventually([&] { return link_is_up(); }));
    // The events of the first connection are dropped, so that the tests see only what the firmware
    // operation itself caused.
    events().clear();
  }
  // The link counts as up only when the engine has a running task, shows Connected, and the mouse
  // has its audio stream subscribed. The engine's own state would not prove that the mouse is
  // really being listened to.
  bool link_is_up() {
    return state([](const EngineInner& s) {
             return s.transport_task && s.connection_status == ConnectionStatus::Connected;
           }) &&
           mouse_->subscribed(sim::kAudioStream);
  }
  std::uint64_t connect_attempts() {
    return state([](const EngineInner& s) { return s.connect_attempts; });
  }

  // Counts the link tasks started since the last connect_link, the first one included.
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
    // The captured path lives in the function object and not in the coroutine, so the object has
    // to outlive the run. The table of cases holds it until the loop is over.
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
    // A full cloud update pauses twice, once to read the version and once for the transfer. A
    // failed download has had only the first of these, and a file that can't be read has had none.
    std::size_t pauses;                       // each gives the link back once
    std::vector<ConnectionStatus> paused_as;  // in order, repeats left out
    sim::BootOutcome boot = sim::BootOutcome::Confirm;
    ReleaseFlaw flaw = ReleaseFlaw::none;
    bool hangs = false;  // the image state read never answers
  };
  // An empty pair of braces in a row gives the enum's zero value and not the default named in the
  // struct. The two rows that skip the boot outcome this way never get as far as booting a new
  // image.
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
    // The release is published and scripted for every row, though only the cloud flows ask for it.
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

    // The new link connects in a task of its own and may still be on its way when the operation
    // returns, so this is polled.
    ASSERT_TRUE(eventually([&] { return link_is_up(); }));
    // The first start comes from connect_link and one more from every pause, so a successful cloud
    // update makes 1 + 2 = 3. More than that would mean that a link was handed back twice.
    EXPECT_EQ(starts_->load(), 1 + c.pauses);
    // The number of attempts equals the number of starts, so each new link reached the mouse at
    // its first try.
    EXPECT_EQ(connect_attempts(), 1 + c.pauses);
    EXPECT_FALSE(state([](const EngineInner& s) { return s.audio_paused || s.ota_running; }));
    const auto shown = events().shown();
    std::vector<ConnectionStatus> paused;
    for (auto status : shown) {
      // Repeats are folded together and everything else is skipped: Checking, Checking, Connected,
      // Ota becomes Checking, Ota. Two pauses of the same kind in a row would look like one here,
      // which is why the starts are counted as well.
      if ((status == checking || status == ota) && (paused.empty() || paused.back() != status))
        paused.push_back(status);
    }
    EXPECT_EQ(paused, c.paused_as);
    // Without a pause nothing has to be shown at all, so the last status is looked at only for
    // rows that paused.
    if (c.pauses > 0) {
      ASSERT_FALSE(shown.empty());
      EXPECT_EQ(shown.back(), ConnectionStatus::Connected);
    }
    EXPECT_EQ(events().lost(), 0u);
    // The link is stopped before the next row takes the adapter and the mouse away from under it.
    async::block_on(rt_, engine().disconnect());
  }
}

TEST_F(LinkGivenBack, ALinkStoppedBeforeAProbeStaysStopped) {
  connect_link();
  // The user's stop comes first, so the probe finds no running link and has nothing to restore.
  async::block_on(rt_, engine().disconnect());
  auto probe = run(probe_firmware(engine(), options()));
  EXPECT_EQ(probe.version, "1.4.0");
  // Well past the reconnect pause: nothing starts a link of its own.
  clock_.advance(10s);
  // The single start and the single attempt are those of connect_link itself; the probe's own
  // connection to the mouse does not count as a link.
  EXPECT_EQ(starts_->load(), 1u);
  EXPECT_EQ(connect_attempts(), 1u);
  state([](const EngineInner& s) {
    EXPECT_FALSE(s.transport_task || s.audio_paused);
    EXPECT_EQ(s.connection_status, ConnectionStatus::Disconnected);
  });
  EXPECT_FALSE(mouse_->connected());
  const auto shown = events().shown();
  ASSERT_FALSE(shown.empty());
  // The probe's Checking must not be the last thing shown: the status returns to what it was
  // before.
  EXPECT_EQ(shown.back(), ConnectionStatus::Disconnected);
}

TEST_F(FirmwareFlowTest, NoReportWhenTelemetryIsOffOrHasNoInstallation) {
  add_mouse();
  // The missing file makes the update fail at the download, a point where a report is normally
  // sent, so its absence is due to the settings alone.
  auto release = publish("1.5.0", ReleaseFlaw::missing_file);
  struct Case {
    bool telemetry;
    std::string install_id;
  };
  // The first row has a usable id but telemetry switched off; the second has it switched on with
  // an id of spaces, which counts as none.
  for (const Case& c : {Case{false, "0123456789abcdef0123456789abcdef"}, Case{true, "   "}}) {
    auto cfg = settings();
    cfg.telemetry_enabled = c.telemetry;
    cfg.install_id = c.install_id;
    make(cfg);
    service_.script_check(std::vector<json::Json>{testing::available_reply(release)});
    auto outcome = run(start_cloud_firmware_update(engine(), "mouse_fw", options()));
    ASSERT_FALSE(outcome);
    // The update ends the same way with or without a report.
    EXPECT_EQ(outcome.error(), "下载固件失败: HTTP 404");
  }
  EXPECT_TRUE(service_.requests_to("/v1/telemetry/ota").empty());
  // The installation report is held back as well, not just the one about the update.
  EXPECT_TRUE(service_.requests_to("/v1/telemetry/install").empty());
}

TEST_F(FirmwareFlowTest, InstallationReportOnceWithItsFourKeys) {
  async::block_on(rt_, send_install_heartbeat(engine()));
  const auto sent = service_.requests_to("/v1/telemetry/install");
  ASSERT_EQ(sent.size(), 1u);
  // The whole body is compared as text, so an added key, a changed order or different spacing
  // would fail.
  EXPECT_EQ(sent[0].body, R"({"install_id":")" + settings().install_id +
                              R"(","app_version":"0.1.0","os":"windows","arch":"x86_64"})");
  auto cfg = settings();
  cfg.telemetry_enabled = false;
  // The setting is read from the engine, so a new one is made with telemetry switched off.
  make(cfg);
  async::block_on(rt_, send_install_heartbeat(engine()));
  // The count still includes the first report. Staying at 1 means that the second call sent
  // nothing.
  EXPECT_EQ(service_.requests_to("/v1/telemetry/install").size(), 1u);
}

}  // namespace
}  // namespace kestovane_core::engine
