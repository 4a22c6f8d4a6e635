// The idle engine as a whole process: resident memory once it is started and connected to the
// simulated mouse, and the CPU it uses while nothing happens (watchdog ticks only).
//
//   bench_engine_idle [seconds]      (default 60)
//
// Budgets: at most 25 MB resident after start, at most 0.5 % of one core while idle. The
// reference is the same process before the engine exists (runtime threads and libraries
// loaded), so the difference is what the engine itself holds.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kestovane_base/async.hpp"
#include "kestovane_base/async_test.hpp"  // block_on
#include "kestovane_core/engine.hpp"
#include "kestovane_platform/ble.hpp"
#include "kestovane_platform/ble_sim.hpp"

namespace fs = std::filesystem;
namespace async = kestovane_base::async;
namespace engine = kestovane_core::engine;

namespace {

// VmRSS in MB (10^6 bytes), the unit of the budget.
double resident_mb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024.0 / 1e6;
  }
  return -1;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

boost::asio::awaitable<engine::KestovaneEngine> start_on(async::Executor executor) {
  co_return engine::KestovaneEngine::start(std::move(executor));
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  std::string tmpl = (fs::temp_directory_path() / "kestovane-idle-XXXXXX").string();
  const fs::path home = ::mkdtemp(tmpl.data());
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("KESTOVANE_LOG", "off", 1);

  // A mouse that connects and then stays quiet.
  kestovane_platform::ble::sim::SimBluetooth bluetooth;
  bluetooth.add_mouse();
  kestovane_platform::ble::set_system_manager(bluetooth.manager());

  async::Runtime rt;
  const double reference_mb = resident_mb();
  const engine::KestovaneEngine e = async::block_on(rt, start_on(rt.executor()));
  auto connected = [&] {
    return async::block_on(rt, e.read([](const engine::EngineInner& s) {
      return s.connection_status == engine::ConnectionStatus::Connected;
    }));
  };
  for (int i = 0; i < 500 && !connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!connected()) {
    std::fprintf(stderr, "the simulated mouse did not connect\n");
    return 1;
  }
  // Let the start-up tasks (probes, the model check, the first snapshots) settle.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double started_mb = resident_mb();

  const double cpu0 = cpu_seconds();
  const auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = cpu_seconds() - cpu0;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double idle_mb = resident_mb();

  const double cpu_percent = 100.0 * cpu / wall;
  std::printf("reference (runtime only)  %8.2f MB resident\n", reference_mb);
  std::printf("engine started, connected %8.2f MB resident (engine %+.2f MB)  budget 25 MB\n",
              started_mb, started_mb - reference_mb);
  std::printf("after %d s idle           %8.2f MB resident\n", seconds, idle_mb);
  std::printf("idle CPU                  %8.3f %% of one core (%.3f s in %.1f s)  budget 0.5 %%\n",
              cpu_percent, cpu, wall);

  async::block_on(rt, e.shutdown_within(std::chrono::seconds(5)));
  rt.shutdown();
  kestovane_platform::ble::set_system_manager(nullptr);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
