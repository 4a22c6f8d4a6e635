#include "kestovane_platform/ble.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "kestovane_base/log.hpp"
#include "kestovane_platform/bluez/ble_bluez.hpp"
#include "kestovane_platform/ble_sim.hpp"

namespace kestovane_platform::ble {

std::string Uuid::to_string() const {
  const auto& b = bytes;
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

namespace {

// This machine has no Bluetooth LE stack the client can drive: no adapters.
class NoAdapterManager final : public Manager {
 public:
  boost::asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
    co_return std::vector<std::shared_ptr<Adapter>>{};
  }
};

std::mutex g_mutex;
std::shared_ptr<Manager> g_manager;

constexpr std::string_view kLogTarget = "kestovane_platform::ble";

// KESTOVANE_BLE=sim: the simulated mouse. Otherwise bluetoothd when it is on the system bus
// (KESTOVANE_BLE=bluez insists on it, for a bluetoothd that starts later), else no adapters.
std::shared_ptr<Manager> manager_from_env() {
  const char* env = std::getenv("KESTOVANE_BLE");
  const std::string_view backend = env != nullptr ? env : "";
  if (backend == "sim") {
    kestovane_base::log::info(kLogTarget, "Bluetooth LE back end: the simulated mouse");
    return sim::make_manager_from_env();
  }
  if (backend == "bluez" || bluez::available()) {
    kestovane_base::log::info(kLogTarget, "Bluetooth LE back end: BlueZ on the system bus");
    return bluez::make_manager();
  }
  kestovane_base::log::info(kLogTarget,
                            "Bluetooth LE back end: none (bluetoothd is not on the system bus)");
  return std::make_shared<NoAdapterManager>();
}

}  // namespace

std::shared_ptr<Manager> system_manager() {
  std::lock_guard lk(g_mutex);
  if (!g_manager) g_manager = manager_from_env();
  return g_manager;
}

void set_system_manager(std::shared_ptr<Manager> manager) {
  std::lock_guard lk(g_mutex);
  g_manager = std::move(manager);
}

}  // namespace kestovane_platform::ble
