// Pieces of the link, connection, watchdog and settings tests: an engine on the test clock in
// a temporary home, a hand-driven link task, audio packets from liblc3's encoder, and helpers
// to read the broadcast.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_support.hpp"
#include "kestovane_base/async_test.hpp"
#include "kestovane_base/test_support.hpp"
#include "kestovane_core/engine.hpp"
#include "kestovane_platform/ble_sim.hpp"
#include "kestovane_platform/data_protection.hpp"
#include "kestovane_platform/known_folders.hpp"

namespace engine_test {

namespace fs = std::filesystem;
namespace sim = kestovane_platform::ble::sim;
using kestovane_transport::TransportEvent;
using namespace std::chrono_literals;

using kestovane_base::test_support::eventually;

// A link task driven by the test: each start is recorded with its event sender and stop
// flag; the body waits for the flag (or ignores it, when told to).
class ScriptedLink {
 public:
  struct Start {
    std::optional<std::string> address;
    std::optional<async::Sender<TransportEvent>> events;  // gone once the body has ended
  };

  engine::LinkRunner runner() {
    return [self = state_](std::optional<std::string> address, async::Sender<TransportEvent> events,
                           async::WatchReceiver stop) -> boost::asio::awaitable<void> {
      std::size_t index = 0;
      {
        std::lock_guard lock(self->m);
        index = self->starts.size();
        self->starts.push_back(Start{address, std::move(events)});
      }
      // Lets the sender go however the body ends (an abort included), as a real link does.
      struct Release {
        std::shared_ptr<State> s;
        std::size_t i;
        ~Release() {
          std::lock_guard lock(s->m);
          s->starts[i].events.reset();
        }
      } release{self, index};
      if (self->ignore_stop) {
        co_await async::sleep_for(std::chrono::hours(1));
      } else {
        (void)co_await stop.wait_for(true);
      }
      self->ended += 1;
    };
  }

  void ignore_stop() { state_->ignore_stop = true; }
  std::size_t starts() const {
    std::lock_guard lock(state_->m);
    return state_->starts.size();
  }
  std::size_t ended() const { return state_->ended; }
  std::optional<std::string> address(std::size_t i) const {
    std::lock_guard lock(state_->m);
    return state_->starts.at(i).address;
  }
  // Sends as the task started `i`-th, while it runs.
  void send(std::size_t i, TransportEvent event) const {
    std::lock_guard lock(state_->m);
    auto& events = state_->starts.at(i).events;
    ASSERT_TRUE(events) << "link task " << i << " has ended";
    (void)events->send(std::move(event));
  }

