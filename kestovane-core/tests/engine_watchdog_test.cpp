// The watchdog on the test clock: stalled recordings, the idle unload of the recognizer, and
// a stall check that a busy recognizer cannot hold up.
#include <fstream>

#include "engine_control_support.hpp"

namespace {

using namespace engine_test;
using namespace kestovane_core::engine;

void write_executable(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

class Watchdog : public ControlTest {
 protected:
  // Starts the watchdog; its first tick comes at once.
  void start_watchdog() {
    watchdog_ = engine().spawn_watchdog();
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
  }
  // Moves the clock tick by tick, letting each tick run.
  void advance_ticks(int n) {
    for (int i = 0; i < n; ++i) {
      clock_.advance(kWatchdogPeriod);
      std::this_thread::sleep_for(5ms);
    }
  }
  bool recording_open() {
    return read([](const EngineInner& s) { return s.recorder.has_value(); });
  }
  // A local recognizer whose "python" runs `script`, with a model folder beside it.
  kestovane_core::config::AppConfig local_recognizer(const std::string& script) {
    auto cfg = config();
    const auto python = root_ / "runtime/python";
    write_executable(python, script);
    fs::create_directories(root_ / "model");
    std::ofstream(root_ / "model/model.int8.onnx") << "";
    std::ofstream(root_ / "model/tokens.txt") << "tok\n";
    cfg.asr.model_dir = root_ / "model";
    cfg.asr.worker_python = python;
    return cfg;
  }

  async::JoinHandle<void> watchdog_;
};

TEST_F(Watchdog, StallEndsARecordingBetweenOneAndAHalfAndTwoSeconds) {
  build();
  play(utterance(10, 1, false));
  start_watchdog();  // tick at +0 ms; the last packet came at +0 ms as well
  drain_events();
  advance_ticks(3);  // +1500 ms: exactly 1.5 s is not a stall
  EXPECT_TRUE(recording_open());
  advance_ticks(1);  // +2000 ms
  ASSERT_TRUE(eventually([&] { return !recording_open(); }));
}

// With no recording open the ticks in between have nothing to end: the first wake-up after the
// start is the idle check's, and a recording that opens meanwhile is still watched on the grid.
TEST_F(Watchdog, WithoutARecordingOnlyTheIdleCheckWakesIt) {
  build();
  start_watchdog();  // tick at +0 ms
  const auto start = clock_.now();
  // Each move goes to the earliest wake-up of any sleeper.
  ASSERT_TRUE(clock_.advance_until([&] { return clock_.now() > start; }, std::chrono::hours(1)));
  EXPECT_EQ(clock_.now() - start, kWatchdogPeriod * (kIdleCheckEvery - 1));
  play(utterance(10, 1, false));  // the last packet at +9.5 s
  drain_events();
  advance_ticks(3);  // +11.0 s: exactly 1.5 s is not a stall
  EXPECT_TRUE(recording_open());
  advance_ticks(1);  // +11.5 s
  ASSERT_TRUE(eventually([&] { return !recording_open(); }));
}

TEST_F(Watchdog, ShortStallIsKeptAsPartialLongOneIsRecognized) {
  struct Case {
    std::uint32_t frames;
    std::string suffix;
    std::string command;
  };
  for (const Case& c : {Case{24, ".partial.wav", "cancel 1"}, Case{25, ".wav", "finish"}}) {
    SCOPED_TRACE(c.frames);
    fs::remove_all(recordings());
    build();
    start_watchdog();
    play(utterance(c.frames, 1, false));
    drain_events();
    drain_commands();
    advance_ticks(4);
    ASSERT_TRUE(eventually([&] { return !recording_open(); }));
    const auto files = names_in(recordings());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].ends_with("-0001" + c.suffix)) << files[0];
    const auto commands = drain_commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].starts_with(c.command)) << commands[0];
    read([](const EngineInner& s) {
      EXPECT_EQ(s.error_count, 1u);
      EXPECT_EQ(s.stream_timeouts, 1u);
      EXPECT_EQ(s.last_error, "音频流超时，未收到 END 结束标记");
      EXPECT_FALSE(s.parser.active);
      EXPECT_EQ(s.connection_status, ConnectionStatus::Disconnected);
    });
    watchdog_.abort();
  }
}

