// What the stream worker and delivery tests share: packets of an utterance, the settings they
// run with, and checks on the log and the HUD.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "kestovane_base/test_support.hpp"
#include "kestovane_core/engine_delivery.hpp"
#include "pipeline_support.hpp"

namespace stream_test {

namespace fs = std::filesystem;
namespace async = kestovane_base::async;
using namespace kestovane_core::engine;
using namespace pipeline_test;
using kestovane_asr::AsrProvider;
using kestovane_asr::TranscriptRecord;
using kestovane_input::InjectionMode;
using recorder_test::audio_packet;
using recorder_test::end_packet;
using recorder_test::lc3_frames;
using recorder_test::start_packet;
using recorder_test::TempDir;
using recorder_test::tone;

const std::string kName1 = "kestovane-20260314-092653-589-0001.wav";

inline std::vector<recorder_test::Packet> utterance_packets(std::uint16_t session,
                                                            std::size_t frames,
                                                            std::uint8_t trigger = 0,
                                                            double amplitude = 8000.0) {
  const auto lc3 = lc3_frames(tone(frames, amplitude));
  std::vector<recorder_test::Packet> out{start_packet(session, trigger)};
  for (std::uint32_t i = 0; i < lc3.size(); ++i) out.push_back(audio_packet(session, i, lc3[i]));
  out.push_back(end_packet(session, static_cast<std::uint32_t>(lc3.size())));
  return out;
}

inline kestovane_core::config::AppConfig config_for(const TempDir& dir,
                                                    kestovane_asr::AsrConfig asr) {
  auto cfg = engine_test::fixed_config(dir.path() / "recordings");
  cfg.asr = std::move(asr);
  cfg.injection_mode = InjectionMode::AutoPasteRestore;
  return cfg;
}

inline bool has_log(Pipeline& p, std::string level, std::string message) {
  return p.read([level, message](const EngineInner& s) {
    return std::any_of(s.logs.begin(), s.logs.end(),
                       [&](const LogEntry& e) { return e.level == level && e.message == message; });
  });
}

// The HUD hides exactly after `delay` on the test clock, not before.
inline void expect_hidden_after(Pipeline& p, async::TestClock& clock,
                                std::chrono::milliseconds delay) {
  const auto phase = hud_of(p).phase;
  ASSERT_TRUE(phase == HudPhase::Done || phase == HudPhase::Error);
  // The hide is scheduled after the snapshot: let it start its wait before time moves.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(delay - std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(hud_of(p).phase, phase) << "hidden before " << delay.count() << " ms";
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(eventually([&] { return hud_of(p).phase == HudPhase::Idle; }));
  EXPECT_FALSE(hud_of(p).visible);
}

}  // namespace stream_test
