// The embedded worker script, run for real under python3 with the stub recognizer: the line
// protocol byte for byte, and the streaming rules end to end through AsrRunner.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <regex>

#include "support.hpp"

extern char** environ;

namespace kestovane_asr {
namespace {

using namespace kestovane_asr::testing;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

struct ScriptRun {
  std::vector<std::string> out;
  int exit_code = -1;
};

// Runs the script with `input` as its whole standard input.
ScriptRun run_script(const fs::path& model_dir, const std::string& input) {
  TempDir io;
  write_file(io / "in", input);
  std::string stub = "PYTHONPATH=" + (kFixtures / "stub_python").string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("PYTHONPATH=")) env.push_back(*e);
  env.push_back(stub.data());
  env.push_back(nullptr);
  std::string python = kPython.string(), c = "-c", script(WORKER_SCRIPT), dir = model_dir.string(),
              threads = "4";
  char* argv[] = {python.data(), c.data(), script.data(), dir.data(), threads.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (io / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (io / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, python.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {read_lines(io / "out"), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string b64(const std::vector<std::int16_t>& samples) {
  return pcm_i16_to_b64(samples);
}

TEST(WorkerScript, LineProtocol) {
  TempDir tmp;
  auto model = make_model_dir(tmp / "m");
  write_wav(tmp / "a.wav", constant_samples(800, 1000));
  {  // the same audio in the extensible header layout
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open((tmp / "x.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    auto samples = constant_samples(800, 1000);
    sf_write_short(f, samples.data(), 800);
    sf_close(f);
  }
  const std::string wav = (tmp / "a.wav").string();
  const std::string quiet = b64(constant_samples(4, 100));
  const std::string input =
      "\n"
      "   \t \n"
      "not json\n"
      "{\"cmd\":\"stream_start\",\"session\":1}\r\n"
      "{\"cmd\":\"stream_push\",\"session\":1,\"pcm_b64\":\"" +
      quiet +
      "\",\"decode\":true}\n"
      "[1, 2]\n"
      "{\"cmd\":\"stream_cancel\",\"session\":1}\n"
      "{\"wav\":\"" +
      wav +
      "\"}\n"
      "{\"cmd\":\"transcribe_please\",\"wav\":\"" +
      wav +
      "\"}\n"
      "{\"cmd\":\"wav\"}\n"
      "{\"cmd\":\"wav\",\"wav\":\"" +
      (tmp / "missing.wav").string() +
      "\"}\n"
      "{\"cmd\":\"stream_push\",\"session\":2,\"pcm_b64\":\"AQ==\"}\n"
      "{\"cmd\":\"stream_push\",\"session\":2,\"pcm_b64\":\"%%%%\"}\n"
      "{\"cmd\":\"stream_finish\",\"session\":3,\"pcm_b64\":\"" +
      b64({12345, 1000}) + "\"}\n" + "{\"cmd\":\"wav\",\"wav\":\"" + (tmp / "x.wav").string() +
      "\"}\n";
  auto [out, exit_code] = run_script(model, input);
  EXPECT_EQ(exit_code, 0);  // it ends at the end of its input
  const std::string heard =
      R"(\{"ok": true, "text": "heard 800 samples on 4 threads", "silent": false, "elapsed_ms": [0-9]+\})";
  const std::string error = R"(\{"ok": false, "error": ".+"\})";
  ASSERT_EQ(out.size(), 14u) << ::testing::PrintToString(out);
  EXPECT_EQ(out[0], R"({"ready": true})");
  EXPECT_THAT(out[1], MatchesRegex(error));  // not JSON
  EXPECT_EQ(out[2], R"({"ok": true, "text": "", "elapsed_ms": 0})");
  EXPECT_EQ(out[3], R"({"ok": true, "text": "", "silent": true, "elapsed_ms": 0})");
  EXPECT_THAT(out[4], MatchesRegex(error));  // not an object
  EXPECT_EQ(out[5], R"({"ok": true, "text": "", "elapsed_ms": 0})");
  EXPECT_THAT(out[6], MatchesRegex(heard));   // no "cmd": a whole file
  EXPECT_THAT(out[7], MatchesRegex(heard));   // an unknown command: a whole file
  EXPECT_THAT(out[8], MatchesRegex(error));   // no "wav"
  EXPECT_THAT(out[9], MatchesRegex(error));   // no such file
  EXPECT_THAT(out[10], MatchesRegex(error));  // half a sample
  EXPECT_THAT(out[11], MatchesRegex(error));  // not Base64
  // Non-ASCII text is written as it is.
  EXPECT_THAT(
      out[12],
      MatchesRegex(R"(\{"ok": true, "text": "。", "silent": false, "elapsed_ms": [0-9]+\})"));
}

// Streaming through the runner, all on one worker process.
class StreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir;
    cfg_ = new AsrConfig(local_config(make_model_dir(tmp_->path() / "m"), make_stub_python(*tmp_)));
    runner_ = new AsrRunner(shared_runtime().executor());
  }
  static void TearDownTestSuite() {
    async::block_on(shared_runtime(), runner_->shutdown());
    delete runner_;
    delete cfg_;
    delete tmp_;
  }

  static WorkerResp send(nlohmann::json request) {
    auto r = async::block_on(shared_runtime(), runner_->send_worker_req(*cfg_, std::move(request)));
    EXPECT_TRUE(r) << display(r);
    return r ? *r : WorkerResp{};
  }
  static WorkerResp start(int session) {
    return send({{"cmd", "stream_start"}, {"session", session}});
  }
  static WorkerResp push(int session, const std::vector<std::int16_t>& pcm, bool decode = true) {
    return send(
        {{"cmd", "stream_push"}, {"session", session}, {"pcm_b64", b64(pcm)}, {"decode", decode}});
  }
  static WorkerResp finish(int session, const std::vector<std::int16_t>& pcm) {
    return send({{"cmd", "stream_finish"}, {"session", session}, {"pcm_b64", b64(pcm)}});
  }
  static std::string heard(std::size_t n) {
    return "heard " + std::to_string(n) + " samples on 4 threads";
  }

  static std::vector<std::int16_t> loud(std::size_t n) {
    return constant_samples(n, 1000);
  }  // RMS 0.03
  static std::vector<std::int16_t> quiet(std::size_t n) {
    return constant_samples(n, 100);
  }  // 0.003

  static TempDir* tmp_;
  static AsrConfig* cfg_;
  static AsrRunner* runner_;
};
TempDir* StreamTest::tmp_ = nullptr;
AsrConfig* StreamTest::cfg_ = nullptr;
AsrRunner* StreamTest::runner_ = nullptr;

TEST_F(StreamTest, OnsetDecidesWhenPartialsAreDecoded) {
  EXPECT_EQ(start(1), (WorkerResp{true, "", false, 0, std::nullopt}));
  // Below the onset level nothing is decoded, but the audio is kept.
  EXPECT_EQ(push(1, quiet(160)), (WorkerResp{true, "", true, 0, std::nullopt}));
  auto after_onset = push(1, loud(160));
  EXPECT_EQ(after_onset.text, heard(320));
  EXPECT_FALSE(after_onset.silent);
  // Once speech started, quiet chunks are decoded with everything before them.
  EXPECT_EQ(push(1, quiet(160)).text, heard(480));
  EXPECT_EQ(finish(1, quiet(40)).text, heard(520));
}

TEST_F(StreamTest, PushWithoutDecodeStillSetsTheOnset) {
  start(2);
  EXPECT_EQ(push(2, loud(160), false), (WorkerResp{true, "", true, 0, std::nullopt}));
  EXPECT_EQ(push(2, quiet(160)).text, heard(320));
  finish(2, {});
}

TEST_F(StreamTest, SessionsRules) {
  // A push before any start opens the stream under its session.
  EXPECT_EQ(push(10, loud(160)).text, heard(160));
  // A push naming another session drops the previous one's audio.
  EXPECT_EQ(push(11, loud(80)).text, heard(80));
  // So does a finish; it decodes only the tail sent with it.
  EXPECT_EQ(finish(12, loud(40)).text, heard(40));
  // After a finish the stream is idle: the same session starts afresh.
  EXPECT_EQ(push(12, loud(20)).text, heard(20));
  // A whole-file request leaves the stream alone.
  write_wav(tmp_->path() / "w.wav", loud(500));
  EXPECT_EQ(send({{"cmd", "wav"}, {"wav", (tmp_->path() / "w.wav").string()}}).text, heard(500));
  EXPECT_EQ(push(12, loud(20)).text, heard(40));
  // A cancel resets it.
  async::block_on(shared_runtime(), runner_->stream_cancel(12));
  EXPECT_EQ(push(12, loud(20)).text, heard(20));
  EXPECT_EQ(finish(12, {}).text, heard(20));
}

TEST_F(StreamTest, FinishDecodesWithoutOnsetAndWithoutAudio) {
  start(20);
  EXPECT_EQ(finish(20, {}), (WorkerResp{true, "", true, 0, std::nullopt}));
  start(21);
  push(21, quiet(160));
  EXPECT_EQ(finish(21, {}).text, heard(160));  // below the onset, above the silence level
  start(22);
  EXPECT_TRUE(finish(22, constant_samples(160, 16)).silent);  // below the silence level
}

TEST_F(StreamTest, LonePunctuationPartialIsEmptied) {
  start(30);
  std::vector<std::int16_t> marked = loud(160);
  marked[0] = 12345;  // the stub hears "。"
  auto partial = push(30, marked);
  EXPECT_EQ(partial.text, "");
  EXPECT_FALSE(partial.silent);
  EXPECT_EQ(finish(30, {}).text, "。");  // the final text keeps it
}

TEST_F(StreamTest, StreamKeepsOnlyItsFirstMinute) {
  start(40);
  const auto ten_seconds = loud(160000);
  for (int i = 0; i < 7; ++i) push(40, ten_seconds, false);
  EXPECT_EQ(push(40, {}).text, heard(960000));
  EXPECT_EQ(finish(40, loud(16000)).text, heard(960000));
}

TEST_F(StreamTest, RecognizerFailureIsAnErrorReplyAndTheWorkerServesOn) {
  start(50);
  std::vector<std::int16_t> marked = loud(160);
  marked[0] = -12345;  // the stub fails on it
  auto attempt = [&](nlohmann::json request) {
    return async::block_on(shared_runtime(), runner_->send_worker_req(*cfg_, std::move(request)));
  };
  auto failed = attempt(
      {{"cmd", "stream_push"}, {"session", 50}, {"pcm_b64", b64(marked)}, {"decode", true}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "stub decode failure");
  // The failed push's audio stayed, and a failed finish does not end the stream.
  for (int i = 0; i < 2; ++i) {
    auto again = attempt({{"cmd", "stream_finish"}, {"session", 50}, {"pcm_b64", ""}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "stub decode failure");
  }
  EXPECT_EQ(push(51, loud(10)).text, heard(10));
  EXPECT_EQ(read_lines(cfg_->model_dir / "loads.log").size(), 1u);
}

}  // namespace
}  // namespace kestovane_asr
