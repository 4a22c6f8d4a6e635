// Whole-file recognition: the WAV gate, the local path (scripted worker) and the cloud path
// against a loopback fake service.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "kestovane_base/log.hpp"
#include "support.hpp"

namespace kestovane_asr {
namespace {

using namespace kestovane_asr::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------
// WAV gate

// A valid WAV of `samples` samples with the last `cut` bytes of the file removed.
void write_cut_wav(const fs::path& path, std::size_t samples, std::uintmax_t cut) {
  // The amplitude of 1000 is well above the silence level, so a refusal of this file can only come
  // from the missing bytes.
  write_wav(path, constant_samples(samples, 1000));
  // Only the tail goes; the header keeps its old sample count. A 16-bit sample takes two bytes, so
  // of 1600 samples a cut of 1600 bytes leaves 800, and a cut of one byte leaves 1599 whole
  // samples and a stray half. The cut must not exceed the file size, because the unsigned
  // subtraction would wrap.
  fs::resize_file(path, fs::file_size(path) - cut);
}

// Table-driven: each case writes its own file, and the verdict is folded into one string, so
// accepted and refused files go through the same comparison.
TEST(WavGate, FormatLengthAndSilence) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string outcome;  // "ok <seconds> <silent>" or the error's display text
  };
  // Wrong rate, channel count and sample width share this one message.
  const std::string format_error = "invalid wav: 识别需要 16 kHz / 16 bit / 单声道 WAV";
  // The cases sit in pairs on both sides of each limit. At 16000 samples a second, 960000 samples
  // are exactly 60 s and still pass, while one more is refused. The silence level lies between
  // 16/32768 (about 0.00049) and 17/32768 (about 0.00052); the -17 also shows that the sign of the
  // samples does not matter.
  const Case cases[] = {
      {"exactly 60 s", [](auto& p) { write_wav(p, constant_samples(960000, 1000)); }, "ok 60 0"},
      {"one sample more", [](auto& p) { write_wav(p, constant_samples(960001, 1000)); },
       "invalid wav: 每段录音需不超过 60 秒，请分段说话"},
      {"44.1 kHz", [](auto& p) { write_wav(p, constant_samples(100, 1000), 44100); }, format_error},
      {"stereo", [](auto& p) { write_wav(p, constant_samples(100, 1000), 16000, 2); },
       format_error},
      {"8 bit",
       [](auto& p) { write_wav(p, constant_samples(100, 1000), 16000, 1, SF_FORMAT_PCM_U8); },
       format_error},
      {"24 bit",
       [](auto& p) { write_wav(p, constant_samples(100, 1000), 16000, 1, SF_FORMAT_PCM_24); },
       format_error},
      {"no samples", [](auto& p) { write_wav(p, {}); }, "invalid wav: 录音长度为 0"},
      {"RMS 16 of 32768 is silent", [](auto& p) { write_wav(p, constant_samples(1600, 16)); },
       "ok 0.1 1"},
      {"RMS 17 of 32768 is not", [](auto& p) { write_wav(p, constant_samples(1600, -17)); },
       "ok 0.1 0"},
      {"12345 samples", [](auto& p) { write_wav(p, constant_samples(12345, 1000)); },
       "ok 0.7715625 0"},
      // The header still promises 1600 samples; the reader would stop quietly at the end.
      {"half the samples cut off", [](auto& p) { write_cut_wav(p, 1600, 1600); },
       "invalid wav: truncated WAV data: the header declares 1600 samples, only 800 could be read"},
      {"last byte cut off", [](auto& p) { write_cut_wav(p, 1600, 1); },
       "invalid wav: truncated WAV data: the header declares 1600 samples, only 1599 could be "
       "read"},
      {"every sample cut off", [](auto& p) { write_cut_wav(p, 1600, 3200); },
       "invalid wav: truncated WAV data: the header declares 1600 samples, only 0 could be read"},
  };
  for (const auto& c : cases) {
    auto path = tmp / (std::string(c.name) + ".wav");
    c.make(path);
    auto r = check_wav_and_silence(path);
    // fmt's "{}" writes the shortest text that reads back as the same number, so 12345 / 16000
    // shows as 0.7715625 and would expose any rounding in the gate.
    std::string got = r ? "ok " + fmt::format("{}", r->seconds) + (r->silent ? " 1" : " 0")
                        : r.error().to_string();
    EXPECT_EQ(got, c.outcome) << c.name;
  }
}

