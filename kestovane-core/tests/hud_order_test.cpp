// The order of HUD events: writers on different threads of the runtime change the HUD one
// after the other, and every subscriber must see their events in that same order, so the
// last HUD a page shows is the engine's.
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_support.hpp"
#include "kestovane_base/async_test.hpp"
#include "kestovane_core/engine_delivery.hpp"
#include "recorder_support.hpp"

namespace {

namespace async = kestovane_base::async;
using namespace kestovane_core::engine;
using recorder_test::audio_packet;
using recorder_test::end_packet;
using recorder_test::start_packet;
using recorder_test::TempDir;

// The session a HUD of this test belongs to, from its note ("会话 #7 · …" while recording,
// "识别失败 #7" once its result came), with the phase's place within one utterance.
std::pair<long, int> order_key(const HudState& hud) {
  const std::string note = hud.note.value_or("");
  const auto hash = note.find('#');
  long session = -1;
  if (hash != std::string::npos) {
    std::from_chars(note.data() + hash + 1, note.data() + note.size(), session);
  }
  int rank = 0;
  switch (hud.phase) {
    case HudPhase::Recording:
      rank = 0;
      break;
    case HudPhase::Transcribing:
      rank = 1;
      break;
    case HudPhase::Error:
    case HudPhase::Done:
      rank = 2;
      break;
    case HudPhase::Idle:
      rank = 3;
      break;
  }
  return {session, rank};
}

std::string describe(const std::vector<HudState>& huds) {
  std::string out;
  for (const auto& h : huds) {
    const auto [session, rank] = order_key(h);
    out += " (#" + std::to_string(session) + " phase " + std::to_string(rank) + ")";
  }
  return out;
}

kestovane_asr::TranscriptRecord failed_result(std::uint16_t session) {
  kestovane_asr::TranscriptRecord t;
  t.status = "failed";
  t.model = "SenseVoiceSmall INT8 (Streaming)";
  t.updated = "2026-03-14T01:26:53Z";
  t.error = "识别失败 #" + std::to_string(session);
  return t;
}

// Each round ends utterance N, then lets three writers meet: N's delivery and its hide (on
// tasks of their own) and the link consumer beginning utterance N+1. Whichever order they
// take the lock in, the subscriber must see their HUDs in it.
TEST(HudOrder, EventsLeaveInTheOrderOfTheirWrites) {
  async::TestClock clock;  // the hides deliveries schedule wait; only the test's own run now
  TempDir dir("hud-order");
  async::Runtime rt(async::Runtime::Options{.worker_threads = 4, .blocking_threads = 0});
  auto created = KestovaneEngine::create(
      engine_test::fixed_options(rt, engine_test::fixed_config(dir.path())));
  const KestovaneEngine engine = created.first;
  EngineQueues& queues = created.second;
  auto events = engine.subscribe();
  const auto frames = recorder_test::lc3_frames(recorder_test::tone(4));
  ASSERT_EQ(frames.size(), 4u);

  auto drain_huds = [&events] {
    std::vector<HudState> huds;
    while (auto e = events.try_recv()) {
      if (const auto* h = e->as<CoreEvent::Hud>()) huds.push_back(h->hud);
    }
    return huds;
  };
  auto begin_utterance = [&engine, &frames](std::uint16_t session) {
    return [engine, &frames, session]() -> boost::asio::awaitable<void> {
      co_await engine.handle_audio_packet(start_packet(session));
      for (std::uint32_t i = 0; i < frames.size(); ++i) {
        co_await engine.handle_audio_packet(audio_packet(session, i, frames[i]));
      }
    };
  };

  ASSERT_TRUE(rt.spawn(begin_utterance(1)).join_blocking());
  constexpr std::uint16_t kRounds = 1500;
  int reordered_rounds = 0;
  for (std::uint16_t session = 1; session <= kRounds; ++session) {
    async::block_on(rt, engine.handle_audio_packet(end_packet(session, 4)));
    std::optional<StreamCmd::Finish> finish;
    while (auto cmd = queues.stream.try_recv()) {
      if (auto* f = cmd->as<StreamCmd::Finish>()) finish = std::move(*f);
    }
    ASSERT_TRUE(finish) << "round " << session;
    (void)drain_huds();

    auto deliver = rt.spawn(deliver_result(engine, failed_result(session), finish->name,
                                           finish->hud_generation, false, DeliverySettings{}));
    // The delivery that takes over the HUD moves the generation on by one.
    auto hide = engine.schedule_hud_hide(finish->hud_generation + 1, std::chrono::milliseconds(0));
    auto next = rt.spawn(begin_utterance(static_cast<std::uint16_t>(session + 1)));
    ASSERT_TRUE(deliver.join_blocking());
    ASSERT_TRUE(hide.join_blocking());
    ASSERT_TRUE(next.join_blocking());

    const auto huds = drain_huds();
    ASSERT_FALSE(huds.empty());
    bool ordered = true;
    for (std::size_t i = 1; i < huds.size(); ++i) {
      ordered = ordered && !(order_key(huds[i]) < order_key(huds[i - 1]));
    }
    const HudState last =
        async::block_on(rt, engine.read([](const EngineInner& s) { return s.hud; }));
    if (!ordered || huds.back() != last) reordered_rounds += 1;
    EXPECT_TRUE(ordered) << "round " << session
                         << ": an older HUD came after a newer one:" << describe(huds);
    EXPECT_TRUE(huds.back() == last)
        << "round " << session << ": the last HUD event" << describe({huds.back()})
        << " is not the HUD" << describe({last});
    if (reordered_rounds > 3) break;  // enough to see the fault
  }
  EXPECT_EQ(reordered_rounds, 0);
}

}  // namespace
