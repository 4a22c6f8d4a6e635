/*
 * Plays 16-bit samples into the VB-CABLE output device while a shortcut is held, so that an input
 * method whose microphone is the cable hears them. start opens the device on a detached thread,
 * gets its answer through ReadySlot and then presses the shortcut. push converts samples into the
 * queue that the device callback empties; finish waits for that queue to drain, releases the
 * shortcut and ends the thread. Caller, data callback and error callback share one SharedPlayback
 * under its mutex. Closing the StopChannel is what ends the thread, and the stream with it.
 */
#include "kestovane_core/wechat.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <string_view>
#include <system_error>
#include <thread>

#include "kestovane_base/async_runtime.hpp"
#include "kestovane_input/macro_exec.hpp"

namespace kestovane_core::wechat {

namespace {

constexpr std::string_view kNoCable =
    "未检测到 VB-CABLE，请安装后将微信输入法的麦克风设为 CABLE Output";
constexpr std::string_view kStartTimeout = "虚拟音频设备启动超时";
constexpr std::string_view kUnsupportedFormat = "不支持的虚拟音频输出格式：";
constexpr std::string_view kStreamBroken = "虚拟音频设备中断：";
constexpr std::string_view kQueueFull = "虚拟音频设备未及时接收鼠标音频";
constexpr std::string_view kFinishTimeout = "虚拟音频输出收尾超时";

// Ignores case for ASCII letters only; other bytes stay as they are. Both parts are needed: "CABLE
// Input (VB-Audio Virtual Cable)" matches, while "CABLE Output (VB-Audio Virtual Cable)" fails on
// the prefix.
bool is_cable_name(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string_view l(lower);
  return (l.starts_with("cable input") || l.starts_with("cable in 16 ch")) &&
         l.find("vb-audio") != std::string_view::npos;
}

// Capacity 1: the audio thread answers once, with the Playback or why it could not open.
struct ReadySlot {
  using Answer = std::expected<std::shared_ptr<SharedPlayback>, std::string>;

  std::mutex m;
  std::condition_variable cv;
  std::optional<Answer> answer;
  // Set under the same lock hold that finds no answer, so a send either comes before the give-up
  // and is received, or comes after it and is refused.
  bool receiver_gone = false;
  bool sender_gone = false;

  // False when start has given up; the caller then drops what it built.
  bool send(Answer a) {
    std::lock_guard lock(m);
    if (receiver_gone) return false;
    answer = std::move(a);
    cv.notify_all();
    return true;
  }

  // Wakes receive as soon as the thread ends without an answer, so start need not sit out the
  // whole deadline.
  void sender_done() {
    std::lock_guard lock(m);
    sender_gone = true;
    cv.notify_all();
  }

  // nullopt: no answer by `deadline`, or the thread ended without one.
  std::optional<Answer> receive(Clock::time_point deadline) {
    std::unique_lock lock(m);
    for (;;) {
      // Looked at before sender_gone: a failed open sends its reason and then ends the thread, so
      // both may be set when receive wakes, and the reason must win.
      if (answer) return std::move(answer);
      if (sender_gone) break;
      const auto now = Clock::now();
      if (now >= deadline) break;
      // A test clock moves only when the test says so; look again every millisecond.
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
      if (Clock::is_test_mode())
        wait = std::min<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(1));
      cv.wait_for(lock, wait);
    }
    receiver_gone = true;
    return std::nullopt;
  }
};

}  // namespace

namespace detail {

// No message ever travels on it: closing it tells the audio thread to end.
struct StopChannel {
  std::mutex m;
  std::condition_variable cv;
  bool closed = false;

  // The flag stays set, so a thread that reaches wait_closed after the close returns at once.
  void close() {
    std::lock_guard lock(m);
    closed = true;
    cv.notify_all();
  }
  void wait_closed() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return closed; });
  }
};

}  // namespace detail

