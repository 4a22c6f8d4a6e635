// The stream worker (result delivery: stream_delivery_test.cpp), driven through the recorder
// with real LC3 frames, the real worker script under the stub recognizer (or the scripted
// stand-in where the test needs to see every request) and the input doubles.
#include "stream_support.hpp"

namespace {

// The shared helpers are declared here, beside the other files' helpers of this unity batch,
// rather than only reached through the directive, which those would hide.
using namespace stream_test;
using stream_test::config_for;
using stream_test::expect_hidden_after;
using stream_test::has_log;
using stream_test::kName1;
using stream_test::utterance_packets;

TEST(StreamWorker, DictationIsRecognizedWrittenAndTypedOnce) {
  // Has to exist before the pipeline schedules any hide, since expect_hidden_after steps through
  // the delay on this clock.
  async::TestClock clock;
  TempDir dir("stream");
  auto cfg = config_for(dir, recognizer(dir.path(), /*real=*/true));
  Pipeline p(PipelineOptions{.config = cfg, .start_wechat = {}, .spawn_worker = true});
  // 100 frames decode to 16000 samples, so a frame is 160 samples or 10 ms, and the recording
  // lasts 1.0 s.
  p.packets(utterance_packets(1, 100));
  ASSERT_TRUE(p.wait_result(kName1));

  const std::string text = "heard 16000 samples on 2 threads";
  // The result is stored before the typing happens, so the typed text needs a wait of its own.
  EXPECT_TRUE(eventually([&] { return p.desktop.typed() == text; }));
  const auto wav = cfg.recordings_dir / kName1;
  auto written = read_transcript_sidecar(wav);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->text, text);
  EXPECT_EQ(written->status, "done");
  // The "(Streaming)" suffix marks a text that came from the stream's own finish. Recognition of
  // the whole file gives the name without it, and later tests tell the two roads apart this way.
  EXPECT_EQ(written->model, "SenseVoiceSmall INT8 (Streaming)");
  EXPECT_DOUBLE_EQ(written->seconds, 1.0);
  EXPECT_FALSE(written->error);

  // Taken in one read, so the values belong to the same moment.
  auto diag = p.read([](const EngineInner& s) {
    return std::tuple(s.last_injection_method, s.last_injection_note, s.last_asr_status,
                      s.last_asr_model, s.transcript_cache.at(kName1));
  });
  EXPECT_EQ(std::get<0>(diag), "AutoPasteRestore (pasted=true, clip=false)");
  // Clean typing leaves no stored note, although the HUD shows one.
  EXPECT_FALSE(std::get<1>(diag));
  EXPECT_EQ(std::get<2>(diag), "done");
  EXPECT_EQ(std::get<4>(diag), *written);
  EXPECT_TRUE(
      has_log(p, "success", "流式定稿 (" + std::to_string(written->elapsed_ms) + " ms): " + text));

  // The snapshots pass through the event collector; the list is examined only after the final one
  // has arrived.
  EXPECT_TRUE(eventually([&] {
    auto h = p.events()->huds();
    return !h.empty() && h.back().phase == HudPhase::Done;
  }));
  const auto huds = p.events()->huds();
  EXPECT_EQ(huds.front().phase, HudPhase::Recording);
  // Looks for the first snapshot after the recording stopped, which must tell the user that the
  // text is being finished.
  const auto transcribing = std::find_if(huds.begin(), huds.end(), [](const HudState& h) {
    return h.phase == HudPhase::Transcribing;
  });
  ASSERT_NE(transcribing, huds.end());
  EXPECT_EQ(transcribing->note, "正在定稿上屏…");
  EXPECT_EQ(huds.back().text, text);
  EXPECT_EQ(huds.back().note, "已输入到当前应用");
  expect_hidden_after(p, clock, kHideAfterDelivery);
  // Typed exactly once, whatever the partials did.
  EXPECT_EQ(p.desktop.typed(), text);
}

