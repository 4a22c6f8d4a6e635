// An engine with its stream worker for the utterance tests: input doubles for delivery, the
// real recognizer worker script (under the stub recognizer) or the scripted stand-in, and
// packets fed through the link-event consumer's audio path.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_support.hpp"
#include "kestovane_base/async_test.hpp"
#include "kestovane_base/test_support.hpp"
#include "kestovane_base/text.hpp"
#include "kestovane_core/engine.hpp"
#include "kestovane_platform/clipboard.hpp"
#include "kestovane_platform/keyboard.hpp"
#include "kestovane_platform/launcher.hpp"
#include "recorder_support.hpp"

namespace pipeline_test {

namespace fs = std::filesystem;
namespace async = kestovane_base::async;
namespace engine = kestovane_core::engine;
namespace kb = kestovane_platform::keyboard;

inline const fs::path kAsrFixtures = KESTOVANE_ASR_FIXTURES;
inline const fs::path kPython = KESTOVANE_TEST_PYTHON;

inline void write_text(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The recognizer as tests run it: `real` the embedded worker script under Debian's python3
// with the stub recognizer; otherwise the scripted stand-in, told by `script` (JSON) what to
// answer, which logs every request line to requests.log in the model folder.
inline kestovane_asr::AsrConfig recognizer(const fs::path& dir, bool real,
                                           std::string script = R"({"start": "ready"})") {
  const auto model = dir / "model";
  write_text(model / "model.int8.onnx", "");
  write_text(model / "tokens.txt", "tok\n");
  const auto python = dir / "python";
  if (real) {
    write_text(python, "#!/bin/sh\nPYTHONPATH='" + (kAsrFixtures / "stub_python").string() +
                           "' exec '" + kPython.string() + "' \"$@\"\n");
  } else {
    write_text(model / "script.json", script);
    write_text(python, "#!/bin/sh\nexec '" + kPython.string() + "' '" +
                           (kAsrFixtures / "scripted_worker.py").string() + "' \"$@\"\n");
  }
  fs::permissions(python, fs::perms::owner_all);
  auto cfg = kestovane_asr::AsrConfig::default_with_dirs(model, python);
  cfg.threads = 2;
  return cfg;
}

// Keyboard, clipboard and launcher doubles; pauses only recorded.
struct FakeDesktop {
  std::shared_ptr<kb::FakeKeyboard> keyboard = std::make_shared<kb::FakeKeyboard>();
  std::shared_ptr<kestovane_platform::clipboard::FakeClipboard> clipboard =
      std::make_shared<kestovane_platform::clipboard::FakeClipboard>();
  std::shared_ptr<kestovane_platform::launcher::FakeLauncher> launcher =
      std::make_shared<kestovane_platform::launcher::FakeLauncher>();

  // Used in place of `keyboard` when set.
  std::shared_ptr<kb::Keyboard> keyboard_override;

  kestovane_input::Desktop desktop() const {
    std::shared_ptr<kb::Keyboard> k = keyboard_override ? keyboard_override : keyboard;
    return kestovane_input::Desktop{k, clipboard, launcher, [](std::chrono::milliseconds) {}};
  }

  // The Unicode text typed so far (key-down records only).
  std::string typed() const {
    std::u16string units;
    for (const auto& r : keyboard->inserted()) {
      if (r.unicode() && !r.key_up()) units.push_back(static_cast<char16_t>(r.scan));
    }
    return kestovane_base::text::utf16_to_utf8(units);
  }
};

// Everything the engine broadcast, in order.
class EventLog {
 public:
  void add(const engine::CoreEvent& e) {
    std::lock_guard lock(m_);
    events_.push_back(e);
  }
  std::vector<engine::HudState> huds() const {
    std::lock_guard lock(m_);
    std::vector<engine::HudState> out;
    for (const auto& e : events_) {
      if (const auto* h = e.as<engine::CoreEvent::Hud>()) out.push_back(h->hud);
    }
    return out;
  }
  std::size_t count_recordings_changed() const {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.as<engine::CoreEvent::RecordingsChanged>() ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex m_;
  std::vector<engine::CoreEvent> events_;
};

// Waits in short real-time steps (the recognizer is a real process) until a condition holds.
using kestovane_base::test_support::eventually;

struct PipelineOptions {
  kestovane_core::config::AppConfig config;
  std::function<std::expected<kestovane_core::wechat::WechatSession, std::string>()> start_wechat{};
  bool spawn_worker = true;
};

class Pipeline {
 public:
  explicit Pipeline(PipelineOptions options) {
    auto engine_options = engine_test::fixed_options(rt_, std::move(options.config));
    engine_options.services.desktop = [this] { return desktop.desktop(); };
    if (options.start_wechat)
      engine_options.services.start_wechat = std::move(options.start_wechat);
    auto [e, q] = engine::KestovaneEngine::create(std::move(engine_options));
    engine_ = std::make_unique<engine::KestovaneEngine>(std::move(e));
    queues_ = std::move(q);
    auto rx = engine_->subscribe();
    collector_ = rt_.spawn(engine_test::collect_events(std::move(rx), events_));
    if (options.spawn_worker) start_worker();
  }
  ~Pipeline() {
    if (link_consumer_) {
      async::block_on(rt_, engine_->disconnect());
      link_consumer_->abort();
    }
    if (worker_) worker_->abort();
    collector_.abort();
    async::block_on(rt_, engine_->asr()->shutdown());
  }

  void start_worker() {
    worker_ = engine::KestovaneEngine::spawn_stream_worker(*engine_, std::move(queues_.stream));
  }

  // The engine's own link loop over whatever ble::set_system_manager installed, and its
  // link-event consumer, as the client runs them; the destructor disconnects.
  void connect_link() {
    link_consumer_ = engine_->spawn_transport_consumer(std::move(queues_.transport));
    async::block_on(rt_, engine_->connect());
  }

  const engine::KestovaneEngine& engine() const { return *engine_; }
  async::Runtime& runtime() { return rt_; }
  std::shared_ptr<EventLog> events() const { return events_; }

  // One notification as the link-event consumer hands it to the recorder, its effects
  // carried out the way the consumer does.
  void packet(const recorder_test::Packet& bytes) {
    async::block_on(rt_, engine_->handle_audio_packet(bytes));
  }

  void packets(const std::vector<recorder_test::Packet>& all) {
    for (const auto& p : all) packet(p);
  }

  template <class F>
  auto read(F f) {
    return async::block_on(rt_, engine_->read(std::move(f)));
  }

  // Waits until the transcript cache holds `name` with a status other than "processing".
  bool wait_result(const std::string& name) {
    return eventually([&] {
      return read([name](const engine::EngineInner& s) {
        auto it = s.transcript_cache.find(name);
        return it != s.transcript_cache.end() && it->second.status != "processing";
      });
    });
  }

  FakeDesktop desktop;

 private:
  async::Runtime rt_;
  std::unique_ptr<engine::KestovaneEngine> engine_;
  engine::EngineQueues queues_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  async::JoinHandle<void> collector_;
  std::optional<async::JoinHandle<void>> worker_;
  std::optional<async::JoinHandle<void>> link_consumer_;
};

// The engine's HUD as it stands.
inline kestovane_core::engine::HudState hud_of(Pipeline& p) {
  return p.read([](const kestovane_core::engine::EngineInner& s) { return s.hud; });
}

}  // namespace pipeline_test
