// A notification from the mouse's image-management service: the frame reader, then the body
// as both replies we understand, whatever the header names (a peer may lie about group and id).
#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

#include "fuzz_support.hpp"
#include "kestovane_protocol/smp.hpp"

namespace smp = kestovane_protocol::smp;
using kestovane_fuzz::check;

namespace {

// The header a frame was read from, written back from its fields.
smp::Bytes header_of(const smp::SmpFrame& f) {
  return {f.op,
          f.flags,
          static_cast<std::uint8_t>(f.len >> 8),
          static_cast<std::uint8_t>(f.len & 0xFF),
          static_cast<std::uint8_t>(f.group >> 8),
          static_cast<std::uint8_t>(f.group & 0xFF),
          f.seq,
          f.id};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto frame = smp::parse_smp_frame(input);
  if (!frame) {
    (void)smp::to_string(frame.error());
    if (const auto* short_frame = frame.error().as<smp::SmpError::FrameTooShort>())
      check(short_frame->len == size, "a short frame reports another length");
    return 0;
  }
  check(frame->op < 4, "frame with an op of 4 or more");
  check(frame->payload.size() == frame->len, "body length differs from the header's");
  // The frame is its header and body: the op's high bits are dropped, nothing else changes.
  smp::Bytes header = header_of(*frame);
  smp::Bytes expected(input.begin(), input.begin() + smp::kHeaderBytes);
  expected[0] &= 7;
  check(header == expected, "header fields do not write back as read");
  check(std::equal(frame->payload.begin(), frame->payload.end(), input.begin() + smp::kHeaderBytes),
        "body is not the bytes after the header");

  if (auto state = smp::parse_image_state_rsp(frame->payload)) {
    nlohmann::ordered_json images = nlohmann::ordered_json::array();
    for (const auto& slot : state->images) {
      nlohmann::ordered_json j = slot;  // what the pages get
      (void)j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      j["hash"] = nlohmann::ordered_json::binary(slot.hash);
      images.push_back(std::move(j));
    }
    nlohmann::ordered_json body = {{"rc", state->rc}, {"images", std::move(images)}};
    // Written with every field, many terse slots can outgrow a frame; that is the one refusal.
    if (auto again = smp::encode_smp(frame->op, frame->group, frame->id, frame->seq, body)) {
      auto reread = smp::parse_smp_frame(*again);
      check(reread.has_value(), "written image list reply is no frame");
      auto same = smp::parse_image_state_rsp(reread->payload);
      check(same.has_value() && *same == *state, "image list reply does not read back");
    }
  } else {
    (void)smp::to_string(state.error());
  }
  if (auto upload = smp::parse_upload_rsp(frame->payload)) {
    // The reply as the service writes it reads back as the same reply.
    nlohmann::ordered_json body = {{"rc", upload->rc}, {"off", upload->off}};
    auto again = smp::encode_smp(frame->op, frame->group, frame->id, frame->seq, body);
    check(again.has_value(), "upload reply does not write");
    auto reread = smp::parse_smp_frame(*again);
    check(reread.has_value(), "written upload reply is no frame");
    auto same = smp::parse_upload_rsp(reread->payload);
    check(same.has_value() && *same == *upload, "upload reply does not read back");
  } else {
    (void)smp::to_string(upload.error());
  }
  return 0;
}
