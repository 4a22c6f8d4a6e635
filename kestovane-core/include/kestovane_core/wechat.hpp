// The WeChat voice route: dictation audio is played into the virtual audio cable, whose
// recording end the WeChat input method listens to, while that input method's dictation
// shortcut is held.
//
// A session owns three things, dropped in this order: the stop channel of the "wechat-audio"
// thread (which owns the output stream), the shared `Playback` queue, and the held shortcut.
// Dropping a session therefore stops the output at once, discards queued audio and releases
// the keys.
//
// Time is the toolkit's `Clock`, so tests drive every wait (the 2 s start, the 500 ms delay,
// the 4 s finish) with a `TestClock`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "kestovane_base/async_time.hpp"
#include "kestovane_platform/audio_output.hpp"

namespace kestovane_core::wechat {

using Clock = kestovane_base::async::Clock;
namespace audio = kestovane_platform::audio_output;

inline constexpr std::uint32_t INPUT_SAMPLE_RATE = 16000;
inline constexpr std::uint32_t QUEUE_LIMIT_SECONDS = 3;
inline constexpr auto START_DELAY = std::chrono::milliseconds(500);
inline constexpr auto READY_WAIT = std::chrono::seconds(2);
inline constexpr auto FINISH_CHECK_INTERVAL = std::chrono::milliseconds(10);
inline constexpr auto DRAIN_MARGIN = std::chrono::milliseconds(80);
inline constexpr auto FINISH_LIMIT = std::chrono::seconds(4);

// ---- the cable -------------------------------------------------------------------------

struct CableDevice {
  std::shared_ptr<audio::OutputDevice> device;
  std::string name;  // as the platform gives it
};

// The first output device whose ASCII-lower-cased name begins with "cable input" or
// "cable in 16 ch" and contains "vb-audio"; names that cannot be read are skipped. Blocking.
std::expected<CableDevice, std::string> output_device(audio::AudioHost& host);
std::expected<CableDevice, std::string> output_device();  // the default host

// Only the cable's name. Blocking.
std::expected<std::string, std::string> wechat_audio_output(audio::AudioHost& host);
std::expected<std::string, std::string> wechat_audio_output();

// ---- the playback queue ----------------------------------------------------------------

// Double-ended queue of samples on a ring that only grows when a push needs it, so taking
// samples in the data callback never touches the allocator.
class SampleQueue {
 public:
  void reserve(std::size_t capacity);
  void push_back(float sample);
  float pop_front();  // not empty
  float operator[](std::size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return ring_.size(); }

 private:
  std::vector<float> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Device sample from a float in -1..1: f32 as it is; i32 as s x 2^31 rounded toward zero and
// saturated; i16 as s x 32768 clamped to -32768..32767 and rounded toward zero.
template <class S>
S to_device_sample(float s) {
  if constexpr (std::is_same_v<S, float>) {
    return s;
  } else if constexpr (std::is_same_v<S, std::int32_t>) {
    const double v = static_cast<double>(s) * 2147483648.0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
  } else {
    static_assert(std::is_same_v<S, std::int16_t>);
    float v = s * 32768.0f;
    if (v > 32767.0f) v = 32767.0f;
    if (v < -32768.0f) v = -32768.0f;
    return static_cast<std::int16_t>(v);
  }
}

// Shared between the session and the stream's callbacks, always under `SharedPlayback::mutex`.
struct Playback {
  Playback(std::uint32_t device_rate, Clock::time_point now);

  SampleQueue queue;  // at the device rate, oldest first
  std::optional<std::string> stream_error;
  std::optional<float> previous_sample;  // left end of the interpolation
  Clock::time_point start_at;            // nothing is played before this
  Clock::time_point drained_at;          // when the last sample taken will have been heard
  std::uint32_t phase = 0;  // one input sample is `sample_rate`, one output sample 16000
  std::uint32_t sample_rate;

  // Converts 16 kHz samples to the device rate (linear, one input sample of delay) and queues
  // them; refuses the whole push when the queue would hold more than 3 s, and fails with the
  // stream's error once there is one.
  std::expected<void, std::string> push(std::span<const std::int16_t> samples);

