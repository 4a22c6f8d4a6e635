// The stream worker and result delivery, driven through the recorder with real LC3 frames,
// the real worker script under the stub recognizer (or the scripted stand-in where the test
// needs to see every request) and the input doubles.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kestovane_core/engine_delivery.hpp"
#include "pipeline_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace async = kestovane_base::async;
using namespace kestovane_core::engine;
using namespace pipeline_test;
using recorder_test::audio_packet;
using recorder_test::end_packet;
using recorder_test::lc3_frames;
using recorder_test::start_packet;
using recorder_test::TempDir;
using recorder_test::tone;
using kestovane_asr::AsrProvider;
using kestovane_asr::TranscriptRecord;
using kestovane_input::InjectionMode;

const std::string kName1 = "kestovane-20260314-092653-589-0001.wav";

std::vector<recorder_test::Packet> utterance_packets(std::uint16_t session, std::size_t frames,
                                                     std::uint8_t trigger = 0,
                                                     double amplitude = 8000.0) {
  const auto lc3 = lc3_frames(tone(frames, amplitude));
  std::vector<recorder_test::Packet> out{start_packet(session, trigger)};
  for (std::uint32_t i = 0; i < lc3.size(); ++i) out.push_back(audio_packet(session, i, lc3[i]));
  out.push_back(end_packet(session, static_cast<std::uint32_t>(lc3.size())));
  return out;
}

kestovane_core::config::AppConfig config_for(const TempDir& dir, kestovane_asr::AsrConfig asr) {
  auto cfg = engine_test::fixed_config(dir.path() / "recordings");
  cfg.asr = std::move(asr);
  cfg.injection_mode = InjectionMode::AutoPasteRestore;
  return cfg;
}

bool has_log(Pipeline& p, std::string level, std::string message) {
  return p.read([level, message](const EngineInner& s) {
    return std::any_of(s.logs.begin(), s.logs.end(), [&](const LogEntry& e) {
      return e.level == level && e.message == message;
    });
  });
}

HudState hud_of(Pipeline& p) {
  return p.read([](const EngineInner& s) { return s.hud; });
}

// The HUD hides exactly after `delay` on the test clock, not before.
void expect_hidden_after(Pipeline& p, async::TestClock& clock, std::chrono::milliseconds delay) {
  const auto phase = hud_of(p).phase;
  ASSERT_TRUE(phase == HudPhase::Done || phase == HudPhase::Error);
  clock.advance(delay - std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(hud_of(p).phase, phase) << "hidden before " << delay.count() << " ms";
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(eventually([&] { return hud_of(p).phase == HudPhase::Idle; }));
  EXPECT_FALSE(hud_of(p).visible);
}

TEST(StreamWorker, DictationIsRecognizedWrittenAndTypedOnce) {
  async::TestClock clock;
  TempDir dir("stream");
  auto cfg = config_for(dir, recognizer(dir.path(), /*real=*/true));
  Pipeline p(PipelineOptions{.config = cfg, .start_wechat = {}, .spawn_worker = true});
  p.packets(utterance_packets(1, 100));
  ASSERT_TRUE(p.wait_result(kName1));

  const std::string text = "heard 16000 samples on 2 threads";
  EXPECT_TRUE(eventually([&] { return p.desktop.typed() == text; }));
  const auto wav = cfg.recordings_dir / kName1;
  auto written = read_transcript_sidecar(wav);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->text, text);
  EXPECT_EQ(written->status, "done");
  EXPECT_EQ(written->model, "SenseVoiceSmall INT8 (Streaming)");
  EXPECT_DOUBLE_EQ(written->seconds, 1.0);
  EXPECT_FALSE(written->error);

  auto diag = p.read([](const EngineInner& s) {
    return std::tuple(s.last_injection_method, s.last_injection_note, s.last_asr_status,
                      s.last_asr_model, s.transcript_cache.at(kName1));
  });
  EXPECT_EQ(std::get<0>(diag), "AutoPasteRestore (pasted=true, clip=false)");
  EXPECT_FALSE(std::get<1>(diag));
  EXPECT_EQ(std::get<2>(diag), "done");
  EXPECT_EQ(std::get<4>(diag), *written);
  EXPECT_TRUE(has_log(p, "success", "流式定稿 (" + std::to_string(written->elapsed_ms) +
                                        " ms): " + text));

  EXPECT_TRUE(eventually([&] {
    auto h = p.events()->huds();
    return !h.empty() && h.back().phase == HudPhase::Done;
  }));
  const auto huds = p.events()->huds();
  EXPECT_EQ(huds.front().phase, HudPhase::Recording);
  const auto transcribing = std::find_if(huds.begin(), huds.end(), [](const HudState& h) {
    return h.phase == HudPhase::Transcribing;
  });
  ASSERT_NE(transcribing, huds.end());
  EXPECT_EQ(transcribing->note, "正在定稿上屏…");
  EXPECT_EQ(huds.back().text, text);
  EXPECT_EQ(huds.back().note, "已输入到当前应用");
  expect_hidden_after(p, clock, kHideAfterDelivery);
  // Typed exactly once, whatever the partials did.
  EXPECT_EQ(p.desktop.typed(), text);
}

// A keyboard that notes whether the transcript file already existed when text arrived.
class CheckingKeyboard final : public kestovane_platform::keyboard::Keyboard {
 public:
  explicit CheckingKeyboard(fs::path sidecar) : sidecar_(std::move(sidecar)) {}
  std::size_t send_input(std::span<const kestovane_platform::keyboard::KeyInput> r) override {
    saw_file_ = saw_file_.value_or(true) && fs::exists(sidecar_);
    return r.size();
  }
  std::optional<bool> saw_file() const { return saw_file_; }

 private:
  fs::path sidecar_;
  std::optional<bool> saw_file_;
};

TEST(StreamWorker, TranscriptIsOnDiskBeforeTheTextIsTyped) {
  TempDir dir("stream");
  auto cfg = config_for(dir, recognizer(dir.path(), true));
  Pipeline p(PipelineOptions{.config = cfg, .start_wechat = {}, .spawn_worker = true});
  auto keyboard =
      std::make_shared<CheckingKeyboard>(transcript_sidecar_path(cfg.recordings_dir / kName1));
  p.desktop.keyboard_override = keyboard;
  p.packets(utterance_packets(1, 40));
  ASSERT_TRUE(p.wait_result(kName1));
  EXPECT_TRUE(eventually([&] { return keyboard->saw_file().has_value(); }));
  EXPECT_EQ(keyboard->saw_file(), true);
}

}  // namespace
