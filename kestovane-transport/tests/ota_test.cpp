// Whole firmware uploads against the simulated mouse and its boot loader.

#include "smp_support.hpp"

namespace kestovane_transport::testing {
namespace {

using OtaResult = std::expected<Slots, TransportError>;

const std::string kOtaConnecting = "正在连接 Kestovane Mouse BLE SMP 服务…";
const std::string kTesting = "标记新镜像为 Test 试运行模式（严禁直接永久确认）…";
const std::string kRebooting = "正在重启鼠标并由 MCUboot 校验 Ed25519 签名与交换镜像…";
// The texts above and below are compared whole, so they must match the uploader's wording exactly.
// The last one serves twice: as the final error of a pending upload and as the detail of its
// polling records.
const std::string kDone = "目标固件已启动并由设备确认";
const std::string kNotConfirmed = "固件待确认：目标镜像尚未成为已确认的活动镜像";

// Takes the second being waited for, 1 to 33, as shown to the user.
std::string confirming_text(int i) {
  return fmt::format("等待新固件启动健康检查并自动确认 ({}/33 秒)…如异常将自动回退旧版", i);
}

// Joins a simulated mouse, its boot loader and a progress log. A test scripts the server through
// its config, calls run(), then compares the result with the log records and with the requests the
// server saw. mouse_ is the one added last, so checks after fresh_bluetooth() need a new
// add_smp_mouse() first.
class OtaTest : public SmpTest {
 protected:
  // A mouse with the simulated boot loader.
  std::shared_ptr<sim::SimSmpServer> add_smp_mouse(sim::SmpServerConfig server = {},
                                                   sim::MouseConfig cfg = {}) {
    mouse_ = bt_.add_mouse(std::move(cfg));
    return sim::SimSmpServer::attach(*mouse_, std::move(server));
  }

  // Runs an upload to its end. The upload itself never sleeps, so the clock stands still
  // until the mouse is reset (or the upload failed); from then on it is driven.
  OtaResult run(Bytes image, std::optional<std::string> preferred = std::nullopt) {
    auto task = rt_.spawn(run_ble_smp_ota(std::move(preferred), std::move(image), log_.callback()));
    // Real-time wait, with 60 s only as a guard against hanging. Driving the test clock during the
    // upload could let reply time-outs expire while the other thread is still working.
    EXPECT_TRUE(
        eventually([&] { return task.is_finished() || log_.has_stage("rebooting"); }, 60000ms));
    auto r = finish(task);
    // Read from the test clock, so it can be subtracted from the times in the log.
    ended_at_ = async::Clock::now();
    return r;
  }

  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& r : log_.records()) out.push_back(r.stage);
    return out;
  }

  std::ptrdiff_t count_stage(std::string_view stage) const {
    const auto all = stages();
    return std::count(all.begin(), all.end(), stage);
  }

  std::shared_ptr<sim::SimMouse> mouse_;
  ProgressLog log_;
  async::Clock::time_point ended_at_{};
};

