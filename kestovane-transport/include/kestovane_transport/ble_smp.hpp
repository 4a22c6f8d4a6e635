#pragma once

// Firmware over the air: the mouse's SMP management channel, one request/reply exchange on it,
// the read of the image slots, and the upload procedure (upload to slot 1, test mark, reset,
// wait for the new image to run and be confirmed by the mouse itself).
//
// These run while the audio link does not hold the mouse, inside the caller's task; each owns
// the channel it opens and lets go of it (unsubscribe, disconnect) on every way out.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovane_platform/ble.hpp"
#include "kestovane_protocol/smp.hpp"
#include "kestovane_transport/lib.hpp"

namespace kestovane_transport {

using kestovane_protocol::smp::ImageSlotInfo;

// OtaProgress (lib.hpp) stages in order: "connecting", "uploading", "testing", "rebooting",
// "confirming", "done".

// Called with each record, in order, from the upload's own task; it cannot stop the upload.
using OtaProgressCallback = std::function<void(OtaProgress)>;

// The callback a firmware flow passes: keeps the last percent reached in the flow's cell, then
// hands the record on unchanged (to the engine's broadcast; a send nobody hears is fine).
OtaProgressCallback ota_progress_forwarder(std::shared_ptr<std::atomic<std::uint8_t>> last_percent,
                                           std::function<void(OtaProgress)> forward);

}  // namespace kestovane_transport

namespace kestovane_transport::ble {

namespace platform = kestovane_platform::ble;
using kestovane_protocol::smp::SmpFrame;
using SmpBytes = std::vector<std::uint8_t>;

inline constexpr platform::Uuid kSmpCharacteristicUuid =
    platform::Uuid::from_literal("da2e7828-fbce-4e01-ae9e-261174997c48");

inline constexpr std::uint32_t kSmpScanWindowSecs = 15;
inline constexpr auto kSmpConnectTimeout = std::chrono::seconds(20);
inline constexpr auto kSmpExchangeDeadline = std::chrono::seconds(10);
inline constexpr auto kSmpNotificationWait = std::chrono::seconds(5);

inline constexpr std::size_t kOtaMinImageBytes = 64;
inline constexpr std::size_t kOtaChunkBytes = 128;
inline constexpr std::uint8_t kOtaMaxStalls = 8;
inline constexpr int kOtaRebootWaitSecs = 33;
inline constexpr auto kOtaVerifyWindow = std::chrono::seconds(60);
inline constexpr auto kOtaVerifyAttempt = std::chrono::seconds(25);
inline constexpr auto kOtaVerifyPause = std::chrono::seconds(3);

inline constexpr std::string_view kNoSmpText =
    "设备未暴露 MCUmgr SMP 服务（请先通过 SWD 刷入带 MCUboot 的 OTA 固件）";
inline constexpr std::string_view kSmpTimeoutText = "等待 SMP 响应超时";
inline constexpr std::string_view kSmpStreamEndedText = "SMP 通知流中断";
inline constexpr std::string_view kSmpIncompleteText = "SMP 响应不完整或序号不匹配";
inline constexpr std::string_view kOtaImageTooSmallText = "固件镜像文件无效或过小";

// An open management channel: the adapter it was found on, the mouse, its SMP characteristic
// and the connection's notification stream (subscribed to it). Copies share the handles.
struct SmpChannel {
  std::shared_ptr<platform::Adapter> adapter;
  std::shared_ptr<platform::Peripheral> peripheral;
  platform::Characteristic characteristic;
  std::shared_ptr<platform::NotificationStream> stream;
  bool subscribed = false;
};

// Finds the mouse (`preferred_address`, a scan of `scan_window_secs`), connects (at most 20 s),
// discovers, subscribes to the SMP characteristic and opens the notification stream. A failure
// after connecting lets go of the connection before it returns.
boost::asio::awaitable<std::expected<SmpChannel, TransportError>> open_smp_channel(
    std::optional<std::string> preferred_address, std::uint32_t scan_window_secs);

// Unsubscribes and disconnects; failures are of no interest any more.
boost::asio::awaitable<void> close_smp_channel(SmpChannel channel);

// Writes the request without response and waits for the reply carrying `seq`: notifications
// are collected until they form a frame; one of an earlier request is dropped, one whose op
// cannot be valid is thrown away. 10 s for the whole exchange, 5 s for each notification.
// Only the framing is judged here; the caller reads the body.
boost::asio::awaitable<std::expected<SmpFrame, TransportError>> smp_send_and_recv(
    std::shared_ptr<platform::Peripheral> peripheral, platform::Characteristic characteristic,
    std::shared_ptr<platform::NotificationStream> stream, SmpBytes request, std::uint8_t seq);

// The identifier of the mouse that answered and its image slots in the order it reported them.
// No time limit of its own: callers set one.
boost::asio::awaitable<
    std::expected<std::pair<std::string, std::vector<ImageSlotInfo>>, TransportError>>
read_ble_image_state(std::optional<std::string> preferred_address);

// The running firmware's version: of the first active slot, else of the first slot 0; nothing
// when there is no such slot or its version is blank.
std::optional<std::string> active_slot_version(const std::vector<ImageSlotInfo>& slots);

// Whether the mouse runs the image with `target` as its hash and has confirmed it: success,
// FirmwarePending, or FirmwareRolledBack when it runs its previous confirmed image.
std::expected<void, TransportError> verify_boot(const std::vector<ImageSlotInfo>& slots,
                                                std::span<const std::uint8_t> target);

// Reads the slots of the mouse `expected_id` until `verify_boot` decides, for at most 60 s
// (25 s per read, 3 s between reads); reports "confirming" at 99 after every undecided read
// and "done" on success.
boost::asio::awaitable<std::expected<std::vector<ImageSlotInfo>, TransportError>>
verify_after_reset(std::string expected_id, SmpBytes target, OtaProgressCallback progress);

// Uploads `image` into slot 1 of the mouse, marks it for a test boot, resets the mouse and
// waits until it runs the new image and has confirmed it. The slots it then reports, or the
// error; no progress record follows a failure.
boost::asio::awaitable<std::expected<std::vector<ImageSlotInfo>, TransportError>> run_ble_smp_ota(
    std::optional<std::string> preferred_address, SmpBytes image, OtaProgressCallback progress);

}  // namespace kestovane_transport::ble

namespace kestovane_transport {

// The firmware flows call these by their short names.
using ble::read_ble_image_state;
using ble::run_ble_smp_ota;

}  // namespace kestovane_transport