// A file that is not a WAV and a path that does not exist end in the same error kind and prefix;
// the detail after the prefix is left unchecked.
TEST(WavGate, UnreadableFiles) {
  TempDir tmp;
  write_file(tmp / "text.wav", "this is not a wave file at all");
  for (auto path : {tmp / "text.wav", tmp / "missing.wav"}) {
    auto r = check_wav_and_silence(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AsrError::Kind::InvalidWav);
    EXPECT_THAT(r.error().to_string(), StartsWith("invalid wav: 无法打开 WAV: "));
  }
}

// ---------------------------------------------------------------------------------------
// transcribe: providers

const char* kRfc3339Utc =
    R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{3}|\.[0-9]{6}|\.[0-9]{9})?\+00:00$)";

// Base fixture for both providers. googletest builds a new object for each test, so files never
// carry over between tests, while the runtime is the one shared by the whole program.
class TranscribeTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the coroutine has finished on the shared runtime and hands back
  // its result.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    // An awaitable is move-only, so it has to be moved on.
    return async::block_on(rt, std::move(a));
  }
  // Writes 16 kHz mono 16-bit samples, the only format the gate lets through, so the sample values
  // and count alone decide what happens next.
  fs::path wav(const std::string& name, const std::vector<std::int16_t>& samples) {
    auto path = tmp / name;
    write_wav(path, samples);
    return path;
  }

  async::Runtime& rt = shared_runtime();
  TempDir tmp;
};

// Three configurations that would each end differently if recognition were reached must give the
// same record, which shows that the silence check comes before the choice of provider.
TEST_F(TranscribeTest, SilentRecordingContactsNoRecognizer) {
  auto silent = wav("silent.wav", constant_samples(8000, 0));
  auto local = AsrConfig::default_with_dirs(tmp / "no-model", std::nullopt);  // would fail
  auto cloud = local;
  cloud.provider = AsrProvider::OpenAiCompatible;
  cloud.cloud_base_url = "http://127.0.0.1:1/v1";  // nothing listens there
  auto disabled = local;
  // For audible input this provider yields "not_started" and "disabled", so seeing "silence-gate"
  // below proves which check answered.
  disabled.provider = AsrProvider::Disabled;
  AsrRunner runner(rt.executor());
  for (const auto& cfg : {local, cloud, disabled}) {
    auto r = run(runner.transcribe(silent, cfg));
    ASSERT_TRUE(r) << display(r);
    EXPECT_EQ(r->text, "");
    EXPECT_EQ(r->status, "empty");
    EXPECT_EQ(r->model, "silence-gate");
    // 8000 samples / 16000 per second.
    EXPECT_EQ(r->seconds, 0.5);
    EXPECT_EQ(r->error, std::nullopt);
    // The time itself cannot be predicted, so only its form is checked.
    EXPECT_THAT(r->updated, MatchesRegex(kRfc3339Utc));
  }
}

// Switching recognition off skips the recognizer but not the checks on the file: length is still
// measured and limits still apply.
TEST_F(TranscribeTest, DisabledRecognitionStillRunsTheGate) {
  auto cfg = AsrConfig::default_with_dirs(tmp / "m", std::nullopt);
  cfg.provider = AsrProvider::Disabled;
  AsrRunner runner(rt.executor());
  auto r = run(runner.transcribe(wav("a.wav", constant_samples(12345, 1000)), cfg));
  ASSERT_TRUE(r) << display(r);
  // The record rounds to milliseconds: 12345 / 16000 = 0.7715625 becomes 0.772, although the gate
  // itself reports the full value. The expected record borrows r->updated so that the comparison
  // ignores the time, whose form is checked separately.
  EXPECT_EQ(*r,
            (TranscriptRecord{"", 0.772, 0, "not_started", "disabled", r->updated, std::nullopt}));
  EXPECT_THAT(r->updated, MatchesRegex(kRfc3339Utc));

  EXPECT_EQ(
      display(run(runner.transcribe(wav("long.wav", constant_samples(16000 * 61, 1000)), cfg))),
      "invalid wav: 每段录音需不超过 60 秒，请分段说话");
}

