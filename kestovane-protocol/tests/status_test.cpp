/*
 * Checks how a raw battery byte becomes a status value and how that serializes to JSON.
 */
#include "kestovane_protocol/status.hpp"

#include <gtest/gtest.h>

namespace {

using kestovane_protocol::status::MouseStatus;

TEST(MouseStatus, BatteryByteAboveHundredIsUnknown) {
  // 100 is still a percentage, 101 is the first byte without one, and 0 is a real reading.
  const std::vector<std::pair<std::uint8_t, std::optional<std::uint8_t>>> cases = {
      {0, 0}, {57, 57}, {100, 100}, {101, std::nullopt}, {255, std::nullopt}};
  for (const auto& [byte, percent] : cases) {
    EXPECT_EQ(MouseStatus::from_battery_byte(byte, -60),
              (MouseStatus{.battery_percent = percent, .usb_charging = false, .rssi_dbm = -60}))
        << int{byte};
  }
}

TEST(MouseStatus, JsonKeepsKeyOrderAndNull) {
  const nlohmann::ordered_json full = MouseStatus::from_battery_byte(100, -71);
  // Comparing dumped text pins key order too; plain nlohmann::json would sort rssi_dbm before
  // usb_charging.
  EXPECT_EQ(full.dump(), R"({"battery_percent":100,"usb_charging":false,"rssi_dbm":-71})");
  // Without an RSSI argument the field reads 0; an unknown battery keeps its key, as null.
  const nlohmann::ordered_json unknown = MouseStatus::from_battery_byte(101);
  EXPECT_EQ(unknown.dump(), R"({"battery_percent":null,"usb_charging":false,"rssi_dbm":0})");
  const nlohmann::ordered_json charging = MouseStatus{.battery_percent = 5, .usb_charging = true};
  EXPECT_EQ(charging.dump(), R"({"battery_percent":5,"usb_charging":true,"rssi_dbm":0})");
}

}  // namespace
