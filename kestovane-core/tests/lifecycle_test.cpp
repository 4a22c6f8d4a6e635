// Engine start from the stored settings in a temporary home, with the simulated mouse, the
// real worker script under the stub recognizer and the keyboard double; and shutdown, also
// when its time runs out while the recognizer is busy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "kestovane_platform/ble_sim.hpp"
#include "kestovane_platform/data_protection.hpp"
#include "pipeline_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace async = kestovane_base::async;
namespace sim = kestovane_platform::ble::sim;
using namespace kestovane_core::engine;
using namespace std::chrono_literals;
using pipeline_test::eventually;

// Processes whose parent is this one, zombies included.
std::vector<int> children() {
  std::vector<int> out;
  const int self = ::getpid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) out.push_back(std::stoi(name));
  }
  return out;
}

// XDG_CONFIG_HOME and XDG_DATA_HOME point into a temporary home while it lives.
class TemporaryHome {
 public:
  TemporaryHome() {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
  }
  ~TemporaryHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  recorder_test::TempDir dir_{"home"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

boost::asio::awaitable<KestovaneEngine> start_on(
    async::Executor executor, EngineServices services,
    KestovaneEngine::ModelCheck model_check = KestovaneEngine::ModelCheck::AtStart) {
  co_return KestovaneEngine::start(std::move(executor), std::move(services), model_check);
}

TEST(EngineLifecycle, StartsFromTheSettingsConnectsTypesAnUtteranceAndShutsDownClean) {
  TemporaryHome home;
  kestovane_platform::data_protection::ScopedOverride protection(
      std::make_shared<kestovane_platform::data_protection::FakeDataProtection>());
  kestovane_core::config::AppConfig stored;
  stored.recordings_dir = home.path() / "recordings";
  stored.asr = pipeline_test::recognizer(home.path() / "stub", /*real=*/true);
  stored.auto_connect_on_launch = true;
  stored.injection_mode = kestovane_input::InjectionMode::AutoPasteRestore;
  ASSERT_EQ(kestovane_core::config::AppConfig::config_file_path(),
            home.path() / "config/kestovane/KestovaneClient/config/config.json");
  ASSERT_TRUE(stored.save());

  // The mouse says one utterance (SW1) shortly after its audio stream is subscribed.
  sim::SimBluetooth bluetooth;
  sim::MouseConfig mouse;
  mouse.autoplay = sim::AutoPlay{.wav = std::nullopt,
                                 .script = {},
                                 .delay = 50ms,
                                 .frame_interval = 2ms};
  bluetooth.add_mouse(mouse);
  kestovane_platform::ble::set_system_manager(bluetooth.manager());

  pipeline_test::FakeDesktop desktop;
  EngineServices services;
  services.desktop = [&desktop] { return desktop.desktop(); };
  async::Runtime rt;
  const KestovaneEngine engine = async::block_on(rt, start_on(rt.executor(), services));
  auto read = [&](auto f) { return async::block_on(rt, engine.read(std::move(f))); };

  EXPECT_EQ(read([](const EngineInner& s) { return s.config.recordings_dir; }),
            stored.recordings_dir);
  EXPECT_TRUE(fs::is_directory(stored.recordings_dir));
  EXPECT_TRUE(eventually([&] {
    return read([](const EngineInner& s) { return s.completed_sessions == 1; });
  }));
  EXPECT_TRUE(eventually([&] { return desktop.typed().starts_with("heard "); }))
      << desktop.typed();
  EXPECT_EQ(read([](const EngineInner& s) { return s.connect_attempts; }), 1u);
  EXPECT_EQ(read([](const EngineInner& s) { return s.connection_status; }),
            ConnectionStatus::Connected);
  EXPECT_FALSE(children().empty());  // the recognizer process

  async::block_on(rt, engine.shutdown_within(5s));
  EXPECT_EQ(read([](const EngineInner& s) { return s.connection_status; }),
            ConnectionStatus::Disconnected);
  EXPECT_FALSE(read([](const EngineInner& s) { return s.transport_task.has_value(); }));
  EXPECT_TRUE(read([](const EngineInner& s) {
    return s.logs.front().message == "已断开无线音频接收";
  }));
  EXPECT_TRUE(children().empty());
  kestovane_platform::ble::set_system_manager(nullptr);
}

// A start that leaves the model check to its caller starts no recognizer with its other
// tasks (the permission probe among them); asked, it warms the recognizer up.
TEST(EngineLifecycle, ModelCheckOnRequestWaitsForTheCaller) {
  TemporaryHome home;
  kestovane_platform::data_protection::ScopedOverride protection(
      std::make_shared<kestovane_platform::data_protection::FakeDataProtection>());
  kestovane_core::config::AppConfig stored;
  stored.recordings_dir = home.path() / "recordings";
  stored.asr = pipeline_test::recognizer(home.path() / "stub", /*real=*/true);
  stored.auto_connect_on_launch = false;
  ASSERT_TRUE(stored.save());
  ASSERT_TRUE(wants_model_check(stored));

  // The engine's creation probes once, the start's probe task again.
  auto probes = std::make_shared<std::atomic<int>>(0);
  EngineServices services;
  services.check_permissions = [probes] {
    probes->fetch_add(1);
    return kestovane_input::check_permissions();
  };
  async::Runtime rt;
  const KestovaneEngine engine = async::block_on(
      rt, start_on(rt.executor(), services, KestovaneEngine::ModelCheck::OnRequest));
  EXPECT_TRUE(eventually([&] { return probes->load() >= 2; }));
  EXPECT_TRUE(children().empty());

  engine.check_local_model();
  EXPECT_TRUE(eventually([] { return children().size() == 1; }));
  async::block_on(rt, engine.shutdown_within(5s));
  EXPECT_TRUE(eventually([] { return children().empty(); }));
}

TEST(EngineLifecycle, ShutdownWhoseTimeRunsOutStillEndsTheRecognizer) {
  recorder_test::TempDir dir("shutdown");
  auto cfg = engine_test::fixed_config(dir.path() / "recordings");
  cfg.asr = pipeline_test::recognizer(dir.path(), /*real=*/false, R"({"replies": ["hang"]})");
  async::TestClock clock;
  async::Runtime rt;
  auto [engine, queues] = KestovaneEngine::create(engine_test::fixed_options(rt, cfg));
  auto runner = engine.asr();

  ASSERT_TRUE(async::block_on(rt, runner->warmup(cfg.asr)));  // no ready time-out: time stands
  const auto workers = children();
  ASSERT_EQ(workers.size(), 1u);
  // A request the recognizer never answers holds the runner's lock for its 20 s.
  auto busy = rt.spawn(runner->send_worker_req(cfg.asr, {{"cmd", "wav"}, {"wav", "/a.wav"}}));
  ASSERT_TRUE(eventually([&] {
    return pipeline_test::read_lines(cfg.asr.model_dir / "requests.log").size() == 1;
  }));

  auto shutdown = rt.spawn(engine.shutdown_within(5s));
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  // Short of the limit's reserve nothing gives way; then the recognizer is killed, the busy
  // request fails at once and shutdown returns, all long before the request's own 20 s.
  clock.advance(4500ms - 1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(shutdown.is_finished());
  EXPECT_TRUE(clock.advance_until([&] { return shutdown.is_finished(); }, 10ms, 1s));
  auto request = busy.join_blocking();
  ASSERT_TRUE(request);
  EXPECT_FALSE(*request);
  EXPECT_TRUE(eventually([] { return children().empty(); }));
}

}  // namespace
