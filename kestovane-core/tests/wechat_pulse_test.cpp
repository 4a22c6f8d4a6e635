// The WeChat route against a real sound server: a private PulseAudio with a null sink that
// is named like the cable, recorded through its monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "kestovane_base/async.hpp"
#include "kestovane_base/async_test.hpp"
#include "kestovane_base/test_support.hpp"
#include "kestovane_core/wechat.hpp"
#include "kestovane_platform/pulse/pulse_test_server.hpp"
#include "wechat_test_support.hpp"

namespace async = kestovane_base::async;
namespace ao = kestovane_platform::audio_output;
namespace wechat = kestovane_core::wechat;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kRate = 48000;

// Polls in real time; the sound server moves at its own pace.
using kestovane_base::test_support::eventually;

// Half a second of a tone that never touches zero, so silence and sound cannot be confused.
std::vector<std::int16_t> utterance() {
  std::vector<std::int16_t> v(8000);
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<std::int16_t>(6000 + 4000 * std::sin(2 * M_PI * 440.0 * i / 16000.0));
  return v;
}

// What the device should hear: the same interpolation, as 16-bit samples.
std::vector<std::int16_t> expected_at_device_rate(const std::vector<std::int16_t>& input) {
  wechat::Playback p(kRate, wechat::Clock::now());
  EXPECT_TRUE(p.push(input));
  std::vector<std::int16_t> out;
  while (!p.queue.empty())
    out.push_back(wechat::to_device_sample<std::int16_t>(p.queue.pop_front()));
  return out;
}

// `expected` found in `heard` from its first sound on, sample for sample (within one step of
// rounding) and in order, up to its last sample. What a loaded machine may add is allowed and
// nothing else: a sound server that under-ran plays silence until data comes again, and drops
// the part of that data that came too late, never more than the silence lasted. So after a
// run of zeros the sound may go on up to that many samples further on, and must then match
// again sample for sample. The tone never comes near zero and does not repeat within such a
// gap, so neither a gap nor a skip can hide a wrong sample.
struct Alignment {
  std::size_t start = 0;    // index of the first expected sample in `heard`
  std::size_t end = 0;      // index after the last one matched
  std::size_t matched = 0;  // expected samples accounted for (heard or dropped)
  std::size_t gap_samples = 0;
  std::size_t dropped = 0;
  std::optional<std::string> mismatch;
};

Alignment align(const std::vector<std::int16_t>& heard, const std::vector<std::int16_t>& expected) {
  constexpr std::size_t kProbe = 48;  // 1 ms must match to take up the sound after a gap
  auto same = [](std::int16_t a, std::int16_t b) { return std::abs(a - b) <= 1; };
  Alignment a;
  auto first = std::find_if(heard.begin(), heard.end(), [](std::int16_t v) { return v != 0; });
  a.start = a.end = static_cast<std::size_t>(first - heard.begin());
  std::size_t gap = 0;
  for (std::size_t i = a.start; i < heard.size() && a.matched < expected.size(); ++i) {
    if (heard[i] == 0) {
      ++gap;
      ++a.gap_samples;
      continue;
    }
    if (gap > 0 && !same(heard[i], expected[a.matched])) {
      // The sound resumes after an under-run: where, within what the silence could have cost?
      if (i + kProbe > heard.size()) break;  // not heard far enough yet
      std::optional<std::size_t> resumed;
      for (std::size_t k = a.matched; k <= a.matched + gap && k + kProbe <= expected.size(); ++k) {
        bool all = true;
        for (std::size_t d = 0; d < kProbe && all; ++d) all = same(heard[i + d], expected[k + d]);
        if (all) {
          resumed = k;
          break;
        }
      }
      if (resumed) {
        a.dropped += *resumed - a.matched;
        a.matched = *resumed;
      }
    }
    gap = 0;
    if (!same(heard[i], expected[a.matched])) {
      a.mismatch = "heard " + std::to_string(heard[i]) + " at " + std::to_string(i) +
                   " where sample " + std::to_string(a.matched) + " is " +
                   std::to_string(expected[a.matched]);
      break;
    }
    ++a.matched;
    a.end = i + 1;
  }
  return a;
}

}  // namespace