// A keyboard that notes whether the transcript file already existed when text arrived.
class CheckingKeyboard final : public kestovane_platform::keyboard::Keyboard {
 public:
  explicit CheckingKeyboard(fs::path sidecar) : sidecar_(std::move(sidecar)) {}
  // Remembers whether the file was there at every call so far: value_or(true) starts the chain,
  // and one miss keeps it false. Present, missing, present gives true, false, false. Returning the
  // full size reports all keys as accepted, so the delivery goes on normally.
  std::size_t send_input(std::span<const kestovane_platform::keyboard::KeyInput> r) override {
    saw_file_ = saw_file_.value_or(true) && fs::exists(sidecar_);
    return r.size();
  }
  // Empty until the first input arrives, so a test can tell "nothing typed yet" from "typed too
  // early".
  std::optional<bool> saw_file() const { return saw_file_; }

 private:
  fs::path sidecar_;
  std::optional<bool> saw_file_;
};

TEST(StreamWorker, TranscriptIsOnDiskBeforeTheTextIsTyped) {
  TempDir dir("stream");
  auto cfg = config_for(dir, recognizer(dir.path(), true));
  Pipeline p(PipelineOptions{.config = cfg, .start_wechat = {}, .spawn_worker = true});
  // The path can be worked out before recording because the test configuration makes the first
  // recording's name predictable.
  auto keyboard =
      std::make_shared<CheckingKeyboard>(transcript_sidecar_path(cfg.recordings_dir / kName1));
  // Must be set before the packets go in, or the text could go to the default keyboard and leave
  // nothing to check.
  p.desktop.keyboard_override = keyboard;
  p.packets(utterance_packets(1, 40));
  ASSERT_TRUE(p.wait_result(kName1));
  EXPECT_TRUE(eventually([&] { return keyboard->saw_file().has_value(); }));
  EXPECT_EQ(keyboard->saw_file(), true);
}

// ---- the worker's command handling, with every request the recognizer saw ------------------

std::vector<std::int16_t> samples(std::size_t n, std::int16_t first) {
  std::vector<std::int16_t> v(n, 100);
  // The first sample is a mark: it makes blocks of equal length distinguishable once they are
  // joined and encoded. This needs n to be at least 1.
  v[0] = first;
  return v;
}

// The requests the stub logged so far. The stub may be writing its next line while the test
// reads: only lines that have their newline count.
std::vector<nlohmann::json> requests(const fs::path& dir) {
  std::vector<nlohmann::json> out;
  const std::string log = kestovane_base::test_support::read_file(dir / "model" / "requests.log");
  // Each round takes the text between two newlines and skips empty lines. A last line without its
  // newline ends the loop, so a log of one whole line and half of another yields one request and
  // no parse error.
  for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    if (end > at) out.push_back(nlohmann::json::parse(log.substr(at, end - at)));
  }
  return out;
}

std::vector<std::string> request_cmds(const fs::path& dir) {
  std::vector<std::string> out;
  // A request for a whole file has no "cmd" field; it is listed as "wav" so that tests can see
  // which road was taken.
  for (const auto& r : requests(dir)) out.push_back(r.value("cmd", "wav"));
  return out;
}

// A plain dictation start: neither a macro nor the WeChat road.
StreamCmd start_cmd(const kestovane_asr::AsrConfig& asr, std::uint16_t session) {
  return StreamCmd{
      StreamCmd::Start{.asr = asr, .session = session, .macro_mode = false, .wechat = false}};
}
StreamCmd audio_cmd(std::uint16_t session, std::vector<std::int16_t> pcm) {
  return StreamCmd{StreamCmd::Audio{.pcm = std::move(pcm), .session = session}};
}
// pcm is only the tail that was not yet pushed, while path names the complete recording, which the
// worker falls back on when the stream cannot be trusted. The length of 0.5 s is a fixed figure
// and does not follow from pcm.
StreamCmd finish_cmd(const fs::path& dir, std::uint16_t session, std::vector<std::int16_t> pcm,
                     std::uint64_t generation = 0) {
  return StreamCmd{StreamCmd::Finish{.pcm = std::move(pcm),
                                     .name = "kestovane-x.wav",
                                     .path = dir / "kestovane-x.wav",
                                     .hud_generation = generation,
                                     .session = session,
                                     .seconds = 0.5,
                                     .macro_mode = false}};
}
StreamCmd cancel_cmd(std::uint16_t session) {
  return StreamCmd{StreamCmd::Cancel{.session = session}};
}