 private:
  struct State {
    std::mutex m;
    std::vector<Start> starts;
    std::atomic<bool> ignore_stop{false};
    std::atomic<std::size_t> ended{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// START, `frames` AUDIO packets and END of one utterance, from the built-in tones.
inline std::vector<sim::Packet> utterance(std::uint32_t frames, std::uint16_t session = 1,
                                          bool with_end = true) {
  auto pcm = sim::builtin_utterance_pcm();
  pcm.resize(std::size_t(frames) * sim::kFrameSamples);
  auto lc3 = sim::encode_lc3(pcm).value();
  sim::UtteranceScript script;
  script.session = session;
  script.send_end = with_end;
  return sim::build_utterance(lc3, script);
}

inline TransportEvent audio_event(sim::Packet bytes) {
  return TransportEvent{TransportEvent::Audio{std::move(bytes)}};
}

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string kind_of(const engine::CoreEvent& e) {
  if (e.as<engine::CoreEvent::Snapshot>()) return "snapshot";
  if (e.as<engine::CoreEvent::Hud>()) return "hud";
  if (e.as<engine::CoreEvent::RecordingsChanged>()) return "recordings";
  return "other";
}

inline std::string kind_of(const engine::StreamCmd& c) {
  if (auto* s = c.as<engine::StreamCmd::Start>()) return "start " + std::to_string(s->session);
  if (auto* a = c.as<engine::StreamCmd::Audio>()) return "audio " + std::to_string(a->pcm.size());
  if (auto* f = c.as<engine::StreamCmd::Finish>()) return "finish " + f->name;
  if (auto* x = c.as<engine::StreamCmd::Cancel>()) return "cancel " + std::to_string(x->session);
  return "?";
}

// An engine in a temporary home (settings, key store and recordings folder inside it), on
// the test clock. Nothing is spawned unless a test asks for it.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kv-control-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    folders_ = std::make_unique<kestovane_platform::known_folders::ScopedOverride>(
        std::make_shared<kestovane_platform::known_folders::FakeKnownFolders>(root_ / "roaming",
                                                                              root_ / "local"));
    protection_ = std::make_unique<kestovane_platform::data_protection::ScopedOverride>(
        std::make_shared<kestovane_platform::data_protection::FakeDataProtection>());
  }
  void TearDown() override {
    rt_.shutdown();
    protection_.reset();
    folders_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const engine::KestovaneEngine& engine() const { return *engine_opt_; }

  fs::path recordings() const { return root_ / "recordings"; }
  fs::path settings_file() const {
    return root_ / "roaming/kestovane/KestovaneClient/config/config.json";
  }

  kestovane_core::config::AppConfig config() const { return fixed_config(recordings()); }

  // Builds the engine; `change` may adjust the options (services, runner) first.
  void build(kestovane_core::config::AppConfig cfg,
             const std::function<void(engine::EngineOptions&)>& change = {}) {
    auto options = fixed_options(rt_, std::move(cfg));
    options.services.run_link = link_.runner();
    if (change) change(options);
    auto [e, q] = engine::KestovaneEngine::create(std::move(options));
    engine_opt_.emplace(std::move(e));
    queues_ = std::move(q);
    events_ = engine().subscribe();
  }
  void build() { build(config()); }

  // The consumer reads the link-event queue from here on.
  void spawn_consumer() {
    consumer_ = engine().spawn_transport_consumer(std::move(queues_.transport));
  }

  template <class F>
  auto read(F f) {
    return async::block_on(rt_, engine().read(std::move(f)));
  }
  template <class F>
  auto write(F f) {
    return async::block_on(rt_, engine().write(std::move(f)));
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return async::block_on(rt_, std::move(task));
  }

  std::uint64_t epoch() {
    return read([](const engine::EngineInner& s) { return s.link_epoch; });
  }
  void handle(TransportEvent event) { handle(epoch(), std::move(event)); }
  void handle(std::uint64_t epoch, TransportEvent event) {
    run(engine().handle_link_event(engine::LinkEvent{epoch, std::move(event)}));
  }
  // As if a stopped link task's event were still in the queue.
  void send_stale(std::uint64_t epoch, TransportEvent event) {
    (void)engine().transport_sender().send(engine::LinkEvent{epoch, std::move(event)});
  }
  void play(const std::vector<sim::Packet>& packets) {
    for (const auto& p : packets) handle(audio_event(p));
  }

  // Broadcast events and stream commands so far.
  std::vector<std::string> drain_events() {
    std::vector<std::string> out;
    while (auto e = events_.try_recv()) out.push_back(kind_of(*e));
    return out;
  }
  std::vector<std::string> drain_commands() {
    std::vector<std::string> out;
    while (auto c = queues_.stream.try_recv()) out.push_back(kind_of(*c));
    return out;
  }
  std::vector<engine::LogEntry> logs() {
    return read([](const engine::EngineInner& s) {
      return std::vector<engine::LogEntry>(s.logs.begin(), s.logs.end());
    });
  }
  bool has_log(std::string_view level, std::string_view message) {
    for (const auto& l : logs()) {
      if (l.level == level && l.message == message) return true;
    }
    return false;
  }
  engine::HudState hud() {
    return read([](const engine::EngineInner& s) { return s.hud; });
  }

  fs::path root_;
  std::unique_ptr<kestovane_platform::known_folders::ScopedOverride> folders_;
  std::unique_ptr<kestovane_platform::data_protection::ScopedOverride> protection_;
  async::TestClock clock_;
  async::Runtime rt_;
  ScriptedLink link_;
  std::optional<engine::KestovaneEngine> engine_opt_;
  engine::EngineQueues queues_;
  async::BroadcastReceiver<engine::CoreEvent> events_;
  async::JoinHandle<void> consumer_;
};

}  // namespace engine_test
