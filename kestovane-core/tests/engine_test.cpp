/*
 * Builds engines on a runtime of their own, changes their state through `write`, and checks what
 * comes back through snapshots, broadcast events, tried locks and the command queue. The helpers
 * block the test thread on the engine's coroutines, so a check after them sees the finished
 * result. A receiver gets only events sent after it subscribed, so the tests subscribe before the
 * action they watch. Where ages or delays matter, a `TestClock` is created ahead of the engine and
 * moved by hand, while log times come from the fixed wall clock of the support header.
 */
#include "kestovane_core/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine_support.hpp"
#include "kestovane_base/async_test.hpp"
#include "kestovane_base/json.hpp"

namespace {

namespace async = kestovane_base::async;
namespace json = kestovane_base::json;
using namespace kestovane_core::engine;
using engine_test::make_engine;
using std::chrono::milliseconds;

// Reads the bytes unchanged, so line ends count in a comparison. A file that cannot be opened
// gives an empty string, which shows up as a failed comparison and not as an exception.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(KESTOVANE_TEST_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

AppSnapshot snapshot_of(async::Runtime& rt, const KestovaneEngine& engine) {
  return async::block_on(rt, engine.snapshot());
}

// The compact text covers the whole snapshot, so a search in it also finds a value that turned up
// under an unexpected key.
std::string snapshot_text(async::Runtime& rt, const KestovaneEngine& engine) {
  return json::dump_compact(snapshot_of(rt, engine).to_json().value());
}

// `f` may capture the test's locals by reference: the call returns only after the write has
// finished, so they outlive its use.
template <class F>
void with_state(async::Runtime& rt, const KestovaneEngine& engine, F f) {
  async::block_on(rt, engine.write(std::move(f)));
}

TEST(EngineState, FreshEngineHasTheInitialValues) {
  async::Runtime rt;
  async::TestClock clock;
  auto t = make_engine(rt);
  async::block_on(rt, t.engine.read([&](const EngineInner& s) {
    EXPECT_EQ(s.connection_status, ConnectionStatus::Disconnected);
    EXPECT_EQ(s.frames, 0u);
    EXPECT_EQ(s.last_db, -96.0f);
    EXPECT_EQ(s.peak_db, -96.0f);
    EXPECT_EQ(s.waveform, std::deque<float>(48, 0.0f));
    EXPECT_EQ(s.hud, HudState{});
    EXPECT_EQ(s.started_at, clock.now());
    EXPECT_EQ(s.probes_refreshed_at, clock.now() - std::chrono::seconds(60));
    EXPECT_FALSE(s.recorder || s.device || s.mouse_status || s.last_error || s.transport_task);
    EXPECT_FALSE(s.parser.active);
    // ASSERT leaves only this lambda, not the test. It still has to come before `front()`, which
    // must not be called on an empty container.
    ASSERT_EQ(s.logs.size(), 1u);
    EXPECT_EQ(s.logs.front(), (LogEntry{"09:26:53.589", "info", "Kestovane 客户端核心引擎已启动"}));
  }));
}

// One golden text holds every key of a fresh snapshot in order.
TEST(EngineSnapshot, FreshSnapshotMatchesTheGoldenText) {
  async::Runtime rt;
  async::TestClock clock;
  auto cfg = engine_test::fixed_config("/recordings");
  cfg.asr.cloud_api_key = "sk-live-0123456789";
  auto t = make_engine(rt, cfg);
  // Moves only the test clock. The start entry keeps its 09:26:53.589, because log times are taken
  // from the wall clock, which stands still.
  clock.advance(std::chrono::milliseconds(2500));
  auto text = json::dump_pretty(snapshot_of(rt, t.engine).to_json().value()) + "\n";
  // KESTOVANE_UPDATE_GOLDEN=1 rewrites the fixture after a deliberate change.
  if (std::getenv("KESTOVANE_UPDATE_GOLDEN")) {
    // The temporary stream is closed at the end of this statement, so the text is fully on disk
    // before the comparison below reads it back.
    std::ofstream(std::string(KESTOVANE_TEST_FIXTURES) + "/snapshot_fresh.json") << text;
  }
  EXPECT_EQ(text, read_fixture("snapshot_fresh.json"));
}

TEST(EngineSnapshot, ValuesComputedFromTheState) {
  async::Runtime rt;
  async::TestClock clock;
  auto t = make_engine(rt);
  with_state(rt, t.engine, [&](EngineInner& s) {
    s.frames = 327;
    s.last_rms = 0.123456f;
    s.last_db = -23.45f;
    s.peak_db = -3.04f;
    s.mouse_status = kestovane_protocol::status::MouseStatus{.battery_percent = 80};
    // The two ages start 1500 ms apart. After the 1234 ms step below, the packet is 1234 ms old
    // and the status 1500 + 1234 = 2734 ms.
    s.last_packet_at = clock.now();
    s.last_status_at = clock.now() - milliseconds(1500);
  });
  clock.advance(milliseconds(1234));
  auto snap = snapshot_of(rt, t.engine);
  // A frame counts as 10 ms, so 327 frames make 3.27 seconds.
  EXPECT_DOUBLE_EQ(snap.recording_seconds, 327 * 0.01);
  // A report kept from before the link went down shows no device.
  EXPECT_EQ(snap.active_transport, kestovane_transport::ActiveTransport::None);
  EXPECT_FALSE(snap.device);
  EXPECT_TRUE(snap.mouse_status);
  const auto& audio = snap.diagnostics.audio;
  // The snapshot rounds, the state does not: the RMS to four decimals (0.123456 to 0.1235) and the
  // levels to one (-23.45 to -23.5, -3.04 to -3.0).
  EXPECT_EQ(audio.last_rms, 0.1235f);
  EXPECT_EQ(audio.last_db, -23.5f);
  EXPECT_EQ(audio.peak_db, -3.0f);
  EXPECT_EQ(audio.last_packet_age_ms, 1234u);
  EXPECT_EQ(snap.diagnostics.transport.last_status_age_ms, 2734u);
  EXPECT_FALSE(audio.parser_active);
  EXPECT_FALSE(audio.current_session_id || audio.current_trigger);
  EXPECT_EQ(audio.current_frames, 327u);
  auto j = snap.to_json().value();
  // Checks the text as well as the number: 0.1235 has no exact float, so widening it to double
  // before printing would give a long tail of digits. -23.5 is exact in binary and prints short
  // either way.
  EXPECT_EQ(json::dump_compact(j["diagnostics"]["audio"]["last_rms"]), "0.1235");
  EXPECT_EQ(json::dump_compact(j["diagnostics"]["audio"]["last_db"]), "-23.5");
}

TEST(EngineSnapshot, ActiveParserAndConnectedDevice) {
  struct Case {
    std::uint8_t trigger;
    const char* shown;
  };
  for (const Case c : {Case{0, "SW1 (Voice)"}, Case{1, "SW2 (Macro)"}}) {
    async::Runtime rt;
    auto t = make_engine(rt);
    // The connection status is left at its initial value, so the `Ble` expected below follows from
    // the device record alone. Session and trigger appear because the parser is active; the test
    // above shows them absent when it is not.
    with_state(rt, t.engine, [&](EngineInner& s) {
      s.parser.active = true;
      s.parser.session = 0x2a;
      s.parser.trigger = c.trigger;
      s.device = kestovane_transport::ConnectedDeviceInfo{.name = "Kestovane Mouse",
                                                          .address = "AA:BB:CC:DD:EE:FF"};
    });
    auto snap = snapshot_of(rt, t.engine);
    EXPECT_EQ(snap.diagnostics.audio.current_session_id, 0x2a);
    EXPECT_EQ(snap.diagnostics.audio.current_trigger, c.shown);
    EXPECT_EQ(snap.active_transport, kestovane_transport::ActiveTransport::Ble);
  }
}

// The cloud key is a secret: no copy the pages can see holds it, an empty key stays empty.
TEST(EngineSnapshot, CloudApiKeyNeverReachesThePages) {
  async::Runtime rt;
  auto cfg = engine_test::fixed_config("/recordings");
  cfg.asr.cloud_api_key = "sk-very-secret-key";
  auto t = make_engine(rt, cfg);
  auto events = t.engine.subscribe();
  with_state(rt, t.engine, [](EngineInner& s) { s.push_log("info", "客户端配置已保存"); });
  async::block_on(rt, t.engine.emit_snapshot());

  // The emit has already finished, so the event must be waiting and no blocking receive is needed.
  auto event = events.try_recv();
  ASSERT_TRUE(event && event->as<CoreEvent::Snapshot>());
  // Refers into the snapshot that `event` holds, so `event` has to stay alive as long as this name
  // is used.
  const AppSnapshot& broadcast = *event->as<CoreEvent::Snapshot>()->snapshot;
  for (const std::string& text : {snapshot_text(rt, t.engine),
                                  json::dump_compact(broadcast.to_json().value())}) {
    EXPECT_EQ(text.find("sk-very-secret-key"), std::string::npos);
    // The mask is eight stars although the key has 18 characters, so it does not give away the
    // key's length.
    EXPECT_NE(text.find(R"("cloud_api_key":"********")"), std::string::npos);
  }
  EXPECT_EQ(broadcast.config.asr.cloud_api_key, "********");
  // The state itself keeps the real key for the recognizer.
  async::block_on(rt, t.engine.read([](const EngineInner& s) {
    EXPECT_EQ(s.config.asr.cloud_api_key, "sk-very-secret-key");
  }));

  auto plain = make_engine(rt);
  EXPECT_NE(snapshot_text(rt, plain.engine).find(R"("cloud_api_key":"")"), std::string::npos);
}

TEST(EngineLog, RingKeepsTheNewest500NewestFirst) {
  struct Case {
    int pushes;
    std::size_t kept;
    bool start_entry_kept;
  };
  // The start entry is the first of the ring, so 499 more fill it exactly.
  for (const Case c : {Case{498, 499, true}, Case{499, 500, true}, Case{500, 500, false}}) {
    async::Runtime rt;
    auto t = make_engine(rt);
    with_state(rt, t.engine, [&](EngineInner& s) {
      for (int i = 0; i < c.pushes; ++i) s.push_log("info", "entry " + std::to_string(i));
    });
    auto snap = snapshot_of(rt, t.engine);
    SCOPED_TRACE(c.pushes);
    ASSERT_EQ(snap.logs.size(), c.kept);
    // The newest entry is in front: after 498 pushes it is "entry 497".
    EXPECT_EQ(snap.logs.front().message, "entry " + std::to_string(c.pushes - 1));
    EXPECT_EQ(snap.logs.back().message == "Kestovane 客户端核心引擎已启动", c.start_entry_kept);
    // With 500 pushes there are 501 entries in all, one too many. Just the start entry goes, which
    // leaves "entry 0" as the oldest; a larger cut would show here as a later number.
    if (!c.start_entry_kept) {
      EXPECT_EQ(snap.logs.back().message, "entry 0");
    }
  }
}

TEST(EngineLog, EntriesCarryTheLocalTimeAndTheirLevel) {
  async::Runtime rt;
  auto t = make_engine(rt);
  with_state(rt, t.engine, [](EngineInner& s) {
    std::string_view borrowed = "无线丢包 3 帧，已通过 LC3 PLC 平滑补偿";
    s.push_log("warn", std::string(borrowed));
  });
  auto snap = snapshot_of(rt, t.engine);
  EXPECT_EQ(json::dump_compact(snap.logs.front().to_json()),
            R"({"time":"09:26:53.589","level":"warn","message":"无线丢包 3 帧，已通过 LC3 PLC 平滑补偿"})");
}

TEST(EngineEvents, OnlySubscribersFromBeforeTheEmitSeeIt) {
  async::Runtime rt;
  auto t = make_engine(rt);
  auto before = t.engine.subscribe();
  async::block_on(rt, t.engine.emit_snapshot());
  auto after = t.engine.subscribe();

  auto seen = before.try_recv();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->as<CoreEvent::Snapshot>());
  // One emit gives exactly one event.
  EXPECT_EQ(before.try_recv().error(), async::RecvError::empty());
  EXPECT_EQ(after.try_recv().error(), async::RecvError::empty());
}

