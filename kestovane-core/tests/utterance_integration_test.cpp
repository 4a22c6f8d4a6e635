// Whole utterances from the simulated mouse's LC3 path (a spoken espeak-ng phrase) through
// the recorder, the stream worker with the real worker script under the stub recognizer, and
// delivery to the input doubles or a real X11 window. The races are played on the test clock
// with the recorder driven the way the link-event consumer, the watchdog and connection
// control drive it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <lc3.h>

#include "kestovane_core/engine_delivery.hpp"
#include "kestovane_platform/ble.hpp"
#include "kestovane_platform/bluez/ble_bluez.hpp"
#include "kestovane_platform/bluez/bluez_test.hpp"
#include "kestovane_platform/speech_test.hpp"
#include "kestovane_platform/x11/x11_test.hpp"
#include "kestovane_transport/ble.hpp"
#include "pipeline_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace async = kestovane_base::async;
namespace sim = kestovane_platform::ble::sim;
using namespace kestovane_core::engine;
using namespace pipeline_test;
using recorder_test::TempDir;

// A spoken phrase as a 16 kHz mono WAV, made fresh by espeak-ng and sox.
fs::path spoken_phrase(const fs::path& dir) {
  // ASSERT macros return without a value, so a function that returns a path has to use EXPECT.
  // After a failure the fallback path still gives the caller something to return.
  auto wav = kestovane_platform::speech_test::spoken_phrase_wav(dir);
  EXPECT_TRUE(wav.has_value()) << (wav ? "" : wav.error());
  return wav.value_or(dir / "phrase.wav");
}

// liblc3's own decoder over the frames the mouse sent, concealing the lost ones.
std::vector<std::int16_t> liblc3_decoding(const std::vector<sim::Lc3Frame>& frames,
                                          const std::set<std::uint32_t>& lost) {
  // The decoder handle points into this memory, so it has to live as long as the loop. The setup
  // asks for 10000 µs frames at 16000 Hz, which makes 160 samples a frame; the 0 leaves the PCM
  // rate equal to the codec rate.
  lc3_decoder_mem_16k_t mem{};
  lc3_decoder_t decoder = lc3_setup_decoder(10000, 16000, 0, &mem);
  std::vector<std::int16_t> out;
  // One decoder takes the frames strictly in order, because LC3 carries state from frame to frame.
  // The index counts frames from 0, the same numbering that `lost` uses.
  for (std::uint32_t i = 0; i < frames.size(); ++i) {
    std::int16_t pcm[160];
    if (lost.contains(i)) {
      // A null input makes liblc3 conceal the frame from its earlier state. It still writes 160
      // samples, so the output stays frames × 160 long whatever was lost.
      lc3_decode(decoder, nullptr, 0, LC3_PCM_FORMAT_S16, pcm, 1);
    } else {
      lc3_decode(decoder, frames[i].data(), 40, LC3_PCM_FORMAT_S16, pcm, 1);
    }
    out.insert(out.end(), pcm, pcm + 160);
  }
  return out;
}

// The text belongs to the full set of frames. Tests that send fewer frames have to spell out their
// own expected text.
struct Phrase {
  std::vector<sim::Lc3Frame> frames;
  std::string stub_text;  // what the stub recognizer makes of the whole recording
};

// Speaks, reads and encodes the phrase anew in the test's own directory. How many frames come out
// depends on the speech, so the expected text is computed from the count: 60 frames would give
// "heard 9600 samples on 2 threads". The tests compare it character for character with what is
// typed and stored.
Phrase phrase_frames(const fs::path& dir) {
  auto pcm = sim::read_wav_16k_mono(spoken_phrase(dir));
  EXPECT_TRUE(pcm.has_value()) << pcm.error();
  auto frames = sim::encode_lc3(*pcm);
  EXPECT_TRUE(frames.has_value());
  return Phrase{*frames, "heard " + std::to_string(frames->size() * 160) + " samples on 2 threads"};
}

// The common starting point of the pipeline tests: recordings and the recognizer both live in the
// test's temporary directory, so nothing is shared between tests. It returns a copy that a test
// may change before it builds the pipeline, as the macro test does.
kestovane_core::config::AppConfig config_for(const TempDir& dir) {
  auto cfg = engine_test::fixed_config(dir.path() / "recordings");
  cfg.asr = recognizer(dir.path(), /*real=*/true);
  cfg.injection_mode = kestovane_input::InjectionMode::AutoPasteRestore;
  return cfg;
}

