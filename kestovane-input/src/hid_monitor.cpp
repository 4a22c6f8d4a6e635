/*
 * Turns a mouse event into a JSON object whose "kind" tells which alternative it held, with that
 * alternative's values beside it. Starting the monitor gives up the sender before the handle is
 * returned, so no event comes from it.
 */
#include "kestovane_input/hid_monitor.hpp"

namespace kestovane_input {

kestovane_base::json::Json MouseInputEvent::to_json() const {
  kestovane_base::json::Json out = kestovane_base::json::Json::object();
  struct Writer {
    kestovane_base::json::Json& out;
    void operator()(const MouseButton& e) const {
      out["kind"] = "button";
      out["channel"] = e.channel;
      out["pressed"] = e.pressed;
    }
    void operator()(const MouseScroll& e) const {
      out["kind"] = "scroll";
      out["delta"] = e.delta;
    }
    void operator()(const MouseMotion& e) const {
      out["kind"] = "motion";
      out["dx"] = e.dx;
      out["dy"] = e.dy;
    }
    void operator()(const MouseReset&) const { out["kind"] = "reset"; }
  };
  // The cast hands std::visit the variant base itself; an alternative without a Writer overload
  // does not compile.
  std::visit(Writer{out}, static_cast<const variant&>(*this));
  return out;
}

HidMonitorHandle HidMonitorHandle::start(kestovane_base::async::Sender<MouseInputEvent> sender) {
  // Nothing here reads the mouse's controls; the sender goes at once.
  { auto gone = std::move(sender); }
  return HidMonitorHandle{};
}

}  // namespace kestovane_input