// The four scripted replies are used up in order, one for each transcribe call below, so calls and
// replies must be kept in step when either is changed.
TEST_F(TranscribeTest, LocalRecognizerReplies) {
  auto dir = make_model_dir(tmp / "m");
  // Text passes through two layers of JSON: script.json holds each reply line as a string, and
  // that line is JSON again. The doubled backslash before the t therefore reaches the runner as an
  // escaped tab.
  write_file(dir / "script.json", R"({"replies": [
      {"raw": ["{\"ok\": true, \"text\": \"  你好 世界 \", \"silent\": false, \"elapsed_ms\": 42}"]},
      {"raw": ["{\"ok\": true, \"text\": \"noise\", \"silent\": true, \"elapsed_ms\": 3}"]},
      {"raw": ["{\"ok\": true, \"text\": \" \\t \", \"silent\": false, \"elapsed_ms\": 5}"]},
      {"raw": ["{\"ok\": false, \"error\": \"decoder exploded\"}"]}]})");
  auto cfg = local_config(dir, make_scripted_python(tmp));
  // Audible on purpose: a silent file would be answered by the gate and no scripted reply would be
  // used.
  auto audio = wav("kestovane-a.wav", constant_samples(1600, 1000));
  AsrRunner runner(rt.executor());

  auto done = run(runner.transcribe(audio, cfg));
  ASSERT_TRUE(done) << display(done);
  EXPECT_EQ(*done, (TranscriptRecord{"你好 世界", 0.1, 42, "done", "SenseVoiceSmall INT8",
                                     done->updated, std::nullopt}));
  // The worker's silent flag alone makes the record "empty"; the text it sent is kept.
  auto silent = run(runner.transcribe(audio, cfg));
  EXPECT_EQ(silent->status, "empty");
  EXPECT_EQ(silent->text, "noise");
  // The opposite case: the worker says the audio is not silent, but its text is blank once
  // trimmed, and that is "empty" too.
  auto blank = run(runner.transcribe(audio, cfg));
  EXPECT_EQ(blank->status, "empty");
  EXPECT_EQ(blank->text, "");
  // The worker's own message comes back without any prefix.
  EXPECT_EQ(display(run(runner.transcribe(audio, cfg))), "decoder exploded");

  // The request line is compared byte for byte, including key order and the absence of spaces. The
  // path can be pasted in as it is as long as it holds no character that JSON escapes.
  EXPECT_EQ(read_lines(dir / "requests.log").at(0),
            R"({"cmd":"wav","wav":")" + audio.string() + R"("})");
  // The worker is shut down while the folder it was started with still exists; tmp belongs to the
  // fixture and outlives the test body.
  run(runner.shutdown());
}

// The same configuration, which has no model, gives two different errors: an audible file reaches
// the model check, while a missing file is refused by the gate before it.
TEST_F(TranscribeTest, LocalFailuresComeBackUnchanged) {
  auto cfg = AsrConfig::default_with_dirs(tmp / "empty", tmp / "python");
  AsrRunner runner(rt.executor());
  EXPECT_EQ(display(run(runner.transcribe(wav("a.wav", constant_samples(1600, 1000)), cfg))),
            "缺少语音模型，请在「语音识别方式」中点击「准备离线语音」");
  EXPECT_THAT(display(run(runner.transcribe(tmp / "missing.wav", cfg))),
              StartsWith("invalid wav: 无法打开 WAV: "));
}

// ---------------------------------------------------------------------------------------
// The cloud service

struct SeenRequest {
  std::string path;
  // Empty optional when the header was absent, which differs from a header with an empty value.
  std::optional<std::string> authorization;
  std::vector<std::string> part_names;  // in the order sent
  // Keyed by part name, which loses the order; a repeated name keeps only its last part here but
  // shows up twice in part_names.
  std::map<std::string, httplib::MultipartFormData> parts;
};

// An HTTP server on a loopback port with its own thread. Each request is recorded first and then
// passed to the answer the test has installed; m_ guards the state that test and handler threads
// share.
class FakeCloud {
 public:
  using Answer = std::function<void(const SeenRequest&, httplib::Response&)>;