// Whoever emits them, snapshots leave in the order of the states they show, so a page that
// keeps the last one it got never keeps an older state than the engine's.
TEST(EngineEvents, SnapshotsLeaveInTheOrderOfTheirStates) {
  async::Runtime rt;
  auto t = make_engine(rt);
  auto events = t.engine.subscribe();
  constexpr std::uint32_t kEmitters = 200;
  std::vector<async::JoinHandle<void>> emitters;
  for (std::uint32_t i = 0; i < kEmitters; ++i) {
    // The engine is passed as a parameter, not captured. Parameters are copied into the
    // coroutine's frame, whereas captures live in the lambda object, which is gone at the end of
    // this statement while the coroutine may still be running.
    emitters.push_back(rt.spawn([](KestovaneEngine engine) -> boost::asio::awaitable<void> {
      auto bump = [](EngineInner& s) { s.frames += 1; };
      // The write and the emit are separate steps, so other emitters can bump the count in
      // between. Two snapshots may then show the same number, which is why the order below is
      // checked as not falling, not as strictly rising.
      co_await engine.write(std::move(bump));
      co_await engine.emit_snapshot();
    }(t.engine)));
  }
  for (auto& e : emitters) ASSERT_TRUE(e.join_blocking());
  std::vector<std::uint32_t> frames;
  // The loop stops at the first error of whatever kind. A receiver that lagged would therefore end
  // it early and fail the count below.
  while (auto e = events.try_recv())
    frames.push_back(e->as<CoreEvent::Snapshot>()->snapshot->frames);
  ASSERT_EQ(frames.size(), kEmitters);
  EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
  // Whoever made the last bump emits after it, so at least one snapshot shows 200, and in sorted
  // order that value must come last.
  EXPECT_EQ(frames.back(), kEmitters);
}

