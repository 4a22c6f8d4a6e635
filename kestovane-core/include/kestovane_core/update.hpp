// The maker's update service: its base address, the firmware check and client-version policy,
// the telemetry reports, the verified firmware download, and the small text and path helpers
// around them.
//
//   auto client = UpdateClient::create(settings.cloud_base_url);      // or its refusal text
//   co_await client->require_supported_app(settings.update_channel);
//   auto reply = co_await client->check_firmware("mouse_fw", channel, version, {}, install_id);
//   auto file = co_await client->download_verified(*reply->artifact, target, on_progress);
//
// A client is made for one operation from the settings of that moment and then dropped. Every
// failure is a text ready for the user; the telemetry reports never fail towards the caller.
// Requests run on the blocking pool (the HTTP client's `send`), never on an io thread. A
// reply body past MAX_REPLY_BYTES fails with "更新服务响应过大：超过 1048576 B 上限" (the
// policy's behind its usual prefix); of an error reply only the part that is quoted is read,
// and of a telemetry reply nothing past its head.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestovane_base/http.hpp"
#include "kestovane_base/json.hpp"
#include "kestovane_core/config.hpp"
#include "kestovane_core/update_records.hpp"

namespace kestovane_core::update {

inline constexpr std::string_view APP_VERSION = "0.1.0";
inline constexpr std::string_view APP_OS = "windows";
inline constexpr std::string_view APP_ARCH = "x86_64";
inline constexpr std::string_view USER_AGENT = "kestovane-client/0.1.0";
// One limit for the whole exchange, reply body included.
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{60'000};
// The domain of the address older builds shipped with before any service was set up; an
// address on it has never been configured.
inline constexpr std::string_view PLACEHOLDER_DOMAIN = "api.kestovane.com";
// How far a firmware body may grow when the service announces no size.
inline constexpr std::uint64_t UNDECLARED_FIRMWARE_CAP = 8ull * 1024 * 1024;
// The most a reply of the service may hold, counted after decoding: its records are small.
inline constexpr std::uint64_t MAX_REPLY_BYTES = 1u << 20;
// How much of an error reply's body an error text quotes.
inline constexpr std::size_t ERROR_BODY_LIMIT = 200;

inline constexpr std::string_view NOT_CONFIGURED_TEXT =
    "尚未配置更新服务地址：请在设置中填写云服务地址后再检查更新";

// The firmware check's reply. Every key may be missing and takes the default shown here;
// unknown keys are ignored.
struct FirmwareCheckResponse {
  bool update_available = false;
  std::optional<std::string> version;
  bool force = false;
  std::optional<std::string> min_from_version;
  bool blocked = false;
  bool revoked_current = false;
  std::string notes;
  std::string message;  // for the user; may be empty
  std::optional<FirmwareArtifact> artifact;

  bool operator==(const FirmwareCheckResponse&) const = default;
  // The reply as the pages see it: every field unchanged, plus the product and the version
  // the mouse reported.
  FirmwareUpdateInfo into_info(std::string product, std::optional<std::string> current) &&;
  static std::expected<FirmwareCheckResponse, std::string> from_json(
      kestovane_base::json::ValueRef v);
};

// The client-version policy's reply.
struct Policy {
  bool update_required = false;  // required in the reply
  std::string min_supported;

  bool operator==(const Policy&) const = default;
  static std::expected<Policy, std::string> from_json(kestovane_base::json::ValueRef v);
};

// The firmware-update report.
struct OtaReport {
  std::string install_id;
  std::string product;
  std::string from_version;
  std::string to_version;
  std::string result;
  std::string error;
  std::uint64_t duration_ms = 0;

  // Keys in the order above.
  kestovane_base::json::Json to_json() const;
};

// {"install_id", "app_version", "os", "arch"}, in that order.
kestovane_base::json::Json install_report_body(std::string_view install_id);

// The gate every request to the service passes: a blank address, or one on the placeholder
// domain, is refused with NOT_CONFIGURED_TEXT; otherwise the address without trailing "/"
// (surrounding white space is left for UpdateClient::create).
std::expected<std::string, std::string> resolve_cloud_base(std::string_view cloud_base_url);

struct UpdateClientOptions {
  std::chrono::milliseconds timeout = REQUEST_TIMEOUT;
  std::uint64_t undeclared_firmware_cap = UNDECLARED_FIRMWARE_CAP;
};

class UpdateClient {
 public:
  // Trims the address and its trailing "/"; refuses an empty one and any scheme but
  // "http://" and "https://" (lower case).
  static std::expected<UpdateClient, std::string> create(std::string_view base_url,
                                                         UpdateClientOptions options = {});

  const std::string& base_url() const { return base_; }

  // The check's address: product and channel always; current, hw_rev and install_id when
  // not blank, sent untrimmed; values through `urlencode`, keys as they are.
  std::string check_url(std::string_view product, std::string_view channel,
                        const std::optional<std::string>& current,
                        const std::optional<std::string>& hw_rev,
                        std::string_view install_id) const;
  // The policy's address, its values form-encoded.
  std::string policy_url(std::string_view channel) const;

  boost::asio::awaitable<std::expected<FirmwareCheckResponse, std::string>> check_firmware(
      std::string product, std::string channel, std::optional<std::string> current,
      std::optional<std::string> hw_rev, std::string install_id) const;

  // Nothing, or the refusal: service unreachable, reply unreadable, or this client too old.
  boost::asio::awaitable<std::expected<void, std::string>> require_supported_app(
      std::string channel) const;

  // A failure goes to the process log at debug level only; the reply is not read.
  boost::asio::awaitable<void> report_ota(OtaReport report) const;
  // Every outcome is dropped without a word.
  boost::asio::awaitable<void> report_install(std::string install_id) const;

  // (bytes received so far, total) after each chunk written. Runs on the blocking pool
  // thread that performs the download, so it must own whatever it touches.
  using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

  // Downloads `artifact` to `target` through the partial file beside it, hashing on the way:
  // the target path, or the failure text. Every attempt starts from nothing. The body may not
  // grow past the announced size (or UNDECLARED_FIRMWARE_CAP when none is announced); a wrong
  // digest, a wrong size or an over-long body removes the partial file.
  boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> download_verified(
      FirmwareArtifact artifact, std::filesystem::path target, DownloadProgress progress) const;

 private:
  UpdateClient(std::string base, UpdateClientOptions options);
  std::string base_;
  UpdateClientOptions options_;
  kestovane_base::http::Client http_;
};

// A client for a telemetry report, when one is wanted (switched on, installation id not
// blank) and may go out: the address passes resolve_cloud_base, like every other request, and
// makes a client. nullopt: send nothing, say nothing.
std::optional<UpdateClient> telemetry_client(const config::AppConfig& settings,
                                             UpdateClientOptions options = {});

// The updates folder under the application's local data folder, or the relative "updates"
// when no per-user folder can be found.
std::filesystem::path updates_dir();
// The last path part, trimmed, kept to ASCII letters, digits and "+-._", without leading or
// trailing "."; "firmware.bin" when nothing is left.
std::string safe_file_name(std::string_view name);
// The target with its extension replaced by "partial" (added when it has none).
std::filesystem::path partial_path(const std::filesystem::path& target);
// At most `limit` bytes, cut at a character boundary.
std::string truncate(std::string_view text, std::size_t limit);
// Letters, digits and "-._~" kept, every other byte "%XX" (upper-case hexadecimal).
std::string urlencode(std::string_view value);
// Form encoding: letters, digits and "*-._" kept, space "+", every other byte "%XX".
std::string form_urlencode(std::string_view value);
// The download's share of a cloud update's progress: 10 at nothing, 50 at the total.
std::uint8_t download_percent(std::uint64_t received, std::uint64_t total);

// The installation report of one start: sent only when telemetry_client allows it; waits for
// the reply or the failure and drops either. Never fails, never logs.
boost::asio::awaitable<void> send_install_report(config::AppConfig settings,
                                                 UpdateClientOptions options = {});

}  // namespace kestovane_core::update
