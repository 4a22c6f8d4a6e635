// The worker process manager against real processes: the worker script under python3 with
// the stub recognizer, and a scripted stand-in for the failure paths.

#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>

#include "kestovane_asr/runtime.hpp"
#include "kestovane_base/log.hpp"
#include "kestovane_platform/known_folders.hpp"
#include "support.hpp"

namespace kestovane_asr {
namespace {

using namespace kestovane_asr::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace asio = boost::asio;
namespace log = kestovane_base::log;
using namespace std::chrono_literals;

// Tests compare the whole error text, so a change to the wording or to the limit named in it shows
// up here as a failure.
constexpr std::string_view kReplyTimeout = "离线推理响应超时 (20s)，已自动重启推理进程";
// One text stands for each way a started process can fail to report ready: it exits, it prints
// garbage, or it reports ready as false.
constexpr std::string_view kStartFailed =
    "离线推理进程启动失败（请确认该 Python 环境已安装 sherpa-onnx 与 numpy）";

// Blocking waits for a child that has not ended yet, made on an io thread of the watched
// runtime; counted by the waitpid below, which stands in front of the C library's.
std::atomic<async::Runtime*> g_watched_runtime{nullptr};
// Only ever counted up, never reset, so a test has to compare the values before and after the
// stretch it watches.
std::atomic<int> g_blocking_waits_on_io{0};

// Each test builds its own runner on the shared runtime and drives it with a scripted worker whose
// behaviour comes from script.json. The worker leaves its traces in log files in the model folder,
// and the tests judge the runner by those files and by the state of the recorded pids. The
// override of the known folders lasts as long as the fixture, which keeps an interpreter installed
// on the machine out of the results.
class RunnerTest : public ::testing::Test {
 protected:
  // No managed runtime and no development interpreter unless a test puts one there.
  void SetUp() override {
    folders_ = std::make_shared<kestovane_platform::known_folders::FakeKnownFolders>(
        tmp / "roaming", tmp / "local");
    override_.emplace(folders_);
  }

  // Blocks the test thread until the coroutine is done, so calls made through it follow one
  // another. Tests that must act while a request is pending use rt.spawn and join the handle
  // later.
  template <class T>
  T run(asio::awaitable<T> a) {
    return async::block_on(rt, std::move(a));
  }

  // A model folder driven by the scripted stand-in.
  AsrConfig scripted(std::string_view script_json, const std::string& name = "model") {
    // The logs belong to the folder, not to a process: a replaced worker appends to the same
    // files, which is how a test counts restarts. The place in "replies" must outlive a restart
    // too, since tests with a single "hang" or "exit" expect the next worker to echo. Two
    // configurations in one test need different names to keep their logs apart.
    auto dir = make_model_dir(tmp / name);
    write_file(dir / "script.json", script_json);
    return local_config(dir, make_scripted_python(tmp / (name + "-bin")));
  }

  // One line per process started, with the pid first and the thread count last. std::stoi on a
  // line therefore yields the pid, as it stops at the space.
  std::vector<std::string> starts(const AsrConfig& cfg) {
    return read_lines(cfg.model_dir / "starts.log");
  }
  // One line per request that reached a worker, holding its JSON text. Waiting for a line here
  // proves the exchange is under way.
  std::vector<std::string> requests(const AsrConfig& cfg) {
    return read_lines(cfg.model_dir / "requests.log");
  }

  // The JSON library sorts object keys when it writes them, so the echoed text can be compared as
  // a literal with "cmd" before "wav".
  static nlohmann::json wav_request(const std::string& path) {
    return {{"cmd", "wav"}, {"wav", path}};
  }

  async::Runtime& rt = shared_runtime();
  // Declared before folders_ and override_, so it is destroyed after them and the folder outlives
  // the override that points into it.
  TempDir tmp;
  std::shared_ptr<kestovane_platform::known_folders::FakeKnownFolders> folders_;
  std::optional<kestovane_platform::known_folders::ScopedOverride> override_;
};

// Changing only the thread count must cost a restart, because the worker gets that number when it
// starts.
TEST_F(RunnerTest, ReusesTheWorkerAndRestartsItForOtherSettings) {
  auto cfg = scripted("{}");
  AsrRunner runner(rt.executor());
  ASSERT_EQ(display(run(runner.warmup(cfg))), "ok");
  ASSERT_TRUE(run(runner.send_worker_req(cfg, wav_request("/a.wav"))));
  ASSERT_EQ(starts(cfg).size(), 1u);

  // The model folder stays the same, so both starts land in one log: first a line ending in 4,
  // then one ending in 2.
  cfg.threads = 2;
  auto r = run(runner.send_worker_req(cfg, wav_request("/b.wav")));
  ASSERT_TRUE(r) << display(r);
  auto lines = starts(cfg);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" 4"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" 2"));
  // Checked without waiting: the old worker has to be dead by the time the new one has answered.
  EXPECT_TRUE(is_gone_or_zombie(std::stoi(lines[0])));
  EXPECT_EQ(requests(cfg).size(), 2u);  // the first worker got /a.wav, the second /b.wav
  run(runner.shutdown());
}

