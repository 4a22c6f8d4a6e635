// Re-transcription of finished recordings: the request's name rules, the "queued" and
// "processing" marks, the result in the file, the cache, the log and the HUD, and auto-paste.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include "pipeline_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace async = kestovane_base::async;
using namespace kestovane_core::engine;
using namespace pipeline_test;
using kestovane_asr::AsrProvider;
using recorder_test::TempDir;

// Satisfies the name rule that RefusesNamesOfUnfinishedOrForeignFiles checks: the "kestovane-"
// prefix, the ".wav" ending and no ".partial" before it.
const std::string kName = "kestovane-20260314-092653-589-0001.wav";

// Fills the file with one repeated value, so the tests choose loudness and length directly: 0 is
// silence, 3000 is heard as speech, and 16000 samples last 1 s at 16 kHz. The ASSERT inside leaves
// only this helper; the calling test runs on after a failed open.
void write_constant_wav(const fs::path& path, std::size_t samples, std::int16_t value) {
  fs::create_directories(path.parent_path());
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  std::vector<std::int16_t> pcm(samples, value);
  sf_write_short(f, pcm.data(), static_cast<sf_count_t>(pcm.size()));
  sf_close(f);
}

// An engine with the re-transcription worker (spawned on demand), the real worker script
// under the stub recognizer, and the input doubles.
class Retranscribe : public ::testing::Test {
 protected:
  // The job receiver is kept in jobs_ instead of going straight to a worker, so a test can look at
  // the "queued" state before anything consumes the job. subscribe() is called here, not inside
  // the spawned collector, so the event log misses nothing from the first request on.
  explicit Retranscribe(AsrProvider provider = AsrProvider::LocalSenseVoice) {
    auto cfg = engine_test::fixed_config(dir_.path() / "recordings");
    cfg.asr = recognizer(dir_.path(), /*real=*/true);
    cfg.asr.provider = provider;
    auto options = engine_test::fixed_options(rt_, cfg);
    // The engine calls back into desktop_ through this, so desktop_ has to outlive engine_; the
    // member order below sees to that.
    options.services.desktop = [this] { return desktop_.desktop(); };
    auto [e, q] = KestovaneEngine::create(std::move(options));
    engine_ = std::make_unique<KestovaneEngine>(std::move(e));
    jobs_ = std::move(q.asr_jobs);
    collector_ = rt_.spawn(engine_test::collect_events(engine_->subscribe(), events_));
  }
  // The worker and the collector are stopped first, then the recognizer is shut down on rt_, which
  // still exists because members are destroyed only after this body. worker_ is empty in a test
  // that never started it.
  ~Retranscribe() override {
    if (worker_) worker_->abort();
    collector_.abort();
    async::block_on(rt_, engine_->asr()->shutdown());
  }

  fs::path recordings() const { return dir_.path() / "recordings"; }
  // Moves jobs_ away, so call it at most once per test and do not poll jobs_ afterwards.
  void start_worker() { worker_ = KestovaneEngine::spawn_asr_worker(*engine_, std::move(jobs_)); }

  // Returns once the request is accepted or refused, not once the recording is recognized; use
  // result() or an event count to wait for that.
  std::expected<void, std::string> request(std::string name, bool auto_paste) {
    return async::block_on(rt_, engine_->retranscribe(std::move(name), auto_paste));
  }

