// The link (session, reconnect loop, firmware upload) over the BlueZ back end, against the
// bluetoothd stand-in on a private bus: the same transport code the client runs on Linux.

#include <gtest/gtest.h>

#include "kestovane_base/log.hpp"
#include "kestovane_platform/bluez/ble_bluez.hpp"
#include "kestovane_platform/ble_sim_smp.hpp"
#include "kestovane_platform/bluez/bluez_test.hpp"
#include "kestovane_transport/link.hpp"
#include "link_test_support.hpp"

namespace kestovane_transport::testing {
namespace {

namespace bluez = kestovane_platform::ble::bluez;

class BluezLink : public ::testing::Test {
 protected:
  void start(std::vector<std::string> options) {
    auto s = bluez::BluezStandin::start(options);
    ASSERT_TRUE(s) << s.error();
    standin_ = std::move(*s);
    kestovane_platform::ble::set_system_manager(
        bluez::make_manager({.bus_address = standin_->address()}));
  }
  void TearDown() override { kestovane_platform::ble::set_system_manager(nullptr); }

  // Holds the test's ends of a running session. The touchpad sender has to be kept for as long as
  // the session should last, because a session whose touchpad queue has no sender left ends.
  struct Session {
    async::Receiver<TransportEvent> events;
    std::optional<async::WatchSender> stop;
    async::JoinHandle<SessionResult> task;
    std::vector<std::string> setup;
    std::optional<TouchpadSender> touchpad;
  };

  // Returns once the Log event that closes the setup has arrived. If the events dry up earlier,
  // setup is merely shorter, and the caller's comparison reports it.
  Session start_session(async::Runtime& rt, std::optional<std::string> address = std::nullopt) {
    auto [tx, rx] = async::unbounded_channel<TransportEvent>();
    auto [stop_tx, stop_rx] = async::watch_flag(false);
    Session s{std::move(rx), std::move(stop_tx), {}, {}, {}};
    s.task = rt.spawn(ble::run_ble_session(std::move(address), tx, stop_rx));
    while (auto e = wait_event(s.events)) {
      s.setup.push_back(describe(*e));
      // Copied out of the event, which is gone after this round of the loop.
      if (auto* c = e->as<TransportEvent::Connected>()) s.touchpad = c->touchpad;
      if (e->as<TransportEvent::Log>()) break;
    }
    return s;
  }