TEST(WechatRoutePulse, AnUtteranceArrivesAtTheCableAtItsRateWhileTheShortcutIsHeld) {
  auto server = ao::PulseTestServer::start();
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE((*server)->load_null_sink("cable", "CABLE Input (VB-Audio Virtual Cable)", kRate));
  auto rec = (*server)->record("cable.monitor", kRate);
  ASSERT_TRUE(rec) << rec.error();
  ASSERT_TRUE(eventually([&] { return (*rec)->sample_count() > 0; }));
  auto* recording = rec->get();
  auto timeline =
      std::make_shared<wechat_test::Timeline>([recording] { return recording->sample_count(); });

  auto session = wechat::WechatSession::start(
      {ao::make_pulse_host((*server)->address()), wechat_test::fake_shortcut(timeline)});
  ASSERT_TRUE(session) << session.error();
  const auto input = utterance();
  for (std::size_t at = 0; at + 2560 <= input.size(); at += 2560)
    ASSERT_TRUE(session->push(std::span(input).subspan(at, 2560)));
  std::vector<std::int16_t> tail(input.begin() + input.size() / 2560 * 2560, input.end());
  async::Runtime rt{async::Runtime::Options{2, 2}};
  auto done = async::block_on(rt, wechat::WechatSession::finish(std::move(*session), tail));
  ASSERT_TRUE(done) << done.error();

  const auto expected = expected_at_device_rate(input);
  ASSERT_EQ(expected.size(), 24000u);  // 0.5 s at the device rate
  // Complete, then 10 ms more to show that nothing follows it.
  ASSERT_TRUE(eventually([&] {
    auto heard = recording->samples();
    auto a = align(heard, expected);
    return a.mismatch || (a.matched == expected.size() && heard.size() >= a.end + 480);
  }));
  const auto heard = recording->samples();
  const auto a = align(heard, expected);
  ASSERT_FALSE(a.mismatch) << *a.mismatch;  // unresampled, sample for sample
  ASSERT_EQ(a.matched, expected.size());
  if (a.gap_samples > 0)
    std::printf(
        "the sound server under-ran: %zu samples of silence inside the utterance, %zu "
        "samples dropped\n",
        a.gap_samples, a.dropped);
  const std::size_t start = a.start;
  for (std::size_t i = a.end; i < a.end + 480; ++i)
    ASSERT_EQ(heard[i], 0) << i;  // and nothing after it

  // The keys went down before the first sample and up after the last one was heard; the
  // first sample came about half a second after the press.
  ASSERT_EQ(timeline->names(), (std::vector<std::string>{"press", "release"}));
  const auto press = *timeline->find("press");
  const auto release = *timeline->find("release");
  EXPECT_LE(press.mark, start);
  EXPECT_GE(start - press.mark, kRate * 4 / 10);
  EXPECT_GE(release.mark, a.end);
  EXPECT_GE(release.at - press.at, 500ms + 500ms);
}

TEST(WechatRoutePulse, WithoutTheCableStartFailsWithTheInstallHint) {
  auto server = ao::PulseTestServer::start();
  ASSERT_TRUE(server) << server.error();
  auto timeline = std::make_shared<wechat_test::Timeline>();
  auto host = ao::make_pulse_host((*server)->address());
  const std::string hint = "未检测到 VB-CABLE，请安装后将微信输入法的麦克风设为 CABLE Output";
  EXPECT_EQ(wechat::wechat_audio_output(*host).error(), hint);
  auto session = wechat::WechatSession::start({host, wechat_test::fake_shortcut(timeline)});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), hint);
  EXPECT_TRUE(timeline->names().empty());
}