TEST(StreamWorker, QueuedCommandsAreMergedWhenTheWorkerIsBehind) {
  // 2560 samples are 160 ms at 16 kHz. The marks 11, 22 and 33 show in the encoded audio whether
  // the blocks were joined completely and in order.
  const auto a1 = samples(2560, 11);
  const auto a2 = samples(2560, 22);
  const auto tail = samples(300, 33);
  // Builds the expected payload by joining the samples first and encoding once; encoding the parts
  // separately and joining the strings could put padding in the middle.
  auto joined = [](std::initializer_list<const std::vector<std::int16_t>*> parts) {
    std::vector<std::int16_t> all;
    for (const auto* p : parts) all.insert(all.end(), p->begin(), p->end());
    return kestovane_asr::pcm_i16_to_b64(all);
  };
  struct Case {
    std::string name;
    // A function rather than a list, because the recognizer settings and the directory exist only
    // once the loop has made them.
    std::function<std::vector<StreamCmd>(const kestovane_asr::AsrConfig&, const fs::path&)> queue;
    std::vector<std::string> cmds;
    std::string last_pcm;  // "pcm_b64" of the last request, when it has one
  };
  // The rule behind the table: audio still waiting is joined to what follows for its session. It
  // travels with a finish, becomes one push at the end of the queue, and is dropped when a cancel
  // or another session's start makes it useless.
  const std::vector<Case> cases = {
      {"audio and finish travel in one stream_finish",
       [&](const auto& asr, const fs::path& d) {
         return std::vector<StreamCmd>{start_cmd(asr, 5), audio_cmd(5, a1), audio_cmd(5, a2),
                                       finish_cmd(d, 5, tail)};
       },
       {"stream_start", "stream_finish"},
       joined({&a1, &a2, &tail})},
      {"audio before another session's start is never pushed",
       [&](const auto& asr, const fs::path&) {
         return std::vector<StreamCmd>{start_cmd(asr, 5), audio_cmd(5, a1), start_cmd(asr, 6)};
       },
       {"stream_start", "stream_start"},
       ""},
      {"audio then cancel: one stream_cancel, no push",
       [&](const auto& asr, const fs::path&) {
         return std::vector<StreamCmd>{start_cmd(asr, 5), audio_cmd(5, a1), cancel_cmd(5)};
       },
       {"stream_start", "stream_cancel"},
       ""},
      {"queued audio goes as one push",
       [&](const auto& asr, const fs::path&) {
         return std::vector<StreamCmd>{start_cmd(asr, 5), audio_cmd(5, a1), audio_cmd(5, a2)};
       },
       {"stream_start", "stream_push"},
       joined({&a1, &a2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("stream");
    auto asr = recognizer(dir.path(), false);
    Pipeline p(
        PipelineOptions{.config = config_for(dir, asr), .start_wechat = {}, .spawn_worker = false});
    // Everything is queued before the worker starts, so the worker finds itself behind. With a
    // running worker the merging would depend on timing.
    for (auto& cmd : c.queue(asr, dir.path())) p.engine().send_stream_cmd(std::move(cmd));
    p.start_worker();
    // At least, not exactly: with too many requests the wait still ends and the comparison below
    // shows the whole list.
    ASSERT_TRUE(eventually([&] { return request_cmds(dir.path()).size() >= c.cmds.size(); }));
    // Give a wrong extra request the chance to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(request_cmds(dir.path()), c.cmds);
    const auto all = requests(dir.path());
    if (!c.last_pcm.empty()) {
      EXPECT_EQ(all.back().value("pcm_b64", ""), c.last_pcm);
    }
    // Only the second case ends in a stream_start, and that one belongs to session 6; the other
    // cases stay in session 5.
    EXPECT_EQ(all.back().value("session", 0), all.back()["cmd"] == "stream_start" ? 6 : 5);
  }
}

TEST(StreamWorker, AudioLostAcrossARecognizerRestartIsRecognizedFromTheWholeWav) {
  // The recognizer process dies on the second push; its replacement never saw the first.
  TempDir dir("stream");
  // The first process answers the start and the first push and exits on the second push. The
  // "later" part applies to its replacement.
  auto asr = recognizer(dir.path(), false,
                        R"({"replies": ["echo", "echo", "exit"], "later": {"start": "ready"}})");
  Pipeline p(
      PipelineOptions{.config = config_for(dir, asr), .start_wechat = {}, .spawn_worker = true});
  const auto wav = dir.path() / "kestovane-x.wav";
  {
    // The block closes the writer before the finish is sent, so the recognizer would open a
    // complete file. Its 2 x 2560 + 300 samples match what the stream carries.
    auto writer = WavWriter::create(wav).value();
    writer.write_samples(samples(2560 * 2 + 300, 1000));
    ASSERT_TRUE(writer.sync_header());
  }
  p.engine().send_stream_cmd(start_cmd(asr, 5));
  p.engine().send_stream_cmd(audio_cmd(5, samples(2560, 1000)));
  // Waiting for start and push to be logged keeps the next audio out of the same push; merged, the
  // script would never reach its exit on a second push.
  ASSERT_TRUE(eventually([&] { return request_cmds(dir.path()).size() == 2; }));
  p.engine().send_stream_cmd(audio_cmd(5, samples(2560, 1000)));
  ASSERT_TRUE(eventually([&] { return request_cmds(dir.path()).size() == 3; }));
  // Sent only after the process has died, so the finish has to notice that the stream's earlier
  // audio is gone.
  p.engine().send_stream_cmd(finish_cmd(dir.path(), 5, samples(300, 1000)));
  ASSERT_TRUE(p.wait_result("kestovane-x.wav"));

  // No stream_finish: the whole file went to the recognizer, and the record says so.
  const auto cmds = request_cmds(dir.path());
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "stream_finish"), 0) << cmds.back();
  EXPECT_EQ(cmds.back(), "wav");
  auto written = read_transcript_sidecar(wav);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->status, "done");
  EXPECT_EQ(written->model, "SenseVoiceSmall INT8");
  EXPECT_NE(written->text.find(wav.string()), std::string::npos) << written->text;
}

