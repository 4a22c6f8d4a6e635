/*
 * Checks audio output against a fake, whose callback the test drives through pump(), and against a
 * PulseAudio test server. The fake tests script their faults and need no waiting. The server tests
 * load a null sink, list it as a device and, in the last one, record its monitor to compare what
 * was heard with what the callback wrote. There the callbacks may run on other threads, so the
 * values they share with the test are atomic or behind a mutex, and results are polled for.
 */
#include "kestovane_platform/audio_output.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "kestovane_base/test_support.hpp"
#include "kestovane_platform/audio_output_fake.hpp"
#include "kestovane_platform/pulse/pulse_test_server.hpp"

namespace ao = kestovane_platform::audio_output;

namespace {

constexpr const char* kCable = "CABLE Input (VB-Audio Virtual Cable)";

// Polls in real time; the sound server moves at its own pace.
using kestovane_base::test_support::eventually;

// Returns null after recording the failure, because gtest's ASSERT macros need a void function;
// each caller stops on its own ASSERT_TRUE.
std::unique_ptr<ao::PulseTestServer> start_server() {
  auto server = ao::PulseTestServer::start();
  if (!server) ADD_FAILURE() << server.error();
  return server ? std::move(*server) : nullptr;
}

}  // namespace

TEST(FakeAudioOutput, PumpRunsTheCallbackOnlyWhilePlaying) {
  ao::FakeAudioHost host;
  auto device =
      host.add_device({.name = "out", .config = ao::OutputConfig{2, 48000, ao::SampleFormat::I16}});
  std::vector<std::size_t> asked;
  auto stream = device->build_output_stream(
      {2, 48000}, ao::SampleFormat::I16,
      [&](ao::OutputBuffer& buf, const ao::CallbackInfo&) {
        asked.push_back(buf.frames);
        for (auto& s : buf.samples<std::int16_t>()) s = 7;
      },
      [](const ao::Error&) {});
  ASSERT_TRUE(stream);
  EXPECT_EQ(device->pump<std::int16_t>(4), std::nullopt);  // built paused
  ASSERT_TRUE((*stream)->play());
  // Three frames of two channels make six samples.
  EXPECT_EQ(device->pump<std::int16_t>(3), std::vector<std::int16_t>(6, 7));
  stream->reset();
  EXPECT_FALSE(device->stream_alive());
  EXPECT_EQ(device->pump<std::int16_t>(3), std::nullopt);
  // One entry proves that neither the paused pump nor the one after the stream was destroyed
  // reached the callback.
  EXPECT_EQ(asked, std::vector<std::size_t>{3});
}

TEST(FakeAudioOutput, ScriptedFaults) {
  ao::FakeAudioHost host;
  host.fail_enumeration("no host");
  EXPECT_EQ(host.output_devices().error().message, "no host");
  host.fail_enumeration(std::nullopt);
  auto nameless = host.add_device({.name = std::nullopt});
  // The scripted errors surface at different steps: `build_error` when the stream is built,
  // `play_error` only at play(), after a successful build.
  auto broken = host.add_device({.name = "b", .build_error = "busy"});
  auto mute = host.add_device({.name = "c", .play_error = "refused"});
  EXPECT_FALSE(nameless->name());
  EXPECT_EQ(host.output_devices()->size(), 3u);
  auto noop = [](ao::OutputBuffer&, const ao::CallbackInfo&) {};
  EXPECT_EQ(broken->build_output_stream({1, 8000}, ao::SampleFormat::F32, noop, {}).error().message,
            "busy");
  auto s = mute->build_output_stream({1, 8000}, ao::SampleFormat::F32, noop, {});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->play().error().message, "refused");
}

TEST(PulseAudioOutput, EnumerationFailsWithTheLibraryTextWithoutAServer) {
  auto host = ao::make_pulse_host("unix:/nonexistent/kestovane/pa.sock");
  auto devices = host->output_devices();
  ASSERT_FALSE(devices);
  EXPECT_FALSE(devices.error().message.empty());
}

TEST(PulseAudioOutput, SinksAreDevicesNamedByTheirDescription) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // The server starts without sinks, so the single device found later must be the one loaded
  // below.
  ASSERT_TRUE(ao::make_pulse_host(server->address())->output_devices()->empty());
  ASSERT_TRUE(server->load_null_sink("cable", kCable, 44100));
  auto devices = ao::make_pulse_host(server->address())->output_devices();
  ASSERT_TRUE(devices) << devices.error().message;
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->front()->name(), std::string(kCable));
  EXPECT_EQ(devices->front()->default_output_config(),
            (ao::OutputConfig{2, 44100, ao::SampleFormat::I16}));
}

TEST(PulseAudioOutput, StreamPlaysWhatTheCallbackWritesAndReportsAServerLoss) {
  auto server = start_server();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->load_null_sink("cable", kCable, 48000));
  auto rec = server->record("cable.monitor", 48000);
  ASSERT_TRUE(rec) << rec.error();
  ASSERT_TRUE(eventually([&] { return (*rec)->sample_count() > 0; }));  // recording for real
  auto devices = ao::make_pulse_host(server->address())->output_devices();
  ASSERT_TRUE(devices && devices->size() == 1);

  // Frames handed out so far: 100 ms of silence (the monitor misses the very first
  // milliseconds of a new stream), then the tone.
  std::atomic<int> written{0};
  // Declared before the stream, like everything its callbacks capture by reference, so it is
  // destroyed after the stream.
  std::atomic<bool> latency_seen{false};
  std::mutex error_m;
  std::optional<std::string> error;
  constexpr int kLeadIn = 4800;
  constexpr int kTone = 4800;  // 100 ms at 48 kHz
  auto stream = devices->front()->build_output_stream(
      {2, 48000}, ao::SampleFormat::I16,
      [&](ao::OutputBuffer& buf, const ao::CallbackInfo& info) {
        if (info.playback > info.callback) latency_seen = true;
        auto out = buf.samples<std::int16_t>();
        for (std::size_t f = 0; f < buf.frames; ++f) {
          // Negative during the lead-in. `written` stops at 9600, where n reaches kTone and the
          // output stays silent. The ramp has no zeros, and a lost or repeated frame breaks it:
          // `written` 4800 gives 1000, 4899 gives 1099, 4900 gives 1000 again.
          const int n = written.load() - kLeadIn;
          const std::int16_t v =
              n >= 0 && n < kTone ? static_cast<std::int16_t>(1000 + n % 100) : 0;
          if (n < kTone) ++written;
          out[2 * f] = v;
          out[2 * f + 1] = v;
        }
      },
      [&](const ao::Error& e) {
        std::lock_guard lock(error_m);
        error = e.message;
      });
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(eventually([&] {
    auto s = (*rec)->samples();
    return std::count_if(s.begin(), s.end(), [](std::int16_t v) { return v != 0; }) >= kTone;
  }));
  auto heard = (*rec)->samples();
  // How much of the lead-in was recorded is not known, so the comparison starts at the first
  // non-zero sample.
  auto first = std::find_if(heard.begin(), heard.end(), [](std::int16_t v) { return v != 0; });
  ASSERT_LE(first + kTone, heard.end());
  for (int i = 0; i < kTone; ++i) ASSERT_EQ(first[i], 1000 + i % 100) << i;
  EXPECT_TRUE(latency_seen);

  rec->reset();
  server.reset();  // the server goes away under a playing stream
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(error_m);
    return error.has_value();
  }));
  // Declared last and therefore released before the stream is destroyed, so a late error callback
  // does not wait on a mutex this scope still holds.
  std::lock_guard lock(error_m);
  EXPECT_FALSE(error->empty());
}
