/*
 * Checks the route that plays dictated audio into a virtual cable while an input method's shortcut
 * is held down. It goes from the parts to the whole: finding the cable among the output devices,
 * resampling 16 kHz input into the playback queue, and then sessions that open the device, press
 * the shortcut, take pushes and finish. Fakes stand in for the audio host, the shortcut and the
 * keyboard, and they note their events in a shared timeline. The session tests run on a test
 * clock, so the order and the exact times of press, sound and release can be compared. At the end
 * the adapter for other shortcut types is tried on a small fake.
 */
#include "kestovane_core/wechat.hpp"

#include <gtest/gtest.h>

#include <future>
#include <numeric>

#include "kestovane_base/async.hpp"
#include "kestovane_base/async_test.hpp"
#include "kestovane_platform/audio_output_fake.hpp"
#include "kestovane_platform/keyboard.hpp"
#include "wechat_test_support.hpp"

namespace async = kestovane_base::async;
namespace ao = kestovane_platform::audio_output;
namespace wechat = kestovane_core::wechat;
using namespace std::chrono_literals;
using wechat_test::Timeline;

namespace {

// Carries both things the search asks for, the "CABLE Input" beginning and the vendor's name.
constexpr const char* kCable = "CABLE Input (VB-Audio Virtual Cable)";
constexpr const char* kNoCable = "未检测到 VB-CABLE，请安装后将微信输入法的麦克风设为 CABLE Output";

// Reads by index and takes nothing out, so the playback can be used further after a look at its
// queue.
std::vector<float> queued(const wechat::Playback& p) {
  std::vector<float> out;
  for (std::size_t i = 0; i < p.queue.size(); ++i) out.push_back(p.queue[i]);
  return out;
}

// Neighbouring samples differ, so interpolated values can be told from copied ones. The remainder
// keeps the values within 16 bits: with the defaults, index 808 is 29996 and index 809 wraps round
// to 33, which also puts a steep drop into longer ramps.
std::vector<std::int16_t> ramp(std::size_t n, int start = 100, int step = 37) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::int16_t>((start + step * static_cast<int>(i)) % 30000);
  return v;
}

}  // namespace

// ---- device search ----------------------------------------------------------------------

TEST(WechatOutputDevice, MatchesTheCablesPlaybackNamesOnly) {
  // Upper and lower case do not matter, but the beginning of the name and the vendor part do. The
  // near misses each break just one of these conditions.
  const struct {
    const char* name;
    bool cable;
  } cases[] = {
      {"CABLE Input (VB-Audio Virtual Cable)", true},
      {"cable input (vb-audio virtual cable)", true},
      {"CABLE In 16 Ch (VB-Audio Virtual Cable)", true},
      {"CaBlE iN 16 cH (Vb-AuDiO Virtual Cable)", true},
      {"CABLE Input", false},                        // the vendor's name is required
      {"Speakers (VB-Audio Virtual Cable)", false},  // the prefix must begin the name
      {"VB-Audio CABLE Input", false},
      {" CABLE Input (VB-Audio Virtual Cable)", false},
      {"CABLE Output (VB-Audio Virtual Cable)", false},  // the recording end
      {"CABLE In 16 (VB-Audio Virtual Cable)", false},
  };
  for (const auto& c : cases) {
    // A new host for each name, so that the result can only come from this one device.
    ao::FakeAudioHost host;
    host.add_device({.name = c.name});
    auto found = wechat::output_device(host);
    EXPECT_EQ(found.has_value(), c.cable) << c.name;
    if (found) {
      EXPECT_EQ(found->name, c.name);  // as the platform gives it, not lower-cased
    } else {
      EXPECT_EQ(found.error(), kNoCable) << c.name;
    }
  }
}

