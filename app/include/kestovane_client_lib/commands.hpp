// The page commands: the table of the thirty-one names with their argument keys, the debug-mode
// guard of the recordings commands, and the bodies that carry logic of their own (the rest
// call one engine operation from the table directly).
//
// Every body takes the engine handle (and the application handle where it touches a window)
// by value: it runs as a task that outlives the request.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovane_base/async.hpp"
#include "kestovane_core/config.hpp"
#include "kestovane_core/engine.hpp"
#include "kestovane_desktop/app.hpp"

namespace kestovane_client_lib {

using kestovane_core::engine::AppSnapshot;
using kestovane_core::engine::KestovaneEngine;

// The thirty-one page commands, in the order of the handler list.
inline constexpr std::array<std::string_view, 31> kCommandNames = {
    "get_snapshot",
    "wechat_audio_output",
    "open_wechat_driver_page",
    "get_hud_view",
    "list_recordings",
    "connect_device",
    "touchpad_gain",
    "disconnect_device",
    "update_config",
    "patch_config",
    "retranscribe_recording",
    "delete_recording",
    "copy_text",
    "open_recordings_dir",
    "open_accessibility_settings",
    "open_input_monitoring_settings",
    "download_local_model",
    "start_ble_ota",
    "enable_native_ime",
    "dismiss_hud",
    "execute_voice_macro",
    "test_voice_macro_utterance",
    "reset_default_macros",
    "clear_logs",
    "read_device_firmware_versions",
    "check_firmware_update",
    "start_cloud_firmware_update",
    "check_app_update",
    "install_app_update",
    "install_wechat_audio_driver",
    "request_input_access",
};

// A handler that finds no AppState (a request before the set-up step stored it).
inline constexpr std::string_view kNotReadyText = "客户端尚未就绪";

// ---- device, settings and HUD

inline constexpr auto kProbeMaxAge = std::chrono::milliseconds(1500);
inline constexpr auto kTouchpadReplyLimit = std::chrono::seconds(10);
inline constexpr std::string_view kGainRangeText = "指针倍率须在 0.5× 至 4× 之间";
inline constexpr std::string_view kConnectFirstText = "请先连接鼠标";
inline constexpr std::string_view kUpdateFirmwareText = "请先更新鼠标固件";
inline constexpr std::string_view kMouseGoneText = "鼠标已断开";
inline constexpr std::string_view kTouchpadTimeoutText = "鼠标设置请求超时";
inline constexpr std::string_view kLogsClearedText = "运行日志已清空";
inline constexpr std::string_view kImeUpdatedPrefix = "原生系统输入法状态已更新: ";
inline constexpr std::string_view kInputAccessGrantedText = "桌面已允许输入文字";
inline constexpr std::string_view kInputAccessFailedPrefix = "未获得输入权限: ";

// The snapshot after a probe refresh when the probes are older than 1.5 s.
boost::asio::awaitable<AppSnapshot> fresh_snapshot(KestovaneEngine engine);
// The mouse's pointer-gain step after reading it (`gain` absent) or setting it.
boost::asio::awaitable<std::expected<std::uint8_t, std::string>> touchpad_gain(
    KestovaneEngine engine, std::string address, std::optional<std::uint8_t> gain);
// Replaces the whole settings record; a masked cloud key keeps the stored one.
boost::asio::awaitable<std::expected<AppSnapshot, std::string>> update_config(
    KestovaneEngine engine, kestovane_core::config::AppConfig next);
boost::asio::awaitable<std::expected<kestovane_input::ImeStatus, std::string>> enable_native_ime(
    KestovaneEngine engine);
// Asks the desktop again for the input route's consent (the overview's banner, e.g. after a
// refusal), then probes the permissions and announces a snapshot, so the banner shows the
// answer. The fresh permissions, or the route's text of why not.
boost::asio::awaitable<std::expected<kestovane_input::PermissionStatus, std::string>>
request_input_access(KestovaneEngine engine);
// Puts the clipboard text on the blocking pool through the engine's desktop.
boost::asio::awaitable<std::expected<void, std::string>> copy_text(KestovaneEngine engine,
                                                                   std::string text);
// Hides the HUD now and voids every hide still scheduled for an earlier state.
boost::asio::awaitable<void> dismiss_hud(KestovaneEngine engine, kestovane_desktop::AppHandle app);
boost::asio::awaitable<AppSnapshot> clear_logs(KestovaneEngine engine);

// ---- recordings (debug mode only)

inline constexpr std::string_view kDebugHistoryOnlyText = "语音历史仅在调试模式中可用";
inline constexpr std::string_view kBadFileNameText = "非法文件名";
inline constexpr std::string_view kOpenDirFailedPrefix = "打开录音目录失败: ";

// Success in debug mode, else kDebugHistoryOnlyText; from a fresh snapshot.
boost::asio::awaitable<std::expected<void, std::string>> require_debug_history(
    KestovaneEngine engine);
boost::asio::awaitable<
    std::expected<std::vector<kestovane_core::engine::RecordingItem>, std::string>>
list_recordings(KestovaneEngine engine);
boost::asio::awaitable<std::expected<void, std::string>> retranscribe_recording(
    KestovaneEngine engine, std::string name, bool auto_paste);
boost::asio::awaitable<std::expected<void, std::string>> delete_recording(KestovaneEngine engine,
                                                                          std::string name);
// Creates the recordings folder and opens it, only as a folder, as a file:// URI.
boost::asio::awaitable<std::expected<void, std::string>> open_recordings_dir(
    KestovaneEngine engine, kestovane_desktop::AppHandle app);

// "file://" and the absolute path, each byte outside the unreserved set and "/" as %XX.
std::string file_uri(const std::filesystem::path& absolute);

// ---- commands written elsewhere, reached through one file (commands_pending.cpp)

boost::asio::awaitable<kestovane_desktop::CommandResult> wechat_audio_output_command();
kestovane_desktop::CommandResult open_wechat_driver_page_command(kestovane_desktop::App& app);
boost::asio::awaitable<kestovane_desktop::CommandResult> check_app_update_command(
    kestovane_desktop::AppHandle app, KestovaneEngine engine);
boost::asio::awaitable<kestovane_desktop::CommandResult> install_app_update_command(
    kestovane_desktop::AppHandle app, KestovaneEngine engine);
boost::asio::awaitable<kestovane_desktop::CommandResult> install_wechat_audio_driver_command(
    KestovaneEngine engine);

}  // namespace kestovane_client_lib