// The time part is a constant, so these names match only while the recorder stamps its files with
// that same time. Within one test the session alone tells the files apart; it is written as four
// hex digits, so 0x31 ends in "-0031.wav".
std::string name_of(std::uint16_t session, bool partial = false) {
  return fmt::format("kestovane-20260314-092653-589-{:04x}{}", session,
                     partial ? ".partial.wav" : ".wav");
}

TEST(Utterance, DictationFromTheSimulatedMouseIsRecordedRecognizedAndTypedOnce) {
  // Declared before the pipeline, so the pipeline's timers are set on test time and the clock
  // outlives them.
  async::TestClock clock;
  TempDir dir("utterance");
  const auto phrase = phrase_frames(dir.path());
  // Guards the script below: frames 20 and 21 can only be lost in the middle of speech if the
  // phrase is clearly longer than that.
  ASSERT_GT(phrase.frames.size(), 50u);
  auto cfg = config_for(dir);
  Pipeline p(PipelineOptions{.config = cfg, .start_wechat = {}, .spawn_worker = true});
  sim::UtteranceScript script;
  script.session = 0x31;
  script.lost = {20, 21};  // within what the link may lose
  p.packets(sim::build_utterance(phrase.frames, script));
  const auto name = name_of(0x31);
  ASSERT_TRUE(p.wait_result(name));

  // The WAV: every frame the mouse sent, as liblc3 itself decodes them.
  const auto wav = recorder_test::read_wav(cfg.recordings_dir / name);
  ASSERT_TRUE(wav.readable);
  EXPECT_EQ(wav.samples.size(), phrase.frames.size() * 160);
  // An exact comparison, so concealing at another position than 20 and 21, or starting a new
  // decoder on the way, would be expected to show up as differing samples.
  EXPECT_EQ(wav.samples, liblc3_decoding(phrase.frames, script.lost));

  auto t = read_transcript_sidecar(cfg.recordings_dir / name);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, "done");
  EXPECT_EQ(t->text, phrase.stub_text);
  // Polled, because the wait above was for the result and not for the typing.
  EXPECT_TRUE(eventually([&] { return p.desktop.typed() == phrase.stub_text; }));

  // recording (every 40 ms of audio) → transcribing → done → hidden.
  ASSERT_TRUE(eventually([&] { return hud_of(p).phase == HudPhase::Done; }));
  // The timer that hides the HUD must already be asleep before time moves. If the clock were
  // advanced first, the timer would count from the later time and the HUD would stay on Done.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kHideAfterDelivery);
  ASSERT_TRUE(eventually([&] { return hud_of(p).phase == HudPhase::Idle; }));
  // The engine's state and the event sent to the HUD are looked at separately, since the one may
  // change before the other has arrived.
  ASSERT_TRUE(eventually([&] {
    auto h = p.events()->huds();
    return !h.empty() && h.back().phase == HudPhase::Idle;
  }));
  std::vector<HudPhase> phases;
  for (const auto& h : p.events()->huds()) {
    // Folds runs of the same phase into one entry, so the number of Recording updates, which
    // depends on the phrase's length, does not matter. Only neighbours are folded: a phase that
    // came back later would still appear twice.
    if (phases.empty() || phases.back() != h.phase) phases.push_back(h.phase);
  }
  EXPECT_EQ(phases, (std::vector<HudPhase>{HudPhase::Recording, HudPhase::Transcribing,
                                           HudPhase::Done, HudPhase::Idle}));
  EXPECT_FALSE(p.events()->huds().back().visible);
  // Checked again after the HUD is gone: a second delivery would have doubled the text.
  EXPECT_EQ(p.desktop.typed(), phrase.stub_text);
  EXPECT_EQ(p.read([](const EngineInner& s) { return s.concealed_frames; }), 2u);
}

