// The link-event consumer: what each link event does to the state, audio through the
// recorder, link loss mid-recording, epochs, and the whole road from the simulated mouse.
#include "engine_control_support.hpp"
#include "kestovane_platform/ble.hpp"

#include <algorithm>
#include <future>
#include <thread>

namespace {

using namespace engine_test;
using namespace kestovane_core::engine;
using kestovane_protocol::status::MouseStatus;

class LinkEvents : public ControlTest {};

TEST_F(LinkEvents, EachEventAppliesItsChangesAndOneSnapshot) {
  build();
  write([](EngineInner& s) { s.last_error = "bluetooth error: before"; });
  const auto entries_before = logs().size();

  handle(TransportEvent{TransportEvent::Connecting{"正在搜索并连接 Kestovane Mouse (BLE)…"}});
  read([](const EngineInner& s) {
    EXPECT_EQ(s.connection_status, ConnectionStatus::Connecting);
    EXPECT_EQ(s.logs.front(),
              (LogEntry{"09:26:53.589", "info", "正在搜索并连接 Kestovane Mouse (BLE)…"}));
  });

  auto [touchpad_tx, touchpad_rx] = kestovane_transport::touchpad_channel();
  const kestovane_transport::ConnectedDeviceInfo mouse{
      .name = "Kestovane Mouse", .address = "C0:FF:EE:00:51:4D", .supports_touchpad_gain = true};
  handle(TransportEvent{TransportEvent::Connected{mouse, touchpad_tx}});
  read([&](const EngineInner& s) {
    EXPECT_EQ(s.connection_status, ConnectionStatus::Connected);
    EXPECT_EQ(s.device, mouse);
    EXPECT_TRUE(s.touchpad_tx);
    EXPECT_FALSE(s.last_error);
    EXPECT_EQ(s.logs.size(), entries_before + 1);  // Connected writes no entry
  });

  clock_.advance(5s);
  handle(TransportEvent{TransportEvent::Status{MouseStatus{.battery_percent = 64}}});
  read([&](const EngineInner& s) {
    EXPECT_EQ(s.mouse_status->battery_percent, 64);
    EXPECT_EQ(s.status_packets_received, 1u);
    EXPECT_EQ(s.last_status_at, clock_.now());
  });
  EXPECT_EQ(run(engine().snapshot()).diagnostics.transport.last_status_age_ms, 0u);

  handle(TransportEvent{TransportEvent::Log{"verbose", "固件自检"}});
  EXPECT_EQ(logs().front(), (LogEntry{"09:26:53.589", "verbose", "固件自检"}));

  EXPECT_EQ(drain_events(), std::vector<std::string>(4, "snapshot"));
  EXPECT_EQ(drain_commands(), std::vector<std::string>{});
}

TEST_F(LinkEvents, LossWithoutARecording) {
  build();
  handle(TransportEvent{TransportEvent::Disconnected{"bluetooth error: BLE 通知流已关闭"}});
  read([](const EngineInner& s) {
    EXPECT_EQ(s.connection_status, ConnectionStatus::Disconnected);
    EXPECT_EQ(s.disconnect_count, 1u);
    EXPECT_EQ(s.last_error, "bluetooth error: BLE 通知流已关闭");
    EXPECT_EQ(s.logs.front(),
              (LogEntry{"09:26:53.589", "warn", "bluetooth error: BLE 通知流已关闭"}));
    EXPECT_EQ(s.logs.size(), 2u);
  });
  EXPECT_EQ(drain_events(), std::vector<std::string>{"snapshot"});
  EXPECT_EQ(drain_commands(), std::vector<std::string>{});
  EXPECT_EQ(async::TestClock::sleepers(), 0u);  // no hide scheduled
}

TEST_F(LinkEvents, LossDuringARecordingKeepsItAsPartial) {
  build();
  auto [touchpad_tx, touchpad_rx] = kestovane_transport::touchpad_channel();
  handle(TransportEvent{
      TransportEvent::Connected{kestovane_transport::ConnectedDeviceInfo{
                                    .name = "Kestovane Mouse", .address = "C0:FF:EE:00:51:4D"},
                                touchpad_tx}});
  play(utterance(40, 9, /*with_end=*/false));
  EXPECT_EQ(read([](const EngineInner& s) { return s.connection_status; }),
            ConnectionStatus::Recording);
  drain_events();
  drain_commands();

  handle(TransportEvent{TransportEvent::Disconnected{"bluetooth error: BLE 通知流已关闭"}});
  const auto files = names_in(recordings());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with("-0009.partial.wav")) << files[0];
  // Header sizes written: 40 frames of 160 samples.
  EXPECT_EQ(fs::file_size(recordings() / files[0]), 44u + 40 * 160 * 2);
  auto l = logs();
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[0], (LogEntry{"09:26:53.589", "warn", "bluetooth error: BLE 通知流已关闭"}));
  EXPECT_EQ(l[1], (LogEntry{"09:26:53.589", "error",
                            "录音未完整结束（无线连接断开），已保留为 .partial.wav"}));
  EXPECT_EQ(drain_commands(), std::vector<std::string>{"cancel 9"});
  // Neither a HUD event nor a recordings event: the snapshot and the later hide carry it.
  EXPECT_EQ(drain_events(), std::vector<std::string>{"snapshot"});
  read([](const EngineInner& s) {
    EXPECT_FALSE(s.recorder || s.device || s.touchpad_tx);
    EXPECT_FALSE(s.parser.active);
    EXPECT_EQ(s.connection_status, ConnectionStatus::Disconnected);
    EXPECT_EQ(s.hud.phase, HudPhase::Error);
  });

  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(2399ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(hud().visible);
  clock_.advance(1ms);
  ASSERT_TRUE(eventually([&] { return !hud().visible; }));
  EXPECT_EQ(drain_events(), std::vector<std::string>{"hud"});
}

