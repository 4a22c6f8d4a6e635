// The client's self-update commands: `check_app_update` tells the pages whether a newer
// client exists, `install_app_update` downloads, verifies and installs it, reports the
// download as "kestovane:app-update" events and restarts the application.
//
// Each call resolves the service address, builds a fresh updater (`build_updater`) and asks
// the feed again; nothing is kept between calls. The framework's self-updater
// (kestovane_desktop::updater) does the fetching, checking and replacing.
//
//   AppUpdaterSettings settings;                      // the build's key, the running executable
//   auto info = co_await check_app_update(engine, settings);
//   auto done = co_await install_app_update(engine, settings, emit_to_all_windows, restart);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestovane_base/json.hpp"
#include "kestovane_core/engine.hpp"
#include "kestovane_desktop/updater.hpp"

namespace kestovane_client_lib {

inline constexpr std::string_view APP_UPDATE_EVENT = "kestovane:app-update";
// Appended to the service base address; the updater fills in the three placeholders.
inline constexpr std::string_view APP_UPDATE_PATH =
    "/v1/app/update/{{target}}/{{arch}}/{{current_version}}";

inline constexpr std::string_view INVALID_FEED_TEXT = "更新服务地址无效: {}";
inline constexpr std::string_view NO_PUBKEY_TEXT = "此客户端构建尚未配置更新验签公钥";
inline constexpr std::string_view FEED_REFUSED_TEXT = "配置更新源失败: {}";
inline constexpr std::string_view BUILD_FAILED_TEXT =
    "初始化更新器失败（是否尚未配置签名公钥？）: {}";
inline constexpr std::string_view CHECK_FAILED_TEXT = "检查客户端更新失败: {}";
inline constexpr std::string_view UP_TO_DATE_TEXT = "当前已是最新版本";
inline constexpr std::string_view INSTALL_FAILED_TEXT = "安装客户端更新失败: {}";
// A second install while one runs would race the first over the same file.
inline constexpr std::string_view INSTALL_RUNNING_TEXT = "客户端更新已在进行中";
// A client the system's package manager installed, or one this user cannot replace, is
// updated through the package manager: the offered version, then the owning package or the
// executable's path.
inline constexpr std::string_view PACKAGE_MANAGED_TEXT =
    "新版本 {} 请通过系统的软件包管理器更新（例如 sudo apt update && sudo apt upgrade）：此客户端由软件包 {} 安装";
inline constexpr std::string_view NOT_WRITABLE_TEXT =
    "新版本 {} 请通过系统的软件包管理器更新：当前用户无法替换此客户端的程序文件 {}";

// Sends a page event with its payload to every window. May be called from any thread.
using EmitEvent = std::function<void(std::string event, nlohmann::json payload)>;
// The framework's restart of the application into `executable`, the path the new file now
// has. Start that path, not /proc/self/exe: the latter still names the replaced file.
using RestartApp = std::function<void(const std::filesystem::path& executable)>;

// The public key that verifies update packages: the build setting KESTOVANE_UPDATER_PUBKEY,
// empty unless the build was given one.
std::string_view configured_updater_pubkey();

// How the executable an install would replace was installed.
enum class InstallOwner {
  User,            // a user's own build or unpacked copy: replaced in place
  Package,         // a package of the system's package manager
  NotReplaceable,  // this user cannot write it or its folder
};
struct InstallCheck {
  InstallOwner owner = InstallOwner::User;
  std::string package;  // for Package
};
// Blocking; run on the blocking pool.
using InspectInstall = std::function<InstallCheck(const std::filesystem::path& executable)>;
// The system's answer: dpkg's database, then the file's permissions.
InstallCheck inspect_installed_executable(const std::filesystem::path& executable);

// What the client gives the framework's updater besides the feed.
struct AppUpdaterSettings {
  std::string pubkey = std::string(configured_updater_pubkey());
  bool require_signed_version = true;
  std::filesystem::path executable;  // what an install replaces; empty: the running executable
  kestovane_desktop::updater::Limits limits;
  InspectInstall inspect_install = inspect_installed_executable;
};

// A newer release, as the pages see it.
struct AppUpdateInfo {
  std::string version;
  std::string notes;                // empty when the feed has none
  std::optional<std::string> date;  // "2025-03-01 9:05:00.0 +08:00:00"; null when none

  bool operator==(const AppUpdateInfo&) const = default;
  // {"version", "notes", "date"} in that order.
  kestovane_base::json::Json to_json() const;
};

// Year-month-day, the hour without a leading zero, minutes and seconds, the fraction without
// trailing zeros (at least one digit) and the offset as ±HH:MM:SS.
std::string format_release_date(const kestovane_desktop::updater::DateTime& date);

// The settings' service base address without trailing "/", or the refusal for a blank or
// never-configured one (read under the engine's read lock).
boost::asio::awaitable<std::expected<std::string, std::string>> resolve_cloud_base(
    kestovane_core::engine::KestovaneEngine engine);

// The feed address for `base`: the release path, then channel and install_id (always, also
// when empty), form-encoded.
std::string app_update_feed_url(std::string_view base, std::string_view channel,
                                std::string_view install_id);

// A configured updater for the feed under `base`: the address parsed, the public key present
// (before anything is fetched), the channel and installation id copied from the settings.
boost::asio::awaitable<std::expected<kestovane_desktop::updater::Updater, std::string>>
build_updater(AppUpdaterSettings settings, kestovane_core::engine::KestovaneEngine engine,
              std::string base);

// `AppUpdateInfo` of a newer release, nullopt when there is none, or the error text.
boost::asio::awaitable<std::expected<std::optional<AppUpdateInfo>, std::string>> check_app_update(
    kestovane_core::engine::KestovaneEngine engine, AppUpdaterSettings settings);

// Downloads and installs the newer release, sending {"chunk", "phase": "downloading",
// "total"} for every chunk and {"phase": "installing"} once it is installed, then restarts.
// Only returns (with success) when `restart` returns; every failure is the error text. An
// empty `restart` execs the new file in this process's place (updater::restart_into). A
// client the package manager owns, or one this user cannot replace, is left alone: the
// text says that the offered version comes through the package manager, and nothing is
// downloaded.
boost::asio::awaitable<std::expected<void, std::string>> install_app_update(
    kestovane_core::engine::KestovaneEngine engine, AppUpdaterSettings settings, EmitEvent emit,
    RestartApp restart);

}  // namespace kestovane_client_lib
