// The link session against the simulated mouse.

#include <cmath>
#include <cstdlib>
#include <numeric>

#include "kestovane_lc3/lc3.hpp"
#include "kestovane_protocol/audio.hpp"
#include "kestovane_transport/ble.hpp"
#include "kestovane_transport/link.hpp"
#include "link_test_support.hpp"

namespace kestovane_transport::testing {
namespace {

// Runs ble::run_ble_session as a task against a scripted sim::SimMouse and judges it from outside:
// by the events it sends, the replies on the touchpad channel, the calls the mouse recorded and
// the way the task ends. A test shapes a MouseConfig first, since the mouse is built from it, then
// starts the session, either directly or through start_session, which also hands back the setup
// events. Time moves through the test clock, so ticks and time limits come when a test lets them.
// Tests that loop over cases call fresh_bluetooth() before building a mouse. Two tests near the
// end carry a scripted utterance through the session and compare the packets byte for byte.
const std::string kReady = "Log success BLE 音频通道已就绪（已绑定加密），按住 SW1 开始语音输入";
// Read from a default MouseConfig, so the expected texts follow the simulator's default. It has to
// stand above kConnected, which uses it: constants in one file are initialised in the order they
// are written.
const std::string kMouseAddress = sim::MouseConfig{}.address;
// Ends in "touchpad" for a mouse that has one. The test without a touchpad spells out its own text
// ending in "no-touchpad".
const std::string kConnected = "Connected Kestovane Mouse " + kMouseAddress + " touchpad";

// Adds a reply_of that supplies the fixture's runtime, so the tests pass just the receiver.
class SessionTest : public LinkTest {
 protected:
  std::optional<TouchpadReply> reply_of(async::OneshotReceiver<TouchpadReply>& rx) {
    // The qualification is needed: an unqualified call would find this member, which hides the
    // free function, and would not compile with two arguments.
    return testing::reply_of(rt_, rx);
  }
};

// One thing is broken per row, and the complete error text is compared, including the prefix that
// names the kind of error.
TEST_F(SessionTest, SetUpFailuresEndTheSessionWithTheirText) {
  struct Case {
    const char* name;
    std::function<void(sim::SimBluetooth&, sim::MouseConfig&)> script;
    std::string expected;
  };
  using C = sim::MouseConfig;
  using B = sim::SimBluetooth;
  const std::vector<Case> cases = {
      {"no adapter", [](B& b, C&) { b.set_adapter_count(0); },
       "bluetooth error: 未检测到可用蓝牙适配器"},
      {"adapter list", [](B& b, C&) { b.fail_adapter_list("stack down"); },
       "bluetooth error: 读取蓝牙适配器列表失败: stack down"},
      {"mouse not found",
       [](B&, C& c) {
         // The mouse is still there. With no service advertised and an unrelated name, the session
         // has to report it as not found instead of connecting to it.
         c.advertises_service = false;
         c.local_name = "Pen";
       },
       "device not found: 未发现 Kestovane Mouse（请确认已开机并在系统蓝牙配对；macOS "
       "若已被系统 HID 占用，可重启鼠标重新广播）"},
      {"properties",
       [](B&, C& c) {
         // The row expects the fault's own words after the prefix, whereas a connect or discovery
         // failure gets a text of the session's own in front.
         c.faults.properties = "props gone";
         c.faults.properties_good_calls = 1;
       },
       "bluetooth error: props gone"},
      {"connection state", [](B&, C& c) { c.faults.is_connected = "state unknown"; },
       "bluetooth error: state unknown"},
      {"connect fails", [](B&, C& c) { c.faults.connect = "unreachable"; },
       "bluetooth error: BLE 连接失败: unreachable"},
      {"connect hangs", [](B&, C& c) { c.faults.connect_hangs = true; },
       "bluetooth error: BLE 连接超时"},
      {"discovery", [](B&, C& c) { c.faults.discovery = "no services"; },
       "bluetooth error: GATT 服务发现失败: no services"},
      {"format characteristic missing", [](B&, C& c) { c.has_audio_format = false; },
       "protocol mismatch: 未找到音频格式特征值 7a6f0003"},
      {"stream characteristic missing", [](B&, C& c) { c.has_audio_stream = false; },
       "protocol mismatch: 未找到音频流特征值 7a6f0002"},
      {"format read",
       [](B&, C& c) { c.faults.read[sim::kAudioFormat] = "insufficient encryption"; },
       "bluetooth error: 读取音频格式失败（请确认已配对加密）: insufficient encryption"},
      {"format of 9 bytes", [](B&, C& c) { c.audio_format.push_back(0); },
       "protocol mismatch: 设备音频格式不匹配: [01, 01, 80, 3e, 10, 27, 28, 00, 00]"},
      {"format of 8 other bytes", [](B&, C& c) { c.audio_format[0] = 2; },
       "protocol mismatch: 设备音频格式不匹配: [02, 01, 80, 3e, 10, 27, 28, 00]"},
      {"audio subscription",
       [](B&, C& c) { c.faults.subscribe[sim::kAudioStream] = "cccd write failed"; },
       "bluetooth error: 订阅音频通知失败: cccd write failed"},
      {"notification stream", [](B&, C& c) { c.faults.notifications = "no stream"; },
       "bluetooth error: 建立通知流失败: no stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_bluetooth();
    sim::MouseConfig cfg;
    // Runs after the reset and before the mouse is built, because the first two rows set faults on
    // the adapter and the others change the config the mouse is made from.
    c.script(bt_, cfg);
    auto mouse = bt_.add_mouse(cfg);
    auto [tx, rx] = async::unbounded_channel<TransportEvent>();
    // stop_tx has to live until the task has ended. A stop flag whose owner is gone counts as a
    // clean stop, which would hide the error expected here.
    auto [stop_tx, stop_rx] = async::watch_flag(false);
    auto task = rt_.spawn(ble::run_ble_session(std::nullopt, tx, stop_rx));
    auto result = finish(task, 500ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()), c.expected);
    auto events = pending_events(rx);
    // This is the one row that fails late, so its three announcement events are already queued
    // when the error comes.
    if (std::string_view(c.name) == "notification stream") {
      // The stream is opened after the announcement.
      EXPECT_EQ(events, (std::vector<std::string>{"Status 87 false -52", kConnected, kReady}));
    } else {
      // A session that fails before the announcement must not have told its listener anything, or
      // the listener would take the mouse for connected.
      EXPECT_EQ(events, std::vector<std::string>{});
    }
    // The test's own mouse pointer is still alive here, so this shows that the session has let go
    // of its handles by itself.
    EXPECT_EQ(mouse->live_handles(), 0u);
    EXPECT_FALSE(mouse->connected());
  }
}

// Follows one healthy session from the announcement through two ticks to a stop.
TEST_F(SessionTest, AnnouncesThenTicksAndStopsCleanly) {
  auto s = start_session();
  EXPECT_EQ(s.setup_events, (std::vector<std::string>{"Status 87 false -52", kConnected, kReady}));
  // The first tick comes at once: a second battery read (now without signal strength).
  auto tick = wait_event(s.events);
  ASSERT_TRUE(tick);
  EXPECT_EQ(describe(*tick), "Status 87 false 0");
  // One read belongs to setup and one to the first tick.
  EXPECT_EQ(s.mouse->count_calls("read " + kBatteryUuid), 2u);

  // Changed before the clock moves, so the tick due after 30 s reads 64 and not 87.
  s.mouse->configure([](sim::MouseConfig& c) { c.battery = Bytes{64}; });
  clock_.advance(30s);
  auto next = wait_event(s.events);
  ASSERT_TRUE(next);
  EXPECT_EQ(describe(*next), "Status 64 false 0");
  // Ticks have to use the link that is already up; a second connect would mean the session had
  // started over.
  EXPECT_EQ(s.mouse->count_calls("connect"), 1u);

  s.stop->set(true);
  auto result = finish(s.task);
  EXPECT_TRUE(result);
  EXPECT_EQ(s.mouse->count_calls("unsubscribe " + kAudioUuid), 1u);
  EXPECT_EQ(pending_events(s.events), std::vector<std::string>{});
  EXPECT_FALSE(s.mouse->connected());  // released with the handles, no disconnect request
  EXPECT_EQ(s.mouse->count_calls("disconnect"), 0u);
}

TEST_F(SessionTest, BatteryValuesAboveOneHundredAreUnknownAndEmptyOnesIgnored) {
  sim::MouseConfig cfg;
  // 101 lies just above the largest valid percentage, so Status carries "none" in its place. The 0
  // at the end stands for the missing signal strength.
  cfg.battery = Bytes{101};
  cfg.rssi = std::nullopt;
  auto s = start_session(cfg);
  EXPECT_EQ(s.setup_events.front(), "Status none false 0");
  // Takes the first tick's Status off the queue; otherwise the wait below would return it instead
  // of the notified value.
  ASSERT_TRUE(wait_event(s.events));  // first tick
  // The order of these sends is the test. An empty value must produce no event, so the next one
  // has to come from {100, 7}, where 100 is the largest valid percentage and the second byte is
  // ignored.
  s.mouse->notify(sim::kBatteryLevel, {});
  s.mouse->notify(sim::kBatteryLevel, {100, 7});
  s.mouse->notify(sim::kTouchpadGain, {3});  // not subscribed: goes nowhere
  // Had the empty value produced an event, it would have arrived here ahead of the 100.
  auto e = wait_event(s.events);
  ASSERT_TRUE(e);
  EXPECT_EQ(describe(*e), "Status 100 false 0");
}

// Battery and touchpad are optional: the setup events lack a Status but still include Connected
// and the ready text.
TEST_F(SessionTest, MouseWithoutBatteryOrTouchpadStillConnects) {
  sim::MouseConfig cfg;
  cfg.battery = std::nullopt;
  cfg.touchpad.present = false;
  auto s = start_session(cfg);
  EXPECT_EQ(s.setup_events,
            (std::vector<std::string>{"Connected Kestovane Mouse " + kMouseAddress + " no-touchpad",
                                      kReady}));
  // Moves past a tick, so the check at the end also covers the periodic battery read and not just
  // setup.
  clock_.advance(30s);
  // The request channel exists even without a touchpad, and a request on it is answered with an
  // error instead of being left waiting.
  auto rx = offer_touchpad(*s.touchpad, false, 0);
  auto reply = reply_of(rx);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, std::unexpected(std::string("protocol mismatch: 固件未提供触控板设置")));
  EXPECT_EQ(pending_events(s.events), std::vector<std::string>{});  // no Status ever
}

TEST_F(SessionTest, NameFallsBackAndAnAlreadyConnectedMouseIsUsedAsItIs) {
  sim::MouseConfig cfg;
  cfg.local_name = std::nullopt;
  cfg.system_connected = true;
  // The preferred address is given in lower case with a space before it and an ideographic space
  // after it. Neither may keep the session from finding the mouse.
  auto s = start_session(cfg, " c0:ff:ee:00:51:4d\u3000");
  ASSERT_EQ(s.setup_events.size(), 3u);
  // Without a local name the session still reports "Kestovane Mouse", so the text equals that of a
  // named mouse.
  EXPECT_EQ(s.setup_events[1], kConnected);
  // The system already holds the link, so the session takes it over without a connect request of
  // its own.
  EXPECT_EQ(s.mouse->connect_requests(), 0u);
}

// A write is followed by a read back, and the reply is the value read. A write of 3 answered by 4
// is therefore a mismatch, even though the mouse took the write.
TEST_F(SessionTest, TouchpadReplies) {
  struct Case {
    const char* name;
    std::function<void(sim::MouseConfig&)> script;
    bool write;
    std::uint8_t value;
    TouchpadReply expected;
    // Whether the mouse records the write. It is false for a refused write too, since that leaves
    // nothing recorded.
    bool reaches_mouse_write;
  };
  // One text serves both directions: a value outside 1 to 8 from the requester, and an answer from
  // the mouse that has the wrong length, range or value.
  const auto mismatch = std::unexpected(std::string(kTouchpadMismatchText));
  const std::vector<Case> cases = {
      {"read", [](auto&) {}, false, 0, 4, false},
      {"write", [](auto&) {}, true, 3, 3, true},
      {"write 3, mouse reads back 4", [](auto& c) { c.touchpad.read_answer = Bytes{4}; }, true, 3,
       mismatch, true},
      {"two bytes back",
       [](auto& c) {
         // 4 is a valid gain on its own, so it is the length of two bytes that has to be refused.
         c.touchpad.read_answer = Bytes{4, 4};
       },
       false, 0, mismatch, false},
      {"zero back", [](auto& c) { c.touchpad.read_answer = Bytes{0}; }, false, 0, mismatch, false},
      {"nine back", [](auto& c) { c.touchpad.read_answer = Bytes{9}; }, false, 0, mismatch, false},
      {"write refused by the mouse",
       [](auto& c) { c.faults.write[sim::kTouchpadGain] = "write rejected"; }, true, 5,
       std::unexpected(std::string("bluetooth error: write rejected")), false},
      {"read refused by the mouse",
       [](auto& c) { c.faults.read[sim::kTouchpadGain] = "read rejected"; }, false, 0,
       std::unexpected(std::string("bluetooth error: read rejected")), false},
      {"write of 9 never reaches the mouse", [](auto&) {}, true, 9, mismatch, false},
      {"write of 0 never reaches the mouse", [](auto&) {}, true, 0, mismatch, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_bluetooth();
    sim::MouseConfig cfg;
    c.script(cfg);
    auto s = start_session(cfg);
    ASSERT_TRUE(s.touchpad);
    auto rx = offer_touchpad(*s.touchpad, c.write, c.value);
    auto reply = reply_of(rx);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.expected);
    EXPECT_EQ(s.mouse->writes(sim::kTouchpadGain).size(), c.reaches_mouse_write ? 1u : 0u);
    // The gain must still be 4 after a read or an out-of-range write. For value 9, 9 > 8 holds and
    // the gain is checked; for value 3 it is not, since an accepted write may change it.
    if (!c.write || c.value < 1 || c.value > 8) {
      EXPECT_EQ(s.mouse->touchpad_gain(), 4);
    }
    EXPECT_FALSE(s.task.is_finished());  // touchpad failures never end the session
  }
}

// A slow touchpad request must not hold up audio, and its time limit must not end the session.
TEST_F(SessionTest, AudioFlowsInOrderWhileATouchpadRequestWaitsForTheMouse) {
  sim::MouseConfig cfg;
  // Longer than the 8 s limit on a request, so the limit strikes before the mouse answers.
  cfg.touchpad.delay = 9s;
  auto s = start_session(cfg);
  ASSERT_TRUE(wait_event(s.events));  // first tick
  auto slow = offer_touchpad(*s.touchpad, true, 2);
  // Without this wait the audio could pass before the request had begun, and the test would prove
  // nothing about the two running side by side.
  ASSERT_TRUE(eventually([&] { return s.mouse->count_calls("write " + kTouchpadUuid) == 1; }));

  std::vector<Bytes> sent;
  for (std::uint8_t i = 0; i < 20; ++i) {
    // The counter i stands in the third and fifth byte, so the twenty packets differ and a lost or
    // swapped one shows up in the comparison.
    sent.push_back(Bytes{1, 2, i, 0, i, 0, 0, 0});
    ASSERT_TRUE(s.mouse->notify(sim::kAudioStream, sent.back()));
  }
  std::vector<Bytes> got;
  while (got.size() < sent.size()) {
    auto e = wait_event(s.events);
    ASSERT_TRUE(e);
    // The clock stands still here, so no tick is due, and touchpad results travel on their own
    // channel. Another kind of event would be an error.
    ASSERT_TRUE(e->as<TransportEvent::Audio>()) << describe(*e);
    got.push_back(e->as<TransportEvent::Audio>()->bytes);
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(slow.try_recv().error(), async::TryRecvError::Empty);  // still waiting

  // Reaches the 8 s limit one second before the mouse's answer at 9 s, so the reply has to be the
  // timeout.
  clock_.advance(8s);
  auto reply = reply_of(slow);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, std::unexpected(std::string(kTouchpadTimeoutText)));

  // The session goes on and serves the next request.
  s.mouse->configure([](sim::MouseConfig& c) { c.touchpad.delay = {}; });
  // The 4 also shows that the write of 2, given up above, did not take effect.
  auto next = offer_touchpad(*s.touchpad, false, 0);
  EXPECT_EQ(reply_of(next), std::optional<TouchpadReply>(4));
}

TEST_F(SessionTest, RequestWhoseRequesterGaveUpNeverReachesTheMouse) {
  sim::MouseConfig cfg;
  cfg.touchpad.delay = 1s;
  auto s = start_session(cfg);
  // Keeps the session busy for 1 s, so the two requests after it have to wait in the queue.
  auto first = offer_touchpad(*s.touchpad, false, 0);
  { auto abandoned = offer_touchpad(*s.touchpad, true, 7); }  // queued; its receiver is dropped at once
  auto third = offer_touchpad(*s.touchpad, false, 0);
  // The first pass sees the first request's read and lets it end. The session then skips the
  // abandoned write and starts the third request, whose read is the second one.
  for (std::size_t reads : {1u, 2u}) {
    ASSERT_TRUE(eventually([&] { return s.mouse->count_calls("read " + kTouchpadUuid) == reads; }));
    // The clock may move only once the read is asleep. Moved earlier, the second would pass before
    // the read's delay had begun, and the read would stay pending.
    ASSERT_TRUE(clock_.wait_for_sleepers(3));  // the ticker, the 8 s limit and the slow read
    clock_.advance(1s);
  }
  EXPECT_EQ(reply_of(first), std::optional<TouchpadReply>(4));
  EXPECT_EQ(reply_of(third), std::optional<TouchpadReply>(4));
  EXPECT_EQ(s.mouse->count_calls("read " + kTouchpadUuid), 2u);
  EXPECT_EQ(s.mouse->count_calls("write " + kTouchpadUuid), 0u);
}

TEST_F(SessionTest, EndsAsStoppedOrFailed) {
  struct Case {
    const char* name;
    std::function<void(Running&)> act;
    std::optional<std::string> error;  // nullopt: stopped
    // The three clean stops unsubscribe first; the three failures, where the link is lost or taken
    // for lost, do not.
    bool unsubscribed;
  };
  const std::vector<Case> cases = {
      {"stop flag raised", [](Running& s) { s.stop->set(true); }, std::nullopt, true},
      {"stop flag owner gone without raising it", [](Running& s) { s.stop.reset(); }, std::nullopt,
       true},
      {"every touchpad sender dropped", [](Running& s) { s.touchpad.reset(); }, std::nullopt, true},
      {"link lost", [](Running& s) { s.mouse->drop_link(); }, "bluetooth error: BLE 通知流已关闭",
       false},
      {"tick finds the mouse gone",
       [](Running& s) {
         // Unlike the row above, the link is not dropped. The session can learn of the change just
         // by asking, which it does on a tick. A question that fails counts as a lost link too and
         // gives the same text.
         s.mouse->configure([](auto& c) { c.faults.reports_disconnected = true; });
       },
       "bluetooth error: BLE 连接已断开", false},
      {"tick cannot ask",
       [](Running& s) { s.mouse->configure([](auto& c) { c.faults.is_connected = "busy"; }); },
       "bluetooth error: BLE 连接已断开", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_bluetooth();
    auto s = start_session();
    // The first tick is out of the way before the row acts, so the two tick rows are decided by a
    // later one.
    ASSERT_TRUE(wait_event(s.events));  // first tick
    c.act(s);
    auto result = finish(s.task, 1s);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(to_string(result.error()), *c.error);
    } else {
      EXPECT_TRUE(result);
    }
    EXPECT_EQ(s.mouse->count_calls("unsubscribe " + kAudioUuid), c.unsubscribed ? 1u : 0u);
    EXPECT_EQ(s.mouse->live_handles(), 0u);
  }
}

TEST_F(SessionTest, StopRaisedDuringSetUpEndsAtTheFirstWaitAfterTheAnnouncement) {
  sim::MouseConfig cfg;
  cfg.visibility = sim::Visibility::AfterScan;
  cfg.seen_after = 1s;
  bt_.add_mouse(cfg);
  auto [tx, rx] = async::unbounded_channel<TransportEvent>();
  auto [stop_tx, stop_rx] = async::watch_flag(false);
  auto task = rt_.spawn(ble::run_ble_session(std::nullopt, tx, stop_rx));
  // Makes sure the flag goes up while setup is still looking for the mouse.
  ASSERT_TRUE(eventually([&] { return bt_.scanning(); }));
  stop_tx.set(true);
  auto result = finish(task);
  EXPECT_TRUE(result);
  auto events = pending_events(rx);
  // The flag does not cut setup short, so the three announcements still arrive. More may follow,
  // because a tick can get in before the stop is noticed; hence a minimum and not an exact count.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
            (std::vector<std::string>{"Status 87 false -52", kConnected, kReady}));
}