TEST_F(LinkEvents, NewerRecordingKeepsItsHudFromTheLossHide) {
  build();
  play(utterance(10, 1, false));
  handle(TransportEvent{TransportEvent::Disconnected{"bluetooth error: lost"}});
  play(utterance(10, 2, false));  // a new recording takes the HUD over
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(2400ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(hud().visible);
  EXPECT_EQ(hud().phase, HudPhase::Recording);
}

TEST_F(LinkEvents, AudioEffectsAreCarriedOutInOrder) {
  build();
  const auto packets = utterance(8, 5);
  handle(audio_event(packets[0]));  // START
  EXPECT_EQ(drain_events(), (std::vector<std::string>{"hud", "snapshot"}));
  EXPECT_EQ(drain_commands(), std::vector<std::string>{"start 5"});
  handle(audio_event(packets[1]));  // frame 0: nothing to announce
  EXPECT_EQ(drain_events(), std::vector<std::string>{});
  for (std::size_t i = 2; i <= 4; ++i) handle(audio_event(packets[i]));  // frame 3: a HUD
  EXPECT_EQ(drain_events(), std::vector<std::string>{"hud"});
  for (std::size_t i = 5; i < packets.size(); ++i) handle(audio_event(packets[i]));
  EXPECT_EQ(drain_events(), (std::vector<std::string>{"hud", "hud", "snapshot", "recordings"}));
  const auto commands = drain_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(commands[0].starts_with("finish kestovane-")) << commands[0];
}

// The link's reader thread does the consumer's step for an audio packet itself when the state
// is free; an audio packet that finds it busy, and every other event, go back to the consumer.
TEST_F(LinkEvents, AudioIsTakenInPlaceOnlyWhenTheStateIsFree) {
  build();
  const auto packets = utterance(8, 5);
  const auto ep = epoch();
  auto log = engine().handle_link_event_in_place(
      LinkEvent{ep, TransportEvent{TransportEvent::Log{"info", "固件自检"}}});
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->event.as<TransportEvent::Log>());

  std::promise<void> holding;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto holder = rt_.spawn(engine().read([&holding, released](const EngineInner&) {
    holding.set_value();
    released.wait();
  }));
  holding.get_future().wait();
  auto busy = engine().handle_link_event_in_place(LinkEvent{ep, audio_event(packets[0])});
  release.set_value();
  ASSERT_TRUE(holder.join_blocking());
  ASSERT_TRUE(busy);
  EXPECT_TRUE(busy->event.as<TransportEvent::Audio>());
  EXPECT_EQ(drain_events(), std::vector<std::string>{});

  // START in place: its HUD at once, its snapshot from a task of its own.
  EXPECT_FALSE(engine().handle_link_event_in_place(LinkEvent{ep, audio_event(packets[0])}));
  EXPECT_EQ(drain_commands(), std::vector<std::string>{"start 5"});
  std::vector<std::string> events;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : drain_events()) events.push_back(e);
    return events.size() >= 2;
  }));
  EXPECT_EQ(events, (std::vector<std::string>{"hud", "snapshot"}));
  // A packet of an ended epoch is dropped there too.
  EXPECT_FALSE(engine().handle_link_event_in_place(LinkEvent{ep + 7, audio_event(packets[1])}));
  read([](const EngineInner& s) { EXPECT_EQ(s.frames, 0u); });
}

