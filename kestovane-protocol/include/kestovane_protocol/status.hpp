#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace kestovane_protocol::status {

// What the link knows of the mouse: battery, USB charging (no source yet, always false) and
// the signal strength seen when the session found the mouse (0 afterwards).
struct MouseStatus {
  std::optional<std::uint8_t> battery_percent;
  bool usb_charging = false;
  std::int16_t rssi_dbm = 0;

  // From the first byte of a battery level value; above 100 means "unknown", never clamped.
  static MouseStatus from_battery_byte(std::uint8_t battery_byte, std::int16_t rssi_dbm = 0);

  bool operator==(const MouseStatus&) const = default;
};

std::optional<std::uint8_t> battery_percent_from_byte(std::uint8_t battery_byte);

// {"battery_percent": n | null, "usb_charging": bool, "rssi_dbm": n}
void to_json(nlohmann::ordered_json& j, const MouseStatus& status);

}  // namespace kestovane_protocol::status
