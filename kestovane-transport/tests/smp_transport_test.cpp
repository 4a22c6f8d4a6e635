// The SMP channel, one exchange on it, the image-state read and the slot judgements.

#include "smp_support.hpp"

namespace kestovane_transport::testing {
namespace {

using ExchangeResult = std::expected<smp::SmpFrame, TransportError>;

// {"rc": 0}
const Bytes kRcZero = cat({{0xA1}, txt("rc"), {0x00}});

// Sets up and times a single SMP exchange. start() opens the channel on a mouse that answers
// through the test's hook and spawns the exchange; run() then moves the clock until it ends.
// start() replaces mouse_ and channel_, so a test that calls it again first resets the Bluetooth
// stack.
class ExchangeTest : public SmpTest {
 protected:
  // Opens the channel on a mouse whose SMP writes are recorded and answered by `answer`
  // (which may notify nothing), then runs one exchange of a 9-byte request with `seq`.
  async::JoinHandle<ExchangeResult> start(
      std::function<void(sim::SimMouse&, std::span<const std::uint8_t>)> answer,
      std::uint8_t seq = 7, sim::MouseConfig cfg = {}) {
    mouse_ = add_mouse(std::move(cfg));
    // The hook is in place before the request goes out, so the answer comes as a reaction to the
    // write.
    mouse_->on_write(sim::kSmpCharacteristic, std::move(answer));
    auto channel = async::block_on(rt_, ble::open_smp_channel(std::nullopt, 15));
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
    // function has to return a handle.
    EXPECT_TRUE(channel) << (channel ? "" : to_string(channel.error()));
    channel_ = *channel;
    // The battery is subscribed on the same connection, so its values share the stream.
    for (const auto& c : channel_.peripheral->characteristics()) {
      if (c.uuid == sim::kBatteryLevel) {
        EXPECT_TRUE(async::block_on(rt_, channel_.peripheral->subscribe(c)));
      }
    }
    return rt_.spawn(ble::smp_send_and_recv(channel_.peripheral, channel_.characteristic,
                                            channel_.stream, *smp::build_image_list_req(seq), seq));
  }

  // Runs the test clock until the exchange ends; how long it took on that clock.
  std::pair<ExchangeResult, async::Clock::duration> run(async::JoinHandle<ExchangeResult>& task) {
    const auto started = async::Clock::now();
    // The clock moves in steps of 100 ms and stops at the first one that finds the task finished.
    // Ends that fall on whole seconds are therefore measured exactly.
    EXPECT_TRUE(clock_.advance_until([&] { return task.is_finished(); }, 100ms));
    const auto took = async::Clock::now() - started;
    // Two results are nested here: the outer one tells whether the task ran to its end, the inner
    // one whether the exchange succeeded.
    auto r = task.join_blocking();
    EXPECT_TRUE(r);
    return {std::move(*r), took};
  }

  std::shared_ptr<sim::SimMouse> mouse_;
  // Kept as a member so that the channel outlives start() while the spawned exchange is running.
  ble::SmpChannel channel_;
};

TEST_F(ExchangeTest, ReplySplitOverThreeNotificationsIsReassembled) {
  // 13 bytes: an 8-byte header and the 5 bytes of kRcZero.
  const Bytes reply = reply_frame(7, kRcZero);
  auto task = start([&](sim::SimMouse& m, std::span<const std::uint8_t>) {
    // Cut inside the header: the length stands in the third and fourth byte, so after three bytes
    // it cannot be read yet. The next piece completes the header and brings two of the five body
    // bytes.
    m.notify(sim::kSmpCharacteristic, Bytes(reply.begin(), reply.begin() + 3));
    m.notify(sim::kSmpCharacteristic, Bytes(reply.begin() + 3, reply.begin() + 10));
    // The last piece carries two stray bytes after the body.
    m.notify(sim::kSmpCharacteristic, cat({Bytes(reply.begin() + 10, reply.end()), {0xEE, 0xEE}}));
  });
  auto [r, took] = run(task);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->seq, 7);
  EXPECT_EQ(r->op, 3);
  // Equality with the five-byte body shows that the two stray bytes were cut off by the length in
  // the header.
  EXPECT_EQ(r->payload, kRcZero);
  // Written without response, exactly as built.
  EXPECT_EQ(mouse_->writes(sim::kSmpCharacteristic),
            (std::vector<Bytes>{*smp::build_image_list_req(7)}));
  EXPECT_EQ(mouse_->count_calls("write " + ble::kSmpCharacteristicUuid.to_string()), 1u);
  EXPECT_TRUE(mouse_->calls().back().ends_with("without_response"));
}

TEST_F(ExchangeTest, RepliesToEarlierRequestsAndNoiseAreSkipped) {
  // The late reply to request 6 (whole), one with an impossible op, a battery value, then ours.
  auto task = start(
      [&](sim::SimMouse& m, std::span<const std::uint8_t>) {
        // Differs from our reply in sequence number and in rc, so taking it by mistake would show
        // in the payload check.
        m.notify(sim::kSmpCharacteristic, reply_frame(6, cat({{0xA1}, txt("rc"), {0x01}})));
        // Sequence number and body are those of our reply; the op alone rules it out.
        m.notify(sim::kSmpCharacteristic, reply_frame(7, kRcZero, 0x04));
        // Comes from another characteristic. Added to the reassembly buffer, this byte would shift
        // the frame that follows it.
        m.notify(sim::kBatteryLevel, Bytes{50});
        m.notify(sim::kSmpCharacteristic, reply_frame(7, kRcZero));
      },
      7);
  auto [r, took] = run(task);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->payload, kRcZero);
}