TEST(Utterance, MacroKeyRunsTheMatchingMacrosKeyRecords) {
  TempDir dir("utterance");
  const auto phrase = phrase_frames(dir.path());
  auto cfg = config_for(dir);
  using kestovane_input::macro_exec::KeyCombo;
  using kestovane_input::macro_exec::KeyModifier;
  using kestovane_input::macro_exec::MacroStep;
  // The macro's trigger is exactly the text the stub will return for this phrase, so recognition
  // is bound to match it.
  cfg.voice_macros = {
      kestovane_core::macros::VoiceMacro{.id = "copy",
                                         .name = "复制",
                                         .enabled = true,
                                         .triggers = {phrase.stub_text},
                                         .steps = {MacroStep{KeyCombo{{KeyModifier::Ctrl}, "c"}}}}};
  Pipeline p(PipelineOptions{.config = cfg, .start_wechat = {}, .spawn_worker = true});
  sim::UtteranceScript script;
  script.session = 2;
  // Sends the utterance down the macro route; the tests that leave this field alone get their text
  // typed.
  script.trigger = 1;
  p.packets(sim::build_utterance(phrase.frames, script));
  ASSERT_TRUE(p.wait_result(name_of(2)));
  ASSERT_TRUE(eventually([&] { return hud_of(p).phase == HudPhase::Done; }));
  EXPECT_EQ(hud_of(p).note, "已执行 · 复制");
  // Ctrl down, C down, C up, Ctrl up: nothing typed as text.
  const auto keys = p.desktop.keyboard->inserted();
  // Reduced to virtual key and direction, so that scan codes and other flags play no part. 0x11 is
  // Ctrl and 0x43 is C; the modifier goes down first and comes up last.
  std::vector<std::pair<std::uint16_t, bool>> seen;
  for (const auto& k : keys) seen.emplace_back(k.vk, k.key_up());
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint16_t, bool>>{
                      {0x11, false}, {0x43, false}, {0x43, true}, {0x11, true}}));
  // The trigger text was recognized but must not reach the input as dictation as well.
  EXPECT_EQ(p.desktop.typed(), "");
}

// ---- races -----------------------------------------------------------------------------------

std::vector<recorder_test::Packet> packets_of(const Phrase& phrase, std::uint16_t session,
                                              std::size_t frames = 0) {
  // A count of 0 takes the whole phrase; any other count must not exceed the phrase's length, as
  // the iterator would run past its end. No frame is lost here. The last packet is the END, which
  // callers pop off when they want the recording to stay open.
  sim::UtteranceScript script;
  script.session = session;
  std::vector<sim::Lc3Frame> some(phrase.frames.begin(),
                                  frames ? phrase.frames.begin() + frames : phrase.frames.end());
  return sim::build_utterance(some, script);
}

TEST(UtteranceRaces, NextUtteranceBeforeTheLastResultKeepsBothAndTheNewerHud) {
  async::TestClock clock;
  TempDir dir("utterance");
  const auto phrase = phrase_frames(dir.path());
  auto cfg = config_for(dir);
  // The worker is still busy with the first utterance while the second one is spoken and
  // released (END during a finish).
  Pipeline p(PipelineOptions{.config = cfg, .start_wechat = {}, .spawn_worker = false});
  // With no worker running, the stream commands of both utterances have to wait until
  // start_worker, so the second one is complete before the first has any result. That gives the
  // overlap without depending on timing.
  p.packets(packets_of(phrase, 1, 60));
  p.packets(packets_of(phrase, 2, 80));
  p.start_worker();
  ASSERT_TRUE(p.wait_result(name_of(1)));
  ASSERT_TRUE(p.wait_result(name_of(2)));
  // 60 frames × 160 samples are 9600, and 80 × 160 are 12800. The two texts differ, so the checks
  // can tell whose result was delivered or shown.
  const std::string first = "heard 9600 samples on 2 threads";
  const std::string second = "heard 12800 samples on 2 threads";
  EXPECT_TRUE(eventually([&] { return p.desktop.typed() == first + second; }));
  // Only the newer utterance's result shows, and its hide acts.
  ASSERT_TRUE(eventually([&] { return hud_of(p).phase == HudPhase::Done; }));
  EXPECT_EQ(hud_of(p).text, second);
  // Looks through all the HUD updates so far, so that even a brief flash of the older result would
  // fail the test.
  for (const auto& h : p.events()->huds()) EXPECT_NE(h.text, first);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kHideAfterDelivery);
  EXPECT_TRUE(eventually([&] { return hud_of(p).phase == HudPhase::Idle; }));
}