TEST(WechatOutputDevice, FirstReadableMatchInEnumerationOrder) {
  ao::FakeAudioHost host;
  // A device whose name cannot be read is passed over; it neither ends the search nor makes it
  // fail.
  host.add_device({.name = std::nullopt});
  host.add_device({.name = "Speakers"});
  auto first = host.add_device({.name = "CABLE In 16 Ch (VB-Audio Virtual Cable)"});
  // Also a match, but listed later: enumeration order decides, not which of the two names fits
  // better.
  host.add_device({.name = kCable});
  auto found = wechat::output_device(host);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->device, first);
  EXPECT_EQ(wechat::wechat_audio_output(host), "CABLE In 16 Ch (VB-Audio Virtual Cable)");
}

TEST(WechatOutputDevice, EnumerationFailurePassesTheLibraryTextThrough) {
  ao::FakeAudioHost host;
  // A sound system that cannot be asked is reported as such. Showing the install hint instead
  // would send the user after the wrong problem.
  host.fail_enumeration("Connection refused");
  EXPECT_EQ(wechat::output_device(host).error(), "Connection refused");
  EXPECT_EQ(wechat::wechat_audio_output(host).error(), "Connection refused");
}

TEST(WechatOutputDevice, DefaultHostIsTheInstalledOne) {
  auto host = std::make_shared<ao::FakeAudioHost>();
  host->add_device({.name = kCable});
  // Installed only for this scope; the call without an argument has to find the host through it.
  ao::ScopedOverride installed(host);
  EXPECT_EQ(wechat::wechat_audio_output(), kCable);
}

// ---- resampling and the queue ---------------------------------------------------------------

TEST(WechatPlayback, At48kEveryInputGivesThreeInterpolatedOutputs) {
  // 48000 / 16000 is exactly 3, so 2560 inputs make 7680 outputs and no remainder is left over.
  wechat::Playback p(48000, wechat::Clock::now());
  auto chunk = ramp(2560);
  ASSERT_TRUE(p.push(chunk));
  ASSERT_EQ(p.queue.size(), 7680u);
  auto q = queued(p);
  const float first = chunk[0] / 32768.0f;
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(q[i], first);  // the first sample is itself
  // The output runs one input behind: input n fills the stretch from its predecessor up to, but
  // not including, itself. For inputs 100 and 137 the second one gives 100, 112.33 and 124.67
  // (each over 32768), and 137 itself appears only with the third.
  for (std::size_t n = 1; n < chunk.size(); ++n) {
    const float prev = chunk[n - 1] / 32768.0f, g = chunk[n] / 32768.0f;
    EXPECT_FLOAT_EQ(q[3 * n], prev);
    EXPECT_FLOAT_EQ(q[3 * n + 1], prev + (g - prev) / 3);
    EXPECT_FLOAT_EQ(q[3 * n + 2], prev + 2 * (g - prev) / 3);
  }
  // These two values are what carries over to the next push: the position between inputs, back at
  // 0 here, and the last input, from which the next stretch starts.
  EXPECT_EQ(p.phase, 0u);
  EXPECT_FLOAT_EQ(*p.previous_sample, chunk.back() / 32768.0f);
}

TEST(WechatPlayback, At44k1EveryInputGivesTwoOrThreeAnd160Give441) {
  wechat::Playback p(44100, wechat::Clock::now());
  std::vector<std::size_t> after;  // queue length after each input sample
  // Pushing one sample at a time makes visible how many outputs each input adds.
  for (auto x : ramp(2560)) {
    ASSERT_TRUE(p.push(std::span(&x, 1)));
    after.push_back(p.queue.size());
  }
  EXPECT_EQ(p.queue.size(), 7056u);  // 2560 x 441 / 160
  std::size_t before = 0;
  // The ratio is 441 / 160 = 2.75625, so the count has to alternate between 2 and 3.
  for (auto n : after) {
    EXPECT_TRUE(n - before == 2 || n - before == 3);
    before = n;
  }
  // Slides a window of 160 inputs over the whole run. Each must give exactly 441 outputs wherever
  // it starts, which shows that the fractions are carried without loss and the rate does not
  // drift. `from` is the queue length just before the window's first input.
  for (std::size_t start = 0; start + 160 <= after.size(); ++start) {
    const std::size_t from = start == 0 ? 0 : after[start - 1];
    ASSERT_EQ(after[start + 159] - from, 441u) << start;
  }
}