TEST_F(RunnerTest, WorkerThatDiedIsReplacedBeforeTheRequest) {
  auto cfg = scripted("{}");
  AsrRunner runner(rt.executor());
  ASSERT_EQ(display(run(runner.warmup(cfg))), "ok");
  int pid = std::stoi(starts(cfg).at(0));
  ::kill(pid, SIGKILL);
  // kill returns before the process has ended. Without this wait the request could still reach a
  // dying worker and fail, which is a different case. A zombie counts as dead here, since only the
  // runner, its parent, can reap it.
  ASSERT_TRUE(eventually([&] { return is_gone_or_zombie(pid); }));

  // The request itself must succeed; the caller does not learn that the worker was replaced.
  auto r = run(runner.send_worker_req(cfg, wav_request("/a.wav")));
  ASSERT_TRUE(r) << display(r);
  EXPECT_EQ(starts(cfg).size(), 2u);
}

TEST_F(RunnerTest, EveryReplyNamesTheStartOfTheWorkerThatGaveIt) {
  auto cfg = scripted("{}");
  AsrRunner runner(rt.executor());
  // A failed request is recorded as a test failure and gives 0, so the comparisons below still
  // run.
  auto generation = [&](const AsrConfig& c) {
    auto r = run(runner.send_worker_req_with_generation(c, wav_request("/a.wav")));
    EXPECT_TRUE(r) << display(r);
    return r ? r->generation : 0;
  };
  // Only equality matters to the caller, so no particular number is expected.
  const auto first = generation(cfg);
  EXPECT_EQ(generation(cfg), first);  // the same process

  // Replaced between two requests, with no request of the caller failing.
  int pid = std::stoi(starts(cfg).at(0));
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return is_gone_or_zombie(pid); }));
  const auto second = generation(cfg);
  EXPECT_NE(second, first);
  EXPECT_EQ(generation(cfg), second);

  // Restarted for other settings.
  auto other = cfg;
  other.threads += 1;
  EXPECT_NE(generation(other), second);
  // The three starts are the first worker, the one after the kill and the one with the extra
  // thread. The changed copy shares the model folder, so its start is in the same log.
  EXPECT_EQ(starts(cfg).size(), 3u);
  run(runner.shutdown());
}

// A failed warmup must be remembered, so that the status shown later gives the same reason as the
// error returned then.
TEST_F(RunnerTest, StartFailuresAreReportedAndRecorded) {
  struct Case {
    const char* start;
    std::string error;
  };
  const Case cases[] = {
      {"exit", std::string(kStartFailed)},
      {"garbage", std::string(kStartFailed)},
      {"ready_false", std::string(kStartFailed)},
  };
  for (const auto& c : cases) {
    // The case name doubles as the folder name, which gives each case a start log of its own. For
    // "exit" the script becomes {"start": "exit"}.
    auto cfg = scripted(std::string(R"({"start": ")") + c.start + "\"}", c.start);
    AsrRunner runner(rt.executor());
    auto r = run(runner.warmup(cfg));
    EXPECT_EQ(display(r), c.error) << c.start;
    auto status = runner.model_status(cfg);
    // The model files are in place, so only the runtime half of the status turns bad.
    EXPECT_TRUE(status.installed);
    EXPECT_FALSE(status.runtime_available) << c.start;
    EXPECT_EQ(status.runtime_hint, c.error) << c.start;
    // A worker that fails to get ready must not be left running; "garbage" and "ready_false" do
    // not say that the process ends by itself.
    for (int pid : pids_in(cfg.model_dir / "starts.log"))
      EXPECT_TRUE(eventually([&] { return is_gone_or_zombie(pid); })) << c.start;
  }
}

TEST_F(RunnerTest, InterpreterThatCannotBeStarted) {
  auto dir = make_model_dir(tmp / "m");
  // The file exists, so it is accepted as the interpreter, but it lacks the execute permission. No
  // process comes into being, hence a text of its own with the system's reason instead of
  // kStartFailed.
  write_file(tmp / "python", "not executable");
  AsrRunner runner(rt.executor());
  auto r = run(runner.warmup(local_config(dir, tmp / "python")));
  EXPECT_EQ(display(r), "启动离线推理进程失败: Permission denied");
}