namespace {

// The stream is a local here, so it lives exactly as long as this function: every return destroys
// it. `done` is declared first and so destroyed last, which means sender_gone is set only once the
// stream is gone. Success is sent after play, so start never presses the shortcut for a device
// that is not running.
void run_audio_thread(std::shared_ptr<audio::AudioHost> host, std::shared_ptr<ReadySlot> ready,
                      std::shared_ptr<detail::StopChannel> stop) {
  struct SenderDone {
    ReadySlot& slot;
    ~SenderDone() { slot.sender_done(); }
  } done{*ready};
  auto fail = [&](std::string text) { ready->send(std::unexpected(std::move(text))); };

  auto cable = output_device(*host);
  if (!cable) return fail(cable.error());
  auto config = cable->device->default_output_config();
  if (!config) return fail(config.error().message);
  auto playback = std::make_shared<SharedPlayback>(config->sample_rate, Clock::now());
  auto stream = output_stream(*cable->device, *config, playback);
  if (!stream) return fail(stream.error());
  if (auto played = (*stream)->play(); !played) return fail(played.error().message);
  if (!ready->send(playback)) return;  // start gave up meanwhile: the stream goes with us
  stop->wait_closed();
}

}  // namespace

std::expected<CableDevice, std::string> output_device(audio::AudioHost& host) {
  auto devices = host.output_devices();
  if (!devices) return std::unexpected(devices.error().message);
  for (auto& device : *devices) {
    auto name = device->name();
    if (!name) continue;
    if (is_cable_name(*name)) return CableDevice{device, std::move(*name)};
  }
  return std::unexpected(std::string(kNoCable));
}

std::expected<CableDevice, std::string> output_device() {
  return output_device(*audio::default_host());
}

std::expected<std::string, std::string> wechat_audio_output(audio::AudioHost& host) {
  auto cable = output_device(host);
  if (!cable) return std::unexpected(cable.error());
  return std::move(cable->name);
}

std::expected<std::string, std::string> wechat_audio_output() {
  return wechat_audio_output(*audio::default_host());
}

// Copies through operator[] while ring_ and head_ still belong together, then lays the samples out
// from 0. A full ring of 16 with head_ at 14 becomes slots 0 to 15 of the new one, and the next
// push lands in slot 16. Never shrinks.
void SampleQueue::reserve(std::size_t capacity) {
  if (capacity <= ring_.size()) return;
  std::vector<float> ring(capacity);
  for (std::size_t i = 0; i < size_; ++i) ring[i] = (*this)[i];
  ring_ = std::move(ring);
  head_ = 0;
}

void SampleQueue::push_back(float sample) {
  // The floor of 16 also covers a ring of size 0, which would make the modulo below divide by
  // zero.
  if (size_ == ring_.size()) reserve(std::max<std::size_t>(16, ring_.size() * 2));
  ring_[(head_ + size_) % ring_.size()] = sample;
  ++size_;
}

// The queue must not be empty; the caller checks that.
float SampleQueue::pop_front() {
  const float s = ring_[head_];
  head_ = (head_ + 1) % ring_.size();
  --size_;
  return s;
}

Playback::Playback(std::uint32_t device_rate, Clock::time_point now)
    : start_at(now), drained_at(now), sample_rate(device_rate) {
  queue.reserve(device_rate);
}

// Resamples by straight lines between neighbouring input samples. phase is the position between p
// and g, counted in parts of the device rate. From phase 0, a device at three times the input rate
// gets outputs at 0, 1/3 and 2/3 of each step; one at half the input rate gets an output for every
// second input.
std::expected<void, std::string> Playback::push(std::span<const std::int16_t> samples) {
  if (stream_error) return std::unexpected(*stream_error);
  const std::uint64_t rate = sample_rate;
  // Checked before anything changes, so a refused batch leaves queue, phase and previous_sample as
  // they were: it is taken whole or not at all. Multiplying before dividing keeps short batches
  // from rounding to nothing.
  if (samples.size() * rate / INPUT_SAMPLE_RATE + queue.size() > QUEUE_LIMIT_SECONDS * rate)
    return std::unexpected(std::string(kQueueFull));
  for (const std::int16_t x : samples) {
    const float g = static_cast<float>(x) / 32768.0f;
    // The first sample has no predecessor and is interpolated from itself. Output starts at p, so
    // it runs one input sample behind.
    const float p = previous_sample.value_or(g);
    previous_sample = g;
    while (phase < sample_rate) {
      queue.push_back(p + (g - p) * static_cast<float>(phase) / static_cast<float>(sample_rate));
      phase += INPUT_SAMPLE_RATE;
    }
    // The remainder stays in the member for the next sample or the next call, so cutting the input
    // into other batches gives the same output.
    phase -= sample_rate;
  }
  return {};
}