// Aborts the task at different depths of its work. The normal stop path does not run then, so what
// the session holds has to be released as it is torn down.
TEST_F(SessionTest, CancelledSessionReleasesSubscriptionAndConnection) {
  struct Case {
    const char* name;
    std::function<void(sim::MouseConfig&)> script;
    // Tells when the session has got to the stage the row is about.
    std::function<bool(sim::SimMouse&, sim::SimBluetooth&)> reached;
  };
  const std::vector<Case> cases = {
      {"while scanning",
       [](auto& c) {
         c.visibility = sim::Visibility::AfterScan;
         // Far longer than the test runs on its clock, so the scan is still going when the abort
         // comes.
         c.seen_after = 1h;
       },
       [](auto&, auto& bt) { return bt.scanning(); }},
      {"while connecting", [](auto& c) { c.faults.connect_hangs = true; },
       [](auto& m, auto&) { return m.connect_requests() == 1; }},
      {"while waiting", [](auto&) {},
       [](auto& m, auto&) { return m.count_calls("notifications") == 1; }},
      {"while a touchpad request waits", [](auto& c) { c.touchpad.delay = 5s; },
       [](auto& m, auto&) { return m.count_calls("notifications") == 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_bluetooth();
    sim::MouseConfig cfg;
    c.script(cfg);
    auto mouse = bt_.add_mouse(cfg);
    auto [tx, rx] = async::unbounded_channel<TransportEvent>();
    auto [stop_tx, stop_rx] = async::watch_flag(false);
    auto task = rt_.spawn(ble::run_ble_session(std::nullopt, tx, stop_rx));
    ASSERT_TRUE(eventually([&] { return c.reached(*mouse, bt_); }));
    std::optional<async::OneshotReceiver<TouchpadReply>> reply;
    // Holds for the last row alone. Its request needs the sender carried by the Connected event,
    // so the events before that one are read and passed over.
    if (cfg.touchpad.delay > 0s) {
      std::optional<TransportEvent> e;
      while ((e = wait_event(rx)) && !e->as<TransportEvent::Connected>()) {
      }
      ASSERT_TRUE(e);
      reply = offer_touchpad(e->as<TransportEvent::Connected>()->touchpad, false, 0);
      // The abort has to hit a request that the mouse is already working on, not one still queued.
      ASSERT_TRUE(eventually([&] { return mouse->count_calls("read " + kTouchpadUuid) == 1; }));
    }
    task.abort();
    // Joining first means the task has ended before the releases are checked.
    auto r = task.join_blocking();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled()) << r.error().message();
    EXPECT_EQ(mouse->live_handles(), 0u);
    EXPECT_FALSE(mouse->connected());
    EXPECT_FALSE(mouse->subscribed(sim::kAudioStream));
    EXPECT_FALSE(bt_.scanning());
    if (reply) {
      EXPECT_FALSE(reply_of(*reply).has_value());  // no answer: the channel is closed
    }
  }
}

// Per-frame loudness, to compare decoded audio with its source without caring for the codec's
// delay.
std::vector<double> envelope(const std::vector<std::int16_t>& pcm) {
  // Root mean square of blocks of 160 samples, 10 ms at 16 kHz. A shorter rest is dropped: 400
  // samples give two values.
  std::vector<double> out;
  for (std::size_t at = 0; at + 160 <= pcm.size(); at += 160) {
    double sum = 0;
    for (std::size_t i = at; i < at + 160; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
    out.push_back(std::sqrt(sum / 160));
  }
  return out;
}

// Pearson correlation: near 1 when both rise and fall together, whatever their scale. An empty or
// constant input divides zero by zero, and the resulting NaN fails the caller's comparison with
// 0.9.
double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  // The lengths can differ by one. 1000 source samples decode to 1120, which is 7 blocks, while
  // the source itself has 6 whole ones.
  const std::size_t n = std::min(a.size(), b.size());
  const double ma = std::accumulate(a.begin(), a.begin() + n, 0.0) / n;
  const double mb = std::accumulate(b.begin(), b.begin() + n, 0.0) / n;
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
  }
  return ab / std::sqrt(aa * bb);
}