TEST(WechatPlayback, ChunkBoundariesLeaveNoSeam) {
  // Besides the two common rates, 22050 gives fewer than two outputs per input on average (about
  // 1.38), so the carried position matters most there. The pieces are 2560, 1 and 776 samples; the
  // queues must be equal float for float, not just close.
  for (std::uint32_t rate : {48000u, 44100u, 22050u}) {
    auto samples = ramp(2560 + 777);
    wechat::Playback whole(rate, wechat::Clock::now());
    ASSERT_TRUE(whole.push(samples));
    wechat::Playback split(rate, wechat::Clock::now());
    ASSERT_TRUE(split.push(std::span(samples).first(2560)));
    ASSERT_TRUE(split.push(std::span(samples).subspan(2560, 1)));
    ASSERT_TRUE(split.push(std::span(samples).subspan(2561)));
    EXPECT_EQ(queued(split), queued(whole)) << rate;
  }
}

TEST(WechatPlayback, APushThatWouldQueueMoreThanThreeSecondsIsRefusedWhole) {
  wechat::Playback p(48000, wechat::Clock::now());
  // 48000 inputs × 3 are 144000 outputs, three seconds at this rate. The limit itself is still
  // allowed.
  ASSERT_TRUE(p.push(std::vector<std::int16_t>(48000, 5)));  // exactly 3 s
  ASSERT_EQ(p.queue.size(), 144000u);
  const auto previous = p.previous_sample;
  // One more input would make 144003. The refusal must leave both the queue and the interpolation
  // state as they were, or the next accepted push would start from a sample that was not queued.
  auto refused = p.push(std::vector<std::int16_t>(1, 9));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "虚拟音频设备未及时接收鼠标音频");
  EXPECT_EQ(p.queue.size(), 144000u);
  EXPECT_EQ(p.previous_sample, previous);
  // Three outputs are what a single input needs at 48 kHz; with fewer removed, the next push would
  // still be over the limit.
  p.queue.pop_front();
  p.queue.pop_front();
  p.queue.pop_front();
  EXPECT_TRUE(p.push(std::vector<std::int16_t>(1, 9)));  // room for one input again
}

TEST(WechatPlayback, DeviceSampleConversions) {
  EXPECT_EQ(wechat::to_device_sample<float>(-0.25f), -0.25f);
  // The scale is 2^31 for 32-bit and 32768 for 16-bit samples, so 0.5 becomes 1073741824 and
  // 16384. Full scale upwards has no exact integer and ends at the maximum, while -1.0 fits
  // exactly. The ±1.9 rows tell cutting off from rounding, which would give ±2 in 16 bits.
  const struct {
    float s;
    std::int32_t i32;
    std::int16_t i16;
  } cases[] = {
      {0.0f, 0, 0},
      {0.5f, 1073741824, 16384},
      {-1.0f, INT32_MIN, -32768},
      {1.0f, INT32_MAX, 32767},  // saturated / clamped
      {1.5f, INT32_MAX, 32767},
      {-1.5f, INT32_MIN, -32768},
      {32767.0f / 32768.0f, 2147418112, 32767},
      {-1.9f / 32768.0f, -124518, -1},  // toward zero
      {1.9f / 32768.0f, 124518, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wechat::to_device_sample<std::int32_t>(c.s), c.i32) << c.s;
    EXPECT_EQ(wechat::to_device_sample<std::int16_t>(c.s), c.i16) << c.s;
  }
}