TEST(EngineEvents, SendingWithoutSubscribersIsSilent) {
  async::Runtime rt;
  auto t = make_engine(rt);
  t.engine.firmware_status("mouse_fw", "checking", 5, "正在读取设备固件版本…", std::nullopt);
  async::block_on(rt, t.engine.emit_snapshot());
  t.engine.send_event(CoreEvent{CoreEvent::RecordingsChanged{}});
  // Nothing is compared: the test fails if one of the calls above throws or never returns.
  SUCCEED();
}

TEST(EngineEvents, FirmwareStatusCarriesItsRecord) {
  async::Runtime rt;
  auto t = make_engine(rt);
  auto events = t.engine.subscribe();
  // This is a plain call with nothing to await, and its event can be read as soon as it returns.
  // The missing info is written as an explicit null, so the key stays present.
  t.engine.firmware_status("mouse_fw", "checking", 5, "正在读取设备固件版本…", std::nullopt);
  auto event = events.try_recv();
  ASSERT_TRUE(event && event->as<CoreEvent::FirmwareUpdate>());
  EXPECT_EQ(json::dump_compact(event->as<CoreEvent::FirmwareUpdate>()->status.to_json()),
            R"({"product":"mouse_fw","phase":"checking","percent":5,"detail":"正在读取设备固件版本…","info":null})");
}