TEST_F(OtaTest, SmallImagesAreRefusedBeforeAnythingElse) {
  add_smp_mouse();
  // One byte below the minimum. The refusal comes before the first progress record and before a
  // connection is asked for.
  auto r = run(Bytes(63, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "protocol mismatch: 固件镜像文件无效或过小");
  EXPECT_TRUE(log_.records().empty());
  EXPECT_EQ(mouse_->connect_requests(), 0u);

  // 64 bytes are enough to start; these are no MCUboot image, so slot 1 shows no hash.
  r = run(Bytes(64, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()),
            "protocol mismatch: 上传完成后未在 B 槽检测到有效 MCUboot 镜像哈希");
  // The first run left no records, so front() belongs to the second run although the log was not
  // cleared. The connection count likewise covers both runs.
  EXPECT_EQ(log_.records().front(), (OtaProgress{"connecting", 2, kOtaConnecting}));
  EXPECT_EQ(mouse_->connect_requests(), 1u);
  EXPECT_FALSE(mouse_->connected());
}

TEST_F(OtaTest, SuccessfulUploadReportsEveryStepInOrder) {
  auto server = add_smp_mouse();
  // The helper adds 80 bytes around the payload it is given, so 1000 - 80 makes a file of exactly
  // 1000 bytes, as asserted next.
  const Bytes image = sim::make_mcuboot_image(1000 - 80);
  ASSERT_EQ(image.size(), 1000u);
  auto r = run(image);
  ASSERT_TRUE(r) << r.error();

  std::vector<OtaProgress> expected{{"connecting", 2, kOtaConnecting}};
  // Chunks of 128 bytes, the last one 104. The percents fit 5 + 80 * offset / 1000 rounded down:
  // 128 gives 5 + 10 = 15, 640 gives 5 + 51 = 56, and the full 1000 gives 85.
  const std::vector<std::pair<int, int>> uploads{{128, 15}, {256, 25}, {384, 35}, {512, 45},
                                                 {640, 56}, {768, 66}, {896, 76}, {1000, 85}};
  for (auto [off, percent] : uploads) {
    expected.push_back({"uploading", static_cast<std::uint8_t>(percent),
                        fmt::format("上传固件至 B 槽: {}/1000 B", off)});
  }
  expected.push_back({"testing", 88, kTesting});
  expected.push_back({"rebooting", 92, kRebooting});
  // Integer division spreads 92 to 99 over the wait: i = 4 gives 28 / 33 = 0 and stays at 92, i =
  // 5 gives 35 / 33 = 1 and so 93, i = 33 gives 99.
  for (int i = 1; i <= 33; ++i) {
    expected.push_back(
        {"confirming", static_cast<std::uint8_t>(92 + 7 * i / 33), confirming_text(i)});
  }
  expected.push_back({"done", 100, kDone});
  EXPECT_EQ(log_.records(), expected);
  // Record 0 is "connecting", 1 to 8 are the uploads, 9 is "testing" and 10 "rebooting", so second
  // i of the wait sits at index 10 + i. The time checks below rely on the same layout.
  EXPECT_EQ(log_.records()[11].percent, 92);  // i = 1
  EXPECT_EQ(log_.records()[15].percent, 93);  // i = 5

  // One second apart while the mouse reboots; the read-back right after the 33rd.
  const auto times = log_.times();
  for (int i = 1; i <= 33; ++i) EXPECT_EQ(times[10 + i] - times[9 + i], 1s) << i;
  // Index 43 is the 33rd second and the last record is "done": a mouse that has already confirmed
  // costs no further wait.
  EXPECT_EQ(times.back() - times[43], 0s);

  // Sequence numbers 1 to 12, then the read-back's own 1.
  std::vector<std::string> requests{"1/0 0 1"};
  // A line reads group/command, operation, sequence number. The eight chunks take 2 to 9; after
  // them 10 lists the slots, 11 sets the test mark and 12 resets the mouse.
  for (int seq = 2; seq <= 9; ++seq) requests.push_back(fmt::format("1/1 2 {}", seq));
  for (const char* line : {"1/0 0 10", "1/0 2 11", "0/5 2 12", "1/0 0 1"}) requests.push_back(line);
  EXPECT_EQ(server->requests(), requests);
  const auto raw = server->raw_requests();
  // The first chunk is built with the SHA-256 of the whole file, later ones with an empty hash.
  // Request n sits at index n - 1, hence raw[1] for sequence number 2.
  EXPECT_EQ(raw[1], *smp::build_image_upload_req(2, 0, 1000, smp::sha256_bytes(image),
                                                 std::span(image).first(128)));
  EXPECT_EQ(raw[8], *smp::build_image_upload_req(9, 896, 1000, {}, std::span(image).subspan(896)));
  // The test mark names the image by its MCUboot hash, which is a different value from the file's
  // SHA-256 sent with the first chunk.
  EXPECT_EQ(raw[10], *smp::build_image_test_req(11, sim::mcuboot_image_hash(image)));

  // The slots of the confirmed image; nothing held afterwards.
  ASSERT_EQ(r->size(), 2u);
  // The boot loader has swapped the slots: the new image now runs from the first one and the
  // earlier 1.4.0 lies in the second.
  EXPECT_EQ((*r)[0].hash, sim::mcuboot_image_hash(image));
  EXPECT_TRUE((*r)[0].active && (*r)[0].confirmed);
  EXPECT_EQ((*r)[0].version, "1.5.0");
  EXPECT_EQ((*r)[1].version, "1.4.0");
  EXPECT_EQ(server->resets(), 1u);
  EXPECT_FALSE(mouse_->connected());
  EXPECT_EQ(mouse_->live_handles(), 0u);
}

TEST_F(OtaTest, A256KiBImageGoesThroughUploadTestResetAndConfirm) {
  sim::MouseConfig cfg;
  cfg.mtu = 23;  // every reply in 20-byte notifications
  auto server = add_smp_mouse({}, cfg);
  const Bytes image = sim::make_mcuboot_image(256 * 1024 - 80, 2, 0, 7);
  auto r = run(image);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server->slot1_image(), image);
  // 256 * 1024 / 128 = 2048 chunks with one record per chunk, far more than the 8-bit sequence
  // number can count, so the upload also has to survive its wrap-around.
  EXPECT_EQ(count_stage("uploading"), 2048);
  EXPECT_EQ(ble::active_slot_version(*r), "2.0.7");
  EXPECT_EQ(server->slots()[0].hash, sim::mcuboot_image_hash(image));
  EXPECT_EQ(log_.records().back().stage, "done");
}