TEST_F(RunnerTest, NoReadyLineWithin25Seconds) {
  auto cfg = scripted(R"({"start": "hang"})");
  AsrRunner runner(rt.executor());
  // Has to exist before the warmup is spawned, so that the start limit is measured on this clock
  // and the test need not wait 25 real seconds.
  async::TestClock clock;
  auto h = rt.spawn(runner.warmup(cfg));
  ASSERT_TRUE(eventually([&] { return starts(cfg).size() == 1; }));
  // The time limit must already be pending when the clock moves. Were the clock advanced first,
  // the limit would be counted from the later time and would not run out.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // 24 s alone stays below the limit; the further second makes 25 and lets it expire.
  clock.advance(24s);
  clock.advance(1s);
  auto r = h.join_blocking().value();
  EXPECT_EQ(display(r), "离线推理进程启动超时 (25s)");
  // No waiting here: the worker must already be dead when the error is returned.
  EXPECT_TRUE(is_gone_or_zombie(pids_in(cfg.model_dir / "starts.log").at(0)));
}

TEST_F(RunnerTest, ReplyTimeoutKillsAndTheNextRequestRestarts) {
  auto cfg = scripted(R"({"replies": ["hang"]})");
  AsrRunner runner(rt.executor());
  async::TestClock clock;
  ASSERT_EQ(display(run(runner.warmup(cfg))), "ok");  // time stands still: no ready time-out
  auto h = rt.spawn(runner.send_worker_req(cfg, wav_request("/a.wav")));
  // Moves the clock in steps of one second until the request gives up, so the test does not depend
  // on the exact moment the timer was set.
  ASSERT_TRUE(clock.advance_until([&] { return h.is_finished(); }, 1s));
  EXPECT_EQ(display(h.join_blocking().value()), kReplyTimeout);

  auto next = run(runner.send_worker_req(cfg, wav_request("/b.wav")));
  ASSERT_TRUE(next) << display(next);
  // The echo of /b.wav shows that the answer belongs to this request and comes from the second
  // worker.
  EXPECT_EQ(next->text, R"({"cmd":"wav","wav":"/b.wav"})");
  EXPECT_EQ(starts(cfg).size(), 2u);
}

// The model is checked before the running worker is touched, so a request with bad settings costs
// nobody the loaded model.
TEST_F(RunnerTest, MissingModelFailsAndKeepsTheRunningWorker) {
  auto cfg = scripted("{}");
  AsrRunner runner(rt.executor());
  ASSERT_EQ(display(run(runner.warmup(cfg))), "ok");

  auto empty = cfg;
  empty.model_dir = tmp / "empty";
  fs::create_directories(empty.model_dir);
  EXPECT_EQ(display(run(runner.send_worker_req(empty, wav_request("/a.wav")))),
            "缺少语音模型，请在「语音识别方式」中点击「准备离线语音」");
  EXPECT_EQ(runner.model_status(empty).installed, false);

  auto r = run(runner.send_worker_req(cfg, wav_request("/a.wav")));
  ASSERT_TRUE(r) << display(r);
  // Still one start: the failed request in between neither stopped the worker nor replaced it.
  EXPECT_EQ(starts(cfg).size(), 1u);
}

TEST_F(RunnerTest, NoInterpreterAnywhere) {
  auto cfg = local_config(make_model_dir(tmp / "m"), tmp / "no-such-python");
  // With no configured path the search goes on to the managed runtime and the development
  // checkout, and the fixture leaves both empty.
  cfg.worker_python.reset();
  AsrRunner runner(rt.executor());
  EXPECT_EQ(inspect_model_status(cfg).runtime_hint, "请安装离线语音环境");
  EXPECT_EQ(display(run(runner.warmup(cfg))),
            "缺少推理环境，请在「语音识别方式」中点击「准备离线语音」");
  // Before the warmup the hint came from looking at the files alone; now the runner repeats the
  // error of the failed warmup.
  auto status = runner.model_status(cfg);
  EXPECT_FALSE(status.runtime_available);
  EXPECT_EQ(status.runtime_hint, "缺少推理环境，请在「语音识别方式」中点击「准备离线语音」");
}