TEST(UtteranceRaces, StartOverAnOpenRecordingKeepsItAndCancelsItsStream) {
  TempDir dir("utterance");
  const auto phrase = phrase_frames(dir.path());
  auto cfg = config_for(dir);
  Pipeline p(PipelineOptions{.config = cfg, .start_wechat = {}, .spawn_worker = true});
  // Session 1 is left open after 40 frames, then session 2's START arrives on top of it.
  auto cut = packets_of(phrase, 1, 40);
  cut.pop_back();  // no END
  p.packets(cut);
  p.packets(packets_of(phrase, 2, 50));
  ASSERT_TRUE(p.wait_result(name_of(2)));
  // 50 × 160 = 8000. Comparing the whole typed text also shows that session 1 delivered nothing
  // before it.
  EXPECT_TRUE(eventually([&] { return p.desktop.typed() == "heard 8000 samples on 2 threads"; }));
  // The audio of the cut session stays on disk under the partial name, with all 40 frames (6400
  // samples) in it.
  const auto kept = recorder_test::read_wav(cfg.recordings_dir / name_of(1, true));
  EXPECT_EQ(kept.samples.size(), 40u * 160u);
  // No transcript beside the partial file: its stream was cancelled and not recognized.
  EXPECT_FALSE(fs::exists(transcript_sidecar_path(cfg.recordings_dir / name_of(1, true))));
}

TEST(UtteranceRaces, InterruptionsLeaveThePartialRecordingAndDeliverNothing) {
  // One way of breaking off a recording: `cut` runs on the engine's state and returns the
  // interrupted recording, if one was open, and `note` is the HUD text that should follow.
  struct Case {
    std::string name;
    std::function<std::optional<InterruptedRecording>(EngineInner&)> cut;
    std::string note;
  };
  // The user's disconnect goes through abort_recorder, the other two through
  // close_interrupted_recording. All must end in the same wording, with only the reason in
  // brackets changing.
  const std::vector<Case> cases = {
      {"link lost", [](EngineInner& s) { return s.close_interrupted_recording("无线连接断开"); },
       "录音未完整结束（无线连接断开），已保留为 .partial.wav"},
      {"user disconnect", [](EngineInner& s) { return s.abort_recorder("用户主动断开"); },
       "录音未完整结束（用户主动断开），已保留为 .partial.wav"},
      {"short stall",
       [](EngineInner& s) { return s.close_interrupted_recording("1.5 秒无后续数据包"); },
       "录音未完整结束（1.5 秒无后续数据包），已保留为 .partial.wav"},
  };
  // Each case gets its own directory and pipeline, so sessions 7 and 8 can be used again without
  // meeting files or typed text from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("utterance");
    const auto phrase = phrase_frames(dir.path());
    auto cfg = config_for(dir);
    Pipeline p(PipelineOptions{.config = cfg, .start_wechat = {}, .spawn_worker = true});
    auto open = packets_of(phrase, 7, 20);
    open.pop_back();
    p.packets(open);
    // Cuts the recording and sends the Cancel in one write section, as the engine's callers do it.
    // The session comes from the returned recording, so without an open recording no Cancel is
    // sent. The section is moved into write, hence the engine handle and the cut are captured by
    // value.
    auto section = [cut = c.cut, e = p.engine()](EngineInner& s) {
      auto r = cut(s);
      if (r) e.send_stream_cmd(StreamCmd{StreamCmd::Cancel{.session = r->session}});
      return r;
    };
    auto r = async::block_on(p.runtime(), p.engine().write(std::move(section)));
    // An empty result would mean that no recording was open, and the checks below would prove
    // nothing.
    ASSERT_TRUE(r);
    EXPECT_EQ(hud_of(p).note, c.note);
    const auto partial = cfg.recordings_dir / name_of(7, true);
    EXPECT_EQ(recorder_test::read_wav(partial).samples.size(), 20u * 160u);
    // A later utterance still goes through, so the worker took the Cancel in its stride.
    p.packets(packets_of(phrase, 8, 30));
    ASSERT_TRUE(p.wait_result(name_of(8)));
    // 30 × 160 = 4800. Any text delivered for session 7 would stand in front of this and break the
    // comparison.
    EXPECT_TRUE(eventually([&] { return p.desktop.typed() == "heard 4800 samples on 2 threads"; }));
    EXPECT_FALSE(fs::exists(transcript_sidecar_path(partial)));
  }
}