namespace {

template <class S>
audio::DataCallback data_callback(std::shared_ptr<SharedPlayback> shared) {
  return [shared](audio::OutputBuffer& buffer, const audio::CallbackInfo& info) {
    std::lock_guard lock(shared->mutex);
    const auto now = Clock::now();
    // Stream times can put playback before the callback; a negative latency counts as none.
    const auto latency = std::max(info.playback - info.callback, audio::StreamInstant::zero());
    shared->playback.fill(buffer.samples<S>(), buffer.frames, buffer.channels, now, latency);
  };
}

}  // namespace

std::expected<std::unique_ptr<audio::OutputStream>, std::string> output_stream(
    audio::OutputDevice& device, const audio::OutputConfig& config,
    std::shared_ptr<SharedPlayback> playback) {
  audio::DataCallback data;
  switch (config.sample_format) {
    case audio::SampleFormat::F32:
      data = data_callback<float>(playback);
      break;
    case audio::SampleFormat::I32:
      data = data_callback<std::int32_t>(playback);
      break;
    case audio::SampleFormat::I16:
      data = data_callback<std::int16_t>(playback);
      break;
    default:
      return std::unexpected(std::string(kUnsupportedFormat) +
                             std::string(audio::sample_format_name(config.sample_format)));
  }
  // Only records the text. The next push, or the next look in finish, reports it.
  audio::ErrorCallback on_error = [playback](const audio::Error& e) {
    std::lock_guard lock(playback->mutex);
    playback->playback.stream_error = std::string(kStreamBroken) + e.message;
  };
  auto stream =
      device.build_output_stream({config.channels, config.sample_rate}, config.sample_format,
                                 std::move(data), std::move(on_error));
  if (!stream) return std::unexpected(stream.error().message);
  return std::move(*stream);
}

WechatSession::WechatSession(std::shared_ptr<detail::StopChannel> stop,
                             std::shared_ptr<SharedPlayback> playback)
    : stop_sender_(std::move(stop)), playback_(std::move(playback)) {}

// Ends the session held so far before taking over the other. The moved-from stop_sender_ is empty,
// so the other's destructor does not close the channel that now belongs here.
WechatSession& WechatSession::operator=(WechatSession&& other) noexcept {
  if (this != &other) {
    drop();
    stop_sender_ = std::move(other.stop_sender_);
    playback_ = std::move(other.playback_);
    shortcut_ = std::move(other.shortcut_);
  }
  return *this;
}

WechatSession::~WechatSession() {
  drop();
}

// Can run twice: the first call empties the members, so the destructor finds nothing left after
// finish has dropped the session. It does not wait for the audio thread, which keeps its own
// references to the channel and the playback.
void WechatSession::drop() noexcept {
  if (stop_sender_) {
    stop_sender_->close();
    stop_sender_.reset();
  }
  playback_.reset();
  shortcut_.reset();
}

namespace {

// The input module's guard releases through a static call; give it the consuming member the
// session's adapter expects.
struct InputShortcut {
  kestovane_input::WechatShortcut held;

  static std::expected<InputShortcut, kestovane_input::InputError> press() {
    auto pressed = kestovane_input::WechatShortcut::press();
    if (!pressed) return std::unexpected(pressed.error());
    return InputShortcut{std::move(*pressed)};
  }
  std::expected<void, kestovane_input::InputError> release() && {
    return kestovane_input::WechatShortcut::release(std::move(held));
  }
};

}  // namespace

