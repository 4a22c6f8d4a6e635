// The mouse's audio packet stream into the LC3 decoder, as the engine runs it. The input is a
// run of notifications, each one length byte and that many bytes.
#include <cstdint>
#include <optional>
#include <span>

#include "fuzz_support.hpp"
#include "kestovane_lc3/lc3.hpp"
#include "kestovane_protocol/audio.hpp"

namespace audio = kestovane_protocol::audio;
using kestovane_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  audio::AudioStreamParser parser;
  std::optional<kestovane_lc3::Lc3Decoder> decoder;
  std::size_t pos = 0;
  while (pos < input.size()) {
    const std::size_t announced = input[pos++];
    const std::size_t length = std::min(announced, input.size() - pos);
    const auto packet = input.subspan(pos, length);
    pos += length;

    auto accepted = parser.accept_resilient(packet, audio::kMaxFrameGap);
    if (!accepted) {
      (void)audio::to_string(accepted.error());
      continue;
    }
    check(accepted->lost <= audio::kMaxFrameGap, "more frames lost than allowed");
    if (accepted->packet.as<audio::AudioPacket::Start>()) {
      auto fresh = kestovane_lc3::Lc3Decoder::new_kestovane();
      check(fresh.has_value(), "no decoder");
      decoder.emplace(std::move(*fresh));
      continue;
    }
    check(decoder.has_value(), "packet accepted before any START");
    for (std::uint32_t i = 0; i < accepted->lost; ++i) (void)decoder->decode_plc();
    if (const auto* frame = accepted->packet.as<audio::AudioPacket::Audio>())
      (void)decoder->decode_frame(frame->frame);
  }
  return 0;
}