TEST_F(OtaTest, TwoChunksTakeSequenceNumbersOneToSix) {
  auto server = add_smp_mouse();
  auto r = run(sim::make_mcuboot_image(200 - 80));
  ASSERT_TRUE(r) << r.error();
  auto requests = server->requests();
  // Cuts off the read-back after the reboot. With fewer than six requests resize() would pad with
  // empty strings, and the comparison would still fail.
  requests.resize(6);
  EXPECT_EQ(requests, (std::vector<std::string>{"1/0 0 1", "1/1 2 2", "1/1 2 3", "1/0 0 4",
                                                "1/0 2 5", "0/5 2 6"}));
}

TEST_F(OtaTest, AMouseThatNeverConfirmsLeavesTheOutcomePending) {
  sim::SmpServerConfig server;
  server.outcome = sim::BootOutcome::Pending;
  add_smp_mouse(server);
  auto r = run(sim::make_mcuboot_image(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), kNotConfirmed);
  EXPECT_EQ(r.error().kind, TransportError::Kind::FirmwarePending);

  // After the 33 s wait: a read every 3 s for 60 s, each followed by its "confirming" record.
  const auto records = log_.records();
  const auto times = log_.times();
  std::vector<async::Clock::duration> waits;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The percent alone is not enough: the 33rd second of the plain wait also stands at 99, and
    // only the detail tells it from a polling record.
    if (records[i].stage == "confirming" && records[i].percent == 99 &&
        records[i].detail == kNotConfirmed) {
      waits.push_back(times[i] - times.front());
    }
  }
  // 20 reads fit in 60 s, the last at 57 s.
  ASSERT_EQ(waits.size(), 20u);
  for (std::size_t i = 1; i < waits.size(); ++i) EXPECT_EQ(waits[i] - waits[i - 1], 3s) << i;
  // The first read opens the 60 s window, so reads fall at 0, 3, ... 57 s. The upload then ends
  // when the window closes, without a read at 60 s.
  EXPECT_EQ(ended_at_ - times.front() - waits[0], 60s);
  EXPECT_EQ(records.back().detail, kNotConfirmed);
  EXPECT_FALSE(log_.has_stage("done"));
  EXPECT_EQ(mouse_->live_handles(), 0u);
}

TEST_F(OtaTest, ALateSelfConfirmIsAwaited) {
  sim::SmpServerConfig server;
  server.boot_time = 6s;
  server.confirm_after = 40s;  // confirmed 46 s after the reset
  add_smp_mouse(server);
  auto r = run(sim::make_mcuboot_image(300));
  ASSERT_TRUE(r) << r.error();
  const auto records = log_.records();
  const auto times = log_.times();
  const auto pending = std::count_if(records.begin(), records.end(), [](const OtaProgress& p) {
    return p.percent == 99 && p.detail == kNotConfirmed;
  });
  EXPECT_EQ(pending, 5);  // reads at 33 s and every 3 s after, until the one at 48 s
  EXPECT_EQ(records.back(), (OtaProgress{"done", 100, kDone}));
  const auto reset = std::find_if(records.begin(), records.end(),
                                  [](const OtaProgress& p) { return p.stage == "rebooting"; });
  // Records and times run in parallel, so the index of the "rebooting" record also finds the
  // moment of the reset.
  const auto done_after = times.back() - times[static_cast<std::size_t>(reset - records.begin())];
  EXPECT_EQ(done_after, 48s);  // the first read at or after 46 s: 33 s, then every 3 s
}

