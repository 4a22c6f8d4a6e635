// PulseAudio back end of the audio output: sinks are the devices, a corked playback stream on
// a sink is the output stream, and the stream's write request is the device asking for a
// buffer. Each enumeration and each stream has its own threaded main loop and connection, so
// a stream lives and dies independently of whoever listed the devices.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "kestovane_platform/audio_output.hpp"

namespace kestovane_platform::audio_output {

namespace {

// What a stream asks the server to keep queued: close to a shared-mode audio engine period,
// so that "played" and "handed to the device" stay tens of milliseconds apart.
constexpr pa_usec_t kTargetLatencyUs = 30'000;
// Becomes minreq, the smallest step in which the server asks for more, so the 30 ms queue is
// refilled about 10 ms at a time.
constexpr pa_usec_t kRequestUs = 10'000;

// Instants count from the steady clock's epoch, so they compare only with other steady clock
// readings and not with wall time.
StreamInstant steady_now() {
  return std::chrono::duration_cast<StreamInstant>(
      std::chrono::steady_clock::now().time_since_epoch());
}

// Byte order and 24-bit packing are dropped: S24LE and S24_32BE both give I24. The result
// therefore describes a sink but does not lead back to its exact PulseAudio format.
std::optional<SampleFormat> from_pulse(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8:
      return SampleFormat::U8;
    case PA_SAMPLE_ALAW:
      return SampleFormat::ALaw;
    case PA_SAMPLE_ULAW:
      return SampleFormat::ULaw;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::I16;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return SampleFormat::F32;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      return SampleFormat::I32;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return SampleFormat::I24;
    default:
      return std::nullopt;
  }
}

// Narrower than from_pulse: ALaw, ULaw and I24 give nullopt, so a sink may report a default format
// that build_output_stream refuses. The NE constants pick the machine's own byte order, which lets
// the data callback write ordinary integers and floats.
std::optional<pa_sample_format_t> to_pulse(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    case SampleFormat::I16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32NE;
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32NE;
    default:
      return std::nullopt;
  }
}

