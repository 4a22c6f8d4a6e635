/*
 * Checks the audio notifications of one utterance at a time and words the refusals for logs.
 * accept_resilient decodes the header, then runs the checks of the packet type before it touches
 * the parser's fields, so a refused START or AUDIO leaves the state as it was. START opens an
 * utterance and may replace one still open, AUDIO moves next_seq forward, and END closes it, so a
 * START must have been accepted before the other two. Frames missing within the caller's window
 * are counted in `lost` instead of being refused.
 */
#include "kestovane_protocol/audio.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

namespace kestovane_protocol::audio {
namespace {

// Little-endian: 0x80 0x3E reads as 0x3E80, which is 16000. The span does not check its index, so
// the caller must know that at + 1 lies inside.
std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Both AUDIO and END accept `seq` in [next, next + max_gap]; anything older or further ahead
// is refused. Written as a difference so that it cannot overflow near the top of u32.
bool within_window(std::uint32_t next, std::uint32_t seq, std::uint32_t max_gap) {
  // The first test guards the second, since seq - next would wrap to a huge value for an older
  // seq. With next 10 and max_gap 15, seq 10 to 25 pass while 9 and 26 are refused.
  return next <= seq && seq - next <= max_gap;
}

}  // namespace

// The fixed extent of 8 keeps the reads in range. The values are not judged here; the START branch
// compares the result with kAcceptedAudioFormat.
AudioFormat AudioFormat::from_bytes(std::span<const std::uint8_t, 8> bytes) {
  return AudioFormat{.version = bytes[0],
                     .channels = bytes[1],
                     .sample_rate = read_u16(bytes, 2),
                     .frame_us = read_u16(bytes, 4),
                     .frame_bytes = read_u16(bytes, 6)};
}

// The exact inverse of from_bytes, low byte first: 10000 is 0x2710 and is written as 0x10 0x27.
std::array<std::uint8_t, 8> AudioFormat::to_bytes() const {
  auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
  auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
  return {version,      channels,     lo(sample_rate), hi(sample_rate),
          lo(frame_us), hi(frame_us), lo(frame_bytes), hi(frame_bytes)};
}

std::string to_string(const AudioFormat& f) {
  return fmt::format(
      "AudioFormat {{ version: {}, channels: {}, sample_rate: {}, frame_us: {}, frame_bytes: {} }}",
      f.version, f.channels, f.sample_rate, f.frame_us, f.frame_bytes);
}

std::ostream& operator<<(std::ostream& os, const AudioFormat& format) {
  return os << to_string(format);
}

std::string to_string(const AudioError& error) {
  struct Visitor {
    std::string operator()(const AudioError::TooShort& e) const {
      return fmt::format("packet too short ({} bytes)", e.len);
    }
    std::string operator()(const AudioError::UnsupportedVersion& e) const {
      return fmt::format("unsupported protocol version: {}", e.version);
    }
    std::string operator()(const AudioError::UnknownPacketType& e) const {
      return fmt::format("unknown packet type: {}", e.packet_type);
    }
    std::string operator()(const AudioError::InvalidStartSequence& e) const {
      return fmt::format("invalid START sequence: {} (expected 0)", e.seq);
    }
    std::string operator()(const AudioError::InvalidFormatLength& e) const {
      return fmt::format("invalid format descriptor length: {}", e.len);
    }
    std::string operator()(const AudioError::UnsupportedFormat& e) const {
      return "unsupported audio format: " + to_string(e.format);
    }
    std::string operator()(const AudioError::UnknownTrigger& e) const {
      return fmt::format("unknown audio trigger: {}", e.trigger);
    }
    std::string operator()(const AudioError::NoActiveSession&) const {
      return "audio packet received outside active session";
    }
    std::string operator()(const AudioError::SessionMismatch& e) const {
      return fmt::format("session mismatch: expected {}, got {}", e.expected, e.got);
    }
    std::string operator()(const AudioError::InvalidFrameLength& e) const {
      return fmt::format("invalid LC3 frame length: {} bytes (expected {})", e.len, kFrameBytes);
    }
    std::string operator()(const AudioError::SequenceGap& e) const {
      return fmt::format("frame sequence gap: expected {}, got {}", e.expected, e.got);
    }
    std::string operator()(const AudioError::InvalidEndLength& e) const {
      return fmt::format("invalid END payload length: {}", e.len);
    }
    std::string operator()(const AudioError::DeviceFailure& e) const {
      return fmt::format("device reported recording failure (reason={})", e.reason);
    }
    std::string operator()(const AudioError::FrameCountMismatch& e) const {
      return fmt::format("frame count mismatch on END: expected {}, got {}", e.expected, e.got);
    }
  };
  // std::visit needs an overload for each alternative, so a new error kind does not compile until
  // it has a text here.
  return std::visit(Visitor{}, error.kind);
}

std::ostream& operator<<(std::ostream& os, const AudioError& error) {
  return os << to_string(error);
}

std::expected<AcceptedPacket, AudioError> AudioStreamParser::accept_resilient(
    std::span<const std::uint8_t> packet, std::uint32_t max_gap) {
  using Err = std::unexpected<AudioError>;

  // Has to come first, because the header reads below index up to byte 7 without a check of their
  // own.
  if (packet.size() < kHeaderBytes) return Err(AudioError::TooShort{packet.size()});
  if (packet[0] != 1) return Err(AudioError::UnsupportedVersion{packet[0]});

  const std::uint8_t packet_type = packet[1];
  const std::uint16_t packet_session = read_u16(packet, 2);
  const std::uint32_t seq = read_u32(packet, 4);
  // Empty for a packet of exactly 8 bytes; each packet type checks this size before reading from
  // it.
  const auto payload = packet.subspan(kHeaderBytes);

  switch (packet_type) {
    case kPacketStart: {
      if (seq != 0) return Err(AudioError::InvalidStartSequence{seq});
      // 8 bytes are the descriptor alone, 9 add the trigger byte. Without that byte the trigger
      // counts as SW1.
      if (payload.size() != 8 && payload.size() != 9) {
        return Err(AudioError::InvalidFormatLength{payload.size()});
      }
      const auto format = AudioFormat::from_bytes(payload.first<8>());
      if (format != kAcceptedAudioFormat) return Err(AudioError::UnsupportedFormat{format});
      std::uint8_t start_trigger = static_cast<std::uint8_t>(AudioTrigger::SW1);
      if (payload.size() == 9) {
        start_trigger = payload[8];
        if (start_trigger > static_cast<std::uint8_t>(AudioTrigger::SW2)) {
          return Err(AudioError::UnknownTrigger{start_trigger});
        }
      }
      // Read before `active` is set again. A START during an open utterance is accepted, and this
      // flag is how the caller learns that the earlier one never got its END.
      const bool interrupted = active;
      active = true;
      session = packet_session;
      trigger = start_trigger;
      next_seq = 0;
      return AcceptedPacket{.packet = {AudioPacket::Start{.format = format,
                                                          .session = packet_session,
                                                          .trigger = start_trigger,
                                                          .interrupted = interrupted}},
                            .lost = 0};
    }

    case kPacketAudio: {
      if (!active) return Err(AudioError::NoActiveSession{});
      // A packet of another session changes nothing, so the open utterance can still go on with
      // its own packets.
      if (packet_session != session) {
        return Err(AudioError::SessionMismatch{.expected = session, .got = packet_session});
      }
      if (payload.size() != kFrameBytes) return Err(AudioError::InvalidFrameLength{payload.size()});
      const std::uint32_t next = next_seq;
      if (!within_window(next, seq, max_gap)) {
        return Err(AudioError::SequenceGap{.expected = next, .got = seq});
      }
      // Moves past the received frame, not just by one: with next 5, an accepted seq 8 gives lost
      // 3 and next_seq 9. A repeat of seq 8 is then older than the window and is refused.
      next_seq = seq + 1U;  // wraps at 2^32
      AudioPacket::Audio audio{.frame = {}, .seq = seq, .session = packet_session};
      std::copy_n(payload.begin(), kFrameBytes, audio.frame.begin());
      return AcceptedPacket{.packet = {audio}, .lost = seq - next};
    }

    case kPacketEnd: {
      if (!active) return Err(AudioError::NoActiveSession{});
      if (packet_session != session) {
        return Err(AudioError::SessionMismatch{.expected = session, .got = packet_session});
      }
      if (payload.size() != 1) return Err(AudioError::InvalidEndLength{payload.size()});
      // A well-formed END closes the utterance whatever the checks below decide.
      active = false;
      // A nonzero reason wins over the frame count, so after a device failure the count is not
      // looked at.
      if (payload[0] != 0) return Err(AudioError::DeviceFailure{payload[0]});
      const std::uint32_t next = next_seq;
      // In END, seq holds the number of frames. Frames count from 0, so that number equals
      // next_seq when nothing is missing: after frame 41 next is 42, and an END with seq 44 means
      // two frames were lost at the tail.
      if (!within_window(next, seq, max_gap)) {
        return Err(AudioError::FrameCountMismatch{.expected = next, .got = seq});
      }
      // The END packet carries no trigger, so it comes from the START. Clearing `active` left
      // `session` and `trigger` in place, which is why they can still be read here.
      return AcceptedPacket{
          .packet = {AudioPacket::End{.frame_count = seq, .session = session, .trigger = trigger}},
          .lost = seq - next};
    }

    default:
      return Err(AudioError::UnknownPacketType{packet_type});
  }
}

}  // namespace kestovane_protocol::audio
