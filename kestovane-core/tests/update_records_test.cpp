/*
 * Pins the JSON text of the firmware update records: default-built records show what an absent
 * value looks like, and a filled status shows a check answer nested with its artifact.
 */
#include "kestovane_core/update_records.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kestovane_core::update;
using kestovane_base::json::dump_compact;

TEST(FirmwareRecords, AbsentValuesAreWrittenAsNull) {
  FirmwareUpdateInfo info;
  info.product = "mouse_fw";
  info.current_version = "1.2.0";
  // The whole text is compared, which fixes key order as well: an unset optional becomes null,
  // while an unset string stays "".
  EXPECT_EQ(dump_compact(info.to_json()),
            R"({"product":"mouse_fw","current_version":"1.2.0","update_available":false,"version":null,"force":false,"min_from_version":null,"blocked":false,"revoked_current":false,"notes":"","message":"","artifact":null})");
  EXPECT_EQ(dump_compact(DeviceFirmwareVersions{}.to_json()), R"({"mouse_version":null})");
}

TEST(FirmwareRecords, StatusCarriesTheCheckAnswer) {
  FirmwareUpdateInfo info;
  info.product = "mouse_fw";
  info.update_available = true;
  info.version = "1.3.0";
  info.artifact = FirmwareArtifact{"fw.bin", 1024, "ab12", "https://x/fw.bin"};
  FirmwareUpdateStatus status{std::string(kMouseFirmwareProduct), std::string(phase::kAvailable),
                              100, "发现新固件", info};
  auto j = status.to_json();
  EXPECT_EQ(dump_compact(j["info"]["artifact"]),
            R"({"filename":"fw.bin","size":1024,"sha256":"ab12","url":"https://x/fw.bin"})");
  EXPECT_EQ(j["phase"], "available");
  // Sorted keys would put "info" first, so this shows that insertion order survives.
  EXPECT_EQ(j.begin().key(), "product");
}

}  // namespace
