// The virtual cable commands: whether the cable's playback device is there, the vendor's page
// for it, and its installation.
//
// There is no vendor installer for this system. The installer step instead creates the cable
// in the user's sound server (libpulse, no shell): a null sink described as the cable's
// playback end ("CABLE Input (VB-Audio Virtual Cable)") and, remapped from its monitor, a
// source described as its recording end ("CABLE Output (VB-Audio Virtual Cable)"), which is
// what the WeChat input method is set to listen to. The device search of the WeChat route
// then finds the sink. The cable lasts as long as the sound server runs.
//
//   auto name = co_await wechat_audio_output({});          // the cable's name or the text
//   auto reply = co_await install_wechat_audio_driver({}); // message for the user or error
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestovane_base/async_sync.hpp"
#include "kestovane_platform/audio_output.hpp"

namespace kestovane_client_lib {

// The vendor's web site; its cable page is "/Cable/" below it.
inline constexpr std::string_view CABLE_VENDOR_SITE = "https://vb-audio.com";
inline constexpr std::string_view CABLE_PAGE_PATH = "/Cable/";

// Opens an address with the system's default web browser (the framework's opener); nothing or
// the opener's error text.
using OpenUrl = std::function<std::expected<void, std::string>(std::string url)>;

// The vendor's page for the cable, or the opener's error text. Synchronous.
std::expected<void, std::string> open_wechat_driver_page(const OpenUrl& open_url);

namespace audio_driver {

inline constexpr std::string_view CABLE_PLAYBACK_NAME = "CABLE Input (VB-Audio Virtual Cable)";
inline constexpr std::string_view CABLE_RECORDING_NAME = "CABLE Output (VB-Audio Virtual Cable)";
// The names the sound server knows the two ends by.
inline constexpr std::string_view CABLE_SINK_ID = "kestovane_vb_cable";
inline constexpr std::string_view CABLE_SOURCE_ID = "kestovane_vb_cable_output";

inline constexpr std::string_view INSTALL_RUNNING_TEXT = "驱动安装已在进行中";
inline constexpr std::string_view READY_PREFIX = "虚拟音频输出已就绪 · ";
inline constexpr std::string_view INSTALL_INCOMPLETE_TEXT = "VB-CABLE 安装未完成，请查看安装器提示";
inline constexpr std::string_view RESTART_HINT_TEXT =
    "安装程序已关闭。如已完成安装，请按安装器提示重启后重新检测。";

// One installation in the whole process; only ever tried, never waited for.
extern kestovane_base::async::AsyncMutex INSTALL_LOCK;

// Creates the cable in the sound server (`server` as libpulse takes it, nullopt: the user's
// own): the sink, then the source from its monitor. A failure leaves nothing of it behind and
// gives the sound server's reason. Blocking.
std::expected<void, std::string> run_installer(const std::optional<std::string>& server);

struct DriverServices {
  // Where the device search looks; null: the process-wide audio host.
  std::shared_ptr<kestovane_platform::audio_output::AudioHost> host;
  // The sound server the installer talks to; nullopt: the user's own.
  std::optional<std::string> sound_server;
  // The installer step; empty: run_installer. Runs on the pool for blocking calls.
  std::function<std::expected<void, std::string>(const std::optional<std::string>& server)>
      installer;
};

// The cable's playback device name, or the device search's text. Runs the search on the pool
// for blocking calls.
boost::asio::awaitable<std::expected<std::string, std::string>> wechat_audio_output(
    DriverServices services);

// The installation: refused at once while another runs; the quick check when the cable is
// already there; otherwise the installer step and a second check. Replies a message for the
// user, or the error text; the installer's reason for a failure goes to the process log.
boost::asio::awaitable<std::expected<std::string, std::string>> install_wechat_audio_driver(
    DriverServices services);

}  // namespace audio_driver

}  // namespace kestovane_client_lib