// The recognizer process is killed between two requests of a stream, with nothing of the
// stream's own failing: the runner starts a new process for the next request, and that one
// never heard what came before. The whole WAV is recognized instead.
TEST(StreamWorker, ARecognizerReplacedBetweenRequestsIsNoticedAndTheWholeWavIsRecognized) {
  // Well above silence, because the real worker script is used here.
  const std::vector<std::int16_t> loud(2560, 3000);
  const std::vector<std::int16_t> tail(300, 3000);
  // The two moments differ in which request meets the new process: the second push, or the finish
  // itself.
  for (const bool before_finish : {false, true}) {
    SCOPED_TRACE(before_finish ? "killed before the finish" : "killed before the second push");
    TempDir dir("stream");
    auto asr = recognizer(dir.path(), /*real=*/true);
    Pipeline p(
        PipelineOptions{.config = config_for(dir, asr), .start_wechat = {}, .spawn_worker = true});
    const auto wav = dir.path() / "kestovane-x.wav";
    {
      auto writer = WavWriter::create(wav).value();
      writer.write_samples(loud);
      writer.write_samples(loud);
      writer.write_samples(tail);
      ASSERT_TRUE(writer.sync_header());
    }
    // Gains one line with the process id for each recognizer that loads, so its length counts the
    // processes.
    const auto loads = dir.path() / "model" / "loads.log";
    auto partials = [&] {
      return p.read([](const EngineInner& s) { return s.stream_partial_count; });
    };
    // Kills the running recognizer and waits until it is dead (not yet reaped by the runner),
    // so the next request finds it gone before anything is written to it.
    auto kill_recognizer = [&] {
      // Exactly one line means there has been no restart yet and the id is the running process's.
      // The ASSERTs leave this lambda, not the test.
      const auto pids = read_lines(loads);
      ASSERT_EQ(pids.size(), 1u);
      const pid_t pid = std::stoi(pids.front());
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      ASSERT_TRUE(eventually([&] {
        // The stat line reads "id (name) state ...". The name may itself contain a parenthesis, so
        // the search goes from the right; two characters after the last one stands the state. "Z"
        // is a dead process not yet reaped, and an empty read means it is already gone.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = all.rfind(')');
        return close == std::string::npos || all.substr(close + 2, 1) == "Z";
      }));
    };

    // Partials count for the utterance in progress only.
    async::block_on(p.runtime(), p.engine().write([](EngineInner& s) { s.utterance_session = 5; }));
    p.engine().send_stream_cmd(start_cmd(asr, 5));
    p.engine().send_stream_cmd(audio_cmd(5, loud));
    ASSERT_TRUE(eventually([&] { return partials() == 1; }));
    if (!before_finish) kill_recognizer();
    p.engine().send_stream_cmd(audio_cmd(5, loud));
    if (before_finish) {
      // Both pushes must have been answered before the kill, so only the finish can discover the
      // loss.
      ASSERT_TRUE(eventually([&] { return partials() == 2; }));
      kill_recognizer();
    } else {
      // The second push starts the replacement. Its load is awaited so that the finish meets a new
      // process, not a missing one.
      ASSERT_TRUE(eventually([&] { return read_lines(loads).size() == 2; }));
    }
    p.engine().send_stream_cmd(finish_cmd(dir.path(), 5, tail));
    ASSERT_TRUE(p.wait_result("kestovane-x.wav"));

    // The original and one replacement: recognizing the whole file reuses the replacement and
    // starts no third process.
    EXPECT_EQ(read_lines(loads).size(), 2u);
    auto written = read_transcript_sidecar(wav);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->status, "done");
    EXPECT_EQ(written->model, "SenseVoiceSmall INT8");
    // 2 x 2560 + 300 = 5420, the complete recording. A stream finished on the replacement alone
    // would have heard fewer.
    EXPECT_EQ(written->text, "heard 5420 samples on 2 threads");
    // The replacement's partial (of the second push alone) never reached the HUD.
    EXPECT_EQ(partials(), std::uint64_t{before_finish ? 2u : 1u});
  }
}