  std::unique_ptr<bluez::BluezStandin> standin_;
};

const std::string kConnectedLine = "Connected Kestovane Mouse C0:FF:EE:00:51:4D touchpad";
const std::string kReadyLine = "Log success " + std::string(ble::kReadyMessage);

TEST_F(BluezLink, ASessionCarriesAudioBatteryAndTouchpad) {
  async::Runtime rt;
  // Not bonded, but the address the user chose in the settings.
  start({"--known"});
  auto s = start_session(rt, "c0:ff:ee:00:51:4d");
  ASSERT_EQ(s.setup, (std::vector<std::string>{"Status 87 false 0", kConnectedLine, kReadyLine}));
  ASSERT_TRUE(s.touchpad);
  // The first tick: a second battery read.
  auto tick = wait_event(s.events);
  ASSERT_TRUE(tick);
  EXPECT_EQ(describe(*tick), "Status 87 false 0");

  ASSERT_TRUE(standin_->hold_key(30, 1000));
  // Every one of the 32 events must be audio. Draining them here leaves the queue empty, so the
  // next event can only come from the battery notification sent afterwards.
  for (int i = 0; i < 32; ++i) {
    auto e = wait_event(s.events);
    ASSERT_TRUE(e) << i;
    ASSERT_TRUE(e->as<TransportEvent::Audio>()) << describe(*e);
  }
  ASSERT_TRUE(standin_->notify(kBatteryUuid, {64}));
  auto battery = wait_event(s.events);
  ASSERT_TRUE(battery);
  EXPECT_EQ(describe(*battery), "Status 64 false 0");

  auto reply = offer_touchpad(*s.touchpad, true, 3);
  EXPECT_EQ(reply_of(rt, reply), std::optional<TouchpadReply>(3));
  EXPECT_EQ(standin_->writes(kTouchpadUuid), std::vector<Bytes>{Bytes{3}});

  s.stop->set(true);
  auto r = s.task.join_blocking();
  ASSERT_TRUE(r && *r);
  // Both notification sockets (audio, battery) were released; the link was ours and the
  // system holds no bond, so it goes.
  EXPECT_EQ(standin_->stat("acquire_notify"), 2u);
  EXPECT_TRUE(eventually([&] { return standin_->stat("sock_closed") == 2; }));
  EXPECT_TRUE(eventually([&] { return standin_->stat("disconnect") == 1; }));
}

// The counterpart to the test above: the system already holds the link, so the session neither
// makes it nor takes it down when it stops.
TEST_F(BluezLink, ABondedMouseTheSystemHoldsIsUsedAsItIs) {
  async::Runtime rt;
  start({"--system-connected"});
  auto s = start_session(rt);
  ASSERT_EQ(s.setup.size(), 3u);
  EXPECT_EQ(s.setup[1], kConnectedLine);
  s.stop->set(true);
  ASSERT_TRUE(s.task.join_blocking());
  // Waiting for both sockets to close shows that the session has let go of its resources before
  // the zero counts below are read.
  EXPECT_TRUE(eventually([&] { return standin_->stat("sock_closed") == 2; }));
  EXPECT_EQ(standin_->stat("connect"), 0u);
  EXPECT_EQ(standin_->stat("disconnect"), 0u);
}

TEST_F(BluezLink, SessionErrorsCarryBluezText) {
  struct Case {
    std::vector<std::string> options;
    std::string fault_key, fault;
    std::string error;
    bool needs_pairing;
  };
  // In the last row the option's hex text is eight bytes, and the error shows the same eight in
  // the bracketed form of format_byte_list.
  const std::vector<Case> cases{
      // Bonded here, but the mouse no longer knows the bond (it was reset, say).
      {{"--paired", "--require-pairing"},
       "",
       "",
       "bluetooth error: 读取音频格式失败（请确认已配对加密）: org.bluez.Error.NotPermitted: Not "
       "paired（" +
           std::string(bluez::kPairingHint) + "）",
       true},
      {{"--paired"},
       "connect",
       "fail",
       "bluetooth error: BLE 连接失败: org.bluez.Error.Failed: le-connection-abort-by-local",
       false},
      {{"--paired", "--no-format"},
       "",
       "",
       "protocol mismatch: 未找到音频格式特征值 7a6f0003",
       false},
      {{"--paired", "--audio-format", "0101803e10272801"},
       "",
       "",
       "protocol mismatch: 设备音频格式不匹配: [01, 01, 80, 3e, 10, 27, 28, 01]",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    async::Runtime rt;
    start(c.options);
    if (!c.fault_key.empty()) {
      ASSERT_TRUE(standin_->set_fault(c.fault_key, c.fault));
    }
    auto [tx, rx] = async::unbounded_channel<TransportEvent>();
    auto [stop_tx, stop_rx] = async::watch_flag(false);
    auto r = async::block_on(rt, ble::run_ble_session(std::nullopt, tx, stop_rx));
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), c.error);
    EXPECT_EQ(r.error().needs_pairing, c.needs_pairing);
    rt.shutdown();
    kestovane_platform::ble::set_system_manager(nullptr);
    standin_.reset();
  }
}

TEST_F(BluezLink, AStreamThatCannotBeSubscribedEndsTheSession) {
  async::Runtime rt;
  start({"--paired"});
  // No socket and no signals either.
  ASSERT_TRUE(standin_->set_fault("acquire_notify:" + kAudioUuid,
                                  "NotSupported:Operation is not supported"));
  // The session falls back to signals when the socket is refused, so both ways need a fault. The
  // expected error carries this second fault's text, and its NotPermitted is what brings the
  // pairing hint.
  ASSERT_TRUE(standin_->set_fault("start_notify:" + kAudioUuid, "NotPermitted:Not paired"));
  auto [tx, rx] = async::unbounded_channel<TransportEvent>();
  auto [stop_tx, stop_rx] = async::watch_flag(false);
  auto r = async::block_on(rt, ble::run_ble_session(std::nullopt, tx, stop_rx));
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()),
            "bluetooth error: 订阅音频通知失败: org.bluez.Error.NotPermitted: Not paired（" +
                std::string(bluez::kPairingHint) + "）");
  EXPECT_TRUE(r.error().needs_pairing);
}