TEST(UtteranceRaces, StalledRecordingIsFinishedAndRecognized) {
  TempDir dir("utterance");
  const auto phrase = phrase_frames(dir.path());
  auto cfg = config_for(dir);
  Pipeline p(PipelineOptions{.config = cfg, .start_wechat = {}, .spawn_worker = true});
  // 40 frames with the END missing: 0.4 s of audio in a recording that is still open.
  auto open = packets_of(phrase, 3, 40);
  open.pop_back();
  p.packets(open);
  // What the watchdog does once 1.5 s pass without END.
  auto section = [e = p.engine()](EngineInner& s) {
    // Finishing differs from interrupting: it yields a command for the stream worker, which has to
    // be passed on here or the recording would not be recognized. The result is therefore awaited
    // under the plain name, not the partial one.
    auto done = s.finalize_recorder(s.frames, 0, "1.5 秒未收到 END 结束标记");
    if (done) e.send_stream_cmd(std::move(done->command));
  };
  async::block_on(p.runtime(), p.engine().write(std::move(section)));
  ASSERT_TRUE(p.wait_result(name_of(3)));
  EXPECT_TRUE(eventually([&] { return p.desktop.typed() == "heard 6400 samples on 2 threads"; }));
  // The salvaged time in the message follows from the frames: 40 × 10 ms = 0.40 s. The level
  // matters too, as the user should find the odd ending as a warning.
  EXPECT_TRUE(p.read([](const EngineInner& s) {
    return std::any_of(s.logs.begin(), s.logs.end(), [](const LogEntry& e) {
      return e.level == "warn" &&
             e.message ==
                 "录音流末尾异常（1.5 秒未收到 END 结束标记），已挽回 0.40 秒有效语音继续识别";
    });
  }));
}

TEST(UtteranceRaces, PausedLinkIgnoresAudioUntilResumed) {
  TempDir dir("utterance");
  const auto phrase = phrase_frames(dir.path());
  auto cfg = config_for(dir);
  Pipeline p(PipelineOptions{.config = cfg, .start_wechat = {}, .spawn_worker = true});
  // The flag is changed through a write section like any other engine state, and block_on waits
  // for it, so the pause holds before the first packet is fed.
  async::block_on(p.runtime(), p.engine().write([](EngineInner& s) { s.audio_paused = true; }));
  p.packets(packets_of(phrase, 4, 30));
  EXPECT_FALSE(fs::exists(cfg.recordings_dir / name_of(4)));
  // Paused packets are dropped before they are counted, so not even the statistics move.
  EXPECT_EQ(p.read([](const EngineInner& s) { return s.total_packets_received; }), 0u);
  async::block_on(p.runtime(), p.engine().write([](EngineInner& s) { s.audio_paused = false; }));
  // A new session with its own START. Its 30 frames give 4800 samples, and the typed text shows
  // that nothing of session 4 was kept back and delivered after the pause.
  p.packets(packets_of(phrase, 5, 30));
  ASSERT_TRUE(p.wait_result(name_of(5)));
  EXPECT_TRUE(eventually([&] { return p.desktop.typed() == "heard 4800 samples on 2 threads"; }));
}

TEST(UtteranceRaces, LossBeyondTheGapSalvagesALongRecording) {
  TempDir dir("utterance");
  const auto phrase = phrase_frames(dir.path());
  auto cfg = config_for(dir);
  Pipeline p(PipelineOptions{.config = cfg, .start_wechat = {}, .spawn_worker = true});
  sim::UtteranceScript script;
  script.session = 6;
  for (std::uint32_t i = 40; i < 56; ++i) script.lost.insert(i);  // 16 in a row
  // Of the 70 frames, 0 to 39 come before the gap and 56 to 69 after it, so audio goes on arriving
  // once the recording has been cut off.
  std::vector<sim::Lc3Frame> some(phrase.frames.begin(), phrase.frames.begin() + 70);
  p.packets(sim::build_utterance(some, script));
  ASSERT_TRUE(p.wait_result(name_of(6)));
  // The 40 frames before the gap are recognized; what follows is refused until a new START.
  EXPECT_TRUE(eventually([&] { return p.desktop.typed() == "heard 6400 samples on 2 threads"; }));
  // The salvaged recording has the plain name and ends at the gap: 6400 samples, with neither
  // concealed frames nor the 14 later ones appended.
  EXPECT_EQ(recorder_test::read_wav(cfg.recordings_dir / name_of(6)).samples.size(), 40u * 160u);
}

