// Audio output: the small surface the client needs to play sound into a named device.
//
// A host lists its output devices; a device has a name and a default output configuration
// (channels, rate, sample format) and builds output streams. A stream is created paused; once
// started, the audio library calls its data callback on a thread of its own each time the
// device wants a buffer ("fill these frames"), with the time stamps that give the latency, and
// its error callback when the stream breaks. Dropping the stream stops the output; after the
// destructor returns neither callback runs again.
//
// Failures come back as `Error` values carrying the audio library's own text. `default_host()`
// is the PulseAudio back end unless a test installed another host with `ScopedOverride`; the
// scriptable double lives in audio_output_fake.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestovane_platform::audio_output {

struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Sample formats a device may report. Samples are native-endian and interleaved by frame.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64, ALaw, ULaw };

// "i8", "i16", "i24", "i32", "i64", "u8", "u16", "u32", "u64", "f32", "f64", "alaw", "ulaw".
std::string_view sample_format_name(SampleFormat format);
// Bytes per sample; 0 for formats a stream cannot carry here (i24, alaw, ulaw are stored
// packed by some back ends, so buffers never use them).
std::size_t sample_bytes(SampleFormat format);

struct OutputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat sample_format = SampleFormat::F32;
  friend bool operator==(const OutputConfig&, const OutputConfig&) = default;
};

// What a stream is built with; the buffer size is always the back end's default.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// A point on the stream's own steady clock; only differences mean anything.
using StreamInstant = std::chrono::nanoseconds;

struct CallbackInfo {
  StreamInstant callback{};  // when the callback was called
  StreamInstant playback{};  // when the first frame of this buffer will be heard
};

// One buffer to fill: `frames` frames of `channels` interleaved samples of `format`.
struct OutputBuffer {
  std::span<std::byte> bytes;
  std::size_t frames = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;

  // The samples as `S`, which must match `format` (float for f32, std::int16_t for i16, ...).
  template <class S>
  std::span<S> samples() const {
    return {reinterpret_cast<S*>(bytes.data()), frames * channels};
  }
};

// Called on the library's thread. Must not block for long, and should not allocate.
using DataCallback = std::function<void(OutputBuffer& buffer, const CallbackInfo& info)>;
using ErrorCallback = std::function<void(const Error& error)>;

class OutputStream {
 public:
  // Stops the output; no callback runs once it has returned.
  virtual ~OutputStream() = default;
  virtual Result<void> play() = 0;
  virtual Result<void> pause() = 0;
};

class OutputDevice {
 public:
  virtual ~OutputDevice() = default;
  // The name the system shows for the device ("CABLE Input (VB-Audio Virtual Cable)").
  virtual Result<std::string> name() const = 0;
  virtual Result<OutputConfig> default_output_config() const = 0;
  virtual Result<std::unique_ptr<OutputStream>> build_output_stream(StreamConfig config,
                                                                    SampleFormat format,
                                                                    DataCallback data,
                                                                    ErrorCallback error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The devices that support output, in the system's order. Blocking.
  virtual Result<std::vector<std::shared_ptr<OutputDevice>>> output_devices() = 0;
};

// PulseAudio back end. `server` as libpulse takes it ("unix:/path/pa.sock"); nullopt uses the
// library's own choice ($PULSE_SERVER, then the user's default server). Devices are the
// server's sinks, named by their description; a stream is a playback stream on that sink.
std::shared_ptr<AudioHost> make_pulse_host(std::optional<std::string> server = std::nullopt);

// The process-wide host: the PulseAudio one, or a test's override.
std::shared_ptr<AudioHost> default_host();

// Installs `host` as the process-wide host for its lifetime (tests). Overrides nest.
class ScopedOverride {
 public:
  explicit ScopedOverride(std::shared_ptr<AudioHost> host);
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::shared_ptr<AudioHost> previous_;
};

}  // namespace kestovane_platform::audio_output