TEST_F(Watchdog, StallAnnouncesHudThenRecordingsThenSnapshot) {
  build();
  start_watchdog();
  play(utterance(30, 1, false));
  drain_events();
  advance_ticks(4);
  ASSERT_TRUE(eventually([&] { return !recording_open(); }));
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    auto more = drain_events();
    seen.insert(seen.end(), more.begin(), more.end());
    return seen.size() >= 3;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"hud", "recordings", "snapshot"}));
  EXPECT_TRUE(has_log(
      "warn", "录音流末尾异常（1.5 秒未收到 END 结束标记），已挽回 0.30 秒有效语音继续识别"));
}

TEST_F(Watchdog, IdleRecognizerIsStoppedOnceItsTimeHasPassed) {
  // Ready at once, then idle until its input closes.
  auto cfg = local_recognizer("#!/bin/sh\necho '{\"ready\": true}'\nexec cat >/dev/null\n");
  cfg.asr.idle_unload_secs = 300;
  build(cfg);
  auto warmed = run(engine().asr()->warmup(cfg.asr));
  ASSERT_TRUE(warmed) << warmed.error().to_string();
  start_watchdog();  // the worker was last used now
  const auto message = "离线识别进程空闲超时，已自动释放内存";
  // The 20th tick comes 9.5 s after the first: checks at 9.5, 19.5, ... 299.5 s find fewer
  // than 300 whole seconds.
  advance_ticks(599);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(has_log("info", message));
  EXPECT_EQ(drain_events(), std::vector<std::string>{});
  advance_ticks(20);  // the check at 309.5 s stops it
  ASSERT_TRUE(eventually([&] { return has_log("info", message); }));
  ASSERT_TRUE(eventually([&] { return drain_events() == std::vector<std::string>{"snapshot"}; }));
  // Nothing more to stop: later checks stay quiet.
  advance_ticks(2 * 20);
  std::this_thread::sleep_for(50ms);
  std::size_t n = 0;
  for (const auto& l : logs()) n += l.message == message;
  EXPECT_EQ(n, 1u);
}

TEST_F(Watchdog, ZeroIdleTimeKeepsTheRecognizer) {
  auto cfg = local_recognizer("#!/bin/sh\necho '{\"ready\": true}'\nexec cat >/dev/null\n");
  cfg.asr.idle_unload_secs = 0;
  build(cfg);
  ASSERT_TRUE(run(engine().asr()->warmup(cfg.asr)));
  start_watchdog();
  advance_ticks(2 * 60);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(has_log("info", "离线识别进程空闲超时，已自动释放内存"));
  // Still warm: a second warm-up finds it running.
  EXPECT_TRUE(run(engine().asr()->warmup(cfg.asr)));
}

// A warm-up that waits for a worker that never gets ready holds the recognizer's lock; the
// idle check at 10 s waits for that lock, and a recording that stalls meanwhile is still
// ended on time.
TEST_F(Watchdog, BusyRecognizerDoesNotHoldUpTheStallCheck) {
  auto cfg = local_recognizer("#!/bin/sh\nexec sleep 1000\n");
  cfg.asr.idle_unload_secs = 1;
  build(cfg);
  auto warming = rt_.spawn(engine().asr()->warmup(cfg.asr));  // waits 25 s for "ready"
  start_watchdog();
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  advance_ticks(20);  // +10 s: the idle check starts and waits for the lock
  play(utterance(30, 1, false));
  advance_ticks(4);
  ASSERT_TRUE(eventually([&] { return !recording_open(); }));
  EXPECT_FALSE(warming.is_finished());
  EXPECT_EQ(read([](const EngineInner& s) { return s.stream_timeouts; }), 1u);
  // The worker's 25 s run out; the warm-up fails and lets the lock go.
  ASSERT_TRUE(clock_.advance_until([&] { return warming.is_finished(); }, kWatchdogPeriod));
}

}  // namespace