  FakeCloud() {
    // The pattern matches any path, so a request to a wrong address is recorded and can be
    // compared instead of being turned away by the router.
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& content) {
      SeenRequest seen;
      seen.path = req.path;
      if (req.has_header("Authorization"))
        seen.authorization = req.get_header_value("Authorization");
      std::string current;
      // The reader calls the first function at the start of each part and the second for its data,
      // possibly several times per part. `current` links the two, and returning true keeps the
      // reading going.
      content(
          [&](const httplib::MultipartFormData& part) {
            seen.part_names.push_back(part.name);
            seen.parts[part.name] = part;
            current = part.name;
            return true;
          },
          [&](const char* data, std::size_t n) {
            seen.parts[current].content.append(data, n);
            return true;
          });
      // The answer is copied under the lock but called without it: answer_never's handler locks m_
      // itself, and a std::mutex locked twice by one thread would deadlock.
      Answer answer;
      {
        std::lock_guard lock(m_);
        // Recorded before the answer runs, so a test that has received its reply is sure to find
        // the request in seen().
        seen_.push_back(seen);
        answer = answer_;
      }
      if (answer) answer(seen, res);
    });
    // Binding happens here and not on the server thread, so base_url() is valid as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The order matters: release() wakes a handler parked by answer_never, which would otherwise
  // hold up the join for as long as 10 s, and the thread must be joined before the members it uses
  // are destroyed.
  ~FakeCloud() {
    release();
    server_.stop();
    thread_.join();
  }

  void answer(Answer a) {
    std::lock_guard lock(m_);
    answer_ = std::move(a);
  }
  // A handler that waits until the test ends.
  void answer_never() {
    answer([this](const SeenRequest&, httplib::Response&) {
      std::unique_lock lock(m_);
      // Waiting gives up m_, so the other methods keep working meanwhile. The predicate covers a
      // release that came before the wait, and the limit keeps a test from hanging for good.
      cv_.wait_for(lock, 10s, [this] { return released_; });
    });
  }
  void release() {
    {
      std::lock_guard lock(m_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Returns a copy, so the caller can read it without the lock while the server goes on recording.
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(m_);
    return seen_;
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  Answer answer_;
  std::vector<SeenRequest> seen_;
};

void reply(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

class CloudTest : public TranscribeTest {
 protected:
  AsrConfig cloud_config(std::string key = "sk-test-1234") {
    auto cfg = AsrConfig::default_with_dirs(tmp / "m", std::nullopt);
    cfg.provider = AsrProvider::OpenAiCompatible;
    cfg.cloud_base_url = service.base_url();
    cfg.cloud_api_key = std::move(key);
    cfg.cloud_model = "whisper-large";
    return cfg;
  }
  // 4000 samples are 0.25 s, loud enough to pass the silence check and reach the service.
  fs::path speech() {
    return wav("kestovane-20260101-120000-000-0001.wav", constant_samples(4000, 1000));
  }

  // As a member of the derived class it is destroyed before the base's folder and runtime
  // reference.
  FakeCloud service;
};

TEST_F(CloudTest, UploadsTheRecordingAsAMultipartForm) {
  service.answer([](const SeenRequest&, httplib::Response& res) {
    reply(res, 200, R"({"text": "  hello world ", "language": "en"})");
  });
  // Blanks around the key and slashes after the base URL must both vanish: the checks below expect
  // a plain Bearer value and a path with single slashes.
  auto cfg = cloud_config("  sk-test-1234\t");
  cfg.cloud_base_url += "///";
  auto audio = speech();
  AsrRunner runner(rt.executor());
  auto r = run(runner.transcribe(audio, cfg));
  ASSERT_TRUE(r) << display(r);
  EXPECT_EQ(r->text, "hello world");
  EXPECT_EQ(r->status, "done");
  // The model name comes from the configuration; the reply does not contain one.
  EXPECT_EQ(r->model, "whisper-large");
  EXPECT_EQ(r->seconds, 0.25);
  EXPECT_EQ(r->error, std::nullopt);

  auto seen = service.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/audio/transcriptions");
  EXPECT_EQ(seen[0].authorization, "Bearer sk-test-1234");
  EXPECT_THAT(seen[0].part_names, ElementsAre("file", "model"));
  // operator[] adds an empty part when the name is missing, so a lost part fails the comparisons
  // below instead of crashing the test.
  const auto& file = seen[0].parts["file"];
  EXPECT_EQ(file.filename, "kestovane-20260101-120000-000-0001.wav");
  EXPECT_EQ(file.content_type, "audio/wav");
  EXPECT_EQ(file.content, read_file(audio));
  EXPECT_EQ(seen[0].parts["model"].content, "whisper-large");
  // An empty file name shows that the model went out as an ordinary form field, not as a file.
  EXPECT_EQ(seen[0].parts["model"].filename, "");
}

TEST_F(CloudTest, ErrorStatusCarriesReasonAndBody) {
  const std::string body =
      R"({"error": {"message": "Incorrect API key provided", "type": "invalid_request_error"}})";
  service.answer([&](const SeenRequest&, httplib::Response& res) { reply(res, 401, body); });
  AsrRunner runner(rt.executor());
  auto r = run(runner.transcribe(speech(), cloud_config()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AsrError::Kind::Cloud);
  EXPECT_EQ(r.error().to_string(), "cloud ASR failed: HTTP 401 Unauthorized: " + body);
}

TEST_F(CloudTest, KeyNeverReachesErrorsOrLogs) {
  // A service that echoes what it was sent.
  service.answer([](const SeenRequest& seen, httplib::Response& res) {
    // The reply repeats the key, so it would land in the error text, which quotes the body, unless
    // it is masked there.
    reply(res, 403, "you sent " + seen.authorization.value_or("nothing"));
  });
  // Must exist before the request is made in order to catch what is logged during it.
  kestovane_base::log::CaptureForTests capture;
  AsrRunner runner(rt.executor());
  auto r = run(runner.transcribe(speech(), cloud_config("sk-very-secret")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "cloud ASR failed: HTTP 403 Forbidden: you sent Bearer ***");
  for (const auto& record : capture.records())
    EXPECT_THAT(record.message, Not(HasSubstr("sk-very-secret")));
}

TEST_F(CloudTest, KeyRules) {
  AsrRunner runner(rt.executor());
  // No key for the public service: refused before anything is sent.
  for (std::string key : {"", "  \t "}) {
    // An empty key and one made only of blanks count as the same thing: no key.
    auto cfg = cloud_config(key);
    cfg.cloud_base_url = std::string(DEFAULT_CLOUD_BASE_URL);
    EXPECT_EQ(display(run(runner.transcribe(speech(), cfg))),
              "cloud ASR failed: 请先在设置中填写云端 API Key");
  }
  // Another host may need none: the request goes out without Authorization.
  service.answer(
      [](const SeenRequest&, httplib::Response& res) { reply(res, 200, R"({"text": "ok"})"); });
  auto r = run(runner.transcribe(speech(), cloud_config("")));
  ASSERT_TRUE(r) << display(r);
  auto seen = service.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The header is left out altogether, not sent with an empty token.
  EXPECT_EQ(seen[0].authorization, std::nullopt);
}

TEST_F(CloudTest, ReplyBodies) {
  struct Case {
    std::string body;
    std::string outcome;  // status of the record, or the error's start
  };
  // Valid JSON objects with blank or absent text count as an empty transcript; a body that is not
  // JSON, or not an object, is an error.
  const Case cases[] = {
      {R"({"text": "   "})", "empty"},
      {R"({"task": "transcribe"})", "empty"},
      {R"({"text": "好"})", "done"},
      {"<html>oops</html>", "cloud ASR failed: error decoding response body: "},
      {R"(["text"])", "cloud ASR failed: error decoding response body: invalid type: sequence"},
  };
  AsrRunner runner(rt.executor());
  for (const auto& c : cases) {
    // Capturing c by reference works because run() below returns only after the exchange, and the
    // next round installs a new answer first.
    service.answer([&](const SeenRequest&, httplib::Response& res) { reply(res, 200, c.body); });
    auto r = run(runner.transcribe(speech(), cloud_config()));
    std::string got = r ? r->status : r.error().to_string();
    EXPECT_THAT(got, StartsWith(c.outcome)) << c.body;
  }
}

TEST_F(CloudTest, ReplyBodiesAreCappedAtOneMebibyte) {
  constexpr std::size_t kCap = 1 << 20;
  const std::string text = R"({"text": "好"})";
  // JSON allows blanks after the value, so the padded body still parses. The text is 15 bytes (the
  // character takes three in UTF-8), which leaves 1048561 spaces to reach 1048576.
  const std::string at_cap = text + std::string(kCap - text.size(), ' ');
  const std::string too_large_error = "cloud ASR failed: POST " + service.base_url() +
                                      "/audio/transcriptions failed: response body larger than "
                                      "the limit of " +
                                      std::to_string(kCap) + " bytes";
  struct Case {
    int status;
    std::string body;
    std::string outcome;
  };
  // The limit is inclusive: 1048576 bytes pass and 1048577 do not. For the 500 reply the size
  // error replaces the usual message with the HTTP status.
  const Case cases[] = {
      {200, at_cap, "done"},
      {200, at_cap + " ", too_large_error},
      {500, std::string(kCap + 1, 'x'), too_large_error},  // an error body is read too
  };
  AsrRunner runner(rt.executor());
  for (const auto& c : cases) {
    service.answer(
        [&](const SeenRequest&, httplib::Response& res) { reply(res, c.status, c.body); });
    auto r = run(runner.transcribe(speech(), cloud_config()));
    // On failure the size is printed, not the body, which is a megabyte long.
    EXPECT_EQ(r ? r->status : r.error().to_string(), c.outcome) << c.status << " " << c.body.size();
  }
}

TEST_F(CloudTest, ExchangeThatDoesNotComplete) {
  AsrRunnerOptions quick;
  // Far shorter than the handler's 10 s wait, so the client gives up first.
  quick.cloud_total_timeout = 200ms;
  AsrRunner runner(rt.executor(), quick);
  service.answer_never();
  auto slow = run(runner.transcribe(speech(), cloud_config()));
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().to_string(), StartsWith("cloud ASR failed: POST " + service.base_url()));
  EXPECT_THAT(slow.error().to_string(), HasSubstr("timed out")) << slow.error().to_string();

  // A service that takes the request and hangs up without a reply.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which lets the kernel pick a free one; getsockname reads it back for the
  // URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the thread does, so the client can connect even if accept has not been
  // called yet.
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread hang_up([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    char buf[1024];
    (void)::recv(c, buf, sizeof buf, 0);
    ::close(c);
  });
  auto cfg = cloud_config();
  cfg.cloud_base_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto dropped = run(runner.transcribe(speech(), cfg));
  // Joined before the assertion below, which may leave the test early: destroying a joinable
  // std::thread ends the program.
  hang_up.join();
  ::close(listener);
  ASSERT_FALSE(dropped);
  // Only the prefix is fixed, since the client may notice the hang-up in more than one way.
  EXPECT_THAT(dropped.error().to_string(),
              StartsWith("cloud ASR failed: POST " + cfg.cloud_base_url +
                         "/audio/transcriptions failed: "));
}

TEST_F(CloudTest, UploadNameAndUnreadableFile) {
  service.answer(
      [](const SeenRequest&, httplib::Response& res) { reply(res, 200, R"({"text": "x"})"); });
  AsrRunner runner(rt.executor());
  // These two bytes are not valid UTF-8, though Linux accepts them in a file name. The upload then
  // goes out under the substitute name "audio.wav".
  auto odd = tmp / fs::path("rec-\xff\xfe.wav");
  write_wav(odd, constant_samples(1600, 1000));
  ASSERT_TRUE(run(runner.transcribe(odd, cloud_config())));
  EXPECT_EQ(service.seen().at(0).parts["file"].filename, "audio.wav");

  // Calls the cloud step directly, because transcribe would stop at the gate with an "invalid wav"
  // error for a missing file.
  EXPECT_EQ(display(run(runner.transcribe_cloud(tmp / "gone.wav", 1.0, cloud_config()))),
            "io error: No such file or directory");
}

}  // namespace
}  // namespace kestovane_asr