TEST_F(RunnerTest, ModelStatusFollowsTheLastWarmup) {
  auto cfg = scripted("{}");
  AsrRunner runner(rt.executor());
  auto before = runner.model_status(cfg);
  // Files on disk prove the model is installed, but the runtime counts as available only after a
  // worker has really started.
  EXPECT_EQ(before, (ModelStatus{true, cfg.model_dir.string(), false, "等待本地模型加载验证"}));

  ASSERT_EQ(display(run(runner.warmup(cfg))), "ok");
  auto after = runner.model_status(cfg);
  EXPECT_TRUE(after.runtime_available);
  EXPECT_EQ(after.runtime_hint, "离线推理环境已验证");

  // What was learned holds for the exact settings tried. With 8 threads nothing has been tried, so
  // the status is back to waiting.
  auto other_threads = cfg;
  other_threads.threads = 8;
  EXPECT_EQ(runner.model_status(other_threads).runtime_hint, "等待本地模型加载验证");

  // Another provider neither starts anything nor changes what was learned.
  auto cloud = cfg;
  cloud.provider = AsrProvider::OpenAiCompatible;
  // A folder without a model: had the runner tried to start a local worker for this provider, the
  // warmup would not have returned ok.
  cloud.model_dir = tmp / "elsewhere";
  ASSERT_EQ(display(run(runner.warmup(cloud))), "ok");
  EXPECT_TRUE(runner.model_status(cfg).runtime_available);
  EXPECT_EQ(starts(cfg).size(), 1u);
}

// Idle time counts from the last use, not from the start. The request at 10 s moves the mark, so
// at 309 s the worker has been idle for 299 s and stays, and at 311 s it has been idle for 301 s
// and goes. Counted from the start, it would have been unloaded at 309 s already.
TEST_F(RunnerTest, IdleUnload) {
  auto cfg = scripted("{}");
  AsrRunner runner(rt.executor());
  async::TestClock clock;
  ASSERT_EQ(display(run(runner.warmup(cfg))), "ok");
  EXPECT_FALSE(run(runner.unload_if_idle(300)));  // nothing idle yet
  clock.advance(10s);
  EXPECT_FALSE(run(runner.unload_if_idle(300)));
  ASSERT_TRUE(run(runner.send_worker_req(cfg, wav_request("/a.wav"))));  // used at 10 s
  clock.advance(299s);
  EXPECT_FALSE(run(runner.unload_if_idle(300)));
  clock.advance(2s);
  EXPECT_FALSE(run(runner.unload_if_idle(0)));  // 0 keeps it for ever
  EXPECT_TRUE(run(runner.unload_if_idle(300)));
  EXPECT_TRUE(is_gone_or_zombie(std::stoi(starts(cfg).at(0))));
  // With the worker gone there is nothing to unload, so the answer is false again although the
  // time has passed.
  EXPECT_FALSE(run(runner.unload_if_idle(300)));
}

TEST_F(RunnerTest, StreamCancel) {
  AsrRunner runner(rt.executor());
  // The first cancel is echoed and the second ignored, which covers both endings of a cancel with
  // one worker.
  auto cfg = scripted(R"({"replies": ["echo", "ignore"]})");
  run(runner.stream_cancel(7));  // no worker: none is started for it
  EXPECT_TRUE(starts(cfg).empty());

  ASSERT_EQ(display(run(runner.warmup(cfg))), "ok");
  run(runner.stream_cancel(7));
  EXPECT_EQ(requests(cfg), std::vector<std::string>{R"({"cmd":"stream_cancel","session":7})"});

  async::TestClock clock;
  auto h = rt.spawn(runner.stream_cancel(8));  // this one is never answered
  // The cancel must end by itself when no answer comes. Its limit is not written here; the clock
  // is stepped until the call returns.
  ASSERT_TRUE(clock.advance_until([&] { return h.is_finished(); }, 1s));
  // A worker that left a cancel unanswered is out of step with the runner, so it is killed and the
  // next request starts another.
  EXPECT_TRUE(is_gone_or_zombie(std::stoi(starts(cfg).at(0))));
  ASSERT_TRUE(run(runner.send_worker_req(cfg, wav_request("/a.wav"))));
  EXPECT_EQ(starts(cfg).size(), 2u);
}

TEST_F(RunnerTest, ShutdownStopsTheWorker) {
  auto cfg = scripted("{}");
  AsrRunner runner(rt.executor());
  run(runner.shutdown());  // nothing to stop
  ASSERT_EQ(display(run(runner.warmup(cfg))), "ok");
  run(runner.shutdown());
  // Shutdown returns only once the worker has ended, hence no waiting.
  EXPECT_TRUE(is_gone_or_zombie(std::stoi(starts(cfg).at(0))));
}

