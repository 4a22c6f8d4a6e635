#include "kestovane_transport/link.hpp"

#include <utility>

#include "kestovane_base/async_time.hpp"
#include "kestovane_base/log.hpp"
#include "kestovane_transport/ble.hpp"

namespace kestovane_transport {

namespace asio = boost::asio;
namespace async = kestovane_base::async;

namespace {

constexpr std::string_view kTarget = "kestovane_transport";

bool valid_step(std::uint8_t step) {
  return step >= kTouchpadMinStep && step <= kTouchpadMaxStep;
}

TouchpadReply judge_read_back(const TouchpadRequest& request,
                              const std::vector<std::uint8_t>& value) {
  if (value.size() != 1 || !valid_step(value[0]) || (request.write && value[0] != request.value))
    return std::unexpected(std::string(kTouchpadMismatchText));
  return value[0];
}

// True when the link should stop: the flag is raised, or nobody owns it any more.
bool stop_requested(const async::WatchReceiver& stop) {
  return stop.is_closed() || stop.get();
}

}  // namespace

asio::awaitable<void> serve_touchpad_requests(TouchpadReceiver requests,
                                              TouchpadOperation perform) {
  while (auto request = co_await requests.recv()) {
    if (request->reply.is_closed()) continue;  // the requester stopped waiting
    TouchpadReply reply;
    if (request->write && !valid_step(request->value)) {
      // A step the mouse cannot hold is refused before anything reaches it; the reply is the
      // one the read-back would have earned.
      reply = std::unexpected(std::string(kTouchpadMismatchText));
    } else {
      auto done =
          co_await async::with_timeout(kTouchpadTimeout, perform(request->write, request->value));
      if (!done) {
        reply = std::unexpected(std::string(kTouchpadTimeoutText));
      } else if (!*done) {
        reply = std::unexpected(to_string(done->error()));
      } else {
        reply = judge_read_back(*request, **done);
      }
    }
    (void)request->reply.send(std::move(reply));
  }
}

asio::awaitable<void> run_transport_loop(std::optional<std::string> preferred_address,
                                         async::Sender<TransportEvent> events,
                                         async::WatchReceiver stop) {
  while (!stop_requested(stop)) {
    events.send(TransportEvent{TransportEvent::Connecting{std::string(kConnectingMessage)}});
    auto ended = co_await ble::run_ble_session(preferred_address, events, stop);
    if (!ended) {
      const std::string text = to_string(ended.error());
      kestovane_base::log::warn(kTarget, "BLE session ended: {}", text);
      events.send(
          TransportEvent{TransportEvent::Disconnected{text, ended.error().needs_pairing}});
    }
    if (stop_requested(stop)) break;
    // Any change of the flag during the pause ends the loop at once, whatever its value; so
    // does its owner going away (changed() gives false then).
    auto paused = co_await async::with_timeout(kReconnectPause, stop.changed());
    if (paused) break;
  }
  kestovane_base::log::info(kTarget, "transport loop stopped");
}

}  // namespace kestovane_transport