TEST(WechatPlayback, FillPlaysNothingBeforeStartAtAndEveryChannelGetsTheSample) {
  const auto t0 = wechat::Clock::now();
  wechat::Playback p(48000, t0);
  p.start_at = t0 + 500ms;
  ASSERT_TRUE(p.push(std::vector<std::int16_t>{16384, 16384}));  // 6 samples of 0.5
  // Filled with 9 beforehand, so any sample that fill leaves untouched shows up.
  std::vector<float> out(3 * 4, 9.0f);
  // One millisecond too early: the buffer is silenced, yet nothing is taken from the queue and
  // drained_at does not move. Otherwise the start of the utterance would be lost during the delay.
  p.fill(std::span(out), 4, 3, t0 + 499ms, 0ms);
  EXPECT_EQ(out, std::vector<float>(12, 0.0f));
  EXPECT_EQ(p.queue.size(), 6u);
  EXPECT_EQ(p.drained_at, t0);

  // Eight frames are asked for and six are queued, so the last two must be padded with silence.
  // The samples are interleaved, with frame k and channel c at 3 * k + c.
  std::vector<float> later(3 * 8, 9.0f);
  p.fill(std::span(later), 8, 3, t0 + 500ms, 20ms);
  for (std::size_t k = 0; k < 8; ++k)
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(later[3 * k + c], k < 6 ? 0.5f : 0.0f) << k;
  EXPECT_TRUE(p.queue.empty());
  // The sixth frame took the last sample: heard 20 ms + 6 / 48000 s from now.
  EXPECT_EQ(p.drained_at, t0 + 500ms + 20ms + std::chrono::nanoseconds(125'000));
}

// ---- sessions ---------------------------------------------------------------------------------

class WechatSessionTest : public ::testing::Test {
 protected:
  // As the first member it is also destroyed last, after the runtime whose tasks sleep on it.
  async::TestClock clock;  // before anything reads the clock
  async::Runtime rt{async::Runtime::Options{2, 2}};
  std::shared_ptr<ao::FakeAudioHost> host = std::make_shared<ao::FakeAudioHost>();
  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();

  std::shared_ptr<ao::FakeOutputDevice> cable(ao::OutputConfig config = {2, 48000,
                                                                         ao::SampleFormat::F32}) {
    return host->add_device({.name = kCable, .config = config});
  }
  // The script can make the shortcut's press or its release fail; by default both succeed and are
  // only noted in the timeline.
  std::expected<wechat::WechatSession, std::string> start(wechat_test::ShortcutScript s = {}) {
    return wechat::WechatSession::start({host, wechat_test::fake_shortcut(timeline, s)});
  }
  // Pumps and notes in the timeline whether the device heard anything.
  template <class S = float>
  std::vector<S> pump(ao::FakeOutputDevice& device, std::size_t frames,
                      ao::CallbackInfo info = {}) {
    // No value means that the device has no running stream, which counts as a failure here. Tests
    // that expect a stopped stream call the device's own pump.
    auto out = device.pump<S>(frames, info);
    EXPECT_TRUE(out);
    if (!out) return {};
    // One entry for each pump with sound in it, so the timeline shows how the sound lies between
    // press and release.
    if (std::any_of(out->begin(), out->end(), [](S v) { return v != S{}; })) timeline->add("audio");
    return *out;
  }
  // Runs finish on the runtime while test time moves in 10 ms steps (the device is pumped
  // between them).
  std::expected<void, std::string> finish(wechat::WechatSession s, std::vector<std::int16_t> tail,
                                          std::function<void()> each_step = {}) {
    // finish sleeps on the test clock, so it needs another thread while this one moves the time.
    // Each step is taken before the check for the end, which lets a test pump the device while
    // finish is still waiting for the queue to drain.
    auto h = rt.spawn(wechat::WechatSession::finish(std::move(s), std::move(tail)));
    EXPECT_TRUE(clock.advance_until(
        [&] {
          if (each_step) each_step();
          return h.is_finished();
        },
        10ms, 60s));
    // Two results are nested: the outer one says whether the task ended properly, the inner one is
    // what finish returned.
    auto r = h.join_blocking();
    EXPECT_TRUE(r);
    return r ? *r : std::unexpected(std::string("finish did not end"));
  }
};

TEST_F(WechatSessionTest, StartOpensTheCableAtItsOwnFormatAndArmsHalfASecondAfterThePress) {
  // Deliberately an unusual format, so that a fixed default in the session would be noticed.
  auto device = cable({6, 44100, ao::SampleFormat::I32});
  auto session = start();
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(device->last_stream_config(), (ao::StreamConfig{6, 44100}));
  EXPECT_EQ(device->last_stream_format(), ao::SampleFormat::I32);
  EXPECT_TRUE(device->stream_playing());
  EXPECT_EQ(timeline->names(), std::vector<std::string>{"press"});
  // The queue is shared with the device's callback, so it is read under its lock.
  std::lock_guard lock(session->playback()->mutex);
  EXPECT_EQ(session->playback()->playback.sample_rate, 44100u);
  // The delay counts from the press and not from the opening of the device, which may have come
  // earlier.
  EXPECT_EQ(session->playback()->playback.start_at, timeline->find("press")->at + 500ms);
}

TEST_F(WechatSessionTest, FailedStartsPassTheirTextAndNeverPressTheShortcut) {
  const struct {
    ao::FakeDeviceScript script;
    std::string error;
  } cases[] = {
      {{.name = "Speakers"}, kNoCable},
      {{.name = kCable, .config = std::unexpected(ao::Error{"no default format"})},
       "no default format"},
      {{.name = kCable, .config = ao::OutputConfig{2, 48000, ao::SampleFormat::I24}},
       "不支持的虚拟音频输出格式：i24"},
      {{.name = kCable, .config = ao::OutputConfig{2, 48000, ao::SampleFormat::F64}},
       "不支持的虚拟音频输出格式：f64"},
      {{.name = kCable, .build_error = "device busy"}, "device busy"},
      {{.name = kCable, .play_error = "cannot start"}, "cannot start"},
  };
  for (const auto& c : cases) {
    // The fixture's host is replaced, so the failing device of the case before cannot be found
    // again.
    host = std::make_shared<ao::FakeAudioHost>();
    auto device = host->add_device(c.script);
    auto session = start();
    ASSERT_FALSE(session) << c.error;
    EXPECT_EQ(session.error(), c.error);
    EXPECT_TRUE(device->wait_no_stream()) << c.error;
  }
  host = std::make_shared<ao::FakeAudioHost>();
  host->fail_enumeration("Access denied");
  EXPECT_EQ(start().error(), "Access denied");
  // The timeline was shared by all the cases above, so one check covers them all.
  EXPECT_TRUE(timeline->names().empty());
}

TEST_F(WechatSessionTest, NoReadyAnswerWithinTwoSecondsTimesOutAndTheLateStreamIsDropped) {
  auto device = host->add_device({.name = kCable, .hold_build = true});
  // start blocks its caller while the build is held, so it runs on a thread of its own.
  auto pending = std::async(std::launch::async, [&] { return start(); });
  // Time may only move once the start is really waiting for the device; otherwise the two seconds
  // could begin after the advance.
  ASSERT_TRUE(device->wait_build_held());
  EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
  // Stops one millisecond short, then goes on by that one, which pins the limit to exactly 2000
  // ms. The short real waits give a start that returned too early the chance to show itself.
  clock.advance(1999ms);
  EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
  clock.advance(1ms);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto session = pending.get();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "虚拟音频设备启动超时");
  // The build now succeeds after the caller has gone. Nobody owns that stream any more, so it has
  // to be dropped, and the shortcut must stay unpressed.
  device->release_build();
  EXPECT_TRUE(device->wait_built(1));
  EXPECT_TRUE(device->wait_no_stream());
  EXPECT_TRUE(timeline->names().empty());
}

TEST_F(WechatSessionTest, AShortcutThatCannotBePressedFailsTheStartAndStopsTheOutput) {
  auto device = cable();
  // The output is already open when the press fails, so the start has to close it again on its way
  // out.
  auto session = start({.press_error = "Windows 无法发送微信输入法的 Ctrl + Win 快捷键"});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "Windows 无法发送微信输入法的 Ctrl + Win 快捷键");
  EXPECT_TRUE(device->wait_no_stream());
}