  // Returns by value, so what a test gets is a copy that no longer depends on the engine's state.
  template <class F>
  auto read(F f) {
    return async::block_on(rt_, engine_->read(std::move(f)));
  }
  std::optional<kestovane_asr::TranscriptRecord> cached(const std::string& name) {
    return read([name](const EngineInner& s) -> std::optional<kestovane_asr::TranscriptRecord> {
      auto it = s.transcript_cache.find(name);
      if (it == s.transcript_cache.end()) return std::nullopt;
      return it->second;
    });
  }
  // Waits until the worker has put its result (not a mark) into the cache.
  kestovane_asr::TranscriptRecord result(const std::string& name) {
    // Any status other than the two marks counts as a result, "failed" and "not_started" included.
    // The second wait expects three announcements: queued, processing, result. The count is never
    // reset, so this helper suits only the first job of a test; later jobs need a running total,
    // as in ResultsWithoutTyping.
    EXPECT_TRUE(eventually([&] {
      auto t = cached(name);
      return t && t->status != "queued" && t->status != "processing";
    }));
    // The announcement follows the cache update; wait for its snapshot too.
    EXPECT_TRUE(eventually([&] { return events_->count_recordings_changed() >= 3; }));
    return *cached(name);
  }
  HudState hud() {
    return read([](const EngineInner& s) { return s.hud; });
  }
  // The newest entry comes first, which is why the tests read the latest message with front().
  std::vector<LogEntry> logs() {
    return read(
        [](const EngineInner& s) { return std::vector<LogEntry>(s.logs.begin(), s.logs.end()); });
  }

  // Members are destroyed in reverse order: the engine goes before the desktop it calls, the
  // runtime and the directory it writes to. Keep this order when adding members.
  TempDir dir_{"retranscribe"};
  async::Runtime rt_;
  FakeDesktop desktop_;
  std::unique_ptr<KestovaneEngine> engine_;
  async::Receiver<AsrJob> jobs_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  async::JoinHandle<void> collector_;
  std::optional<async::JoinHandle<void>> worker_;
};

TEST_F(Retranscribe, FinishedRecordingIsQueuedRecognizedWrittenTypedAndHidden) {
  // Created before the worker starts, so the wait that hides the HUD runs on test time and can be
  // stepped by the millisecond.
  async::TestClock clock;
  write_constant_wav(recordings() / kName, 16000, 3000);
  ASSERT_TRUE(request(kName, /*auto_paste=*/true));
  // Until the worker takes the job, the list shows it waiting.
  EXPECT_EQ(cached(kName)->status, "queued");
  // Just the "queued" mark has been announced so far; "processing" and the result bring the total
  // to the three that result() waits for.
  EXPECT_EQ(events_->count_recordings_changed(), 1u);
  auto items = async::block_on(rt_, engine_->list_recordings());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].transcript.status, "queued");

  start_worker();
  const auto t = result(kName);
  const std::string text = "heard 16000 samples on 2 threads";
  EXPECT_EQ(t.status, "done");
  EXPECT_EQ(t.text, text);
  // The whole record is compared, elapsed_ms included, so the file and the cache cannot drift
  // apart in one field.
  EXPECT_EQ(read_transcript_sidecar(recordings() / kName), t);
  EXPECT_EQ(desktop_.typed(), text);

  const auto log = logs();
  EXPECT_EQ(log.front().level, "success");
  // The elapsed time differs from run to run, so the expected message takes it from the record.
  EXPECT_EQ(log.front().message, fmt::format("转写完成 ({} ms): {}", t.elapsed_ms, text));
  const auto shown = hud();
  EXPECT_EQ(shown.phase, HudPhase::Done);
  EXPECT_EQ(shown.text, text);
  EXPECT_EQ(shown.note, "已输入到当前应用");
  EXPECT_EQ(events_->huds().back(), shown);
  EXPECT_EQ(read([](const EngineInner& s) { return s.hud_generation; }), 1u);
  // The re-transcription leaves the live recognition's diagnostics alone.
  EXPECT_EQ(read([](const EngineInner& s) { return s.last_asr_status; }), std::nullopt);

  // The hide must already be sleeping before time moves; otherwise its delay would start after the
  // advance and the exact check below would fail.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kHideAfterRetranscription - std::chrono::milliseconds(1));
  // Real time for a hide that fires too early to take effect; without it the next check could pass
  // before the mistake shows.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(hud().phase, HudPhase::Done);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(eventually([&] { return hud().phase == HudPhase::Idle; }));
}