TEST(EngineLocks, TriedLocksRefuseASecondHolder) {
  async::Runtime rt;
  auto t = make_engine(rt);
  auto copy = t.engine;
  auto ota = t.engine.try_lock_ota();
  ASSERT_TRUE(ota);
  // The copy meets the lock held through the original, so the locks belong to the shared engine
  // and not to the handle.
  EXPECT_FALSE(copy.try_lock_ota());
  // The three tried locks are independent of each other.
  EXPECT_TRUE(copy.try_lock_firmware_update());
  EXPECT_TRUE(copy.try_lock_model_download());
  ota->unlock();
  EXPECT_TRUE(copy.try_lock_ota());
}

TEST(EngineLocks, ConnectionLockIsAwaitedInTurn) {
  async::Runtime rt;
  auto t = make_engine(rt);
  auto first = async::block_on(rt, t.engine.lock_connection());
  auto engine = t.engine;
  auto waiter = rt.spawn([engine]() -> boost::asio::awaitable<bool> {
    auto guard = co_await engine.lock_connection();
    co_return guard.owns_lock();
  });
  // Real time for the waiter to reach the lock. On a slow machine the check below could pass
  // before the waiter has started, but it cannot fail falsely, since the lock is still held.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(waiter.is_finished());
  first.unlock();
  EXPECT_TRUE(waiter.join_blocking().value());
}

