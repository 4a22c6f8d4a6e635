#pragma once

// The mouse's audio packet stream: an 8-byte header (version, type, session, seq) followed by
// a START (format descriptor and trigger), AUDIO (one 40-byte LC3 frame) or END (reason) payload.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

namespace kestovane_protocol::audio {

inline constexpr std::size_t kHeaderBytes = 8;
inline constexpr std::size_t kFrameBytes = 40;
inline constexpr std::size_t kFrameSamples = 160;
// Frames the engine lets go missing between two accepted ones (150 ms of audio).
inline constexpr std::uint32_t kMaxFrameGap = 15;

inline constexpr std::uint8_t kPacketStart = 1;
inline constexpr std::uint8_t kPacketAudio = 2;
inline constexpr std::uint8_t kPacketEnd = 3;

// The one descriptor we accept, as the mouse's audio format characteristic holds it:
// version 1, mono, 16000 Hz, 10000 us frames, 40 bytes per frame (little-endian).
inline constexpr std::array<std::uint8_t, 8> kAcceptedFormatDescriptor{0x01, 0x01, 0x80, 0x3E,
                                                                       0x10, 0x27, 0x28, 0x00};

struct AudioFormat {
  std::uint8_t version = 0;
  std::uint8_t channels = 0;
  std::uint16_t sample_rate = 0;
  std::uint16_t frame_us = 0;
  std::uint16_t frame_bytes = 0;

  static AudioFormat from_bytes(std::span<const std::uint8_t, 8> bytes);
  std::array<std::uint8_t, 8> to_bytes() const;

  bool operator==(const AudioFormat&) const = default;
};

inline constexpr AudioFormat kAcceptedAudioFormat{
    .version = 1, .channels = 1, .sample_rate = 16000, .frame_us = 10000, .frame_bytes = 40};

// Debug form used inside error texts:
// "AudioFormat { version: 1, channels: 1, sample_rate: 16000, frame_us: 10000, frame_bytes: 40 }"
std::string to_string(const AudioFormat& format);
std::ostream& operator<<(std::ostream& os, const AudioFormat& format);

enum class AudioTrigger : std::uint8_t { SW1 = 0, SW2 = 1 };

struct AudioPacket {
  struct Start {
    AudioFormat format;
    std::uint16_t session = 0;
    std::uint8_t trigger = 0;
    bool interrupted = false;  // an utterance was still open when this START arrived
    bool operator==(const Start&) const = default;
  };
  struct Audio {
    std::array<std::uint8_t, kFrameBytes> frame{};
    std::uint32_t seq = 0;
    std::uint16_t session = 0;
    bool operator==(const Audio&) const = default;
  };
  struct End {
    std::uint32_t frame_count = 0;
    std::uint16_t session = 0;
    std::uint8_t trigger = 0;
    bool operator==(const End&) const = default;
  };

  std::variant<Start, Audio, End> kind;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
  bool operator==(const AudioPacket&) const = default;
};

struct AcceptedPacket {
  AudioPacket packet;
  std::uint32_t lost = 0;  // frames skipped before this packet; the caller conceals them
  bool operator==(const AcceptedPacket&) const = default;
};

struct AudioError {
  struct TooShort {
    std::size_t len = 0;
    bool operator==(const TooShort&) const = default;
  };
  struct UnsupportedVersion {
    std::uint8_t version = 0;
    bool operator==(const UnsupportedVersion&) const = default;
  };
  struct UnknownPacketType {
    std::uint8_t packet_type = 0;
    bool operator==(const UnknownPacketType&) const = default;
  };
  struct InvalidStartSequence {
    std::uint32_t seq = 0;
    bool operator==(const InvalidStartSequence&) const = default;
  };
  struct InvalidFormatLength {
    std::size_t len = 0;
    bool operator==(const InvalidFormatLength&) const = default;
  };
  struct UnsupportedFormat {
    AudioFormat format;
    bool operator==(const UnsupportedFormat&) const = default;
  };
  struct UnknownTrigger {
    std::uint8_t trigger = 0;
    bool operator==(const UnknownTrigger&) const = default;
  };
  struct NoActiveSession {
    bool operator==(const NoActiveSession&) const = default;
  };
  struct SessionMismatch {
    std::uint16_t expected = 0;
    std::uint16_t got = 0;
    bool operator==(const SessionMismatch&) const = default;
  };
  struct InvalidFrameLength {
    std::size_t len = 0;
    bool operator==(const InvalidFrameLength&) const = default;
  };
  struct SequenceGap {
    std::uint32_t expected = 0;
    std::uint32_t got = 0;
    bool operator==(const SequenceGap&) const = default;
  };
  struct InvalidEndLength {
    std::size_t len = 0;
    bool operator==(const InvalidEndLength&) const = default;
  };
  struct DeviceFailure {
    std::uint8_t reason = 0;
    bool operator==(const DeviceFailure&) const = default;
  };
  struct FrameCountMismatch {
    std::uint32_t expected = 0;
    std::uint32_t got = 0;
    bool operator==(const FrameCountMismatch&) const = default;
  };

  using Kind = std::variant<TooShort, UnsupportedVersion, UnknownPacketType, InvalidStartSequence,
                            InvalidFormatLength, UnsupportedFormat, UnknownTrigger, NoActiveSession,
                            SessionMismatch, InvalidFrameLength, SequenceGap, InvalidEndLength,
                            DeviceFailure, FrameCountMismatch>;

  template <class T>
  requires std::is_constructible_v<Kind, T> AudioError(T k)
      : kind(k) {}  // NOLINT(google-explicit-constructor): errors read as their kind

  Kind kind;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
  bool operator==(const AudioError&) const = default;
};

std::string to_string(const AudioError& error);
std::ostream& operator<<(std::ostream& os, const AudioError& error);

// State of the packet stream. Plain fields: the engine shows them in its diagnostics.
struct AudioStreamParser {
  bool active = false;
  std::uint16_t session = 0;
  std::uint8_t trigger = 0;
  std::uint32_t next_seq = 0;

  void reset() { *this = AudioStreamParser{}; }

  // Checks one notification against the open utterance and moves the state. Up to `max_gap`
  // frames may be missing before an AUDIO packet or at the tail before END.
  std::expected<AcceptedPacket, AudioError> accept_resilient(std::span<const std::uint8_t> packet,
                                                             std::uint32_t max_gap);
};

}  // namespace kestovane_protocol::audio