TEST_F(OtaTest, ARollBackIsReportedAtOnce) {
  sim::SmpServerConfig server;
  server.outcome = sim::BootOutcome::RollBack;
  add_smp_mouse(server);
  auto r = run(sim::make_mcuboot_image(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "固件已回退：设备运行此前的已确认镜像 1.4.0");
  // The last record is still that of the 33rd second: a roll-back is final, so no polling record
  // follows the first read.
  EXPECT_EQ(log_.records().back().detail, confirming_text(33));
}

TEST_F(OtaTest, AMouseThatDoesNotComeBackEndsPendingWithTheLastReason) {
  sim::SmpServerConfig server;
  // Longer than the 33 s wait and the 60 s of polling together, so no read-back can connect. The
  // reason of the failed connection then takes the place of the usual "not confirmed" text, in the
  // error and in the last record alike.
  server.boot_time = std::chrono::minutes(10);
  add_smp_mouse(server);
  auto r = run(sim::make_mcuboot_image(300));
  ASSERT_FALSE(r);
  const std::string reason = "bluetooth error: 连接设备失败: The device is unreachable";
  EXPECT_EQ(text_of(r.error()), "固件待确认：" + reason);
  EXPECT_EQ(log_.records().back(), (OtaProgress{"confirming", 99, "固件待确认：" + reason}));
  EXPECT_EQ(mouse_->live_handles(), 0u);
}

TEST_F(OtaTest, UploadFailuresEndWithTheirTextAndLetGoOfTheMouse) {
  struct Case {
    const char* name;
    std::function<void(sim::SmpServerConfig&)> script;
    std::string text;
  };
  // Reports 128, 0, 128, 0 and so on. Every other reply looks like progress, yet the upload must
  // still give up. The counter is held by shared_ptr because std::function copies its target, and
  // copies must go on counting together.
  auto seesaw = [] {
    auto n = std::make_shared<int>(0);
    return [n](std::uint64_t) -> std::uint64_t { return (++*n % 2) ? 128 : 0; };
  };
  using S = sim::SmpServerConfig;
  const std::vector<Case> cases = {
      {"stuck at 0", [](S& s) { s.faults.report_offset = [](std::uint64_t) { return 0; }; },
       "protocol mismatch: 固件上传偏移停滞于 0 B（重试超过上限）"},
      {"offset going back and forth", [&](S& s) { s.faults.report_offset = seesaw(); },
       "protocol mismatch: 固件上传偏移停滞于 0 B（重试超过上限）"},
      {"refused chunk", [](S& s) { s.faults.refuse_chunks = 3; },
       "protocol mismatch: 设备拒绝固件分片 (rc=3)"},
      {"link lost halfway", [](S& s) { s.faults.drop_link_at = 256; },
       "bluetooth error: SMP 通知流中断"},
      {"slot list refused", [](S& s) { s.faults.refuse_image_list = 2; },
       "protocol mismatch: 读取镜像槽状态失败 (rc=2)"},
      {"slot 1 holds another image", [](S& s) { s.faults.wrong_slot1_hash = true; },
       "protocol mismatch: B 槽镜像哈希与选定文件不符"},
      {"test mark not taken", [](S& s) { s.faults.ignore_test_mark = true; },
       "protocol mismatch: 设备未将 B 槽置为 pending 状态，已中止重启以避免空升级"},
      {"stale replies and noise are no fault",
       [](S& s) {
         s.faults.stale_reply_first = true;
         s.faults.bad_op_first = true;
         // The loop below expects a failure from each row. A roll-back supplies one that can only
         // be reached after the reset, which shows that the noise did not stop the upload.
         s.outcome = sim::BootOutcome::RollBack;
       },
       "固件已回退：设备运行此前的已确认镜像 1.4.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new simulated world and an empty log per row; otherwise the previous mouse and its
    // "rebooting" record would leak into the checks.
    fresh_bluetooth();
    log_.clear();
    sim::SmpServerConfig server;
    // The script has to fill in the config before the server is created from it.
    c.script(server);
    auto smp_server = add_smp_mouse(server);
    auto r = run(sim::make_mcuboot_image(600));
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), c.text);
    EXPECT_FALSE(mouse_->connected());
    EXPECT_EQ(mouse_->live_handles(), 0u);
    // In this table the protocol errors are all found before the reset, so the mouse must not have
    // been restarted. That matters most for a wrong hash or a missing test mark, where a reboot
    // would achieve nothing.
    if (r.error().kind == TransportError::Kind::Protocol) {
      EXPECT_FALSE(log_.has_stage("rebooting"));
      EXPECT_EQ(smp_server->resets(), 0u);
    }
  }
}