// One threaded main loop with one connected context.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The loop is stopped first, with its lock free; once its thread has ended, the context can be
  // taken apart without locking. The state callback goes before the disconnect, which would
  // otherwise report a terminated connection through on_broken. A null loop means there is nothing
  // to release.
  ~Connection() {
    if (!loop_) return;
    pa_threaded_mainloop_stop(loop_);
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    pa_threaded_mainloop_free(loop_);
  }

  // Called once per Connection, from a thread other than the loop's. After a failure the members
  // stay as they are and the destructor releases them. Without a server name the library picks its
  // default, and NOAUTOSPAWN keeps it from starting a daemon.
  Result<void> open(const std::optional<std::string>& server, const char* client_name) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return std::unexpected(Error{"pa_threaded_mainloop_new() failed"});
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), client_name);
    if (!ctx_) return std::unexpected(Error{"pa_context_new() failed"});
    pa_context_set_state_callback(ctx_, &Connection::on_state, this);
    if (pa_context_connect(ctx_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0)
      return std::unexpected(error());
    if (pa_threaded_mainloop_start(loop_) < 0)
      return std::unexpected(Error{"pa_threaded_mainloop_start() failed"});
    Lock lock(*this);
    // The state is read before each wait, since the context may have become ready before this
    // thread got the lock; that signal would have found nobody waiting.
    for (;;) {
      auto st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(st)) return std::unexpected(error());
      wait();
    }
  }

  // The context's last error as the library words it.
  Error error() const { return Error{pa_strerror(pa_context_errno(ctx_))}; }

  // Waits for an operation with the loop locked; false when the connection went away first.
  bool await(pa_operation* op) {
    // Takes over the caller's reference to the operation and drops it before returning; a null
    // operation is a request that could not be issued. The wait ends only on a signal, so the
    // operation's own callback must call signal(). A lost connection wakes it through on_state.
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) break;
      wait();
    }
    bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

  // The caller holds the lock; waiting releases it so that the loop thread can run callbacks, and
  // takes it again before returning.
  void wait() { pa_threaded_mainloop_wait(loop_); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  pa_context* context() const { return ctx_; }

  // Guards everything the loop thread also touches. Callbacks already run with this lock held, so
  // they must not create a Lock themselves, and the Connection has to outlive it.
  class Lock {
   public:
    explicit Lock(Connection& c) : c_(c) { pa_threaded_mainloop_lock(c_.loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(c_.loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    Connection& c_;
  };

  // Called on the loop's thread when the connection breaks after it was ready.
  std::function<void(const Error&)> on_broken;

 private:
  static void on_state(pa_context* ctx, void* self) {
    auto* c = static_cast<Connection*>(self);
    auto st = pa_context_get_state(ctx);
    // While open() is still waiting, on_broken is empty, so an early failure reaches the caller
    // only as the result of open().
    if ((st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) && c->on_broken)
      c->on_broken(c->error());
    c->signal();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// Calls come in on the user's threads and take the connection's lock, while the data and error
// callbacks run on the loop thread. Neither callback may therefore call play() or pause() or
// destroy the stream.
class PulseStream final : public OutputStream {
 public:
  PulseStream(DataCallback data, ErrorCallback error)
      : data_(std::move(data)), error_(std::move(error)) {}

  ~PulseStream() override {
    {
      // The inner block gives the lock back before conn_ is destroyed, because stopping the loop
      // waits for its thread and must not happen with the lock held.
      Connection::Lock lock(conn_);
      // Callbacks run only on the loop thread under this lock, so none runs after this.
      conn_.on_broken = nullptr;
      // The callbacks are cleared before the disconnect, so that an intended end is not reported
      // as an error.
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
  }

  Result<void> open(const std::optional<std::string>& server, const std::string& sink,
                    StreamConfig config, pa_sample_format_t format) {
    if (auto r = conn_.open(server, "kestovane-output"); !r) return r;
    Connection::Lock lock(conn_);
    pa_sample_spec spec{format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    // Checked before the spec is used: a valid one has a frame size above zero, which on_write
    // divides by.
    if (!pa_sample_spec_valid(&spec)) return std::unexpected(Error{pa_strerror(PA_ERR_INVALID)});
    frame_bytes_ = pa_frame_size(&spec);
    stream_ = pa_stream_new(conn_.context(), "Kestovane dictation", &spec, nullptr);
    if (!stream_) return std::unexpected(conn_.error());
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
    pa_buffer_attr attr;
    // The value -1 leaves a field to the server. For 48000 Hz stereo I16, a frame is 4 bytes, so
    // tlength is 5760 bytes (30 ms) and minreq 1920 (10 ms).
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatencyUs, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kRequestUs, &spec));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // Corked means silent until play(). The two timing flags keep the latency up to date, so that
    // on_write can ask for it without a round trip. ADJUST_LATENCY makes tlength cover the sink's
    // own buffer too, and DONT_MOVE ties the stream to the chosen sink.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_playback(stream_, sink.c_str(), &attr, flags, nullptr, nullptr) < 0)
      return std::unexpected(conn_.error());
    for (;;) {
      auto st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) return std::unexpected(conn_.error());
      conn_.wait();
    }
    // Until here failures are returned to the caller; from here on they go to the error callback.
    // Both lines run under the lock, so no callback sees one without the other.
    ready_ = true;
    conn_.on_broken = [this](const Error& e) { report(e); };
    return {};
  }

  Result<void> play() override { return cork(false); }
  Result<void> pause() override { return cork(true); }

 private:
  Result<void> cork(bool paused) {
    Connection::Lock lock(conn_);
    // A finished operation only means that the server answered. Whether it agreed is in
    // last_success_, which on_success sets on the loop thread before it wakes this wait.
    if (!stream_ || !conn_.await(pa_stream_cork(stream_, paused ? 1 : 0, &on_success, this)))
      return std::unexpected(conn_.error());
    if (!last_success_) return std::unexpected(conn_.error());
    return {};
  }

  void report(const Error& e) {
    // One lost connection can arrive through both the context's and the stream's state callback;
    // the user hears of the first one only.
    if (ready_ && !reported_ && error_) {
      reported_ = true;
      error_(e);
    }
  }

  static void on_success(pa_stream*, int success, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    s->last_success_ = success != 0;
    s->conn_.signal();
  }

  static void on_state(pa_stream* stream, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    auto st = pa_stream_get_state(stream);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) s->report(s->conn_.error());
    s->conn_.signal();
  }

  static void on_write(pa_stream* stream, std::size_t nbytes, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    // Only whole frames are handed out: with 4-byte frames a request for 1922 bytes becomes 480
    // frames, or 1920 bytes.
    const auto frames = nbytes / s->frame_bytes_;
    if (frames == 0) return;
    void* data = nullptr;
    std::size_t size = frames * s->frame_bytes_;
    if (pa_stream_begin_write(stream, &data, &size) < 0 || !data) return;
    // pa_stream_begin_write may lower size, so the frames are counted again: 1022 bytes granted
    // leave 255 frames, or 1020 bytes.
    const auto frames_given = size / s->frame_bytes_;
    size = frames_given * s->frame_bytes_;
    CallbackInfo info;
    info.callback = steady_now();
    info.playback = info.callback;
    // The first frame of this buffer is heard after what is already queued, so playback is now
    // plus the latency. With no timing data yet, or a negative latency, it stays equal to the
    // callback time.
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &latency, &negative) == 0 && !negative)
      info.playback += std::chrono::microseconds(latency);
    const auto* spec = pa_stream_get_sample_spec(stream);
    // Dereferencing from_pulse is sound here, because the stream's format came from to_pulse and
    // each value that one returns maps back.
    OutputBuffer buffer{std::span<std::byte>(static_cast<std::byte*>(data), size), frames_given,
                        spec->channels, *from_pulse(spec->format)};
    // The whole buffer is sent whatever the callback did with it, so the callback has to fill all
    // of it, with silence where it has no sound.
    s->data_(buffer, info);
    pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE);
  }

  // Declared first and so destroyed last: its loop thread still runs while data_ and error_ are
  // destroyed, which works because the destructor body has already removed the callbacks that use
  // them.
  Connection conn_;
  pa_stream* stream_ = nullptr;
  std::size_t frame_bytes_ = 1;
  DataCallback data_;
  ErrorCallback error_;
  bool ready_ = false;
  bool reported_ = false;
  bool last_success_ = false;
};