TEST_F(SessionTest, SimulatedUtteranceArrivesAsTheExactPacketsScripted) {
  const auto wav = std::filesystem::path(KESTOVANE_TEST_FIXTURES) / "hello_mouse_16k.wav";
  sim::UtteranceScript script;
  script.session = 0x0102;
  // Gaps, a repeat and a two-byte scrap are put in on purpose. The session has to deliver the
  // packets as they are; judging them is left to the parser further down.
  script.lost = {5, 6};
  script.repeated = {9};
  script.injected = {{20, Bytes{0x01, 0x02}}};
  auto packets = sim::utterance_from_wav(wav, script);
  ASSERT_TRUE(packets) << packets.error();

  auto s = start_session();
  ASSERT_TRUE(wait_event(s.events));  // first tick
  auto player = rt_.spawn(s.mouse->play(*packets, 10ms));
  std::vector<Bytes> got;
  ASSERT_TRUE(clock_.advance_until(
      [&] {
        // Empties the queue on each poll and passes over the Status events that ticks put between
        // the packets.
        while (auto e = s.events.try_recv())
          if (auto* a = e->as<TransportEvent::Audio>()) got.push_back(a->bytes);
        // Surplus packets also end the wait, and the comparison below then catches them.
        return got.size() >= packets->size();
      },
      10ms));
  EXPECT_EQ(got, *packets);

  // And it is real audio: what the engine would decode follows the source's loudness.
  kestovane_protocol::audio::AudioStreamParser parser;
  auto decoder = kestovane_lc3::Lc3Decoder::new_kestovane();
  ASSERT_TRUE(decoder);
  std::vector<std::int16_t> decoded;
  std::size_t refused = 0;
  for (const auto& p : got) {
    auto accepted = parser.accept_resilient(p, kestovane_protocol::audio::kMaxFrameGap);
    if (!accepted) {
      ++refused;
      continue;
    }
    // The gap is filled before the frame that revealed it, which keeps the decoded audio in step
    // with the source.
    for (std::uint32_t i = 0; i < accepted->lost; ++i) {
      auto plc = decoder->decode_plc();
      ASSERT_TRUE(plc);
      decoded.insert(decoded.end(), plc->begin(), plc->end());
    }
    if (auto* audio = accepted->packet.as<kestovane_protocol::audio::AudioPacket::Audio>()) {
      auto pcm = decoder->decode_frame(audio->frame);
      ASSERT_TRUE(pcm);
      decoded.insert(decoded.end(), pcm->begin(), pcm->end());
    }
  }
  EXPECT_EQ(refused, 2u);  // the repeated frame and the injected scrap
  auto source = sim::read_wav_16k_mono(wav);
  ASSERT_TRUE(source);
  // The source length rounded up to whole frames, for example 1000 to 1120. It fits only if the
  // lost frames were replaced and the refused packets added no samples.
  EXPECT_EQ(decoded.size(), (source->size() + 159) / 160 * 160);
  // LC3 is lossy, so samples cannot be compared one by one; the course of the loudness can.
  EXPECT_GT(correlation(envelope(decoded), envelope(*source)), 0.9);
}

