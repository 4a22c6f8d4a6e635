/*
 * Drives an EngineInner with START, AUDIO and END packets and checks what comes out: stream
 * commands, HUD states, log lines, counters and the WAV files in a temporary folder. The tests
 * push packets through feed or utterance, which run process_audio_packet and gather its effects
 * into one Effects in packet order. Frames are encoded from generated tones, and reference_pcm
 * decodes the same frames separately so that recorded samples can be compared exactly. The wall
 * clock is fixed, which makes file names predictable and lets a test force name collisions. Packet
 * order matters throughout: a START opens the recorder, and an END, a fault or another START
 * closes it.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine_support.hpp"
#include "kestovane_core/engine_state.hpp"
#include "recorder_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestovane_core::engine;
using namespace recorder_test;

// The HUD is switched on explicitly because many tests read the HUD states. The fixed wall time
// ends up in the file names as 20260314-092653-589, so tests can spell those names out.
EngineInner make_state(const fs::path& dir) {
  auto cfg = engine_test::fixed_config(dir);
  cfg.show_hud_on_record = true;
  return EngineInner(std::move(cfg), kestovane_asr::ModelStatus{},
                     kestovane_input::PermissionStatus{}, Clock::now(),
                     engine_test::fixed_wall_time);
}

// What the recorder asked for over a run of packets, in order.
struct Effects {
  std::vector<StreamCmd> commands;
  std::vector<HudState> huds;
  // Holds the generation numbers that came with hide requests. Tests compare them with the state's
  // hud_generation, so a hide tied to an outdated HUD would show up.
  std::vector<std::uint64_t> hides;
  int snapshots = 0;
  int recordings_changed = 0;
};

// Flattens the effects of one packet into the running totals. The optional HUD and hide values are
// added only when present, so the vector sizes count the packets that asked for them, and the two
// integers grow by at most one per packet.
void feed(EngineInner& s, const Packet& p, Effects& run) {
  PacketEffects fx = s.process_audio_packet(p);
  for (auto& c : fx.commands) run.commands.push_back(std::move(c));
  if (fx.hud) run.huds.push_back(*fx.hud);
  if (fx.hide_hud) run.hides.push_back(*fx.hide_hud);
  run.snapshots += fx.snapshot ? 1 : 0;
  run.recordings_changed += fx.recordings_changed ? 1 : 0;
}

// START, the frames (skipping `lost` sequence numbers) and, when `end_count` is given, END.
Effects utterance(EngineInner& s, std::uint16_t session, const std::vector<sim::Lc3Frame>& frames,
                  std::vector<std::uint32_t> lost = {}, std::optional<std::uint32_t> end_count = {},
                  std::uint8_t trigger = 0) {
  // A START comes first even with an empty frame list, so the first recorded effects belong to
  // opening the session.
  Effects run;
  feed(s, start_packet(session, trigger), run);
  for (std::uint32_t i = 0; i < frames.size(); ++i) {
    // The index still advances past a skipped frame, so later packets keep their own sequence
    // numbers and the recorder sees a real hole. With 10, 11 and 12 lost, the packet after 9
    // carries 13.
    if (std::find(lost.begin(), lost.end(), i) != lost.end()) continue;
    feed(s, audio_packet(session, i, frames[i]), run);
  }
  // Without an end count the recording stays open on return; the tests on interruption and on the
  // growing partial file depend on that.
  if (end_count) feed(s, end_packet(session, *end_count), run);
  return run;
}

// The recorder's own decoding of the same frames, concealing the lost ones.
std::vector<std::int16_t> reference_pcm(const std::vector<sim::Lc3Frame>& frames,
                                        const std::vector<std::uint32_t>& lost = {},
                                        std::uint32_t tail = 0) {
  // One decoder serves the whole run because LC3 decoding carries state from frame to frame.
  // Decoding frames separately, or leaving out a concealed one, would change the samples that
  // follow.
  auto dec = kestovane_lc3::Lc3Decoder::new_kestovane().value();
  std::vector<std::int16_t> out;
  for (std::uint32_t i = 0; i < frames.size(); ++i) {
    const bool gone = std::find(lost.begin(), lost.end(), i) != lost.end();
    auto pcm = gone ? dec.decode_plc() : dec.decode_frame(frames[i]);
    out.insert(out.end(), pcm->begin(), pcm->end());
  }
  // Covers an END that counts more frames than arrived: each missing one at the end adds another
  // concealed frame after the last real one.
  for (std::uint32_t i = 0; i < tail; ++i) {
    auto pcm = dec.decode_plc();
    out.insert(out.end(), pcm->begin(), pcm->end());
  }
  return out;
}

// Returns bare file names, sorted because directory iteration has no defined order. Comparing the
// whole list also catches stray files, such as a partial left next to its final WAV.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Level and text must both match exactly, so these checks pin the full wording of a log line,
// including its numbers.
bool has_log(const EngineInner& s, std::string_view level, std::string_view message) {
  return std::any_of(s.logs.begin(), s.logs.end(),
                     [&](const LogEntry& e) { return e.level == level && e.message == message; });
}

TEST(Recorder, WholeUtteranceBecomesOneWavAndItsCommands) {
  TempDir dir;
  auto s = make_state(dir.path());
  const auto frames = lc3_frames(tone(100));
  Effects run = utterance(s, 0x2a, frames, {}, 100);

  // The file name carries the session as four hex digits, 0x2a becoming 002a, while the log and
  // HUD texts below show the same session in decimal as 42.
  const std::string name = "kestovane-20260314-092653-589-002a.wav";
  EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{name});
  const auto wav = read_wav(dir.path() / name);
  ASSERT_TRUE(wav.readable);
  EXPECT_EQ(wav.rate, 16000);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.samples, reference_pcm(frames));
  const auto bytes = file_bytes(dir.path() / name);
  // 100 frames of 160 samples at two bytes each give 32000 bytes of audio, after a 44-byte header.
  ASSERT_EQ(bytes.size(), 44u + 32000u);
  // The RIFF size at offset 4 counts everything after its own field, so it is the file size less
  // 8: 32044 - 8 = 32036. The field at offset 40 holds the audio bytes alone.
  EXPECT_EQ(le32(bytes, 4), 32000u + 36u);
  EXPECT_EQ(le32(bytes, 40), 32000u);

  // Start, six full chunks, Finish with the 640 samples left over.
  ASSERT_EQ(run.commands.size(), 8u);
  const auto* start = run.commands.front().as<StreamCmd::Start>();
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->session, 0x2a);
  EXPECT_FALSE(start->macro_mode);
  EXPECT_FALSE(start->wechat);
  std::vector<std::int16_t> streamed;
  // A chunk is 16 frames, 16 * 160 = 2560 samples. Of 100 frames, 96 fill six chunks and the last
  // four, 640 samples, travel with Finish.
  for (std::size_t i = 1; i <= 6; ++i) {
    const auto* a = run.commands[i].as<StreamCmd::Audio>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->pcm.size(), 2560u);
    EXPECT_EQ(a->session, 0x2a);
    streamed.insert(streamed.end(), a->pcm.begin(), a->pcm.end());
  }
  const auto* fin = run.commands.back().as<StreamCmd::Finish>();
  ASSERT_NE(fin, nullptr);
  EXPECT_EQ(fin->pcm.size(), 640u);
  streamed.insert(streamed.end(), fin->pcm.begin(), fin->pcm.end());
  // The chunks joined with the Finish tail must equal the file sample for sample, so nothing is
  // dropped or sent twice between the stream and the disk.
  EXPECT_EQ(streamed, wav.samples);
  EXPECT_EQ(fin->name, name);
  EXPECT_EQ(fin->path, dir.path() / name);
  EXPECT_DOUBLE_EQ(fin->seconds, 1.0);
  // Finish carries the HUD generation as it stands after the END, which ties the later result to
  // the HUD state shown at that moment.
  EXPECT_EQ(fin->hud_generation, s.hud_generation);
  EXPECT_EQ(fin->session, 0x2a);

  EXPECT_TRUE(has_log(s, "info", "开始录音 (SW1) · 会话 #42"));
  EXPECT_TRUE(has_log(s, "success", "录音保存完成 · 1.00 秒（100 帧）"));
  EXPECT_EQ(s.completed_sessions, 1u);
  EXPECT_EQ(s.error_count, 0u);
  // One START, 100 AUDIO and one END make 102 packets; only the AUDIO ones add to the decoded
  // frames.
  EXPECT_EQ(s.total_packets_received, 102u);
  EXPECT_EQ(s.total_frames_decoded, 100u);
  EXPECT_EQ(s.connection_status, ConnectionStatus::Disconnected);
  EXPECT_FALSE(s.recorder);
  EXPECT_EQ(s.transcript_cache.at(name).status, "processing");

  // HUD: START, every 4th frame (0.04 s apart), the finish.
  ASSERT_EQ(run.huds.size(), 1u + 25u + 1u);
  EXPECT_EQ(run.huds.front().phase, HudPhase::Recording);
  EXPECT_TRUE(run.huds.front().visible);
  EXPECT_EQ(run.huds.front().note, "会话 #42 · 松开 SW1 完成上屏");
  for (std::size_t i = 1; i <= 25; ++i) {
    // Update i follows frame 4 * i, so the first shows 0.04 s and the 25th shows 1.00 s.
    EXPECT_DOUBLE_EQ(run.huds[i].seconds, static_cast<double>(i * 4) * 0.01);
    EXPECT_EQ(run.huds[i].phase, HudPhase::Recording);
  }
  EXPECT_GT(run.huds[25].level, 0.0f);
  const auto& last = run.huds.back();
  EXPECT_EQ(last.phase, HudPhase::Transcribing);
  EXPECT_EQ(last.note, "正在定稿上屏…");
  EXPECT_EQ(last.level, 0.0f);
  EXPECT_DOUBLE_EQ(last.seconds, 1.0);
  // START and END ask for a snapshot; AUDIO packets never do.
  EXPECT_EQ(run.snapshots, 2);
  EXPECT_EQ(run.recordings_changed, 1);
  EXPECT_TRUE(run.hides.empty());
}

// Runs one 30-frame utterance per combination of trigger and WeChat setting, each with its own
// folder and state, and checks that HUD mode, command flags and texts agree with each other.
TEST(Recorder, HudTextsByTrigger) {
  struct Case {
    std::uint8_t trigger;
    bool wechat_setting;
    HudMode mode;
    std::string note;
    std::string start_log;
    std::string done_log;
    std::string finish_note;
  };
  const std::vector<Case> cases = {
      {0, false, HudMode::Voice, "会话 #7 · 松开 SW1 完成上屏", "开始录音 (SW1) · 会话 #7",
       "录音保存完成 · 0.30 秒（30 帧）", "正在定稿上屏…"},
      {1, false, HudMode::Macro, "语音宏 #7 · 说出指令后松开 SW2", "开始语音宏指令 (SW2) · 会话 #7",
       "语音宏音频保存完成 · 0.30 秒（30 帧）", "正在匹配语音宏…"},
      {0, true, HudMode::Wechat, "微信输入法听写 · 对着鼠标说话", "开始录音 (SW1) · 会话 #7",
       "录音保存完成 · 0.30 秒（30 帧）", "正在向微信输入法送出末尾音频…"},
      // The macro key never goes to WeChat.
      {1, true, HudMode::Macro, "语音宏 #7 · 说出指令后松开 SW2", "开始语音宏指令 (SW2) · 会话 #7",
       "语音宏音频保存完成 · 0.30 秒（30 帧）", "正在匹配语音宏…"},
  };
  const auto frames = lc3_frames(tone(30));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    TempDir dir;
    auto s = make_state(dir.path());
    // Set before the START goes in, as the HUD mode and the flags of the Start command are already
    // checked on the effects of that first packet.
    s.config.wechat_dictation = c.wechat_setting;
    Effects run = utterance(s, 7, frames, {}, 30, c.trigger);
    EXPECT_EQ(run.huds.front().mode, c.mode);
    EXPECT_EQ(run.huds.front().note, c.note);
    const auto* start = run.commands.front().as<StreamCmd::Start>();
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->macro_mode, c.trigger == 1);
    // The expected flag comes from the HUD mode rather than the setting, so the last case, macro
    // key with WeChat on, demands false.
    EXPECT_EQ(start->wechat, c.mode == HudMode::Wechat);
    EXPECT_EQ(run.commands.back().as<StreamCmd::Finish>()->macro_mode, c.trigger == 1);
    EXPECT_TRUE(has_log(s, "info", c.start_log));
    EXPECT_TRUE(has_log(s, "success", c.done_log));
    EXPECT_EQ(run.huds.back().note, c.finish_note);
  }
}

TEST(Recorder, LostFramesAreConcealed) {
  TempDir dir;
  auto s = make_state(dir.path());
  const auto frames = lc3_frames(tone(40));
  Effects run = utterance(s, 3, frames, {10, 11, 12}, 40);
  EXPECT_EQ(s.concealed_frames, 3u);
  // Concealed frames count as decoded: 37 received plus 3 filled in give 40. Loss within the
  // tolerance raises a warning but leaves error_count at zero.
  EXPECT_EQ(s.total_frames_decoded, 40u);
  EXPECT_TRUE(has_log(s, "warn", "无线丢包 3 帧，已通过 LC3 PLC 平滑补偿"));
  const auto wav = read_wav(dir.path() / "kestovane-20260314-092653-589-0003.wav");
  EXPECT_EQ(wav.samples, reference_pcm(frames, {10, 11, 12}));
  EXPECT_EQ(s.error_count, 0u);
}

// The END declares 35 frames while 30 arrived, so the five missing ones are concealed before the
// file is closed and the length becomes 0.35 s.
TEST(Recorder, EndAheadOfTheFramesConcealsTheTail) {
  TempDir dir;
  auto s = make_state(dir.path());
  const auto frames = lc3_frames(tone(30));
  Effects run = utterance(s, 3, frames, {}, 35);
  const auto* fin = run.commands.back().as<StreamCmd::Finish>();
  ASSERT_NE(fin, nullptr);
  EXPECT_DOUBLE_EQ(fin->seconds, 0.35);
  EXPECT_EQ(s.concealed_frames, 5u);
  const auto wav = read_wav(dir.path() / fin->name);
  EXPECT_EQ(wav.samples, reference_pcm(frames, {}, 5));
  // That is 19 frames or 3040 samples, more than a regular 2560-sample chunk: the concealed tail
  // goes out whole with Finish instead of being split into another Audio command.
  EXPECT_EQ(fin->pcm.size(), (30u - 16u + 5u) * 160u);  // one chunk went out at frame 16
  EXPECT_TRUE(has_log(s, "success", "录音保存完成 · 0.35 秒（35 帧）"));
}

// Sixteen missing frames in a row end the recording. What was captured before the gap decides the
// outcome: 24 frames (0.24 s) are kept only as a partial file, while 25 (0.25 s) are finished like
// a normal recording.
TEST(Recorder, GapBeyondToleranceCutsShortRecordingsAndSalvagesLongOnes) {
  struct Case {
    std::uint32_t before_gap;  // frames received before 16 go missing
    bool salvaged;
  };
  for (const Case c : {Case{20, false}, Case{24, false}, Case{25, true}, Case{60, true}}) {
    SCOPED_TRACE(c.before_gap);
    TempDir dir;
    auto s = make_state(dir.path());
    // Seventeen extra frames cover the 16 that go missing and the one that arrives after them. For
    // 20 good frames the indices run from 0 to 36, and 36 is the packet that reveals the gap.
    const auto frames = lc3_frames(tone(c.before_gap + 17));
    std::vector<std::uint32_t> lost;
    for (std::uint32_t i = 0; i < 16; ++i) lost.push_back(c.before_gap + i);
    Effects run;
    feed(s, start_packet(9), run);
    for (std::uint32_t i = 0; i < c.before_gap; ++i) feed(s, audio_packet(9, i, frames[i]), run);
    const std::size_t before = run.commands.size();
    feed(s, audio_packet(9, c.before_gap + 16, frames[c.before_gap + 16]), run);
    // The error text is built from the expected and the received sequence number, for example 20
    // and 36, so the test follows the protocol's wording instead of repeating it.
    const std::string gap = kestovane_protocol::audio::to_string(
        kestovane_protocol::audio::AudioError::SequenceGap{c.before_gap, c.before_gap + 16});
    EXPECT_EQ(s.last_error, gap);
    EXPECT_EQ(s.sequence_errors, 1u);
    EXPECT_EQ(s.error_count, 1u);
    EXPECT_FALSE(s.recorder);
    EXPECT_FALSE(s.parser.active);
    // The packet after the gap adds exactly one command, Finish when salvaged and Cancel
    // otherwise, so the stream opened by Start is closed once.
    ASSERT_EQ(run.commands.size(), before + 1);
    const auto files = files_in(dir.path());
    ASSERT_EQ(files.size(), 1u);
    if (c.salvaged) {
      const auto* fin = run.commands.back().as<StreamCmd::Finish>();
      ASSERT_NE(fin, nullptr);
      EXPECT_EQ(files[0], "kestovane-20260314-092653-589-0009.wav");
      EXPECT_TRUE(has_log(s, "warn",
                          fmt::format("录音流末尾异常（{}），已挽回 {:.2f} 秒有效语音继续识别", gap,
                                      c.before_gap * 0.01)));
      EXPECT_TRUE(run.hides.empty());
      EXPECT_EQ(s.completed_sessions, 1u);
    } else {
      const auto* cancel = run.commands.back().as<StreamCmd::Cancel>();
      ASSERT_NE(cancel, nullptr);
      EXPECT_EQ(cancel->session, 9);
      EXPECT_EQ(files[0], "kestovane-20260314-092653-589-0009.partial.wav");
      // The partial file holds every good frame, including those that had not filled a chunk: with
      // 20 frames, 16 went out as a chunk and the other four are written on closing.
      EXPECT_EQ(read_wav(dir.path() / files[0]).samples.size(), c.before_gap * 160u);
      EXPECT_TRUE(has_log(s, "error", "录音未完整结束（" + gap + "），已保留为 .partial.wav"));
      // The hide request must name the current generation, that of the error HUD just shown.
      EXPECT_EQ(run.hides, std::vector<std::uint64_t>{s.hud_generation});
      EXPECT_EQ(s.hud.phase, HudPhase::Error);
      EXPECT_EQ(s.completed_sessions, 0u);
    }
    EXPECT_EQ(run.snapshots, 2);
  }
}

TEST(Recorder, TheRestOfACutUtteranceIsOnlyCounted) {
  // A gap cuts session 9 (short: left partial; long: salvaged); the mouse keeps streaming
  // the utterance to its END. A decode failure cuts it the same way (see below).
  for (const std::uint32_t before_gap : {20u, 40u}) {
    SCOPED_TRACE(before_gap);
    TempDir dir;
    auto s = make_state(dir.path());
    const auto frames = lc3_frames(tone(before_gap + 40));
    Effects run;
    feed(s, start_packet(9), run);
    for (std::uint32_t i = 0; i < before_gap; ++i) feed(s, audio_packet(9, i, frames[i]), run);
    for (std::uint32_t i = before_gap + 16; i < frames.size(); ++i)
      feed(s, audio_packet(9, i, frames[i]), run);
    feed(s, end_packet(9, static_cast<std::uint32_t>(frames.size())), run);
    // For a gap after 20 of 60 frames this is 1 + 20 + 24 + 1 = 46: the 16 lost packets are not
    // sent, and those after the cut still count as received.
    const std::uint64_t sent = 1 + before_gap + (frames.size() - before_gap - 16) + 1;
    EXPECT_EQ(s.total_packets_received, sent);
    EXPECT_EQ(s.error_count, 1u);
    EXPECT_EQ(s.sequence_errors, 1u);
    EXPECT_EQ(run.snapshots, 2);  // the START and the cut
    // Start, one Audio per full chunk and a single closing command: 3 for 20 frames and 4 for 40.
    // The packets after the cut add none.
    EXPECT_EQ(run.commands.size(), 1 + before_gap / 16 + 1);

    // The next utterance is recorded as usual; a stray packet of another session is an
    // error again.
    feed(s, start_packet(10), run);
    EXPECT_TRUE(s.recorder);
    EXPECT_EQ(s.error_count, 1u);
    // Session 10 is closed before the stray packet of session 11 arrives. The two packets together
    // raise error_count by just one.
    feed(s, end_packet(10, 0), run);
    feed(s, audio_packet(11, 0, frames[0]), run);
    EXPECT_EQ(s.error_count, 2u);
  }
}

TEST(Recorder, NewStartKeepsTheOpenRecordingAsPartial) {
  TempDir dir;
  auto s = make_state(dir.path());
  const auto frames = lc3_frames(tone(20));
  Effects run = utterance(s, 1, frames);
  // Drops the effects of the first utterance, so the checks below see only what the second START
  // caused.
  run = Effects{};
  feed(s, start_packet(2), run);
  // The old stream is cancelled before the new one starts. In the other order, a consumer handling
  // commands in sequence would have two sessions open at once.
  ASSERT_EQ(run.commands.size(), 2u);
  ASSERT_NE(run.commands[0].as<StreamCmd::Cancel>(), nullptr);
  EXPECT_EQ(run.commands[0].as<StreamCmd::Cancel>()->session, 1);
  ASSERT_NE(run.commands[1].as<StreamCmd::Start>(), nullptr);
  EXPECT_EQ(run.commands[1].as<StreamCmd::Start>()->session, 2);
  EXPECT_EQ(run.recordings_changed, 1);
  EXPECT_TRUE(
      has_log(s, "error", "录音未完整结束（新录音打断前一次未结束会话），已保留为 .partial.wav"));
  const auto old = dir.path() / "kestovane-20260314-092653-589-0001.partial.wav";
  // All 20 frames are in the file, although only 16 of them had filled a chunk when the second
  // START arrived.
  EXPECT_EQ(read_wav(old).samples, reference_pcm(frames));
  EXPECT_EQ(s.recorder->session, 2);
  EXPECT_EQ(s.hud.phase, HudPhase::Recording);
  EXPECT_EQ(s.connection_status, ConnectionStatus::Recording);
}

TEST(Recorder, RecordingsOfOneSessionInOneMillisecondKeepTheirOwnFiles) {
  // The wall clock stands still: every START of session 1 falls into the same millisecond.
  TempDir dir;
  auto s = make_state(dir.path());
  const auto first = lc3_frames(tone(30, 4000.0));
  const auto second = lc3_frames(tone(30, 12000.0));
  const auto third = lc3_frames(tone(20, 8000.0));
  (void)utterance(s, 1, first, {}, 30);
  (void)utterance(s, 1, second, {}, 30);
  (void)utterance(s, 1, third);  // cut by the next START, kept as partial
  (void)utterance(s, 1, third, {}, 20);
  // The first recording takes the plain stem and each later one the next free suffix. The partial
  // uses up -2, so the fourth gets -3. In the sorted list the suffixed names come first, because
  // '-' sorts before '.'.
  const std::string stem = "kestovane-20260314-092653-589-0001";
  EXPECT_EQ(files_in(dir.path()), (std::vector<fs::path>{stem + "-1.wav", stem + "-2.partial.wav",
                                                         stem + "-3.wav", stem + ".wav"}));
  // The first three recordings use different tones, so a file that was overwritten or mixed up
  // with another would fail the comparison.
  EXPECT_EQ(read_wav(dir.path() / (stem + ".wav")).samples, reference_pcm(first));
  EXPECT_EQ(read_wav(dir.path() / (stem + "-1.wav")).samples, reference_pcm(second));
  EXPECT_EQ(read_wav(dir.path() / (stem + "-2.partial.wav")).samples, reference_pcm(third));
}

TEST(Recorder, PartialFileStaysReadableWhileRecording) {
  // What a crash mid-recording would leave: everything up to the last hand-over.
  TempDir dir;
  auto s = make_state(dir.path());
  const auto frames = lc3_frames(tone(40));
  Effects run = utterance(s, 5, frames);
  const auto path = dir.path() / "kestovane-20260314-092653-589-0005.partial.wav";
  const auto wav = read_wav(path);
  ASSERT_TRUE(wav.readable);
  auto expected = reference_pcm(frames);
  // Two full chunks, 32 of the 40 frames, are on disk; the remaining eight are still held in
  // memory because no packet has closed the recording.
  expected.resize(32 * 160);
  EXPECT_EQ(wav.samples, expected);
}

TEST(Recorder, InterruptionsKeepTheFileAndSettleTheStatus) {
  TempDir dir;
  auto s = make_state(dir.path());
  // With a device present the status falls back to Connected after the abort; further down the
  // device is removed and the same step ends in Disconnected.
  s.device = kestovane_transport::ConnectedDeviceInfo{};
  const auto frames = lc3_frames(tone(10));
  utterance(s, 4, frames);
  const auto gen = s.hud_generation;
  auto cut = s.abort_recorder("用户主动断开");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->session, 4);
  // Aborting moves the HUD on by one generation, so anything still holding the previous number no
  // longer matches the HUD on screen.
  EXPECT_EQ(cut->hud_generation, gen + 1);
  EXPECT_FALSE(s.parser.active);
  EXPECT_EQ(s.connection_status, ConnectionStatus::Connected);
  EXPECT_EQ(s.hud.phase, HudPhase::Error);
  EXPECT_EQ(s.hud.note, "录音未完整结束（用户主动断开），已保留为 .partial.wav");
  const auto path = dir.path() / "kestovane-20260314-092653-589-0004.partial.wav";
  const auto bytes = file_bytes(path);
  // Ten frames make 3200 bytes and never filled a chunk, so all of this audio reached the file
  // when the recording was closed. Both header sizes must match it as well.
  ASSERT_EQ(bytes.size(), 44u + 3200u);
  EXPECT_EQ(le32(bytes, 40), 3200u);
  EXPECT_EQ(le32(bytes, 4), 3236u);

  // Nothing open: no result, but a stale "recording" status still ends.
  s.connection_status = ConnectionStatus::Recording;
  s.device.reset();
  EXPECT_FALSE(s.close_interrupted_recording(std::nullopt));
  EXPECT_EQ(s.connection_status, ConnectionStatus::Disconnected);
  EXPECT_FALSE(s.finalize_recorder(10, 0, std::nullopt));

  // Closing without a reason still keeps the file and shows a general note instead of one with the
  // cause in brackets.
  utterance(s, 6, frames);
  s.close_interrupted_recording(std::nullopt);
  EXPECT_EQ(s.hud.note, "录音中断，已保留为 .partial.wav");
}

TEST(Recorder, FailedRenameKeepsThePartialAndCancels) {
  TempDir dir;
  auto s = make_state(dir.path());
  // A folder where the final file should go, made once the recording has its name, makes
  // the rename fail.
  Effects run;
  feed(s, start_packet(8), run);
  fs::create_directories(dir.path() / "kestovane-20260314-092653-589-0008.wav" / "x");
  const auto frames = lc3_frames(tone(30));
  for (std::uint32_t i = 0; i < frames.size(); ++i) feed(s, audio_packet(8, i, frames[i]), run);
  feed(s, end_packet(8, 30), run);
  const auto* cancel = run.commands.back().as<StreamCmd::Cancel>();
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->session, 8);
  EXPECT_EQ(run.hides, std::vector<std::uint64_t>{s.hud_generation});
  EXPECT_EQ(s.last_error, "保存最终 WAV 文件失败");
  EXPECT_EQ(s.hud.note, "保存录音文件失败");
  EXPECT_EQ(s.hud.phase, HudPhase::Error);
  EXPECT_TRUE(has_log(s, "error", "重命名 .partial.wav 至最终 WAV 失败"));
  EXPECT_EQ(s.error_count, 1u);
  EXPECT_EQ(s.completed_sessions, 0u);
  // The audio stays complete under its partial name, 30 * 160 = 4800 samples, so a failed rename
  // costs the final name but not the recording.
  EXPECT_EQ(read_wav(dir.path() / "kestovane-20260314-092653-589-0008.partial.wav").samples.size(),
            30u * 160u);
  EXPECT_EQ(run.recordings_changed, 0);
}

TEST(Recorder, UncreatableFileOpensNoRecording) {
  TempDir dir;
  // The recordings folder is a path that is about to become a regular file, so no WAV can be
  // created inside it.
  auto s = make_state(dir.path() / "file");
  {
    std::FILE* f = std::fopen((dir.path() / "file").c_str(), "w");
    std::fclose(f);
  }
  Effects run;
  feed(s, start_packet(1), run);
  EXPECT_FALSE(s.recorder);
  // No Start was issued, so there is no Cancel either: consumers do not hear of a session that has
  // no file. A snapshot is still requested, which lets the error become visible.
  EXPECT_TRUE(run.commands.empty());
  EXPECT_EQ(run.snapshots, 1);
  EXPECT_EQ(s.error_count, 1u);
  ASSERT_TRUE(s.last_error);
  EXPECT_TRUE(has_log(s, "error", "创建 WAV 失败: " + *s.last_error));
  // Its frames are only counted.
  const auto frames = lc3_frames(tone(1));
  feed(s, audio_packet(1, 0, frames[0]), run);
  EXPECT_EQ(s.total_packets_received, 2u);
  EXPECT_TRUE(run.commands.empty());
}

// While paused, packets are dropped before any bookkeeping. Counters, the time of the last packet
// and the parser stay untouched, and no file appears.
TEST(Recorder, PausedAudioChangesNothing) {
  TempDir dir;
  auto s = make_state(dir.path());
  s.audio_paused = true;
  const auto frames = lc3_frames(tone(5));
  Effects run = utterance(s, 1, frames, {}, 5);
  EXPECT_TRUE(run.commands.empty());
  EXPECT_EQ(s.total_packets_received, 0u);
  EXPECT_EQ(s.total_bytes_received, 0u);
  EXPECT_FALSE(s.last_packet_at);
  EXPECT_FALSE(s.parser.active);
  EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(Recorder, MeterReadsSilenceAtTheFloor) {
  TempDir dir;
  auto s = make_state(dir.path());
  // Four silent frames, because the HUD refreshes on every fourth one; with fewer, the HUD level
  // checked below would not come from this audio.
  const auto frames = lc3_frames(std::vector<std::int16_t>(4 * 160, 0));
  Effects run = utterance(s, 1, frames);
  EXPECT_NEAR(s.last_db, -96.0f, 0.05f);
  EXPECT_EQ(s.hud.db, -96.0f);
  EXPECT_EQ(s.hud.level, 0.0f);
  EXPECT_EQ(s.waveform.size(), kWaveformBars);
  EXPECT_EQ(s.last_packet_bytes, 48u);
  // The hex preview covers the first 16 bytes of the latest packet: the 8-byte header and 8 bytes
  // of the frame. Session 1 shows as 01 00 and sequence 3 as 03 00 00 00, both low byte first.
  EXPECT_EQ(
      s.last_packet_hex, "01 02 01 00 03 00 00 00" + std::string(" ") + [&] {
        std::string h;
        for (int i = 0; i < 8; ++i) {
          if (i) h += ' ';
          h += fmt::format("{:02X}", frames[3][i]);
        }
        return h;
      }());
}

TEST(Recorder, MalformedPacketsAreCountedAndCutTheRecording) {
  TempDir dir;
  auto s = make_state(dir.path());
  utterance(s, 1, lc3_frames(tone(10)));
  Effects run;
  // Three bytes cannot hold the 8-byte header. The recording left open above is cut, its stream is
  // cancelled, and the fault is counted under sequence_errors.
  feed(s, Packet{1, 2, 1}, run);  // too short
  EXPECT_EQ(s.sequence_errors, 1u);
  EXPECT_EQ(s.last_error, kestovane_protocol::audio::to_string(
                              kestovane_protocol::audio::AudioError::TooShort{3}));
  ASSERT_EQ(run.commands.size(), 1u);
  EXPECT_NE(run.commands[0].as<StreamCmd::Cancel>(), nullptr);
  EXPECT_EQ(files_in(dir.path()),
            std::vector<fs::path>{"kestovane-20260314-092653-589-0001.partial.wav"});
}

}  // namespace

namespace {

// Reads the entry itself without following a link, and masks the mode to the read, write and
// execute bits so that special bits do not disturb the comparison.
fs::perms mode_of(const fs::path& p) {
  return fs::symlink_status(p).permissions() & fs::perms::all;
}

TEST(Recorder, RecordingsAndTheirFoldersArePrivate) {
  TempDir dir;
  // Neither folder exists yet, so the recorder has to create both levels, and both must end up
  // open to the owner alone.
  const auto folder = dir.path() / "data" / "recordings";
  auto s = make_state(folder);
  // Under this mask an ordinary file would get mode 0644, so the expected 0600 can only come from
  // the recorder itself. The mask belongs to the whole process, so it is put back right after the
  // utterance.
  const mode_t before = ::umask(022);  // the usual one, which leaves files readable by all
  utterance(s, 0x2a, lc3_frames(tone(10)), {}, 10);
  ::umask(before);

  const auto wav = folder / "kestovane-20260314-092653-589-002a.wav";
  ASSERT_TRUE(fs::exists(wav));
  EXPECT_EQ(mode_of(wav), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode_of(folder), fs::perms::owner_all);
  EXPECT_EQ(mode_of(dir.path() / "data"), fs::perms::owner_all);
}

TEST(Recorder, ARecordingIsNeverWrittenThroughALink) {
  TempDir dir;
  const auto victim = dir.path() / "victim.txt";
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // link is made.
  std::ofstream(victim) << "keep";
  const auto wav = dir.path() / "kestovane-open.partial.wav";
  fs::create_symlink(victim, wav);
  // Creation has to fail on a link at the target path. Following it would truncate the file it
  // points to, which is why the contents are read back afterwards.
  EXPECT_FALSE(WavWriter::create(wav));
  std::ifstream in(victim);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep");
}

}  // namespace
