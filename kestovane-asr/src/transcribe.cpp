// Whole-file recognition: the WAV gate, then the local worker or the cloud service.

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include "kestovane_base/json.hpp"
#include "kestovane_base/text.hpp"
#include "kestovane_base/time.hpp"
#include "runner_impl.hpp"

namespace kestovane_asr {

namespace asio = boost::asio;
namespace async = kestovane_base::async;
namespace http = kestovane_base::http;
namespace json = kestovane_base::json;
namespace text = kestovane_base::text;
using async::Clock;

namespace {

// The gate accepts this one rate, and with mono input it is also the divisor that turns a sample
// count into seconds.
constexpr int kSampleRate = 16000;
constexpr double kMaxSeconds = 60.0;
// Root mean square on a scale where full deflection is 1.0. It equals about 16.4 steps of a 16-bit
// sample: a constant level of 16 gives 0.00049 and counts as silent, 17 gives 0.00052 and does
// not.
constexpr double kSilenceRms = 0.0005;
constexpr std::string_view kLocalModel = "SenseVoiceSmall INT8";

struct SndFileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

// Rounds to three decimals, so 12345 samples, 0.7715625 s, are recorded as 0.772.
double round_millis(double seconds) {
  return std::round(seconds * 1000.0) / 1000.0;
}

std::uint64_t millis_since(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // A negative difference is clamped before the cast, which would otherwise wrap it into a huge
  // unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Shared by the silent, disabled, local and cloud outcomes. The length is rounded here and not
// earlier, so the gate compares its limit with the exact value.
TranscriptRecord make_record(std::string text, double seconds, std::uint64_t elapsed_ms,
                             std::string status, std::string model) {
  TranscriptRecord r;
  r.text = std::move(text);
  r.seconds = round_millis(seconds);
  r.elapsed_ms = elapsed_ms;
  r.status = std::move(status);
  r.model = std::move(model);
  r.updated = kestovane_base::time::utc_rfc3339_now();
  return r;
}

// The key must not reach an error text, even when a service echoes it back.
std::string redact(std::string message, std::string_view secret) {
  // An empty needle matches at each position, so without this return the loop would keep inserting
  // masks.
  if (secret.empty()) return message;
  // The search resumes behind the three mask characters. A key that itself consists of asterisks
  // would otherwise be found again inside its own mask, and the loop would not end.
  for (std::size_t at = message.find(secret); at != std::string::npos;
       at = message.find(secret, at + 3))
    message.replace(at, secret.size(), "***");
  return message;
}

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  // Reads errno at the moment it is called, so it has to run before another system call can
  // overwrite the value.
  auto os_error = [] { return std::unexpected(std::error_code(errno, std::system_category())); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error();
  std::string bytes;
  std::array<char, 65536> chunk;
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // A signal interrupted the read before any data arrived; nothing is lost by asking again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is captured before close, which may set errno itself.
      auto err = os_error();
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// The name sent in the upload form, without its folders: "/tmp/a.wav" gives "a.wav". A path that
// ends in a slash has an empty filename and gets the fallback, as does a name that is not valid
// UTF-8.
std::string upload_file_name(const std::filesystem::path& wav) {
  auto name = wav.filename().string();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) return "audio.wav";
  return name;
}

// The cloud reply: only `text` matters.
struct OpenAiResp {
  std::string text;

  static std::expected<OpenAiResp, std::string> from_json(json::ValueRef v) {
    auto obj = json::ObjectReader::open(v, "struct OpenAiResp");
    if (!obj) return std::unexpected(obj.error());
    OpenAiResp r;
    // The fallback is an empty string, which transcribe_cloud turns into an "empty" record instead
    // of an error.
    KV_TRY(r.text, obj->optional_or<std::string>("text", ""));
    return r;
  }
};

// The samples the header's "data" chunk declares. libsndfile quietly shortens a chunk that runs
// past the end of the file, so the declared size is the only witness of a truncated file.
std::optional<sf_count_t> declared_frames(SNDFILE* file, const SF_INFO& info) {
  SF_CHUNK_INFO wanted{};
  std::memcpy(wanted.id, "data", 4);
  wanted.id_size = 4;
  SF_CHUNK_ITERATOR* chunk = sf_get_chunk_iterator(file, &wanted);
  if (!chunk) return std::nullopt;
  SF_CHUNK_INFO found{};
  if (sf_get_chunk_size(chunk, &found) != SF_ERR_NO_ERROR) return std::nullopt;
  // Two bytes per sample holds because the caller has already refused everything but 16-bit PCM;
  // its mono check also keeps the divisor from being zero. A chunk of 32000 bytes is thus 16000
  // frames.
  const sf_count_t frame_bytes = 2 * static_cast<sf_count_t>(info.channels);
  return static_cast<sf_count_t>(found.datalen) / frame_bytes;
}

}  // namespace

// Checks run from cheap to costly: container and format from the header first, then one read
// through the samples. The silence verdict is a result, not an error, so the caller decides what a
// quiet recording means.
std::expected<WavCheck, AsrError> check_wav_and_silence(const std::filesystem::path& wav) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndFileCloser> file(sf_open(wav.c_str(), SFM_READ, &info));
  if (!file)
    return std::unexpected(
        AsrError::InvalidWav(std::string("无法打开 WAV: ") + sf_strerror(nullptr)));
  const int container = info.format & SF_FORMAT_TYPEMASK;
  if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX)
    return std::unexpected(AsrError::InvalidWav("无法打开 WAV: not a WAV file"));
  if (info.samplerate != kSampleRate || info.channels != 1 ||
      (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16)
    return std::unexpected(AsrError::InvalidWav("识别需要 16 kHz / 16 bit / 单声道 WAV"));

  // One pass, nothing kept: a running sum of squares.
  std::array<short, 4096> block;
  double sum = 0.0;
  std::uint64_t count = 0;
  for (;;) {
    sf_count_t got = sf_read_short(file.get(), block.data(), block.size());
    if (got <= 0) break;
    for (sf_count_t i = 0; i < got; ++i) {
      // Dividing by 32768 maps the lowest sample, -32768, to exactly -1.0, the scale kSilenceRms
      // is written for.
      double s = block[static_cast<std::size_t>(i)] / 32768.0;
      sum += s * s;
    }
    count += static_cast<std::uint64_t>(got);
  }
  // A read returns zero both at the end and on failure, so the loop's exit alone doesn't tell them
  // apart.
  if (sf_error(file.get()) != SF_ERR_NO_ERROR)
    return std::unexpected(AsrError::InvalidWav(sf_strerror(file.get())));
  if (const auto declared = declared_frames(file.get(), info);
      declared && static_cast<std::uint64_t>(*declared) > count)
    return std::unexpected(AsrError::InvalidWav("truncated WAV data: the header declares " +
                                                std::to_string(*declared) + " samples, only " +
                                                std::to_string(count) + " could be read"));
  // Comes after the truncation check, so a header that declares samples with none readable is
  // reported as truncated. It also protects the division by count below.
  if (count == 0) return std::unexpected(AsrError::InvalidWav("录音长度为 0"));

  // The limit is inclusive: 960000 samples are exactly 60 s and pass, one more is refused.
  double seconds = static_cast<double>(count) / kSampleRate;
  if (seconds > kMaxSeconds)
    return std::unexpected(AsrError::InvalidWav("每段录音需不超过 60 秒，请分段说话"));
  double rms = std::sqrt(sum / static_cast<double>(count));
  return WavCheck{seconds, rms < kSilenceRms};
}

asio::awaitable<std::expected<TranscriptRecord, AsrError>> AsrRunner::transcribe(
    std::filesystem::path wav, AsrConfig cfg) {
  // The job turns its own failures into the gate's error; only our cancellation escapes.
  // (Named, not a temporary inside co_await: GCC 12 mishandles those.)
  auto gate_job = [wav]() -> std::expected<WavCheck, AsrError> {
    try {
      return check_wav_and_silence(wav);
    } catch (const std::exception& e) {
      return std::unexpected(AsrError::InvalidWav(std::string("音频分析任务异常: ") + e.what()));
    }
  };
  // The job owns a copy of the path, since wav is still needed afterwards for the worker request
  // or the upload.
  auto gate = co_await async::spawn_blocking(std::move(gate_job));
  if (!gate) co_return std::unexpected(gate.error());

  // Started after the gate, so the time spent reading and measuring the file is not in the elapsed
  // value.
  const auto start = Clock::now();
  // Decided before the provider is looked at: a silent file gives "empty" even when recognition is
  // disabled, and neither the worker nor the cloud is asked.
  if (gate->silent)
    co_return make_record("", gate->seconds, millis_since(start), "empty", "silence-gate");

  switch (cfg.provider) {
    case AsrProvider::Disabled:
      co_return make_record("", gate->seconds, 0, "not_started", "disabled");
    case AsrProvider::LocalSenseVoice: {
      // The worker gets the path and not the audio, so it has to be able to open the file itself.
      nlohmann::json request = {{"cmd", "wav"}, {"wav", wav.string()}};
      auto reply = co_await send_worker_req(cfg, std::move(request));
      if (!reply) co_return std::unexpected(reply.error());
      std::string heard(text::trim_white_space(reply->text));
      // Must be worked out before heard is moved into the record. Text of nothing but white space
      // counts as empty too.
      std::string status = reply->silent || heard.empty() ? "empty" : "done";
      co_return make_record(std::move(heard), gate->seconds, reply->elapsed_ms, std::move(status),
                            std::string(kLocalModel));
    }
    case AsrProvider::OpenAiCompatible:
      co_return co_await transcribe_cloud(std::move(wav), gate->seconds, std::move(cfg));
  }
  // Reached when the provider value matches none of the cases above.
  co_return std::unexpected(AsrError::Message("unknown recognizer"));
}

asio::awaitable<std::expected<TranscriptRecord, AsrError>> AsrRunner::transcribe_cloud(
    std::filesystem::path wav, double seconds, AsrConfig cfg) {
  auto impl = impl_;
  const std::string key(text::trim_white_space(cfg.cloud_api_key));
  // A missing key is refused up front for the public host alone. Other base URLs may run without
  // one, and the request then carries no Authorization header.
  if (key.empty() && cfg.cloud_base_url.find(PUBLIC_CLOUD_HOST) != std::string::npos)
    co_return std::unexpected(AsrError::Cloud("请先在设置中填写云端 API Key"));
  // Cloud errors that may quote the key go through here. It refers to the trimmed key, the same
  // text that is sent, so an echoed copy matches.
  auto fail = [&key](std::string message) {
    return std::unexpected(AsrError::Cloud(redact(std::move(message), key)));
  };
  // A header value cannot carry line breaks or other control characters.
  for (unsigned char c : key)
    if ((c < 0x20 && c != '\t') || c == 0x7f) co_return fail("API key is not a valid header value");

  // The elapsed time of a cloud record covers reading the file, the upload and decoding the reply.
  const auto start = Clock::now();
  auto read_job = [wav] { return read_whole_file(wav); };
  auto bytes = co_await async::spawn_blocking(std::move(read_job));
  if (!bytes) co_return std::unexpected(AsrError::Io(bytes.error()));

  std::string base = cfg.cloud_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();

  http::Request request;
  request.method = "POST";
  request.url = base + "/audio/transcriptions";
  request.form.push_back({.name = "file",
                          .data = std::move(*bytes),
                          .file_name = upload_file_name(wav),
                          .content_type = "audio/wav"});
  request.form.push_back(
      {.name = "model", .data = cfg.cloud_model, .file_name = {}, .content_type = {}});
  if (!key.empty()) request.headers.emplace_back("Authorization", "Bearer " + key);

  auto response = co_await impl->client.send(std::move(request));
  if (!response) co_return fail(response.error());
  // An error body may hold arbitrary bytes, so it is made valid text before it joins the message
  // and is masked.
  if (!response->is_success())
    co_return fail("HTTP " + http::status_text(response->status) + ": " +
                   kestovane_base::text::lossy_utf8(response->body));

  auto reply = json::read_text<OpenAiResp>(response->body);
  if (!reply) co_return fail("error decoding response body: " + reply.error());
  std::string heard(text::trim_white_space(reply->text));
  std::string status = heard.empty() ? "empty" : "done";
  // The record names the configured model, not one reported by the service.
  co_return make_record(std::move(heard), seconds, millis_since(start), std::move(status),
                        cfg.cloud_model);
}

}  // namespace kestovane_asr