// The worker is killed while it decodes the whole utterance at the stream's end: the WAV is
// complete, so a fresh worker recognizes it and the dictation is not lost.
TEST(StreamWorker, AWorkerKilledDuringTheFinalDecodeLosesNothing) {
  const std::vector<std::int16_t> loud(2560, 3000);
  const std::vector<std::int16_t> tail(300, 3000);
  TempDir dir("stream");
  auto asr = recognizer(dir.path(), /*real=*/true);
  Pipeline p(
      PipelineOptions{.config = config_for(dir, asr), .start_wechat = {}, .spawn_worker = true});
  const auto wav = dir.path() / "kestovane-x.wav";
  {
    // The file holds the same 5420 samples as the stream and is closed before the finish names it.
    auto writer = WavWriter::create(wav).value();
    writer.write_samples(loud);
    writer.write_samples(loud);
    writer.write_samples(tail);
    ASSERT_TRUE(writer.sync_header());
  }
  const auto model = dir.path() / "model";
  async::block_on(p.runtime(), p.engine().write([](EngineInner& s) { s.utterance_session = 5; }));
  p.engine().send_stream_cmd(start_cmd(asr, 5));
  auto partials = [&] {
    return p.read([](const EngineInner& s) { return s.stream_partial_count; });
  };
  p.engine().send_stream_cmd(audio_cmd(5, loud));
  // One partial per push, awaited in turn, so both pushes are answered and only the final decode
  // is left.
  ASSERT_TRUE(eventually([&] { return partials() == 1; }));
  p.engine().send_stream_cmd(audio_cmd(5, loud));
  ASSERT_TRUE(eventually([&] { return partials() == 2; }));

  // While this file exists the decode does not complete, which gives the test time to kill the
  // process in the middle of it.
  write_text(model / "hold-decode", "");
  p.engine().send_stream_cmd(finish_cmd(dir.path(), 5, tail));
  // The process id appears once decoding has begun, so the kill cannot come before the finish
  // request has been taken up.
  ASSERT_TRUE(eventually([&] { return !read_lines(model / "decoding.pid").empty(); }));
  const pid_t pid = std::stoi(read_lines(model / "decoding.pid").front());
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Removed only after the kill: earlier, the old process could finish its decode; left in place,
  // it would hold up the fresh worker as well.
  fs::remove(model / "hold-decode");
  ASSERT_TRUE(p.wait_result("kestovane-x.wav"));

  EXPECT_EQ(read_lines(model / "loads.log").size(), 2u);  // the fresh worker
  auto written = read_transcript_sidecar(wav);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->status, "done");
  EXPECT_EQ(written->model, "SenseVoiceSmall INT8");
  // All 5420 samples, so the text comes from the file and not from the tail sent with the finish.
  EXPECT_EQ(written->text, "heard 5420 samples on 2 threads");
  EXPECT_FALSE(written->error);
  ASSERT_TRUE(eventually([&] { return hud_of(p).phase == HudPhase::Done; }));
}

