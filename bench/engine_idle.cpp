// The idle engine as a whole process: resident memory once it is started and connected to the
// simulated mouse, and the CPU it uses while nothing happens (watchdog ticks only).
//
//   bench_engine_idle [--idle_seconds=N]      (default 60)
//
// It takes the arguments scripts/bench hands every program: --benchmark_filter decides whether
// it runs at all (its one measurement is named "EngineIdle"), --benchmark_list_tests lists it,
// other --benchmark_* options do not apply to a whole-process run and are ignored.
//
// Budgets: at most 25 MB resident after start, at most 0.5 % of one core while idle. The
// reference is the same process before the engine exists (runtime threads and libraries
// loaded), so the difference is what the engine itself holds.
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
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

struct Options {
  int idle_seconds = 60;
  bool run = true;
  bool list = false;
};

// nullopt (after saying why) when an argument is not understood.
std::optional<Options> parse_options(int argc, char** argv) {
  constexpr std::string_view kName = "EngineIdle";
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value_of = [&](std::string_view option) -> std::optional<std::string_view> {
      if (arg.starts_with(option) && arg.size() > option.size() && arg[option.size()] == '=')
        return arg.substr(option.size() + 1);
      return std::nullopt;
    };
    if (auto v = value_of("--idle_seconds")) {
      int n = -1;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (ec != std::errc{} || end != v->data() + v->size() || n < 1) {
        std::fprintf(stderr, "--idle_seconds needs a whole number of seconds from 1: %s\n",
                     argv[i]);
        return std::nullopt;
      }
      o.idle_seconds = n;
    } else if (auto f = value_of("--benchmark_filter")) {
      try {
        // Google Benchmark's own rule: a leading '-' negates the filter.
        bool negate = f->starts_with('-');
        std::regex re(std::string(negate ? f->substr(1) : *f));
        bool match = std::regex_search(std::string(kName), re);
        o.run = negate ? !match : match;
      } catch (const std::regex_error&) {
        std::fprintf(stderr, "bad --benchmark_filter: %s\n", argv[i]);
        return std::nullopt;
      }
    } else if (arg == "--benchmark_list_tests" || arg == "--benchmark_list_tests=true") {
      o.list = true;
    } else if (arg.starts_with("--benchmark_")) {
      // Repetitions, output formats and the like mean nothing for one whole-process run.
    } else {
      std::fprintf(stderr, "%s: unrecognized command-line flag: %s\n", argv[0], argv[i]);
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) return 1;
  if (options->list) {
    if (options->run) std::printf("EngineIdle\n");
    return 0;
  }
  if (!options->run) return 0;
  const int seconds = options->idle_seconds;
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
  for (int i = 0; i < 500 && !connected(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
