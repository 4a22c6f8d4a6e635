#pragma once

// Speech recognition: recognizer settings and records, the local worker process and the
// cloud transcription client.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "kestovane_base/json.hpp"

namespace kestovane_asr {

// ---------------------------------------------------------------------------------------
// Records

enum class AsrProvider { LocalSenseVoice, OpenAiCompatible, Disabled };

// "local_sense_voice", "open_ai_compatible", "disabled".
std::string_view provider_json_name(AsrProvider provider);
// "LocalSenseVoice", "OpenAiCompatible", "Disabled": the model name of a failed transcript.
std::string_view provider_label(AsrProvider provider);

// Default `cloud_base_url`, and the host whose presence demands an API key.
inline constexpr std::string_view DEFAULT_CLOUD_BASE_URL = "https://api.openai.com/v1";
inline constexpr std::string_view PUBLIC_CLOUD_HOST = "api.openai.com";

// Recognizer settings. Deliberately has no text form for logs: `cloud_api_key` is a secret.
struct AsrConfig {
  AsrProvider provider = AsrProvider::LocalSenseVoice;
  std::filesystem::path model_dir;
  std::size_t threads = 4;
  std::optional<std::filesystem::path> worker_python;
  std::uint64_t idle_unload_secs = 300;
  std::string cloud_base_url{DEFAULT_CLOUD_BASE_URL};
  std::string cloud_api_key;
  std::string cloud_model = "whisper-1";

  static AsrConfig default_with_dirs(std::filesystem::path model_dir,
                                     std::optional<std::filesystem::path> worker_python);

  // Writing fails only for a path that is not valid UTF-8
  // ("path contains invalid UTF-8 characters").
  std::expected<nlohmann::ordered_json, std::string> to_json() const;
  std::expected<std::string, std::string> to_json_string() const;  // compact
  std::expected<std::string, std::string> to_json_pretty() const;  // 2 spaces, no final newline

  // Reading fails with the JSON reader's texts ("missing field `threads`",
  // "duplicate field `provider`", "invalid type: ...", "unknown variant ..."); read from
  // text they carry " at line L column C". `from_json` also serves
  // `kestovane_base::json::read<AsrConfig>` inside a larger record.
  static std::expected<AsrConfig, std::string> from_json_str(std::string_view text);
  static std::expected<AsrConfig, std::string> from_json(kestovane_base::json::ValueRef value);

  bool operator==(const AsrConfig&) const = default;
};

// The transcript of one recording, also the content of its transcript file.
struct TranscriptRecord {
  std::string text;
  double seconds = 0.0;
  std::uint64_t elapsed_ms = 0;
  std::string status;
  std::string model;
  std::string updated;
  std::optional<std::string> error;

  // The placeholder for a recording without a stored transcript.
  static TranscriptRecord not_started();

  nlohmann::ordered_json to_json() const;
  std::string to_json_string() const;  // compact
  std::string to_json_pretty() const;  // 2 spaces, no final newline
  static std::expected<TranscriptRecord, std::string> from_json_str(std::string_view text);
  static std::expected<TranscriptRecord, std::string> from_json(
      kestovane_base::json::ValueRef value);

  bool operator==(const TranscriptRecord&) const = default;
};

// Local recognizer status as the pages show it.
struct ModelStatus {
  bool installed = false;
  std::string model_dir;
  bool runtime_available = false;
  std::string runtime_hint;

  nlohmann::ordered_json to_json() const;
  std::string to_json_string() const;

  bool operator==(const ModelStatus&) const = default;
};

class AsrError {
 public:
  enum class Kind { InvalidWav, Message, Cloud, ModelDownload, Io };

  static AsrError InvalidWav(std::string message);
  static AsrError Message(std::string message);
  static AsrError Cloud(std::string message);
  static AsrError ModelDownload(std::string message);
  static AsrError Io(std::error_code error);

  Kind kind() const { return kind_; }
  // What the kind carries (for Io, the system's text of the error).
  const std::string& message() const { return message_; }
  std::error_code io_error() const { return io_; }
  // The display text: "invalid wav: {}", "{}", "cloud ASR failed: {}",
  // "model download failed: {}", "io error: {}".
  std::string to_string() const;

  bool operator==(const AsrError&) const = default;

