#include "kestovane_platform/ble.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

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

std::shared_ptr<Manager> manager_from_env() {
  const char* backend = std::getenv("KESTOVANE_BLE");
  if (backend != nullptr && std::string_view(backend) == "sim") return sim::make_manager_from_env();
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
