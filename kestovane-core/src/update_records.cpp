/*
 * Turns the firmware update records into JSON objects. Each to_json builds a fresh object and
 * writes its full set of keys on every call, so an absent optional shows up as null and not as a
 * missing key. Nested records, the artifact and the info, are converted through their own to_json.
 */
#include "kestovane_core/update_records.hpp"

namespace kestovane_core::update {

namespace json = kestovane_base::json;
using json::Json;

namespace {

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

Json FirmwareUpdateInfo::to_json() const {
  Json j = Json::object();
  j["product"] = product;
  j["current_version"] = text_or_null(current_version);
  j["update_available"] = update_available;
  j["version"] = text_or_null(version);
  j["force"] = force;
  j["min_from_version"] = text_or_null(min_from_version);
  j["blocked"] = blocked;
  j["revoked_current"] = revoked_current;
  j["notes"] = notes;
  j["message"] = message;
  j["artifact"] = artifact ? artifact->to_json() : Json(nullptr);
  return j;
}

Json FirmwareUpdateStatus::to_json() const {
  Json j = Json::object();
  j["product"] = product;
  j["phase"] = phase;
  j["percent"] = percent;
  j["detail"] = detail;
  j["info"] = info ? info->to_json() : Json(nullptr);
  return j;
}

Json FirmwareUpdateOutcome::to_json() const {
  Json j = Json::object();
  j["product"] = product;
  j["result"] = result;
  j["detail"] = detail;
  j["from_version"] = text_or_null(from_version);
  j["to_version"] = text_or_null(to_version);
  // Starts as an array and not as a default value, so an outcome without slots still gives an
  // empty list.
  Json list = Json::array();
  for (const auto& slot : slots) list.push_back(slot);
  j["slots"] = std::move(list);
  return j;
}

Json DeviceFirmwareVersions::to_json() const {
  Json j = Json::object();
  j["mouse_version"] = text_or_null(mouse_version);
  return j;
}

}  // namespace kestovane_core::update
