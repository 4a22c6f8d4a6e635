// Firmware update records: what a firmware check answers, how a check or an update reports
// its progress, and the versions read from the mouse. Plain values with their JSON forms;
// absent optionals are written as null, never left out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovane_base/json.hpp"
#include "kestovane_protocol/smp.hpp"

namespace kestovane_core::update {

// The product every firmware flow works on.
inline constexpr std::string_view kMouseFirmwareProduct = "mouse_fw";

// Phases of FirmwareUpdateStatus as the check and the cloud update set them.
namespace phase {
inline constexpr std::string_view kChecking = "checking";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kAvailable = "available";
inline constexpr std::string_view kUpToDate = "up_to_date";
inline constexpr std::string_view kDownloading = "downloading";
inline constexpr std::string_view kVerifying = "verifying";
inline constexpr std::string_view kApplying = "applying";
inline constexpr std::string_view kPendingConfirmation = "pending_confirmation";
inline constexpr std::string_view kRolledBack = "rolled_back";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kError = "error";
}  // namespace phase

// The downloadable firmware file a check names.
struct FirmwareArtifact {
  std::string filename;  // as the service proposes it; see safe_file_name
  std::uint64_t size = 0;
  std::string sha256;  // hexadecimal, as sent
  std::string url;

  bool operator==(const FirmwareArtifact&) const = default;
  // All four keys required; other keys ignored.
  static std::expected<FirmwareArtifact, std::string> from_json(kestovane_base::json::ValueRef v);
  kestovane_base::json::Json to_json() const;  // filename, size, sha256, url
};

// One firmware check as the pages see it: the service's answer plus the product and the
// version the mouse reported.
struct FirmwareUpdateInfo {
  std::string product;
  std::optional<std::string> current_version;
  bool update_available = false;
  std::optional<std::string> version;
  bool force = false;
  std::optional<std::string> min_from_version;
  bool blocked = false;
  bool revoked_current = false;
  std::string notes;
  std::string message;
  std::optional<FirmwareArtifact> artifact;

  bool operator==(const FirmwareUpdateInfo&) const = default;
  kestovane_base::json::Json to_json() const;
};

// One progress report of a check or an update.
struct FirmwareUpdateStatus {
  std::string product;
  std::string phase;
  std::uint8_t percent = 0;
  std::string detail;
  std::optional<FirmwareUpdateInfo> info;

  bool operator==(const FirmwareUpdateStatus&) const = default;
  kestovane_base::json::Json to_json() const;
};

// What a cloud firmware update answers when it succeeded.
struct FirmwareUpdateOutcome {
  std::string product;
  std::string result;  // "success"
  std::string detail;
  std::optional<std::string> from_version;
  std::optional<std::string> to_version;
  std::vector<kestovane_protocol::smp::ImageSlotInfo> slots;

  bool operator==(const FirmwareUpdateOutcome&) const = default;
  // product, result, detail, from_version, to_version, slots (without their hashes)
  kestovane_base::json::Json to_json() const;
};

// The versions read from the device.
struct DeviceFirmwareVersions {
  std::optional<std::string> mouse_version;

  bool operator==(const DeviceFirmwareVersions&) const = default;
  kestovane_base::json::Json to_json() const;
};

}  // namespace kestovane_core::update
