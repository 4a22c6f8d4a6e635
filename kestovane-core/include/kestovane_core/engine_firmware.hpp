// The engine's firmware work on the mouse: the version probe, the firmware check, flashing an
// image file (from the user or from a cloud download), the cloud firmware update from check to
// confirmed version, and the installation report.
//
//   auto check = co_await check_for_device(engine, "mouse_fw");       // statuses on the way
//   auto slots = co_await start_ble_ota(engine, "/path/to/fw.bin");   // OtaProgress events
//   auto outcome = co_await start_cloud_firmware_update(engine, "mouse_fw");
//
// Each runs in its caller's task and sends its progress on the engine's broadcast. Whatever
// pauses the link gives it back on every way out, failures, time-outs and cancellation
// included (PausedLink). Lock order: firmware_update_lock or ota_lock (tried), then
// connection_lock (awaited).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovane_core/engine.hpp"
#include "kestovane_core/update.hpp"
#include "kestovane_core/update_records.hpp"
#include "kestovane_transport/ble_smp.hpp"

namespace kestovane_core::engine {

using kestovane_transport::ImageSlotInfo;
using kestovane_transport::TransportError;
using ImageSlots = std::vector<ImageSlotInfo>;

// The longest the probe waits for the mouse's image slots.
inline constexpr auto kProbeLimit = std::chrono::seconds(50);

inline constexpr std::string_view kUnknownProductPrefix = "未知固件类型: ";
inline constexpr std::string_view kReadingVersionText = "正在读取设备固件版本…";
inline constexpr std::string_view kAskingServiceText = "正在向更新服务查询…";
inline constexpr std::string_view kUpToDateText = "当前固件已是最新版本";
inline constexpr std::string_view kUnknownVersionText = "未知";
inline constexpr std::string_view kProbeTimeoutText = "设备未及时回应";
inline constexpr std::string_view kProbeFailedLogPrefix = "读取鼠标固件版本失败：";

inline constexpr std::string_view kOtaBusyText = "已有固件升级任务";
inline constexpr std::string_view kReadFileFailedPrefix = "读取固件文件失败：";
inline constexpr std::string_view kFlashVerifiedLog = "已核对设备、活动镜像哈希和固件自确认状态";

inline constexpr std::string_view kUpdateBusyText = "已有固件更新任务正在进行";
inline constexpr std::string_view kBlockedFallbackText =
    "当前固件版本过旧，无法直接升级，请联系售后";
inline constexpr std::string_view kNoTargetText = "尚未识别目标鼠标，请连接后重试";
inline constexpr std::string_view kNoArtifactText = "该版本缺少固件文件";
inline constexpr std::string_view kDownloadingText = "正在下载固件…";
inline constexpr std::string_view kVerifiedText = "SHA-256 校验通过，准备刷写";
inline constexpr std::string_view kRecheckFailedPrefix = "刷写前无法复查固件发布状态：";
inline constexpr std::string_view kReleaseChangedText = "发布状态已变化，请重新检查鼠标固件";
inline constexpr std::string_view kApplyingText = "正在刷写固件…";
inline constexpr std::string_view kNotConfirmedText =
    "设备尚未确认运行目标固件，请重连鼠标并检查版本";
inline constexpr std::string_view kUpdateDoneText = "鼠标固件更新完成";

// The mouse side of firmware work. Defaults: the Bluetooth link module's procedures.
struct FirmwareDevice {
  using ImageState = std::expected<std::pair<std::string, ImageSlots>, TransportError>;
  std::function<boost::asio::awaitable<ImageState>(std::optional<std::string> address)>
      read_image_state;
  std::function<boost::asio::awaitable<std::expected<ImageSlots, TransportError>>(
      std::optional<std::string> target, std::vector<std::uint8_t> image,
      kestovane_transport::OtaProgressCallback progress)>
      run_ota;
};

struct FirmwareOptions {
  // Absent: update::updates_dir().
  std::optional<std::filesystem::path> updates_dir;
  update::UpdateClientOptions client;
  FirmwareDevice device;
};

// What the probe learned: the running version and the mouse it read (or the address the pause
// handed back when the read failed).
struct FirmwareProbe {
  std::optional<std::string> version;
  std::optional<std::string> address;
};

struct DeviceCheck {
  update::FirmwareUpdateInfo info;
  std::optional<std::string> address;
};

// Takes the mouse from the audio link, reads its image slots (at most kProbeLimit) and gives
// it back. Never fails: a failed read leaves a "warn" log entry and no version.
boost::asio::awaitable<FirmwareProbe> probe_firmware(KestovaneEngine engine,
                                                     FirmwareOptions options = {});

// Policy, probe, then the service's answer, with "checking" statuses at 5 and 40 and one final
// status at 100 carrying the answer.
boost::asio::awaitable<std::expected<DeviceCheck, std::string>> check_for_device(
    KestovaneEngine engine, std::string product, FirmwareOptions options = {});

// The bodies of the two read-only page commands: the service gate, then the check; the probe
// alone.
boost::asio::awaitable<std::expected<update::FirmwareUpdateInfo, std::string>>
check_firmware_update(KestovaneEngine engine, std::string product, FirmwareOptions options = {});
boost::asio::awaitable<update::DeviceFirmwareVersions> read_device_firmware_versions(
    KestovaneEngine engine, FirmwareOptions options = {});

// Transfers the image file to the mouse (`target`, else the address the pause hands back) with
// the link paused; one transfer at a time. The slots after the mouse confirmed the image.
boost::asio::awaitable<std::expected<ImageSlots, TransportError>> flash_mouse(
    KestovaneEngine engine, std::filesystem::path file, std::optional<std::string> target,
    FirmwareOptions options = {});

// The local-file upgrade: flash_mouse without a target.
boost::asio::awaitable<std::expected<ImageSlots, TransportError>> start_ble_ota(
    KestovaneEngine engine, std::filesystem::path file, FirmwareOptions options = {});

// Check, download with digest and size checks, re-check, flash the same mouse, confirm the
// target version, report to telemetry. The outcome only on success; every other ending is a
// text for the user.
boost::asio::awaitable<std::expected<update::FirmwareUpdateOutcome, std::string>>
start_cloud_firmware_update(KestovaneEngine engine, std::string product,
                            FirmwareOptions options = {});

// The firmware-update report of one cloud run, when telemetry allows it; waits for the post.
boost::asio::awaitable<void> finish_update(async::Clock::time_point started, std::string product,
                                           config::AppConfig settings,
                                           update::FirmwareUpdateInfo info, std::string result,
                                           std::string detail,
                                           update::UpdateClientOptions client = {});

// The installation report of this start, from the settings of this moment. Never fails.
boost::asio::awaitable<void> send_install_heartbeat(KestovaneEngine engine,
                                                    update::UpdateClientOptions client = {});

// The version without its trailing "+0" parts (repeated: "1.2.0+0+0" is "1.2.0").
std::string_view without_zero_build(std::string_view version);
// Some slot is active and confirmed and runs `target` by the "+0" rule.
bool runs_target_version(const ImageSlots& slots, std::string_view target);

}  // namespace kestovane_core::engine