// ---- the bluetoothd stand-in ---------------------------------------------------------------

// A nearby device that advertises the mouse's service and carries its name, but that the
// system holds no bond with: the engine's link never connects to it, so nothing it streams is
// recorded, recognized or typed, and the snapshot asks the user to pair the mouse.
TEST(UtteranceBluez, AnUnbondedLookAlikeIsNeverListenedTo) {
  namespace bluez = kestovane_platform::ble::bluez;
  async::TestClock clock;
  auto standin = bluez::BluezStandin::start({"--known"});
  ASSERT_TRUE(standin) << standin.error();
  // The manager is set for the whole process, so it must be in place before connect_link starts
  // the link.
  kestovane_platform::ble::set_system_manager(
      bluez::make_manager({.bus_address = (*standin)->address()}));
  // Takes the manager out again even when an ASSERT leaves the test early. It is declared before
  // the pipeline and so destroyed after it, which keeps the manager installed for as long as the
  // link may use it.
  struct ManagerReset {
    ~ManagerReset() { kestovane_platform::ble::set_system_manager(nullptr); }
  } manager_reset;
  TempDir dir("utterance");
  const auto phrase = phrase_frames(dir.path());
  auto cfg = config_for(dir);
  Pipeline p(PipelineOptions{.config = cfg, .start_wechat = {}, .spawn_worker = true});
  p.connect_link();
  // Test time moves in 100 ms steps until the engine has decided that pairing is needed. The
  // packets are played only after that, so the zero counts below are not just the result of
  // looking too early.
  ASSERT_TRUE(clock.advance_until(
      [&] { return p.read([](const EngineInner& s) { return s.needs_pairing; }); },
      std::chrono::milliseconds(100)));

  sim::UtteranceScript script;
  script.session = 0x0c;
  ASSERT_TRUE((*standin)->play(sim::build_utterance(phrase.frames, script), 2000));
  EXPECT_EQ((*standin)->stat("connect"), 0u);
  EXPECT_EQ((*standin)->stat("acquire_notify"), 0u);
  EXPECT_EQ((*standin)->stat("start_notify"), 0u);
  // Covers both ways a notification can travel, by socket and by D-Bus signal; the sum is zero
  // only if both counts are.
  EXPECT_EQ((*standin)->stat("notify_fd") + (*standin)->stat("notify_signal"), 0u);
  auto snapshot = async::block_on(p.runtime(), p.engine().snapshot()).to_json();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->at("needs_pairing"), true);
  EXPECT_EQ(snapshot->at("connection_status"), "disconnected");
  // Searched for as a part of the message, so other text may stand around the hint.
  EXPECT_NE(snapshot->at("last_error").get<std::string>().find(
                kestovane_platform::ble::kPairingHint),
            std::string::npos);
  // Either outcome is fine: the directory was not even created, or it exists with nothing in it.
  EXPECT_TRUE(!fs::exists(cfg.recordings_dir) || fs::is_empty(cfg.recordings_dir));
  EXPECT_EQ(p.desktop.typed(), "");
}

// ---- a real X11 window
// ---------------------------------------------------------------------------