TEST(StreamWorker, CancelWithoutARecognizerStartsNone) {
  TempDir dir("stream");
  auto asr = recognizer(dir.path(), false);
  Pipeline p(
      PipelineOptions{.config = config_for(dir, asr), .start_wechat = {}, .spawn_worker = false});
  auto cloud = asr;
  // Despite the variable's name, recognition is switched off in these settings, so the start has
  // no need of a process.
  cloud.provider = AsrProvider::Disabled;
  p.engine().send_stream_cmd(start_cmd(cloud, 3));
  p.engine().send_stream_cmd(cancel_cmd(3));
  // A cancel leaves nothing to wait for; the finish behind it does, and its result shows that the
  // worker got past the cancel.
  p.engine().send_stream_cmd(finish_cmd(dir.path(), 3, {}));
  p.start_worker();
  ASSERT_TRUE(p.wait_result("kestovane-x.wav"));
  EXPECT_FALSE(fs::exists(dir.path() / "model" / "starts.log"));
}

TEST(StreamWorker, PartialsFillTheHudOnlyWhileRecording) {
  for (const HudPhase phase : {HudPhase::Recording, HudPhase::Transcribing}) {
    SCOPED_TRACE(std::string(hud_phase_name(phase)));
    TempDir dir("stream");
    auto asr = recognizer(dir.path(), false);
    Pipeline p(
        PipelineOptions{.config = config_for(dir, asr), .start_wechat = {}, .spawn_worker = true});
    // Sets the state a running recorder would have set. The session must equal the commands' 5, or
    // the partial would be dropped as another utterance's.
    async::block_on(p.runtime(), p.engine().write([phase](EngineInner& s) {
      s.hud.phase = phase;
      s.utterance_session = 5;
    }));
    p.engine().send_stream_cmd(start_cmd(asr, 5));
    p.engine().send_stream_cmd(audio_cmd(5, samples(2560, 7)));
    ASSERT_TRUE(eventually(
        [&] { return p.read([](const EngineInner& s) { return s.stream_partial_count == 1; }); }));
    // The scripted recognizer echoes the request line as the partial text.
    const auto partial = p.read([](const EngineInner& s) { return *s.last_partial_text; });
    EXPECT_NE(partial.find("\"stream_push\""), std::string::npos);
    // The partial is counted and remembered in both phases, but once transcribing has begun it no
    // longer replaces the HUD's text.
    EXPECT_EQ(hud_of(p).text, phase == HudPhase::Recording ? partial : "");
    // A snapshot goes out in both phases; outside recording it carries the unchanged, empty text.
    ASSERT_TRUE(eventually([&] { return !p.events()->huds().empty(); }));
    EXPECT_EQ(p.events()->huds().back().text, hud_of(p).text);
  }
}

TEST(StreamWorker, ALatePartialOfAnEarlierUtteranceIsNotShown) {
  // The recognizer was behind: session 6 is recording by the time session 5's partial comes.
  TempDir dir("stream");
  auto asr = recognizer(dir.path(), false);
  Pipeline p(
      PipelineOptions{.config = config_for(dir, asr), .start_wechat = {}, .spawn_worker = true});
  async::block_on(p.runtime(), p.engine().write([](EngineInner& s) {
    s.hud.phase = HudPhase::Recording;
    s.hud.text.clear();
    s.utterance_session = 6;
  }));
  p.engine().send_stream_cmd(start_cmd(asr, 5));
  p.engine().send_stream_cmd(audio_cmd(5, samples(2560, 7)));
  // Start and push of session 5 have reached the recognizer. Sending the next push only now keeps
  // it a separate request.
  ASSERT_TRUE(eventually([&] { return request_cmds(dir.path()).size() == 2; }));
  // Then a push of the current utterance, whose partial does land.
  p.engine().send_stream_cmd(audio_cmd(6, samples(2560, 8)));
  ASSERT_TRUE(eventually(
      [&] { return p.read([](const EngineInner& s) { return s.stream_partial_count > 0; }); }));
  const auto [count, last, text] = p.read([](const EngineInner& s) {
    return std::tuple(s.stream_partial_count, *s.last_partial_text, s.hud.text);
  });
  // Had session 5's partial counted as well, the total could reach 2 and a second HUD snapshot
  // would have been announced.
  EXPECT_EQ(count, 1u);
  EXPECT_NE(last.find("\"session\":6"), std::string::npos) << last;
  EXPECT_EQ(text, last);
  ASSERT_EQ(p.events()->huds().size(), 1u);
  EXPECT_EQ(p.events()->huds().front().text, last);
}

