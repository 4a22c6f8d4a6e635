// The mouse-input monitor (debug mode). It produces no events here: the mouse's controls are
// not visible to the client apart from its audio link.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "kestovane_base/async_channel.hpp"
#include "kestovane_base/json.hpp"

namespace kestovane_input {

struct MouseButton {
  std::string channel;
  bool pressed = false;
  bool operator==(const MouseButton&) const = default;
};
struct MouseScroll {
  std::int32_t delta = 0;
  bool operator==(const MouseScroll&) const = default;
};
struct MouseMotion {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const MouseMotion&) const = default;
};
struct MouseReset {
  bool operator==(const MouseReset&) const = default;
};

// One record of the monitor. JSON: an object tagged by "kind" ("button", "scroll",
// "motion", "reset") with the variant's fields beside the tag.
struct MouseInputEvent : std::variant<MouseButton, MouseScroll, MouseMotion, MouseReset> {
  using variant::variant;
  kestovane_base::json::Json to_json() const;
};

class HidMonitorHandle {
 public:
  // Gives the sender up at once (so its receiver sees the end once the engine's own copies
  // are gone) and returns an empty handle.
  static HidMonitorHandle start(kestovane_base::async::Sender<MouseInputEvent> sender);
  // Dropping the handle stops the monitor; there is nothing to stop.
};

}  // namespace kestovane_input