TEST_F(RunnerTest, WorkerDiesWithTheClient) {
  // The worker was started by an io thread of this runtime; once those threads are gone (as
  // when the client is killed), the kernel kills the worker although nobody stopped it.
  auto cfg = scripted("{}");
  // A runtime of its own, because the test ends its threads; doing that to the shared one would
  // break the tests that follow.
  auto own = std::make_unique<async::Runtime>(async::Runtime::Options{.worker_threads = 2});
  auto runner = std::make_unique<AsrRunner>(own->executor());
  // Not through run(), which would drive the warmup from the shared runtime.
  ASSERT_EQ(display(async::block_on(*own, runner->warmup(cfg))), "ok");
  const int pid = std::stoi(starts(cfg).at(0));
  // Shows that the worker was alive up to here, so its death below can be put down to the end of
  // the threads.
  EXPECT_FALSE(is_gone_or_zombie(pid));
  own->shutdown();
  EXPECT_TRUE(eventually([pid] { return is_gone_or_zombie(pid); }));
  // The runner goes before the runtime because it was built on that runtime's executor.
  runner.reset();  // reaps it
  own.reset();
}

TEST_F(RunnerTest, KillNowEndsAWorkerWhoseRequestHoldsTheLock) {
  auto cfg = scripted(R"({"replies": ["hang"]})");
  AsrRunner runner(rt.executor());
  runner.kill_worker_now();  // nothing runs yet
  ASSERT_EQ(display(run(runner.warmup(cfg))), "ok");
  const int pid = std::stoi(starts(cfg).at(0));
  auto h = rt.spawn(runner.send_worker_req(cfg, wav_request("/a.wav")));
  // Once the request is in the log, its exchange is waiting for the reply and holds the lock.
  // Killing earlier would not test that the kill gets by without it.
  ASSERT_TRUE(eventually([&] { return requests(cfg).size() == 1; }));
  runner.kill_worker_now();
  // The request fails at once instead of after its 20 s, and has reaped the worker.
  auto r = h.join_blocking();
  // Two layers: the task itself ran to its end, and the result it carries is an error.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Stricter than is_gone_or_zombie: a zombie would still have a state, so 0 means the process was
  // reaped as well.
  EXPECT_EQ(process_state(pid), 0);
  run(runner.shutdown());
}

// A well-formed reply with ok set to false is an answer like any other: requests and replies are
// still in step, so the worker is kept. A reply without an error text gets a general one.
TEST_F(RunnerTest, ErrorRepliesKeepTheWorker) {
  auto cfg = scripted(
      R"({"replies": [{"raw": ["{\"ok\": false}"]}, {"raw": ["{\"ok\": false, \"error\": \"boom\"}"]}]})");
  AsrRunner runner(rt.executor());
  EXPECT_EQ(display(run(runner.send_worker_req(cfg, wav_request("/a.wav")))), "未知推理错误");
  EXPECT_EQ(display(run(runner.send_worker_req(cfg, wav_request("/b.wav")))), "boom");
  ASSERT_TRUE(run(runner.send_worker_req(cfg, wav_request("/c.wav"))));
  EXPECT_EQ(starts(cfg).size(), 1u);
}

TEST_F(RunnerTest, UnreadableReplyReplacesTheWorker) {
  // The worker answers garbage and then, late, a reply that belongs to nobody.
  auto cfg =
      scripted(R"({"replies": [{"raw": ["garbage", "{\"ok\": true, \"text\": \"stale\"}"]}]})");
  AsrRunner runner(rt.executor());
  // After a line that cannot be parsed nobody knows which request the next line answers, so the
  // worker has to go.
  auto bad = run(runner.send_worker_req(cfg, wav_request("/a.wav")));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().to_string(),
              StartsWith("解析推理返回失败: expected value at line 1 column 1"));

  auto next = run(runner.send_worker_req(cfg, wav_request("/b.wav")));
  ASSERT_TRUE(next) << display(next);
  // Had the old worker been kept, this would read "stale".
  EXPECT_EQ(next->text, R"({"cmd":"wav","wav":"/b.wav"})");
  EXPECT_EQ(starts(cfg).size(), 2u);
}

// End of output during an exchange is reported at once, without waiting for the reply limit, and
// leaves the runner ready to start another worker.
TEST_F(RunnerTest, WorkerOutputEndsMidRequest) {
  auto cfg = scripted(R"({"replies": ["exit"]})");
  AsrRunner runner(rt.executor());
  EXPECT_EQ(display(run(runner.send_worker_req(cfg, wav_request("/a.wav")))),
            "离线推理进程意外退出");
  ASSERT_TRUE(run(runner.send_worker_req(cfg, wav_request("/b.wav"))));
  EXPECT_EQ(starts(cfg).size(), 2u);
}

