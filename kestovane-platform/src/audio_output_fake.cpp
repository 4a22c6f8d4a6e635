/*
 * Stands in for an audio device in tests, with no sound and no thread of its own. A test builds a
 * stream, plays it, then calls pump_bytes to have the data callback fill one buffer, or
 * raise_error to run the error callback. Device and streams share one State behind one mutex, and
 * the wait_ methods sleep on its condition variable until another thread brings about what they
 * look for. A script given at construction decides which calls fail.
 */
#include "kestovane_platform/audio_output_fake.hpp"

#include <chrono>
#include <cstdint>

namespace kestovane_platform::audio_output {

// Held by shared_ptr from the device and from its streams, so a stream that outlives its device
// can still lock the mutex in its destructor.
struct FakeOutputDevice::State {
  struct Live {
    std::uint64_t id = 0;
    StreamConfig config;
    SampleFormat format = SampleFormat::F32;
    DataCallback data;
    ErrorCallback error;
    bool playing = false;
  };

  explicit State(FakeDeviceScript s) : script(std::move(s)) {}

  mutable std::mutex m;
  std::condition_variable cv;
  FakeDeviceScript script;
  bool build_held = false;
  bool build_released = false;
  std::size_t streams_built = 0;
  // Ids only rise, so the handle of a replaced stream does not match a later one.
  std::uint64_t next_id = 1;
  std::optional<StreamConfig> last_config;
  std::optional<SampleFormat> last_format;
  std::optional<Live> live;
};

namespace {

class FakeStream final : public OutputStream {
 public:
  FakeStream(std::shared_ptr<FakeOutputDevice::State> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}

  ~FakeStream() override {
    // Taking the lock waits for a pump in progress, so no callback outlives the stream.
    std::lock_guard lock(state_->m);
    // Building stream 2 while 1 exists replaces the live entry; destroying 1 then finds id 2 and
    // leaves it alone.
    if (state_->live && state_->live->id == id_) state_->live.reset();
    state_->cv.notify_all();
  }

  Result<void> play() override {
    std::lock_guard lock(state_->m);
    if (state_->script.play_error) return std::unexpected(Error{*state_->script.play_error});
    if (state_->live && state_->live->id == id_) state_->live->playing = true;
    state_->cv.notify_all();
    return {};
  }

  Result<void> pause() override {
    std::lock_guard lock(state_->m);
    if (state_->live && state_->live->id == id_) state_->live->playing = false;
    return {};
  }

