// Scriptable double of the audio output: devices with names and formats, a fault at each
// step, and a hand-driven device. Nothing plays by itself: a test calls `pump` where a real
// device would ask for a buffer, so the data callback runs on the test's thread, when the
// test wants it, with the time stamps the test chose.
//
//   auto host = std::make_shared<FakeAudioHost>();
//   auto cable = host->add_device({.name = "CABLE Input (VB-Audio Virtual Cable)",
//                                  .config = {2, 48000, SampleFormat::F32}});
//   ... code under test builds and starts a stream on it ...
//   std::optional<std::vector<float>> out = cable->pump<float>(480);   // 10 ms, 2 channels
//   cable->raise_error("device unplugged");                            // error callback
//
// Thread-safe: the code under test may build, start and drop streams on any thread while the
// test pumps.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestovane_platform/audio_output.hpp"

namespace kestovane_platform::audio_output {

struct FakeDeviceScript {
  std::optional<std::string> name{};  // nullopt: reading the name fails ("name unavailable")
  Result<OutputConfig> config = OutputConfig{2, 48000, SampleFormat::F32};
  std::optional<std::string> build_error{};  // building a stream fails with this text
  std::optional<std::string> play_error{};   // starting a stream fails with this text
  bool hold_build = false;  // building waits until `release_build` (a device that hangs)
};

class FakeOutputDevice final : public OutputDevice {
 public:
  explicit FakeOutputDevice(FakeDeviceScript script);
  ~FakeOutputDevice() override;

  Result<std::string> name() const override;
  Result<OutputConfig> default_output_config() const override;
  Result<std::unique_ptr<OutputStream>> build_output_stream(StreamConfig config,
                                                            SampleFormat format, DataCallback data,
                                                            ErrorCallback error) override;

  // Lets a held build go on.
  void release_build();
  // Waits in real time (up to `limit`) until a build is held / a stream is playing / no
  // stream is alive any more / that many builds have ended.
  bool wait_build_held(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool wait_playing(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool wait_no_stream(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool wait_built(std::size_t streams, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The device asks the live, playing stream for `frames` frames: runs its data callback and
  // returns the filled buffer as raw bytes, or nullopt when no stream is playing.
  std::optional<std::vector<std::byte>> pump_bytes(std::size_t frames, CallbackInfo info = {});
  template <class S>
  std::optional<std::vector<S>> pump(std::size_t frames, CallbackInfo info = {}) {
    auto bytes = pump_bytes(frames, info);
    if (!bytes) return std::nullopt;
    std::vector<S> out(bytes->size() / sizeof(S));
    if (!out.empty()) std::memcpy(out.data(), bytes->data(), out.size() * sizeof(S));
    return out;
  }
  // Runs the live stream's error callback; false when no stream is alive.
  bool raise_error(std::string message);

  // What the device saw.
  std::size_t streams_built() const;
  std::optional<StreamConfig> last_stream_config() const;
  std::optional<SampleFormat> last_stream_format() const;
  bool stream_alive() const;
  bool stream_playing() const;

  struct State;  // shared with the streams it builds

 private:
  std::shared_ptr<State> state_;
};

class FakeAudioHost final : public AudioHost {
 public:
  std::shared_ptr<FakeOutputDevice> add_device(FakeDeviceScript script);
  // Enumeration fails with this text until cleared with nullopt.
  void fail_enumeration(std::optional<std::string> message);
  std::size_t enumerations() const;

  Result<std::vector<std::shared_ptr<OutputDevice>>> output_devices() override;

 private:
  mutable std::mutex m_;
  std::vector<std::shared_ptr<FakeOutputDevice>> devices_;
  std::optional<std::string> enumeration_error_;
  std::size_t enumerations_ = 0;
};

}  // namespace kestovane_platform::audio_output