TEST_F(RunnerTest, WorkerThatClosedItsInputGivesAnIoErrorNotSigpipe) {
  auto cfg = scripted(R"({"start": "close_stdin"})");
  AsrRunner runner(rt.executor());
  // The worker reports ready and then has no reader on its input. Writing to such a pipe raises
  // SIGPIPE, which by default would end the whole test program; the runner has to turn it into an
  // ordinary error.
  auto r = run(runner.send_worker_req(cfg, wav_request("/a.wav")));
  EXPECT_EQ(display(r), "io error: Broken pipe");
  EXPECT_TRUE(eventually([&] { return is_gone_or_zombie(std::stoi(starts(cfg).at(0))); }));
}

TEST_F(RunnerTest, AbandonedExchangeReplacesTheWorker) {
  auto cfg = scripted(R"({"replies": ["ignore"]})");
  AsrRunner runner(rt.executor());
  auto h = rt.spawn(runner.send_worker_req(cfg, wav_request("/a.wav")));
  // Aborting sooner could drop the request before the worker had seen it, and then there would be
  // no late reply to guard against.
  ASSERT_TRUE(eventually([&] { return requests(cfg).size() == 1; }));
  h.abort();
  // An aborted task has no result, so the join comes back empty.
  EXPECT_FALSE(h.join_blocking());
  // Had the worker stayed, its late reply to /a.wav could be taken for this one's.
  auto next = run(runner.send_worker_req(cfg, wav_request("/b.wav")));
  ASSERT_TRUE(next) << display(next);
  EXPECT_EQ(next->text, R"({"cmd":"wav","wav":"/b.wav"})");
  EXPECT_EQ(starts(cfg).size(), 2u);
}

TEST_F(RunnerTest, AbandonedWorkerIsNotWaitedForOnAnIoThread) {
  auto cfg = scripted(R"({"replies": ["ignore"]})");
  AsrRunner runner(rt.executor());
  auto h = rt.spawn(runner.send_worker_req(cfg, wav_request("/a.wav")));
  ASSERT_TRUE(eventually([&] { return requests(cfg).size() == 1; }));
  // Read before the watch is switched on, so that only waits made after the abort can change the
  // count.
  const int before = g_blocking_waits_on_io.load();
  g_watched_runtime = &rt;
  h.abort();  // the exchange is dropped on an io thread, and its worker with it
  EXPECT_FALSE(h.join_blocking());
  const int pid = std::stoi(starts(cfg).at(0));
  // kill with signal 0 still succeeds for a zombie, so this waits until the worker has been
  // reaped. Somebody did wait for it, and the counter tells whether that blocked an io thread.
  EXPECT_TRUE(eventually([&] { return is_gone_or_zombie(pid) && ::kill(pid, 0) != 0; }));
  // Switched off before the runner is destroyed, so that later waits on the shared runtime are not
  // counted.
  g_watched_runtime = nullptr;
  EXPECT_EQ(g_blocking_waits_on_io.load(), before);
}

TEST_F(RunnerTest, ConcurrentRequestsTakeTurns) {
  auto cfg = scripted("{}");
  AsrRunner runner(rt.executor());
  // No warmup comes first, so the eight requests also race to start the worker; one start must
  // serve them all.
  std::vector<async::JoinHandle<std::expected<WorkerResp, AsrError>>> handles;
  for (int i = 0; i < 8; ++i)
    handles.push_back(rt.spawn(runner.send_worker_req(
        cfg, {{"cmd", "stream_push"}, {"session", i}, {"pcm_b64", ""}, {"decode", true}})));
  for (int i = 0; i < 8; ++i) {
    auto r = handles[i].join_blocking().value();
    ASSERT_TRUE(r) << display(r);
    // Each session number has to come back to the handle that sent it. Were two exchanges
    // interleaved, the numbers would be swapped.
    EXPECT_EQ(r->text, R"({"cmd":"stream_push","decode":true,"pcm_b64":"","session":)" +
                           std::to_string(i) + "}");
  }
  EXPECT_EQ(starts(cfg).size(), 1u);
  EXPECT_EQ(requests(cfg).size(), 8u);
}