TEST_F(ExchangeTest, AStaleReplyFragmentIsDroppedWithTheBuffer) {
  // Request 6's reply arrives whole together with the start of ours in one notification: the
  // stale frame parses and is dropped with what follows it, so ours must come again whole.
  const Bytes ours = reply_frame(7, kRcZero);
  auto task = start([&](sim::SimMouse& m, std::span<const std::uint8_t>) {
    m.notify(sim::kSmpCharacteristic,
             cat({reply_frame(6, kRcZero), Bytes(ours.begin(), ours.begin() + 4)}));
    // Were the four leftover bytes kept, this reply would be joined to them and the header read as
    // 03 00 00 05 03 00 00 05, with sequence number 0 in place of 7.
    m.notify(sim::kSmpCharacteristic, ours);
  });
  auto [r, took] = run(task);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->seq, 7);
}

// Two limits are at work: 5 s of waiting for a notification, begun anew after one arrives, and 10
// s for the whole exchange. Which one ends it decides the text.
TEST_F(ExchangeTest, EndsWithItsTextAndOnTime) {
  struct Case {
    const char* name;
    // Runs in the writer's task: what the mouse does with the request.
    std::function<void(sim::SimMouse&)> mouse;
    std::string text;
    // Time on the test clock from the start of run() to the end of the exchange, compared exactly.
    async::Clock::duration at;
  };
  // The header announces five body bytes and one follows, so the frame stays incomplete at 9 of 13
  // bytes.
  const Bytes half = Bytes{0x03, 0x00, 0x00, 0x05, 0x00, 0x01, 0x07, 0x00, 0xA1};
  const std::vector<Case> cases = {
      {"silence", [](sim::SimMouse&) {}, "bluetooth error: 等待 SMP 响应超时", 5s},
      {"reply that never completes",
       [&](sim::SimMouse& m) { m.notify(sim::kSmpCharacteristic, half); },
       "bluetooth error: 等待 SMP 响应超时", 5s},
      {"a notification with op 4 every second",
       [this](sim::SimMouse& m) {
         // The mouse keeps talking nonsense; the 5 s wait never ends, the 10 s deadline does.
         auto mouse = std::make_shared<sim::SimMouse>(m);
         (void)rt_.spawn([mouse]() -> asio::awaitable<void> {
           // The first notification goes out at once and the next ones a second apart, so a 5 s
           // wait does not run out.
           for (;;) {
             mouse->notify(sim::kSmpCharacteristic, reply_frame(7, kRcZero, 0x04));
             co_await async::sleep_for(1s);
           }
         });
       },
       "bluetooth error: SMP 响应不完整或序号不匹配", 10s},
      {"only stale replies, every 4 s",
       [this](sim::SimMouse& m) {
         // The spawned task outlives the hook call that lent it m, so it owns a SimMouse of its
         // own to notify through.
         auto mouse = std::make_shared<sim::SimMouse>(m);
         (void)rt_.spawn([mouse]() -> asio::awaitable<void> {
           for (;;) {
             // Replies come at 4, 8 and 12 s. The wait begun at 8 s could last until 13 s, and the
             // 10 s limit is noticed when the reply at 12 s ends it. That is why the row expects
             // 12 s.
             co_await async::sleep_for(4s);
             mouse->notify(sim::kSmpCharacteristic, reply_frame(6, kRcZero));
           }
         });
       },
       "bluetooth error: SMP 响应不完整或序号不匹配", 12s},
      {"link lost", [](sim::SimMouse& m) { m.drop_link(); }, "bluetooth error: SMP 通知流中断", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_bluetooth();
    // c is captured by reference, so the exchange has to end within this pass of the loop; run()
    // joins it.
    auto task = start([&c](sim::SimMouse& m, std::span<const std::uint8_t>) { c.mouse(m); });
    auto [r, took] = run(task);
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), c.text);
    EXPECT_EQ(took, c.at);
  }

  fresh_bluetooth();
  sim::MouseConfig cfg;
  // Tested apart from the table because this fault belongs in the config, which the rows have no
  // field for.
  cfg.faults.write[sim::kSmpCharacteristic] = "GATT busy";
  auto task = start([](sim::SimMouse&, std::span<const std::uint8_t>) {}, 7, cfg);
  auto [r, took] = run(task);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "bluetooth error: SMP 写入失败: GATT busy");
}