// A snapshot of one sink, taken while listing. It holds copies and no connection, so it stays
// usable after the listing's connection has closed, and each stream it builds opens its own. When
// config_ is empty, format_error_ says why.
class PulseDevice final : public OutputDevice {
 public:
  PulseDevice(std::optional<std::string> server, std::string sink, std::string description,
              std::optional<OutputConfig> config, std::string format_error)
      : server_(std::move(server)),
        sink_(std::move(sink)),
        description_(std::move(description)),
        config_(std::move(config)),
        format_error_(std::move(format_error)) {}

  Result<std::string> name() const override {
    if (description_.empty()) return std::unexpected(Error{"the sink has no description"});
    return description_;
  }

  Result<OutputConfig> default_output_config() const override {
    if (!config_) return std::unexpected(Error{format_error_});
    return *config_;
  }

  Result<std::unique_ptr<OutputStream>> build_output_stream(StreamConfig config,
                                                            SampleFormat format, DataCallback data,
                                                            ErrorCallback error) override {
    auto pa_format = to_pulse(format);
    if (!pa_format)
      return std::unexpected(Error{"sample format " + std::string(sample_format_name(format)) +
                                   " is not supported by this back end"});
    auto stream = std::make_unique<PulseStream>(std::move(data), std::move(error));
    // The error callback stays silent when opening fails, as ready_ is not yet set; the returned
    // error is the only report.
    if (auto r = stream->open(server_, sink_, config, *pa_format); !r)
      return std::unexpected(r.error());
    return std::unique_ptr<OutputStream>(std::move(stream));
  }

 private:
  std::optional<std::string> server_;
  std::string sink_;
  std::string description_;
  std::optional<OutputConfig> config_;
  std::string format_error_;
};

class PulseHost final : public AudioHost {
 public:
  explicit PulseHost(std::optional<std::string> server) : server_(std::move(server)) {}

  Result<std::vector<std::shared_ptr<OutputDevice>>> output_devices() override {
    Connection conn;
    if (auto r = conn.open(server_, "kestovane-devices"); !r) return std::unexpected(r.error());
    struct Listing {
      Connection* conn;
      const std::optional<std::string>* server;
      std::vector<std::shared_ptr<OutputDevice>> devices;
    } listing{&conn, &server_, {}};
    // It captures nothing, so that it converts to the C callback type; its state comes in through
    // user. It runs once per sink with eol 0 and once more at the end without a sink, and await
    // sleeps on until the operation is done.
    auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
      auto* l = static_cast<Listing*>(user);
      if (eol == 0 && info) {
        auto format = from_pulse(info->sample_spec.format);
        std::optional<OutputConfig> config;
        std::string format_error;
        if (format) {
          config = OutputConfig{info->sample_spec.channels, info->sample_spec.rate, *format};
        } else {
          format_error = std::string("unknown sample format ") +
                         pa_sample_format_to_string(info->sample_spec.format);
        }
        l->devices.push_back(std::make_shared<PulseDevice>(
            *l->server, info->name ? info->name : "", info->description ? info->description : "",
            config, format_error));
      }
      l->conn->signal();
    };
    // Declared after conn and listing, so it is released before the connection shuts down its
    // loop, and the loop thread cannot touch listing while this function reads it.
    Connection::Lock lock(conn);
    if (!conn.await(pa_context_get_sink_info_list(conn.context(), on_sink, &listing)))
      return std::unexpected(conn.error());
    return std::move(listing.devices);
  }

 private:
  std::optional<std::string> server_;
};

}  // namespace

std::shared_ptr<AudioHost> make_pulse_host(std::optional<std::string> server) {
  return std::make_shared<PulseHost>(std::move(server));
}

}  // namespace kestovane_platform::audio_output