TEST_F(RunnerTest, StartsWithTheThreadCountAndForwardsErrorOutput) {
  log::CaptureForTests capture;
  auto cfg = scripted(R"({"stderr": ["  loading model  ", "   ", "warn: slow disk"]})");
  cfg.threads = 3;
  AsrRunner runner(rt.executor());
  ASSERT_EQ(display(run(runner.warmup(cfg))), "ok");
  EXPECT_THAT(starts(cfg).at(0), ::testing::EndsWith(" 3"));
  // Error output is read apart from the replies and may trail the ready line, so the records are
  // awaited before the worker is stopped.
  ASSERT_TRUE(eventually([&] { return capture.records_for("kestovane_asr").size() >= 2; }));
  run(runner.shutdown());
  auto records = capture.records_for("kestovane_asr");
  // Three lines were written but two are logged: surrounding blanks are cut, and a line left empty
  // is dropped.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (log::Record{log::Level::warn, "kestovane_asr",
                                     "sensevoice worker stderr: loading model"}));
  EXPECT_EQ(records[1].message, "sensevoice worker stderr: warn: slow disk");
}

TEST_F(RunnerTest, ErrorOutputIsDrainedWhateverItHolds) {
  // Far more than a pipe holds, written before the ready line: a worker whose error output
  // is not read would never get there.
  log::CaptureForTests capture;
  // 3000 lines of 100 characters and a line end make about 303,000 bytes, against the 65,536 a
  // Linux pipe holds by default.
  auto cfg = scripted(R"({"stderr_flood": 3000})");
  AsrRunner runner(rt.executor());
  ASSERT_EQ(display(run(runner.warmup(cfg))), "ok");
  const std::string filler = "sensevoice worker stderr: " + std::string(100, 'x');
  // This line must follow the filler, since the count below is checked without further waiting.
  // Its bytes that are not valid UTF-8 arrive as replacement characters instead of ending the
  // reader.
  EXPECT_TRUE(eventually([&] {
    return capture.count_exact("sensevoice worker stderr: \uFFFD\uFFFD not text") == 1;
  }));
  EXPECT_EQ(capture.count_exact(filler), 3000u);
  run(runner.shutdown());
}

// Under /proc a pipe descriptor is a link such as pipe:[12345], where the number is the same in
// each process that holds the pipe. Comparing these texts therefore shows sharing between
// processes. Several descriptors of one pipe collapse into one entry, and descriptors that vanish
// during the listing are skipped.
std::set<std::string> pipe_links(const std::string& fd_dir) {
  std::set<std::string> links;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fd_dir, ec)) {
    auto target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("pipe:")) links.insert(target.string());
  }
  return links;
}

TEST_F(RunnerTest, PipesStayBetweenClientAndWorker) {
  // A descriptor someone opened without close-on-exec must not reach the worker...
  int stray[2];
  ASSERT_EQ(::pipe(stray), 0);
  // Both ends of a pipe carry the same link text, so looking for this one covers the write end
  // too.
  auto stray_link = fs::read_symlink("/proc/self/fd/" + std::to_string(stray[0])).string();

  auto cfg = scripted("{}");
  AsrRunner runner(rt.executor());
  ASSERT_EQ(display(run(runner.warmup(cfg))), "ok");
  int pid = std::stoi(starts(cfg).at(0));
  auto worker_pipes = pipe_links("/proc/" + std::to_string(pid) + "/fd");
  EXPECT_EQ(worker_pipes.count(stray_link), 0u);
  EXPECT_EQ(worker_pipes.size(), 3u);  // its stdin, stdout and stderr

  // ...and the worker's pipes must not reach any other child.
  FILE* other = ::popen("ls -l /proc/self/fd", "r");
  // popen's child inherits each descriptor not marked close-on-exec, which makes it a fair sample
  // of any other process the client might start.
  ASSERT_NE(other, nullptr);
  std::string listing;
  char buf[512];
  while (std::fgets(buf, sizeof buf, other)) listing += buf;
  ::pclose(other);
  for (const auto& link : worker_pipes) EXPECT_THAT(listing, ::testing::Not(HasSubstr(link)));
  ::close(stray[0]);
  ::close(stray[1]);
  run(runner.shutdown());
}