// A whole utterance sent from a thread of its own, as the reader thread sends: each packet is
// taken in place or, when it finds the consumer busy, by the consumer, and the recording comes
// out as it does through the consumer alone.
TEST_F(LinkEvents, AnUtteranceSentInPlaceIsRecordedAsThroughTheConsumer) {
  build();
  spawn_consumer();
  const auto packets = utterance(30, 5);
  const auto ep = epoch();
  auto tx = engine().transport_sender();
  std::thread reader([&] {
    for (const auto& p : packets) {
      EXPECT_TRUE(tx.send_in_place(LinkEvent{ep, audio_event(p)}));
      std::this_thread::sleep_for(300us);
    }
  });
  reader.join();
  ASSERT_TRUE(eventually(
      [&] { return read([](const EngineInner& s) { return s.completed_sessions; }) == 1; }));
  std::vector<std::string> events;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : drain_events()) events.push_back(e);
    return !events.empty() && events.back() == "recordings";
  }));
  // The HUD events leave in packet order under the lock; each snapshot shows the state of its
  // moment, the last one before the recordings' change.
  EXPECT_EQ(std::count(events.begin(), events.end(), "snapshot"), 2);
  EXPECT_EQ(events.front(), "hud");
  EXPECT_EQ(events[events.size() - 2], "snapshot");
  const auto commands = drain_commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands.front(), "start 5");
  EXPECT_TRUE(commands.back().starts_with("finish kestovane-")) << commands.back();
  auto files = names_in(recordings());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with("-0005.wav")) << files[0];  // complete, of session 5
}

TEST_F(LinkEvents, EventsOfAnEndedEpochAreDropped) {
  build();
  write([](EngineInner& s) { s.link_epoch = 4; });
  auto [touchpad_tx, touchpad_rx] = kestovane_transport::touchpad_channel();
  const std::vector<TransportEvent> stale = {
      TransportEvent{TransportEvent::Connecting{"late"}},
      TransportEvent{TransportEvent::Connected{{}, touchpad_tx}},
      TransportEvent{TransportEvent::Disconnected{"bluetooth error: late"}},
      TransportEvent{TransportEvent::Status{MouseStatus{.battery_percent = 1}}},
      TransportEvent{TransportEvent::Log{"info", "late"}},
      audio_event(utterance(1)[0]),
  };
  const auto logs_before = logs();
  for (const auto& e : stale) handle(3, e);
  read([](const EngineInner& s) {
    EXPECT_EQ(s.connection_status, ConnectionStatus::Disconnected);
    EXPECT_FALSE(s.device || s.touchpad_tx || s.mouse_status || s.last_error || s.recorder);
    EXPECT_EQ(s.disconnect_count + s.status_packets_received + s.total_packets_received, 0u);
  });
  EXPECT_EQ(logs(), logs_before);
  EXPECT_EQ(drain_events(), std::vector<std::string>{});
  EXPECT_EQ(drain_commands(), std::vector<std::string>{});
}

// "Pair the mouse first" stays on the overview while the loop keeps finding it unpaired, and
// goes when the mouse connects, when an attempt fails for another reason, or when the user
// connects or disconnects by hand.
TEST_F(LinkEvents, ThePairingHintLastsAsLongAsItHolds) {
  build();
  const std::string unpaired = "device not found: 发现未配对的 Kestovane Mouse（AA），未自动连接（" +
                               std::string(kestovane_platform::ble::kPairingHint) + "）";
  auto shown = [&] {
    auto j = run(engine().snapshot()).to_json();
    EXPECT_TRUE(j);
    return j ? j->at("needs_pairing").get<bool>() : false;
  };
  auto lost = [&](const std::string& text, bool pairing) {
    handle(TransportEvent{TransportEvent::Disconnected{text, pairing}});
  };
  EXPECT_FALSE(shown());
  lost(unpaired, true);
  EXPECT_TRUE(shown());
  EXPECT_EQ(read([](const EngineInner& s) { return s.last_error; }), unpaired);
  handle(TransportEvent{TransportEvent::Connecting{"正在搜索并连接 Kestovane Mouse (BLE)…"}});
  EXPECT_TRUE(shown());  // the loop's next attempt: still to be paired

  lost("device not found: 未发现 Kestovane Mouse", false);
  EXPECT_FALSE(shown());

  lost(unpaired, true);
  auto [touchpad_tx, touchpad_rx] = kestovane_transport::touchpad_channel();
  handle(TransportEvent{TransportEvent::Connected{
      kestovane_transport::ConnectedDeviceInfo{.name = "Kestovane Mouse", .address = "AA"},
      touchpad_tx}});
  EXPECT_FALSE(shown());

  lost(unpaired, true);
  run(engine().disconnect());
  EXPECT_FALSE(shown());
  lost(unpaired, true);
  run(engine().connect());
  EXPECT_FALSE(shown());
  run(engine().disconnect());
}

