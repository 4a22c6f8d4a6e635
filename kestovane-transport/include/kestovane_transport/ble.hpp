#pragma once

// The Bluetooth LE side of the link: finding the mouse and running one link session with it.
//
// These run on the platform's Bluetooth back end (kestovane_platform::ble::system_manager()),
// inside the caller's task. Every wait is cancellable: cancelling the task abandons a search or
// a session wherever it is, and everything it held (scan, subscriptions, connection) is
// released with its handles.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestovane_base/async_channel.hpp"
#include "kestovane_platform/ble.hpp"
#include "kestovane_transport/lib.hpp"

namespace kestovane_transport::ble {

namespace platform = kestovane_platform::ble;

using Adapter = std::shared_ptr<platform::Adapter>;
using Peripheral = std::shared_ptr<platform::Peripheral>;
using EventSender = kestovane_base::async::Sender<TransportEvent>;
using StopReceiver = kestovane_base::async::WatchReceiver;

// The mouse's GATT layout. Characteristics are looked up among all discovered characteristics,
// whatever service they belong to.
inline constexpr platform::Uuid kMouseServiceUuid =
    platform::Uuid::from_literal("7a6f0001-8e21-4a31-9b55-766f6c736500");
inline constexpr platform::Uuid kAudioStreamUuid =
    platform::Uuid::from_literal("7a6f0002-8e21-4a31-9b55-766f6c736500");
inline constexpr platform::Uuid kAudioFormatUuid =
    platform::Uuid::from_literal("7a6f0003-8e21-4a31-9b55-766f6c736500");
inline constexpr platform::Uuid kTouchpadGainUuid =
    platform::Uuid::from_literal("7a6f0011-8e21-4a31-9b55-766f6c736500");
inline constexpr platform::Uuid kBatteryLevelUuid =
    platform::Uuid::from_literal("00002a19-0000-1000-8000-00805f9b34fb");

inline constexpr std::string_view kMouseName = "Kestovane Mouse";

inline constexpr std::uint32_t kSessionScanWindowSecs = 12;
inline constexpr auto kScanPollInterval = std::chrono::milliseconds(350);
inline constexpr auto kConnectTimeout = std::chrono::seconds(20);
inline constexpr auto kTickPeriod = std::chrono::seconds(30);

inline constexpr std::string_view kNoAdapterText = "未检测到可用蓝牙适配器";
inline constexpr std::string_view kAdapterListFailedPrefix = "读取蓝牙适配器列表失败: ";
inline constexpr std::string_view kNotFoundText =
    "未发现 Kestovane Mouse（请确认已开机并在系统蓝牙配对；macOS 若已被系统 HID "
    "占用，可重启鼠标重新广播）";
// DeviceNotFound when only a candidate the system is not bonded with was seen.
std::string unbonded_candidate_text(std::string_view address);

inline constexpr std::string_view kReadyMessage =
    "BLE 音频通道已就绪（已绑定加密），按住 SW1 开始语音输入";

// The first adapter of the platform. Bluetooth "读取蓝牙适配器列表失败: …" when the list
// cannot be read, Bluetooth "未检测到可用蓝牙适配器" when it is empty.
boost::asio::awaitable<std::expected<Adapter, TransportError>> get_adapter();

// Known peripherals first (no scan when one matches), then an unfiltered scan polled every
// 350 ms until `scan_window_secs` have passed. DeviceNotFound when nothing matched. The caller
// keeps the adapter for as long as it uses the peripheral.
//
// Without a preferred address only a peripheral the system is bonded with is taken: anything
// nearby can call itself the mouse and advertise its service, and what the mouse sends is
// typed and run as the user's voice. A candidate that is not bonded is passed over; when no
// other turned up the error names it and says to pair it first (`needs_pairing`). A
// preferred address is the user's own choice and is taken bonded or not.
boost::asio::awaitable<std::expected<Peripheral, TransportError>> find_kestovane_peripheral(
    Adapter adapter, std::optional<std::string> preferred_address, std::uint32_t scan_window_secs);

// With a preferred address (after trimming Unicode white space, and not empty): the peripheral
// is the mouse exactly when the identifier or the address equals it, ASCII letters compared
// without case. Without one: when it advertises the mouse's service, or else when its local
// name contains "Kestovane Mouse" (case-sensitive).
bool matches_candidate(std::optional<std::string_view> preferred_address,
                       std::string_view identifier, std::string_view address,
                       std::optional<std::string_view> local_name, bool advertises_service);

// "[01, 01, 80, 3e, 10, 27, 28, 00]": how a format mismatch lists the bytes it read.
std::string format_byte_list(std::span<const std::uint8_t> bytes);

// One link session: find, connect, check, announce (Status if the battery could be read,
// Connected, Log), then forward audio and battery, watch the connection every 30 s and serve
// touchpad requests, until the stop flag reads true (or its owner is gone), every touchpad
// sender is dropped (both: success), or the link fails (the error).
boost::asio::awaitable<std::expected<void, TransportError>> run_ble_session(
    std::optional<std::string> preferred_address, EventSender events, StopReceiver stop);

}  // namespace kestovane_transport::ble

// Firmware over the air on the same link module.
#include "kestovane_transport/ble_smp.hpp"  // IWYU pragma: export