TEST_F(RunnerTest, ScriptKeepsItsReplyChannelClean) {
  // The stub writes to stdout while "loading" (through Python and straight to fd 1), and the
  // working folder holds a module of the recognizer's name that must not be imported.
  auto cfg = local_config(make_model_dir(tmp / "m", "print\n"), make_stub_python(tmp));
  write_file(tmp / "cwd" / "sherpa_onnx.py", "raise ImportError('planted module imported')\n");
  log::CaptureForTests capture;
  AsrRunner runner(rt.executor());
  // The working folder belongs to the whole process. It is put back before the first assertion,
  // because a failed ASSERT returns at once and would leave later tests in a temporary folder.
  auto previous = fs::current_path();
  fs::current_path(tmp / "cwd");
  auto r = run(runner.warmup(cfg));
  fs::current_path(previous);
  ASSERT_EQ(display(r), "ok");
  // The noise has to turn up as error output; on the reply channel it would have been taken for a
  // reply.
  EXPECT_TRUE(eventually([&] {
    return capture.count_exact("sensevoice worker stderr: noise from the recognizer library") ==
               1 &&
           capture.count_exact("sensevoice worker stderr: native noise on fd 1") == 1;
  }));
  auto started = run(runner.send_worker_req(cfg, {{"cmd", "stream_start"}, {"session", 1}}));
  ASSERT_TRUE(started) << display(started);
  EXPECT_EQ(*started, (WorkerResp{true, "", false, 0, std::nullopt}));
  run(runner.shutdown());
}

// The configured interpreter comes first, then the installed runtime, then a development checkout.
// The test adds them one at a time and checks which one wins.
TEST(DetectWorkerPython, SearchOrder) {
  TempDir tmp;
  auto folders = std::make_shared<kestovane_platform::known_folders::FakeKnownFolders>(
      tmp / "roaming", tmp / "local");
  kestovane_platform::known_folders::ScopedOverride scoped(folders);

  write_file(tmp / "configured", "");
  EXPECT_EQ(detect_worker_python(tmp / "configured"), tmp / "configured");
  // A configured path that does not exist is passed over, not reported, and the search goes on.
  EXPECT_EQ(detect_worker_python(tmp / "missing"), std::nullopt);
  EXPECT_EQ(detect_worker_python(std::nullopt), std::nullopt);

  auto dir = runtime::runtime_dir().value();
  EXPECT_EQ(dir, tmp / "local" / "kestovane" / "KestovaneClient" / "data" / "asr-runtime-v1");
  write_file(runtime::python_in(dir), "");
  EXPECT_EQ(runtime::installed_python(), std::nullopt);  // no marker yet
  write_file(dir / "installed", std::string(UV_VERSION));
  EXPECT_EQ(runtime::installed_python(), runtime::python_in(dir));
  EXPECT_EQ(detect_worker_python(tmp / "missing"), runtime::python_in(dir));
  EXPECT_EQ(detect_worker_python(tmp / "configured"), tmp / "configured");
  // Without its marker the managed runtime drops out, which clears the way for the checkout below.
  fs::remove(dir / "installed");

  // A development checkout beside the working folder.
  write_file(tmp / "work" / "firmware/mouse/.venv-audio/bin/python", "");
  auto previous = fs::current_path();
  // The checkout is looked for relative to the working folder, and the path comes back relative as
  // well, so it holds only while that folder stays the same.
  fs::current_path(tmp / "work");
  auto found = detect_worker_python(std::nullopt);
  fs::current_path(previous);
  EXPECT_EQ(found, fs::path("firmware/mouse/.venv-audio/bin/python"));

  folders->set_local(std::nullopt);
  auto none = runtime::runtime_dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "无法定位应用数据目录");
}

}  // namespace
}  // namespace kestovane_asr

// A definition in the program is found before the C library's, so the waits made by the runner
// pass through here. The call always goes on to the real function; this one only counts. A wait
// counts when it names one child, may block, runs on an io thread of the watched runtime and finds
// the child still running.
extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
  using Real = pid_t (*)(pid_t, int*, int);
  // RTLD_NEXT finds the next definition after this one, which is the C library's. Calling waitpid
  // by name would recurse.
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "waitpid"));
  auto* watched = kestovane_asr::g_watched_runtime.load();
  // Dereferences the watched runtime, so it may run only after the null check; the order of the
  // conditions below sees to that.
  auto on_io_thread = [&] {
    auto& context = boost::asio::query(watched->executor(), boost::asio::execution::context);
    return static_cast<boost::asio::io_context&>(context).get_executor().running_in_this_thread();
  };
  if (watched && pid > 0 && (options & WNOHANG) == 0 && on_io_thread()) {
    siginfo_t info{};
    // WNOWAIT looks without reaping, so the real call still finds the exit status. A zero si_pid
    // with WNOHANG means that the child has not ended and the wait would block.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == 0)
      ++kestovane_asr::g_blocking_waits_on_io;
  }
  return real(pid, status, options);
}