TEST(StreamWorker, SpacesOrSilentPartialsChangeNothing) {
  TempDir dir("stream");
  // The first reply answers the start, the second gives only spaces, and the third gives a text
  // flagged as silent, which must be ignored despite its "x".
  auto asr = recognizer(dir.path(), false, R"({"replies": ["echo",
      {"raw": ["{\"ok\": true, \"text\": \"   \"}"]},
      {"raw": ["{\"ok\": true, \"text\": \"x\", \"silent\": true}"]}]})");
  Pipeline p(
      PipelineOptions{.config = config_for(dir, asr), .start_wechat = {}, .spawn_worker = true});
  p.engine().send_stream_cmd(start_cmd(asr, 5));
  p.engine().send_stream_cmd(audio_cmd(5, samples(2560, 7)));
  // One at a time, so they are not merged into one push.
  ASSERT_TRUE(eventually([&] { return request_cmds(dir.path()).size() == 2; }));
  p.engine().send_stream_cmd(audio_cmd(5, samples(2560, 8)));
  ASSERT_TRUE(eventually([&] { return request_cmds(dir.path()).size() == 3; }));
  // The log shows that the request arrived, not that its reply was handled; the pause covers that
  // gap, since nothing visible is expected to happen.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(p.read([](const EngineInner& s) { return s.stream_partial_count; }), 0u);
  EXPECT_TRUE(p.events()->huds().empty());
}

// ---- whole-file roads and failures ------------------------------------------------------------

TEST(StreamWorker, RecognitionOffKeepsTheRecordingAndStillHidesTheHud) {
  async::TestClock clock;
  TempDir dir("stream");
  auto asr = recognizer(dir.path(), false);
  asr.provider = AsrProvider::Disabled;
  auto cfg = config_for(dir, asr);
  Pipeline p(PipelineOptions{.config = cfg, .start_wechat = {}, .spawn_worker = true});
  p.packets(utterance_packets(1, 30));
  ASSERT_TRUE(p.wait_result(kName1));
  // Even with recognition off a transcript file is written, so the recording has a definite
  // status.
  EXPECT_EQ(read_transcript_sidecar(cfg.recordings_dir / kName1)->status, "not_started");
  // The log a starting recognizer leaves is absent: switched off means that no process is launched
  // at all.
  EXPECT_FALSE(fs::exists(dir.path() / "model" / "starts.log"));
  EXPECT_EQ(p.desktop.typed(), "");
  ASSERT_TRUE(eventually([&] { return hud_of(p).phase == HudPhase::Done; }));
  EXPECT_EQ(hud_of(p).note, "语音识别已关闭，录音已保存");
  expect_hidden_after(p, clock, kHideAfterDelivery);
}