TEST_F(OtaTest, AStuckMouseGetsTheFirstChunkNineTimes) {
  sim::SmpServerConfig server;
  server.faults.report_offset = [](std::uint64_t) { return 0; };
  auto smp_server = add_smp_mouse(server);
  const Bytes image = sim::make_mcuboot_image(600);
  auto r = run(image);
  ASSERT_FALSE(r);
  const auto raw = smp_server->raw_requests();
  // The first attempt and eight retries, after which the upload gives up.
  ASSERT_EQ(raw.size(), 10u);  // the probe and nine chunks
  // A retry is a new request: offset, hash and data stay the same, but the sequence number moves
  // on, from 2 for the first attempt to 10 for the last.
  for (std::uint8_t i = 1; i < 10; ++i) {
    EXPECT_EQ(raw[i],
              *smp::build_image_upload_req(static_cast<std::uint8_t>(i + 1), 0, image.size(),
                                           smp::sha256_bytes(image), std::span(image).first(128)));
  }
  EXPECT_EQ(count_stage("uploading"), 8);  // the ninth reply fails
}

TEST_F(OtaTest, OffsetsTheMouseReportsMoveTheUpload) {
  // Once at 512 the mouse says 256: the upload goes back, is told 512 again and finishes.
  sim::SmpServerConfig server;
  auto once = std::make_shared<bool>(true);
  server.faults.report_offset = [once](std::uint64_t stored) -> std::uint64_t {
    // The order of the conditions matters: exchange() clears the flag, so it may run only once 512
    // has been reached.
    if (stored == 512 && std::exchange(*once, false)) return 256;
    return stored;
  };
  add_smp_mouse(server);
  auto r = run(sim::make_mcuboot_image(1000 - 80));
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> details;
  for (const auto& p : log_.records())
    if (p.stage == "uploading") details.push_back(p.detail.substr(p.detail.find(": ") + 2));
  // After falling back to 256 the next reply is 512, not 384: the mouse still holds 512 bytes and
  // says so, and the upload follows the reported offset instead of adding up its own chunks.
  EXPECT_EQ(details, (std::vector<std::string>{"128/1000 B", "256/1000 B", "384/1000 B",
                                               "256/1000 B", "512/1000 B", "640/1000 B",
                                               "768/1000 B", "896/1000 B", "1000/1000 B"}));

  // An offset beyond the image ends the loop at the image size.
  fresh_bluetooth();
  log_.clear();
  sim::SmpServerConfig beyond;
  // The first reply is 128 + 5000 = 5128, which is cut to the image size of 1000. The upload thus
  // ends after one chunk, with 128 bytes stored, and the missing slot hash exposes it.
  beyond.faults.report_offset = [](std::uint64_t stored) { return stored + 5000; };
  add_smp_mouse(beyond);
  r = run(sim::make_mcuboot_image(1000 - 80));
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()),
            "protocol mismatch: 上传完成后未在 B 槽检测到有效 MCUboot 镜像哈希");
  EXPECT_EQ(log_.records().back(), (OtaProgress{"uploading", 85, "上传固件至 B 槽: 1000/1000 B"}));
}