TEST_F(Retranscribe, ResultsWithoutTyping) {
  struct Case {
    std::string what;
    std::int16_t value;  // 0: silence
    bool auto_paste;
    // An empty log_message stands for the usual success message, which is built later from the
    // record's elapsed_ms.
    std::string status, log_level, log_message;
    HudPhase phase;
    std::optional<std::string> note;
  };
  const std::string heard = "heard 8000 samples on 2 threads";
  const std::vector<Case> cases{
      {"without auto-paste", 3000, false, "done", "success", "", HudPhase::Done, std::nullopt},
      {"silent, even with auto-paste", 0, true, "empty", "info", "录音为静音，已跳过输入",
       HudPhase::Done, "未检测到有效语音"},
  };
  start_worker();
  std::size_t changes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives kestovane-3000.wav and kestovane-0.wav, so the second case cannot pick up the first
    // one's cached record.
    const std::string name = "kestovane-" + std::to_string(c.value) + ".wav";
    write_constant_wav(recordings() / name, 8000, c.value);
    ASSERT_TRUE(request(name, c.auto_paste));
    // Three announcements per job, added up over the shared engine: the first case waits for 3,
    // the second for 6.
    changes += 3;
    ASSERT_TRUE(eventually([&] { return events_->count_recordings_changed() >= changes; }));
    const auto t = *cached(name);
    EXPECT_EQ(t.status, c.status);
    // The model name shows that the silence check answered, not the recognizer.
    if (c.status == "empty") {
      EXPECT_EQ(t.model, "silence-gate");
    }
    const auto entry = logs().front();
    EXPECT_EQ(entry.level, c.log_level);
    EXPECT_EQ(entry.message, c.log_message.empty()
                                 ? fmt::format("转写完成 ({} ms): {}", t.elapsed_ms, heard)
                                 : c.log_message);
    EXPECT_EQ(hud().phase, c.phase);
    EXPECT_EQ(hud().note, c.note);
  }
  EXPECT_EQ(desktop_.typed(), "");
}

TEST_F(Retranscribe, ALiveUtteranceKeepsItsHud) {
  async::TestClock clock;
  start_worker();
  std::size_t changes = 0;
  for (const HudPhase phase : {HudPhase::Recording, HudPhase::Transcribing}) {
    SCOPED_TRACE(std::string(hud_phase_name(phase)));
    const std::string name = fmt::format("kestovane-{}.wav", hud_phase_name(phase));
    write_constant_wav(recordings() / name, 8000, 3000);
    // Puts the engine in the state of a live utterance. Generation 7 is an arbitrary mark: if the
    // re-transcription took the HUD, the number would change.
    auto live = [phase](EngineInner& s) {
      s.hud.visible = true;
      s.hud.phase = phase;
      s.hud.text = "正在说的话";
      s.hud_generation = 7;
    };
    async::block_on(rt_, engine_->write(std::move(live)));
    const auto before = hud();
    // Setting the state through write() is not what is tested, so later HUD events are counted
    // against this number.
    const auto huds_before = events_->huds().size();
    ASSERT_TRUE(request(name, /*auto_paste=*/false));
    changes += 3;
    ASSERT_TRUE(eventually([&] { return events_->count_recordings_changed() >= changes; }));
    const auto t = *cached(name);
    EXPECT_EQ(t.status, "done");
    EXPECT_EQ(logs().front().message,
              fmt::format("转写完成 ({} ms): {}", t.elapsed_ms, "heard 8000 samples on 2 threads"));
    EXPECT_EQ(hud(), before);
    EXPECT_EQ(read([](const EngineInner& s) { return s.hud_generation; }), 7u);
    EXPECT_EQ(events_->huds().size(), huds_before);
    // No hide was scheduled for it: the utterance's HUD stays up.
    clock.advance(kHideAfterRetranscription + std::chrono::milliseconds(100));
    EXPECT_TRUE(hud().visible);
    EXPECT_EQ(hud().phase, phase);
  }
}