 private:
  AsrError(Kind kind, std::string message, std::error_code io = {})
      : kind_(kind), message_(std::move(message)), io_(io) {}
  Kind kind_;
  std::string message_;
  std::error_code io_;
};

// True when the folder holds both "model.int8.onnx" and "tokens.txt".
bool is_sensevoice_installed(const std::filesystem::path& dir);

// ---------------------------------------------------------------------------------------
// Worker line protocol

// The worker program, run as `python -c WORKER_SCRIPT <model_dir> <threads>`.
extern const std::string_view WORKER_SCRIPT;

// One reply line of the worker.
struct WorkerResp {
  bool ok = false;
  std::string text;
  bool silent = false;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> error;

  // Reads one reply line; white space around the object is allowed.
  static std::expected<WorkerResp, std::string> from_json_str(std::string_view line);
  static std::expected<WorkerResp, std::string> from_json(kestovane_base::json::ValueRef value);

  bool operator==(const WorkerResp&) const = default;
};

// ---------------------------------------------------------------------------------------
// Worker process manager and transcription

// Little-endian bytes of the samples in standard Base64 ("" for no samples).
std::string pcm_i16_to_b64(std::span<const std::int16_t> samples);

// The interpreter for the worker: the configured one, the managed runtime's, or a
// development fallback; none when no candidate exists as a file.
std::optional<std::filesystem::path> detect_worker_python(
    const std::optional<std::filesystem::path>& configured);

// Status from the files alone (no warm-up outcome).
ModelStatus inspect_model_status(const AsrConfig& cfg);

// WAV gate: length in seconds and whether the recording is silent.
struct WavCheck {
  double seconds = 0.0;
  bool silent = false;
};
// Blocking.
std::expected<WavCheck, AsrError> check_wav_and_silence(const std::filesystem::path& wav);

// Limits of the runner; tests shorten them. The worker waits and the idle time run on
// kestovane_base::async::Clock, so a TestClock drives them too.
struct AsrRunnerOptions {
  std::chrono::milliseconds ready_timeout{25'000};
  std::chrono::milliseconds reply_timeout{20'000};
  std::chrono::milliseconds cancel_timeout{1'000};
  std::chrono::milliseconds cloud_connect_timeout{10'000};
  std::chrono::milliseconds cloud_total_timeout{30'000};
  // A transcription reply is a short JSON object; anything near this size is not one.
  std::size_t cloud_max_reply_bytes = 1 << 20;
};

class AsrRunner {
 public:
  explicit AsrRunner(boost::asio::any_io_executor executor, AsrRunnerOptions options = {});
  ~AsrRunner();  // kills a running worker
  AsrRunner(const AsrRunner&) = delete;
  AsrRunner& operator=(const AsrRunner&) = delete;

  // Brings the local worker up without a request; succeeds at once for other providers.
  boost::asio::awaitable<std::expected<void, AsrError>> warmup(AsrConfig cfg);

  // One request and its reply, under the worker lock.
  boost::asio::awaitable<std::expected<WorkerResp, AsrError>> send_worker_req(
      AsrConfig cfg, nlohmann::json request);

  // A reply and which worker process gave it: `generation` changes with every start of a
  // worker, so a caller whose requests belong together (a stream) can tell that the worker
  // it talked to earlier was replaced in between, even when no request of its own failed.
  struct WorkerReply {
    WorkerResp resp;
    std::uint64_t generation = 0;
  };
  boost::asio::awaitable<std::expected<WorkerReply, AsrError>> send_worker_req_with_generation(
      AsrConfig cfg, nlohmann::json request);

  // Blocking (file checks and a short lock); run it on the blocking pool.
  ModelStatus model_status(const AsrConfig& cfg) const;

  // True when it stopped a worker idle for at least `idle_secs` (0 never stops it).
  boost::asio::awaitable<bool> unload_if_idle(std::uint64_t idle_secs);

  // Best effort; never starts a worker.
  boost::asio::awaitable<void> stream_cancel(std::uint64_t session);

  boost::asio::awaitable<void> shutdown();
  // Kills the running worker at once, without waiting for the worker lock: for a shutdown
  // whose time ran out while a request held it. That request then fails and reaps the worker;
  // the next one starts a fresh one. Thread-safe; nothing happens when no worker runs.
  void kill_worker_now();

  // Whole-file recognition with the recognizer the settings choose.
  boost::asio::awaitable<std::expected<TranscriptRecord, AsrError>> transcribe(
      std::filesystem::path wav, AsrConfig cfg);

  // The cloud stage of `transcribe`, given the gate's length.
  boost::asio::awaitable<std::expected<TranscriptRecord, AsrError>> transcribe_cloud(
      std::filesystem::path wav, double seconds, AsrConfig cfg);

  struct Impl;  // opaque

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestovane_asr