TEST_F(OtaTest, AMouseThatGoesBackAndThenAdvancesIsNotStalled) {
  // At 1408 B the mouse says 128, then takes one chunk per reply again up to where it
  // stands: nine replies in a row below the furthest offset, each one beyond the offset its
  // chunk was sent at.
  struct Back {
    // active is set while the replayed offsets are being reported, done limits the fall to a
    // single one, and next is the last offset reported during the replay.
    bool active = false;
    bool done = false;
    std::uint64_t next = 0;
  };
  sim::SmpServerConfig server;
  auto back = std::make_shared<Back>();
  server.faults.report_offset = [back](std::uint64_t stored) -> std::uint64_t {
    if (!back->done && !back->active && stored == 1408) {
      back->active = true;
      back->next = 128;
      return back->next;
    }
    if (back->active) {
      // From 128 this reports 256, 384, ... 1280, nine replies. The tenth reaches 1408, which is
      // no longer below the stored size, so normal reporting resumes.
      back->next += 128;
      if (back->next < stored) return back->next;
      back->active = false;
      back->done = true;
    }
    return stored;
  };
  add_smp_mouse(server);
  auto r = run(sim::make_mcuboot_image(2000 - 80));
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> offsets;
  for (const auto& p : log_.records())
    if (p.stage == "uploading") offsets.push_back(p.detail.substr(p.detail.find(": ") + 2));
  // Ten replies up to 1280, the fall to 128, nine replayed offsets, 1408 again, then 1536, 1664,
  // 1792, 1920 and 2000: 10 + 1 + 9 + 1 + 5 = 26. The fall is the eleventh, hence index 10.
  ASSERT_EQ(offsets.size(), 26u);
  EXPECT_EQ(offsets[10], "128/2000 B");
  EXPECT_EQ(offsets.back(), "2000/2000 B");
}

TEST_F(OtaTest, UploadPercentNeverFallsWhenTheMouseGoesBack) {
  // 384 B of 1000 is 35 %; the mouse then says 256 (25 %), and 512 after that (45 %).
  sim::SmpServerConfig server;
  auto once = std::make_shared<bool>(true);
  server.faults.report_offset = [once](std::uint64_t stored) -> std::uint64_t {
    if (stored == 512 && std::exchange(*once, false)) return 256;
    return stored;
  };
  add_smp_mouse(server);
  auto r = run(sim::make_mcuboot_image(1000 - 80));
  ASSERT_TRUE(r) << r.error();
  std::vector<std::pair<int, std::string>> uploading;
  for (const auto& p : log_.records())
    if (p.stage == "uploading")
      uploading.emplace_back(p.percent, p.detail.substr(p.detail.find(": ") + 2));
  EXPECT_EQ(uploading, (std::vector<std::pair<int, std::string>>{
                           {15, "128/1000 B"},
                           {25, "256/1000 B"},
                           {35, "384/1000 B"},
                           {35, "256/1000 B"},  // held, while the detail tells the truth
                           {45, "512/1000 B"},
                           {56, "640/1000 B"},
                           {66, "768/1000 B"},
                           {76, "896/1000 B"},
                           {85, "1000/1000 B"}}));
  // The rule holds for the whole run, not just for the upload: the later stages must carry on from
  // 85 without a step back.
  int last = 0;
  for (const auto& p : log_.records()) {
    EXPECT_GE(int(p.percent), last) << p.stage << " " << p.detail;
    last = p.percent;
  }
}

TEST_F(OtaTest, MouseWithoutSmpOrSilentService) {
  // Added directly instead of through add_smp_mouse(), which would attach the SMP service. The
  // connection succeeds and the upload stops there, so "connecting" stays the only stage.
  mouse_ = bt_.add_mouse();  // no SMP characteristic
  auto r = run(sim::make_mcuboot_image(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      text_of(r.error()),
      "protocol mismatch: 设备未暴露 MCUmgr SMP 服务（请先通过 SWD 刷入带 MCUboot 的 OTA 固件）");
  EXPECT_EQ(stages(), (std::vector<std::string>{"connecting"}));
  EXPECT_FALSE(mouse_->connected());

  fresh_bluetooth();
  log_.clear();
  sim::SmpServerConfig silent;
  silent.faults.silent = true;
  add_smp_mouse(silent);
  // Bypasses run(): a silent mouse brings neither an end nor a "rebooting" record while the clock
  // stands still, so run() would sit out its real-time limit. finish() drives the clock from the
  // start and lets the reply time-out expire.
  auto task =
      rt_.spawn(run_ble_smp_ota(std::nullopt, sim::make_mcuboot_image(300), log_.callback()));
  r = finish(task);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "bluetooth error: 等待 SMP 响应超时");
  EXPECT_FALSE(mouse_->connected());
}

}  // namespace
}  // namespace kestovane_transport::testing