TEST_F(SessionTest, ClientBackEndFromTheEnvironmentPlaysTheNamedWav) {
  const auto wav = std::filesystem::path(KESTOVANE_TEST_FIXTURES) / "hello_mouse_16k.wav";
  ::setenv("KESTOVANE_BLE", "sim", 1);
  ::setenv("KESTOVANE_BLE_SIM_WAV", wav.c_str(), 1);
  // With no manager set, the back end is taken from the environment variables, so this has to
  // happen before the session starts.
  kestovane_platform::ble::set_system_manager(nullptr);
  auto expected = sim::utterance_from_wav(wav);
  ASSERT_TRUE(expected);

  auto [tx, rx] = async::unbounded_channel<TransportEvent>();
  auto [stop_tx, stop_rx] = async::watch_flag(false);
  auto task = rt_.spawn(ble::run_ble_session(std::nullopt, tx, stop_rx));
  std::vector<Bytes> got;
  // Holds a sender beyond the event that brought it. Once the last touchpad sender is gone the
  // session stops cleanly, and the audio would break off.
  std::optional<TouchpadSender> touchpad;
  ASSERT_TRUE(clock_.advance_until(
      [&] {
        while (auto e = rx.try_recv()) {
          if (auto* a = e->as<TransportEvent::Audio>()) got.push_back(a->bytes);
          if (auto* c = e->as<TransportEvent::Connected>()) touchpad = c->touchpad;
        }
        return got.size() >= expected->size();
      },
      10ms));
  EXPECT_EQ(got, *expected);
  stop_tx.set(true);
  EXPECT_TRUE(finish(task));
  ::unsetenv("KESTOVANE_BLE");
  ::unsetenv("KESTOVANE_BLE_SIM_WAV");
}

}  // namespace
}  // namespace kestovane_transport::testing