// A device nearby that advertises the mouse's service and carries its name, but that the
// system holds no bond with, is never connected to on its own: nothing is written to it and
// nothing it notifies is taken, whether bluetoothd had it cached or a scan found it. The error
// says to pair it.
TEST_F(BluezLink, AnUnbondedLookAlikeIsNotConnectedTo) {
  // The first set has the device cached from the start; the second makes it appear only through a
  // scan.
  for (const auto& options :
       {std::vector<std::string>{"--known"}, std::vector<std::string>{"--seen-after-ms", "1"}}) {
    SCOPED_TRACE(options.front());
    // Lets the whole search window pass without a real wait. Declared before the runtime, it is
    // also destroyed after it.
    async::TestClock clock;
    async::Runtime rt;
    start(options);
    auto [tx, rx] = async::unbounded_channel<TransportEvent>();
    auto [stop_tx, stop_rx] = async::watch_flag(false);
    auto task = rt.spawn(ble::run_ble_session(std::nullopt, tx, stop_rx));
    ASSERT_TRUE(clock.advance_until([&] { return task.is_finished(); }));
    auto r = task.join_blocking();
    ASSERT_TRUE(r);
    // The task itself ended normally; it is the session inside it that must have failed.
    ASSERT_FALSE(*r);
    EXPECT_EQ(to_string(r->error()),
              "device not found: 发现未配对的 Kestovane Mouse（C0:FF:EE:00:51:4D），未自动连接（" +
                  std::string(bluez::kPairingHint) + "）");
    EXPECT_TRUE(r->error().needs_pairing);
    EXPECT_EQ(rx.size(), 0u);  // no event of a session
    EXPECT_EQ(standin_->stat("connect"), 0u);
    EXPECT_EQ(standin_->stat("acquire_notify"), 0u);
    EXPECT_EQ(standin_->stat("start_notify"), 0u);
    EXPECT_EQ(standin_->stat("read"), 0u);
    rt.shutdown();
    kestovane_platform::ble::set_system_manager(nullptr);
    standin_.reset();
  }
}

// The reconnect loop reports the pairing the look-alike needs, and connects once the user has
// paired it in the system's settings.
TEST_F(BluezLink, TheLoopConnectsOnceTheUserHasPairedTheMouse) {
  async::TestClock clock;
  async::Runtime rt;
  start({"--known"});
  auto [tx, rx] = async::unbounded_channel<TransportEvent>();
  auto [stop_tx, stop_rx] = async::watch_flag(false);
  auto loop = rt.spawn(run_transport_loop(std::nullopt, std::move(tx), std::move(stop_rx)));
  // Keeps every sender received, so that a session is not ended by the loss of its touchpad queue.
  std::vector<TouchpadSender> touchpads;
  // Yields the next event that says something about the outcome. Connecting is skipped because it
  // opens each attempt, and nullopt means that no event came in time.
  auto next = [&]() -> std::optional<TransportEvent> {
    for (;;) {
      if (!clock.advance_until([&] { return rx.size() > 0; }, 50ms, 60s)) return std::nullopt;
      auto e = rx.try_recv().value();
      if (auto* c = e.as<TransportEvent::Connected>()) touchpads.push_back(c->touchpad);
      if (!e.as<TransportEvent::Connecting>()) return e;
    }
  };
  auto first = next();
  ASSERT_TRUE(first);
  auto* lost = first->as<TransportEvent::Disconnected>();
  ASSERT_TRUE(lost) << describe(*first);
  EXPECT_TRUE(lost->needs_pairing);
  EXPECT_EQ(lost->message, "device not found: " + ble::unbonded_candidate_text("C0:FF:EE:00:51:4D"));
  EXPECT_EQ(standin_->stat("connect"), 0u);

  // The loop keeps running while the bond appears, so nothing is restarted here.
  ASSERT_TRUE(standin_->pair(true));
  // Other events may still come before Connected, such as the Disconnected of an attempt that was
  // under way, so they are passed over.
  for (;;) {
    auto e = next();
    ASSERT_TRUE(e);
    if (e->as<TransportEvent::Connected>()) break;
  }
  // Exactly one connect: the attempts made before the pairing never got that far.
  EXPECT_EQ(standin_->stat("connect"), 1u);
  stop_tx.set(true);
  ASSERT_TRUE(clock.advance_until([&] { return loop.is_finished(); }));
}

