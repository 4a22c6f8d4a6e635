/*
 * Turns a raw battery byte and a signal strength into a status value and writes that as JSON with
 * keys in insertion order.
 */
#include "kestovane_protocol/status.hpp"

namespace kestovane_protocol::status {

std::optional<std::uint8_t> battery_percent_from_byte(std::uint8_t battery_byte) {
  // Bytes 101 to 255 are no percentage and become nullopt, which to_json writes as null; 100
  // itself still passes.
  if (battery_byte > 100) return std::nullopt;
  return battery_byte;
}

MouseStatus MouseStatus::from_battery_byte(std::uint8_t battery_byte, std::int16_t rssi_dbm) {
  return MouseStatus{.battery_percent = battery_percent_from_byte(battery_byte),
                     .usb_charging = false,
                     .rssi_dbm = rssi_dbm};
}

void to_json(nlohmann::ordered_json& j, const MouseStatus& status) {
  j = nlohmann::ordered_json::object();
  j["battery_percent"] = status.battery_percent ? nlohmann::ordered_json(*status.battery_percent)
                                                : nlohmann::ordered_json(nullptr);
  j["usb_charging"] = status.usb_charging;
  j["rssi_dbm"] = status.rssi_dbm;
}

}  // namespace kestovane_protocol::status