// A simulated look-alike the system holds no bond with: the engine's link loop never connects
// to it and the snapshot asks for pairing; once paired it connects on the loop's next attempt.
TEST_F(LinkEvents, AnUnbondedMouseAsksForPairingInsteadOfConnecting) {
  sim::SimBluetooth bt;
  kestovane_platform::ble::set_system_manager(bt.manager());
  sim::MouseConfig look;
  look.bonded = false;
  auto mouse = bt.add_mouse(look);
  build(config(), [](EngineOptions& o) { o.services.run_link = {}; });
  spawn_consumer();
  run(engine().connect());
  auto pairing = [&] { return read([](const EngineInner& s) { return s.needs_pairing; }); };
  ASSERT_TRUE(clock_.advance_until(pairing, 100ms));
  read([](const EngineInner& s) {
    EXPECT_EQ(s.connection_status, ConnectionStatus::Disconnected);
    ASSERT_TRUE(s.last_error);
    EXPECT_NE(s.last_error->find(kestovane_platform::ble::kPairingHint), std::string::npos);
  });
  EXPECT_EQ(mouse->connect_requests(), 0u);

  mouse->configure([](sim::MouseConfig& c) { c.bonded = true; });
  auto status = [&] { return read([](const EngineInner& s) { return s.connection_status; }); };
  ASSERT_TRUE(clock_.advance_until([&] { return status() == ConnectionStatus::Connected; }, 100ms));
  EXPECT_FALSE(pairing());
  run(engine().disconnect());
  kestovane_platform::ble::set_system_manager(nullptr);
}

// From the simulated mouse through the real link loop: one utterance becomes a WAV, a lost
// link mid-utterance leaves a ".partial.wav", and the loop connects again 3 s later.
TEST_F(LinkEvents, SimulatedMouseEndToEnd) {
  sim::SimBluetooth bt;
  kestovane_platform::ble::set_system_manager(bt.manager());
  auto mouse = bt.add_mouse();
  build(config(), [](EngineOptions& o) { o.services.run_link = {}; });
  spawn_consumer();
  run(engine().connect());
  auto status = [&] { return read([](const EngineInner& s) { return s.connection_status; }); };
  ASSERT_TRUE(eventually([&] { return status() == ConnectionStatus::Connected; }));
  ASSERT_TRUE(eventually([&] { return mouse->subscribed(sim::kAudioStream); }));

  auto whole = rt_.spawn(mouse->play(utterance(30, 1), 0ms));
  ASSERT_TRUE(whole.join_blocking());
  ASSERT_TRUE(eventually(
      [&] { return read([](const EngineInner& s) { return s.completed_sessions; }) == 1; }));
  EXPECT_EQ(status(), ConnectionStatus::Connected);

  auto half = rt_.spawn(mouse->play(utterance(30, 2, false), 0ms));
  ASSERT_TRUE(half.join_blocking());
  ASSERT_TRUE(eventually([&] { return status() == ConnectionStatus::Recording; }));
  ASSERT_TRUE(
      eventually([&] { return read([](const EngineInner& s) { return s.frames; }) == 30; }));
  mouse->drop_link();
  ASSERT_TRUE(eventually([&] { return status() == ConnectionStatus::Disconnected; }));
  auto files = names_in(recordings());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].ends_with("-0001.wav")) << files[0];
  EXPECT_TRUE(files[1].ends_with("-0002.partial.wav")) << files[1];
  EXPECT_TRUE(has_log("error", "录音未完整结束（无线连接断开），已保留为 .partial.wav"));

  // The loop's own retry: a new attempt, not a new link task.
  ASSERT_TRUE(clock_.advance_until([&] { return status() == ConnectionStatus::Connected; }, 100ms));
  read([](const EngineInner& s) {
    EXPECT_EQ(s.connect_attempts, 1u);
    EXPECT_EQ(s.disconnect_count, 1u);
  });
  run(engine().disconnect());
  kestovane_platform::ble::set_system_manager(nullptr);
}

}  // namespace