TEST(StreamWorker, FailedRecognitionIsRecordedAndShown) {
  struct Case {
    std::string name;
    AsrProvider provider;
    // The local script answers the start and exits on the next request, and each later process
    // exits on its first one. The stream and the whole-file attempt therefore both fail; if only
    // the first process died, the fallback would succeed.
    std::string script;
    // The provider's name, as no model produced a text.
    std::string model;
  };
  const std::vector<Case> cases = {
      {"local finish fails", AsrProvider::LocalSenseVoice,
       R"({"replies": ["echo", "exit"], "later": {"replies": ["exit"]}})", "LocalSenseVoice"},
      {"cloud unreachable", AsrProvider::OpenAiCompatible, R"({"start": "ready"})",
       "OpenAiCompatible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    async::TestClock clock;
    TempDir dir("stream");
    auto asr = recognizer(dir.path(), false, c.script);
    asr.provider = c.provider;
    // A loopback port that refuses connections, so the cloud case fails at once and never leaves
    // the machine. The local case ignores it.
    asr.cloud_base_url = "http://127.0.0.1:1/v1";
    asr.cloud_api_key = "k";
    auto cfg = config_for(dir, asr);
    Pipeline p(PipelineOptions{.config = cfg, .start_wechat = {}, .spawn_worker = true});
    p.packets(utterance_packets(1, 30));
    // Both failures come at once (the worker exits, the port refuses): no time-out involved.
    ASSERT_TRUE(p.wait_result(kName1));
    auto t = read_transcript_sidecar(cfg.recordings_dir / kName1);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, "failed");
    EXPECT_EQ(t->model, c.model);
    ASSERT_TRUE(t->error);
    // 30 frames of 10 ms are 0.3 s; a failed record still keeps the true length.
    EXPECT_DOUBLE_EQ(t->seconds, 0.3);
    EXPECT_TRUE(has_log(p, "error", "转写失败: " + *t->error));
    ASSERT_TRUE(eventually([&] { return hud_of(p).phase == HudPhase::Error; }));
    EXPECT_EQ(hud_of(p).note, *t->error);
    EXPECT_EQ(p.desktop.typed(), "");
    // A cloud failure must not fall back on the local recognizer, so no local process may have
    // been started.
    if (c.provider != AsrProvider::LocalSenseVoice) {
      EXPECT_FALSE(fs::exists(dir.path() / "model" / "starts.log"));
    }
    expect_hidden_after(p, clock, kHideAfterFailure);
  }
}

// ---- the WeChat road ---------------------------------------------------------------------------

TEST(StreamWorker, WechatRouteThatCannotStartRecordsTheFailure) {
  async::TestClock clock;
  TempDir dir("stream");
  auto asr = recognizer(dir.path(), false);
  auto cfg = config_for(dir, asr);
  cfg.wechat_dictation = true;
  Pipeline p(PipelineOptions{
      .config = cfg,
      .start_wechat =
          [] {
            // Stands in for a machine without the virtual sound card: the session cannot be set
            // up, and the reason is expected unchanged in the HUD, the log, the engine's last
            // error and the transcript.
            return std::expected<kestovane_core::wechat::WechatSession, std::string>(
                std::unexpect, "未找到 VB-Audio 虚拟声卡");
          },
      .spawn_worker = true});
  auto packets = utterance_packets(1, 40);
  const auto end = packets.back();
  // The end packet is held back so that the failure is seen while the recording is still running,
  // not only at its close.
  packets.pop_back();
  p.packets(packets);
  ASSERT_TRUE(eventually([&] { return hud_of(p).phase == HudPhase::Error; }));
  EXPECT_EQ(hud_of(p).note, "未找到 VB-Audio 虚拟声卡");
  EXPECT_EQ(p.read([](const EngineInner& s) { return s.last_error; }), "未找到 VB-Audio 虚拟声卡");
  EXPECT_TRUE(has_log(p, "error", "未找到 VB-Audio 虚拟声卡"));
  // Closing the recording afterwards must still produce a result, so the audio is kept and its
  // failure is recorded.
  p.packet(end);
  ASSERT_TRUE(p.wait_result(kName1));
  auto t = read_transcript_sidecar(cfg.recordings_dir / kName1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, "failed");
  // Names the WeChat road, not the configured local provider, which was never asked.
  EXPECT_EQ(t->model, "微信输入法");
  EXPECT_EQ(t->error, "未找到 VB-Audio 虚拟声卡");
  // Nothing went to the recognizer.
  EXPECT_FALSE(fs::exists(dir.path() / "model" / "starts.log"));
  // Checked again after the close: finishing the recording must leave the failure on display.
  ASSERT_TRUE(eventually([&] { return hud_of(p).phase == HudPhase::Error; }));
  auto diag = p.read([](const EngineInner& s) {
    return std::tuple(s.last_injection_method, s.last_asr_model, s.last_final_latency_ms);
  });
  EXPECT_EQ(std::get<0>(diag), "微信输入法");
  EXPECT_EQ(std::get<1>(diag), "微信输入法");
  // Nothing was recognized, so there is no latency to report.
  EXPECT_FALSE(std::get<2>(diag));
  expect_hidden_after(p, clock, kHideAfterFailure);
}

}  // namespace