TEST_F(BluezLink, TheReconnectLoopComesBackAfterTheLinkIsLost) {
  async::TestClock clock;
  async::Runtime rt;
  start({"--paired"});
  auto [tx, rx] = async::unbounded_channel<TransportEvent>();
  auto [stop_tx, stop_rx] = async::watch_flag(false);
  auto loop = rt.spawn(run_transport_loop(std::nullopt, std::move(tx), std::move(stop_rx)));
  std::vector<TouchpadSender> touchpads;
  // Throws away events until one starts with the prefix, so the test checks the order of the
  // milestones and not the complete sequence. An empty string means that time ran out, and it
  // fails the comparison at the call.
  auto until = [&](const std::string& prefix) {
    for (;;) {
      std::optional<TransportEvent> e;
      if (!clock.advance_until([&] { return rx.size() > 0; }, 50ms, 60s)) return std::string();
      e = rx.try_recv().value();
      const auto line = describe(*e);
      // A session whose touchpad queue has no sender left ends: keep them.
      if (auto* c = e->as<TransportEvent::Connected>()) touchpads.push_back(c->touchpad);
      if (line.starts_with(prefix)) return line;
    }
  };
  EXPECT_EQ(until("Connecting"), "Connecting 正在搜索并连接 Kestovane Mouse (BLE)…");
  EXPECT_EQ(until("Connected"), kConnectedLine);
  // Out of range for a while: the first attempt fails, a later one connects again.
  ASSERT_TRUE(standin_->drop_link(300));
  EXPECT_EQ(until("Disconnected"), "Disconnected bluetooth error: BLE 通知流已关闭");
  EXPECT_EQ(until("Connected"), kConnectedLine);
  // Audio after the reconnect shows that the new link has working subscriptions, not just a
  // connection.
  ASSERT_TRUE(standin_->hold_key(3, 1000));
  EXPECT_EQ(until("Audio"), "Audio 17 bytes");
  stop_tx.set(true);
  ASSERT_TRUE(clock.advance_until([&] { return loop.is_finished(); }));
  // At least two, one for each Connected event; attempts that fail while the mouse is out of range
  // may add more.
  EXPECT_GE(standin_->stat("connect"), 2u);
}

TEST_F(BluezLink, AFirmwareUploadGoesThroughTheStandInsBootLoader) {
  async::TestClock clock;
  async::Runtime rt;
  start({"--paired", "--smp"});
  const Bytes image = kestovane_platform::ble::sim::make_mcuboot_image(3000);
  std::vector<std::string> stages;
  // Guards stages against reports that arrive on the runtime's side. The test reads the list only
  // after the task has been joined.
  std::mutex m;
  auto task = rt.spawn(run_ble_smp_ota(std::nullopt, image, [&](OtaProgress p) {
    std::lock_guard lk(m);
    // Repeated reports of a stage collapse into one entry, so the number of upload steps does not
    // affect the comparison.
    if (stages.empty() || stages.back() != p.stage) stages.push_back(p.stage);
  }));
  ASSERT_TRUE(clock.advance_until([&] { return task.is_finished(); }, 100ms));
  auto r = task.join_blocking();
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << to_string(r->error());
  EXPECT_EQ(stages, (std::vector<std::string>{"connecting", "uploading", "testing", "rebooting",
                                              "confirming", "done"}));
  ASSERT_FALSE((*r)->empty());
  // The first slot reported at the end must hold the uploaded image, which shows that the new
  // firmware is in place after the restart.
  EXPECT_EQ((*r)->front().hash, kestovane_platform::ble::sim::mcuboot_image_hash(image));
  EXPECT_EQ(standin_->stat("smp_reset"), 1u);
}

// An MTU of 23 leaves 20 bytes for each notification after the 3-byte ATT header. More than three
// notifications means at least four pieces, so the reply parses only if smp_send_and_recv joins
// them in order.
TEST_F(BluezLink, TheImageStateReadAssemblesRepliesSplitAtASmallMtu) {
  async::Runtime rt;
  start({"--paired", "--smp", "--mtu", "23"});
  auto r = async::block_on(rt, read_ble_image_state(std::nullopt));
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(r->first, "C0:FF:EE:00:51:4D");
  ASSERT_EQ(r->second.size(), 1u);
  EXPECT_EQ(r->second[0].version, "1.4.0");
  EXPECT_GT(standin_->stat("notify_fd"), 3u);  // the reply came in 20-byte pieces
}

}  // namespace
}  // namespace kestovane_transport::testing
