#pragma once

// Records through which the Bluetooth LE link talks to the rest of the client: its events,
// touchpad-gain requests, the connected mouse and its error record.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestovane_base/async_channel.hpp"
#include "kestovane_protocol/status.hpp"

namespace kestovane_transport {

enum class ActiveTransport { None, Ble };

// "none" / "ble"
std::string_view to_string(ActiveTransport transport);
void to_json(nlohmann::ordered_json& j, ActiveTransport transport);

struct ConnectedDeviceInfo {
  std::string name;     // advertised name, "Kestovane Mouse" when there is none
  std::string address;  // AA:BB:CC:DD:EE:FF
  ActiveTransport transport = ActiveTransport::Ble;
  bool supports_touchpad_gain = false;

  bool operator==(const ConnectedDeviceInfo&) const = default;
};

// {"name", "address", "transport", "supports_touchpad_gain"} in that order.
void to_json(nlohmann::ordered_json& j, const ConnectedDeviceInfo& device);

// The gain step (1..8) the mouse holds after the operation, or an error text for the user.
using TouchpadReply = std::expected<std::uint8_t, std::string>;

struct TouchpadRequest {
  kestovane_base::async::OneshotSender<TouchpadReply> reply;
  bool write = false;
  std::uint8_t value = 0;  // step to write, 1..8; ignored for a read
};

// Each session's queue holds this many waiting requests; the engine offers without waiting.
inline constexpr std::size_t kTouchpadQueueCapacity = 4;

using TouchpadSender = kestovane_base::async::BoundedSender<TouchpadRequest>;
using TouchpadReceiver = kestovane_base::async::Receiver<TouchpadRequest>;

std::pair<TouchpadSender, TouchpadReceiver> touchpad_channel();

struct TransportError {
  enum class Kind { Bluetooth, DeviceNotFound, FirmwarePending, FirmwareRolledBack, Protocol };

  Kind kind = Kind::Bluetooth;
  std::string detail;
  // The mouse can only be used once it is paired in the system's Bluetooth settings (the
  // detail says so); the pages tell the user.
  bool needs_pairing = false;

  static TransportError bluetooth(std::string detail) {
    return {Kind::Bluetooth, std::move(detail)};
  }
  static TransportError device_not_found(std::string detail) {
    return {Kind::DeviceNotFound, std::move(detail)};
  }
  static TransportError firmware_pending(std::string detail) {
    return {Kind::FirmwarePending, std::move(detail)};
  }
  static TransportError firmware_rolled_back(std::string detail) {
    return {Kind::FirmwareRolledBack, std::move(detail)};
  }
  static TransportError protocol(std::string detail) { return {Kind::Protocol, std::move(detail)}; }

  bool operator==(const TransportError&) const = default;
};

// Prefix per kind followed by the detail, e.g. "bluetooth error: ..." or "固件待确认：...".
std::string to_string(const TransportError& error);
std::ostream& operator<<(std::ostream& os, const TransportError& error);

struct TransportEvent {
  struct Connecting {
    std::string message;
  };
  struct Connected {
    ConnectedDeviceInfo device;
    TouchpadSender touchpad;
  };
  struct Disconnected {
    std::string message;  // the failed session's TransportError text
    bool needs_pairing = false;  // the session failed for want of pairing (TransportError)
  };
  struct Audio {
    std::vector<std::uint8_t> bytes;  // one notification, unparsed
  };
  struct Status {
    kestovane_protocol::status::MouseStatus status;
  };
  struct Log {
    std::string level;
    std::string message;
  };

  std::variant<Connecting, Connected, Disconnected, Audio, Status, Log> kind;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&kind);
  }
};

// One progress report of a firmware upload, passed to the pages unchanged.
struct OtaProgress {
  std::string stage;
  std::uint8_t percent = 0;
  std::string detail;

  bool operator==(const OtaProgress&) const = default;
};

// {"stage", "percent", "detail"} in that order.
void to_json(nlohmann::ordered_json& j, const OtaProgress& progress);

}  // namespace kestovane_transport