TEST(EngineHandle, CopiesShareOneEngine) {
  async::Runtime rt;
  auto t = make_engine(rt);
  auto copy = t.engine;
  with_state(rt, copy, [](EngineInner& s) { s.error_count = 7; });
  EXPECT_EQ(snapshot_of(rt, t.engine).error_count, 7u);
  EXPECT_TRUE(copy.send_stream_cmd(StreamCmd{StreamCmd::Cancel{3}}));
  // The command was sent through the copy and arrives in the queue handed out when the engine was
  // created.
  auto cmd = t.queues.stream.try_recv();
  ASSERT_TRUE(cmd && cmd->as<StreamCmd::Cancel>());
  EXPECT_EQ(cmd->as<StreamCmd::Cancel>()->session, 3);
}

TEST(EngineHandle, ServicesAreInjected) {
  async::Runtime rt;
  auto options = engine_test::fixed_options(rt, engine_test::fixed_config("/recordings"));
  kestovane_input::ImeStatus ime;
  ime.supported = true;
  ime.detail = "double";
  options.services.ime_status = [ime] { return ime; };
  // Drops the fixed answer set by `fixed_options`; with it gone the engine takes its permissions
  // from the service below.
  options.permissions.reset();
  options.services.check_permissions = [] {
    return kestovane_input::PermissionStatus{.platform = "test", .detail = "probe double"};
  };
  auto [engine, queues] = KestovaneEngine::create(std::move(options));
  auto snap = snapshot_of(rt, engine);
  EXPECT_EQ(snap.ime_status, ime);
  EXPECT_EQ(snap.permissions.detail, "probe double");
}

TEST(TranscriptCache, EmptiedWholeWhenANewNameArrivesAt400) {
  async::Runtime rt;
  auto t = make_engine(rt);
  auto record = kestovane_asr::TranscriptRecord::not_started();
  with_state(rt, t.engine, [&](EngineInner& s) {
    for (int i = 0; i < 399; ++i) s.insert_transcript_cached("kestovane-" + std::to_string(i), record);
    // The 400th name still fits: 399 + 1 entries and nothing dropped.
    s.insert_transcript_cached("kestovane-399", record);
    EXPECT_EQ(s.transcript_cache.size(), 400u);
    record.status = "done";
    // A known name is replaced in place even when the cache is full; only a new name empties it.
    s.insert_transcript_cached("kestovane-17", record);
    EXPECT_EQ(s.transcript_cache.size(), 400u);
    EXPECT_EQ(s.transcript_cache.at("kestovane-17").status, "done");
    s.insert_transcript_cached("kestovane-new", record);
    // The new record goes in after the emptying, so it is the one that remains.
    EXPECT_EQ(s.transcript_cache.size(), 1u);
    EXPECT_TRUE(s.transcript_cache.contains("kestovane-new"));
  });
}