// ---- the channel and the image-state read ----------------------------------------------------

TEST_F(SmpTest, ImageStateReadReturnsTheMouseAndItsSlotsAndLetsGo) {
  auto mouse = bt_.add_mouse();
  auto server = sim::SimSmpServer::attach(*mouse);
  auto r = async::block_on(rt_, read_ble_image_state(std::nullopt));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->first, mouse->address());
  ASSERT_EQ(r->second.size(), 1u);
  EXPECT_EQ(r->second[0], (ImageSlotInfo{.slot = 0,
                                         .version = "1.4.0",
                                         .hash = Bytes(32, 0x5A),
                                         .active = true,
                                         .confirmed = true,
                                         .pending = false,
                                         .bootable = true}));
  EXPECT_EQ(ble::active_slot_version(r->second), "1.4.0");
  // Sequence number 1; then unsubscribed and disconnected.
  EXPECT_EQ(server->requests(), (std::vector<std::string>{"1/0 0 1"}));
  const auto calls = mouse->calls();
  // Guards the index below, where size() - 2 would wrap around for a shorter list.
  ASSERT_GE(calls.size(), 2u);
  // Unsubscribing needs the link, so it has to come before the disconnect.
  EXPECT_EQ(calls[calls.size() - 2], "unsubscribe " + ble::kSmpCharacteristicUuid.to_string());
  EXPECT_EQ(calls.back(), "disconnect");
  EXPECT_FALSE(mouse->connected());
}

TEST_F(SmpTest, ImageStateReadFailuresCarryTheirTextAndReleaseTheLink) {
  struct Case {
    const char* name;
    std::function<void(sim::MouseConfig&)> config;
    // Answers the SMP write when set; otherwise the simulated boot loader does.
    std::function<void(sim::SimMouse&, std::span<const std::uint8_t>)> answer;
    std::string text;
    bool connected_first = false;  // whether our connect got through
  };
  using C = sim::MouseConfig;
  auto answer_body = [](Bytes body) {
    // Byte 6 of the request header is its sequence number. Echoing it makes the exchange accept
    // the reply, so the failure comes from the body and not from a timeout. The body is captured
    // by value because the hook runs after answer_body has returned.
    return [body](sim::SimMouse& m, std::span<const std::uint8_t> req) {
      m.notify(sim::kSmpCharacteristic, reply_frame(req[6], body, 1));
    };
  };
  const std::vector<Case> cases = {
      {"no SMP characteristic",
       [](C& c) { c.has_smp = false; },
       {},
       "protocol mismatch: 设备未暴露 MCUmgr SMP 服务（请先通过 SWD 刷入带 MCUboot 的 OTA 固件）",
       true},
      {"mouse not found",
       [](C& c) {
         c.advertises_service = false;
         c.local_name = "Pen";
       },
       {},
       "device not found: " + std::string(ble::kNotFoundText),
       false},
      {"connection state",
       [](C& c) { c.faults.is_connected = "state unknown"; },
       {},
       "bluetooth error: state unknown",
       false},
      {"connect",
       [](C& c) { c.faults.connect = "unreachable"; },
       {},
       "bluetooth error: 连接设备失败: unreachable",
       false},
      {"discovery",
       [](C& c) { c.faults.discovery = "no services"; },
       {},
       "bluetooth error: 发现 SMP 服务失败: no services",
       true},
      {"subscribe",
       [](C& c) { c.faults.subscribe[sim::kSmpCharacteristic] = "cccd"; },
       {},
       "bluetooth error: 订阅 SMP 响应失败: cccd",
       true},
      {"notification stream",
       [](C& c) { c.faults.notifications = "no stream"; },
       {},
       "bluetooth error: no stream",
       true},
      {"rc", [](C&) {}, answer_body(cat({{0xA1}, txt("rc"), {0x05}})),
       "protocol mismatch: 读取镜像槽状态失败 (rc=5)", true},
      {"undecodable", [](C&) {}, answer_body({0x80}),
       "protocol mismatch: 解析镜像槽列表失败: CBOR decoding failed: invalid type: sequence, "
       "expected struct ImageStateResponse",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_bluetooth();
    sim::MouseConfig cfg;
    cfg.has_smp = true;
    c.config(cfg);
    // Just the row without the characteristic clears this; it must then get no boot loader either.
    const bool smp = cfg.has_smp;
    auto mouse = bt_.add_mouse(cfg);
    std::shared_ptr<sim::SimSmpServer> server;
    if (c.answer) {
      mouse->configure([](C& m) { m.has_smp = true; });
      mouse->on_write(sim::kSmpCharacteristic, c.answer);
    } else if (smp) {
      server = sim::SimSmpServer::attach(*mouse);
    }
    auto task = rt_.spawn(read_ble_image_state(std::nullopt));
    auto r = finish(task);
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), c.text);
    EXPECT_FALSE(mouse->connected());
    // A disconnect is requested exactly where the read's own connect got through. A mouse that is
    // not found, cannot be asked for its state or refuses the connect gets none.
    EXPECT_EQ(mouse->count_calls("disconnect"), c.connected_first ? 1u : 0u);
  }
}