PressShortcut input_method_shortcut() {
  return adapt_shortcut<InputShortcut>(
      [](const kestovane_input::InputError& e) { return e.display(); });
}

std::expected<WechatSession, std::string> WechatSession::start(SessionOptions options) {
  if (!options.press_shortcut) options.press_shortcut = input_method_shortcut();
  auto host = options.host ? options.host : audio::default_host();
  auto stop = std::make_shared<detail::StopChannel>();
  auto ready = std::make_shared<ReadySlot>();
  try {
    // Detached, so giving up never means joining a thread still busy opening the device. The
    // lambda holds its own shares of host, ready and stop, which therefore outlive this call.
    std::thread([host, ready, stop] {
      pthread_setname_np(pthread_self(), "wechat-audio");
      run_audio_thread(host, ready, stop);
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  auto answer = ready->receive(Clock::now() + READY_WAIT);
  if (!answer) {
    stop->close();  // a late answer is dropped by the thread itself
    return std::unexpected(std::string(kStartTimeout));
  }
  if (!*answer) return std::unexpected(answer->error());

  // From here on, every way out drops the session, which ends the thread.
  WechatSession session(std::move(stop), std::move(**answer));
  auto guard = options.press_shortcut();
  if (!guard) return std::unexpected(guard.error());
  session.shortcut_ = std::move(*guard);
  {
    std::lock_guard lock(session.playback_->mutex);
    // Counted from the key press, not from the moment the device opened, which is what the
    // constructor had put here.
    session.playback_->playback.start_at = Clock::now() + START_DELAY;
  }
  return session;
}

std::expected<void, std::string> WechatSession::push(std::span<const std::int16_t> samples) {
  std::lock_guard lock(playback_->mutex);
  return playback_->playback.push(samples);
}

boost::asio::awaitable<std::expected<void, std::string>> WechatSession::finish(
    WechatSession session, std::vector<std::int16_t> tail) {
  namespace async = kestovane_base::async;
  std::optional<std::string> failure;
  if (auto pushed = session.push(tail); !pushed) {
    failure = pushed.error();
  } else {
    const auto deadline = Clock::now() + FINISH_LIMIT;
    for (;;) {
      const auto now = Clock::now();
      bool drained = false;
      {
        // The scope ends before the co_await below: a mutex must not stay locked across a
        // suspension, after which another thread may resume the coroutine.
        std::lock_guard lock(session.playback_->mutex);
        const auto& p = session.playback_->playback;
        if (p.stream_error) {
          failure = *p.stream_error;
          break;
        }
        // An empty queue alone is not enough: the margin after drained_at must have passed, and so
        // must start_at, or a session with nothing queued would end before its start time.
        drained = p.queue.empty() && now >= p.drained_at + DRAIN_MARGIN && now >= p.start_at;
      }
      if (drained) break;
      if (now >= deadline) {
        failure = std::string(kFinishTimeout);
        break;
      }
      co_await async::sleep_for(FINISH_CHECK_INTERVAL);
    }
  }
  // Key input blocks, so the keys go up on the pool for blocking calls, never on an io thread.
  // The callables are named locals: a temporary inside the co_await expression is not moved
  // from reliably by this compiler, and the session must end exactly once.
  if (failure) {
    auto drop = [s = std::move(session)]() mutable { s.drop(); };
    co_await async::spawn_blocking(std::move(drop));
    co_return std::unexpected(std::move(*failure));
  }
  auto release = [s = std::move(session)]() mutable -> std::expected<void, std::string> {
    std::expected<void, std::string> released;
    // A failed release is what the caller gets, but the session is dropped either way. The failure
    // path above skips release and reports the earlier reason.
    if (s.shortcut_) released = s.shortcut_->release();
    s.drop();
    return released;
  };
  co_return co_await async::spawn_blocking(std::move(release));
}

}  // namespace kestovane_core::wechat