  // The data callback's work: fills `frames` frames of `channels` samples, every channel of a
  // frame with the same sample; silence before `start_at` and once the queue is empty.
  template <class S>
  void fill(std::span<S> out, std::size_t frames, std::uint16_t channels, Clock::time_point now,
            Clock::duration latency) {
    const bool may_play = now >= start_at;
    std::size_t last_taken = 0;
    for (std::size_t k = 0; k < frames; ++k) {
      float s = 0.0f;
      if (may_play && !queue.empty()) {
        s = queue.pop_front();
        last_taken = k + 1;
      }
      const S v = to_device_sample<S>(s);
      for (std::uint16_t c = 0; c < channels; ++c) out[k * channels + c] = v;
    }
    if (last_taken > 0) {
      drained_at = now + latency +
                   std::chrono::nanoseconds(static_cast<std::int64_t>(last_taken) * 1'000'000'000 /
                                            sample_rate);
    }
  }
};

struct SharedPlayback {
  SharedPlayback(std::uint32_t device_rate, Clock::time_point now) : playback(device_rate, now) {}
  std::mutex mutex;
  Playback playback;
};

// The stream for the device's sample format (f32, i32 or i16) with its data and error
// callbacks; any other format fails with "不支持的虚拟音频输出格式：" and its name.
std::expected<std::unique_ptr<audio::OutputStream>, std::string> output_stream(
    audio::OutputDevice& device, const audio::OutputConfig& config,
    std::shared_ptr<SharedPlayback> playback);

// ---- the shortcut ------------------------------------------------------------------------

// The held dictation shortcut. Dropping a guard that still holds the keys releases them.
class ShortcutGuard {
 public:
  virtual ~ShortcutGuard() = default;
  // Lets the keys go; the guard holds nothing afterwards, whatever the outcome.
  virtual std::expected<void, std::string> release() = 0;
};

// Presses the shortcut and hands back its guard, or the reason it could not.
using PressShortcut = std::function<std::expected<std::unique_ptr<ShortcutGuard>, std::string>()>;

// Adapter for an input-side shortcut type with
//   static std::expected<Shortcut, E> press();
//   std::expected<void, E> release() &&;   // consumes; the destructor releases a held one
// and an `error_text(const E&)` that gives the error's display text.
template <class Shortcut, class ErrorText>
PressShortcut adapt_shortcut(ErrorText error_text) {
  class Guard final : public ShortcutGuard {
   public:
    Guard(Shortcut s, ErrorText text) : held_(std::move(s)), text_(std::move(text)) {}
    std::expected<void, std::string> release() override {
      if (!held_) return {};
      auto shortcut = std::move(*held_);
      held_.reset();
      auto r = std::move(shortcut).release();
      if (!r) return std::unexpected(std::string(text_(r.error())));
      return {};
    }

   private:
    std::optional<Shortcut> held_;  // its own destructor releases what it still holds
    ErrorText text_;
  };
  return [error_text]() -> std::expected<std::unique_ptr<ShortcutGuard>, std::string> {
    auto pressed = Shortcut::press();
    if (!pressed) return std::unexpected(std::string(error_text(pressed.error())));
    return std::make_unique<Guard>(std::move(*pressed), error_text);
  };
}

// ---- the session -------------------------------------------------------------------------

// The input method's dictation shortcut (left Ctrl + left Win) on the process's keyboard.
PressShortcut input_method_shortcut();

struct SessionOptions {
  std::shared_ptr<audio::AudioHost> host;  // null: the default host
  PressShortcut press_shortcut;            // empty: input_method_shortcut()
};

namespace detail {
struct StopChannel;
}

class WechatSession {
 public:
  // Opens the cable on the "wechat-audio" thread (waiting up to 2 s for it), presses the
  // shortcut and arms playback 500 ms later. Blocking: run it on the pool for blocking calls.
  static std::expected<WechatSession, std::string> start(SessionOptions options);

  // Queues 16 kHz samples; takes the queue's lock briefly and never waits for the device.
  std::expected<void, std::string> push(std::span<const std::int16_t> samples);

  // Queues the tail, waits (checking every 10 ms, for at most 4 s) until the device has
  // played everything and 80 ms more, then releases the shortcut and stops the output. Every
  // failure drops the session: the output stops and the shortcut guard lets the keys go.
  // The shortcut is released on the pool for blocking calls.
  static boost::asio::awaitable<std::expected<void, std::string>> finish(
      WechatSession session, std::vector<std::int16_t> tail);

  WechatSession(WechatSession&& other) noexcept = default;
  WechatSession& operator=(WechatSession&& other) noexcept;
  ~WechatSession();

  // The shared queue, for diagnostics and tests.
  const std::shared_ptr<SharedPlayback>& playback() const { return playback_; }

 private:
  WechatSession(std::shared_ptr<detail::StopChannel> stop,
                std::shared_ptr<SharedPlayback> playback);
  // Stop channel, then Playback, then shortcut: the output ends before the keys go up.
  void drop() noexcept;

  std::shared_ptr<detail::StopChannel> stop_sender_;
  std::shared_ptr<SharedPlayback> playback_;
  std::unique_ptr<ShortcutGuard> shortcut_;
};

}  // namespace kestovane_core::wechat
