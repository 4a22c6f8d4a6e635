/*
 * Gives the transport's types their text and JSON forms and creates the bounded queue for touchpad
 * requests. The JSON for a device goes through the ActiveTransport overload, which in turn uses
 * to_string, so the transport names are defined in one place.
 */
#include "kestovane_transport/lib.hpp"

#include <ostream>

namespace kestovane_transport {

std::string_view to_string(ActiveTransport transport) {
  switch (transport) {
    case ActiveTransport::None:
      return "none";
    case ActiveTransport::Ble:
      return "ble";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "none";
}

void to_json(nlohmann::ordered_json& j, ActiveTransport transport) {
  j = std::string(to_string(transport));
}

void to_json(nlohmann::ordered_json& j, const ConnectedDeviceInfo& device) {
  // An ordered_json keeps insertion order, so the order of these assignments is the key order in
  // the output.
  j = nlohmann::ordered_json::object();
  j["name"] = device.name;
  j["address"] = device.address;
  j["transport"] = device.transport;
  j["supports_touchpad_gain"] = device.supports_touchpad_gain;
}

void to_json(nlohmann::ordered_json& j, const OtaProgress& progress) {
  j = nlohmann::ordered_json::object();
  j["stage"] = progress.stage;
  j["percent"] = progress.percent;
  j["detail"] = progress.detail;
}

std::pair<TouchpadSender, TouchpadReceiver> touchpad_channel() {
  return kestovane_base::async::bounded_channel<TouchpadRequest>(kTouchpadQueueCapacity);
}

// The detail is appended unchanged; a kind that matches no case leaves the prefix empty, and the
// text is then the detail alone.
std::string to_string(const TransportError& error) {
  // The two firmware kinds read as Chinese sentences: full-width colon, no blank.
  std::string_view prefix;
  switch (error.kind) {
    case TransportError::Kind::Bluetooth:
      prefix = "bluetooth error: ";
      break;
    case TransportError::Kind::DeviceNotFound:
      prefix = "device not found: ";
      break;
    case TransportError::Kind::FirmwarePending:
      prefix = "固件待确认：";
      break;
    case TransportError::Kind::FirmwareRolledBack:
      prefix = "固件已回退：";
      break;
    case TransportError::Kind::Protocol:
      prefix = "protocol mismatch: ";
      break;
  }
  std::string text(prefix);
  text += error.detail;
  return text;
}

std::ostream& operator<<(std::ostream& os, const TransportError& error) {
  return os << to_string(error);
}

}  // namespace kestovane_transport