// A connect without an answer must not block the caller for good; the limit is checked to the
// exact second.
TEST_F(SmpTest, AConnectThatNeverCompletesIsGivenUpAfter20Seconds) {
  sim::MouseConfig cfg;
  cfg.faults.connect_hangs = true;
  auto mouse = add_mouse(cfg);
  const auto started = async::Clock::now();
  auto task = rt_.spawn(read_ble_image_state(std::nullopt));
  auto r = finish(task);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "bluetooth error: 连接设备失败: 连接超时");
  EXPECT_EQ(async::Clock::now() - started, 20s);
  // The refused connect above expects no disconnect, but here the attempt is still open when it is
  // given up and has to be called off.
  EXPECT_EQ(mouse->count_calls("disconnect"), 1u);
}

TEST_F(SmpTest, PreferredAddressPicksTheMouse) {
  sim::MouseConfig first;
  first.address = "AA:00:00:00:00:01";
  sim::MouseConfig second;
  second.address = "AA:00:00:00:00:02";
  // The mouse that is not wanted is added first, so simply taking the first one would fail the
  // test.
  auto other = bt_.add_mouse(first);
  auto mouse = bt_.add_mouse(second);
  sim::SimSmpServer::attach(*other);
  sim::SimSmpServer::attach(*mouse);
  // Lower case on purpose: letter case must not matter in the comparison. The address handed back
  // is the mouse's own spelling.
  auto r = async::block_on(rt_, read_ble_image_state(std::string("aa:00:00:00:00:02")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->first, "AA:00:00:00:00:02");
  EXPECT_EQ(other->connect_requests(), 0u);
}

// ---- judgements over the slots -------------------------------------------------------------

ImageSlotInfo slot(std::uint32_t n, std::string version, Bytes hash = {}, bool active = false,
                   bool confirmed = false, bool pending = false) {
  // bootable is fixed at true, so the judgements below are tested on version, hash and the other
  // three flags alone.
  return ImageSlotInfo{.slot = n,
                       .version = std::move(version),
                       .hash = std::move(hash),
                       .active = active,
                       .confirmed = confirmed,
                       .pending = pending,
                       .bootable = true};
}

TEST(ActiveSlotVersion, PicksTheRunningImage) {
  using V = std::optional<std::string>;
  EXPECT_EQ(ble::active_slot_version({}), V{});
  // With no active slot, slot number 0 is the fallback. It goes by the number and not by the place
  // in the list, where it comes second here.
  EXPECT_EQ(ble::active_slot_version({slot(1, "1.5.0"), slot(0, "1.4.0")}), V{"1.4.0"});
  // An active slot wins over slot 0.
  EXPECT_EQ(ble::active_slot_version({slot(0, "1.4.0"), slot(1, "1.5.0", {}, true)}), V{"1.5.0"});
  // Neither an active slot nor a slot 0, so there is no answer although a version is listed.
  EXPECT_EQ(ble::active_slot_version({slot(1, "1.5.0")}), V{});
  EXPECT_EQ(ble::active_slot_version({slot(0, "   ", {}, true)}), V{});
  // An ideographic space and a tab count as blank too, not just the plain space.
  EXPECT_EQ(ble::active_slot_version({slot(0, "\u3000\t", {}, true)}), V{});
  // Blanks matter for the emptiness test alone; a version with text in it is returned untrimmed.
  EXPECT_EQ(ble::active_slot_version({slot(0, " 1.4.0", {}, true)}), V{" 1.4.0"});
  // The first active slot decides, even when its version is blank.
  EXPECT_EQ(ble::active_slot_version({slot(0, "", {}, true), slot(1, "1.5.0", {}, true)}), V{});
}

// Success needs an active slot that carries the target hash and is confirmed. A rollback is
// reported only when a different image is active and confirmed while the target is still listed
// and not pending. The rest counts as awaiting confirmation, with its own text when no active slot
// has a hash.
TEST(VerifyBoot, JudgesTheSlotsAfterTheReset) {
  const Bytes target(32, 0x01);
  const Bytes old(32, 0x02);
  struct Case {
    const char* name;
    Slots slots;
    // These texts carry no prefix for the kind of error, unlike those of the exchange and the
    // image-state read.
    std::string text;  // "ok" for success
  };
  const std::vector<Case> cases = {
      {"target active and confirmed",
       {slot(0, "1.5.0", target, true, true), slot(1, "1.4.0", old)},
       "ok"},
      {"target active, not confirmed",
       {slot(0, "1.5.0", target, true, false), slot(1, "1.4.0", old)},
       "固件待确认：目标镜像尚未成为已确认的活动镜像"},
      {"rolled back",
       {slot(0, "1.4.0", old, true, true), slot(1, "1.5.0", target)},
       "固件已回退：设备运行此前的已确认镜像 1.4.0"},
      {"old image runs while the target is still pending",
       {slot(0, "1.4.0", old, true, true), slot(1, "1.5.0", target, false, false, true)},
       "固件待确认：目标镜像尚未成为已确认的活动镜像"},
      {"old image runs unconfirmed",
       {slot(0, "1.4.0", old, true, false), slot(1, "1.5.0", target)},
       "固件待确认：目标镜像尚未成为已确认的活动镜像"},
      {"target nowhere",
       {slot(0, "1.4.0", old, true, true)},
       "固件待确认：目标镜像尚未成为已确认的活动镜像"},
      {"no active slot",
       {slot(0, "1.5.0", target), slot(1, "1.4.0", old)},
       "固件待确认：未读到活动镜像的哈希"},
      {"active slot without a hash, the next active one decides",
       {slot(0, "1.4.0", {}, true, true), slot(1, "1.5.0", target, true, true)},
       "ok"},
      {"no slots", {}, "固件待确认：未读到活动镜像的哈希"},
  };
  for (const auto& c : cases) {
    auto r = ble::verify_boot(c.slots, target);
    // Success and failure are both turned into text, so a single comparison covers the two
    // outcomes.
    EXPECT_EQ(r ? std::string("ok") : to_string(r.error()), c.text) << c.name;
  }
}

TEST(OtaProgressRecord, JsonAndTheFlowsForwarder) {
  // ordered_json keeps the order in which the fields were added; the plain json type would sort
  // them and put detail first.
  nlohmann::ordered_json j = OtaProgress{"uploading", 15, "上传固件至 B 槽: 128/1000 B"};
  EXPECT_EQ(j.dump(),
            R"({"stage":"uploading","percent":15,"detail":"上传固件至 B 槽: 128/1000 B"})");

  // Shared with the forwarder, which stores the latest percentage here and hands the record on.
  // The caller can thus read how far the update got without keeping the records.
  auto last = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::vector<OtaProgress> sent;
  auto callback =
      ota_progress_forwarder(last, [&](OtaProgress p) { sent.push_back(std::move(p)); });
  callback({"connecting", 2, "a"});
  callback({"uploading", 40, "b"});
  EXPECT_EQ(last->load(), 40);
  EXPECT_EQ(sent, (std::vector<OtaProgress>{{"connecting", 2, "a"}, {"uploading", 40, "b"}}));
  // Nobody listening is no failure.
  auto unheard = ota_progress_forwarder(last, {});
  // The listener is an empty function, and calling one would throw std::bad_function_call. The
  // forwarder has to skip it and still store the 100.
  unheard({"done", 100, "c"});
  EXPECT_EQ(last->load(), 100);
}

}  // namespace
}  // namespace kestovane_transport::testing