TEST_F(WechatSessionTest, UtterancePlaysAfterTheDelayAndTheKeysGoUpOnceItWasHeard) {
  auto device = cable({2, 48000, ao::SampleFormat::I16});
  auto session = start();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->push(std::vector<std::int16_t>(2560, 16384)));  // 7680 frames of 0.5

  // Armed: the device hears silence and the queue keeps everything.
  EXPECT_EQ(pump<std::int16_t>(*device, 480), std::vector<std::int16_t>(960, 0));
  clock.advance(500ms);
  auto heard = pump<std::int16_t>(*device, 4800, {0ns, 15ms});
  EXPECT_EQ(heard, std::vector<std::int16_t>(9600, 16384));  // both channels, from the start

  // What is left once the tail is in: 7680 - 4800 + 480 = 3360 frames.
  const std::size_t left = 7680 - 4800 + 3 * 160;
  // Taken before the session is moved into finish; the shared pointer keeps the queue readable
  // from here.
  auto shared = session->playback();
  bool pumped_tail = false;
  auto done = finish(std::move(*session), std::vector<std::int16_t>(160, 16384), [&] {
    if (pumped_tail) return;
    {
      std::lock_guard lock(shared->mutex);
      // Pumping earlier could empty the queue before the tail has joined it, and the exact times
      // below would no longer hold. The lock ends with this block, because the pump needs the same
      // queue.
      if (shared->playback.queue.size() < left) return;  // the tail is not queued yet
    }
    // 100 frames more than there are, to show that silence follows. Each frame counts twice in the
    // sum, once for each channel.
    auto rest = pump<std::int16_t>(*device, left + 100);
    pumped_tail = true;
    EXPECT_EQ(std::count(rest.begin(), rest.end(), 16384), static_cast<long>(2 * left));
  });
  EXPECT_TRUE(done) << done.error();
  EXPECT_EQ(timeline->names(), (std::vector<std::string>{"press", "audio", "audio", "release"}));
  // The last sample was taken at `tail_at`, heard left/48000 s later; then the 80 ms margin.
  const auto tail_at = timeline->events()[2].at;
  // 3360 / 48000 s are 70 ms, so the release falls 150 ms after the last pump. That is a whole
  // number of 10 ms steps, which is why the times can be compared exactly.
  const auto heard_at = tail_at + std::chrono::nanoseconds(left * 1'000'000'000ull / 48000);
  EXPECT_EQ(timeline->find("release")->at, heard_at + 80ms);
  EXPECT_TRUE(device->wait_no_stream());
}

