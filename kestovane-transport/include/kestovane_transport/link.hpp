#pragma once

// The link task: the reconnect loop, and the touchpad request server its sessions run.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovane_base/async_channel.hpp"
#include "kestovane_transport/lib.hpp"

namespace kestovane_transport {

inline constexpr std::string_view kConnectingMessage = "正在搜索并连接 Kestovane Mouse (BLE)…";
inline constexpr auto kReconnectPause = std::chrono::seconds(3);

inline constexpr auto kTouchpadTimeout = std::chrono::seconds(8);
inline constexpr std::string_view kTouchpadTimeoutText = "读写触控板设置超时";
inline constexpr std::string_view kTouchpadMismatchText = "鼠标回读的指针倍率无效或与请求不一致";
inline constexpr std::uint8_t kTouchpadMinStep = 1;
inline constexpr std::uint8_t kTouchpadMaxStep = 8;

// Performs one request on the mouse (writes `value` if `write`, then reads back) and gives the
// bytes read.
using TouchpadOperation =
    std::function<boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, TransportError>>(
        bool write, std::uint8_t value)>;

// Serves requests one at a time until the queue is closed and drained. A request whose
// requester already gave up is dropped untouched; a write outside 1..8 is refused without
// touching the mouse; each operation gets 8 s. Replies: the step read back (one byte, 1..8,
// equal to the step written), else "鼠标回读的指针倍率无效或与请求不一致"; the error's text
// form; or "读写触控板设置超时".
boost::asio::awaitable<void> serve_touchpad_requests(TouchpadReceiver requests,
                                                     TouchpadOperation perform);

// The body of the link task: one session after another with a fixed 3 s pause, until the stop
// flag reads true, changes during a pause, or its owner goes away.
boost::asio::awaitable<void> run_transport_loop(
    std::optional<std::string> preferred_address,
    kestovane_base::async::Sender<TransportEvent> events,
    kestovane_base::async::WatchReceiver stop);

}  // namespace kestovane_transport
