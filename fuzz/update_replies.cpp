// The update service's replies as the client reads their bodies: the firmware check and the
// client-version policy.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "kestovane_core/update.hpp"

namespace json = kestovane_base::json;
namespace update = kestovane_core::update;
using kestovane_fuzz::check;

namespace {

// The check as the pages are told of it: the same keys as the reply, product and current
// version besides.
update::FirmwareUpdateInfo info_of(const update::FirmwareCheckResponse& r) {
  return {.product = std::string(update::kMouseFirmwareProduct),
          .current_version = "1.0.0",
          .update_available = r.update_available,
          .version = r.version,
          .force = r.force,
          .min_from_version = r.min_from_version,
          .blocked = r.blocked,
          .revoked_current = r.revoked_current,
          .notes = r.notes,
          .message = r.message,
          .artifact = r.artifact};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kestovane_fuzz::text_of(data, size);
  if (auto reply = json::read_text<update::FirmwareCheckResponse>(text)) {
    // What the pages get reads back as the reply it came from.
    kestovane_fuzz::check_round_trip(
        *reply,
        [](const update::FirmwareCheckResponse& r) {
          return json::dump_compact(info_of(r).to_json());
        },
        [](const std::string& t) { return json::read_text<update::FirmwareCheckResponse>(t); },
        "firmware check reply does not read back");
    if (reply->artifact) {
      kestovane_fuzz::check_round_trip(
          *reply->artifact,
          [](const update::FirmwareArtifact& a) { return json::dump_compact(a.to_json()); },
          [](const std::string& t) { return json::read_text<update::FirmwareArtifact>(t); },
          "firmware artifact does not read back");
      // The service's file name becomes a name in the updates folder, never a path.
      const std::string name = update::safe_file_name(reply->artifact->filename);
      check(!name.empty() && name.front() != '.' && name.back() != '.',
            "file name empty or dotted at an end");
      check(std::all_of(name.begin(), name.end(),
                        [](char c) {
                          return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
                                 std::string_view("+-._").find(c) != std::string_view::npos;
                        }),
            "file name keeps a character outside the safe set");
    }
  }
  (void)json::read_text<update::Policy>(text);
  return 0;
}