#ifdef KESTOVANE_RECORDING_WINDOW
TEST(UtteranceX11, DictationArrivesInTheFocusedWindow) {
  namespace x11 = kestovane_platform::x11_test;
  auto server = x11::XvfbServer::start();
  ASSERT_TRUE(server) << server.error();
  TempDir dir("utterance");
  // Comes after the server and before the pipeline, so on the way out the pipeline goes first,
  // then the window, then the display.
  auto window = x11::RecordingWindow::start(server->display(), KESTOVANE_RECORDING_WINDOW,
                                            dir.path() / "got");
  ASSERT_TRUE(window) << window.error();
  const auto phrase = phrase_frames(dir.path());
  auto cfg = config_for(dir);
  Pipeline p(PipelineOptions{.config = cfg, .start_wechat = {}, .spawn_worker = true});
  // Replaces the keyboard double with real XTest key events on the private display, so the text
  // has to pass through the X server to reach the window.
  p.desktop.keyboard_override =
      std::make_shared<kestovane_platform::keyboard::XTestKeyboard>(server->display());
  p.packets(packets_of(phrase, 9));
  ASSERT_TRUE(p.wait_result(name_of(9)));
  EXPECT_EQ(window->wait_for(phrase.stub_text), phrase.stub_text);
  // Lets go of the keyboard while its display server is still running.
  p.desktop.keyboard_override.reset();
}

// The same dictation from the bluetoothd stand-in: its notifications through the BlueZ back
// end, the engine's own link loop and link-event consumer, the recorder, the worker and the
// keyboard into the focused window.
TEST(UtteranceBluez, DictationFromTheStandInArrivesInTheFocusedWindow) {
  namespace x11 = kestovane_platform::x11_test;
  namespace bluez = kestovane_platform::ble::bluez;
  auto server = x11::XvfbServer::start();
  ASSERT_TRUE(server) << server.error();
  // Started with a bonded mouse, unlike the look-alike test, so the link is allowed to connect.
  // There is no test clock here either: the link runs in real time.
  auto standin = bluez::BluezStandin::start({"--paired"});
  ASSERT_TRUE(standin) << standin.error();
  kestovane_platform::ble::set_system_manager(
      bluez::make_manager({.bus_address = (*standin)->address()}));
  struct ManagerReset {
    ~ManagerReset() { kestovane_platform::ble::set_system_manager(nullptr); }
  } manager_reset;
  TempDir dir("utterance");
  auto window = x11::RecordingWindow::start(server->display(), KESTOVANE_RECORDING_WINDOW,
                                            dir.path() / "got");
  ASSERT_TRUE(window) << window.error();
  const auto phrase = phrase_frames(dir.path());
  auto cfg = config_for(dir);
  Pipeline p(PipelineOptions{.config = cfg, .start_wechat = {}, .spawn_worker = true});
  p.desktop.keyboard_override =
      std::make_shared<kestovane_platform::keyboard::XTestKeyboard>(server->display());
  p.connect_link();
  // The packets must wait for the ready message in the engine's log, since notifications sent
  // before the link has subscribed would not reach it.
  ASSERT_TRUE(eventually([&] {
    return p.read([](const EngineInner& s) {
      return std::any_of(s.logs.begin(), s.logs.end(), [](const LogEntry& e) {
        return e.message == kestovane_transport::ble::kReadyMessage;
      });
    });
  }));
  EXPECT_EQ(p.read([](const EngineInner& s) { return s.connection_status; }),
            ConnectionStatus::Connected);

  sim::UtteranceScript script;
  script.session = 0x0b;
  script.lost = {20, 21};  // the mouse sends them, the radio loses them
  ASSERT_TRUE((*standin)->play(sim::build_utterance(phrase.frames, script), 2000));
  const auto name = name_of(0x0b);
  ASSERT_TRUE(p.wait_result(name));
  const auto wav = recorder_test::read_wav(cfg.recordings_dir / name);
  ASSERT_TRUE(wav.readable);
  // The same reference as for the directly fed packets: the path over D-Bus and the socket must
  // not change a single sample.
  EXPECT_EQ(wav.samples, liblc3_decoding(phrase.frames, script.lost));
  auto t = read_transcript_sidecar(cfg.recordings_dir / name);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, phrase.stub_text);
  EXPECT_EQ(window->wait_for(phrase.stub_text), phrase.stub_text);
  EXPECT_EQ(p.read([](const EngineInner& s) { return s.concealed_frames; }), 2u);
  EXPECT_EQ((*standin)->stat("acquire_notify"), 2u);  // audio and battery, by socket
  p.desktop.keyboard_override.reset();
}
#endif

}  // namespace