TEST_F(WechatSessionTest, FinishWithoutAudioReleasesOnceTheDelayHasPassed) {
  auto device = cable();
  auto session = start();
  ASSERT_TRUE(session);
  const auto pressed = timeline->find("press")->at;
  // The device goes on asking for buffers during the wait; there is just nothing to play.
  auto done = finish(std::move(*session), {}, [&] { device->pump<float>(480); });
  EXPECT_TRUE(done) << done.error();
  const auto released = timeline->find("release")->at;
  // Nothing was heard, so there is no margin after a last sample: the keys go up right at the end
  // of the delay.
  EXPECT_EQ(released, pressed + 500ms);
  EXPECT_TRUE(device->wait_no_stream());
}

// Without a seam the session holds the input method's own shortcut on the process keyboard:
// left Ctrl + left Win down in one batch at the start, Win up then Ctrl up at the end.
TEST_F(WechatSessionTest, TheDefaultShortcutIsTheInputMethodsCtrlWin) {
  namespace kb = kestovane_platform::keyboard;
  auto keyboard = std::make_shared<kb::FakeKeyboard>();
  kb::ScopedOverride installed(keyboard);
  auto device = cable();
  // The empty second member selects the default shortcut, which presses its keys on the keyboard
  // installed above.
  auto session = wechat::WechatSession::start({host, {}});
  ASSERT_TRUE(session) << session.error();
  auto key = [](std::uint16_t vk, std::uint32_t flags) { return kb::KeyInput{vk, 0, flags}; };
  // The Win key carries the extended flag both down and up, and the keys come up in the reverse
  // order. Each list must arrive as a single batch.
  const std::vector<kb::KeyInput> down{key(0xA2, 0), key(0x5B, kb::kExtendedKey)};
  const std::vector<kb::KeyInput> up{key(0x5B, kb::kExtendedKey | kb::kKeyUp),
                                     key(0xA2, kb::kKeyUp)};
  EXPECT_EQ(keyboard->batches(), std::vector<std::vector<kb::KeyInput>>{down});
  auto done = finish(std::move(*session), {}, [&] { device->pump<float>(480); });
  EXPECT_TRUE(done) << done.error();
  EXPECT_EQ(keyboard->batches(), (std::vector<std::vector<kb::KeyInput>>{down, up}));
}