// ---- HUD ---------------------------------------------------------------------------------------

TEST(HudState, DefaultJson) {
  std::string zeros;
  for (int i = 0; i < 48; ++i) zeros += i ? ",0.0" : "0.0";
  EXPECT_EQ(json::dump_compact(HudState{}.to_json()),
            R"({"visible":false,"mode":"voice","phase":"idle","seconds":0.0,"level":0.0,"db":-96.0,"waveform":[)" +
                zeros + R"(],"text":"","note":null})");
}

struct HudHideCase {
  // Becomes part of the test's name, so it must be unique among the cases and hold only letters,
  // digits and underscores.
  const char* what;
  HudPhase phase;
  bool bump_generation;
  bool visible;
  bool hides;
};

class HudHide : public ::testing::TestWithParam<HudHideCase> {};

TEST_P(HudHide, ActsOnlyWhenPhaseAndGenerationStillMatch) {
  const auto c = GetParam();
  async::Runtime rt;
  async::TestClock clock;
  auto t = make_engine(rt);
  auto events = t.engine.subscribe();
  auto generation = async::block_on(rt, t.engine.write([&](EngineInner& s) {
    s.hud_generation = 5;
    s.hud.visible = c.visible;
    s.hud.phase = c.phase;
    s.hud.text = "打开记事本";
    s.hud.note = "已执行";
    return s.hud_generation;
  }));
  auto hide = t.engine.schedule_hud_hide(generation, milliseconds(850));
  // The hide must be asleep before the clock moves. Otherwise its 850 ms would be counted from a
  // later moment and the steps below would not reach its end.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Done after scheduling, so the hide still holds generation 5 while the state is at 6, as when a
  // newer recording has taken over the HUD.
  if (c.bump_generation) with_state(rt, t.engine, [](EngineInner& s) { ++s.hud_generation; });

  // One millisecond short of the delay. The short real sleep gives a hide that woke too early time
  // to finish and be noticed.
  clock.advance(milliseconds(849));
  std::this_thread::sleep_for(milliseconds(5));
  EXPECT_FALSE(hide.is_finished());
  clock.advance(milliseconds(1));
  // The task ends in every case, also when it decides to change nothing.
  ASSERT_TRUE(hide.join_blocking());

  auto hud = async::block_on(rt, t.engine.read([](const EngineInner& s) { return s.hud; }));
  auto event = events.try_recv();
  // Visibility does not decide this: "hidden_by_setting" starts invisible in phase Done, and still
  // goes to Idle and sends its event. "dismissed" is already Idle, so it sends nothing.
  if (c.hides) {
    EXPECT_FALSE(hud.visible);
    EXPECT_EQ(hud.phase, HudPhase::Idle);
    // The idle record still shows the last utterance.
    EXPECT_EQ(hud.text, "打开记事本");
    EXPECT_EQ(hud.note, "已执行");
    ASSERT_TRUE(event && event->as<CoreEvent::Hud>());
    EXPECT_EQ(event->as<CoreEvent::Hud>()->hud, hud);
  } else {
    EXPECT_EQ(hud.phase, c.phase);
    EXPECT_EQ(hud.visible, c.visible);
    EXPECT_FALSE(event);
  }
  EXPECT_FALSE(events.try_recv());  // a hide sends no snapshot
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HudHide,
    ::testing::Values(HudHideCase{"done", HudPhase::Done, false, true, true},
                      HudHideCase{"error", HudPhase::Error, false, true, true},
                      HudHideCase{"hidden_by_setting", HudPhase::Done, false, false, true},
                      HudHideCase{"newer_recording", HudPhase::Done, true, true, false},
                      HudHideCase{"recording", HudPhase::Recording, false, true, false},
                      HudHideCase{"transcribing", HudPhase::Transcribing, false, true, false},
                      HudHideCase{"dismissed", HudPhase::Idle, false, false, false}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
