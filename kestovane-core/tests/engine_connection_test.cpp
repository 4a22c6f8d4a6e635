// Connection control: connect, disconnect, the link task's epochs, pause and resume.
#include "engine_control_support.hpp"

namespace {

using namespace engine_test;
using namespace kestovane_core::engine;

// These tests watch a connection from both ends: the engine's own state, read through the helpers
// here, and the scripted link task, which records its starts and its regular endings.
class Connection : public ControlTest {
 protected:
  // Looks at the engine's record of the task, which is set before the link's body has begun. Use
  // link_.starts() to know that the body runs.
  bool link_running() {
    return read([](const EngineInner& s) { return s.transport_task.has_value(); });
  }
  ConnectionStatus status() {
    return read([](const EngineInner& s) { return s.connection_status; });
  }
};

TEST_F(Connection, ConnectTwiceStartsOneLinkTask) {
  auto cfg = config();
  cfg.ble_address = "C0:FF:EE:00:51:4D";
  build(cfg);
  run(engine().connect());
  run(engine().connect());
  // Waits for at least one start and then checks for exactly one, so a second task fails the test
  // instead of ending the wait.
  ASSERT_TRUE(eventually([&] { return link_.starts() >= 1; }));
  EXPECT_EQ(link_.starts(), 1u);
  EXPECT_EQ(link_.address(0), "C0:FF:EE:00:51:4D");
  read([](const EngineInner& s) {
    EXPECT_EQ(s.connect_attempts, 1u);
    EXPECT_EQ(s.connection_status, ConnectionStatus::Connecting);
    EXPECT_TRUE(s.transport_task && s.transport_stop);
    // The log is kept newest first, so front() is the latest entry.
    EXPECT_EQ(s.logs.front(), (LogEntry{"09:26:53.589", "info", "正在连接 Kestovane Mouse…"}));
    EXPECT_EQ(s.logs.size(), 2u);
  });
  // One snapshot for two calls: connecting while a link task exists changes nothing and broadcasts
  // nothing.
  EXPECT_EQ(drain_events(), std::vector<std::string>{"snapshot"});
}

TEST_F(Connection, ConnectDuringAnUploadIsRefused) {
  build();
  // Sets the flag directly instead of going through pause_audio, so the refusal is tested on the
  // flag alone.
  write([](EngineInner& s) { s.ota_running = true; });
  run(engine().connect());
  EXPECT_FALSE(link_running());
  EXPECT_TRUE(has_log("warn", "BLE OTA 升级进行中，已暂停自动连接音频通道"));
  // A refused connect is not an attempt. It leaves a warning in the log, but no count and no
  // broadcast.
  EXPECT_EQ(read([](const EngineInner& s) { return s.connect_attempts; }), 0u);
  EXPECT_EQ(drain_events(), std::vector<std::string>{});
}

TEST_F(Connection, DisconnectWithoutALinkTask) {
  build();
  // A disconnect asked for by the user is no failure and no cure, so an earlier error has to stay
  // readable.
  write([](EngineInner& s) { s.last_error = "earlier"; });
  run(engine().disconnect());
  read([](const EngineInner& s) {
    EXPECT_EQ(s.connection_status, ConnectionStatus::Disconnected);
    EXPECT_EQ(s.disconnect_count, 1u);
    EXPECT_EQ(s.last_error, "earlier");
    EXPECT_EQ(s.logs.front().message, "已断开无线音频接收");
    EXPECT_EQ(s.logs.front().level, "info");
  });
  EXPECT_EQ(drain_events(), std::vector<std::string>{"snapshot"});
  // No recording was open, so there is no stream to cancel.
  EXPECT_EQ(drain_commands(), std::vector<std::string>{});
}

TEST_F(Connection, DisconnectStopsTheLinkAndDropsWhatItStillSends) {
  build();
  // Link events reach the engine through a queue, and nothing handles them until this consumer
  // runs.
  spawn_consumer();
  run(engine().connect());
  ASSERT_TRUE(eventually([&] { return link_.starts() == 1; }));
  auto [touchpad_tx, touchpad_rx] = kestovane_transport::touchpad_channel();
  link_.send(0, TransportEvent{TransportEvent::Connected{
                    kestovane_transport::ConnectedDeviceInfo{.name = "Kestovane Mouse",
                                                             .address = "C0:FF:EE:00:51:4D"},
                    touchpad_tx}});
  ASSERT_TRUE(eventually([&] { return status() == ConnectionStatus::Connected; }));

  // Read before the disconnect, while it still names the running task. The late events below are
  // sent under this number.
  const auto first_epoch = epoch();
  run(engine().disconnect());
  EXPECT_EQ(link_.ended(), 1u);
  EXPECT_FALSE(link_running());
  read([](const EngineInner& s) {
    // Whatever belonged to the stopped link goes with it: the device, the touchpad channel and the
    // stop flag.
    EXPECT_FALSE(s.device || s.touchpad_tx || s.transport_stop);
    EXPECT_EQ(s.connection_status, ConnectionStatus::Disconnected);
  });
  // A stopped task's late events (a session that still reports) change nothing.
  send_stale(first_epoch, TransportEvent{TransportEvent::Connecting{"late"}});
  send_stale(first_epoch, TransportEvent{TransportEvent::Disconnected{"bluetooth error: late"}});
  run(engine().connect());  // a new task, a new epoch: its events do count
  ASSERT_TRUE(eventually([&] { return link_.starts() == 2; }));
  link_.send(1, TransportEvent{TransportEvent::Log{"info", "second task"}});
  // The late events were queued before this one was sent, so its entry marks the moment to check
  // that they left no trace.
  ASSERT_TRUE(eventually([&] { return has_log("info", "second task"); }));
  EXPECT_FALSE(has_log("info", "late"));
  read([](const EngineInner& s) {
    // Still the one disconnect the test asked for; the late Disconnected event neither counts nor
    // leaves its error text.
    EXPECT_EQ(s.disconnect_count, 1u);
    EXPECT_FALSE(s.last_error);
  });
}

TEST_F(Connection, DisconnectDuringARecordingKeepsItAsPartial) {
  build();
  // Thirty frames of session 7 without the END packet, so the recording is still open when the
  // disconnect comes. play() hands packets to the engine directly, so no consumer is needed.
  play(utterance(30, 7, /*with_end=*/false));
  // Throws away the start and audio commands, so that the cancel is all that is left to compare.
  drain_commands();
  const auto generation = read([](const EngineInner& s) { return s.hud_generation; });
  run(engine().disconnect());
  const auto files = names_in(recordings());
  ASSERT_EQ(files.size(), 1u);
  // The name ends in the session number padded to four digits, 7 as 0007, followed by the partial
  // marker.
  EXPECT_TRUE(files[0].ends_with("-0007.partial.wav")) << files[0];
  // A plain PCM WAV header takes 44 bytes, so a larger file holds samples too.
  EXPECT_GT(fs::file_size(recordings() / files[0]), 44u);
  EXPECT_TRUE(has_log("error", "录音未完整结束（用户主动断开），已保留为 .partial.wav"));
  EXPECT_EQ(drain_commands(), std::vector<std::string>{"cancel 7"});
  read([&](const EngineInner& s) {
    EXPECT_FALSE(s.recorder);
    EXPECT_FALSE(s.parser.active);
    EXPECT_EQ(s.hud_generation, generation + 1);
  });
  // Hidden 2400 ms later.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // Stops one millisecond short of the limit: 2399 ms must leave the HUD up, and the next
  // millisecond hides it.
  clock_.advance(2399ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(hud().visible);
  clock_.advance(1ms);
  ASSERT_TRUE(eventually([&] { return !hud().visible; }));
}

TEST_F(Connection, LinkTaskThatIgnoresTheStopIsAbortedAfterThreeSeconds) {
  build();
  // Has to come before connect(), because the link's body looks at this setting once, when it
  // starts.
  link_.ignore_stop();
  run(engine().connect());
  ASSERT_TRUE(eventually([&] { return link_.starts() == 1; }));
  // Spawned, since the test thread must move the clock that the disconnect is waiting on.
  auto disconnecting = rt_.spawn(engine().disconnect());
  // Both sleeps have to be registered before the clock moves. Otherwise the 3 s would be counted
  // from a later time, and 2900 ms plus 100 ms would not reach the end of them.
  ASSERT_TRUE(clock_.wait_for_sleepers(2));  // the link's own sleep and the 3 s limit
  clock_.advance(2900ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(disconnecting.is_finished());
  clock_.advance(100ms);
  ASSERT_TRUE(eventually([&] { return disconnecting.is_finished(); }));
  // The link counts an ending only after its wait is over, which an abort never lets it reach.
  EXPECT_EQ(link_.ended(), 0u);  // aborted, not ended by itself
  EXPECT_EQ(status(), ConnectionStatus::Disconnected);
}

// A pause does not cut an utterance short: it waits for the recording to end and only then reports
// that it is done.
TEST_F(Connection, PauseWaitsUntilNoRecordingIsOpen) {
  struct Case {
    bool upload;
    ConnectionStatus shown;
  };
  for (const Case c :
       {Case{true, ConnectionStatus::Ota}, Case{false, ConnectionStatus::Checking}}) {
    SCOPED_TRACE(c.upload);
    build();
    const auto packets = utterance(10, 3);
    play({packets.begin(), packets.end() - 1});  // START and the frames, no END yet
    auto guard = run(engine().lock_connection());
    auto pausing = rt_.spawn(engine().pause_audio(c.upload));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(pausing.is_finished());
    play({packets.back()});  // END
    auto paused = pausing.join_blocking();
    ASSERT_TRUE(paused);
    // No link was started here, so the pause has none to bring back, and resume_audio is given
    // false below.
    EXPECT_FALSE(paused->link_was_running);
    read([&](const EngineInner& s) {
      EXPECT_TRUE(s.audio_paused);
      EXPECT_EQ(s.ota_running, c.upload);
      EXPECT_EQ(s.connection_status, c.shown);
      // A recording cut off by the pause would not have counted as completed.
      EXPECT_EQ(s.completed_sessions, 1u);  // ended by its END, not by the pause
    });
    // While paused the recorder ignores the mouse.
    play(utterance(5, 4));
    EXPECT_EQ(read([](const EngineInner& s) { return s.recorder.has_value(); }), false);
    run(engine().resume_audio(false));
    read([](const EngineInner& s) {
      EXPECT_FALSE(s.audio_paused || s.ota_running || s.transport_task);
      EXPECT_EQ(s.connection_status, ConnectionStatus::Disconnected);
    });
  }
}

// The configured address wins. Without one the connected mouse's address is used, and with neither
// there is none.
TEST_F(Connection, PauseReturnsTheAddressToUse) {
  struct Case {
    std::optional<std::string> setting;
    bool connected;
    std::optional<std::string> expected;
  };
  // A setting of blanks and tabs counts as not set, so the second row falls back to the device's
  // address.
  const std::vector<Case> cases = {
      {"AA:BB:CC:DD:EE:FF", true, "AA:BB:CC:DD:EE:FF"},
      {" \t", true, "C0:FF:EE:00:51:4D"},
      {std::nullopt, true, "C0:FF:EE:00:51:4D"},
      {std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.ble_address = c.setting;
    build(cfg);
    write([&](EngineInner& s) {
      if (c.connected) {
        // Puts a device in place without running a link, as the address is all that is asked for.
        s.device = kestovane_transport::ConnectedDeviceInfo{.name = "Kestovane Mouse",
                                                            .address = "C0:FF:EE:00:51:4D"};
      }
    });
    auto paused = run(engine().pause_audio(false));
    EXPECT_EQ(paused.address, c.expected);
    EXPECT_FALSE(read([](const EngineInner& s) { return s.ota_running; }));
  }
}

TEST_F(Connection, PauseStopsARunningLinkAndResumeBringsItBack) {
  build();
  spawn_consumer();
  run(engine().connect());
  ASSERT_TRUE(eventually([&] { return link_.starts() == 1; }));
  // Removes the snapshots of the connect, so that old events do not stay in the queue.
  drain_events();
  const auto first_epoch = epoch();
  // Held across pause and resume, as firmware work would hold it. It is what makes the connect
  // below wait.
  auto guard = run(engine().lock_connection());
  auto paused = run(engine().pause_audio(true));
  EXPECT_TRUE(paused.link_was_running);
  EXPECT_EQ(link_.ended(), 1u);
  EXPECT_EQ(status(), ConnectionStatus::Ota);
  // The stopped task's last words do not overwrite "ota".
  send_stale(first_epoch, TransportEvent{TransportEvent::Connecting{"late"}});
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(status(), ConnectionStatus::Ota);

  // A connect asked for meanwhile waits for the firmware work.
  auto connecting = rt_.spawn(engine().connect());
  std::this_thread::sleep_for(20ms);
  // The connect is held back by the lock instead of being refused, so it can still go ahead once
  // the firmware work is over.
  EXPECT_FALSE(connecting.is_finished());

  drain_events();
  // Runs while the test still holds the connection lock, so this would hang if resume_audio waited
  // for that lock itself.
  run(engine().resume_audio(paused.link_was_running));
  read([](const EngineInner& s) {
    EXPECT_EQ(s.connection_status, ConnectionStatus::Connecting);
    // Bringing the link back counts as a new attempt, after the one made by the first connect.
    EXPECT_EQ(s.connect_attempts, 2u);
    EXPECT_EQ(s.logs.front().message, "正在连接 Kestovane Mouse…");
  });
  EXPECT_EQ(drain_events(), std::vector<std::string>{"snapshot"});
  guard.unlock();
  ASSERT_TRUE(connecting.join_blocking());
  // One start from the first connect and one from the resume. The waiting connect adds none.
  EXPECT_EQ(link_.starts(), 2u);  // it found the link running
}

// The real reconnect loop against a simulated adapter without the mouse: every attempt is
// announced, fails, and is followed by another 3 s later.
TEST_F(Connection, ACancelledPauseLeavesNothingPaused) {
  // Cancelled at each wait of the pause: for an open recording to end, for a link task to
  // stop (one that ignores the stop flag keeps the pause waiting for three seconds).
  for (const bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "check");
    {
      SCOPED_TRACE("while a recording is open");
      build();
      spawn_consumer();
      const auto packets = utterance(10, 3);
      play({packets.begin(), packets.end() - 1});
      auto guard = run(engine().lock_connection());
      auto pausing = rt_.spawn(engine().pause_audio(upload));
      std::this_thread::sleep_for(20ms);
      ASSERT_FALSE(pausing.is_finished());
      // The pause is waiting for session 3 to end at this point. Cancelled there, it must take
      // back the pause it had begun.
      pausing.abort();
      EXPECT_FALSE(pausing.join_blocking());
      read([](const EngineInner& s) { EXPECT_FALSE(s.audio_paused || s.ota_running); });
      // The recording was left alone by the cancelled pause, so its END still completes it.
      play({packets.back()});
      EXPECT_EQ(read([](const EngineInner& s) { return s.completed_sessions; }), 1u);
      // The next build replaces the engine and its queues, so the consumer of this one is ended
      // first.
      consumer_.abort();
    }
    {
      SCOPED_TRACE("while the link stops");
      // Fresh state, so that starts are counted from zero in each round. It has to be replaced
      // before build(), which hands the runner and its state to the engine.
      link_ = ScriptedLink{};
      link_.ignore_stop();
      build();
      spawn_consumer();
      run(engine().connect());
      ASSERT_TRUE(eventually([&] { return link_.starts() == 1; }));
      // Optional, so that the lock can be given up before the end of the block, ahead of the
      // disconnect.
      auto guard = std::optional(run(engine().lock_connection()));
      auto pausing = rt_.spawn(engine().pause_audio(upload));
      // The link task sleeps already; the second sleeper is the three seconds of its stop.
      ASSERT_TRUE(clock_.wait_for_sleepers(2));
      pausing.abort();
      // The stop is seen through (aborted after its three seconds), then undone.
      ASSERT_TRUE(clock_.advance_until([&] { return pausing.is_finished(); }));
      EXPECT_FALSE(pausing.join_blocking());
      read([](const EngineInner& s) {
        EXPECT_FALSE(s.audio_paused || s.ota_running);
        // The pause had already begun to stop the link, so undoing it means starting a second
        // task, not keeping the first.
        EXPECT_TRUE(s.transport_task);
        EXPECT_EQ(s.connection_status, ConnectionStatus::Connecting);
      });
      ASSERT_TRUE(eventually([&] { return link_.starts() == 2; }));
      // The link's events and the mouse's packets count again.
      auto [touchpad_tx, touchpad_rx] = kestovane_transport::touchpad_channel();
      link_.send(1, TransportEvent{TransportEvent::Connected{
                        kestovane_transport::ConnectedDeviceInfo{.name = "Kestovane Mouse",
                                                                 .address = "C0:FF:EE:00:51:4D"},
                        touchpad_tx}});
      ASSERT_TRUE(eventually([&] { return status() == ConnectionStatus::Connected; }));
      // Sent through the new link instead of play(), so the packets take the whole way over the
      // event queue and the consumer.
      for (const auto& packet : utterance(30, 4)) link_.send(1, audio_event(packet));
      EXPECT_TRUE(eventually(
          [&] { return read([](const EngineInner& s) { return s.completed_sessions == 1; }); }));
      guard.reset();
      // The link still ignores the stop flag, so this disconnect needs its three seconds of clock
      // time too.
      auto stopping = rt_.spawn(engine().disconnect());
      ASSERT_TRUE(clock_.advance_until([&] { return stopping.is_finished(); }));
      consumer_.abort();
    }
  }
}

TEST_F(Connection, MouseThatCannotBeFoundIsTriedEveryThreeSeconds) {
  sim::SimBluetooth bt;
  kestovane_platform::ble::set_system_manager(bt.manager());
  // Takes the scripted link out of the options again, so that the engine falls back to its real
  // one.
  build(config(), [](EngineOptions& o) { o.services.run_link = {}; });
  spawn_consumer();
  run(engine().connect());
  // Each failed attempt reports a disconnect, so this count tells how many have failed so far.
  auto failures = [&] { return read([](const EngineInner& s) { return s.disconnect_count; }); };
  for (std::uint64_t attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(clock_.advance_until([&] { return failures() == attempt; }, 10ms));
    auto l = logs();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[0].level, "warn");
    EXPECT_TRUE(l[0].message.starts_with("device not found: ")) << l[0].message;
    EXPECT_EQ(l[1], (LogEntry{"09:26:53.589", "info", "正在搜索并连接 Kestovane Mouse (BLE)…"}));
    read([&](const EngineInner& s) {
      // The failure's text is both logged and kept as the last error, and the two have to be the
      // same.
      EXPECT_EQ(s.last_error, l[0].message);
      EXPECT_EQ(s.connection_status, ConnectionStatus::Disconnected);
    });
    // The next attempt waits out the pause. The failure may have been seen a few clock steps
    // late, hence the margin below 3 s.
    const auto entries = l.size();
    // 2800 ms of the 3 s pause leaves 200 ms for clock steps taken before the failure was noticed.
    // Nothing may be logged within it.
    clock_.advance(2800ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(logs().size(), entries);
    ASSERT_TRUE(clock_.advance_until([&] { return status() == ConnectionStatus::Connecting; }, 10ms,
                                     500ms));
  }
  // Counts the tasks started by connect(), not the tries inside the reconnect loop, so two
  // failures still leave it at one.
  EXPECT_EQ(read([](const EngineInner& s) { return s.connect_attempts; }), 1u);
  // The search does not look at the stop flag: the disconnect may have to wait out its 3 s.
  auto disconnecting = rt_.spawn(engine().disconnect());
  ASSERT_TRUE(clock_.advance_until([&] { return disconnecting.is_finished(); }, 100ms));
  // The manager is set through a free function and would outlast the test, while the simulated
  // adapter ends with it.
  kestovane_platform::ble::set_system_manager(nullptr);
}

}  // namespace