 private:
  std::shared_ptr<FakeOutputDevice::State> state_;
  std::uint64_t id_;
};

}  // namespace

FakeOutputDevice::FakeOutputDevice(FakeDeviceScript script)
    : state_(std::make_shared<State>(std::move(script))) {}

FakeOutputDevice::~FakeOutputDevice() = default;

Result<std::string> FakeOutputDevice::name() const {
  std::lock_guard lock(state_->m);
  if (!state_->script.name) return std::unexpected(Error{"name unavailable"});
  return *state_->script.name;
}

Result<OutputConfig> FakeOutputDevice::default_output_config() const {
  std::lock_guard lock(state_->m);
  return state_->script.config;
}

Result<std::unique_ptr<OutputStream>> FakeOutputDevice::build_output_stream(StreamConfig config,
                                                                            SampleFormat format,
                                                                            DataCallback data,
                                                                            ErrorCallback error) {
  std::unique_lock lock(state_->m);
  if (state_->script.hold_build) {
    state_->build_held = true;
    state_->cv.notify_all();
    // The wait gives up the mutex, so release_build can get in. build_released is not set back, so
    // one release, even an early one, lets later builds through as well.
    state_->cv.wait(lock, [&] { return state_->build_released; });
  }
  // Counted and recorded before the scripted failure, so wait_built and last_stream_config see
  // failed attempts too. Waiters notified below get the mutex only once this call is done with it.
  ++state_->streams_built;
  state_->last_config = config;
  state_->last_format = format;
  state_->cv.notify_all();
  if (state_->script.build_error) return std::unexpected(Error{*state_->script.build_error});
  const auto id = state_->next_id++;
  state_->live = State::Live{id, config, format, std::move(data), std::move(error), false};
  return std::make_unique<FakeStream>(state_, id);
}

void FakeOutputDevice::release_build() {
  std::lock_guard lock(state_->m);
  state_->build_released = true;
  state_->cv.notify_all();
}

namespace {

// The predicate runs with the mutex held, so it may read the state directly. A condition already
// met returns at once; false means the limit ran out first.
template <class Pred>
bool wait_real(FakeOutputDevice::State& s, std::chrono::milliseconds limit, Pred pred) {
  std::unique_lock lock(s.m);
  return s.cv.wait_for(lock, limit, pred);
}

}  // namespace

bool FakeOutputDevice::wait_build_held(std::chrono::milliseconds limit) {
  return wait_real(*state_, limit, [&] { return state_->build_held; });
}

bool FakeOutputDevice::wait_playing(std::chrono::milliseconds limit) {
  return wait_real(*state_, limit, [&] { return state_->live && state_->live->playing; });
}

bool FakeOutputDevice::wait_no_stream(std::chrono::milliseconds limit) {
  return wait_real(*state_, limit, [&] { return !state_->live; });
}

bool FakeOutputDevice::wait_built(std::size_t streams, std::chrono::milliseconds limit) {
  return wait_real(*state_, limit, [&] { return state_->streams_built >= streams; });
}

// Runs the data callback on the caller's thread with the mutex held, so the callback must not call
// the device or destroy its stream, which would lock the same mutex again. Two channels of F32 for
// 480 frames give 480 * 2 * 4 = 3840 bytes. Without a playing stream the result is nullopt.
std::optional<std::vector<std::byte>> FakeOutputDevice::pump_bytes(std::size_t frames,
                                                                   CallbackInfo info) {
  std::lock_guard lock(state_->m);
  if (!state_->live || !state_->live->playing) return std::nullopt;
  auto& live = *state_->live;
  std::vector<std::byte> bytes(frames * live.config.channels * sample_bytes(live.format),
                               std::byte{0x5a});  // stale garbage the callback must overwrite
  OutputBuffer buffer{bytes, frames, live.config.channels, live.format};
  live.data(buffer, info);
  return bytes;
}

// Reaches a paused stream as well as a playing one. The error callback runs under the mutex, with
// the same limits as the one in pump_bytes.
bool FakeOutputDevice::raise_error(std::string message) {
  std::lock_guard lock(state_->m);
  if (!state_->live) return false;
  state_->live->error(Error{std::move(message)});
  return true;
}

std::size_t FakeOutputDevice::streams_built() const {
  std::lock_guard lock(state_->m);
  return state_->streams_built;
}

std::optional<StreamConfig> FakeOutputDevice::last_stream_config() const {
  std::lock_guard lock(state_->m);
  return state_->last_config;
}

std::optional<SampleFormat> FakeOutputDevice::last_stream_format() const {
  std::lock_guard lock(state_->m);
  return state_->last_format;
}

bool FakeOutputDevice::stream_alive() const {
  std::lock_guard lock(state_->m);
  return state_->live.has_value();
}

bool FakeOutputDevice::stream_playing() const {
  std::lock_guard lock(state_->m);
  return state_->live && state_->live->playing;
}

std::shared_ptr<FakeOutputDevice> FakeAudioHost::add_device(FakeDeviceScript script) {
  auto device = std::make_shared<FakeOutputDevice>(std::move(script));
  std::lock_guard lock(m_);
  devices_.push_back(device);
  return device;
}

void FakeAudioHost::fail_enumeration(std::optional<std::string> message) {
  std::lock_guard lock(m_);
  enumeration_error_ = std::move(message);
}

std::size_t FakeAudioHost::enumerations() const {
  std::lock_guard lock(m_);
  return enumerations_;
}

// Failed calls count as well. The devices handed out are the same objects that add_device
// returned.
Result<std::vector<std::shared_ptr<OutputDevice>>> FakeAudioHost::output_devices() {
  std::lock_guard lock(m_);
  ++enumerations_;
  if (enumeration_error_) return std::unexpected(Error{*enumeration_error_});
  return std::vector<std::shared_ptr<OutputDevice>>(devices_.begin(), devices_.end());
}

}  // namespace kestovane_platform::audio_output