TEST_F(WechatSessionTest, ADeviceThatStopsAskingForBuffersEndsFinishAfterFourSeconds) {
  auto device = cable();
  auto session = start();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->push(std::vector<std::int16_t>(2560, 1000)));
  const auto began = wechat::Clock::now();
  // No step pumps the device, so the queue cannot drain and finish has to give up by itself.
  auto done = finish(std::move(*session), std::vector<std::int16_t>(100, 1000));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "虚拟音频输出收尾超时");
  // After a timeout the keys are let go by destroying the guard, not by a regular release. They
  // must not stay down in either case.
  EXPECT_EQ(timeline->names(), (std::vector<std::string>{"press", "release on drop"}));
  const auto dropped = timeline->find("release on drop")->at;
  // The clock stood still between `began` and the call, so the four seconds count from the start
  // of finish.
  EXPECT_EQ(dropped, began + 4s);
  EXPECT_TRUE(device->wait_no_stream());
}

TEST_F(WechatSessionTest, AStreamErrorFailsEveryLaterPushAndTheFinish) {
  auto device = cable();
  auto session = start();
  ASSERT_TRUE(session);
  ASSERT_TRUE(device->raise_error("first"));
  ASSERT_TRUE(device->raise_error("device unplugged"));  // the latest text wins
  EXPECT_EQ(session->push(std::vector<std::int16_t>(10, 1)).error(),
            "虚拟音频设备中断：device unplugged");
  // The stream error ends finish as well, with the same text, rather than letting it wait for a
  // device that is gone.
  auto done = finish(std::move(*session), {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "虚拟音频设备中断：device unplugged");
  EXPECT_EQ(timeline->names(), (std::vector<std::string>{"press", "release on drop"}));
  EXPECT_TRUE(device->wait_no_stream());
}

TEST_F(WechatSessionTest, DroppingASessionStopsTheOutputAndReleasesTheShortcut) {
  auto device = cable();
  {
    auto session = start();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->push(std::vector<std::int16_t>(2560, 1000)));
    // Two objects end at the brace, but only the one moved into may let go of the keys; a second
    // "release on drop" in the timeline would give a double release away.
    auto moved = std::move(*session);  // the moved-from session owns nothing any more
  }
  EXPECT_EQ(timeline->names(), (std::vector<std::string>{"press", "release on drop"}));
  EXPECT_TRUE(device->wait_no_stream());
  // With the stream gone there is nothing to pump, which the device reports as no value.
  EXPECT_EQ(device->pump<float>(10), std::nullopt);
}