TEST_F(Retranscribe, JobForAVanishedFileFailsAndIsWrittenAnew) {
  write_constant_wav(recordings() / kName, 8000, 3000);
  ASSERT_TRUE(request(kName, true));
  // Removed after the request, which needs the file to exist, and before the worker starts, so the
  // worker is the one to find it gone.
  fs::remove(recordings() / kName);
  start_worker();
  const auto t = result(kName);
  EXPECT_EQ(t.status, "failed");
  // With no recognition there is no model to name, so the record carries the provider's name.
  EXPECT_EQ(t.model, "LocalSenseVoice");
  ASSERT_TRUE(t.error);
  EXPECT_EQ(read_transcript_sidecar(recordings() / kName), t);
  EXPECT_EQ(logs().front().message, "转写失败: " + *t.error);
  EXPECT_EQ(hud().phase, HudPhase::Error);
  EXPECT_EQ(hud().note, t.error);
  EXPECT_EQ(desktop_.typed(), "");

  // The worker goes on with the next job.
  write_constant_wav(recordings() / kName, 8000, 3000);
  // The new request puts "queued" over the failed record, so waiting for "done" cannot be
  // satisfied by the old result. Waiting with result() would not do, as its three announcements
  // have already been made.
  ASSERT_TRUE(request(kName, false));
  EXPECT_TRUE(eventually([&] { return cached(kName)->status == "done"; }));
}

TEST_F(Retranscribe, RefusesNamesOfUnfinishedOrForeignFiles) {
  write_constant_wav(recordings() / "kestovane-a.partial.wav", 8000, 3000);
  write_constant_wav(recordings() / "other.wav", 8000, 3000);
  write_constant_wav(recordings() / "kestovane-a.txt", 8000, 3000);
  // This file really exists one level up, so a name that climbs out of the directory would find
  // something if the name rule let it through.
  write_constant_wav(dir_.path() / "kestovane-outside.wav", 8000, 3000);
  // The name is well formed but belongs to a directory, so it passes the name rule and fails at
  // the file lookup, with the other error text.
  fs::create_directories(recordings() / "kestovane-dir.wav");
  // A NUL would cut the name short at the file system; a name that is not UTF-8 cannot be
  // shown back to the page. Both files exist, so only the name rule stands in the way.
  write_constant_wav(recordings() / "kestovane-x", 8000, 3000);
  write_constant_wav(recordings() / "kestovane-\xff.wav", 8000, 3000);
  struct Case {
    std::string name;
    std::string error;
  };
  const std::string refused = "只能转写完整结束的本机录音文件";
  // The NUL case needs its length given: 11 characters of "kestovane-x", the NUL and 4 of ".wav"
  // make 16. Without it the literal would end at the NUL.
  const std::vector<Case> cases{
      {"kestovane-a.partial.wav", refused},
      {"other.wav", refused},
      {"kestovane-a.txt", refused},
      {"../kestovane-outside.wav", refused},
      {"kestovane-x/../../kestovane-outside.wav", refused},
      {"kestovane-x\\..\\kestovane-outside.wav", refused},
      {"kestovane", refused},
      {"", refused},
      {std::string("kestovane-x\0.wav", 16), refused},
      {"kestovane-\xff.wav", refused},
      {"kestovane-missing.wav", "找不到该录音文件"},
      {"kestovane-dir.wav", "找不到该录音文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(c.name, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(cached(c.name), std::nullopt);
  }
  EXPECT_EQ(events_->count_recordings_changed(), 0u);
  // No worker was started, so the receiver is still here and an empty queue proves that no refused
  // name became a job.
  EXPECT_FALSE(jobs_.try_recv());
}

class RetranscribeDisabled : public Retranscribe {
 protected:
  RetranscribeDisabled() : Retranscribe(AsrProvider::Disabled) {}
};

// Even with recognition off the request is accepted and marked, so the worker must still replace
// the mark with "not_started". Otherwise the list would show the recording as waiting for good.
TEST_F(RetranscribeDisabled, PlaceholderIsReplacedSilently) {
  write_constant_wav(recordings() / kName, 8000, 3000);
  ASSERT_TRUE(request(kName, true));
  start_worker();
  const auto t = result(kName);
  EXPECT_EQ(t.status, "not_started");
  EXPECT_EQ(logs().size(), 1u);  // the start entry only
  EXPECT_EQ(hud().phase, HudPhase::Idle);
}

}  // namespace