TEST_F(WechatSessionTest, AFailedReleaseIsTheFinishResultAndTheOutputStillStops) {
  auto device = cable();
  auto session = start({.release_error = "Windows 无法发送微信输入法的 Ctrl + Win 快捷键"});
  ASSERT_TRUE(session);
  auto done = finish(std::move(*session), {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Windows 无法发送微信输入法的 Ctrl + Win 快捷键");
  // A failed release counts as done: the guard does not try again when it is destroyed, or
  // "release on drop" would follow.
  EXPECT_EQ(timeline->names(), (std::vector<std::string>{"press", "release"}));
  EXPECT_TRUE(device->wait_no_stream());
}

// ---- binding an input-side shortcut type ----------------------------------------------------

namespace {

// Static because press is static and has no object to write to. The state therefore outlives a
// test, so whoever uses it has to clear the calls and reset the flags.
struct InputLog {
  static inline std::vector<std::string> calls;
  static inline bool fail_press = false;
  static inline bool fail_release = false;
};

// An error type of its own, not a string, so the adapter has to convert it.
struct FakeInputError {
  std::string text;
};

// Shaped like the input module's shortcut: static press, consuming release, drop releases.
class FakeInputShortcut {
 public:
  static std::expected<FakeInputShortcut, FakeInputError> press() {
    // A refused press logs nothing and creates no object, so nothing is released later.
    if (InputLog::fail_press) return std::unexpected(FakeInputError{"press refused"});
    InputLog::calls.push_back("down");
    return FakeInputShortcut();
  }
  std::expected<void, FakeInputError> release() && {
    // Cleared before the outcome is known, so the destructor stays quiet even after a failed
    // release.
    held_ = false;
    InputLog::calls.push_back("up");
    if (InputLog::fail_release) return std::unexpected(FakeInputError{"release refused"});
    return {};
  }
  // Moving takes the hold along and leaves the source without it. The object is moved on its way
  // out of press; if the source kept its hold, each such move would log an extra "up on drop".
  FakeInputShortcut(FakeInputShortcut&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  FakeInputShortcut& operator=(FakeInputShortcut&&) = delete;
  ~FakeInputShortcut() {
    if (held_) InputLog::calls.push_back("up on drop");
  }

 private:
  FakeInputShortcut() = default;
  bool held_ = true;
};

}  // namespace

TEST(WechatShortcutAdapter, PressReleaseAndDropReachTheInputShortcut) {
  // The adapter is given the type and a function that turns its error into text; what comes back
  // is called like any other press.
  auto press =
      wechat::adapt_shortcut<FakeInputShortcut>([](const FakeInputError& e) { return e.text; });
  InputLog::calls.clear();
  {
    auto guard = press();
    ASSERT_TRUE(guard);
    EXPECT_TRUE((*guard)->release());
    // The adapter has to remember that the shortcut is gone: the second call succeeds, and the log
    // below shows no second "up".
    EXPECT_TRUE((*guard)->release());  // holds nothing any more
  }
  {
    // Left without a release, so the end of the block has to let go of the keys.
    auto guard = press();
    ASSERT_TRUE(guard);
  }
  EXPECT_EQ(InputLog::calls, (std::vector<std::string>{"down", "up", "down", "up on drop"}));
  // Set only after the calls were compared, since the presses below add entries of their own.
  InputLog::fail_release = true;
  EXPECT_EQ(press().value()->release().error(), "release refused");
  InputLog::fail_press = true;
  EXPECT_EQ(press().error(), "press refused");
  // The flags are shared by the whole program, so they are put back for whatever runs next.
  InputLog::fail_press = InputLog::fail_release = false;
}
